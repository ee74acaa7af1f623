// The 10-bit stages of v210 output on one 3840 x 2160 frame, alone: the chroma filter
// over 10-bit samples (both planes, Cb then Cr) and the v210 packer, each in its plain
// form and in every form of its table that this CPU runs.
//
// The filter is fed planes of random chroma of the matrix's range, 64..960, the packer
// random Y' of 64..940 and the filter's output of those planes. "_cached" runs the
// same over the frame's first 16 rows, whose planes stay in the L2 cache from one
// call to the next, as a stripe of toravix's does. Rates are pixels a second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "output.h"

namespace {

constexpr std::int32_t HORZ = 3840;
constexpr std::int32_t VERT = 2160;
constexpr std::int32_t CACHED_ROWS = 16;
constexpr auto N = static_cast<std::size_t>(HORZ) * VERT;

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

struct planes10 {
    std::vector<std::uint16_t> y, cb, cr, half_cb, half_cr;
    std::vector<std::uint8_t> out;
};

// Built on first use, touched once so that no page fault is timed.
planes10& frame() {
    static planes10* f = [] {
        auto* p = new planes10{std::vector<std::uint16_t>(N),
                               std::vector<std::uint16_t>(N),
                               std::vector<std::uint16_t>(N),
                               std::vector<std::uint16_t>(N / 2),
                               std::vector<std::uint16_t>(N / 2),
                               std::vector<std::uint8_t>(v210_frame_bytes(HORZ, VERT))};
        std::uint64_t state = 210;
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint64_t bits = splitmix64(state);
            p->y[i] = static_cast<std::uint16_t>(64 + bits % 877);
            p->cb[i] = static_cast<std::uint16_t>(64 + (bits >> 16) % 897);
            p->cr[i] = static_cast<std::uint16_t>(64 + (bits >> 32) % 897);
        }
        decimate_chroma_10bit_plain(p->cb.data(), p->half_cb.data(), HORZ, VERT);
        decimate_chroma_10bit_plain(p->cr.data(), p->half_cr.data(), HORZ, VERT);
        return p;
    }();
    return *f;
}

void pixels_processed(benchmark::State& state, std::int32_t rows) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * HORZ * rows);
}

// `fn` null: the plain form.
void filter_bench(benchmark::State& state, filter_interior_10bit_fn fn, std::int32_t rows) {
    planes10& f = frame();
    for (auto _ : state) {
        if (fn == nullptr) {
            decimate_chroma_10bit_plain(f.cb.data(), f.half_cb.data(), HORZ, rows);
            decimate_chroma_10bit_plain(f.cr.data(), f.half_cr.data(), HORZ, rows);
        } else {
            decimate_chroma_10bit(f.cb.data(), f.half_cb.data(), HORZ, rows, fn);
            decimate_chroma_10bit(f.cr.data(), f.half_cr.data(), HORZ, rows, fn);
        }
        benchmark::ClobberMemory();
    }
    pixels_processed(state, rows);
}

void pack_bench(benchmark::State& state, pack_v210_row_fn fn, std::int32_t rows) {
    planes10& f = frame();
    for (auto _ : state) {
        if (fn == nullptr) {
            pack_v210_plain(f.y.data(), f.half_cb.data(), f.half_cr.data(), f.out.data(), HORZ,
                            rows);
        } else {
            pack_v210(f.y.data(), f.half_cb.data(), f.half_cr.data(), f.out.data(), HORZ, rows, fn);
        }
        benchmark::ClobberMemory();
    }
    pixels_processed(state, rows);
}

// The plain form, then each form of `table` the CPU runs, over the frame and cached.
template <typename Fn, std::size_t M>
void register_forms(const char* stage, const stage_form<Fn> (&table)[M],
                    void (*bench)(benchmark::State&, Fn, std::int32_t)) {
    std::vector<std::pair<std::string, Fn>> forms{{"plain", nullptr}};
    for (const stage_form<Fn>& f : table) {
        if ((f.needs & ~cpu_features()) == 0) {
            forms.emplace_back(f.name, f.fn);
        }
    }
    for (const auto& [name, fn] : forms) {
        for (const std::int32_t rows : {VERT, CACHED_ROWS}) {
            const std::string label =
                std::string(stage) + "_" + name + (rows == VERT ? "" : "_cached");
            benchmark::RegisterBenchmark(label.c_str(), bench, fn, rows)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    frame();
    register_forms("decimate_chroma_10bit", FILTER_10BIT_FORMS, filter_bench);
    register_forms("pack_v210", V210_PACKER_FORMS, pack_bench);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
