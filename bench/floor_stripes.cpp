// The I/O floor of a converter that streams the frame in stripes: the reads and the
// writes such a converter makes, through small fixed buffers, with no conversion.
//
//   floor_stripes [--rows <n>] <horz> <vert> <infile> <outfile>
//
// It opens the input, opens and truncates the output the way floor does, reads the
// 512-byte header with pread, then goes down the picture a stripe of <n> output rows
// at a time (16 by default; the last stripe takes what is left). For each stripe:
// one pread per plane of that stripe's stored rows, at their offset in the plane,
// then one write of the stripe's 2 bytes a pixel. The file stores rows bottom row
// first, so the first stripe comes from the end of each plane and the reads walk
// each plane backwards, a stripe at a time:
//
//   output rows y0 .. y0+n-1  <-  stored rows vert-y0-n .. vert-1-y0, which lie
//   at 512 + p * 2 * horz * vert + 2 * horz * (vert - y0 - n) in plane p
//
// The buffers (6 * horz * n bytes in, 2 * horz * n out) are allocated and filled
// once before the first read, so no page of them is faulted in during the stripes.
// The output buffer is written as filled: no sample is computed. What a streaming
// toravix takes beyond this program's time is the conversion itself.
//
// Self-contained on purpose (no toravix code), and not a second toravix: the
// messages are short, the checks only those a benchmark needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t HEADER_BYTES = 512;
constexpr long DEFAULT_ROWS = 16;

int fail(const char* what, const char* name) {
    std::fprintf(stderr, "floor_stripes: %s <%s>\n", what, name);
    return 1;
}

// Reads exactly `len` bytes at `offset`, retrying short reads; false at the end of
// the file or on an error.
bool pread_all(int fd, std::uint8_t* dst, std::size_t len, off_t offset) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t got = pread(fd, dst + done, len - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* src, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t put = write(fd, src + done, len - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// A positive decimal number no larger than `max`, or 0.
long parse_positive(const char* text, long max) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0 || v > max) {
        return 0;
    }
    return v;
}

int usage() {
    std::fprintf(stderr, "usage: floor_stripes [--rows <n>] <horz> <vert> <infile> <outfile>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    long stripe_rows = DEFAULT_ROWS;
    if (argc > 2 && std::strcmp(argv[1], "--rows") == 0) {
        stripe_rows = parse_positive(argv[2], 1L << 16);
        if (stripe_rows == 0) {
            return usage();
        }
        first = 3;
    }
    if (argc - first != 4) {
        return usage();
    }
    const long horz = parse_positive(argv[first], 1L << 16);
    const long vert = parse_positive(argv[first + 1], 1L << 16);
    const char* infile = argv[first + 2];
    const char* outfile = argv[first + 3];
    if (horz == 0 || vert == 0) {
        std::fprintf(stderr, "floor_stripes: frame size %sx%s is out of range\n", argv[first],
                     argv[first + 1]);
        return 2;
    }

    const int in = open(infile, O_RDONLY | O_CLOEXEC);
    struct stat in_st {};
    if (in < 0 || fstat(in, &in_st) != 0) {
        return fail("cannot open input file", infile);
    }
    const int out = open(outfile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat out_st {};
    if (out < 0 || fstat(out, &out_st) != 0) {
        return fail("cannot open output file", outfile);
    }
    if (S_ISREG(in_st.st_mode) && out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
        return fail("output is the input", outfile);
    }
    if (S_ISREG(out_st.st_mode) && ftruncate(out, 0) != 0) {
        return fail("cannot truncate output file", outfile);
    }

    const auto w = static_cast<std::size_t>(horz);
    const auto h = static_cast<std::size_t>(vert);
    const std::size_t rows = stripe_rows < vert ? static_cast<std::size_t>(stripe_rows) : h;
    const std::size_t plane_bytes = 2 * w * h;
    const std::size_t row_bytes = 2 * w;  // one stored row of one plane, and one output row

    // Filled once, so that every page is the process's own before the stripes start.
    std::vector<std::uint8_t> header(HEADER_BYTES);
    std::vector<std::uint8_t> planes(3 * row_bytes * rows, 0x5a);
    std::vector<std::uint8_t> stripe_out(row_bytes * rows, 0x80);

    if (!pread_all(in, header.data(), HEADER_BYTES, 0)) {
        return fail("cannot read the header of", infile);
    }
    for (std::size_t y0 = 0; y0 < h; y0 += rows) {
        const std::size_t n = h - y0 < rows ? h - y0 : rows;
        const std::size_t first_stored = h - y0 - n;  // the stripe's lowest stored row
        for (std::size_t p = 0; p < 3; ++p) {
            const std::size_t at = HEADER_BYTES + p * plane_bytes + first_stored * row_bytes;
            if (!pread_all(in, planes.data() + p * row_bytes * rows, n * row_bytes,
                           static_cast<off_t>(at))) {
                return fail("cannot read a whole frame from", infile);
            }
        }
        if (!write_all(out, stripe_out.data(), n * row_bytes)) {
            return fail("cannot write output file", outfile);
        }
    }
    close(in);
    if (close(out) != 0) {
        return fail("cannot write output file", outfile);
    }
    return 0;
}
