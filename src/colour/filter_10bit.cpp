// The 11-tap chroma decimation filter over 10-bit samples: the taps, edge clamps and
// rounding of decimate_chroma, the output held to 4..1019.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "colour.h"

namespace {

// The filter's taps (colour.h), the 8-bit filter's, by short names.
constexpr int TAP_0 = FILTER_TAP_0;
constexpr int TAP_1 = FILTER_TAP_1;
constexpr int TAP_3 = FILTER_TAP_3;
constexpr int TAP_5 = FILTER_TAP_5;
constexpr int ROUND = FILTER_ROUND;
constexpr int SHIFT = FILTER_SHIFT;

// For samples of 0..1023 the sum lies in -104 x 1023 + 256 .. 616 x 1023 + 256, and
// >> 9 in -208..1231: the clamp to 4..1019 does the work Clip does for 8 bits, and
// keeps SDI's timing codes out too. Every partial sum fits 32 bits with room to spare.
inline std::uint16_t clamp_10bit(int v) {
    return static_cast<std::uint16_t>(std::clamp(v, CHROMA_10BIT_MIN, CHROMA_10BIT_MAX));
}

// Output sample j / 2 of one row of w samples, the neighbours clamped to the row so
// that the edge samples repeat.
inline std::uint16_t filter_at(const std::uint16_t* x, std::ptrdiff_t w, std::ptrdiff_t j) {
    const std::ptrdiff_t last = w - 1;
    const int s = TAP_5 * (x[std::max<std::ptrdiff_t>(j - 5, 0)] + x[std::min(j + 5, last)]) +
                  TAP_3 * (x[std::max<std::ptrdiff_t>(j - 3, 0)] + x[std::min(j + 3, last)]) +
                  TAP_1 * (x[std::max<std::ptrdiff_t>(j - 1, 0)] + x[std::min(j + 1, last)]) +
                  TAP_0 * x[j] + ROUND;
    return clamp_10bit(s >> SHIFT);
}

// Outputs k .. k1 - 1 of the interior of a row, where no neighbour needs clamping.
inline void filter_straight(const std::uint16_t* __restrict x, std::uint16_t* __restrict d,
                            std::ptrdiff_t k, std::ptrdiff_t k1) {
    for (; k < k1; ++k) {
        const std::ptrdiff_t j = 2 * k;
        const int s = TAP_5 * (x[j - 5] + x[j + 5]) + TAP_3 * (x[j - 3] + x[j + 3]) +
                      TAP_1 * (x[j - 1] + x[j + 1]) + TAP_0 * x[j] + ROUND;
        d[k] = clamp_10bit(s >> SHIFT);
    }
}

}  // namespace

#if defined(__x86_64__)
// The interior in SIMD, one output a 32-bit lane. Read as 32-bit words, word m of the
// row holds x[2m] in its low half and x[2m + 1] in its high half, so word k holds the
// centre of output k in its low half, and the high halves of words k - 3 .. k + 2 hold
// its odd neighbours x[2k - 5] .. x[2k + 5]. Pairs of words that mirror each other
// around j are added as 16-bit halves (each sum at most 2046, so the high halves hold
// x[j - 5] + x[j + 5] and so on, the low halves something unused), then pmaddwd
// weighs the two halves of each word and adds them into 32 bits:
//   words k - 3 + k + 2                    . (0, 21)
//   words k - 2 + k + 1                    . (0, -52)
//   word k + the high half of word k - 1   . (256, 159)    x[j]; x[j - 1] + x[j + 1]
// A zero weight takes nothing from the unused halves. The sums, shifted, pack with
// signed saturation (-208..1231 fits) and are clamped to 4..1019 as 16-bit values;
// the AVX-512 form clamps the 32-bit sums and narrows them in order instead.
namespace {

constexpr std::int32_t pair_weights(int low, int high) { return high * 65536 + low; }
// 0xffff0000: the high half of each word.
constexpr std::int32_t HIGH_HALVES = -65536;

inline __m128i load(const std::uint16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Outputs k .. k + 3, rounded and shifted, as 32-bit values.
inline __m128i sums_sse2(const std::uint16_t* x, std::ptrdiff_t k) {
    const __m128i far = _mm_add_epi16(load(x + 2 * k - 6), load(x + 2 * k + 4));
    const __m128i mid = _mm_add_epi16(load(x + 2 * k - 4), load(x + 2 * k + 2));
    const __m128i odd_halves = _mm_set1_epi32(HIGH_HALVES);
    const __m128i near =
        _mm_add_epi16(load(x + 2 * k), _mm_and_si128(load(x + 2 * k - 2), odd_halves));
    const __m128i s = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(far, _mm_set1_epi32(pair_weights(0, TAP_5))),
                      _mm_madd_epi16(mid, _mm_set1_epi32(pair_weights(0, TAP_3)))),
        _mm_add_epi32(_mm_madd_epi16(near, _mm_set1_epi32(pair_weights(TAP_0, TAP_1))),
                      _mm_set1_epi32(ROUND)));
    return _mm_srai_epi32(s, SHIFT);
}

// Eight outputs a step in SSE2, part of every x86-64; returns where it stopped.
inline std::ptrdiff_t filter_sse2(const std::uint16_t* __restrict x, std::uint16_t* __restrict d,
                                  std::ptrdiff_t k, std::ptrdiff_t k1) {
    const __m128i lo = _mm_set1_epi16(CHROMA_10BIT_MIN);
    const __m128i hi = _mm_set1_epi16(CHROMA_10BIT_MAX);
    for (; k + 8 <= k1; k += 8) {
        const __m128i v = _mm_packs_epi32(sums_sse2(x, k), sums_sse2(x, k + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k),
                         _mm_min_epi16(_mm_max_epi16(v, lo), hi));
    }
    return k;
}

__attribute__((target("avx2"))) inline __m256i load256(const std::uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Outputs k .. k + 7 as in sums_sse2.
__attribute__((target("avx2"))) inline __m256i sums_avx2(const std::uint16_t* x, std::ptrdiff_t k) {
    const __m256i far = _mm256_add_epi16(load256(x + 2 * k - 6), load256(x + 2 * k + 4));
    const __m256i mid = _mm256_add_epi16(load256(x + 2 * k - 4), load256(x + 2 * k + 2));
    const __m256i odd_halves = _mm256_set1_epi32(HIGH_HALVES);
    const __m256i near =
        _mm256_add_epi16(load256(x + 2 * k), _mm256_and_si256(load256(x + 2 * k - 2), odd_halves));
    const __m256i s = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(far, _mm256_set1_epi32(pair_weights(0, TAP_5))),
                         _mm256_madd_epi16(mid, _mm256_set1_epi32(pair_weights(0, TAP_3)))),
        _mm256_add_epi32(_mm256_madd_epi16(near, _mm256_set1_epi32(pair_weights(TAP_0, TAP_1))),
                         _mm256_set1_epi32(ROUND)));
    return _mm256_srai_epi32(s, SHIFT);
}

// Sixteen outputs a step in AVX2; returns where it stopped.
__attribute__((target("avx2"))) inline std::ptrdiff_t filter_avx2(const std::uint16_t* __restrict x,
                                                                  std::uint16_t* __restrict d,
                                                                  std::ptrdiff_t k,
                                                                  std::ptrdiff_t k1) {
    const __m256i lo = _mm256_set1_epi16(CHROMA_10BIT_MIN);
    const __m256i hi = _mm256_set1_epi16(CHROMA_10BIT_MAX);
    for (; k + 16 <= k1; k += 16) {
        // The pack works within 128-bit lanes: its 64-bit quarters hold outputs
        // k, k + 8, k + 4 and k + 12 onward, which the permute puts in order.
        const __m256i v = _mm256_permute4x64_epi64(
            _mm256_packs_epi32(sums_avx2(x, k), sums_avx2(x, k + 8)), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k),
                            _mm256_min_epi16(_mm256_max_epi16(v, lo), hi));
    }
    return k;
}

#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512bw"))) inline __m512i load512(const std::uint16_t* p) {
    return _mm512_loadu_si512(p);
}

// Sixteen outputs a step in AVX-512 BW, as in sums_avx2; the clamp is made on the
// 32-bit values, which vpmovdw then narrows in order, no permute needed.
__attribute__((target("avx512bw"))) inline std::ptrdiff_t filter_avx512(
    const std::uint16_t* __restrict x, std::uint16_t* __restrict d, std::ptrdiff_t k,
    std::ptrdiff_t k1) {
    const __m512i lo = _mm512_set1_epi32(CHROMA_10BIT_MIN);
    const __m512i hi = _mm512_set1_epi32(CHROMA_10BIT_MAX);
    const __m512i odd_halves = _mm512_set1_epi32(HIGH_HALVES);
    for (; k + 16 <= k1; k += 16) {
        const __m512i far = _mm512_add_epi16(load512(x + 2 * k - 6), load512(x + 2 * k + 4));
        const __m512i mid = _mm512_add_epi16(load512(x + 2 * k - 4), load512(x + 2 * k + 2));
        const __m512i near = _mm512_add_epi16(load512(x + 2 * k),
                                              _mm512_and_si512(load512(x + 2 * k - 2), odd_halves));
        const __m512i s = _mm512_add_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(far, _mm512_set1_epi32(pair_weights(0, TAP_5))),
                             _mm512_madd_epi16(mid, _mm512_set1_epi32(pair_weights(0, TAP_3)))),
            _mm512_add_epi32(_mm512_madd_epi16(near, _mm512_set1_epi32(pair_weights(TAP_0, TAP_1))),
                             _mm512_set1_epi32(ROUND)));
        const __m512i v = _mm512_min_epi32(_mm512_max_epi32(_mm512_srai_epi32(s, SHIFT), lo), hi);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm512_cvtepi32_epi16(v));
    }
    return k;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

void filter_interior_10bit_baseline(const std::uint16_t* x, std::uint16_t* d, std::ptrdiff_t k,
                                    std::ptrdiff_t k1) {
    filter_straight(x, d, filter_sse2(x, d, k, k1), k1);
}

// Sixteen outputs a step in AVX2, the rest as in the baseline.
__attribute__((target("avx2"))) void filter_interior_10bit_avx2(const std::uint16_t* x,
                                                                std::uint16_t* d, std::ptrdiff_t k,
                                                                std::ptrdiff_t k1) {
    filter_straight(x, d, filter_sse2(x, d, filter_avx2(x, d, k, k1), k1), k1);
}

// Sixteen a step in AVX-512 BW, one zmm register of 32-bit sums; what is left, fewer
// than sixteen, as in the baseline.
__attribute__((target("avx512bw"))) void filter_interior_10bit_avx512(const std::uint16_t* x,
                                                                      std::uint16_t* d,
                                                                      std::ptrdiff_t k,
                                                                      std::ptrdiff_t k1) {
    filter_straight(x, d, filter_sse2(x, d, filter_avx512(x, d, k, k1), k1), k1);
}
#else
void filter_interior_10bit_baseline(const std::uint16_t* x, std::uint16_t* d, std::ptrdiff_t k,
                                    std::ptrdiff_t k1) {
    filter_straight(x, d, k, k1);
}
#endif

void decimate_chroma_10bit_plain(const std::uint16_t* src, std::uint16_t* dst, std::int32_t w,
                                 std::int32_t h) {
    // Row r's outputs start at r * (w >> 1). An odd width's last column is a
    // neighbour, not a centre: w >> 1 outputs a row, each row's within its own.
    const std::ptrdiff_t half = w >> 1;
    for (std::ptrdiff_t r = 0; r < h; ++r) {
        const std::uint16_t* x = src + r * w;
        std::uint16_t* d = dst + r * half;
        for (std::ptrdiff_t j = 0; j + 1 < w; j += 2) {
            d[j / 2] = filter_at(x, w, j);
        }
    }
}

void decimate_chroma_10bit(const std::uint16_t* src, std::uint16_t* dst, std::int32_t w,
                           std::int32_t h, filter_interior_10bit_fn interior) {
    // Columns j < 6 reach left of the row, columns j > w - 6 right of it; those few
    // take the clamped path, the rest the interior's.
    const std::ptrdiff_t half = w >> 1;
    const std::ptrdiff_t k_left = std::min<std::ptrdiff_t>(3, half);
    const std::ptrdiff_t k_right = std::max<std::ptrdiff_t>(k_left, (w - 6) / 2 + 1);
    for (std::ptrdiff_t r = 0; r < h; ++r) {
        const std::uint16_t* x = src + r * w;
        std::uint16_t* d = dst + r * half;
        for (std::ptrdiff_t k = 0; k < k_left; ++k) {
            d[k] = filter_at(x, w, 2 * k);
        }
        interior(x, d, k_left, k_right);
        for (std::ptrdiff_t k = k_right; k < half; ++k) {
            d[k] = filter_at(x, w, 2 * k);
        }
    }
}
