// Bytes in and out, shared by the reader, the writer and the driver: whole buffers
// moved through a file descriptor, and the white space of the text they parse.
//
// Each call moves up to `len` bytes where `fd` stands, or at byte `at` of a file
// that takes pread and pwrite. A short transfer or an interruption (EINTR) is
// followed by another, in pieces of at most 1 GiB: Linux moves at most about 2 GiB a
// call, and a pipe gives what it holds.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads until `len` bytes or the end of the file. Returns the count read (fewer at
// the end of the file), or -1 if a read failed.
std::int64_t read_all(int fd, std::uint8_t* dst, std::size_t len);
std::int64_t read_all_at(int fd, std::uint8_t* dst, std::size_t len, std::uint64_t at);

// Writes all `len` bytes. Returns false on any failure, a write of nothing included.
bool write_all(int fd, const std::uint8_t* src, std::size_t len);
bool write_all_at(int fd, const std::uint8_t* src, std::size_t len, std::uint64_t at);

// White space as the C locale's isspace has it: space and 0x09..0x0D (tab, newline,
// vertical tab, form feed, carriage return).
inline bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
