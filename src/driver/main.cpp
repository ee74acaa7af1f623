// toravix: one SGI frame in, one 8-bit UYVY 4:2:2 BT.709 frame out.
//
// Every detected failure prints one line and exits with status -1 (255 to a shell),
// and leaves the output file as it was: the frame is renamed into place only once
// it is whole (output.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "colour.h"
#include "driver.h"
#include "input.h"
#include "output.h"

#ifndef TORAVIX_VERSION
#error "TORAVIX_VERSION must be defined by the build"
#endif

namespace {

constexpr int FAILURE = -1;

constexpr char USAGE[] = "usage: toravix <horz> <vert> <infile> <outfile>\n";
constexpr char HELP[] =
    "  horz     frame width in pixels, even\n"
    "  vert     frame height in pixels\n"
    "  infile   SGI frame: RLE or verbatim, 8 or 16 bits, grey, RGB or RGBA; - for standard input\n"
    "  outfile  headerless UYVY 4:2:2 frame, replaced only when whole; - for standard output\n";

// The frame file being written: every failure discards it.
output_file out{};

[[gnu::format(printf, 2, 3)]] int fail(std::FILE* stream, const char* fmt, ...) {
    discard_output(&out);
    std::va_list args;
    va_start(args, fmt);
    std::vfprintf(stream, fmt, args);
    va_end(args);
    return FAILURE;
}

// Printed on standard output: a status 0 must mean it got there.
int print(const char* a, const char* b) {
    return std::fputs(a, stdout) >= 0 && std::fputs(b, stdout) >= 0 && std::fflush(stdout) == 0
               ? 0
               : FAILURE;
}

// The line for a read that did not complete.
int refuse_read(read_result got, const char* infile, const char* why, std::int32_t horz,
                std::int32_t vert) {
    switch (got) {
        case read_ok:
            break;
        case read_short:
            return fail(stderr, "Input file <%s> is too short for a %dx%d frame\n", infile, horz,
                        vert);
        case read_failed:
            return fail(stderr, "Cannot read input file <%s>\n", infile);
        case read_damaged:
            return fail(stderr, "Input file <%s> is damaged: %s\n", infile, why);
        case read_no_memory:
            break;
    }
    return fail(stderr, "Cannot allocate storage for a %dx%d frame\n", horz, vert);
}

// One file read and written at once, whatever its kind; a device (/dev/null) may be both.
bool same_file(const struct stat& in_st, const struct stat& out_st) {
    return out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino &&
           !S_ISCHR(in_st.st_mode) && !S_ISBLK(in_st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams();
    guard_output_signals();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return print(USAGE, HELP);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        return print("toravix " TORAVIX_VERSION, "\n");
    }
    if (argc != 5) {
        return fail(stderr, USAGE);
    }
    const char* infile = argv[3];
    const char* outfile = argv[4];

    const int in = std::strcmp(infile, "-") == 0 ? 0 : open(infile, O_RDONLY | O_CLOEXEC);
    struct stat in_st {};
    if (in < 0 || fstat(in, &in_st) != 0) {
        return fail(stderr, "Cannot open input file <%s>\n", infile);
    }
    if (!open_output(outfile, &out)) {
        return fail(stderr, "Cannot open output file <%s>\n", outfile);
    }
    if (same_file(in_st, out.st)) {
        return fail(stderr, "Output file <%s> is the input file\n", outfile);
    }

    // Held for the life of the process; the static pointer keeps it reachable, so a
    // leak checker does not count it. malloc, not new: its failure must come back
    // here as a null, even when the heap is too tight to throw an exception.
    static auto* const clip_table = static_cast<std::uint8_t*>(std::malloc(CLIP_SIZE));
    if (clip_table == nullptr) {
        return fail(stdout, "Clip[] malloc failed\n");
    }
    const std::uint8_t* clip = fill_clip(clip_table);

    const std::int32_t horz = parse_size(argv[1]);
    const std::int32_t vert = parse_size(argv[2]);
    const std::int64_t pixels = std::int64_t{horz} * vert;
    if (horz < 0 || vert < 0 || pixels > MAX_PIXELS) {
        return fail(stderr, "Frame size %dx%d is out of range\n", horz, vert);
    }
    if (horz % 2 != 0) {
        return fail(stderr, "Frame width %d is odd; 4:2:2 needs an even width\n", horz);
    }
    // A regular file is read by offset, unless it is standard input left part way
    // through by whoever ran us: then the frame starts where it stands, read on in
    // order. A size of 0 may hide data (/proc, some FUSE file systems): such a file
    // is read in order too, and judged by what arrives.
    const bool by_offset =
        S_ISREG(in_st.st_mode) && in_st.st_size > 0 && lseek(in, 0, SEEK_CUR) == 0;
    // The header says what the file holds. A file without the magic number is read
    // as 16-bit RGB of the command line's size.
    std::uint8_t hdr[SGI_HEADER_BYTES];
    const std::int64_t got_header = read_sgi_header(in, hdr);
    if (got_header < 0) {
        return fail(stderr, "Cannot read input file <%s>\n", infile);
    }
    sgi_layout lay{};
    const char* unreadable = "";
    switch (check_sgi_header(hdr, got_header, horz, vert, &lay, &unreadable)) {
        case sgi_fits:
            break;
        case sgi_header_short:
            return refuse_read(read_short, infile, "", horz, vert);
        case sgi_unreadable:
            return fail(stderr, "Input file <%s> is an SGI image toravix cannot read: %s\n", infile,
                        unreadable);
        case sgi_size_differs:
            return fail(stderr, "Input file <%s> holds a %dx%d frame, not %dx%d\n", infile,
                        lay.xsize, lay.ysize, horz, vert);
    }
    // A file read by offset has a known length: a short one is refused before any
    // storage is reserved, so a huge size with a tiny file costs nothing.
    if (pixels > 0 && by_offset && static_cast<std::uint64_t>(in_st.st_size) < sgi_min_bytes(lay)) {
        return refuse_read(read_short, infile, "", horz, vert);
    }

    // The frame goes through in stripes of a few rows, read by offset (or from the
    // file held in memory) stripe by stripe, so working memory stays small. It is read
    // whole first, as one stripe, when it goes anywhere but a file renamed into place
    // (a device, a FIFO, standard output), so that a damaged input writes nothing
    // there; and a pipe in the direct layout, which cannot be read by offset, is read
    // whole in one go.
    const bool whole = out.kind != output_replace;
    const bool bulk = sgi_is_direct(lay) && !by_offset;
    const std::int32_t stripe = whole || bulk ? vert : stripe_rows(horz, vert);
    frame_storage st{};
    if (pixels > 0 && !reserve_storage(std::int64_t{horz} * stripe, &st)) {
        return fail(stderr, "Cannot allocate storage for a %dx%d frame\n", horz, vert);
    }
    // Static, like the Clip table: held to the end, reachable for a leak checker.
    static sgi_reader rd{};
    char why[128] = "";
    read_result got = read_ok;
    if (pixels > 0) {
        got = bulk ? read_sgi_samples(in, st.samples, pixels)
                   : open_sgi_reader(in, hdr, lay, by_offset ? in_st.st_size : 0, stripe, &rd);
    }
    for (std::int32_t y0 = 0; got == read_ok && pixels > 0 && y0 < vert; y0 += stripe) {
        // Output rows y0 .. y0 + rows - 1 are stored rows vert - y0 - rows .. vert - y0 - 1.
        const std::int32_t rows = std::min(stripe, vert - y0);
        if (!bulk) {
            got = read_sgi_rows(rd.src, lay, rd.tab, vert - y0 - rows, rows, st.samples, rd.scratch,
                                rd.scratch_len, why, sizeof why);
            if (got != read_ok) {
                break;
            }
        }
        rgb_to_ycbcr(st.samples, st.y, st.cb, st.cr, horz, rows);
        decimate_chroma(st.cb, st.half_cb, horz, rows, clip);
        decimate_chroma(st.cr, st.half_cr, horz, rows, clip);
        pack_uyvy(st.y, st.half_cb, st.half_cr, st.out, horz, rows);
        if (!write_uyvy(out.fd, st.out,
                        2 * static_cast<std::size_t>(horz) * static_cast<std::size_t>(rows))) {
            return fail(stderr, "Cannot write output file <%s>\n", outfile);
        }
    }
    if (got != read_ok) {
        return refuse_read(got, infile, why, horz, vert);
    }
    close(in);
    if (!commit_output(&out)) {
        return fail(stderr, "Cannot write output file <%s>\n", outfile);
    }
    return 0;
}
