// toravix: one 16-bit RGB SGI frame in, one 8-bit UYVY 4:2:2 BT.709 frame out.
//
// Every detected failure prints one line and exits with status -1 (255 to a shell).
// The output file may then exist, empty or partial: callers check the status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>

#include "colour.h"
#include "driver.h"
#include "input.h"
#include "output.h"

namespace {

constexpr int FAILURE = -1;

[[gnu::format(printf, 2, 3)]] int fail(std::FILE* stream, const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    std::vfprintf(stream, fmt, args);
    va_end(args);
    return FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        return fail(stderr, "usage: toravix <horz> <vert> <infile> <outfile>\n");
    }
    const char* infile = argv[3];
    const char* outfile = argv[4];

    const int in = open(infile, O_RDONLY | O_CLOEXEC);
    struct stat in_st {};
    if (in < 0 || fstat(in, &in_st) != 0) {
        return fail(stderr, "Cannot open input file <%s>\n", infile);
    }
    // Opened without O_TRUNC: if the output names the input (a symlink, a hard
    // link), the input must be refused before any byte of it is lost.
    const int out = open(outfile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat out_st {};
    if (out < 0 || fstat(out, &out_st) != 0) {
        return fail(stderr, "Cannot open output file <%s>\n", outfile);
    }
    if (S_ISREG(in_st.st_mode) && out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
        return fail(stderr, "Output file <%s> is the input file\n", outfile);
    }
    if (S_ISREG(out_st.st_mode) && ftruncate(out, 0) != 0) {
        return fail(stderr, "Cannot open output file <%s>\n", outfile);
    }

    // Held for the life of the process; the static pointer keeps it reachable, so a
    // leak checker does not count it.
    static std::uint8_t* const clip_table = new (std::nothrow) std::uint8_t[CLIP_SIZE];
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
            return fail(stderr, "Input file <%s> is too short for a %dx%d frame\n", infile, horz,
                        vert);
        case sgi_unreadable:
            return fail(stderr, "Input file <%s> is an SGI image toravix cannot read: %s\n",
                        infile, unreadable);
        case sgi_size_differs:
            return fail(stderr, "Input file <%s> holds a %dx%d frame, not %dx%d\n", infile,
                        lay.xsize, lay.ysize, horz, vert);
    }
    // A regular file's length is known: a short one is refused before any storage
    // is reserved, so a huge size with a tiny file costs nothing. A size of 0 may
    // hide data (/proc, some FUSE file systems): such a file is judged by what arrives.
    const bool by_offset = S_ISREG(in_st.st_mode) && in_st.st_size > 0;
    if (pixels > 0 && by_offset &&
        static_cast<std::uint64_t>(in_st.st_size) < sgi_min_bytes(lay)) {
        return fail(stderr, "Input file <%s> is too short for a %dx%d frame\n", infile, horz, vert);
    }

    // The frame goes through in stripes of a few rows, read by offset (or from the
    // file held in memory) stripe by stripe, so working memory stays small. A pipe in
    // the direct layout cannot be read by offset: it is read whole, as one stripe.
    const bool whole = sgi_is_direct(lay) && !by_offset;
    const std::int32_t stripe = whole ? vert : stripe_rows(horz, vert);
    frame_storage st{};
    if (pixels > 0 && !reserve_storage(std::int64_t{horz} * stripe, &st)) {
        return fail(stderr, "Cannot allocate storage for a %dx%d frame\n", horz, vert);
    }
    // Static, like the Clip table: held to the end, reachable for a leak checker.
    static sgi_reader rd{};
    char why[128] = "";
    read_result got = read_ok;
    if (pixels > 0) {
        got = whole ? read_sgi_samples(in, st.samples, pixels)
                    : open_sgi_reader(in, hdr, lay, by_offset ? in_st.st_size : 0, stripe, &rd);
    }
    for (std::int32_t y0 = 0; got == read_ok && y0 < vert && pixels > 0; y0 += stripe) {
        // Output rows y0 .. y0 + rows - 1 are stored rows vert - y0 - rows .. vert - y0 - 1.
        const std::int32_t rows = std::min(stripe, vert - y0);
        if (!whole) {
            got = read_sgi_rows(rd.src, lay, rd.tab, vert - y0 - rows, rows, st.samples,
                                rd.scratch, rd.scratch_len, why, sizeof why);
            if (got != read_ok) {
                break;
            }
        }
        rgb_to_ycbcr(st.samples, st.y, st.cb, st.cr, horz, rows);
        decimate_chroma(st.cb, st.half_cb, horz, rows, clip);
        decimate_chroma(st.cr, st.half_cr, horz, rows, clip);
        pack_uyvy(st.y, st.half_cb, st.half_cr, st.out, horz, rows);
        if (!write_uyvy(out, st.out, 2 * static_cast<std::size_t>(horz) * static_cast<std::size_t>(rows))) {
            return fail(stderr, "Cannot write output file <%s>\n", outfile);
        }
    }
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
            return fail(stderr, "Cannot allocate storage for a %dx%d frame\n", horz, vert);
    }
    close(in);
    if (close(out) != 0) {
        return fail(stderr, "Cannot write output file <%s>\n", outfile);
    }
    return 0;
}
