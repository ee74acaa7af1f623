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
// The hidden file is made, renamed and removed through a descriptor of its folder,
// so a folder renamed during the run takes it along and nothing is left behind.
//
//   open_output     ->  write_all (fd) ...   ->  commit_output
//        \______________ any failure ______________->  discard_output
//
// A symbolic link is followed where the kernel's protected-symlinks rule lets open()
// follow it, whatever the machine's setting: in a folder that is both sticky and
// world-writable (/tmp), only a link of the caller's own or of the folder's owner.
// The link stays, its target is replaced. In a sticky folder that its group or all
// may write to, an existing FIFO or regular file that belongs neither to the
// caller nor to the folder's owner is refused, for root too, as the kernel's
// protected_fifos and protected_regular rules at their strictest: judged before it is
// opened, so nothing waits on a planted FIFO. Other hard links of a replaced file keep
// the old frame. An existing regular file with no write bit at all is refused, for
// root too, as rm and mv treat it. An output that is the file open as standard
// output ("-", /dev/stdout, or the same file by any path) is written through fd 1
// where fd 1 stands: never truncated, never renamed, appended where fd 1 appends.
// Anything else that exists (a device, a FIFO) is opened and written in place; a
// socket does not open.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

void pack_uyvy(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::uint8_t* dst, std::int32_t horz, std::int32_t vert);
void pack_uyvy_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert);

enum output_kind {
    output_none,     // nothing open (zero-initialised, or after commit and discard)
    output_replace,  // `temp` is written, then renamed over `path`
    output_direct,   // a device, FIFO or socket opened here, written in place
    output_stdout,   // fd 1 itself
};

// Plain data, no allocation: it must work when the heap is exhausted.
struct output_file {
    output_kind kind;
    int fd;                   // where the frame is written; -1 for a standard output
                              // that was closed at start
    int dir;                  // output_replace: the folder of `name`, held open
    struct stat st;           // the output as it stood before the run; all zero for a new file
    char path[PATH_MAX];      // the name open() would reach, links followed
    char name[NAME_MAX + 1];  // output_replace: the last part of `path`, in `dir`
    char temp[NAME_MAX + 1];  // output_replace: the hidden file, in `dir`
};

// Ignores SIGPIPE and SIGXFSZ, so that a reader going away or a file-size limit is a
// failed write rather than a silent death. Every other signal whose default action
// ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the
// real-time ones, SIGABRT, SIGSEGV and the other faults, ...) removes the hidden file
// and then ends the process by that same signal. A signal that was ignored when the
// program started (nohup) stays ignored; one that already has a handler (a
// sanitizer's) keeps it. Called once, first thing.
void guard_output_signals();

// Whether `infile` is a FIFO that `outfile` names too ("-": what fd 1 is). Opening
// that input for reading would wait for a writer that may never come; opened with
// O_NONBLOCK instead, it is found to be the output and refused before anything waits.
bool fifo_is_output(const char* infile, const char* outfile);

// Prepares `outfile` for writing into `out`, which must stay in place until the
// frame is committed or discarded (the signal handlers read it). Returns false,
// leaving nothing behind, when the output cannot be written: a folder that does not
// take a new file, an existing file the caller may not write (decided by access
// rights and by the mode bits, so a read-only frame is refused, not replaced), a
// symbolic link the rule above does not follow, a path that does not open.
// `stdout_open` false: fd 1 was closed when the program started, and a frame meant
// for it fails to write (out->fd is -1), an empty one included.
bool open_output(const char* outfile, output_file* out, bool stdout_open = true);

// The first bytes, up to `len`, of the existing regular file that the frame is to
// replace, for the driver to judge with the reader's own tests (an image there is not
// a frame to replace). Returns the count read: 0 for a new or empty file and for an
// output not replaced (a device, a FIFO, standard output), which is never read; -1
// when the file cannot be read (a 0200 file of the caller's), so cannot be checked.
std::int64_t peek_output(const output_file* out, std::uint8_t* dst, std::size_t len);

// After the last byte: closes the hidden file and renames it over the name, or
// closes a device opened here; fd 1 is left open. Returns false when the close or
// the rename fails, or the frame was meant for a standard output closed at start;
// discard_output then removes the hidden file. From the rename on, every signal
// that removes the hidden file is held to the exit: a run whose frame is in place
// ends with status 0, and one that is killed has left the old output as it was.
bool commit_output(output_file* out);

// Closes what open_output opened and removes the hidden file; the name keeps what it
// held. Does nothing for an output that is not open, so it may be called on every
// failure path, more than once.
void discard_output(output_file* out);
