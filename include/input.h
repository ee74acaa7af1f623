// toravix raster input: one uncompressed 16-bit RGB SGI frame.
//
// File layout (h = horz, v = vert, n = h * v):
//
//   offset 0         512 bytes  header, read and discarded, never interpreted
//   offset 512       2n bytes   plane 0, red
//   offset 512 + 2n  2n bytes   plane 1, green
//   offset 512 + 4n  2n bytes   plane 2, blue
//   offset 512 + 6n  ...        not read (an alpha plane, trailing bytes)
//
// Each sample is big-endian; only its first (most significant) byte is used.
// Rows are stored bottom row first, so output row y comes from stored row v-1-y.
//
// read_sgi_planes fills the sample area with the three planes back to back:
// plane p starts at byte p * 2n of the sample area.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t SGI_HEADER_BYTES = 512;
constexpr std::size_t SGI_BYTES_PER_PIXEL = 6;

enum read_result { read_ok, read_short, read_failed };

// Reads the header (discarded) and then 6 * pixels bytes into `samples`.
// read_short: the file ended before the frame was complete;
// read_failed: the read itself failed (a folder, an I/O error).
// With pixels == 0 only the header is attempted, and a short header is fine.
read_result read_sgi_planes(int fd, std::uint8_t* samples, std::int64_t pixels);

// Byte offset, within each plane, of the 8-bit sample of output pixel (x, y).
inline std::size_t sgi_sample_offset(std::int32_t horz, std::int32_t vert, std::int32_t x,
                                     std::int32_t y) {
    return 2 * (static_cast<std::size_t>(vert - 1 - y) * static_cast<std::size_t>(horz) +
                static_cast<std::size_t>(x));
}
