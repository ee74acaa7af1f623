// toravix raster output: 8-bit 4:2:2 Y'CbCr, UYVY byte order, no header (or 10-bit
// v210, below).
//
// Pixels in raster order, top row first, in pairs (2k, 2k+1) counted over the whole
// frame; pair k is the four bytes
//
//   Cb[k]  Y'[2k]  Cr[k]  Y'[2k+1]
//
// so the file is exactly 2 * horz * vert bytes. pack_uyvy reads the Y' plane and
// the two half-width chroma planes and writes the output area. (Each format's row and
// frame size is its row of OUTPUT_FORMATS, driver.h; the file's rules below are the
// same for every format.)
//
// The frame file appears whole or not at all. A regular file, new or existing, is
// written to a hidden file beside it, `.<name>.toravix-XXXXXX`, and renamed over the
// name only after its last byte is written and it is closed: until then the name
// holds what it held before, and a reader of the folder never sees part of a frame.
// The hidden file is made, renamed and removed through a descriptor of its folder,
// so a folder renamed during the run takes it along and nothing is left behind.
//
//   decide_output  ->  open_output  ->  write_all (fd) ...   ->  commit_output
//        \_____________________ any failure _____________________->  discard_output
//
// decide_output makes every check and creates nothing (a device or FIFO is opened,
// a regular file only looked into); open_output makes the hidden file, which the
// driver calls only once every check has passed: the judgement of the bytes at the
// name and the input's own checks included.
//
// The path is resolved once, a name at a time from a held folder descriptor, and
// everything after is done relative to the folder reached: a folder swapped for a link
// during the run cannot redirect the frame. A symbolic link is followed by the
// kernel's protected-symlinks rule, whatever the machine's setting, and in every
// sticky folder that its group or all may write to (/tmp, a farm's scratch): there
// only a link of the caller's own or of the folder's owner. The link stays, its target
// is replaced. In such a folder an existing FIFO or regular file that belongs neither
// to the caller nor to the folder's owner is refused, for root too, as the kernel's
// protected_fifos and protected_regular rules at their strictest: judged before it is
// opened, so nothing waits on a planted FIFO. A replaced file's owner, group, mode and
// access ACL pass to the new one; a new file gets what a plain create would give it
// (the umask, or the folder's default ACL). Other hard links of a replaced file keep
// the old frame. An existing regular file with no write bit at all is refused, for
// root too, as rm and mv treat it. An output that is the file open as standard
// output ("-", /dev/stdout, or the same file by any path) is written through fd 1
// where fd 1 stands: never truncated, never renamed, appended where fd 1 appends.
// Anything else that exists (a device, a FIFO) is opened and written in place; a
// socket is refused (only one that is standard output takes the frame).
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Packs `pairs` pairs, Y' 2k and 2k+1 with Cb and Cr k, into dst.
using pack_pairs_fn = void (*)(const std::uint8_t* y, const std::uint8_t* cb,
                               const std::uint8_t* cr, std::uint8_t* dst, std::size_t pairs);
// SSE2 on x86-64, part of every such CPU; plain C elsewhere.
void pack_pairs_baseline(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                         std::uint8_t* dst, std::size_t pairs);
#if defined(__x86_64__)
// AVX-512 VBMI (with F and BW), its byte permutes taking from two registers.
void pack_pairs_avx512(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                       std::uint8_t* dst, std::size_t pairs);
#endif

// The frame through `pack`, the form of the packer the driver chose (driver.h).
void pack_uyvy(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::uint8_t* dst, std::int32_t horz, std::int32_t vert, pack_pairs_fn pack);
void pack_uyvy_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert);

enum output_kind {
    output_none,     // nothing open (zero-initialised, or after commit and discard)
    output_replace,  // `temp` is written, then renamed over `path`; `temp` is empty
                     // until open_output has made it
    output_direct,   // a device or FIFO opened here, written in place
    output_stdout,   // fd 1 itself
};

// output_file.acl_len for a file with no access ACL (or on a file system without
// ACLs), and for one whose ACL could not be read, which is then not replaced.
constexpr std::int32_t ACL_NONE = 0;
constexpr std::int32_t ACL_UNKNOWN = -1;

// Plain data, no allocation: it must work when the heap is exhausted.
struct output_file {
    output_kind kind;
    int fd;                   // where the frame is written; -1 for a standard output
                              // that was closed at start
    int dir;                  // output_replace: the folder the path resolved to, held open
    struct stat st;           // the output as it stood before the run; all zero for a new file
    char name[NAME_MAX + 1];  // output_replace: the last name of the path, in `dir`
    char temp[NAME_MAX + 1];  // output_replace: the hidden file, in `dir`
    std::int32_t acl_len;     // output_replace: bytes of the old file's access ACL, kept
                              // for the hidden file; ACL_NONE or ACL_UNKNOWN
    bool rights_lost;         // open_output failed to give the hidden file the old
                              // file's access rights (its ACL or permission bits)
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
// The one output rule that must run before the input is opened.
bool fifo_is_output(const char* infile, const char* outfile);

// What decide_output found, each a line of its own for the caller to print.
enum output_verdict {
    output_writable,     // every check passed: open_output makes the frame file
    output_cannot_open,  // "Cannot open output file <outfile>"
    output_is_input,     // "Output file <outfile> is the input file"
    output_unreadable,   // "Cannot read output file <outfile> to check that it is not an image":
                         // the caller may not read it (EACCES, EPERM); any other failure
                         // to open it is output_cannot_open
};

// The bytes of an existing regular output read to tell it from an image: as many as
// an SGI header, the longest an input's format is judged by.
constexpr std::size_t OUTPUT_PEEK_BYTES = 512;

struct output_decision {
    output_verdict verdict;
    // output_writable: the first bytes, `seen` of them, of the existing regular file the
    // frame is to replace, for the caller to judge with the reader's own tests (an
    // image there is not a frame to replace; the output stage parses no image header).
    // 0 for a new or empty file and for an output not replaced (a device, a FIFO,
    // standard output), which is never read.
    std::int64_t seen;
    std::uint8_t head[OUTPUT_PEEK_BYTES];
};

// Every rule of the output but the image at its name, in this order, the first that
// fails deciding:
//   1. the path, walked once: each symbolic link on the way and at the end, by the
//      rule above; a name that does not resolve (other than a missing last one),
//      a regular file reached only through /proc (a deleted one)         cannot_open
//   2. standard output ("-", or the file fd 1 is by any name): written through fd 1,
//      on to 6; an fd 1 that fstat() fails on                           cannot_open
//      (`stdout_open` false: fd 1 was closed when the program started, and a frame
//      meant for it fails at its write, out->fd -1)
//   3. a socket: refused (it does not open by its path)                   cannot_open
//   4. a device or FIFO: judged (not planted), then opened, in place      cannot_open
//   5. a regular file or none, in the folder the walk reached and holds;
//      an existing file: a write bit, write access, not planted, not another user's
//      in a sticky folder; the folder takes a new file (search and write) cannot_open
//   6. the input's file (`in_st`), whatever its kind; only a character device
//      (/dev/null) may be both, a block device is one by any node           is_input
//   7. a file to replace that the caller may not read, so cannot be checked unreadable;
//      one that does not open for another reason                       cannot_open
// Nothing is created: a device or FIFO is open (out->fd), a file to replace has only
// its folder held (out->dir) and its ACL read. On a refusal nothing is left open.
output_decision decide_output(const char* outfile, const struct stat& in_st, bool stdout_open,
                              output_file* out);

// Makes the frame file decide_output chose, once every check has passed: the hidden
// file for a file to replace, nothing more for the others. `out` must stay in place
// until the frame is committed or discarded (the signal handlers read it). False,
// leaving nothing behind, when the hidden file cannot be made after all (a full disk),
// or cannot be given the old file's access rights (out->rights_lost: "Cannot keep the
// access rights of output file <outfile>").
bool open_output(output_file* out);

// After the last byte: closes the hidden file and renames it over the name, or
// closes a device opened here; fd 1 is left open. Returns false when the close or
// the rename fails, or the frame was meant for a standard output closed at start;
// discard_output then removes the hidden file. From the rename on, every signal
// that removes the hidden file is held to the exit: a run whose frame is in place
// ends with status 0, and one that is killed has left the old output as it was.
bool commit_output(output_file* out);

// Closes what decide_output and open_output opened and removes the hidden file; the
// name keeps what it held. Does nothing for an output that is not open, so it may be
// called on every failure path, more than once.
void discard_output(output_file* out);

// v210: 10-bit 4:2:2 Y'CbCr, no header. Each row is six-pixel groups of four
// little-endian 32-bit words, 10 bits a sample from bit 0, the top two bits 0:
//
//   bits      0..9   10..19  20..29
//   word 0    Cb0    Y'0     Cr0
//   word 1    Y'1    Cb1     Y'2
//   word 2    Cr1    Y'3     Cb2
//   word 3    Y'4    Cr2     Y'5
//
// which is the UYVY order of the samples (Cb Y' Cr Y' a pair), three to a word.
// Rows start on a group, top row first, and are padded with zero bytes to a multiple
// of 128 bytes (eight groups, 48 pixels). A row's last group of 2 or 4 pixels holds
// their samples in their places and zeros in the rest, as ffmpeg's v210 encoder
// fills it. v210 holds pairs: of an odd width the last column is not packed (ffmpeg
// refuses odd widths; decimate_chroma_10bit gives it no chroma sample of its own).
//
// The packer reads the 10-bit Y' plane (horz samples a row) and the half-width Cb
// and Cr planes (horz >> 1 a row), uint16_t each, and clamps every sample to
// 4..1019 as ffmpeg's encoder does: codes 0-3 and 1020-1023 are SDI's timing
// references, and a sample above 1023 cannot spill into its neighbours.

// Whether the first `seen` bytes of a file of `size` bytes could be a v210 frame of
// toravix's, so that an existing output is not taken for the image its first bytes
// may spell (the Y' and chroma of ordinary colours can spell netpbm, PFM or GIF): a
// length of whole 128-byte blocks, and in each block seen, whole six-pixel groups,
// then at most one group of 4 or 2 pixels, then zero padding, each word's top two bits
// 0, every sample held within the packer's clamp and every Y' within 64..940, the
// matrix's; and pixels at the start of every block.
bool v210_frame_head(const std::uint8_t* head, std::size_t seen, std::uint64_t size);

// The bytes of a row of horz pixels, padding included: 128 for each 48 pixels or
// part of them; 0 for a width below 2.
std::size_t v210_row_bytes(std::int32_t horz);
// The bytes of a frame: vert rows of v210_row_bytes(horz); 0 for a height below 1.
std::size_t v210_frame_bytes(std::int32_t horz, std::int32_t vert);

// Packs one row of w pixels into the v210_row_bytes(w) bytes at dst, its padding too.
using pack_v210_row_fn = void (*)(const std::uint16_t* y, const std::uint16_t* cb,
                                  const std::uint16_t* cr, std::uint8_t* dst, std::ptrdiff_t w);
// Plain C, a group at a time.
void pack_v210_row_baseline(const std::uint16_t* y, const std::uint16_t* cb,
                            const std::uint16_t* cr, std::uint8_t* dst, std::ptrdiff_t w);
#if defined(__x86_64__)
// AVX2, two groups a step.
void pack_v210_row_avx2(const std::uint16_t* y, const std::uint16_t* cb, const std::uint16_t* cr,
                        std::uint8_t* dst, std::ptrdiff_t w);
#endif

// The frame's rows through `row`, into v210_frame_bytes(horz, vert) bytes at dst.
void pack_v210(const std::uint16_t* y, const std::uint16_t* cb, const std::uint16_t* cr,
               std::uint8_t* dst, std::int32_t horz, std::int32_t vert, pack_v210_row_fn row);
void pack_v210_plain(const std::uint16_t* y, const std::uint16_t* cb, const std::uint16_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert);
