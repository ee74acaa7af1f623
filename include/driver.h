// toravix driver: the output formats, working storage, the Clip table, the choice of
// the stages' forms, the stripe loop, the frame list and the one-line messages.
//
// Working storage is one anonymous mapping sized for one stripe of the frame (n =
// horz * rows pixels, b = the format's plane_bytes: 1 for UYVY, 2 for v210's 10-bit
// samples, one uint16_t each), zero-filled by the
// kernel and never released before exit. Every stripe reuses it:
//
//   offset   0 .. 6n       sample area: the three 16-bit planes as read (R, G, B)
//   offset  6n .. (6+b)n   Y' plane, full resolution
//   then         b n       Cb plane, full resolution
//   then         b n       Cr plane, full resolution
//
// so a stripe works in the format's work_bytes, 6 + 3b, a pixel (9 for UYVY, 12 for
// v210). The
// sample area is dead once rgb_to_ycbcr has run, so the later stages reuse it:
//
//   offset   0 .. o        output area: the stripe's packed rows, o = rows * row bytes
//                          (2n for UYVY, 128 bytes a 48 pixels or part of them for v210)
//   then         b n / 2   half-width Cb plane
//   then         b n / 2   half-width Cr plane
//
// Each region starts on a 64-byte boundary, so the offsets above are rounded up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "colour.h"
#include "input.h"
#include "output.h"

// The largest pixel count accepted: horz * vert must fit a signed 32-bit integer.
constexpr std::int64_t MAX_PIXELS = INT32_MAX;

// Rows converted at a time: as many as keep a stripe's working set (the format's
// work_bytes a pixel, see above) within STRIPE_BYTES, at least one, at most the
// frame's height. (output_format is below, with the forms it packs by.)
constexpr std::size_t STRIPE_BYTES = std::size_t{256} << 10;
struct output_format;
std::int32_t stripe_rows(std::int32_t horz, std::int32_t vert, const output_format& fmt);

// Clip covers indices -384 .. 639; CLIP_BASE is the entry that index 0 addresses.
constexpr std::size_t CLIP_SIZE = 1024;
constexpr std::size_t CLIP_BASE = 384;

// Fills a table of CLIP_SIZE bytes and returns the pointer to its index 0:
// entry i holds 0 below 0, i within 0..255, and 255 above 255.
const std::uint8_t* fill_clip(std::uint8_t* table);

// The forms of the stages (colour.h, output.h), the 8-bit ones of UYVY and the 10-bit
// ones of v210. Each stage has a table of the forms this build holds, fastest first,
// each with the CPU features it needs; the one place that chooses among them is
// choose_forms, once, at start, when TORAVIX_CPU and the leading options (--format=,
// --matrix=) are read: for each stage the first form whose features the CPU has,
// within TORAVIX_CPU's limit, and for the matrix the first that serves the run's. So
// no form runs on a CPU that lacks what it needs or on a matrix it is not right for,
// and every form is within reach of a test on a CPU that has it. All forms give the
// same bytes.
enum cpu_feature : unsigned {
    cpu_avx2 = 1u << 0,
    cpu_fma = 1u << 1,
    cpu_avx512 = 1u << 2,  // AVX-512 F, BW and VBMI, all three
};

template <typename Fn>
struct stage_form {
    const char* name;  // as toravix --version names it
    unsigned needs;    // cpu_feature bits
    Fn fn;
    // A matrix form that gives the right bytes for one matrix alone, the one its
    // constants and their error bound are derived for; null for any matrix (and for
    // the other stages).
    const matrix_weights* only = nullptr;
};

// The float forms serve BT.709 alone; every other matrix takes the double forms, the
// same bytes on every CPU.
inline constexpr stage_form<matrix_row_fn> MATRIX_FORMS[] = {
#if defined(__x86_64__)
    {"avx512", cpu_avx512 | cpu_avx2 | cpu_fma, matrix_row_avx512, &REC_709},
    {"avx2+fma", cpu_avx2 | cpu_fma, matrix_row_fma, &REC_709},
    {"avx2", cpu_avx2, matrix_row_avx2},
#endif
    {"baseline", 0, matrix_row_baseline},
};
inline constexpr stage_form<filter_interior_fn> FILTER_FORMS[] = {
#if defined(__x86_64__)
    {"avx512", cpu_avx512 | cpu_avx2, filter_interior_avx512},
    {"avx2", cpu_avx2, filter_interior_avx2},
#endif
    {"baseline", 0, filter_interior_baseline},
};
inline constexpr stage_form<pack_pairs_fn> PACKER_FORMS[] = {
#if defined(__x86_64__)
    {"avx512", cpu_avx512, pack_pairs_avx512},
#endif
    {"baseline", 0, pack_pairs_baseline},
};

// The 10-bit stages of v210. The float forms of the 10-bit matrix serve BT.709, BT.601
// and BT.2020 (colour.h), the double form any other weights.
inline constexpr stage_form<matrix10_row_fn> MATRIX10_FORMS[] = {
#if defined(__x86_64__)
    {"avx512", cpu_avx512 | cpu_avx2 | cpu_fma, matrix10_row_avx512},
    {"avx2+fma", cpu_avx2 | cpu_fma, matrix10_row_fma},
    {"avx2", cpu_avx2, matrix10_row_avx2},
#endif
    {"baseline", 0, matrix10_row_baseline},
};
inline constexpr stage_form<filter_interior_10bit_fn> FILTER_10BIT_FORMS[] = {
#if defined(__x86_64__)
    {"avx512", cpu_avx512 | cpu_avx2, filter_interior_10bit_avx512},
    {"avx2", cpu_avx2, filter_interior_10bit_avx2},
#endif
    {"baseline", 0, filter_interior_10bit_baseline},
};
inline constexpr stage_form<pack_v210_row_fn> V210_PACKER_FORMS[] = {
#if defined(__x86_64__)
    {"avx2", cpu_avx2, pack_v210_row_avx2},
#endif
    {"baseline", 0, pack_v210_row_baseline},
};

// One form of each stage of each depth.
struct stage_forms {
    stage_form<matrix_row_fn> matrix;
    stage_form<filter_interior_fn> filter;
    stage_form<pack_pairs_fn> packer;
    stage_form<matrix10_row_fn> matrix10;
    stage_form<filter_interior_10bit_fn> filter10;
    stage_form<pack_v210_row_fn> packer10;
};

// The names of the forms a format's stripes run, as --version gives them.
struct form_names {
    const char* matrix;
    const char* filter;
    const char* packer;
};

// A stripe's stages at the format's depth, by the forms `f` holds: the matrix with the
// weights k from the sample area into the full planes, the chroma filter into the
// half planes, the packer into the output area (`rows` rows of horz pixels, the
// storage laid out as above). And the names of those forms.
struct frame_storage;
using convert_stripe_fn = void (*)(const frame_storage& st, std::int32_t horz, std::int32_t rows,
                                   const matrix_weights& k, const std::uint8_t* clip,
                                   const stage_forms& f);
using form_names_fn = form_names (*)(const stage_forms& f);
void convert_stripe_uyvy(const frame_storage& st, std::int32_t horz, std::int32_t rows,
                         const matrix_weights& k, const std::uint8_t* clip, const stage_forms& f);
void convert_stripe_v210(const frame_storage& st, std::int32_t horz, std::int32_t rows,
                         const matrix_weights& k, const std::uint8_t* clip, const stage_forms& f);
form_names form_names_8bit(const stage_forms& f);
form_names form_names_10bit(const stage_forms& f);

// An output format: what sizes, checks and names its files, for the driver, the
// storage, the command line and the docs (tests/test_docs.cpp holds the docs'
// figures to it). A row is its pixels in groups of group_pixels, each group_bytes
// long (a last group short of pixels is packed whole), then zero bytes up to a
// multiple of row_align; the frame is vert such rows, with no header.
struct output_format {
    const char* name;           // its name, as the outputs' extension has it
    int depth;                  // bits of each Y', Cb and Cr sample in the file
    std::size_t plane_bytes;    // bytes of a sample of the working planes
    std::int32_t group_pixels;  // pixels packed together
    std::size_t group_bytes;    // their bytes
    std::size_t row_align;      // a row's length is a multiple of it
    std::size_t work_bytes;     // working storage a pixel of a stripe (see above)
    convert_stripe_fn stages;   // the matrix, the filter and the packer of a stripe
    form_names_fn forms_named;  // the names of their forms
};

// UYVY: pairs of pixels in 4 bytes, Cb Y' Cr Y' (output.h), 8 bits, no padding.
// v210: six pixels in 16 bytes (four 32-bit words), 10 bits, rows padded to 128
// bytes (output.h). The first is the default; --format= names them.
inline constexpr output_format OUTPUT_FORMATS[] = {
    {"uyvy", 8, 1, 2, 4, 1, 9, convert_stripe_uyvy, form_names_8bit},
    {"v210", 10, 2, 6, 16, 128, 12, convert_stripe_v210, form_names_10bit},
};
inline constexpr const output_format& UYVY = OUTPUT_FORMATS[0];
inline constexpr const output_format& V210 = OUTPUT_FORMATS[1];

// The bytes of one output row of horz pixels, padding included, and of a whole
// frame. horz and vert are within MAX_PIXELS, so neither overflows.
constexpr std::size_t output_row_bytes(const output_format& fmt, std::int32_t horz) {
    const auto groups =
        (static_cast<std::size_t>(horz) + static_cast<std::size_t>(fmt.group_pixels) - 1) /
        static_cast<std::size_t>(fmt.group_pixels);
    return (groups * fmt.group_bytes + fmt.row_align - 1) / fmt.row_align * fmt.row_align;
}
constexpr std::uint64_t output_frame_bytes(const output_format& fmt, std::int32_t horz,
                                           std::int32_t vert) {
    return std::uint64_t{output_row_bytes(fmt, horz)} * static_cast<std::uint64_t>(vert);
}

// What every frame of a run is converted to, fixed before the first one: the output
// format and the matrix.
struct conversion {
    const output_format* format;
    matrix_weights weights;
};
inline constexpr conversion DEFAULT_CONVERSION = {&UYVY, REC_709};

// The features of this CPU that the forms need (none off x86-64).
unsigned cpu_features();

// The features a level of TORAVIX_CPU leaves: "baseline" none, "avx2" AVX2 and FMA,
// "avx512" all. False for any other name.
bool cpu_level_features(const char* level, unsigned* features);

// For each stage the first form of its table that `features` run, for the matrix k.
stage_forms forms_for(unsigned features, const matrix_weights& k = REC_709);

// The forms the stripe loop (convert_frame) runs: the baseline's until choose_forms.
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers): constinit, so never dynamic
extern constinit stage_forms chosen_forms;

// Whether `limit` is one choose_forms takes: null, empty or a level as above.
bool cpu_limit_known(const char* limit);

// Sets chosen_forms to what this CPU runs within `limit`, a level as above (null or
// empty: no limit), for the matrix k. False, leaving chosen_forms as it was, for a
// limit that names no level.
bool choose_forms(const char* limit, const matrix_weights& k = REC_709);

// Opens /dev/null on any of fd 0, 1 and 2 that is closed at start, so that no file
// the run opens takes a standard stream's number: a message meant for fd 2 must
// never land in the frame file. A closed fd 1 gets a pipe that no one reads instead,
// so that nothing written there looks delivered. Returns the numbers that were
// closed, as the bits 1 << fd: a stream closed at start stays unusable for output
// (bit 1 goes to decide_output, where a frame meant for it is made to fail).
int open_standard_streams();

// toravix --launch=N [--] <command> [<argument>...]: the jobs of a run here. Reads
// jobs from standard input, each two paths ended by a NUL byte: its input and its
// messages file. Runs command for each, in order, at most N at once, a job the
// moment a slot is free: standard input the input, standard output and error the
// messages file (made anew), fd 3 a copy of standard output held until the job
// ends (a reader of the lines sees their end only once no job is left), the
// caller's signals as they were. On standard output a line "b K" as the K-th job
// starts and "e K STATUS" as it ends (its exit status, or 128 + the signal that
// ended it; 126 for a job that could not start, 127 for a command not found, each
// with its line in the messages file). SIGINT, SIGTERM or SIGHUP starts no further
// job: the running ones are waited for and said, and the process then ends by that
// signal. Nor does a job start once the lines' reader is gone. Returns 0 when every
// job ended with 0, else -1.
int launch_jobs(unsigned long slots, char* const* command);

// Decimal parse of a size argument: leading white space (space, 0x09..0x0D), one
// optional sign directly before the digits, digits up to the first non-digit,
// accumulated with 32-bit wrap-around. No digits gives 0. Never fails.
std::int32_t parse_size(const char* text);

// The paths of a batch: infile and outfile, alternating, each ended by a NUL byte in
// the list as read (`bytes`); `paths` points at each. Malloc'ed by read_frame_list.
struct frame_list {
    char* bytes;
    std::size_t len;
    const char** paths;
    std::size_t count;
};

enum list_result {
    list_ok,
    list_unreadable,  // a read failed
    list_no_memory,
    list_odd,         // an odd number of paths (`bad`: how many)
    list_unended,     // the last path has no NUL byte after it
    list_empty_path,  // `bad`: which path, from 1
};

// Reads `fd` to its end as a frame list into `list` (whose earlier contents it
// frees), and judges it whole: an even number of paths, the last one ended, none
// empty. Nothing, 0 bytes, is a list of no frames.
list_result read_frame_list(int fd, frame_list* list, std::size_t* bad);

// The working storage of one frame, carved out of one mapping as laid out above.
struct frame_storage {
    std::uint8_t* samples;
    std::uint8_t* y;
    std::uint8_t* cb;
    std::uint8_t* cr;
    std::uint8_t* out;
    std::uint8_t* half_cb;
    std::uint8_t* half_cr;
    void* map;  // the whole mapping, for release_storage
    std::size_t map_len;
    // The bytes it is laid out for: the sample area, each full plane, the output
    // area and each half plane; all 0 for none.
    std::size_t sample_room, plane_room, out_room, half_room;
};

// Reserves the storage for a stripe of `rows` rows of horz pixels in the format
// `fmt` (huge pages where the kernel offers them), or keeps what `st` holds when
// each of its regions is large enough: frames converted one after another in one
// process take a new mapping only for a stripe larger than every one before. `st`
// is zero-initialised or from an earlier call. Returns false, with nothing held,
// when the memory cannot be had.
bool reserve_storage(std::int32_t horz, std::int32_t rows, const output_format& fmt,
                     frame_storage* st);

// Unmaps the storage. The program never calls it (the exit releases everything);
// a harness that converts frame after frame in one process does.
void release_storage(frame_storage* st);

// Room for a whole packed frame (output_frame_bytes), for an output that cannot be
// written by offset: the frame is held until every stripe has converted. Kept for
// the next frame as reserve_storage keeps its storage.
struct frame_hold {
    std::uint8_t* data;
    std::size_t room;  // bytes
};
// Null when the memory cannot be had.
std::uint8_t* reserve_frame(std::size_t bytes, frame_hold* hold);

// Where converted stripes go: written at their offset in `fd` (a file that takes
// pwrite), or, when `frame` is set, copied to their offset there.
struct frame_sink {
    int fd;
    std::uint8_t* frame;
};

struct convert_result {
    read_result read;  // read_ok, or why the input stopped the frame
    bool written;      // false when a write failed
};

// Converts the frame of `rd` stripe by stripe, `stripe` rows at a time, in the order
// rows are read (first_stripe): as the file stores them, from the bottom of the
// picture upward. A stripe's output rows, top to bottom within it, go to their
// own place in `sink`. Stops at the first stripe that does not read (`why` names the
// damage) or does not write.
// The storage is reserve_storage's for `stripe` rows in run.format.
convert_result convert_frame(const sgi_reader& rd, const sgi_layout& lay, std::int32_t stripe,
                             const frame_storage& st, const std::uint8_t* clip,
                             const conversion& run, const frame_sink& sink, char* why,
                             std::size_t why_len);

// One argument of a message: a name for %s, or an int for %d.
struct message_arg {
    const char* text;  // %s: the name; null for a %d
    int number;        // %d
};

inline message_arg message_arg_of(const char* text) { return {text, 0}; }
inline message_arg message_arg_of(int number) { return {nullptr, number}; }

// Not constexpr: a format that message_format's check reaches it with does not compile.
inline void message_format_holds_a_conversion_other_than_its_argument() {}

// The conversion a message prints for an argument of type T: 's', 'd', or 0 for none.
template <typename T>
consteval char message_conversion() {
    if constexpr (std::is_same_v<T, int>) {
        return 'd';
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        return 's';
    } else {
        return '\0';
    }
}

// A message's format, checked where it is compiled against the arguments that follow
// it: text, and for each argument in turn %s for a name (const char*) or %d for an
// int; no other conversion (not %zu, %x, %%, nor a lone %), none too many or too few.
template <typename... Args>
struct message_format {
    const char* text;
    // NOLINTNEXTLINE(google-explicit-constructor): taken from a string literal
    consteval message_format(const char* fmt) : text(fmt) {
        constexpr char want[] = {message_conversion<Args>()..., '\0'};
        std::size_t n = 0;
        for (const char* f = fmt; *f != '\0'; ++f) {
            if (*f == '%') {
                if (n == sizeof...(Args) || want[n] == '\0' || f[1] != want[n]) {
                    message_format_holds_a_conversion_other_than_its_argument();
                }
                ++f;
                ++n;
            }
        }
        if (n != sizeof...(Args)) {
            message_format_holds_a_conversion_other_than_its_argument();
        }
    }
};

// Prints a message to `stream` in one write where it fits: `fmt` holds text, %d for
// an int and %s for a name, `count` of them, taken from `args` in order. A name's
// control bytes (0x01 to 0x1f, 0x7f) are written as escapes (\n, \t, \r, \033,
// else \xhh) and a backslash as \\, every other byte as given, so that the message
// stays one line whatever bytes a file name holds.
void write_message_args(std::FILE* stream, const char* fmt, const message_arg* args,
                        std::size_t count);

// write_message(stderr, "Cannot open input file <%s>\n", infile): the format checked
// against the arguments when it is compiled.
template <typename... Args>
void write_message(std::FILE* stream, message_format<std::type_identity_t<Args>...> fmt,
                   Args... args) {
    const message_arg list[] = {message_arg_of(args)..., {nullptr, 0}};
    write_message_args(stream, fmt.text, list, sizeof...(Args));
}
