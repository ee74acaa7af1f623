// What the SGI reader offers besides the entry points of input.h, for the fuzzer and
// the benchmarks, which include it by its path: the whole frame in one call, and the
// plain read of the direct layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input.h"

// The verbatim 16-bit layout with three or more channels: the file's planes are the
// sample area as they stand, read straight into it.
inline bool sgi_is_direct(const sgi_layout& lay) { return !lay.rle && lay.bpc == 2 && !lay.grey; }

// The direct layout: reads 6 * pixels bytes from the file's current position (just
// after the header) into `samples`. read_short when the file ends first,
// read_failed when a read fails (a folder, an I/O error).
read_result read_sgi_samples(int fd, std::uint8_t* samples, std::int64_t pixels);

// Reads the whole frame of any layout into the sample area, after the header has
// been read into `hdr`: by offset when `file_size` (a regular file's size) is above
// 0, else as a stream. Stripes of `stripe_rows` rows decide the order in which rows
// are read, and so which damaged row is named. On read_damaged `why` receives the
// reason.
read_result read_sgi_frame(int fd, const std::uint8_t* hdr, const sgi_layout& lay,
                           std::int64_t file_size, std::int32_t stripe_rows, std::uint8_t* samples,
                           char* why, std::size_t why_len);
