// The 10-bit matrix alone on one 3840 x 2160 frame, in each of its forms that this CPU
// runs, with the time a pixel beside each ("per_pixel").
//
// The frame is random 16-bit samples ("_random"), or 16-bit colours at or near rounding
// ties ("_ties": a Y' argument that is a whole number, a chroma one within 1e-6 of one,
// and their neighbours), drawn at random for every pixel, where the float form redoes
// nearly every block in the double form. "_cached" runs over the frame's first 16 rows,
// whose samples and planes (360 KiB and 360 KiB) stay in the L2 cache from one call to
// the next: the arithmetic alone, as the stripe loop sees it. The planes are touched
// before the first timed call, so no page fault is counted.
//
// `cmake --build <dir> --target bench_matrix_10bit_run`; the weights bt709 unless
// named ("_bt601", "_bt2020": the float form has constants for them too).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "matrix_10bit_cases.h"

namespace {

constexpr std::int32_t HORZ = 3840;
constexpr std::int32_t VERT = 2160;
constexpr auto N = static_cast<std::size_t>(HORZ) * VERT;
constexpr std::int32_t CACHED_ROWS = 16;

struct bench_frames {
    std::vector<std::uint8_t> random, ties;
    std::vector<std::uint16_t> y, cb, cr;
};

bench_frames& frames() {
    static bench_frames* f = [] {
        auto* b = new bench_frames;
        std::mt19937 rng(2160);
        std::vector<rgb16> px(N);
        for (rgb16& p : px) {
            p = {static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                 static_cast<std::uint16_t>(rng())};
        }
        b->random = samples_of(px, HORZ, VERT);
        const auto args = exact_arguments(MATRIX10_CASES[0]);
        std::vector<rgb16> near;
        for (std::size_t o = 0; o < 3; ++o) {
            const std::vector<rgb16> found = colours_near_whole_numbers(
                args[o], SOLVED_SAMPLE[o], 0, o == 0 ? 0 : 1e-6, 2000, rng);
            near.insert(near.end(), found.begin(), found.end());
        }
        for (rgb16& p : px) {
            p = near[rng() % near.size()];
        }
        b->ties = samples_of(px, HORZ, VERT);
        b->y.assign(N, 0);
        b->cb.assign(N, 0);
        b->cr.assign(N, 0);
        return b;
    }();
    return *f;
}

// `fn` over the first `rows` rows of a frame; its planes of `rows` rows lie
// 2 * HORZ * rows bytes apart, so a cached run takes them from the frame's start.
void matrix_bench(benchmark::State& state, matrix10_row_fn fn, bool ties, std::int32_t rows,
                  const matrix_weights& k) {
    bench_frames& f = frames();
    const std::vector<std::uint8_t>& whole = ties ? f.ties : f.random;
    const std::size_t plane = std::size_t{2} * HORZ * static_cast<std::size_t>(rows);
    std::vector<std::uint8_t> samples(3 * plane);
    for (std::size_t p = 0; p < 3; ++p) {
        std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(p * 2 * N), plane,
                    samples.begin() + static_cast<std::ptrdiff_t>(p * plane));
    }
    for (auto _ : state) {
        rgb_to_ycbcr_10bit(samples.data(), f.y.data(), f.cb.data(), f.cr.data(), HORZ, rows, fn,
                           k);
        benchmark::ClobberMemory();
    }
    const double pixels = static_cast<double>(HORZ) * rows;
    state.SetItemsProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * pixels));
    state.counters["per_pixel"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                        pixels,
                                                    benchmark::Counter::kIsRate |
                                                        benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    struct weights_case {
        const char* suffix;
        const matrix_weights* k;
    };
    const weights_case weights[] = {
        {"", &REC_709}, {"_bt601", &REC_601}, {"_bt2020", &REC_2020}};
    for (const stage_form<matrix10_row_fn>& f : MATRIX10_FORMS) {
        if ((f.needs & ~cpu_features()) != 0) {
            continue;
        }
        for (const weights_case& w : weights) {
            for (const bool ties : {false, true}) {
                for (const std::int32_t rows : {VERT, CACHED_ROWS}) {
                    // The other weights over the random frame alone.
                    if (*w.suffix != '\0' && (ties || rows != VERT)) {
                        continue;
                    }
                    const std::string name = std::string("matrix10_") + f.name + w.suffix +
                                             (ties ? "_ties" : "_random") +
                                             (rows == VERT ? "" : "_cached");
                    benchmark::RegisterBenchmark(
                        name.c_str(),
                        [fn = f.fn, ties, rows, k = w.k](benchmark::State& s) {
                            matrix_bench(s, fn, ties, rows, *k);
                        })
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
