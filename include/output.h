// toravix raster output: 8-bit 4:2:2 Y'CbCr, UYVY byte order, no header.
//
// Pixels in raster order, top row first, in pairs (2k, 2k+1) counted over the whole
// frame; pair k is the four bytes
//
//   Cb[k]  Y'[2k]  Cr[k]  Y'[2k+1]
//
// so the file is exactly 2 * horz * vert bytes. pack_uyvy reads the Y' plane and
// the two half-width chroma planes and writes the output area.
#pragma once

#include <cstddef>
#include <cstdint>

void pack_uyvy(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::uint8_t* dst, std::int32_t horz, std::int32_t vert);
void pack_uyvy_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert);

// Writes all `len` bytes, retrying short writes. Returns false on any failure.
bool write_uyvy(int fd, const std::uint8_t* buf, std::size_t len);
