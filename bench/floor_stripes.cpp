// The I/O floor of a converter that streams the frame in stripes: the reads and the
// writes such a converter makes, through small fixed buffers, with no conversion.
//
//   floor_stripes [--rows <n>] [--backward] <horz> <vert> <infile> <outfile>
//
// It opens the input, opens and truncates the output, reads the 512-byte header with
// pread, then goes through the picture a stripe of <n> rows at a time (16 by default;
// the last stripe takes what is left). For each stripe: one pread per plane of that
// stripe's stored rows, at their offset in the plane, then one write of the stripe's
// 2 bytes a pixel at its place in the output. The file stores the bottom row of the
// picture first, and the output starts with the top row:
//
//   stored rows s0 .. s0+n-1 of plane p lie at 512 + p * 2 * horz * vert + 2 * horz * s0
//   and become output rows vert-s0-n .. vert-1-s0, at 2 * horz * (vert - s0 - n)
//
// By default the stripes go in stored order: s0 = 0, n, 2n, ..., so each plane is
// read forward (three forward streams through one descriptor, which the kernel's
// readahead follows) and each stripe is written with pwrite at its offset, the last
// rows of the output first. --backward goes down the picture instead, the top of
// the picture first: the reads walk each plane backwards a stripe at a time (which
// readahead does not follow) and the output is written in one forward stream.
//
// The buffers (6 * horz * n bytes in, 2 * horz * n out) are allocated and filled
// once before the first read, so no page of them is faulted in during the stripes.
// The output buffer is written as filled: no sample is computed. What a streaming
// converter takes beyond this program's time is the conversion itself.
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

bool pwrite_all(int fd, const std::uint8_t* src, std::size_t len, off_t offset) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t put = pwrite(fd, src + done, len - done, offset + static_cast<off_t>(done));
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
    std::fprintf(stderr,
                 "usage: floor_stripes [--rows <n>] [--backward] <horz> <vert> <infile> "
                 "<outfile>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    long stripe_rows = DEFAULT_ROWS;
    bool backward = false;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--rows") == 0 && first + 1 < argc) {
            stripe_rows = parse_positive(argv[++first], 1L << 16);
            if (stripe_rows == 0) {
                return usage();
            }
        } else if (std::strcmp(argv[first], "--backward") == 0) {
            backward = true;
        } else {
            break;
        }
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
    for (std::size_t done = 0; done < h; done += rows) {
        const std::size_t n = h - done < rows ? h - done : rows;
        // The stripe's lowest stored row: forward, the stripes start at stored row 0;
        // backward, at the top of the picture, the last stored rows.
        const std::size_t s0 = backward ? h - done - n : done;
        for (std::size_t p = 0; p < 3; ++p) {
            const std::size_t at = HEADER_BYTES + p * plane_bytes + s0 * row_bytes;
            if (!pread_all(in, planes.data() + p * row_bytes * rows, n * row_bytes,
                           static_cast<off_t>(at))) {
                return fail("cannot read a whole frame from", infile);
            }
        }
        if (!pwrite_all(out, stripe_out.data(), n * row_bytes,
                        static_cast<off_t>((h - s0 - n) * row_bytes))) {
            return fail("cannot write output file", outfile);
        }
    }
    close(in);
    if (close(out) != 0) {
        return fail("cannot write output file", outfile);
    }
    return 0;
}
