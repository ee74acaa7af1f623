// Each stage of the conversion on one 3840 x 2160 frame of random samples, alone.
//
// The stages work in the storage toravix itself uses (reserve_storage: one mapping,
// huge-page advice, the output area over the dead sample area), already touched by
// a first iteration, so page faults are not counted here: the whole-process run
// (bench/bench.py) shows those. Every stage is fed what it would get in toravix: the
// matrix random samples, the filter the chroma planes of those, the packer the
// filtered planes.
//
// read_sgi_samples reads the planes of a frame file that sits in the page cache;
// write_all writes a file emptied (untimed) before each write, as toravix truncates
// its output. The files go in $TORAVIX_BENCH_DIR, else /dev/shm, else /tmp, and are
// removed at exit.
//
// The matrix runs in its fast form ("rgb_to_ycbcr") and in its double form
// ("rgb_to_ycbcr_double", what the fast form falls back to), each over the random
// frame and over a frame made only of band colours ("_band"): colours with an output
// whose argument of the truncation lies within 2^-17 of a whole number (the Y' ties
// among them), drawn at random for every pixel. The fast form's error bound puts each
// of them in its guard band, so every block of that frame goes to the double form.
// "_cached" runs the same over the frame's first 16 rows, which stay in the cache.
//
// The forms are the ones toravix chooses (TORAVIX_CPU holds them to a level, as it
// does toravix's). "_avx2" holds the matrix to the AVX2 level where the CPU has
// AVX-512, to compare the two; "pack_uyvy_baseline" the packer to its baseline form.
//
// Rates are pixels of the frame per second. "decimate_chroma" filters both planes,
// Cb then Cr, as toravix does; "all_stages" is the conversion in memory, the matrix
// to the packer, without the file I/O, over the whole frame at once, where memory
// bandwidth bounds it. "all_stages_striped" runs the three stages as toravix does,
// on stripes of stripe_rows rows, as many as make up the frame; its stripe is the
// frame's first rows, held in the cache, its outputs kept apart from its samples so
// that they need no copying in again: the arithmetic alone, as the program sees it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/input/sgi_internal.h"
#include "colour.h"
#include "driver.h"
#include "every_colour.h"
#include "input.h"
#include "io.h"
#include "output.h"

namespace {

constexpr std::int32_t HORZ = 3840;
constexpr std::int32_t VERT = 2160;
constexpr std::int64_t PIXELS = std::int64_t{HORZ} * VERT;
constexpr auto N = static_cast<std::size_t>(PIXELS);

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

struct bench_frame {
    std::vector<std::uint8_t> samples;  // 6n random bytes: the three planes as read
    std::vector<std::uint8_t> band;     // the planes of the band-colour frame
    frame_storage st{};
    std::uint8_t clip_table[CLIP_SIZE]{};
    const std::uint8_t* clip = nullptr;
    std::string dir;
    std::string in_path;
    std::string out_path;
};

std::string bench_dir() {
    if (const char* env = std::getenv("TORAVIX_BENCH_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    struct stat s {};
    if (stat("/dev/shm", &s) == 0 && S_ISDIR(s.st_mode) && access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return "/tmp";
}

void write_or_exit(int fd, const std::uint8_t* p, std::size_t len, const std::string& path) {
    if (!write_all(fd, p, len)) {
        std::fprintf(stderr, "bench_stages: cannot write <%s>\n", path.c_str());
        std::exit(1);
    }
}

// Built on first use; the storage is never released, as in toravix.
bench_frame& frame() {
    static bench_frame* f = [] {
        auto* b = new bench_frame;
        b->samples.resize(6 * N);
        std::uint64_t state = 2160;
        for (std::size_t i = 0; i < b->samples.size(); i += 8) {
            std::uint64_t bits = splitmix64(state);
            std::memcpy(&b->samples[i], &bits, 8);  // 6n is a multiple of 8
        }
        if (!reserve_storage(HORZ, VERT, UYVY, &b->st)) {
            std::fprintf(stderr, "bench_stages: cannot reserve storage\n");
            std::exit(1);
        }
        b->clip = fill_clip(b->clip_table);

        // Band colours, drawn at random for every pixel; the low bytes random too.
        const std::vector<std::uint32_t> colours = colours_near_whole_numbers(0x1p-17);
        b->band.resize(6 * N);
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint64_t bits = splitmix64(state);
            const std::uint32_t c = colours[bits % colours.size()];
            for (std::size_t p = 0; p < 3; ++p) {
                b->band[2 * (p * N + i)] = static_cast<std::uint8_t>(c >> (8 * p));
                b->band[2 * (p * N + i) + 1] = static_cast<std::uint8_t>(bits >> (32 + 8 * p));
            }
        }

        b->dir = bench_dir();
        const std::string stem = b->dir + "/toravix-bench-" + std::to_string(getpid());
        b->in_path = stem + ".sgi";
        b->out_path = stem + ".uyvy";
        const int fd = open(b->in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "bench_stages: cannot create <%s>\n", b->in_path.c_str());
            std::exit(1);
        }
        const std::vector<std::uint8_t> header(SGI_HEADER_BYTES, 0);
        write_or_exit(fd, header.data(), header.size(), b->in_path);
        write_or_exit(fd, b->samples.data(), b->samples.size(), b->in_path);
        close(fd);
        std::atexit([] {
            unlink(frame().in_path.c_str());
            unlink(frame().out_path.c_str());
        });
        return b;
    }();
    return *f;
}

// The inputs of each stage, as toravix would hand them over.
void load_samples(bench_frame& f) { std::memcpy(f.st.samples, f.samples.data(), 6 * N); }
void load_chroma(bench_frame& f) {
    load_samples(f);
    rgb_to_ycbcr(f.st.samples, f.st.y, f.st.cb, f.st.cr, HORZ, VERT, REC_709,
                 chosen_forms.matrix.fn);
}
void load_halves(bench_frame& f) {
    load_chroma(f);
    decimate_chroma(f.st.cb, f.st.half_cb, HORZ, VERT, f.clip, chosen_forms.filter.fn);
    decimate_chroma(f.st.cr, f.st.half_cr, HORZ, VERT, f.clip, chosen_forms.filter.fn);
}

void pixels_processed(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * PIXELS);
}

void BM_read_sgi_samples(benchmark::State& state) {
    bench_frame& f = frame();
    const int fd = open(f.in_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the frame file");
        return;
    }
    for (auto _ : state) {
        lseek(fd, static_cast<off_t>(SGI_HEADER_BYTES), SEEK_SET);
        if (read_sgi_samples(fd, f.st.samples, PIXELS) != read_ok) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::ClobberMemory();
    }
    close(fd);
    pixels_processed(state);
}

// The matrix `fn` over the first `rows` rows of the random frame or the band-colour
// frame.
void matrix_bench(benchmark::State& state, matrix_row_fn fn, bool band, std::int32_t rows) {
    bench_frame& f = frame();
    // The planes of a frame of `rows` rows lie 2 * HORZ * rows bytes apart.
    const std::size_t plane = std::size_t{2} * HORZ * static_cast<std::size_t>(rows);
    for (std::size_t p = 0; p < 3; ++p) {
        std::memcpy(f.st.samples + p * plane, (band ? f.band : f.samples).data() + p * 2 * N,
                    plane);
    }
    for (auto _ : state) {
        rgb_to_ycbcr(f.st.samples, f.st.y, f.st.cb, f.st.cr, HORZ, rows, REC_709, fn);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * HORZ * rows);
}

// 16 rows of the frame: 360 KiB of samples and 180 KiB of planes, which stay in the
// L2 cache from one call to the next.
constexpr std::int32_t CACHED_ROWS = 16;

// The form chosen; the double form (in AVX2 where the CPU has it); the forms of the
// AVX2 level, the float form where the CPU has FMA too.
matrix_row_fn fast_row() { return chosen_forms.matrix.fn; }
matrix_row_fn double_row() { return forms_for(cpu_features() & cpu_avx2).matrix.fn; }
matrix_row_fn avx2_row() { return forms_for(cpu_features() & (cpu_avx2 | cpu_fma)).matrix.fn; }

void BM_rgb_to_ycbcr(benchmark::State& state) { matrix_bench(state, fast_row(), false, VERT); }
void BM_rgb_to_ycbcr_double(benchmark::State& state) {
    matrix_bench(state, double_row(), false, VERT);
}
void BM_rgb_to_ycbcr_band(benchmark::State& state) { matrix_bench(state, fast_row(), true, VERT); }
void BM_rgb_to_ycbcr_double_band(benchmark::State& state) {
    matrix_bench(state, double_row(), true, VERT);
}
void BM_rgb_to_ycbcr_cached(benchmark::State& state) {
    matrix_bench(state, fast_row(), false, CACHED_ROWS);
}
void BM_rgb_to_ycbcr_double_cached(benchmark::State& state) {
    matrix_bench(state, double_row(), false, CACHED_ROWS);
}
void BM_rgb_to_ycbcr_band_cached(benchmark::State& state) {
    matrix_bench(state, fast_row(), true, CACHED_ROWS);
}
void BM_rgb_to_ycbcr_double_band_cached(benchmark::State& state) {
    matrix_bench(state, double_row(), true, CACHED_ROWS);
}

void BM_rgb_to_ycbcr_avx2(benchmark::State& state) { matrix_bench(state, avx2_row(), false, VERT); }
void BM_rgb_to_ycbcr_avx2_cached(benchmark::State& state) {
    matrix_bench(state, avx2_row(), false, CACHED_ROWS);
}

void BM_rgb_to_ycbcr_plain(benchmark::State& state) {
    bench_frame& f = frame();
    load_samples(f);
    for (auto _ : state) {
        rgb_to_ycbcr_plain(f.st.samples, f.st.y, f.st.cb, f.st.cr, HORZ, VERT, REC_709);
        benchmark::ClobberMemory();
    }
    pixels_processed(state);
}

void BM_decimate_chroma(benchmark::State& state) {
    bench_frame& f = frame();
    load_chroma(f);
    for (auto _ : state) {
        decimate_chroma(f.st.cb, f.st.half_cb, HORZ, VERT, f.clip, chosen_forms.filter.fn);
        decimate_chroma(f.st.cr, f.st.half_cr, HORZ, VERT, f.clip, chosen_forms.filter.fn);
        benchmark::ClobberMemory();
    }
    pixels_processed(state);
}

void BM_decimate_chroma_plain(benchmark::State& state) {
    bench_frame& f = frame();
    load_chroma(f);
    for (auto _ : state) {
        decimate_chroma_plain(f.st.cb, f.st.half_cb, HORZ, VERT, f.clip);
        decimate_chroma_plain(f.st.cr, f.st.half_cr, HORZ, VERT, f.clip);
        benchmark::ClobberMemory();
    }
    pixels_processed(state);
}

void pack_bench(benchmark::State& state, pack_pairs_fn pack) {
    bench_frame& f = frame();
    load_halves(f);
    for (auto _ : state) {
        pack_uyvy(f.st.y, f.st.half_cb, f.st.half_cr, f.st.out, HORZ, VERT, pack);
        benchmark::ClobberMemory();
    }
    pixels_processed(state);
}
void BM_pack_uyvy(benchmark::State& state) { pack_bench(state, chosen_forms.packer.fn); }
void BM_pack_uyvy_baseline(benchmark::State& state) { pack_bench(state, pack_pairs_baseline); }

void BM_pack_uyvy_plain(benchmark::State& state) {
    bench_frame& f = frame();
    load_halves(f);
    for (auto _ : state) {
        pack_uyvy_plain(f.st.y, f.st.half_cb, f.st.half_cr, f.st.out, HORZ, VERT);
        benchmark::ClobberMemory();
    }
    pixels_processed(state);
}

void BM_write_all(benchmark::State& state) {
    bench_frame& f = frame();
    load_halves(f);
    pack_uyvy(f.st.y, f.st.half_cb, f.st.half_cr, f.st.out, HORZ, VERT, chosen_forms.packer.fn);
    const int fd = open(f.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot create the output file");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool emptied = ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0;
        state.ResumeTiming();
        if (!emptied || !write_all(fd, f.st.out, 2 * N)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    close(fd);
    pixels_processed(state);
}

void BM_all_stages(benchmark::State& state) {
    bench_frame& f = frame();
    for (auto _ : state) {
        // The sample area is overwritten by the packer: restore it, untimed.
        state.PauseTiming();
        load_samples(f);
        state.ResumeTiming();
        const stage_forms& c = chosen_forms;
        rgb_to_ycbcr(f.st.samples, f.st.y, f.st.cb, f.st.cr, HORZ, VERT, REC_709, c.matrix.fn);
        decimate_chroma(f.st.cb, f.st.half_cb, HORZ, VERT, f.clip, c.filter.fn);
        decimate_chroma(f.st.cr, f.st.half_cr, HORZ, VERT, f.clip, c.filter.fn);
        pack_uyvy(f.st.y, f.st.half_cb, f.st.half_cr, f.st.out, HORZ, VERT, c.packer.fn);
        benchmark::ClobberMemory();
    }
    pixels_processed(state);
}

void BM_all_stages_striped(benchmark::State& state) {
    bench_frame& f = frame();
    const std::int32_t rows = stripe_rows(HORZ, VERT, UYVY);
    const std::size_t n = std::size_t{HORZ} * static_cast<std::size_t>(rows);
    // The stripe's samples, then its Y', Cb and Cr planes, half planes and output.
    std::vector<std::uint8_t> area(6 * n + 3 * n + n + 2 * n + 64);
    std::uint8_t* samples = area.data() + (64 - reinterpret_cast<std::uintptr_t>(area.data()) % 64);
    std::uint8_t* y = samples + 6 * n;
    std::uint8_t* cb = y + n;
    std::uint8_t* cr = cb + n;
    std::uint8_t* half_cb = cr + n;
    std::uint8_t* half_cr = half_cb + n / 2;
    std::uint8_t* out = half_cr + n / 2;
    for (std::size_t p = 0; p < 3; ++p) {
        std::memcpy(samples + p * 2 * n, f.samples.data() + p * 2 * N, 2 * n);
    }
    const std::int32_t stripes = (VERT + rows - 1) / rows;
    for (auto _ : state) {
        for (std::int32_t k = 0; k < stripes; ++k) {
            const stage_forms& c = chosen_forms;
            rgb_to_ycbcr(samples, y, cb, cr, HORZ, rows, REC_709, c.matrix.fn);
            decimate_chroma(cb, half_cb, HORZ, rows, f.clip, c.filter.fn);
            decimate_chroma(cr, half_cr, HORZ, rows, f.clip, c.filter.fn);
            pack_uyvy(y, half_cb, half_cr, out, HORZ, rows, c.packer.fn);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * HORZ * rows *
                            stripes);
}

struct stage {
    const char* name;
    void (*fn)(benchmark::State&);
};
constexpr stage STAGES[] = {
    {"read_sgi_samples", BM_read_sgi_samples},
    {"rgb_to_ycbcr", BM_rgb_to_ycbcr},
    {"rgb_to_ycbcr_double", BM_rgb_to_ycbcr_double},
    {"rgb_to_ycbcr_band", BM_rgb_to_ycbcr_band},
    {"rgb_to_ycbcr_double_band", BM_rgb_to_ycbcr_double_band},
    {"rgb_to_ycbcr_cached", BM_rgb_to_ycbcr_cached},
    {"rgb_to_ycbcr_double_cached", BM_rgb_to_ycbcr_double_cached},
    {"rgb_to_ycbcr_band_cached", BM_rgb_to_ycbcr_band_cached},
    {"rgb_to_ycbcr_double_band_cached", BM_rgb_to_ycbcr_double_band_cached},
    {"rgb_to_ycbcr_avx2", BM_rgb_to_ycbcr_avx2},
    {"rgb_to_ycbcr_avx2_cached", BM_rgb_to_ycbcr_avx2_cached},
    {"rgb_to_ycbcr_plain", BM_rgb_to_ycbcr_plain},
    {"decimate_chroma", BM_decimate_chroma},
    {"decimate_chroma_plain", BM_decimate_chroma_plain},
    {"pack_uyvy", BM_pack_uyvy},
    {"pack_uyvy_baseline", BM_pack_uyvy_baseline},
    {"pack_uyvy_plain", BM_pack_uyvy_plain},
    {"write_all", BM_write_all},
    {"all_stages", BM_all_stages},
    {"all_stages_striped", BM_all_stages_striped},
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!choose_forms(std::getenv("TORAVIX_CPU"))) {
        std::fprintf(stderr, "bench_stages: TORAVIX_CPU names no level\n");
        return 1;
    }
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Wall time throughout: the file stages spend theirs in the kernel.
    for (const stage& s : STAGES) {
        benchmark::RegisterBenchmark(s.name, s.fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::AddCustomContext("frame", std::to_string(HORZ) + "x" + std::to_string(VERT));
    const stage_forms& c = chosen_forms;
    benchmark::AddCustomContext("forms", std::string("matrix ") + c.matrix.name + ", filter " +
                                             c.filter.name + ", packer " + c.packer.name);
    benchmark::AddCustomContext("file_dir", frame().dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
