// UYVY's own code: packing Y', Cb and Cr into its pairs, the plain form and the
// packer's forms. The output file's rules are output_file.cpp's.
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "output.h"

void pack_uyvy_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert) {
    // Byte i: odd -> Y', a multiple of 4 -> Cb, else Cr; each from a running counter.
    const std::size_t len = 2 * static_cast<std::size_t>(horz) * static_cast<std::size_t>(vert);
    std::size_t ny = 0;
    std::size_t ncb = 0;
    std::size_t ncr = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (i % 2 == 1) {
            dst[i] = y[ny++];
        } else if (i % 4 == 0) {
            dst[i] = cb[ncb++];
        } else {
            dst[i] = cr[ncr++];
        }
    }
}

void pack_uyvy(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::uint8_t* dst, std::int32_t horz, std::int32_t vert, pack_pairs_fn pack) {
    // The pairs run on across the rows: a row of an even width ends with a whole pair.
    pack(y, cb, cr, dst, static_cast<std::size_t>(horz) / 2 * static_cast<std::size_t>(vert));
}

namespace {

// Pairs k .. pairs - 1, one at a time.
inline void pack_pairs(const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
                       const std::uint8_t* __restrict cr, std::uint8_t* __restrict dst,
                       std::size_t k, std::size_t pairs) {
    for (; k < pairs; ++k) {
        dst[4 * k + 0] = cb[k];
        dst[4 * k + 1] = y[2 * k];
        dst[4 * k + 2] = cr[k];
        dst[4 * k + 3] = y[2 * k + 1];
    }
}

}  // namespace

#if defined(__x86_64__)
namespace {

inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// 16 pairs a step in SSE2, part of every x86-64; returns the pairs done. UYVY is the
// chroma interleaved (Cb Cr Cb Cr ...) interleaved again with Y': byte unpacks, each
// taking the low or high 8 bytes of both sources, do both.
inline std::size_t pack_sse2(const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
                             const std::uint8_t* __restrict cr, std::uint8_t* __restrict dst,
                             std::size_t pairs) {
    std::size_t k = 0;
    for (; k + 16 <= pairs; k += 16) {
        const __m128i b = load(cb + k);
        const __m128i r = load(cr + k);
        const __m128i luma0 = load(y + 2 * k);       // pairs k .. k + 7
        const __m128i luma1 = load(y + 2 * k + 16);  // pairs k + 8 .. k + 15
        const __m128i chroma0 = _mm_unpacklo_epi8(b, r);
        const __m128i chroma1 = _mm_unpackhi_epi8(b, r);
        store(dst + 4 * k, _mm_unpacklo_epi8(chroma0, luma0));
        store(dst + 4 * k + 16, _mm_unpackhi_epi8(chroma0, luma0));
        store(dst + 4 * k + 32, _mm_unpacklo_epi8(chroma1, luma1));
        store(dst + 4 * k + 48, _mm_unpackhi_epi8(chroma1, luma1));
    }
    return k;
}

// The two-source byte permute of AVX-512 VBMI picks from 128 bytes: 64 Y' (0..63),
// then 32 Cb (64..95) and 32 Cr (96..127), the sources of 32 pairs. Output byte j of
// the half that starts at pair `first` is byte j % 4 of pair first + j / 4.
struct byte_picks {
    std::uint8_t at[64];
};
constexpr byte_picks uyvy_picks(int first) {
    byte_picks p{};
    for (int j = 0; j < 64; ++j) {
        const int k = first + j / 4;
        const int from[4] = {64 + k, 2 * k, 96 + k, 2 * k + 1};
        p.at[j] = static_cast<std::uint8_t>(from[j % 4]);
    }
    return p;
}
alignas(64) constexpr byte_picks PICK_FIRST = uyvy_picks(0);
alignas(64) constexpr byte_picks PICK_SECOND = uyvy_picks(16);

// 32 pairs a step, 128 bytes of output; returns the pairs done. (GCC 12 warns of the
// undefined operand inside its own _mm512_inserti64x4, a false alarm.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512vbmi"))) inline std::size_t pack_avx512(
    const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
    const std::uint8_t* __restrict cr, std::uint8_t* __restrict dst, std::size_t pairs) {
    const __m512i first = _mm512_load_si512(PICK_FIRST.at);
    const __m512i second = _mm512_load_si512(PICK_SECOND.at);
    std::size_t k = 0;
    for (; k + 32 <= pairs; k += 32) {
        const __m512i luma = _mm512_loadu_si512(y + 2 * k);
        const __m512i chroma = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + k))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + k)), 1);
        _mm512_storeu_si512(dst + 4 * k, _mm512_permutex2var_epi8(luma, first, chroma));
        _mm512_storeu_si512(dst + 4 * k + 64, _mm512_permutex2var_epi8(luma, second, chroma));
    }
    return k;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

void pack_pairs_baseline(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                         std::uint8_t* dst, std::size_t pairs) {
    pack_pairs(y, cb, cr, dst, pack_sse2(y, cb, cr, dst, pairs), pairs);
}

// The last pairs, fewer than 32, as in the baseline.
__attribute__((target("avx512vbmi"))) void pack_pairs_avx512(const std::uint8_t* y,
                                                             const std::uint8_t* cb,
                                                             const std::uint8_t* cr,
                                                             std::uint8_t* dst, std::size_t pairs) {
    const std::size_t k = pack_avx512(y, cb, cr, dst, pairs);
    pack_pairs_baseline(y + 2 * k, cb + k, cr + k, dst + 4 * k, pairs - k);
}
#else
void pack_pairs_baseline(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                         std::uint8_t* dst, std::size_t pairs) {
    pack_pairs(y, cb, cr, dst, 0, pairs);
}
#endif
