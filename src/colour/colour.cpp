// The colour matrix and the 11-tap chroma decimation filter.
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

// The results are fixed bit for bit by IEEE double arithmetic rounded after every
// operation. x87-style extended intermediates (FLT_EVAL_METHOD 2) would move some
// pixels by one code value; FMA contraction is disabled by the build
// (-ffp-contract=off) for the same reason. The float form of the matrix uses FMA on
// purpose, through its intrinsics, and is held to the double form's bytes by its
// error bound (see there).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "toravix needs double arithmetic without wider intermediates (FLT_EVAL_METHOD == 0)"
#endif

#if defined(__x86_64__)
namespace {

// The float form. Each output's argument of the truncation, v (16.5 .. 240.5), is
// computed in single precision as
//     F = 256 + v + GRID,
// three FMAs from a base (256 + 16.5 + GRID for Y', 256 + 128.5 + GRID for Cb and Cr)
// and a float coefficient for each of R, G and B. Every partial sum lies in [256, 512)
// (checked below), where floats are GRID = 2^-15 apart: mantissa bits 15..22 of F are
// a whole number W and bits 0..14 a count f of GRID steps, F = 256 + W + f GRID.
// G = F - 256 - GRID = W + (f - 1) GRID is the float form's value of v.
//
// The double form computes v as D and truncates it. Let E be v in exact arithmetic
// with the same double constants, c_R R + c_G G + c_B B + offset, where the c are the
// exact products: c_R = LS KR for Y', -CS CBF KR for Cb, CS CRF (1 - KR) for Cr, ...
// (LS, CS the scales, CBF, CRF the chroma factors).
//
// |D - E|, with u = 2^-53 the largest relative error of one double rounding and each
// result bounded by its largest magnitude over R, G, B in 0..255:
//   luma: R KR 54.2u, G KG 182.4u, their sum 236.6u, B KB 18.4u, the sum 255u: 746.6u.
//   Y':   times LS, 0.859 x 746.6u = 641.2u, rounding 219u; + 16.5, 235.5u: 1095.7u.
//   Cb:   B - luma 746.6u + 236.6u = 983.2u; x CBF 0.539 x 983.2u = 529.9u + 127.5u;
//         x CS 0.878 x 657.4u = 577.4u + 112u; + 128.5, 240.5u: 929.9u.
//   Cr:   R - luma 746.6u + 200.8u = 947.4u; x CRF 0.635 x 947.4u = 601.6u + 127.5u;
//         x CS 0.878 x 729.1u = 640.5u + 112u; + 128.5, 240.5u: 993.0u.
// All below 1100u < 2^-42.
//
// |G - E|: the float coefficients a stand in for the exact c, which moves v by at most
// 255 (|a_R - c_R| + |a_G - c_G| + |a_B - c_B|); each FMA rounds once to a multiple
// of GRID, at most GRID / 2, 1.5 GRID for the three; the base is an exact float.
//
// fast_error works the coefficient term out from the constants as the compiler holds
// them: each double product below lies within 3 roundings of its exact c (|c| < 0.62,
// so within 1.9u), and a - (that double) is exact (Sterbenz). Its own error is thus
// under 255 x 3 x 1.9u = 1454u < 2^-42; with |D - E| < 2^-42 and the few roundings
// of fast_error's own sums (near 1e-5 each, so under 1e-20), 2^-41 covers all of it.
// The result is at most 1.65 GRID (the coefficient term 0.12 to 0.15 GRID), and the
// static_asserts hold it below 2 GRID. So |G - D| < 2 GRID.
//
// Where f is 3 or more, G is at least 2 GRID above W and at most 2 GRID below W + 1, so
// W < D < W + 1 and truncating D gives W: bits 15..22 of F. Where f is 0, 1 or 2, G is
// within one GRID of a whole number and the pixel's block is redone in the double
// form. Every Y' tie falls there: where the decimal weights make v a whole number N,
// E lies within 1e-13 of N, G (a multiple of GRID, as N is) within 1.65 GRID of N and
// so within one GRID of it; only the double form's roundings decide such a pixel.
//
// Over the 2^24 colours |G - D| reaches 1.61 GRID; 4647 colours (0.028 %) are
// flagged, the 38 Y' ties among them; about 0.45 % of the pixels of a random frame
// are redone.
constexpr double GRID = 0x1p-15;

// The exact c as doubles: a scale times the weights of R, G and B in luma, B - luma
// and R - luma. CB_SCALE = CS CBF = 0.473, CR_SCALE = CS CRF = 0.558.
struct weights {
    double r, g, b;
};
constexpr weights scaled(double s, double r, double g, double b) { return {s * r, s * g, s * b}; }
constexpr double CB_SCALE = depth_8bit::CHROMA_SCALE * REC_709.cb_factor;
constexpr double CR_SCALE = depth_8bit::CHROMA_SCALE * REC_709.cr_factor;
constexpr weights Y_COEF = scaled(depth_8bit::LUMA_SCALE, REC_709_KR, REC_709_KG, REC_709_KB);
constexpr weights CB_COEF = scaled(CB_SCALE, -REC_709_KR, -REC_709_KG, 1.0 - REC_709_KB);
constexpr weights CR_COEF = scaled(CR_SCALE, 1.0 - REC_709_KR, -REC_709_KG, -REC_709_KB);
constexpr double Y_BASE = 256.0 + depth_8bit::LUMA_OFFSET + GRID;
constexpr double C_BASE = 256.0 + depth_8bit::CHROMA_OFFSET + GRID;

// The float coefficients and bases, rounded here once so that every build holds the
// same ones.
struct float_weights {
    float base, r, g, b;
};
constexpr float_weights to_float(const weights& k, double base) {
    return {static_cast<float>(base), static_cast<float>(k.r), static_cast<float>(k.g),
            static_cast<float>(k.b)};
}
constexpr float_weights FLOAT_Y = to_float(Y_COEF, Y_BASE);
constexpr float_weights FLOAT_CB = to_float(CB_COEF, C_BASE);
constexpr float_weights FLOAT_CR = to_float(CR_COEF, C_BASE);

constexpr double magnitude(double d) { return d < 0 ? -d : d; }

constexpr double fast_error(const weights& k, const float_weights& f) {
    const double gaps =
        magnitude(double{f.r} - k.r) + magnitude(double{f.g} - k.g) + magnitude(double{f.b} - k.b);
    return 255.0 * gaps + 3 * (GRID / 2) + 0x1p-41;
}
static_assert(fast_error(Y_COEF, FLOAT_Y) < 2 * GRID, "Y' float error too large");
static_assert(fast_error(CB_COEF, FLOAT_CB) < 2 * GRID, "Cb float error too large");
static_assert(fast_error(CR_COEF, FLOAT_CR) < 2 * GRID, "Cr float error too large");

// Every partial sum base + R a_R (+ G a_G (+ B a_B)) lies between the base plus 255
// times the negative coefficients and the base plus 255 times the positive ones; a
// GRID of room on each side covers the roundings.
constexpr bool stays_in_binade(const float_weights& f) {
    double up = f.base;
    double down = f.base;
    for (const float a : {f.r, f.g, f.b}) {
        (a > 0 ? up : down) += 255.0 * double{a};
    }
    return down >= 256.0 + GRID && up <= 512.0 - 2 * GRID;
}
static_assert(stays_in_binade(FLOAT_Y) && stays_in_binade(FLOAT_CB) && stays_in_binade(FLOAT_CR),
              "a partial sum leaves [256, 512)");
static_assert(double{FLOAT_Y.base} == Y_BASE && double{FLOAT_CB.base} == C_BASE,
              "the bases must be exact floats");

// A flagged block goes to the double form with the blocks after it, as a flat area of
// a band colour flags them all: the run is the flagged block alone after a clean one,
// and twice as long after each flagged attempt that follows a run, up to MAX_RUN
// blocks. A frame of band colours thus makes one float attempt in MAX_RUN blocks (and
// a few more at the start of each row); a lone band pixel costs its block.
constexpr std::ptrdiff_t BLOCK = 16;
constexpr std::ptrdiff_t MAX_RUN = 32;

// The values of sixteen big-endian samples as floats: samples 0-3 and 8-11 in `lo`,
// 4-7 and 12-15 in `hi`, since the byte shuffle works within each 128-bit half (and
// so do the packs in store_whole, which put them back in order).
struct values16 {
    __m256 lo, hi;
};
__attribute__((target("avx2,fma"))) inline values16 load_values(const std::uint8_t* p) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i lo = _mm256_setr_epi8(0, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 6, -1, -1, -1,
                                        0, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 6, -1, -1, -1);
    const __m256i hi =
        _mm256_setr_epi8(8, -1, -1, -1, 10, -1, -1, -1, 12, -1, -1, -1, 14, -1, -1, -1, 8, -1, -1,
                         -1, 10, -1, -1, -1, 12, -1, -1, -1, 14, -1, -1, -1);
    return {_mm256_cvtepi32_ps(_mm256_shuffle_epi8(s, lo)),
            _mm256_cvtepi32_ps(_mm256_shuffle_epi8(s, hi))};
}

// F for eight pixels: base + R a_R, + G a_G, + B a_B, each step one FMA, one rounding.
__attribute__((target("avx2,fma"))) inline __m256 float_sum(__m256 r, __m256 g, __m256 b,
                                                            const float_weights& k) {
    __m256 t = _mm256_fmadd_ps(r, _mm256_set1_ps(k.r), _mm256_set1_ps(k.base));
    t = _mm256_fmadd_ps(g, _mm256_set1_ps(k.g), t);
    return _mm256_fmadd_ps(b, _mm256_set1_ps(k.b), t);
}

// The step count f of eight F.
__attribute__((target("avx2,fma"))) inline __m256i steps(__m256 f) {
    return _mm256_and_si256(_mm256_castps_si256(f), _mm256_set1_epi32(0x7fff));
}

// The whole numbers W of sixteen F as bytes. Shifted right by 15, each lane holds
// 0x87WW (the exponent of [256, 512), then W), which the unsigned pack keeps as it
// is; the byte shuffle takes the WW of every word, the permute joins the two halves.
__attribute__((target("avx2,fma"))) inline void store_whole(std::uint8_t* dst, __m256 lo,
                                                            __m256 hi) {
    const __m256i words = _mm256_packus_epi32(_mm256_srli_epi32(_mm256_castps_si256(lo), 15),
                                              _mm256_srli_epi32(_mm256_castps_si256(hi), 15));
    const __m256i low_bytes =
        _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 4, 6, 8,
                         10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(words, low_bytes), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
}

// Sixteen pixels in the float form, stored; false when any of the 48 outputs has a
// step count of 0, 1 or 2, where the block's bytes must come from the double form.
__attribute__((target("avx2,fma"))) inline bool float_block(const std::uint8_t* pr,
                                                            const std::uint8_t* pg,
                                                            const std::uint8_t* pb, std::uint8_t* y,
                                                            std::uint8_t* cb, std::uint8_t* cr) {
    const values16 r = load_values(pr);
    const values16 g = load_values(pg);
    const values16 b = load_values(pb);
    const __m256 y_lo = float_sum(r.lo, g.lo, b.lo, FLOAT_Y);
    const __m256 y_hi = float_sum(r.hi, g.hi, b.hi, FLOAT_Y);
    const __m256 cb_lo = float_sum(r.lo, g.lo, b.lo, FLOAT_CB);
    const __m256 cb_hi = float_sum(r.hi, g.hi, b.hi, FLOAT_CB);
    const __m256 cr_lo = float_sum(r.lo, g.lo, b.lo, FLOAT_CR);
    const __m256 cr_hi = float_sum(r.hi, g.hi, b.hi, FLOAT_CR);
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
// before it and writes some bytes again. A function of its own, so that its loop
// keeps the constants in registers: the call to the double form clobbers them all.
__attribute__((target("avx2,fma"), noinline)) std::ptrdiff_t float_blocks(
    const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
    const std::uint8_t* __restrict pb, std::uint8_t* __restrict y, std::uint8_t* __restrict cb,
    std::uint8_t* __restrict cr, std::ptrdiff_t x, std::ptrdiff_t w) {
    for (;; x += BLOCK) {
        const std::ptrdiff_t at = std::min(x, w - BLOCK);
        if (!float_block(pr + 2 * at, pg + 2 * at, pb + 2 * at, y + at, cb + at, cr + at)) {
            return at;
        }
        if (at == w - BLOCK) {
            return w;
        }
    }
}

// The float form in AVX-512: a block of sixteen pixels is one register of each
// output. Every lane does what a lane of the AVX2 form does, the same three FMAs
// from the same base in the same order, each rounded once to nearest: the same F,
// so the same bound, the same step counts, the same flagged blocks, the same bytes.
// VBMI's byte permute takes the high byte of each big-endian sample into the low
// byte of its lane (the other bytes zeroed by the mask) and gathers the byte W of
// each lane for the store. F, BW and VBMI are enabled by "avx512vbmi".
constexpr __mmask64 LOW_BYTE_OF_EACH_LANE = 0x1111111111111111;

// GCC 12 warns of the undefined pass-through operand inside its own unmasked AVX-512
// intrinsics (-Wuninitialized, -Wmaybe-uninitialized: a false alarm, fixed in later
// releases), here and in the filter's AVX-512 form.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx512vbmi,fma"))) inline __m512 load_values_512(const std::uint8_t* p) {
    // Lane i takes byte 2i of the 32 bytes of sixteen samples.
    const __m512i pick =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    // The upper half of the register is left undefined: no index reaches it. (A load
    // masked to 32 bytes would define it, and is slower on Zen 4.)
    const __m512i s =
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_cvtepi32_ps(_mm512_maskz_permutexvar_epi8(LOW_BYTE_OF_EACH_LANE, pick, s));
}

__attribute__((target("avx512vbmi,fma"))) inline __m512 float_sum_512(__m512 r, __m512 g, __m512 b,
                                                                      const float_weights& k) {
    __m512 t = _mm512_fmadd_ps(r, _mm512_set1_ps(k.r), _mm512_set1_ps(k.base));
    t = _mm512_fmadd_ps(g, _mm512_set1_ps(k.g), t);
    return _mm512_fmadd_ps(b, _mm512_set1_ps(k.b), t);
}

// The sixteen W of one output: shifted right by 15, each lane holds 0x87WW; byte 0
// of every lane, gathered into the low 16 bytes.
__attribute__((target("avx512vbmi,fma"))) inline void store_whole_512(std::uint8_t* dst, __m512 f) {
    const __m512i gather = _mm512_setr_epi32(0x0c080400, 0x1c181410, 0x2c282420, 0x3c383430, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i bytes =
        _mm512_permutexvar_epi8(gather, _mm512_srli_epi32(_mm512_castps_si512(f), 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_castsi512_si128(bytes));
}

// The lanes of one output whose step count is 0, 1 or 2.
__attribute__((target("avx512vbmi,fma"))) inline __mmask16 guarded_512(__m512 f) {
    return _mm512_cmplt_epu32_mask(
        _mm512_and_si512(_mm512_castps_si512(f), _mm512_set1_epi32(0x7fff)),
        _mm512_set1_epi32(3));
}

// float_block in AVX-512.
__attribute__((target("avx512vbmi,fma"))) inline bool float_block_512(
    const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb, std::uint8_t* y,
    std::uint8_t* cb, std::uint8_t* cr) {
    const __m512 r = load_values_512(pr);
    const __m512 g = load_values_512(pg);
    const __m512 b = load_values_512(pb);
    const __m512 fy = float_sum_512(r, g, b, FLOAT_Y);
    const __m512 fcb = float_sum_512(r, g, b, FLOAT_CB);
    const __m512 fcr = float_sum_512(r, g, b, FLOAT_CR);
    store_whole_512(y, fy);
    store_whole_512(cb, fcb);
    store_whole_512(cr, fcr);
    return (guarded_512(fy) | guarded_512(fcb) | guarded_512(fcr)) == 0;
}

// float_blocks in AVX-512.
__attribute__((target("avx512vbmi,fma"), noinline)) std::ptrdiff_t float_blocks_512(
    const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
    const std::uint8_t* __restrict pb, std::uint8_t* __restrict y, std::uint8_t* __restrict cb,
    std::uint8_t* __restrict cr, std::ptrdiff_t x, std::ptrdiff_t w) {
    for (;; x += BLOCK) {
        const std::ptrdiff_t at = std::min(x, w - BLOCK);
        if (!float_block_512(pr + 2 * at, pg + 2 * at, pb + 2 * at, y + at, cb + at, cr + at)) {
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
// one call of the double form; the blocks in AVX-512 where `wide`. Rows narrower
// than a block take the double form.
__attribute__((target("avx2,fma"))) void float_row(const std::uint8_t* __restrict pr,
                                                   const std::uint8_t* __restrict pg,
                                                   const std::uint8_t* __restrict pb,
                                                   std::uint8_t* __restrict y,
                                                   std::uint8_t* __restrict cb,
                                                   std::uint8_t* __restrict cr, std::ptrdiff_t w,
                                                   bool wide) {
    if (w < BLOCK) {
        double_row_avx2<depth_8bit>(pr, pg, pb, y, cb, cr, w, REC_709);
        return;
    }
    std::ptrdiff_t run = 1;
    std::ptrdiff_t next = 0;
    while (next < w) {
        const std::ptrdiff_t x = wide ? float_blocks_512(pr, pg, pb, y, cb, cr, next, w)
                                      : float_blocks(pr, pg, pb, y, cb, cr, next, w);
        if (x == w) {
            return;
        }
        if (x > next) {
            run = 1;  // a clean block came before this one
        }
        const std::ptrdiff_t n = std::min(run * BLOCK, w - x);
        double_row_avx2<depth_8bit>(pr + 2 * x, pg + 2 * x, pb + 2 * x, y + x, cb + x, cr + x, n,
                                    REC_709);
        run = std::min(2 * run, MAX_RUN);
        next = x + n;
    }
}

}  // namespace
#endif

// The forms of the matrix row (colour.h). The float forms need FMA as well as AVX2;
// the AVX-512 one F, BW and VBMI besides, for its blocks (float_blocks_512). Their
// constants are BT.709's, derived and bounded above; the weights they are given are
// not read (forms.cpp chooses them for BT.709 alone).
void matrix_row_baseline(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                         std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::ptrdiff_t w,
                         const matrix_weights& k) {
    double_row_c<depth_8bit>(pr, pg, pb, y, cb, cr, w, k);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void matrix_row_avx2(const std::uint8_t* pr, const std::uint8_t* pg,
                                                     const std::uint8_t* pb, std::uint8_t* y,
                                                     std::uint8_t* cb, std::uint8_t* cr,
                                                     std::ptrdiff_t w, const matrix_weights& k) {
    double_row_avx2<depth_8bit>(pr, pg, pb, y, cb, cr, w, k);
}
__attribute__((target("avx2,fma"))) void matrix_row_fma(const std::uint8_t* pr,
                                                        const std::uint8_t* pg,
                                                        const std::uint8_t* pb, std::uint8_t* y,
                                                        std::uint8_t* cb, std::uint8_t* cr,
                                                        std::ptrdiff_t w,
                                                        const matrix_weights& /*k*/) {
    float_row(pr, pg, pb, y, cb, cr, w, false);
}
__attribute__((target("avx2,fma"))) void matrix_row_avx512(const std::uint8_t* pr,
                                                           const std::uint8_t* pg,
                                                           const std::uint8_t* pb, std::uint8_t* y,
                                                           std::uint8_t* cb, std::uint8_t* cr,
                                                           std::ptrdiff_t w,
                                                           const matrix_weights& /*k*/) {
    float_row(pr, pg, pb, y, cb, cr, w, true);
}
#endif

namespace {

// The filter's taps (colour.h), by short names.
constexpr int TAP_0 = FILTER_TAP_0;
constexpr int TAP_1 = FILTER_TAP_1;
constexpr int TAP_3 = FILTER_TAP_3;
constexpr int TAP_5 = FILTER_TAP_5;
constexpr int ROUND = FILTER_ROUND;
constexpr int SHIFT = FILTER_SHIFT;

// Output sample j / 2 of one row, with the neighbours clamped to the row so that
// the edge samples repeat. For samples of 0..255 the sum lies in -26264..157336 and
// >> 9 (arithmetic, as C++20 defines it) in -52..307, which Clip takes to 0..255.
inline std::uint8_t filter_at(const std::uint8_t* x, std::ptrdiff_t w, std::ptrdiff_t j,
                              const std::uint8_t* clip) {
    const std::ptrdiff_t last = w - 1;
    const int s = TAP_5 * (x[std::max<std::ptrdiff_t>(j - 5, 0)] + x[std::min(j + 5, last)]) +
                  TAP_3 * (x[std::max<std::ptrdiff_t>(j - 3, 0)] + x[std::min(j + 3, last)]) +
                  TAP_1 * (x[std::max<std::ptrdiff_t>(j - 1, 0)] + x[std::min(j + 1, last)]) +
                  TAP_0 * x[j] + ROUND;
    return clip[s >> SHIFT];
}

// The interior of a row, where no neighbour needs clamping: outputs k .. k1 - 1,
// output k centred on column 2k. The clamp to 0..255 is the same function as Clip.
inline void filter_straight(const std::uint8_t* __restrict x, std::uint8_t* __restrict d,
                            std::ptrdiff_t k, std::ptrdiff_t k1) {
    for (; k < k1; ++k) {
        const std::ptrdiff_t j = 2 * k;
        const int s = TAP_5 * (x[j - 5] + x[j + 5]) + TAP_3 * (x[j - 3] + x[j + 3]) +
                      TAP_1 * (x[j - 1] + x[j + 1]) + TAP_0 * x[j] + ROUND;
        d[k] = static_cast<std::uint8_t>(std::clamp(s >> SHIFT, 0, 255));
    }
}

}  // namespace

#if defined(__x86_64__)
// The same interior in SIMD. Read as little-endian 16-bit words, word k holds x[2k]
// in its low byte and x[2k+1] in its high byte, so the centre and the odd neighbours
// of output k come from the words at k - 3 .. k + 2. Pairs of tap sums go through
// pmaddwd (16-bit pairs times 16-bit weights, summed into 32 bits):
//   (x[j-5] + x[j+5], x[j-3] + x[j+3]) . (21, -52)
//   (x[j-1] + x[j+1], x[j])            . (159, 256)
// Each sum of two samples fits 16 bits; after the shift the saturating packs clamp
// to 0..255, as Clip does. unpack, madd and pack all work within 128-bit lanes, so
// in AVX2 only the final store needs the two lanes put back in order.
namespace {

inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("avx2"))) inline __m256i load256(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight outputs per step in SSE2, part of every x86-64; returns where it stopped.
inline std::ptrdiff_t filter_sse2(const std::uint8_t* __restrict x, std::uint8_t* __restrict d,
                                  std::ptrdiff_t k, std::ptrdiff_t k1) {
    const __m128i outer = _mm_set1_epi32(TAP_3 * 65536 + TAP_5);
    const __m128i inner = _mm_set1_epi32(TAP_0 * 65536 + TAP_1);
    const __m128i round = _mm_set1_epi32(ROUND);
    for (; k + 8 <= k1; k += 8) {
        const __m128i far = _mm_add_epi16(_mm_srli_epi16(load(x + 2 * k - 6), 8),
                                          _mm_srli_epi16(load(x + 2 * k + 4), 8));
        const __m128i mid = _mm_add_epi16(_mm_srli_epi16(load(x + 2 * k - 4), 8),
                                          _mm_srli_epi16(load(x + 2 * k + 2), 8));
        const __m128i w0 = load(x + 2 * k);
        const __m128i near =
            _mm_add_epi16(_mm_srli_epi16(load(x + 2 * k - 2), 8), _mm_srli_epi16(w0, 8));
        const __m128i centre = _mm_and_si128(w0, _mm_set1_epi16(0xff));
        const __m128i lo =
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(far, mid), outer),
                                        _mm_madd_epi16(_mm_unpacklo_epi16(near, centre), inner)),
                          round);
        const __m128i hi =
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(far, mid), outer),
                                        _mm_madd_epi16(_mm_unpackhi_epi16(near, centre), inner)),
                          round);
        const __m128i sums = _mm_packs_epi32(_mm_srai_epi32(lo, SHIFT), _mm_srai_epi32(hi, SHIFT));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + k), _mm_packus_epi16(sums, sums));
    }
    return k;
}

}  // namespace

void filter_interior_baseline(const std::uint8_t* x, std::uint8_t* d, std::ptrdiff_t k,
                              std::ptrdiff_t k1) {
    filter_straight(x, d, filter_sse2(x, d, k, k1), k1);
}

namespace {

// Sixteen outputs per step in AVX2; returns where it stopped.
__attribute__((target("avx2"))) inline std::ptrdiff_t filter_avx2(const std::uint8_t* __restrict x,
                                                                  std::uint8_t* __restrict d,
                                                                  std::ptrdiff_t k,
                                                                  std::ptrdiff_t k1) {
    const __m256i outer = _mm256_set1_epi32(TAP_3 * 65536 + TAP_5);
    const __m256i inner = _mm256_set1_epi32(TAP_0 * 65536 + TAP_1);
    const __m256i round = _mm256_set1_epi32(ROUND);
    for (; k + 16 <= k1; k += 16) {
        const __m256i far = _mm256_add_epi16(_mm256_srli_epi16(load256(x + 2 * k - 6), 8),
                                             _mm256_srli_epi16(load256(x + 2 * k + 4), 8));
        const __m256i mid = _mm256_add_epi16(_mm256_srli_epi16(load256(x + 2 * k - 4), 8),
                                             _mm256_srli_epi16(load256(x + 2 * k + 2), 8));
        const __m256i w0 = load256(x + 2 * k);
        const __m256i near = _mm256_add_epi16(_mm256_srli_epi16(load256(x + 2 * k - 2), 8),
                                              _mm256_srli_epi16(w0, 8));
        const __m256i centre = _mm256_and_si256(w0, _mm256_set1_epi16(0xff));
        const __m256i lo = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(far, mid), outer),
                             _mm256_madd_epi16(_mm256_unpacklo_epi16(near, centre), inner)),
            round);
        const __m256i hi = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(far, mid), outer),
                             _mm256_madd_epi16(_mm256_unpackhi_epi16(near, centre), inner)),
            round);
        const __m256i sums =
            _mm256_packs_epi32(_mm256_srai_epi32(lo, SHIFT), _mm256_srai_epi32(hi, SHIFT));
        // Lane 0 holds outputs 0..7 in its low 8 bytes, lane 1 outputs 8..15.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(sums, sums), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm256_castsi256_si128(bytes));
    }
    return k;
}

#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512bw"))) inline __m512i load512(const std::uint8_t* p) {
    return _mm512_loadu_si512(p);
}

// Thirty-two outputs per step in AVX-512 BW, the same operations as the AVX2 form
// on four 128-bit lanes: lane i holds outputs 8i .. 8i + 7 in its low 8 bytes.
__attribute__((target("avx512bw"))) inline std::ptrdiff_t filter_avx512(
    const std::uint8_t* __restrict x, std::uint8_t* __restrict d, std::ptrdiff_t k,
    std::ptrdiff_t k1) {
    const __m512i outer = _mm512_set1_epi32(TAP_3 * 65536 + TAP_5);
    const __m512i inner = _mm512_set1_epi32(TAP_0 * 65536 + TAP_1);
    const __m512i round = _mm512_set1_epi32(ROUND);
    const __m512i low_halves = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
    for (; k + 32 <= k1; k += 32) {
        const __m512i far = _mm512_add_epi16(_mm512_srli_epi16(load512(x + 2 * k - 6), 8),
                                             _mm512_srli_epi16(load512(x + 2 * k + 4), 8));
        const __m512i mid = _mm512_add_epi16(_mm512_srli_epi16(load512(x + 2 * k - 4), 8),
                                             _mm512_srli_epi16(load512(x + 2 * k + 2), 8));
        const __m512i w0 = load512(x + 2 * k);
        const __m512i near = _mm512_add_epi16(_mm512_srli_epi16(load512(x + 2 * k - 2), 8),
                                              _mm512_srli_epi16(w0, 8));
        const __m512i centre = _mm512_and_si512(w0, _mm512_set1_epi16(0xff));
        const __m512i lo = _mm512_add_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(_mm512_unpacklo_epi16(far, mid), outer),
                             _mm512_madd_epi16(_mm512_unpacklo_epi16(near, centre), inner)),
            round);
        const __m512i hi = _mm512_add_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(_mm512_unpackhi_epi16(far, mid), outer),
                             _mm512_madd_epi16(_mm512_unpackhi_epi16(near, centre), inner)),
            round);
        const __m512i sums =
            _mm512_packs_epi32(_mm512_srai_epi32(lo, SHIFT), _mm512_srai_epi32(hi, SHIFT));
        const __m512i bytes =
            _mm512_permutexvar_epi64(low_halves, _mm512_packus_epi16(sums, sums));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm512_castsi512_si256(bytes));
    }
    return k;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Sixteen outputs per step in AVX2, the rest as in the baseline.
__attribute__((target("avx2"))) void filter_interior_avx2(const std::uint8_t* x, std::uint8_t* d,
                                                          std::ptrdiff_t k, std::ptrdiff_t k1) {
    filter_straight(x, d, filter_sse2(x, d, filter_avx2(x, d, k, k1), k1), k1);
}

// Thirty-two at a time in AVX-512 BW, the rest as in the AVX2 form.
__attribute__((target("avx512bw"))) void filter_interior_avx512(const std::uint8_t* x,
                                                                std::uint8_t* d, std::ptrdiff_t k,
                                                                std::ptrdiff_t k1) {
    k = filter_avx512(x, d, k, k1);
    filter_straight(x, d, filter_sse2(x, d, filter_avx2(x, d, k, k1), k1), k1);
}
#else
void filter_interior_baseline(const std::uint8_t* x, std::uint8_t* d, std::ptrdiff_t k,
                              std::ptrdiff_t k1) {
    filter_straight(x, d, k, k1);
}
#endif

void rgb_to_ycbcr_plain(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                        std::uint8_t* cr, std::int32_t horz, std::int32_t vert,
                        const matrix_weights& k) {
    const std::size_t plane = 2 * static_cast<std::size_t>(horz) * static_cast<std::size_t>(vert);
    for (std::int32_t row = 0; row < vert; ++row) {
        for (std::int32_t col = 0; col < horz; ++col) {
            const std::uint8_t* at = samples + sgi_sample_offset(horz, vert, col, row);
            const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(horz) +
                                  static_cast<std::size_t>(col);
            pixel_to_ycbcr<depth_8bit>(at, at + plane, at + 2 * plane, k, y + i, cb + i, cr + i);
        }
    }
}

void rgb_to_ycbcr(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                  std::int32_t horz, std::int32_t vert, const matrix_weights& k, matrix_row_fn row) {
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

void decimate_chroma_plain(const std::uint8_t* src, std::uint8_t* dst, std::int32_t w,
                           std::int32_t h, const std::uint8_t* clip) {
    const std::ptrdiff_t half = w >> 1;
    for (std::ptrdiff_t r = 0; r < h; ++r) {
        const std::uint8_t* x = src + r * w;
        std::uint8_t* d = dst + r * half;
        for (std::ptrdiff_t j = 0; j < w; j += 2) {
            d[j / 2] = filter_at(x, w, j, clip);
        }
    }
}

void decimate_chroma(const std::uint8_t* src, std::uint8_t* dst, std::int32_t w, std::int32_t h,
                     const std::uint8_t* clip, filter_interior_fn interior) {
    // Columns j < 6 reach left of the row, columns j > w - 6 right of it; those few
    // take the clamped path, the rest the straight one. Needs an even w.
    const std::ptrdiff_t half = w >> 1;
    const std::ptrdiff_t k_left = std::min<std::ptrdiff_t>(3, half);
    const std::ptrdiff_t k_right = std::max<std::ptrdiff_t>(k_left, (w - 6) / 2 + 1);
    for (std::ptrdiff_t r = 0; r < h; ++r) {
        const std::uint8_t* x = src + r * w;
        std::uint8_t* d = dst + r * half;
        for (std::ptrdiff_t k = 0; k < k_left; ++k) {
            d[k] = filter_at(x, w, 2 * k, clip);
        }
        interior(x, d, k_left, k_right);
        for (std::ptrdiff_t k = k_right; k < half; ++k) {
            d[k] = filter_at(x, w, 2 * k, clip);
        }
    }
}
