// The BT.709 colour matrix and the 11-tap chroma decimation filter.
#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>

#include "colour.h"
#include "input.h"

// The results are fixed bit for bit by IEEE double arithmetic rounded after every
// operation. x87-style extended intermediates (FLT_EVAL_METHOD 2) would move some
// pixels by one code value; FMA contraction is disabled by the build
// (-ffp-contract=off) for the same reason.
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "toravix needs double arithmetic without wider intermediates (FLT_EVAL_METHOD == 0)"
#endif

const double matrix_weights[7][3] = {
    {0.2126, 0.7152, 0.0722},  // 1: BT.709
    {0.299, 0.587, 0.114},     // 2: unspecified, BT.601 weights
    {0.299, 0.587, 0.114},     // 3: reserved, BT.601 weights
    {0.3, 0.59, 0.11},         // 4: FCC
    {0.299, 0.587, 0.114},     // 5: BT.470 B/G
    {0.299, 0.587, 0.114},     // 6: SMPTE 170M
    {0.212, 0.701, 0.087},     // 7: SMPTE 240M
};

namespace {

// Y in 0..255 maps onto 16..235: 219/255, black at 16. The extra 0.5 makes the
// truncating cast round to nearest; every argument is positive, so truncation is
// a floor.
constexpr double LUMA_SCALE = 219.0 / 255.0;  // 0.8588235294117647
constexpr double LUMA_OFFSET = 16.5;
// A chroma excursion of +-255/2 maps onto +-112 around 128: 224/255, plus 0.5.
constexpr double CHROMA_SCALE = 224.0 / 255.0;  // 0.8784313725490196
constexpr double CHROMA_OFFSET = 128.5;

constexpr double REC_709_KR = 0.2126;
constexpr double REC_709_KG = 0.7152;
constexpr double REC_709_KB = 0.0722;
// B - Y spans +-(1 - Kb) * 255; this factor brings it onto +-255/2. Likewise R - Y.
constexpr double REC_709_CB_FACTOR = 0.5 / (1.0 - REC_709_KB);
constexpr double REC_709_CR_FACTOR = 0.5 / (1.0 - REC_709_KR);

// One pixel. Y is summed in two statements, R and G first, then B: that order
// decides the rounding of a few colours (10, 51, 54 gives 52, not 53).
struct ycbcr {
    std::uint8_t y, cb, cr;
};
inline ycbcr pixel_to_ycbcr(int r, int g, int b, double kr, double kg, double kb, double cbf,
                            double crf) {
    double luma = r * kr + g * kg;
    luma = luma + b * kb;
    const double cb0 = (b - luma) * cbf;
    const double cr0 = (r - luma) * crf;
    return {static_cast<std::uint8_t>(static_cast<int>(LUMA_SCALE * luma + LUMA_OFFSET)),
            static_cast<std::uint8_t>(static_cast<int>(CHROMA_SCALE * cb0 + CHROMA_OFFSET)),
            static_cast<std::uint8_t>(static_cast<int>(CHROMA_SCALE * cr0 + CHROMA_OFFSET))};
}

// One output row of the matrix. The same arithmetic as pixel_to_ycbcr, written so
// the compiler vectorises it; the AVX2 clone does four doubles per instruction
// (AVX2 alone brings no FMA, and contraction is off in any case).
__attribute__((target_clones("avx2", "default"))) void matrix_row(
    const std::uint8_t* __restrict pr, const std::uint8_t* __restrict pg,
    const std::uint8_t* __restrict pb, std::uint8_t* __restrict y, std::uint8_t* __restrict cb,
    std::uint8_t* __restrict cr, std::ptrdiff_t w) {
    for (std::ptrdiff_t x = 0; x < w; ++x) {
        const double r = pr[2 * x];
        const double g = pg[2 * x];
        const double b = pb[2 * x];
        double luma = r * REC_709_KR + g * REC_709_KG;
        luma = luma + b * REC_709_KB;
        const double cb0 = (b - luma) * REC_709_CB_FACTOR;
        const double cr0 = (r - luma) * REC_709_CR_FACTOR;
        y[x] = static_cast<std::uint8_t>(static_cast<int>(LUMA_SCALE * luma + LUMA_OFFSET));
        cb[x] = static_cast<std::uint8_t>(static_cast<int>(CHROMA_SCALE * cb0 + CHROMA_OFFSET));
        cr[x] = static_cast<std::uint8_t>(static_cast<int>(CHROMA_SCALE * cr0 + CHROMA_OFFSET));
    }
}

// Filter taps, symmetric around the even column j: 21 0 -52 0 159 256 159 0 -52 0 21.
// They sum to 512 (the outer tap is 21, not 22), so +256 then >> 9 normalises with
// rounding. The odd taps are zero, so only j and the odd neighbours are read.
constexpr int TAP_0 = 256;
constexpr int TAP_1 = 159;
constexpr int TAP_3 = -52;
constexpr int TAP_5 = 21;
constexpr int ROUND = 256;
constexpr int SHIFT = 9;

// Output sample j / 2 of one row, with the neighbours clamped to the row so that
// the edge samples repeat. The sum lies in -26368..157440 and >> 9 (arithmetic, as
// C++20 defines it) in -52..307, which Clip takes back to 0..255.
inline std::uint8_t filter_at(const std::uint8_t* x, std::ptrdiff_t w, std::ptrdiff_t j,
                              const std::uint8_t* clip) {
    const std::ptrdiff_t last = w - 1;
    const int s = TAP_5 * (x[std::max<std::ptrdiff_t>(j - 5, 0)] + x[std::min(j + 5, last)]) +
                  TAP_3 * (x[std::max<std::ptrdiff_t>(j - 3, 0)] + x[std::min(j + 3, last)]) +
                  TAP_1 * (x[std::max<std::ptrdiff_t>(j - 1, 0)] + x[std::min(j + 1, last)]) +
                  TAP_0 * x[j] + ROUND;
    return clip[s >> SHIFT];
}

// The interior of a row, where no neighbour needs clamping: samples k0 .. k1 - 1 of
// dst, centred on column 2k. The clamp to 0..255 is a min/max here so the loop
// vectorises; it is the same function as Clip.
__attribute__((target_clones("avx2", "default"))) void filter_interior(
    const std::uint8_t* __restrict x, std::uint8_t* __restrict d, std::ptrdiff_t k0,
    std::ptrdiff_t k1) {
    for (std::ptrdiff_t k = k0; k < k1; ++k) {
        const std::ptrdiff_t j = 2 * k;
        const int s = TAP_5 * (x[j - 5] + x[j + 5]) + TAP_3 * (x[j - 3] + x[j + 3]) +
                      TAP_1 * (x[j - 1] + x[j + 1]) + TAP_0 * x[j] + ROUND;
        d[k] = static_cast<std::uint8_t>(std::clamp(s >> SHIFT, 0, 255));
    }
}

}  // namespace

void rgb_to_ycbcr_plain(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                        std::uint8_t* cr, std::int32_t horz, std::int32_t vert) {
    const double* k = matrix_weights[matrix_code - 1];
    const double cbf = 0.5 / (1.0 - k[2]);
    const double crf = 0.5 / (1.0 - k[0]);
    const std::size_t plane = 2 * static_cast<std::size_t>(horz) * static_cast<std::size_t>(vert);
    for (std::int32_t row = 0; row < vert; ++row) {
        for (std::int32_t col = 0; col < horz; ++col) {
            const std::size_t at = sgi_sample_offset(horz, vert, col, row);
            const ycbcr p = pixel_to_ycbcr(samples[at], samples[plane + at], samples[2 * plane + at],
                                           k[0], k[1], k[2], cbf, crf);
            const std::size_t i = static_cast<std::size_t>(row) * static_cast<std::size_t>(horz) +
                                  static_cast<std::size_t>(col);
            y[i] = p.y;
            cb[i] = p.cb;
            cr[i] = p.cr;
        }
    }
}

void rgb_to_ycbcr(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                  std::uint8_t* cr, std::int32_t horz, std::int32_t vert) {
    static_assert(matrix_code == 1, "the fast matrix is written for BT.709");
    const auto w = static_cast<std::size_t>(horz);
    const std::size_t plane = 2 * w * static_cast<std::size_t>(vert);
    for (std::int32_t row = 0; row < vert; ++row) {
        // Output row `row` comes from stored row vert-1-row: the file is bottom-up.
        const std::uint8_t* r = samples + sgi_sample_offset(horz, vert, 0, row);
        const std::size_t at = static_cast<std::size_t>(row) * w;
        matrix_row(r, r + plane, r + 2 * plane, y + at, cb + at, cr + at,
                   static_cast<std::ptrdiff_t>(w));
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

void decimate_chroma(const std::uint8_t* src, std::uint8_t* dst, std::int32_t w,
                     std::int32_t h, const std::uint8_t* clip) {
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
        filter_interior(x, d, k_left, k_right);
        for (std::ptrdiff_t k = k_right; k < half; ++k) {
            d[k] = filter_at(x, w, 2 * k, clip);
        }
    }
}
