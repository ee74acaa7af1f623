// Packing of 10-bit Y', Cb and Cr into v210: the sizes, the plain form and the
// packer's forms.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "output.h"

namespace {

// Three pairs a group of 16 bytes, 24 pairs a block of 128.
constexpr std::size_t GROUP_PAIRS = 3;
constexpr std::size_t GROUP_BYTES = 16;
constexpr std::size_t BLOCK_PAIRS = 24;
constexpr std::size_t BLOCK_BYTES = 128;

constexpr std::uint16_t SAMPLE_MIN = 4;
constexpr std::uint16_t SAMPLE_MAX = 1019;

std::size_t pairs_of(std::int64_t w) { return w > 1 ? static_cast<std::size_t>(w >> 1) : 0; }

std::size_t row_bytes_of(std::size_t pairs) {
    return (pairs + BLOCK_PAIRS - 1) / BLOCK_PAIRS * BLOCK_BYTES;
}

inline std::uint32_t sample(std::uint16_t v) {
    return std::clamp<std::uint32_t>(v, SAMPLE_MIN, SAMPLE_MAX);
}

// Little-endian whatever the CPU.
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline std::uint32_t word(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return a | b << 10 | c << 20;
}

// The groups of a row from pair p, a multiple of 3, to its last pair, the last group
// short where the row is; then zero bytes to the row's end.
inline void pack_groups(const std::uint16_t* __restrict y, const std::uint16_t* __restrict cb,
                        const std::uint16_t* __restrict cr, std::uint8_t* __restrict dst,
                        std::size_t p, std::size_t pairs) {
    for (; p + GROUP_PAIRS <= pairs; p += GROUP_PAIRS) {
        const std::uint16_t* g = y + 2 * p;
        const std::uint16_t* b = cb + p;
        const std::uint16_t* r = cr + p;
        std::uint8_t* o = dst + p / GROUP_PAIRS * GROUP_BYTES;
        put_le32(o, word(sample(b[0]), sample(g[0]), sample(r[0])));
        put_le32(o + 4, word(sample(g[1]), sample(b[1]), sample(g[2])));
        put_le32(o + 8, word(sample(r[1]), sample(g[3]), sample(b[2])));
        put_le32(o + 12, word(sample(g[4]), sample(r[2]), sample(g[5])));
    }
    std::size_t at = p / GROUP_PAIRS * GROUP_BYTES;
    if (p < pairs) {
        // One or two pairs: their samples in UYVY order, zero where the group has none.
        std::uint32_t s[4 * GROUP_PAIRS] = {};
        for (std::size_t k = 0; p + k < pairs; ++k) {
            s[4 * k] = sample(cb[p + k]);
            s[4 * k + 1] = sample(y[2 * (p + k)]);
            s[4 * k + 2] = sample(cr[p + k]);
            s[4 * k + 3] = sample(y[2 * (p + k) + 1]);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            put_le32(dst + at + 4 * i, word(s[3 * i], s[3 * i + 1], s[3 * i + 2]));
        }
        at += GROUP_BYTES;
    }
    std::memset(dst + at, 0, row_bytes_of(pairs) - at);
}

}  // namespace

namespace {

// The samples a group holds, in file order: 12 for six pixels, 8 and 4 for a last
// group of four and two, 0 for padding; -1 when the group could not be a frame's.
// Y' sits at the odd places (Cb0 Y'0 Cr0 Y'1 ...), within 64..940 as the matrix
// gives it; Cb and Cr within the clamp.
int samples_held(const std::uint8_t* group) {
    int held = 0;
    bool ended = false;
    for (std::size_t w = 0; w < 4; ++w) {
        const std::uint32_t v = get_le32(group + 4 * w);
        if ((v >> 30) != 0) {
            return -1;
        }
        for (std::size_t f = 0; f < 3; ++f) {
            const std::uint32_t s = v >> (10 * f) & 0x3ff;
            const bool luma = (3 * w + f) % 2 != 0;
            if (s == 0) {
                ended = true;
            } else if (ended || s < (luma ? 64U : SAMPLE_MIN) || s > (luma ? 940U : SAMPLE_MAX)) {
                return -1;
            } else {
                ++held;
            }
        }
    }
    return held % 4 == 0 ? held : -1;
}

}  // namespace

bool v210_frame_head(const std::uint8_t* head, std::size_t seen, std::uint64_t size) {
    if (size == 0 || size % BLOCK_BYTES != 0 || seen == 0 || seen % BLOCK_BYTES != 0) {
        return false;
    }
    // A block is whole groups, then at most one short group, then padding: the end of
    // a row; the next block begins a row, or goes on with one, with pixels.
    for (std::size_t block = 0; block < seen; block += BLOCK_BYTES) {
        bool ended = false;
        for (std::size_t g = 0; g < BLOCK_BYTES; g += GROUP_BYTES) {
            const int held = samples_held(head + block + g);
            if (held < 0 || (held > 0 && ended) || (held == 0 && g == 0)) {
                return false;
            }
            ended = ended || held < 12;
        }
    }
    return true;
}

std::size_t v210_row_bytes(std::int32_t horz) { return row_bytes_of(pairs_of(horz)); }

std::size_t v210_frame_bytes(std::int32_t horz, std::int32_t vert) {
    return vert > 0 ? v210_row_bytes(horz) * static_cast<std::size_t>(vert) : 0;
}

void pack_v210_plain(const std::uint16_t* y, const std::uint16_t* cb, const std::uint16_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert) {
    // Row by row, from three running counters: sample i of the row (Cb, Y', Cr, Y'
    // for each pair) goes to bits 10 (i % 3) onward of word i / 3; the rest of the
    // row is zero.
    const std::size_t pairs = pairs_of(horz);
    const std::size_t row_bytes = row_bytes_of(pairs);
    for (std::int32_t r = 0; r < vert; ++r) {
        const auto row = static_cast<std::size_t>(r);
        std::uint8_t* d = dst + row * row_bytes;
        std::memset(d, 0, row_bytes);
        std::size_t ny = row * static_cast<std::size_t>(horz);
        std::size_t ncb = row * pairs;
        std::size_t ncr = row * pairs;
        for (std::size_t i = 0; i < 4 * pairs; ++i) {
            const std::uint16_t v = i % 2 == 1 ? y[ny++] : i % 4 == 0 ? cb[ncb++] : cr[ncr++];
            std::uint8_t* at = d + 4 * (i / 3);
            put_le32(at, get_le32(at) | sample(v) << (10 * (i % 3)));
        }
    }
}

void pack_v210(const std::uint16_t* y, const std::uint16_t* cb, const std::uint16_t* cr,
               std::uint8_t* dst, std::int32_t horz, std::int32_t vert, pack_v210_row_fn row) {
    const std::size_t pairs = pairs_of(horz);
    const std::size_t row_bytes = row_bytes_of(pairs);
    for (std::int32_t r = 0; r < vert; ++r) {
        const auto at = static_cast<std::size_t>(r);
        row(y + at * static_cast<std::size_t>(horz), cb + at * pairs, cr + at * pairs,
            dst + at * row_bytes, horz);
    }
}

void pack_v210_row_baseline(const std::uint16_t* y, const std::uint16_t* cb,
                            const std::uint16_t* cr, std::uint8_t* dst, std::ptrdiff_t w) {
    pack_groups(y, cb, cr, dst, 0, pairs_of(w));
}

#if defined(__x86_64__)
namespace {

// Two groups a step in AVX2, one a 128-bit lane. pshufb moves the samples of a group
// into place, but only within a lane and from one register: each lane is given its
// group's Y' (six of the eight loaded), and all of Cb and of Cr that the two groups
// take (three of the eight loaded for each lane's group). Three shuffles build the
// first two samples of each word as its two 16-bit halves, three more the third
// sample in the high half; then
//   word = first + 1024 second   (pmaddwd)   +   third << 20   (the high half << 4).
// Samples outside the row are never loaded: a step reads Y' up to pixel 2p + 13 and
// chroma up to pair p + 7, so it runs while p + 8 pairs fit.
enum plane_of : int { luma, blue, red };

struct byte_picks {
    std::int8_t at[32];
};

// The picks from `plane` into the first two samples of each word (third false) or
// into the third, for a step whose lane 1 holds the second group: its Y' loaded from
// the group's start, its chroma three pairs on in the shared registers.
constexpr byte_picks picks(plane_of plane, bool third) {
    byte_picks b{};
    for (int lane = 0; lane < 2; ++lane) {
        for (int half = 0; half < 8; ++half) {  // the 16-bit halves of the lane's words
            const int word = half / 2;
            int at = -1;  // the sample's index within its plane's register, or none
            if (!third || half % 2 == 1) {
                const int i = 3 * word + (third ? 2 : half % 2);  // the sample in UYVY order
                const int pair = i / 4;
                const plane_of from = i % 2 == 1 ? luma : i % 4 == 0 ? blue : red;
                if (from == plane) {
                    at = from == luma ? 2 * pair + (i % 4 == 3 ? 1 : 0) : pair + 3 * lane;
                }
            }
            for (int byte = 0; byte < 2; ++byte) {
                b.at[16 * lane + 2 * half + byte] =
                    static_cast<std::int8_t>(at < 0 ? -128 : 2 * at + byte);
            }
        }
    }
    return b;
}
alignas(32) constexpr byte_picks FIRST_LUMA = picks(luma, false);
alignas(32) constexpr byte_picks FIRST_BLUE = picks(blue, false);
alignas(32) constexpr byte_picks FIRST_RED = picks(red, false);
alignas(32) constexpr byte_picks THIRD_LUMA = picks(luma, true);
alignas(32) constexpr byte_picks THIRD_BLUE = picks(blue, true);
alignas(32) constexpr byte_picks THIRD_RED = picks(red, true);

__attribute__((target("avx2"))) inline __m256i load_picks(const byte_picks& b) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(b.at));
}
inline __m128i load128(const std::uint16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Returns the pairs done, a multiple of 6.
__attribute__((target("avx2"))) inline std::size_t pack_avx2(const std::uint16_t* __restrict y,
                                                             const std::uint16_t* __restrict cb,
                                                             const std::uint16_t* __restrict cr,
                                                             std::uint8_t* __restrict dst,
                                                             std::size_t pairs) {
    const __m256i first_luma = load_picks(FIRST_LUMA);
    const __m256i first_blue = load_picks(FIRST_BLUE);
    const __m256i first_red = load_picks(FIRST_RED);
    const __m256i third_luma = load_picks(THIRD_LUMA);
    const __m256i third_blue = load_picks(THIRD_BLUE);
    const __m256i third_red = load_picks(THIRD_RED);
    // The clamp of the third samples leaves the empty low halves at 0.
    const __m256i first_min = _mm256_set1_epi16(static_cast<std::int16_t>(SAMPLE_MIN));
    const __m256i first_max = _mm256_set1_epi16(static_cast<std::int16_t>(SAMPLE_MAX));
    const __m256i third_min = _mm256_set1_epi32(std::int32_t{SAMPLE_MIN} << 16);
    const __m256i third_max = _mm256_set1_epi32(std::int32_t{SAMPLE_MAX} << 16);
    const __m256i place_second = _mm256_set1_epi32((1 << 10) * 65536 + 1);
    std::size_t p = 0;
    for (; p + 8 <= pairs; p += 2 * GROUP_PAIRS) {
        const __m256i l = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(y + 2 * p)),
                                                  load128(y + 2 * p + 6), 1);
        const __m256i b = _mm256_broadcastsi128_si256(load128(cb + p));
        const __m256i r = _mm256_broadcastsi128_si256(load128(cr + p));
        __m256i first = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(l, first_luma), _mm256_shuffle_epi8(b, first_blue)),
            _mm256_shuffle_epi8(r, first_red));
        __m256i third = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(l, third_luma), _mm256_shuffle_epi8(b, third_blue)),
            _mm256_shuffle_epi8(r, third_red));
        first = _mm256_min_epu16(_mm256_max_epu16(first, first_min), first_max);
        third = _mm256_min_epu16(_mm256_max_epu16(third, third_min), third_max);
        const __m256i words =
            _mm256_add_epi32(_mm256_madd_epi16(first, place_second), _mm256_slli_epi32(third, 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p / GROUP_PAIRS * GROUP_BYTES), words);
    }
    return p;
}

}  // namespace

// The groups left, fewer than three whole ones, and the padding as in the baseline.
__attribute__((target("avx2"))) void pack_v210_row_avx2(const std::uint16_t* y,
                                                        const std::uint16_t* cb,
                                                        const std::uint16_t* cr, std::uint8_t* dst,
                                                        std::ptrdiff_t w) {
    const std::size_t pairs = pairs_of(w);
    pack_groups(y, cb, cr, dst, pack_avx2(y, cb, cr, dst, pairs), pairs);
}
#endif
