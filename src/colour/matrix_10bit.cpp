// The colour matrix at 10 bits, from all 16 bits of each sample.
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "colour.h"
#include "input.h"
#include "matrix.h"

// As in the 8-bit matrix: every double operation rounds once, to double, and is never
// fused with another (-ffp-contract=off); the float form fuses on purpose, through its
// intrinsics, and is held to the double form's codes by its error bound.
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "toravix needs double arithmetic without wider intermediates (FLT_EVAL_METHOD == 0)"
#endif

void matrix10_row_baseline(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                           std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr,
                           std::ptrdiff_t w, const matrix_weights& k) {
    double_row_c<depth_10bit>(pr, pg, pb, y, cb, cr, w, k);
}

#if defined(__x86_64__)
namespace {

// The float form. Each output's argument of the truncation, v (64.5 .. 960.5), is
// computed in single precision from the samples s themselves (0..65535, exact floats)
// as
//     F = 1024 + v + GRID,
// three FMAs from a base (1024 + 64.5 + GRID for Y', 1024 + 512.5 + GRID for Cb and Cr)
// and a float coefficient for each of R, G and B that takes the division by 257 with
// it. Every partial sum lies in [1024, 2048) (checked below), where floats are GRID =
// 2^-13 apart: mantissa bits 13..22 of F are a whole number W and bits 0..12 a count f
// of GRID steps, F = 1024 + W + f GRID. G = F - 1024 - GRID = W + (f - 1) GRID is the
// float form's value of v.
//
// The double form computes v as D and truncates it. Let E be v in exact arithmetic
// with the same double constants and R = s / 257 exact: c_R s_R + c_G s_G + c_B s_B +
// offset, where the c are the exact products over 257: c_R = LS KR / 257 for Y',
// -CS CBF KR / 257 for Cb, CS CRF (1 - KR) / 257 for Cr, ... (LS, CS the scales, CBF,
// CRF the chroma factors).
//
// |D - E|, with u = 2^-53 the largest relative error of one double rounding and each
// result bounded by its largest magnitude: R = s / 257 up to 255, 255u each.
//   luma: R KR 2 x 255 KR u, G KG 2 x 255 KG u, their sum 255 (KR + KG) u more, B KB
//         2 x 255 KB u, the sum 255u more: at most 4 x 255u = 1020u for any weights.
//   Y':   times LS, 3.44 x 1020u = 3504u, rounding 876u; + 64.5, 940.5u: 5321u.
//   Cb:   B - luma 255u + 1020u + 255u = 1530u; x CBF (at most 0.565, bt601's) 864u,
//         rounding 127.5u; x CS 3.51 x 991.5u = 3484u + 448u; + 512.5, 960.5u: 4893u.
//   Cr:   as Cb with CRF (at most 0.714, bt601's): 1092u + 127.5u; x CS 4285u + 448u;
//         + 512.5, 960.5u: 5694u.
// All below 6000u < 2^-40, for each of the three weights.
//
// |G - E|: the float coefficients a stand in for the exact c, which moves v by at most
// 65535 (|a_R - c_R| + |a_G - c_G| + |a_B - c_B|); each FMA rounds once to a multiple
// of GRID, at most GRID / 2, 1.5 GRID for the three; the base is an exact float.
//
// fast_error works the coefficient term out from the constants as the compiler holds
// them: each double c below lies within 4 roundings of its exact c (CS CBF, 1 - KB,
// their product, / 257), and a - (that double) is exact (Sterbenz). The sum of the
// three |c| is LS / 257 for Y' and CS / 257 for Cb and Cr, under 0.0137, so its own
// error is under 65535 x 4 x 0.0137u = 3600u < 2^-41; with |D - E| < 2^-40 and the few
// roundings of fast_error's own sums (near 1e-5 each, so under 1e-20), 2^-39 covers
// all of it. The result is at most 1.72 GRID (the coefficient term 0.01 to 0.22 GRID),
// and the static_asserts hold it below 2 GRID. So |G - D| < 2 GRID.
//
// Where f is 3 or more, G is at least 2 GRID above W and at most 2 GRID below W + 1, so
// W < D < W + 1 and truncating D gives W: bits 13..22 of F. Where f is 0, 1 or 2, G is
// within one GRID of a whole number and the pixel's block is redone in the double
// form. Every tie falls there: where the decimal weights make v a whole number N
// (Y' alone: the chroma arguments come no nearer a whole number than 8e-10, bt2020's
// Cb, and 1.6e-9 with bt709's weights), E lies within 1e-12 of N, G (a multiple of GRID, as N is) within 1.72 GRID of N and so
// within one GRID of it; only the double form's roundings decide such a pixel.
//
// 3 step counts in 8192 are flagged, for each output: about 0.11 % of the pixels of a
// random frame, and 1.7 % of its blocks of 16, are redone.
constexpr double GRID = 0x1p-13;

// The exact c as doubles: a scale times the weights of R, G and B in luma, B - luma
// and R - luma, over 257.
struct weights {
    double r, g, b;
};
constexpr weights scaled(double s, double r, double g, double b) {
    return {s * r / depth_10bit::SAMPLE_DIVISOR, s * g / depth_10bit::SAMPLE_DIVISOR, s * b / depth_10bit::SAMPLE_DIVISOR};
}
constexpr double Y_BASE = 1024.0 + depth_10bit::LUMA_OFFSET + GRID;
constexpr double C_BASE = 1024.0 + depth_10bit::CHROMA_OFFSET + GRID;

// The float coefficients and bases, rounded here once so that every build holds the
// same ones.
struct float_weights {
    float base, r, g, b;
};
constexpr float_weights to_float(const weights& c, double base) {
    return {static_cast<float>(base), static_cast<float>(c.r), static_cast<float>(c.g),
            static_cast<float>(c.b)};
}

struct exact_matrix {
    weights y, cb, cr;
};
constexpr exact_matrix exact_of(const matrix_weights& k) {
    const double cb_scale = depth_10bit::CHROMA_SCALE * k.cb_factor;
    const double cr_scale = depth_10bit::CHROMA_SCALE * k.cr_factor;
    return {scaled(depth_10bit::LUMA_SCALE, k.kr, k.kg, k.kb), scaled(cb_scale, -k.kr, -k.kg, 1.0 - k.kb),
            scaled(cr_scale, 1.0 - k.kr, -k.kg, -k.kb)};
}

struct float_matrix {
    float_weights y, cb, cr;
};
constexpr float_matrix float_of(const matrix_weights& k) {
    const exact_matrix c = exact_of(k);
    return {to_float(c.y, Y_BASE), to_float(c.cb, C_BASE), to_float(c.cr, C_BASE)};
}

constexpr double magnitude(double d) { return d < 0 ? -d : d; }

constexpr double fast_error(const weights& c, const float_weights& f) {
    const double gaps =
        magnitude(double{f.r} - c.r) + magnitude(double{f.g} - c.g) + magnitude(double{f.b} - c.b);
    return 65535.0 * gaps + 3 * (GRID / 2) + 0x1p-39;
}

// Every partial sum base + s_R a_R (+ s_G a_G (+ s_B a_B)) lies between the base plus
// 65535 times the negative coefficients and the base plus 65535 times the positive
// ones; a GRID of room on each side covers the roundings.
constexpr bool stays_in_binade(const float_weights& f) {
    double up = f.base;
    double down = f.base;
    for (const float a : {f.r, f.g, f.b}) {
        (a > 0 ? up : down) += 65535.0 * double{a};
    }
    return down >= 1024.0 + GRID && up <= 2048.0 - 2 * GRID;
}

// The bound and the binade for one matrix's three outputs.
constexpr bool float_form_holds(const matrix_weights& k) {
    const exact_matrix c = exact_of(k);
    const float_matrix f = float_of(k);
    return fast_error(c.y, f.y) < 2 * GRID && fast_error(c.cb, f.cb) < 2 * GRID &&
           fast_error(c.cr, f.cr) < 2 * GRID && stays_in_binade(f.y) && stays_in_binade(f.cb) &&
           stays_in_binade(f.cr);
}
static_assert(float_form_holds(REC_709), "bt709: float error too large");
static_assert(float_form_holds(REC_601), "bt601: float error too large");
static_assert(float_form_holds(REC_2020), "bt2020: float error too large");
static_assert(double{static_cast<float>(Y_BASE)} == Y_BASE &&
                  double{static_cast<float>(C_BASE)} == C_BASE,
              "the bases must be exact floats");

// The matrices the float form serves, each with its float constants.
struct float_entry {
    matrix_weights k;
    float_matrix f;
};
constexpr float_entry FLOAT_MATRICES[] = {{REC_709, float_of(REC_709)},
                                          {REC_601, float_of(REC_601)},
                                          {REC_2020, float_of(REC_2020)}};

// Every matrix --matrix= names has its constants here: the form choice (driver.h)
// gives the float forms every matrix, and --version names them, so one without would
// run the double form under the float form's name.
constexpr bool floats_for_every_named_matrix() {
    for (const named_matrix& m : MATRICES) {
        bool found = false;
        for (const float_entry& e : FLOAT_MATRICES) {
            found = found || same_matrix(e.k, m.weights);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
static_assert(floats_for_every_named_matrix(), "a named matrix without float constants");

// The float constants for weights k, or null where the float form has none.
const float_matrix* float_matrix_for(const matrix_weights& k) {
    for (const float_entry& e : FLOAT_MATRICES) {
        if (same_matrix(e.k, k)) {
            return &e.f;
        }
    }
    return nullptr;
}

// Runs of flagged blocks, as in the 8-bit float form: the flagged block alone after a
// clean one, twice as long after each flagged attempt that follows a run, at most
// MAX_RUN blocks.
constexpr std::ptrdiff_t BLOCK = 16;
constexpr std::ptrdiff_t MAX_RUN = 32;

// One output's constants in registers. The loops below take them by value: a store
// through an __m256i pointer may alias anything, so constants read through a pointer
// would be read again after every store.
struct float_regs {
    __m256 base, r, g, b;
};
struct matrix_regs {
    float_regs y, cb, cr;
};
__attribute__((target("avx2,fma"))) inline float_regs regs_of(const float_weights& f) {
    return {_mm256_set1_ps(f.base), _mm256_set1_ps(f.r), _mm256_set1_ps(f.g), _mm256_set1_ps(f.b)};
}

// The values of sixteen big-endian samples as floats: samples 0-3 and 8-11 in `lo`,
// 4-7 and 12-15 in `hi`, since the byte shuffle works within each 128-bit half (the
// pack in store_whole puts them back in order).
struct values16 {
    __m256 lo, hi;
};
__attribute__((target("avx2,fma"))) inline values16 load_values(const std::uint8_t* p) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i lo = _mm256_setr_epi8(1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6, -1, -1, 1,
                                        0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6, -1, -1);
    const __m256i hi =
        _mm256_setr_epi8(9, 8, -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14, -1, -1, 9, 8, -1,
                         -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14, -1, -1);
    return {_mm256_cvtepi32_ps(_mm256_shuffle_epi8(s, lo)),
            _mm256_cvtepi32_ps(_mm256_shuffle_epi8(s, hi))};
}

// F for eight pixels: base + s_R a_R, + s_G a_G, + s_B a_B, each step one FMA, one rounding.
__attribute__((target("avx2,fma"))) inline __m256 float_sum(__m256 r, __m256 g, __m256 b,
                                                            const float_regs& k) {
    __m256 t = _mm256_fmadd_ps(r, k.r, k.base);
    t = _mm256_fmadd_ps(g, k.g, t);
    return _mm256_fmadd_ps(b, k.b, t);
}

// The step count f of eight F.
__attribute__((target("avx2,fma"))) inline __m256i steps(__m256 f) {
    return _mm256_and_si256(_mm256_castps_si256(f), _mm256_set1_epi32(0x1fff));
}

// The whole numbers W of sixteen F: bits 13..22 of each lane. The unsigned pack joins
// lo (pixels 0-3, 8-11) and hi (4-7, 12-15) lane by lane, which is pixel order.
__attribute__((target("avx2,fma"))) inline void store_whole(std::uint16_t* dst, __m256 lo,
                                                            __m256 hi) {
    const __m256i mask = _mm256_set1_epi32(0x3ff);
    const __m256i w_lo = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(lo), 13), mask);
    const __m256i w_hi = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(hi), 13), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_packus_epi32(w_lo, w_hi));
}

// Sixteen pixels in the float form, stored; false when any of the 48 outputs has a
// step count of 0, 1 or 2, where the block's codes must come from the double form.
__attribute__((target("avx2,fma"))) inline bool float_block(const std::uint8_t* pr,
                                                            const std::uint8_t* pg,
                                                            const std::uint8_t* pb,
                                                            std::uint16_t* y, std::uint16_t* cb,
                                                            std::uint16_t* cr,
                                                            const matrix_regs& m) {
    const values16 r = load_values(pr);
    const values16 g = load_values(pg);
    const values16 b = load_values(pb);
    const __m256 y_lo = float_sum(r.lo, g.lo, b.lo, m.y);
    const __m256 y_hi = float_sum(r.hi, g.hi, b.hi, m.y);
    const __m256 cb_lo = float_sum(r.lo, g.lo, b.lo, m.cb);
    const __m256 cb_hi = float_sum(r.hi, g.hi, b.hi, m.cb);
    const __m256 cr_lo = float_sum(r.lo, g.lo, b.lo, m.cr);
    const __m256 cr_hi = float_sum(r.hi, g.hi, b.hi, m.cr);
    store_whole(y, y_lo, y_hi);
    store_whole(cb, cb_lo, cb_hi);
    store_whole(cr, cr_lo, cr_hi);
    const __m256i least =
        _mm256_min_epu32(_mm256_min_epu32(_mm256_min_epu32(steps(y_lo), steps(y_hi)),
                                          _mm256_min_epu32(steps(cb_lo), steps(cb_hi))),
                         _mm256_min_epu32(steps(cr_lo), steps(cr_hi)));
    const __m256i flagged = _mm256_cmpgt_epi32(_mm256_set1_epi32(3), least);
    return _mm256_testz_si256(flagged, flagged) != 0;
}

// Float blocks from x on, until one is flagged: returns its start, or w at the end of
// the row. Where the width is not a multiple of 16, the last block overlaps the one
// before it and writes some codes again. A function of its own, so that its loop
// keeps the constants in registers: the call to the double form clobbers them all.
__attribute__((target("avx2,fma"), noinline)) std::ptrdiff_t float_blocks(
    const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
    const std::uint8_t* __restrict pb, std::uint16_t* __restrict y, std::uint16_t* __restrict cb,
    std::uint16_t* __restrict cr, std::ptrdiff_t x, std::ptrdiff_t w, const float_matrix& f) {
    const matrix_regs m = {regs_of(f.y), regs_of(f.cb), regs_of(f.cr)};
    for (;; x += BLOCK) {
        const std::ptrdiff_t at = std::min(x, w - BLOCK);
        if (!float_block(pr + 2 * at, pg + 2 * at, pb + 2 * at, y + at, cb + at, cr + at, m)) {
            return at;
        }
        if (at == w - BLOCK) {
            return w;
        }
    }
}

// The float form in AVX-512 F: a block of sixteen pixels is one register of each
// output. Every lane does what a lane of the AVX2 form does, the same three FMAs from
// the same base in the same order, each rounded once to nearest: the same F, so the
// same bound, the same step counts, the same flagged blocks, the same codes. The
// samples' bytes are swapped in AVX2 and widened to 32 bits in order; the W narrowed
// back to 16 bits in order.

// GCC 12 warns of the undefined pass-through operand inside its own unmasked AVX-512
// intrinsics (-Wuninitialized, -Wmaybe-uninitialized: a false alarm, fixed in later
// releases), as in the 8-bit matrix's AVX-512 form.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct float_regs_512 {
    __m512 base, r, g, b;
};
struct matrix_regs_512 {
    float_regs_512 y, cb, cr;
};
__attribute__((target("avx512f,avx2,fma"))) inline float_regs_512 regs_512_of(
    const float_weights& f) {
    return {_mm512_set1_ps(f.base), _mm512_set1_ps(f.r), _mm512_set1_ps(f.g), _mm512_set1_ps(f.b)};
}

__attribute__((target("avx512f,avx2,fma"))) inline __m512 load_values_512(const std::uint8_t* p) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1,
                                          0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i s =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap);
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(s));
}

__attribute__((target("avx512f,avx2,fma"))) inline __m512 float_sum_512(__m512 r, __m512 g,
                                                                        __m512 b,
                                                                        const float_regs_512& k) {
    __m512 t = _mm512_fmadd_ps(r, k.r, k.base);
    t = _mm512_fmadd_ps(g, k.g, t);
    return _mm512_fmadd_ps(b, k.b, t);
}

__attribute__((target("avx512f,avx2,fma"))) inline void store_whole_512(std::uint16_t* dst,
                                                                        __m512 f) {
    const __m512i w = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(f), 13),
                                       _mm512_set1_epi32(0x3ff));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_cvtepi32_epi16(w));
}

// The lanes of one output whose step count is 0, 1 or 2.
__attribute__((target("avx512f,avx2,fma"))) inline __mmask16 guarded_512(__m512 f) {
    return _mm512_cmplt_epu32_mask(
        _mm512_and_si512(_mm512_castps_si512(f), _mm512_set1_epi32(0x1fff)),
        _mm512_set1_epi32(3));
}

__attribute__((target("avx512f,avx2,fma"))) inline bool float_block_512(
    const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb, std::uint16_t* y,
    std::uint16_t* cb, std::uint16_t* cr, const matrix_regs_512& m) {
    const __m512 r = load_values_512(pr);
    const __m512 g = load_values_512(pg);
    const __m512 b = load_values_512(pb);
    const __m512 fy = float_sum_512(r, g, b, m.y);
    const __m512 fcb = float_sum_512(r, g, b, m.cb);
    const __m512 fcr = float_sum_512(r, g, b, m.cr);
    store_whole_512(y, fy);
    store_whole_512(cb, fcb);
    store_whole_512(cr, fcr);
    return (guarded_512(fy) | guarded_512(fcb) | guarded_512(fcr)) == 0;
}

__attribute__((target("avx512f,avx2,fma"), noinline)) std::ptrdiff_t float_blocks_512(
    const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
    const std::uint8_t* __restrict pb, std::uint16_t* __restrict y, std::uint16_t* __restrict cb,
    std::uint16_t* __restrict cr, std::ptrdiff_t x, std::ptrdiff_t w, const float_matrix& f) {
    const matrix_regs_512 m = {regs_512_of(f.y), regs_512_of(f.cb), regs_512_of(f.cr)};
    for (;; x += BLOCK) {
        const std::ptrdiff_t at = std::min(x, w - BLOCK);
        if (!float_block_512(pr + 2 * at, pg + 2 * at, pb + 2 * at, y + at, cb + at, cr + at,
                             m)) {
            return at;
        }
        if (at == w - BLOCK) {
            return w;
        }
    }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A row in the float form, each flagged block redone with the blocks of its run in
// one call of the double form; the blocks in AVX-512 where `wide`. Rows narrower than
// a block, and weights the float form has no constants for, take the double form.
__attribute__((target("avx2,fma"))) void float_row_10(
    const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
    const std::uint8_t* __restrict pb, std::uint16_t* __restrict y, std::uint16_t* __restrict cb,
    std::uint16_t* __restrict cr, std::ptrdiff_t w, const matrix_weights& k, bool wide) {
    const float_matrix* f = float_matrix_for(k);
    if (w < BLOCK || f == nullptr) {
        double_row_avx2<depth_10bit>(pr, pg, pb, y, cb, cr, w, k);
        return;
    }
    std::ptrdiff_t run = 1;
    std::ptrdiff_t next = 0;
    while (next < w) {
        const std::ptrdiff_t x = wide ? float_blocks_512(pr, pg, pb, y, cb, cr, next, w, *f)
                                      : float_blocks(pr, pg, pb, y, cb, cr, next, w, *f);
        if (x == w) {
            return;
        }
        if (x > next) {
            run = 1;  // a clean block came before this one
        }
        const std::ptrdiff_t n = std::min(run * BLOCK, w - x);
        double_row_avx2<depth_10bit>(pr + 2 * x, pg + 2 * x, pb + 2 * x, y + x, cb + x, cr + x, n, k);
        run = std::min(2 * run, MAX_RUN);
        next = x + n;
    }
}

}  // namespace

// The forms of the 10-bit matrix row (colour.h). The float forms need FMA as well as
// AVX2; the AVX-512 one F besides, for its blocks (float_blocks_512).
__attribute__((target("avx2"))) void matrix10_row_avx2(const std::uint8_t* pr,
                                                       const std::uint8_t* pg,
                                                       const std::uint8_t* pb, std::uint16_t* y,
                                                       std::uint16_t* cb, std::uint16_t* cr,
                                                       std::ptrdiff_t w, const matrix_weights& k) {
    double_row_avx2<depth_10bit>(pr, pg, pb, y, cb, cr, w, k);
}
__attribute__((target("avx2,fma"))) void matrix10_row_fma(const std::uint8_t* pr,
                                                          const std::uint8_t* pg,
                                                          const std::uint8_t* pb, std::uint16_t* y,
                                                          std::uint16_t* cb, std::uint16_t* cr,
                                                          std::ptrdiff_t w, const matrix_weights& k) {
    float_row_10(pr, pg, pb, y, cb, cr, w, k, false);
}
__attribute__((target("avx2,fma"))) void matrix10_row_avx512(const std::uint8_t* pr,
                                                             const std::uint8_t* pg,
                                                             const std::uint8_t* pb,
                                                             std::uint16_t* y, std::uint16_t* cb,
                                                             std::uint16_t* cr, std::ptrdiff_t w,
                                                             const matrix_weights& k) {
    float_row_10(pr, pg, pb, y, cb, cr, w, k, true);
}
#endif

void rgb_to_ycbcr_10bit_plain(const std::uint8_t* samples, std::uint16_t* y, std::uint16_t* cb,
                              std::uint16_t* cr, std::int32_t horz, std::int32_t vert,
                              const matrix_weights& k) {
    const std::size_t plane = 2 * static_cast<std::size_t>(horz) * static_cast<std::size_t>(vert);
    for (std::int32_t row = 0; row < vert; ++row) {
        for (std::int32_t col = 0; col < horz; ++col) {
            const std::uint8_t* at = samples + sgi_sample_offset(horz, vert, col, row);
            const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(horz) +
                                  static_cast<std::size_t>(col);
            pixel_to_ycbcr<depth_10bit>(at, at + plane, at + 2 * plane, k, y + i, cb + i, cr + i);
        }
    }
}

void rgb_to_ycbcr_10bit(const std::uint8_t* samples, std::uint16_t* y, std::uint16_t* cb,
                        std::uint16_t* cr, std::int32_t horz, std::int32_t vert,
                        matrix10_row_fn row, const matrix_weights& k) {
    const auto w = static_cast<std::size_t>(horz);
    const std::size_t plane = 2 * w * static_cast<std::size_t>(vert);
    for (std::int32_t r = 0; r < vert; ++r) {
        // Output row r comes from stored row vert-1-r: the file is bottom-up.
        const std::uint8_t* src = samples + sgi_sample_offset(horz, vert, 0, r);
        const std::size_t at = static_cast<std::size_t>(r) * w;
        row(src, src + plane, src + 2 * plane, y + at, cb + at, cr + at,
            static_cast<std::ptrdiff_t>(w), k);
    }
}
