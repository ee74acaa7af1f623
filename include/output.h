// toravix raster output: 8-bit 4:2:2 Y'CbCr, UYVY byte order, no header.
//
// Pixels in raster order, top row first, in pairs (2k, 2k+1) counted over the whole
// frame; pair k is the four bytes
//
//   Cb[k]  Y'[2k]  Cr[k]  Y'[2k+1]
//
// so the file is exactly 2 * horz * vert bytes. pack_uyvy reads the Y' plane and
// the two half-width chroma planes and writes the output area.
//
// The frame file appears whole or not at all. A regular file, new or existing, is
// written to a hidden file beside it, `.<name>.toravix-XXXXXX`, and renamed over the
// name only after its last byte is written and it is closed: until then the name
// holds what it held before, and a reader of the folder never sees part of a frame.
//
//   open_output     ->  write_uyvy (fd) ...  ->  commit_output
//        \______________ any failure ______________->  discard_output
//
// A symbolic link is followed: the link stays, its target is replaced. Other hard
// links of a replaced file keep the old frame. An output that is the file open as
// standard output ("-", /dev/stdout, or the same file by any path) is written through
// fd 1 where fd 1 stands: never truncated, never renamed, appended where fd 1 appends.
// Anything else that exists (a device, a FIFO, a socket) is opened and written in place.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

void pack_uyvy(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::uint8_t* dst, std::int32_t horz, std::int32_t vert);
void pack_uyvy_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert);

// Writes all `len` bytes, retrying short writes. Returns false on any failure.
bool write_uyvy(int fd, const std::uint8_t* buf, std::size_t len);
// The same at byte `at` of a file that takes pwrite.
bool write_uyvy_at(int fd, const std::uint8_t* buf, std::size_t len, std::size_t at);

enum output_kind {
    output_none,     // nothing open (zero-initialised, or after commit and discard)
    output_replace,  // `temp` is written, then renamed over `path`
    output_direct,   // a device, FIFO or socket opened here, written in place
    output_stdout,   // fd 1 itself
};

// Plain data, no allocation: it must work when the heap is exhausted.
struct output_file {
    output_kind kind;
    int fd;               // where the frame is written
    struct stat st;       // the output as it stood before the run; all zero for a new file
    char path[PATH_MAX];  // output_replace: the name the frame ends up under, links resolved
    char temp[PATH_MAX];  // output_replace: the hidden file beside it
};

// Ignores SIGPIPE and SIGXFSZ, so that a reader going away or a file-size limit is a
// failed write rather than a silent death, and makes SIGINT, SIGTERM and SIGHUP
// remove the hidden file before they end the process. A signal that was ignored
// when the program started (nohup) stays ignored. Called once, first thing.
void guard_output_signals();

// Prepares `outfile` for writing into `out`, which must stay in place until the
// frame is committed or discarded (the signal handlers read its `temp`). Returns
// false, leaving nothing behind, when the output cannot be written: a folder that
// does not take a new file, an existing file the caller may not write (decided by
// access rights, so a read-only frame is refused, not replaced), a path that does
// not open.
bool open_output(const char* outfile, output_file* out);

// After the last byte: closes the hidden file and renames it over the name, or
// closes a device opened here; fd 1 is left open. Returns false when the close or
// the rename fails; discard_output then removes the hidden file.
bool commit_output(output_file* out);

// Closes what open_output opened and removes the hidden file; the name keeps what it
// held. Does nothing for an output that is not open, so it may be called on every
// failure path, more than once.
void discard_output(output_file* out);
