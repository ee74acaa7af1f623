// The I/O floor of toravix: the same files, the same storage and the same reads and
// write, with no conversion in between.
//
//   floor [--format=v210] <horz> <vert> <infile> <outfile>
//
// It opens the input, prepares the output through decide_output() and open_output()
// as toravix does (a hidden file beside it, renamed into place by commit_output()),
// reserves the
// frame's storage through reserve_storage() (one mapping, huge-page advice), reads
// the header and the three planes through read_sgi_header() and read_sgi_samples(),
// toravix's reads for a frame it reads whole, and writes the first bytes of the
// storage through write_all(), as many as the format's frame has (2n for UYVY; with
// --format=v210, v210's rows of 128 bytes for each 48 pixels). What toravix takes
// beyond this program's time is the conversion itself; toravix cannot get below it.
//
// Not a second toravix: the messages are short, the checks only those a benchmark
// needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../src/input/sgi_internal.h"
#include "driver.h"
#include "input.h"
#include "io.h"
#include "output.h"

namespace {

output_file out{};

int fail(const char* what, const char* name) {
    discard_output(&out);
    std::fprintf(stderr, "floor: %s <%s>\n", what, name);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    guard_output_signals();
    const output_format* fmt = &UYVY;
    if (argc >= 2 && std::strcmp(argv[1], "--format=v210") == 0) {
        fmt = &V210;
        --argc;
        ++argv;
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: floor [--format=v210] <horz> <vert> <infile> <outfile>\n");
        return 2;
    }
    const char* infile = argv[3];
    const char* outfile = argv[4];

    const int in = open(infile, O_RDONLY | O_CLOEXEC);
    struct stat in_st {};
    if (in < 0 || fstat(in, &in_st) != 0) {
        return fail("cannot open input file", infile);
    }
    const output_verdict verdict = decide_output(outfile, in_st, true, &out).verdict;
    if (verdict == output_is_input) {
        return fail("output is the input", outfile);
    }
    if (verdict != output_writable || !open_output(&out)) {
        return fail("cannot open output file", outfile);
    }

    const std::int32_t horz = parse_size(argv[1]);
    const std::int32_t vert = parse_size(argv[2]);
    const std::int64_t pixels = std::int64_t{horz} * vert;
    if (horz <= 0 || vert <= 0 || pixels > MAX_PIXELS) {
        discard_output(&out);
        std::fprintf(stderr, "floor: frame size %dx%d is out of range\n", horz, vert);
        return 2;
    }

    frame_storage st{};
    if (!reserve_storage(horz, vert, *fmt, &st)) {
        return fail("cannot reserve storage for", argv[1]);
    }
    std::uint8_t hdr[SGI_HEADER_BYTES];
    if (read_sgi_header(in, hdr) != static_cast<std::int64_t>(SGI_HEADER_BYTES) ||
        read_sgi_samples(in, st.samples, pixels) != read_ok) {
        return fail("cannot read a whole frame from", infile);
    }
    const bool written =
        write_all(out.fd, st.out, static_cast<std::size_t>(output_frame_bytes(*fmt, horz, vert)));
    close(in);
    if (!written || !commit_output(&out)) {
        return fail("cannot write output file", outfile);
    }
    return 0;
}
