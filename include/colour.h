// toravix colour processing: the studio-range matrix and the 4:2:2 chroma filter.
//
// rgb_to_ycbcr reads the sample area (three 16-bit planes, bottom row first, see
// input.h) and writes the full-resolution Y', Cb and Cr planes: one byte per pixel,
// top row first, sample (x, y) at y * horz + x. The luma weights are the run's
// (matrix_weights), the same for every frame of it.
//
// decimate_chroma reads one full-resolution chroma plane (w bytes per row) and writes
// the half-width plane (w / 2 bytes per row); sample k of a row is centred on
// column 2k. Called for Cb, then for Cr.
//
// Each stage has a plain form that follows the arithmetic literally and the forms the
// program runs, one a level of CPU, all giving the same bytes; the driver picks one of
// each (driver.h) and hands it to the stage. The matrix's forms work a row at a time:
// the double form, the arithmetic of the plain form over whole rows (matrix_row_baseline,
// and four doubles a register in AVX2), and the float form in single-precision FMA
// (eight pixels a register in AVX2, sixteen in AVX-512 F, BW and VBMI), which hands
// the pixels near a rounding boundary to the double form in AVX2. The filter's forms
// take the interior of a row, where no neighbour needs clamping.
#pragma once

#include <cstddef>
#include <cstdint>

// The luma weights of ITU-R BT.709.
inline constexpr double REC_709_KR = 0.2126;
inline constexpr double REC_709_KG = 0.7152;
inline constexpr double REC_709_KB = 0.0722;

// A matrix as the conversion takes it, fixed once for the run: the luma weights
// (Y = R Kr + G Kg + B Kb) and the two chroma factors they give. B - Y spans
// +-(1 - Kb) * 255; Cb's factor brings it onto +-255/2. Likewise R - Y for Cr.
struct matrix_weights {
    double kr, kg, kb;
    double cb_factor, cr_factor;
};
constexpr matrix_weights weights_of(double kr, double kg, double kb) {
    return {kr, kg, kb, 0.5 / (1.0 - kb), 0.5 / (1.0 - kr)};
}
inline constexpr matrix_weights REC_709 = weights_of(REC_709_KR, REC_709_KG, REC_709_KB);
// ITU-R BT.601 (SD, and SMPTE 170M and BT.470 BG, which share it); ITU-R BT.2020's
// non-constant-luminance matrix.
inline constexpr matrix_weights REC_601 = weights_of(0.299, 0.587, 0.114);
inline constexpr matrix_weights REC_2020 = weights_of(0.2627, 0.6780, 0.0593);

// The matrices a run may take, by the names --matrix= gives them; the first is the
// default.
struct named_matrix {
    const char* name;
    matrix_weights weights;
};
inline constexpr named_matrix MATRICES[] = {
    {"bt709", REC_709},
    {"bt601", REC_601},
    {"bt2020", REC_2020},
};

// Whether a and b are one matrix: the same luma weights (the factors follow from them).
constexpr bool same_matrix(const matrix_weights& a, const matrix_weights& b) {
    return a.kr == b.kr && a.kg == b.kg && a.kb == b.kb;
}

// One row of the matrix: w pixels from the big-endian samples at pr, pg and pb (the
// high byte of each 2-byte sample is the value) into y, cb and cr, with the weights k.
using matrix_row_fn = void (*)(const std::uint8_t* pr, const std::uint8_t* pg,
                               const std::uint8_t* pb, std::uint8_t* y, std::uint8_t* cb,
                               std::uint8_t* cr, std::ptrdiff_t w, const matrix_weights& k);
void matrix_row_baseline(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                         std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::ptrdiff_t w,
                         const matrix_weights& k);
#if defined(__x86_64__)
// The double form in AVX2; the float form in AVX2 and FMA; the float form in AVX-512
// F, BW and VBMI, with AVX2 and FMA. Each runs only on a CPU that has what it needs.
// The float forms hold BT.709's weights in their constants and ignore k: their error
// bound is derived for those alone, and the form choice (driver.h) gives them no other.
void matrix_row_avx2(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                     std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::ptrdiff_t w,
                     const matrix_weights& k);
void matrix_row_fma(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                    std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::ptrdiff_t w,
                    const matrix_weights& k);
void matrix_row_avx512(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                       std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::ptrdiff_t w,
                       const matrix_weights& k);
#endif

// The frame's rows through `row`, with the weights k.
void rgb_to_ycbcr(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                  std::int32_t horz, std::int32_t vert, const matrix_weights& k, matrix_row_fn row);
void rgb_to_ycbcr_plain(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                        std::uint8_t* cr, std::int32_t horz, std::int32_t vert,
                        const matrix_weights& k);

// The chroma filter's taps, symmetric around the even column j: 21 0 -52 0 159 256
// 159 0 -52 0 21. They sum to 512 (the outer tap is 21, not 22), so +256 then >> 9
// normalises with rounding. The odd taps are zero, so only j and the odd neighbours
// are read. The forms of both depths take them from here.
inline constexpr int FILTER_TAP_0 = 256;
inline constexpr int FILTER_TAP_1 = 159;
inline constexpr int FILTER_TAP_3 = -52;
inline constexpr int FILTER_TAP_5 = 21;
inline constexpr int FILTER_ROUND = 256;
inline constexpr int FILTER_SHIFT = 9;

// Outputs k .. k1 - 1 of a row x (output k centred on column 2k) into d, where every
// neighbour lies within the row.
using filter_interior_fn = void (*)(const std::uint8_t* x, std::uint8_t* d, std::ptrdiff_t k,
                                    std::ptrdiff_t k1);
// SSE2 on x86-64, part of every such CPU; plain C elsewhere.
void filter_interior_baseline(const std::uint8_t* x, std::uint8_t* d, std::ptrdiff_t k,
                              std::ptrdiff_t k1);
#if defined(__x86_64__)
// AVX2; AVX-512 BW.
void filter_interior_avx2(const std::uint8_t* x, std::uint8_t* d, std::ptrdiff_t k,
                          std::ptrdiff_t k1);
void filter_interior_avx512(const std::uint8_t* x, std::uint8_t* d, std::ptrdiff_t k,
                            std::ptrdiff_t k1);
#endif

// `clip` points at index 0 of the Clip table (see driver.h); `interior` is the form of
// the filter that takes the interior of each row, the edges being clamped here.
void decimate_chroma(const std::uint8_t* src, std::uint8_t* dst, std::int32_t w, std::int32_t h,
                     const std::uint8_t* clip, filter_interior_fn interior);
void decimate_chroma_plain(const std::uint8_t* src, std::uint8_t* dst, std::int32_t w,
                           std::int32_t h, const std::uint8_t* clip);

// The chroma filter over 10-bit samples, for 10-bit output: planes of uint16_t, the
// same layout, taps, edge clamps and rounding as decimate_chroma, for samples of
// 0..1023 (the matrix gives Cb and Cr 64..960). Each output is clamped to 4..1019:
// codes 0-3 and 1020-1023 are SDI's timing references. An odd width w gives w >> 1
// outputs a row, each row's in its own row, the last column only a neighbour. The
// forms take the interior of a row as filter_interior_fn does; all give the same
// samples.
inline constexpr int CHROMA_10BIT_MIN = 4;
inline constexpr int CHROMA_10BIT_MAX = 1019;
using filter_interior_10bit_fn = void (*)(const std::uint16_t* x, std::uint16_t* d,
                                          std::ptrdiff_t k, std::ptrdiff_t k1);
// SSE2 on x86-64; plain C elsewhere.
void filter_interior_10bit_baseline(const std::uint16_t* x, std::uint16_t* d, std::ptrdiff_t k,
                                    std::ptrdiff_t k1);
#if defined(__x86_64__)
// AVX2; AVX-512 BW.
void filter_interior_10bit_avx2(const std::uint16_t* x, std::uint16_t* d, std::ptrdiff_t k,
                                std::ptrdiff_t k1);
void filter_interior_10bit_avx512(const std::uint16_t* x, std::uint16_t* d, std::ptrdiff_t k,
                                  std::ptrdiff_t k1);
#endif
void decimate_chroma_10bit(const std::uint16_t* src, std::uint16_t* dst, std::int32_t w,
                           std::int32_t h, filter_interior_10bit_fn interior);
void decimate_chroma_10bit_plain(const std::uint16_t* src, std::uint16_t* dst, std::int32_t w,
                                 std::int32_t h);

// The matrix at 10 bits, from all 16 bits of each sample: Y' in 64..940, Cb and Cr in
// 64..960, one uint16_t per pixel, the planes laid out as above. A sample s (0..65535;
// an 8-bit sample v is stored as v * 257) enters as s / 257.0, so that 65535 is 255.0
// and v * 257 is v exactly; then the operations of the 8-bit matrix, in double, in the
// same order, with 876/255 and 896/255 for its scales and 64.5 and 512.5 for its
// offsets (src/colour/matrix.h). The weights are the run's, any matrix.

// One row of the 10-bit matrix: w pixels from the big-endian samples at pr, pg and pb
// into y, cb and cr. The baseline form is the plain arithmetic, pixel by pixel.
using matrix10_row_fn = void (*)(const std::uint8_t* pr, const std::uint8_t* pg,
                                 const std::uint8_t* pb, std::uint16_t* y, std::uint16_t* cb,
                                 std::uint16_t* cr, std::ptrdiff_t w, const matrix_weights& k);
void matrix10_row_baseline(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                           std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr,
                           std::ptrdiff_t w, const matrix_weights& k);
#if defined(__x86_64__)
// The double form in AVX2; the float form in AVX2 and FMA for BT.709, BT.601 and
// BT.2020 (its error bound is derived for each; the double form for any other
// weights); the same float form in AVX-512 F, with AVX2 and FMA.
void matrix10_row_avx2(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                       std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr, std::ptrdiff_t w,
                       const matrix_weights& k);
void matrix10_row_fma(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                      std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr, std::ptrdiff_t w,
                      const matrix_weights& k);
void matrix10_row_avx512(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                         std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr, std::ptrdiff_t w,
                         const matrix_weights& k);
#endif

// The frame's rows through `row`, as rgb_to_ycbcr; the plain form pixel by pixel.
void rgb_to_ycbcr_10bit(const std::uint8_t* samples, std::uint16_t* y, std::uint16_t* cb,
                        std::uint16_t* cr, std::int32_t horz, std::int32_t vert,
                        matrix10_row_fn row, const matrix_weights& k);
void rgb_to_ycbcr_10bit_plain(const std::uint8_t* samples, std::uint16_t* y, std::uint16_t* cb,
                              std::uint16_t* cr, std::int32_t horz, std::int32_t vert,
                              const matrix_weights& k);
