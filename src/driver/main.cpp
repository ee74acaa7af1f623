// toravix: one SGI frame in, one 4:2:2 frame out, 8-bit UYVY (or 10-bit v210,
// --format=), BT.709 (or BT.601 or BT.2020, --matrix=).
//
// Every detected failure prints one line and exits with status -1 (255 to a shell),
// and leaves the output file as it was: the frame is renamed into place only once
// it is whole (output.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "colour.h"
#include "driver.h"
#include "input.h"
#include "io.h"
#include "output.h"

#ifndef TORAVIX_VERSION
#error "TORAVIX_VERSION must be defined by the build"
#endif

namespace {

constexpr int FAILURE = -1;

constexpr char USAGE[] = "usage: toravix <horz> <vert> <infile> <outfile>\n";
constexpr char BATCH[] = "--batch=";
constexpr char LAUNCH[] = "--launch=";
constexpr char OUTPUT_BYTES[] = "--output-bytes";
constexpr char FORMAT[] = "--format=";
constexpr char MATRIX[] = "--matrix=";
constexpr char HELP[] =
    "       toravix <infile> <outfile>\n"
    "       toravix --batch=<list> [<horz> <vert>]\n"
    "       toravix --output-bytes <horz> <vert>\n"
    "       toravix --launch=<n> [--] <command> [<argument>...]\n"
    "       toravix [--format=<format>] [--matrix=<matrix>] ... (first, in any order,\n"
    "               before the arguments of any of these)\n"
    "  horz     frame width in pixels, even (without horz and vert: the SGI header's size)\n"
    "  vert     frame height in pixels\n"
    "  infile   SGI frame: RLE or verbatim, 8 or 16 bits, grey, RGB or RGBA; - for standard input\n"
    "  outfile  headerless 4:2:2 frame, replaced only when whole; - for standard output\n"
    "  list     a file, or - for standard input, of infile and outfile paths, alternating,\n"
    "           each ended by a NUL byte: find shot -name '*.sgi' -printf '%p\\0%p.uyvy\\0'\n"
    "  --output-bytes  prints the length in bytes of the output file of a horz x vert frame\n"
    "  --launch  runs command, n at once, for each job of standard input (its input and\n"
    "           messages file, each ended by a NUL byte); a line as each starts and ends\n"
    "  format   the output: uyvy (8-bit UYVY, the default) or v210 (10-bit, rows of 128 bytes)\n"
    "  matrix   the luma weights: bt709 (the default), bt601 or bt2020 (non-constant luminance)\n";

// The frame file being written: every failure discards it.
output_file out{};

// What every frame of the run is converted to.
conversion run = DEFAULT_CONVERSION;

// The format is checked against the arguments where it is compiled (driver.h).
template <typename... Args>
int fail(std::FILE* stream, message_format<std::type_identity_t<Args>...> fmt, Args... args) {
    discard_output(&out);
    write_message(stream, fmt, args...);
    return FAILURE;
}

// Printed on standard output: a status 0 must mean it got there, and a stream that
// did not take it (closed at start, /dev/full) fails as a frame written there would.
int print(const char* a, const char* b) {
    if (std::fputs(a, stdout) >= 0 && std::fputs(b, stdout) >= 0 && std::fflush(stdout) == 0) {
        return 0;
    }
    return fail(stderr, "Cannot write output file <->\n");
}

// The size rules of every frame: 0, or FAILURE with its line printed.
int refuse_size(std::int32_t horz, std::int32_t vert) {
    if (horz < 0 || vert < 0 || std::int64_t{horz} * vert > MAX_PIXELS) {
        return fail(stderr, "Frame size %dx%d is out of range\n", horz, vert);
    }
    if (horz % 2 != 0) {
        return fail(stderr, "Frame width %d is odd; 4:2:2 needs an even width\n", horz);
    }
    return 0;
}

// toravix --output-bytes <horz> <vert>: the length of the output file of a frame of
// that size, the one home of it for a script that judges outputs by it (the farm's
// frame step); the size parsed and judged as a conversion's is.
int print_output_bytes(const char* horz_text, const char* vert_text) {
    const std::int32_t horz = parse_size(horz_text);
    const std::int32_t vert = parse_size(vert_text);
    if (refuse_size(horz, vert) != 0) {
        return FAILURE;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%llu\n",
                  static_cast<unsigned long long>(output_frame_bytes(*run.format, horz, vert)));
    return print(text, "");
}

// The options that come before the arguments of every form, each --name=value, in
// any order, a later one of a name over an earlier: each sets a part of the run that
// every frame of it shares. Each takes its value and returns 0, or FAILURE with its
// line printed.
int take_format(const char* name) {
    for (const output_format& f : OUTPUT_FORMATS) {
        if (std::strcmp(name, f.name) == 0) {
            run.format = &f;
            return 0;
        }
    }
    return fail(stderr, "Format <%s> is not uyvy or v210\n", name);
}
int take_matrix(const char* name) {
    for (const named_matrix& m : MATRICES) {
        if (std::strcmp(name, m.name) == 0) {
            run.weights = m.weights;
            return 0;
        }
    }
    return fail(stderr, "Matrix <%s> is not bt709, bt601 or bt2020\n", name);
}

struct leading_option {
    const char* prefix;  // --name=
    std::size_t len;
    int (*take)(const char* value);
};
constexpr leading_option LEADING_OPTIONS[] = {
    {FORMAT, sizeof FORMAT - 1, take_format},
    {MATRIX, sizeof MATRIX - 1, take_matrix},
};

// Takes the leading options off the front of argv: the rest are read as without them.
int take_leading_options(int* argc, char*** argv) {
    while (*argc >= 2) {
        const char* arg = (*argv)[1];
        const leading_option* o = std::find_if(
            std::begin(LEADING_OPTIONS), std::end(LEADING_OPTIONS),
            [&](const leading_option& l) { return std::strncmp(arg, l.prefix, l.len) == 0; });
        if (o == std::end(LEADING_OPTIONS)) {
            return 0;
        }
        if (o->take(arg + o->len) != 0) {
            return FAILURE;
        }
        --*argc;
        ++*argv;
    }
    return 0;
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

int refuse_unreadable(const char* infile, const char* why) {
    return fail(stderr, "Input file <%s> is an SGI image toravix cannot read: %s\n", infile, why);
}

// "a" or "an" before a format's name as it is said: "an OpenEXR", "an SGI", "a PNG".
const char* article(const char* format) {
    return std::strchr("AEIOU", format[0]) != nullptr || std::strcmp(format, "SGI") == 0 ? "an"
                                                                                         : "a";
}

int refuse_other_format(const char* infile, const char* format) {
    if (format == SGI_SWAPPED) {
        return fail(stderr,
                    "Input file <%s> is an SGI image with its header in little-endian byte "
                    "order, which toravix cannot read\n",
                    infile);
    }
    return fail(stderr, "Input file <%s> is %s %s image, not an SGI image\n", infile,
                article(format), format);
}

// The image a file's first `got` bytes open: "SGI" for the magic number and a header
// the reader takes, else the format other_image_format names; null for none. A UYVY
// frame holds a Y' of 16 to 235 at every odd byte, where SGI's fourth byte says 1 or
// 2 bytes a sample, and most other signatures hold a byte below 16 or one the chroma
// filter cannot reach beside the Y' they give (QOI: the colour space, 0 or 1, at byte
// 13). Only the four bytes of DPX and Cineon and the eight of farbfeld can open a
// frame, from garish pixels at its top left corner.
const char* image_format(const std::uint8_t* hdr, std::int64_t got) {
    sgi_layout lay{};
    const char* why = "";
    if (got >= static_cast<std::int64_t>(SGI_HEADER_BYTES) &&
        parse_sgi_header(hdr, &lay, &why) == header_ok) {
        return "SGI";
    }
    return other_image_format(hdr, got);
}

// The input as it stands when its header has been read.
struct input_head {
    off_t base;         // where the frame starts in a file read by offset
    std::int64_t size;  // the file's bytes from `base`; 0: read as a stream
    std::int64_t got;   // bytes of the header read
    std::uint8_t hdr[SGI_HEADER_BYTES];
};

// A regular file is read by offset, from where it stands: standard input may be left
// part way through a file by whoever ran us (frames one after another), and the frame
// starts there. A size of 0 may hide data (/proc, some FUSE file systems): such a
// file, like a pipe, is read as a stream, judged by what arrives. Returns false when
// the read fails.
bool read_head(int in, const struct stat& in_st, input_head* head) {
    head->base = S_ISREG(in_st.st_mode) ? lseek(in, 0, SEEK_CUR) : -1;
    head->size = head->base >= 0 && in_st.st_size > head->base ? in_st.st_size - head->base : 0;
    head->base = std::max<off_t>(head->base, 0);
    head->got = read_sgi_header(in, head->hdr);
    return head->got >= 0;
}

// Standard input read by offset is left just after the frame (`end` bytes from its
// start at `base`), where a next one may follow; a stream was read exactly so far.
void leave_input(int in, std::int64_t in_size, off_t base, std::uint64_t end) {
    if (in == 0 && in_size > 0) {
        end = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(in_size));
        lseek(in, base + static_cast<off_t>(end), SEEK_SET);
    }
}

// What a regular input is now, against what it was at its open (`at_open`).
enum input_state { input_as_opened, input_changed, input_unknown };

// A file rewritten in place while it is read (a renderer finishing it, `cat new >
// f.sgi`, cp, rsync --inplace) gives rows of two pictures, or seems to end early, so
// as tar says "file changed as we read it", the frame is refused: its size,
// modification time or change time, to the nanosecond, is not what it was at the
// open. The change time also moves when a name of the file goes or comes (a new frame
// renamed over it, a hard link): the descriptor still reads the old file, whole, so
// with the link count changed only the size and the modification time count. The
// times are as fine as the file system keeps them: a rewrite of the same size in the
// tick in which the file was last stamped before the open leaves no trace, a few
// milliseconds with nanosecond times, a second or two on ext3 or FAT; nor does one
// that was already part way at the open and wrote nothing more.
input_state input_now(int in, const struct stat& at_open) {
    struct stat now {};
    if (fstat(in, &now) != 0) {
        return input_unknown;
    }
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    const bool changed = now.st_size != at_open.st_size || !same(now.st_mtim, at_open.st_mtim) ||
                         (now.st_nlink == at_open.st_nlink && !same(now.st_ctim, at_open.st_ctim));
    return changed ? input_changed : input_as_opened;
}

// Converts the frame into `out`: stripe by stripe into a file renamed into place;
// for an output that cannot be put back (a device, a FIFO, standard output), held
// whole until the last stripe has converted, so that a damaged input writes nothing
// there. A regular input is refused when it changed while it was read, before
// the held frame is written (and before the caller's rename). Standard input is left
// just after the frame, where a next one may follow.
int convert(int in, const struct stat& in_st, const std::uint8_t* hdr, const sgi_layout& lay,
            std::int64_t in_size, off_t base, const std::uint8_t* clip, const char* infile,
            const char* outfile) {
    const std::int32_t horz = lay.xsize;
    const std::int32_t vert = lay.ysize;
    const std::int64_t pixels = std::int64_t{horz} * vert;
    const output_format& fmt = *run.format;
    const auto frame_bytes = static_cast<std::size_t>(output_frame_bytes(fmt, horz, vert));
    const std::int32_t stripe = stripe_rows(horz, vert, fmt);
    // Static, like the Clip table: held to the end, reachable for a leak checker.
    // Each kept for the next frame of a batch, and grown only for a larger one.
    static frame_storage st{};
    static frame_hold hold{};
    static sgi_reader rd{};
    char why[128] = "";
    // A frame of 0 pixels needs no storage and converts nothing, but its reader still
    // finds where the frame ends (after its RLE tables and the furthest byte they
    // name, or after its channels, which hold no bytes), where the input is left.
    const bool converts = pixels > 0;
    frame_sink sink{out.fd, nullptr};
    if (converts && (!reserve_storage(horz, stripe, fmt, &st) ||
                     (out.kind != output_replace &&
                      (sink.frame = reserve_frame(frame_bytes, &hold)) == nullptr))) {
        return fail(stderr, "Cannot allocate storage for a %dx%d frame\n", horz, vert);
    }
    read_result got =
        open_sgi_reader(in, hdr, lay, in_size, static_cast<std::uint64_t>(std::max<off_t>(base, 0)),
                        converts ? stripe : 1, &rd, why, sizeof why);
    if (got == read_ok && converts) {
        const convert_result done =
            convert_frame(rd, lay, stripe, st, clip, run, sink, why, sizeof why);
        if (!done.written) {
            return fail(stderr, "Cannot write output file <%s>\n", outfile);
        }
        got = done.read;
    }
    // The last read is done, whatever it came to: a frame of 0 pixels read its header
    // and tables, and a read cut short or damaged by a rewrite is named for the rewrite.
    // Every regular file is judged, one whose size read as 0 too (read as a stream, it
    // may be a frame its writer has just truncated); a pipe's times move as it is
    // written, and it has no contents to change.
    if (S_ISREG(in_st.st_mode) && got != read_no_memory) {
        switch (input_now(in, in_st)) {
            case input_as_opened:
                break;
            case input_changed:
                return fail(stderr, "Input file <%s> changed while it was read\n", infile);
            case input_unknown:
                return fail(stderr, "Cannot read input file <%s>\n", infile);
        }
    }
    if (got != read_ok) {
        return refuse_read(got, infile, why, horz, vert);
    }
    if (sink.frame != nullptr && !write_all(out.fd, sink.frame, frame_bytes)) {
        return fail(stderr, "Cannot write output file <%s>\n", outfile);
    }
    leave_input(in, in_size, base, rd.frame_end);
    return 0;
}

// The input of the frame being converted, closed once the frame is read or has
// failed, so that a batch holds one input at a time; standard input stays open for
// the frames after it.
int frame_in = -1;

void close_input() {
    if (frame_in > 0) {
        close(frame_in);
    }
    frame_in = -1;
}

// One frame, every rule of a single run in its order: `horz_text` and `vert_text`
// the size given (null: the header's). 0 when the frame is in place, else FAILURE
// with its line printed and the output as it was.
int convert_named(const char* infile, const char* outfile, const char* horz_text,
                  const char* vert_text, int closed) {
    const bool sized = horz_text != nullptr;
    // A FIFO that is the output too is opened without waiting for a writer, which
    // would never come: it is refused below as the input file. Any other FIFO waits.
    const int no_wait = fifo_is_output(infile, outfile) ? O_NONBLOCK : 0;
    frame_in = std::strcmp(infile, "-") == 0 ? 0 : open(infile, O_RDONLY | O_CLOEXEC | no_wait);
    const int in = frame_in;
    struct stat in_st {};
    if (in < 0 || fstat(in, &in_st) != 0) {
        return fail(stderr, "Cannot open input file <%s>\n", infile);
    }
    // Every rule of the output, in its order (output.h); nothing is created yet.
    static output_decision plan{};
    plan = decide_output(outfile, in_st, (closed & 2) == 0, &out);
    switch (plan.verdict) {
        case output_writable:
            break;
        case output_cannot_open:
            return fail(stderr, "Cannot open output file <%s>\n", outfile);
        case output_is_input:
            return fail(stderr, "Output file <%s> is the input file\n", outfile);
        case output_unreadable:
            return fail(stderr, "Cannot read output file <%s> to check that it is not an image\n",
                        outfile);
    }
    // Not the output after all (a name changed in between): read as any FIFO is.
    if (no_wait != 0) {
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
    }
    // An image at the output name is a slip of the hand (bars.png for bars.uyvy), or
    // the input reached by a path the same-file check cannot match (two mounts of one
    // share): never replaced. A v210 frame, of a run of either format, is replaced
    // whatever its first bytes spell: ordinary colours make netpbm's, PFM's or GIF's
    // signature there, which a UYVY frame's Y' of 16 or more at every odd byte cannot.
    static_assert(OUTPUT_PEEK_BYTES >= SGI_HEADER_BYTES && OUTPUT_PEEK_BYTES % 128 == 0);
    if (const char* image = image_format(plan.head, plan.seen);
        image != nullptr && !v210_frame_head(plan.head, static_cast<std::size_t>(plan.seen),
                                             static_cast<std::uint64_t>(out.st.st_size))) {
        return fail(stderr, "Output file <%s> is %s %s image, not a frame to replace\n", outfile,
                    article(image), image);
    }
    // Held for the life of the process; the static pointer keeps it reachable, so a
    // leak checker does not count it. malloc, not new: its failure must come back
    // here as a null, even when the heap is too tight to throw an exception.
    static auto* const clip_table = static_cast<std::uint8_t*>(std::malloc(CLIP_SIZE));
    if (clip_table == nullptr) {
        // Standard output carries this line, unless the frame goes there.
        return fail(out.kind == output_stdout ? stderr : stdout, "Clip[] malloc failed\n");
    }
    const std::uint8_t* clip = fill_clip(clip_table);

    static input_head head{};
    std::int32_t horz = 0;
    std::int32_t vert = 0;
    if (sized) {
        horz = parse_size(horz_text);
        vert = parse_size(vert_text);
    } else {
        if (!read_head(in, in_st, &head)) {
            return fail(stderr, "Cannot read input file <%s>\n", infile);
        }
        sgi_layout own{};
        const char* why = "";
        if ((why = other_image_format(head.hdr, head.got)) != nullptr) {
            return refuse_other_format(infile, why);
        }
        const header_result hr = head.got < static_cast<std::int64_t>(SGI_HEADER_BYTES)
                                     ? header_no_magic
                                     : parse_sgi_header(head.hdr, &own, &why);
        if (hr == header_no_magic) {
            return fail(stderr,
                        "Input file <%s> does not say its size (no SGI header): give it as "
                        "toravix <horz> <vert> <infile> <outfile>\n",
                        infile);
        }
        if (hr == header_unreadable) {
            return refuse_unreadable(infile, why);
        }
        horz = own.xsize;
        vert = own.ysize;
    }
    const std::int64_t pixels = std::int64_t{horz} * vert;
    if (refuse_size(horz, vert) != 0) {
        return FAILURE;
    }
    // The header says what the file holds. A file without the magic number is read
    // as 16-bit RGB of the command line's size.
    if (sized && !read_head(in, in_st, &head)) {
        return fail(stderr, "Cannot read input file <%s>\n", infile);
    }
    sgi_layout lay{};
    const char* why = "";
    switch (check_sgi_header(head.hdr, head.got, horz, vert, &lay, &why)) {
        case sgi_fits:
            break;
        case sgi_header_short:
            return refuse_read(read_short, infile, "", horz, vert);
        case sgi_unreadable:
            return refuse_unreadable(infile, why);
        case sgi_other_format:
            return refuse_other_format(infile, why);
        case sgi_size_differs:
            return fail(stderr, "Input file <%s> holds a %dx%d frame, not %dx%d\n", infile,
                        lay.xsize, lay.ysize, horz, vert);
    }
    const std::int64_t in_size = head.size;
    // A file read by offset has a known length: a short one is refused before any
    // storage is reserved, so a huge size with a tiny file costs nothing.
    if (pixels > 0 && in_size > 0 && static_cast<std::uint64_t>(in_size) < sgi_min_bytes(lay)) {
        return refuse_read(read_short, infile, "", horz, vert);
    }
    // Every check of the output and the input has passed: only now is the hidden
    // file made (or a device or FIFO opened), so a refused run leaves nothing.
    if (!open_output(&out)) {
        if (out.rights_lost) {
            return fail(stderr, "Cannot keep the access rights of output file <%s>\n", outfile);
        }
        return fail(stderr, "Cannot open output file <%s>\n", outfile);
    }
    if (convert(in, in_st, head.hdr, lay, in_size, head.base, clip, infile, outfile) != 0) {
        return FAILURE;
    }
    close_input();
    if (!commit_output(&out)) {
        return fail(stderr, "Cannot write output file <%s>\n", outfile);
    }
    return 0;
}

// toravix --batch=LIST: every frame LIST names, each by every rule of a single run,
// one line for each that fails; a failed frame does not stop the others. 0 when
// every frame is in place. A LIST that is not whole is refused before the first
// frame.
int convert_batch(const char* name, const char* horz_text, const char* vert_text, int closed) {
    const bool dash = std::strcmp(name, "-") == 0;
    const int fd = dash ? 0 : open(name, O_RDONLY | O_CLOEXEC);
    struct stat list_st {};
    if (fd < 0 || fstat(fd, &list_st) != 0) {
        return fail(stderr, "Cannot open frame list <%s>\n", name);
    }
    // Held to the end, reachable for a leak checker, as the working storage is.
    static frame_list list{};
    std::size_t bad = 0;
    const list_result got = read_frame_list(fd, &list, &bad);
    if (!dash) {
        close(fd);
    }
    const int at = static_cast<int>(std::min<std::size_t>(bad, INT_MAX));
    switch (got) {
        case list_ok:
            break;
        case list_unreadable:
            return fail(stderr, "Cannot read frame list <%s>\n", name);
        case list_no_memory:
            return fail(stderr, "Cannot allocate storage for frame list <%s>\n", name);
        case list_odd:
            return fail(stderr, "Frame list <%s> holds an odd number of paths, %d\n", name, at);
        case list_unended:
            return fail(stderr,
                        "Frame list <%s> ends inside a path: each path ends with a NUL byte\n",
                        name);
        case list_empty_path:
            return fail(stderr, "Frame list <%s> holds an empty path, number %d\n", name, at);
    }
    // A list read from standard input leaves nothing there for a frame: one that
    // would read it, by "-" or by any name, is refused before the first frame.
    struct stat zero {};
    if (fstat(0, &zero) == 0 && zero.st_dev == list_st.st_dev && zero.st_ino == list_st.st_ino) {
        for (std::size_t i = 0; i < list.count; i += 2) {
            struct stat in {};
            if (std::strcmp(list.paths[i], "-") == 0 ||
                (stat(list.paths[i], &in) == 0 && in.st_dev == zero.st_dev &&
                 in.st_ino == zero.st_ino)) {
                return fail(stderr, "Frame list <%s> is standard input, which frame %d reads too\n",
                            name, static_cast<int>(std::min<std::size_t>(i / 2 + 1, INT_MAX)));
            }
        }
    }
    // A frame renamed into place holds the handled signals until the process ends
    // (output.h); here the next frame lets them through again, so that a signal ends
    // the batch between frames with the frame before it whole.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    int status = 0;
    for (std::size_t i = 0; i + 1 < list.count; i += 2) {
        if (convert_named(list.paths[i], list.paths[i + 1], horz_text, vert_text, closed) != 0) {
            status = FAILURE;
        }
        close_input();
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int closed = open_standard_streams();
    // toravix --launch=N [--] <command>...: the jobs of a run here, before this
    // process takes any signal for its own (its jobs get them as they were).
    if (argc >= 2 && std::strncmp(argv[1], LAUNCH, sizeof LAUNCH - 1) == 0) {
        char* end = nullptr;
        const char* n = argv[1] + sizeof LAUNCH - 1;
        errno = 0;
        const unsigned long slots = std::strtoul(n, &end, 10);
        char** command = argv + 2;
        if (*command != nullptr && std::strcmp(*command, "--") == 0) {
            ++command;
        }
        if (n[0] < '1' || n[0] > '9' || *end != '\0' || errno != 0 || slots > 65536 ||
            *command == nullptr) {
            return fail(stderr, USAGE);
        }
        return launch_jobs(slots, command);
    }
    guard_output_signals();
    // TORAVIX_CPU is judged first, before any argument: it may hold the forms to a
    // lower level.
    const char* limit = std::getenv("TORAVIX_CPU");
    if (!cpu_limit_known(limit)) {
        return fail(stderr, "TORAVIX_CPU <%s> is not baseline, avx2 or avx512\n", limit);
    }
    // --format= and --matrix=, before every other argument, in every form.
    if (take_leading_options(&argc, &argv) != 0) {
        return FAILURE;
    }
    // Each stage's form, by the CPU, once, for the run's matrix: the 8-bit float forms
    // serve BT.709 alone.
    choose_forms(limit, run.weights);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return print(USAGE, HELP);
    }
    // The forms the run's format converts by.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const form_names names = run.format->forms_named(chosen_forms);
        char forms[96];
        std::snprintf(forms, sizeof forms, "forms: matrix %s, filter %s, packer %s\n",
                      names.matrix, names.filter, names.packer);
        return print("toravix " TORAVIX_VERSION "\n", forms);
    }
    if (argc >= 2 && std::strcmp(argv[1], OUTPUT_BYTES) == 0) {
        return argc == 4 ? print_output_bytes(argv[2], argv[3]) : fail(stderr, USAGE);
    }
    // toravix --batch=LIST [<horz> <vert>]: the frames of a list, in one process.
    if (argc >= 2 && std::strncmp(argv[1], BATCH, sizeof BATCH - 1) == 0) {
        const char* list = argv[1] + sizeof BATCH - 1;
        if ((argc != 2 && argc != 4) || list[0] == '\0') {
            return fail(stderr, USAGE);
        }
        return convert_batch(list, argc == 4 ? argv[2] : nullptr, argc == 4 ? argv[3] : nullptr,
                             closed);
    }
    // toravix <horz> <vert> <infile> <outfile>, or toravix <infile> <outfile> with the
    // size taken from the SGI header.
    // In the short form, an argument that starts with '-' (but "-" itself) is taken
    // for a mistyped option, not a file: "./-name" names such a file.
    const auto option_like = [&](int i) { return argv[i][0] == '-' && argv[i][1] != '\0'; };
    if ((argc != 5 && argc != 3) || (argc == 3 && (option_like(1) || option_like(2)))) {
        return fail(stderr, USAGE);
    }
    const bool sized = argc == 5;
    return convert_named(argv[sized ? 3 : 1], argv[sized ? 4 : 2], sized ? argv[1] : nullptr,
                         sized ? argv[2] : nullptr, closed);
}
