// toravix colour processing: BT.709 studio-range matrix and the 4:2:2 chroma filter.
//
// rgb_to_ycbcr reads the sample area (three 16-bit planes, bottom row first, see
// input.h) and writes the full-resolution Y', Cb and Cr planes: one byte per pixel,
// top row first, sample (x, y) at y * horz + x.
//
// decimate_chroma reads one full-resolution chroma plane (w bytes per row) and writes
// the half-width plane (w / 2 bytes per row); sample k of a row is centred on
// column 2k. Called for Cb, then for Cr.
//
// Each stage has a plain form that follows the arithmetic literally and the fast form
// the program runs; both give the same bytes. The matrix has a third, its double
// form: the arithmetic of the plain form over whole rows, eight pixels at a time where
// the CPU has AVX2. The fast form computes in single precision where the CPU has FMA
// too (sixteen pixels a register where it has AVX-512 F, BW and VBMI, else eight),
// and hands the pixels near a rounding boundary to the double form.
#pragma once

#include <cstdint>

// The luma weights of ITU-R BT.709, the only matrix toravix converts with.
inline constexpr double REC_709_KR = 0.2126;
inline constexpr double REC_709_KG = 0.7152;
inline constexpr double REC_709_KB = 0.0722;

void rgb_to_ycbcr(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr,
                  std::int32_t horz, std::int32_t vert);
void rgb_to_ycbcr_plain(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                        std::uint8_t* cr, std::int32_t horz, std::int32_t vert);
void rgb_to_ycbcr_double(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                         std::uint8_t* cr, std::int32_t horz, std::int32_t vert);
// The fast form in AVX2 even where the CPU has AVX-512, so that the tests and the
// benchmark hold both vector widths to the same bytes on one machine.
void rgb_to_ycbcr_avx2(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr, std::int32_t horz, std::int32_t vert);

// `clip` points at index 0 of the Clip table (see driver.h).
void decimate_chroma(const std::uint8_t* src, std::uint8_t* dst, std::int32_t w, std::int32_t h,
                     const std::uint8_t* clip);
void decimate_chroma_plain(const std::uint8_t* src, std::uint8_t* dst, std::int32_t w,
                           std::int32_t h, const std::uint8_t* clip);
