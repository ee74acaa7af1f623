// The matrix's double arithmetic, written once: one function over the depth of the
// output (its scales and offsets, how a sample enters, what a result is stored as)
// and over the lane type, a double or a GCC vector of them, so that the plain form
// and every double form of every depth run these very operations in this order:
// double_row_c pixel by pixel, double_row_avx2 eight pixels a step, and each float
// form's fallback for the pixels near a rounding boundary (colour.cpp at 8 bits,
// matrix_10bit.cpp at 10).
//
// The bytes are fixed by IEEE double arithmetic rounded after every operation:
// -ffp-contract=off (the build's) keeps each multiply and add its own instruction in
// a vector as in a scalar, and colour.cpp refuses wider intermediates. A vector times
// a double splats the double, which is exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colour.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// 8-bit output. Y in 0..255 maps onto 16..235: 219/255, black at 16. The extra 0.5
// makes the truncating cast round to nearest; every argument is positive, so
// truncation is a floor. A chroma excursion of +-255/2 maps onto +-112 around 128:
// 224/255, plus 0.5. A sample enters as its high byte, 0..255. (enter takes the lane
// by reference, as matrix_args does, and turns the sample's integer into its value.)
struct depth_8bit {
    using out = std::uint8_t;
    static constexpr double LUMA_SCALE = 219.0 / 255.0;  // 0.8588235294117647
    static constexpr double LUMA_OFFSET = 16.5;
    static constexpr double CHROMA_SCALE = 224.0 / 255.0;  // 0.8784313725490196
    static constexpr double CHROMA_OFFSET = 128.5;
    static constexpr bool WHOLE_SAMPLE = false;  // the high byte alone
    template <typename V>
    static void enter(V& /*s*/) {}
};

// 10-bit output, the same rules four times finer: 876/255 onto 64..940, 896/255
// around 512. (876.0 / 255.0 is exactly 4 x (219.0 / 255.0), a power of two apart.) A
// sample s enters whole, as s / 257.0, so that 65535 is 255.0 and an 8-bit v (stored
// as v * 257) is v. The division is its own rounded operation: s * (1 / 257.0)
// differs from it at 6136 of the 65536 samples, and one factor 876/65535 on s moves
// about a third of the colours whose argument is a whole number.
struct depth_10bit {
    using out = std::uint16_t;
    static constexpr double LUMA_SCALE = 876.0 / 255.0;
    static constexpr double LUMA_OFFSET = 64.5;
    static constexpr double CHROMA_SCALE = 896.0 / 255.0;
    static constexpr double CHROMA_OFFSET = 512.5;
    static constexpr bool WHOLE_SAMPLE = true;
    static constexpr double SAMPLE_DIVISOR = 257.0;  // 65535 / 255
    template <typename V>
    static void enter(V& s) {
        s = s / SAMPLE_DIVISOR;
    }
};

// The three arguments of the truncations for one lane's pixels.
template <typename V>
struct ycbcr_args {
    V y, cb, cr;
};

// R, G and B (as Depth::enter makes them) into the truncation arguments. Y is summed
// in two statements, R and G first, then B: that order decides the rounding of a few
// colours (10, 51, 54 gives 52, not 53). Taken and given by reference: a vector
// passed by value to a function built for the baseline would change the ABI.
template <typename Depth, typename V>
inline void matrix_args(const V& r, const V& g, const V& b, const matrix_weights& k,
                        ycbcr_args<V>& out) {
    V luma = r * k.kr + g * k.kg;
    luma = luma + b * k.kb;
    const V cb0 = (b - luma) * k.cb_factor;
    const V cr0 = (r - luma) * k.cr_factor;
    out.y = Depth::LUMA_SCALE * luma + Depth::LUMA_OFFSET;
    out.cb = Depth::CHROMA_SCALE * cb0 + Depth::CHROMA_OFFSET;
    out.cr = Depth::CHROMA_SCALE * cr0 + Depth::CHROMA_OFFSET;
}

// The value of the big-endian sample at p, as one double.
template <typename Depth>
inline double sample_value(const std::uint8_t* p) {
    auto v = static_cast<double>(Depth::WHOLE_SAMPLE ? p[0] << 8 | p[1] : p[0]);
    Depth::enter(v);
    return v;
}

// The truncation, as a plain cast: every argument is positive and within the output
// type's range.
template <typename Depth>
inline typename Depth::out truncated(double v) {
    return static_cast<typename Depth::out>(static_cast<int>(v));
}

// One pixel from the samples at pr, pg and pb into y, cb and cr.
template <typename Depth>
inline void pixel_to_ycbcr(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                           const matrix_weights& k, typename Depth::out* y, typename Depth::out* cb,
                           typename Depth::out* cr) {
    ycbcr_args<double> a{};
    matrix_args<Depth>(sample_value<Depth>(pr), sample_value<Depth>(pg), sample_value<Depth>(pb), k,
                       a);
    *y = truncated<Depth>(a.y);
    *cb = truncated<Depth>(a.cb);
    *cr = truncated<Depth>(a.cr);
}

// One output row of the matrix, pixel by pixel. The weights are copied here: a store
// through a byte pointer may alias anything the caller's reference reaches, and a
// local copy lets the compiler keep them in registers and vectorise the loop.
template <typename Depth>
inline void double_row_c(const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
                         const std::uint8_t* __restrict pb, typename Depth::out* __restrict y,
                         typename Depth::out* __restrict cb, typename Depth::out* __restrict cr,
                         std::ptrdiff_t w, const matrix_weights& weights) {
    const matrix_weights k = weights;
    for (std::ptrdiff_t x = 0; x < w; ++x) {
        ycbcr_args<double> a{};
        matrix_args<Depth>(sample_value<Depth>(pr + 2 * x), sample_value<Depth>(pg + 2 * x),
                           sample_value<Depth>(pb + 2 * x), k, a);
        y[x] = truncated<Depth>(a.y);
        cb[x] = truncated<Depth>(a.cb);
        cr[x] = truncated<Depth>(a.cr);
    }
}

#if defined(__x86_64__)
// Four doubles of one register, as a GCC vector: the operators of matrix_args act on
// all four lanes, each a vdivpd, vmulpd, vaddpd or vsubpd in a function built for AVX2.
using double4 = double __attribute__((vector_size(32)));

// Four big-endian samples as doubles, by the depth's rule. The shuffle picks the high
// byte of samples 0..3 (or 4..7) into the low byte of a 32-bit lane and zeroes the
// rest (or both bytes, swapped into the low 16 bits, for a whole sample), which is
// cheaper than widening and masking.
template <typename Depth>
__attribute__((target("avx2"))) inline double4 sample_values(__m128i samples, int half) {
    const __m128i pick =
        Depth::WHOLE_SAMPLE
            ? (half == 0
                   ? _mm_setr_epi8(1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6, -1, -1)
                   : _mm_setr_epi8(9, 8, -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14, -1, -1))
            : (half == 0
                   ? _mm_setr_epi8(0, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 6, -1, -1, -1)
                   : _mm_setr_epi8(8, -1, -1, -1, 10, -1, -1, -1, 12, -1, -1, -1, 14, -1, -1, -1));
    double4 s = _mm256_cvtepi32_pd(_mm_shuffle_epi8(samples, pick));
    Depth::enter(s);
    return s;
}

// Truncates two groups of four doubles and stores the eight results. The values lie
// within the output type, so the saturating packs keep them as they are.
template <typename Out>
__attribute__((target("avx2"))) inline void store_truncated(Out* dst, const double4& lo,
                                                            const double4& hi) {
    const __m128i a = _mm256_cvttpd_epi32(lo);
    const __m128i b = _mm256_cvttpd_epi32(hi);
    if constexpr (sizeof(Out) == 1) {
        const __m128i words = _mm_packs_epi32(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(words, words));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi32(a, b));
    }
}

// The double arithmetic, eight pixels at a time in AVX2 (four doubles per register),
// every multiply and add its own instruction. Never inlined: compiled for AVX2 alone,
// it has no FMA to contract into, whatever calls it and whatever -ffp-contract says.
template <typename Depth>
__attribute__((target("avx2"), noinline)) void double_row_avx2(
    const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
    const std::uint8_t* __restrict pb, typename Depth::out* __restrict y,
    typename Depth::out* __restrict cb, typename Depth::out* __restrict cr, std::ptrdiff_t w,
    const matrix_weights& weights) {
    const matrix_weights k = weights;
    std::ptrdiff_t x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m128i sr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pr + 2 * x));
        const __m128i sg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pg + 2 * x));
        const __m128i sb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 2 * x));
        ycbcr_args<double4> out[2];
        for (int half = 0; half < 2; ++half) {
            matrix_args<Depth>(sample_values<Depth>(sr, half), sample_values<Depth>(sg, half),
                               sample_values<Depth>(sb, half), k, out[half]);
        }
        store_truncated(y + x, out[0].y, out[1].y);
        store_truncated(cb + x, out[0].cb, out[1].cb);
        store_truncated(cr + x, out[0].cr, out[1].cr);
    }
    for (; x < w; ++x) {
        pixel_to_ycbcr<Depth>(pr + 2 * x, pg + 2 * x, pb + 2 * x, k, y + x, cb + x, cr + x);
    }
}
#endif
