// The built program driven through its command line: arguments, sizes, files, and
// whole frames compared with the in-memory reference conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cpu_flags.h"
#include "every_colour.h"
#include "fixture.h"
#include "image_heads.h"
#include "process.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
#endif
#ifndef TORAVIX_SAMPLE
#error "TORAVIX_SAMPLE must name the sample frame, examples/bars.sgi"
#endif

namespace {

constexpr int W = 24;
constexpr int H = 6;

// The limit put on the child's address space in the table: a frame that is refused
// for its input's length must be refused before its storage (9 bytes a pixel) is
// reserved, which for 40000 x 40000 is 14 GB. Under AddressSanitizer the cap is off
// and only the messages count.
constexpr rlim_t TABLE_AS_LIMIT = UNDER_ASAN ? 0 : rlim_t{1} << 30;

enum prep_kind { regular, directory, symlink_to, hardlink_to };

// A file made before the run; `data` for a regular file, `target` for links.
struct prep {
    prep_kind kind;
    std::string name;
    const bytes* data = nullptr;
    std::string target = {};
};

// A file's exact bytes afterwards; `w` is the frame width used to name the pixel
// of a difference in an output file.
struct expect_bytes {
    std::string name;
    const bytes* data;
    int w = W;
};

struct cli_case {
    std::string label;
    std::vector<std::string> args;  // "$D" stands for the scratch directory
    std::vector<prep> files;        // besides in.sgi, the W x H frame, always there
    const bytes* stdin_data;        // fed through a pipe when not null
    std::string out, err;           // exact stdout and stderr, "$D" as above
    int status;
    std::vector<std::pair<std::string, long long>> sizes;       // -1: must not exist
    std::vector<expect_bytes> contents;                          // exact bytes afterwards
};

// What --version prints under this test's own environment (TORAVIX_CPU included).
std::string version_text() {
    const stage_forms before = chosen_forms;
    EXPECT_TRUE(choose_forms(std::getenv("TORAVIX_CPU")));
    const stage_forms f = chosen_forms;
    chosen_forms = before;
    return std::string("toravix " TORAVIX_VERSION "\nforms: matrix ") + f.matrix.name +
           ", filter " + f.filter.name + ", packer " + f.packer.name + "\n";
}

TEST(CommandLine, ArgumentsSizesAndFiles) {
    const std::vector<rgb16> px = random_pixels(W, H, 11);
    const bytes plain = sgi_file(W, H, px);
    const bytes ref = convert_whole_frame(plain, W, H, true);
    constexpr long long n2 = 2LL * W * H;

    // A 4th plane and trailing bytes, all noise, after the three planes.
    bytes alpha = sgi_file(W, H, px, 2 * W * H + 37);
    for (std::size_t i = plain.size(); i < alpha.size(); ++i) {
        alpha[i] = static_cast<std::uint8_t>(i * 97 + 5);
    }
    // A header that claims RLE, 8 bits, 640 x 480 x 4 and carries junk in the fields
    // that do not matter (sample range, name, the unused tail).
    bytes other_header = plain;
    for (std::size_t i = 12; i < 512; ++i) {
        if (i < 104 || i >= 108) {
            other_header[i] = static_cast<std::uint8_t>(0xff - i);
        }
    }
    const std::uint8_t claims[] = {0x01, 0xda, 1, 1, 0, 3, 640 >> 8, 640 & 255, 480 >> 8, 480 & 255, 0, 4};
    std::copy(std::begin(claims), std::end(claims), other_header.begin());
    // The same frame without the magic number: read by the command line's size alone.
    bytes no_magic = plain;
    no_magic[0] = 0;
    no_magic[1] = 0;
    // Headers of layouts toravix cannot read: one field changed each.
    const auto with = [&plain](std::size_t at, std::vector<std::uint8_t> field) {
        bytes f = plain;
        std::copy(field.begin(), field.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
        return f;
    };
    const bytes storage2 = with(2, {2});
    const bytes odd_width = with(6, {0, 23});
    const bytes bpc3 = with(3, {3});
    const bytes bpc0 = with(3, {0});
    const bytes cmap = with(104, {0, 0, 0, 3});
    const bytes dim4 = with(4, {0, 4});
    const bytes z0 = with(10, {0, 0});
    const bytes short_one(plain.begin(), plain.end() - 1);
    const bytes tiny(600, 0x42);
    const bytes below_header(100, 0x42);
    const bytes empty;
    const bytes stale(5000, 0xaa);

    const std::vector<rgb16> px720 = random_pixels(720, 2, 12);
    const bytes in720 = sgi_file(720, 2, px720);
    const bytes ref720 = convert_whole_frame(in720, 720, 2, true);
    const bytes in2x1 = sgi_file(2, 1, {rgb8(255, 0, 0, 0x81), rgb8(0, 0, 255, 0x7f)});
    const bytes ref2x1 = convert_whole_frame(in2x1, 2, 1, true);
    const bytes in4x5 = sgi_file(4, 5, random_pixels(4, 5, 13));
    const bytes ref4x5 = convert_whole_frame(in4x5, 4, 5, true);

    const std::string usage = "usage: toravix <horz> <vert> <infile> <outfile>\n";
    const std::string help =
        usage +
        "       toravix <infile> <outfile>\n"
        "       toravix --batch=<list> [<horz> <vert>]\n"
        "       toravix --output-bytes <horz> <vert>\n"
        "       toravix --launch=<n> [--] <command> [<argument>...]\n"
        "       toravix [--format=<format>] [--matrix=<matrix>] ... (first, in any order,\n"
        "               before the arguments of any of these)\n"
        "  horz     frame width in pixels, even (without horz and vert: the SGI header's size)\n"
        "  vert     frame height in pixels\n"
        "  infile   SGI frame: RLE or verbatim, 8 or 16 bits, grey, RGB or RGBA; - for standard "
        "input\n"
        "  outfile  headerless 4:2:2 frame, replaced only when whole; - for standard output\n"
        "  list     a file, or - for standard input, of infile and outfile paths, alternating,\n"
        "           each ended by a NUL byte: find shot -name '*.sgi' -printf '%p\\0%p.uyvy\\0'\n"
        "  --output-bytes  prints the length in bytes of the output file of a horz x vert frame\n"
        "  --launch  runs command, n at once, for each job of standard input (its input and\n"
        "           messages file, each ended by a NUL byte); a line as each starts and ends\n"
        "  format   the output: uyvy (8-bit UYVY, the default) or v210 (10-bit, rows of 128 "
        "bytes)\n"
        "  matrix   the luma weights: bt709 (the default), bt601 or bt2020 (non-constant "
        "luminance)\n";
    const std::string ref_text(ref.begin(), ref.end());
    const std::string long_name(250, 'f');
    const std::string in = "$D/in.sgi";
    const std::string out = "$D/out.uyvy";
    const std::string nm = "$D/nomagic.sgi";
    const std::vector<std::pair<std::string, long long>> no_out{{"out.uyvy", -1}};
    const std::vector<std::pair<std::string, long long>> empty_out{{"out.uyvy", 0}};
    const std::vector<expect_bytes> in_kept{{"in.sgi", &plain}};
    const std::vector<expect_bytes> out_ref{{"out.uyvy", &ref}};

    const auto no_size = [](const std::string& file) {
        return "Input file <" + file +
               "> does not say its size (no SGI header): give it as toravix <horz> <vert> "
               "<infile> <outfile>\n";
    };
    const cli_case table[] = {
        // Argument count: nothing is opened or created.
        {"no arguments", {}, {}, nullptr, "", usage, 255, {}, {}},
        {"--help", {"--help"}, {}, nullptr, help, "", 0, {}, {}},
        {"-h", {"-h"}, {}, nullptr, help, "", 0, {}, {}},
        {"--version", {"--version"}, {}, nullptr, version_text(), "", 0, {}, {}},
        {"--help and another argument", {"--help", "x"}, {}, nullptr, "", usage, 255, {}, {}},
        {"--version and two more", {"--version", "6", in}, {}, nullptr, "", usage, 255, {}, {}},
        {"one other argument", {"--frame"}, {}, nullptr, "", usage, 255, {}, {}},
        // The length of an output file, sizes parsed and judged as a conversion's.
        {"--output-bytes", {"--output-bytes", "1920", "1080"}, {}, nullptr, "4147200\n", "", 0,
         {}, {}},
        {"--output-bytes of no pixels", {"--output-bytes", "0", "0"}, {}, nullptr, "0\n", "", 0,
         {}, {}},
        {"--output-bytes of sizes that parse", {"--output-bytes", " +24", "6x"}, {}, nullptr,
         "288\n", "", 0, {}, {}},
        {"--output-bytes past 32 bits", {"--output-bytes", "2", "1073741823"}, {}, nullptr,
         "4294967292\n", "", 0, {}, {}},
        {"--output-bytes of an odd width", {"--output-bytes", "23", "6"}, {}, nullptr, "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n", 255, {}, {}},
        {"--output-bytes out of range", {"--output-bytes", "65536", "32768"}, {}, nullptr, "",
         "Frame size 65536x32768 is out of range\n", 255, {}, {}},
        {"--output-bytes of a negative size", {"--output-bytes", "24", "-6"}, {}, nullptr, "",
         "Frame size 24x-6 is out of range\n", 255, {}, {}},
        {"--output-bytes and one size", {"--output-bytes", "24"}, {}, nullptr, "", usage, 255, {},
         {}},
        {"--output-bytes and three", {"--output-bytes", "24", "6", in}, {}, nullptr, "", usage, 255,
         {}, {}},
        {"3 arguments", {"24", in, out}, {}, nullptr, "", usage, 255, no_out, {}},
        {"5 arguments",
         {"24", "6", in, out, "$D/extra"},
         {},
         nullptr,
         "",
         usage,
         255,
         {{"out.uyvy", -1}, {"extra", -1}},
         {}},

        // The short form takes the size from the header; a file without one cannot
        // say its size. Arguments that look like options are a usage error.
        {"two arguments", {in, out}, {}, nullptr, "", "", 0, {}, out_ref},
        {"two arguments, from standard input", {"-", out}, {}, &plain, "", "", 0, {}, out_ref},
        {"two arguments, no magic number",
         {nm, out},
         {{regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         no_size(nm),
         255,
         no_out,
         {}},
        {"two arguments, a file shorter than a header",
         {"$D/e.sgi", out},
         {{regular, "e.sgi", &below_header}},
         nullptr,
         "",
         no_size("$D/e.sgi"),
         255,
         no_out,
         {}},
        {"two arguments, a layout toravix cannot read",
         {"$D/x.sgi", out},
         {{regular, "x.sgi", &storage2}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: its storage is neither "
         "verbatim nor RLE\n",
         255,
         no_out,
         {}},
        {"two arguments, the header's width odd",
         {"$D/odd.sgi", out},
         {{regular, "odd.sgi", &odd_width}},
         nullptr,
         "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n",
         255,
         no_out,
         {}},
        {"two arguments, one like an option", {in, "-o"}, {}, nullptr, "", usage, 255, {}, {}},

        // Files that cannot be opened, read or written.
        {"missing input",
         {"24", "6", "$D/none.sgi", out},
         {},
         nullptr,
         "",
         "Cannot open input file <$D/none.sgi>\n",
         255,
         no_out,
         {}},
        {"output in a missing folder",
         {"24", "6", in, "$D/nowhere/out.uyvy"},
         {},
         nullptr,
         "",
         "Cannot open output file <$D/nowhere/out.uyvy>\n",
         255,
         {},
         in_kept},
        {"output is a folder",
         {"24", "6", in, "$D/sub"},
         {{directory, "sub"}},
         nullptr,
         "",
         "Cannot open output file <$D/sub>\n",
         255,
         {},
         in_kept},
        {"both paths bad",
         {"24", "6", "$D/none.sgi", "$D/nowhere/out.uyvy"},
         {},
         nullptr,
         "",
         "Cannot open input file <$D/none.sgi>\n",
         255,
         {},
         {}},
        {"input is a folder",
         {"24", "6", "$D/sub", out},
         {{directory, "sub"}},
         nullptr,
         "",
         "Cannot read input file <$D/sub>\n",
         255,
         no_out,
         {}},
        {"output is /dev/full",
         {"24", "6", in, "/dev/full"},
         {},
         nullptr,
         "",
         "Cannot write output file </dev/full>\n",
         255,
         {},
         in_kept},
        {"output's folder is a file",
         {"24", "6", in, "$D/in.sgi/out.uyvy"},
         {},
         nullptr,
         "",
         "Cannot open output file <$D/in.sgi/out.uyvy>\n",
         255,
         {},
         in_kept},
        {"output is an empty name",
         {"24", "6", in, ""},
         {},
         nullptr,
         "",
         "Cannot open output file <>\n",
         255,
         {},
         in_kept},

        // The output names the input: refused before a byte of it is lost.
        {"output is the input",
         {"24", "6", in, in},
         {},
         nullptr,
         "",
         "Output file <$D/in.sgi> is the input file\n",
         255,
         {},
         in_kept},
        {"output is a symlink to the input",
         {"24", "6", in, "$D/link.sgi"},
         {{symlink_to, "link.sgi", nullptr, "in.sgi"}},
         nullptr,
         "",
         "Output file <$D/link.sgi> is the input file\n",
         255,
         {},
         in_kept},
        {"output is a hard link to the input",
         {"24", "6", in, "$D/hard.sgi"},
         {{hardlink_to, "hard.sgi", nullptr, "$D/in.sgi"}},
         nullptr,
         "",
         "Output file <$D/hard.sgi> is the input file\n",
         255,
         {},
         in_kept},
        {"input through a symlink",
         {"24", "6", "$D/link.sgi", out},
         {{symlink_to, "link.sgi", nullptr, "in.sgi"}},
         nullptr,
         "",
         "",
         0,
         {},
         out_ref},
        {"output is the input pipe",
         {"24", "6", "/dev/stdin", "/dev/stdin"},
         {},
         &plain,
         "",
         "Output file </dev/stdin> is the input file\n",
         255,
         {},
         {}},
        {"output is the input pipe, as -",
         {"24", "6", "-", "/dev/stdin"},
         {},
         &plain,
         "",
         "Output file </dev/stdin> is the input file\n",
         255,
         {},
         {}},
        {"/dev/null as both", {"0", "6", "/dev/null", "/dev/null"}, {}, nullptr, "", "", 0, {}, {}},

        // Standard streams: "-", and names of the file open as standard output.
        {"- as input", {"24", "6", "-", out}, {}, &plain, "", "", 0, {{"-", -1}}, out_ref},
        {"- as output", {"24", "6", in, "-"}, {}, nullptr, ref_text, "", 0, {{"-", -1}}, in_kept},
        {"- both ways", {"24", "6", "-", "-"}, {}, &plain, ref_text, "", 0, {{"-", -1}}, {}},
        {"/dev/stdout as output",
         {"24", "6", in, "/dev/stdout"},
         {},
         nullptr,
         ref_text,
         "",
         0,
         {},
         {}},
        {"/dev/fd/1 as output", {"24", "6", in, "/dev/fd/1"}, {}, nullptr, ref_text, "", 0, {}, {}},
        {"- as output, a refusal writes nothing",
         {"23", "6", in, "-"},
         {},
         nullptr,
         "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n",
         255,
         {{"-", -1}},
         {}},
        {"- as input, too short",
         {"24", "6", "-", out},
         {},
         &short_one,
         "",
         "Input file <-> is too short for a 24x6 frame\n",
         255,
         no_out,
         {}},

        // A regular output is replaced whole by a rename: links and names.
        {"output through a dangling symlink",
         {"24", "6", in, out},
         {{symlink_to, "out.uyvy", nullptr, "new.uyvy"}},
         nullptr,
         "",
         "",
         0,
         {},
         {{"new.uyvy", &ref}}},
        {"a refusal through a symlink keeps its target",
         {"23", "6", in, out},
         {{regular, "real.uyvy", &stale}, {symlink_to, "out.uyvy", nullptr, "real.uyvy"}},
         nullptr,
         "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n",
         255,
         {},
         {{"real.uyvy", &stale}}},
        {"another hard link keeps the old frame",
         {"24", "6", in, out},
         {{regular, "old.uyvy", &stale}, {hardlink_to, "out.uyvy", nullptr, "$D/old.uyvy"}},
         nullptr,
         "",
         "",
         0,
         {},
         {{"out.uyvy", &ref}, {"old.uyvy", &stale}}},
        {"a 250-byte output name",
         {"24", "6", in, "$D/" + long_name},
         {},
         nullptr,
         "",
         "",
         0,
         {},
         {{long_name, &ref}}},

        // Successful conversions.
        {"plain frame", {"24", "6", in, out}, {}, nullptr, "", "", 0, {{"out.uyvy", n2}}, out_ref},
        {"4th plane and trailing bytes",
         {"24", "6", "$D/alpha.sgi", out},
         {{regular, "alpha.sgi", &alpha}},
         nullptr,
         "",
         "",
         0,
         {},
         out_ref},
        {"no magic number: the command line's size",
         {"24", "6", "$D/nomagic.sgi", out},
         {{regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         "",
         0,
         {},
         out_ref},

        // The header's size must be the command line's, at any size.
        {"header claims other dimensions",
         {"24", "6", "$D/other.sgi", out},
         {{regular, "other.sgi", &other_header}},
         nullptr,
         "",
         "Input file <$D/other.sgi> holds a 640x480 frame, not 24x6\n",
         255,
         {},
         {}},
        {"smaller size than the file's",
         {"12", "6", in, out},
         {},
         nullptr,
         "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 12x6\n",
         255,
         {},
         in_kept},
        {"width and height swapped",
         {"6", "24", in, out},
         {},
         nullptr,
         "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 6x24\n",
         255,
         {},
         {}},
        {"one more row than the file holds",
         {"24", "7", in, out},
         {},
         nullptr,
         "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 24x7\n",
         255,
         {},
         {}},
        {"an empty size argument is 0",
         {"", "6", in, out},
         {},
         nullptr,
         "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 0x6\n",
         255,
         {},
         {}},
        {"letters are 0, and 0 is checked too",
         {"abc", "6", in, out},
         {},
         nullptr,
         "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 0x6\n",
         255,
         {},
         in_kept},
        {"size differs through a pipe",
         {"24", "5", "/dev/stdin", out},
         {},
         &plain,
         "",
         "Input file </dev/stdin> holds a 24x6 frame, not 24x5\n",
         255,
         {},
         {}},

        // Layouts that are not read.
        {"storage 2",
         {"24", "6", "$D/x.sgi", out},
         {{regular, "x.sgi", &storage2}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: its storage is neither "
         "verbatim nor RLE\n",
         255,
         {},
         {}},
        {"3 bytes per sample",
         {"24", "6", "$D/x.sgi", out},
         {{regular, "x.sgi", &bpc3}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: its samples are neither 8 "
         "nor 16 bits\n",
         255,
         {},
         {}},
        {"0 bytes per sample",
         {"24", "6", "$D/x.sgi", out},
         {{regular, "x.sgi", &bpc0}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: its samples are neither 8 "
         "nor 16 bits\n",
         255,
         {},
         {}},
        {"a colour map",
         {"24", "6", "$D/x.sgi", out},
         {{regular, "x.sgi", &cmap}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: it holds a colour map or "
         "indices, not colours\n",
         255,
         {},
         {}},
        {"dimension 4",
         {"24", "6", "$D/x.sgi", out},
         {{regular, "x.sgi", &dim4}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: its dimension is not 1, 2 or "
         "3\n",
         255,
         {},
         {}},
        {"no channels",
         {"24", "6", "$D/x.sgi", out},
         {{regular, "x.sgi", &z0}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: it has no channels\n",
         255,
         {},
         {}},
        {"unreadable before the size",
         {"12", "6", "$D/x.sgi", out},
         {{regular, "x.sgi", &cmap}},
         nullptr,
         "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: it holds a colour map or "
         "indices, not colours\n",
         255,
         {},
         {}},
        {"longer output file is truncated",
         {"24", "6", in, out},
         {{regular, "out.uyvy", &stale}},
         nullptr,
         "",
         "",
         0,
         {{"out.uyvy", n2}},
         out_ref},
        {"through a pipe", {"24", "6", "/dev/stdin", out}, {}, &plain, "", "", 0, {}, out_ref},
        {"through a pipe with trailing bytes",
         {"24", "6", "/dev/stdin", out},
         {},
         &alpha,
         "",
         "",
         0,
         {},
         out_ref},
        {"smallest frame, 2 x 1",
         {"2", "1", "$D/two.sgi", out},
         {{regular, "two.sgi", &in2x1}},
         nullptr,
         "",
         "",
         0,
         {},
         {{"out.uyvy", &ref2x1, 2}}},
        {"4 x 5, odd height",
         {"4", "5", "$D/four.sgi", out},
         {{regular, "four.sgi", &in4x5}},
         nullptr,
         "",
         "",
         0,
         {},
         {{"out.uyvy", &ref4x5, 4}}},

        // Lenient sizes.
        {"720",
         {"720", "2", "$D/w720.sgi", out},
         {{regular, "w720.sgi", &in720}},
         nullptr,
         "",
         "",
         0,
         {},
         {{"out.uyvy", &ref720, 720}}},
        {"\" \\t720x\" is 720",
         {" \t720x", "2", "$D/w720.sgi", out},
         {{regular, "w720.sgi", &in720}},
         nullptr,
         "",
         "",
         0,
         {},
         {{"out.uyvy", &ref720, 720}}},
        {"\"+720\" is 720",
         {"+720", "\n2", "$D/w720.sgi", out},
         {{regular, "w720.sgi", &in720}},
         nullptr,
         "",
         "",
         0,
         {},
         {{"out.uyvy", &ref720, 720}}},
        {"letters are 0",
         {"abc", "6", nm, out},
         {{regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         "",
         0,
         empty_out,
         {}},
        {"width 0",
         {"0", "6", nm, out},
         {{regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         "",
         0,
         empty_out,
         {}},
        {"height 0, empty input",
         {"24", "0", "$D/empty.sgi", out},
         {{regular, "empty.sgi", &empty}},
         nullptr,
         "",
         "",
         0,
         empty_out,
         {}},
        {"width 0 truncates a longer output",
         {"0", "6", nm, out},
         {{regular, "out.uyvy", &stale}, {regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         "",
         0,
         empty_out,
         {}},
        {"\"- 5\" is 0",
         {"- 5", "6", nm, out},
         {{regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         "",
         0,
         empty_out,
         {}},
        {"\"4294967296\" wraps to 0",
         {"4294967296", "6", nm, out},
         {{regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         "",
         0,
         empty_out,
         {}},
        {"\"4294967320\" wraps to 24",
         {"4294967320", "6", in, out},
         {},
         nullptr,
         "",
         "",
         0,
         {},
         out_ref},

        // Range, then odd width.
        {"negative width",
         {"-2", "6", in, out},
         {},
         nullptr,
         "",
         "Frame size -2x6 is out of range\n",
         255,
         no_out,
         {}},
        {"negative height",
         {"24", "-6", in, out},
         {},
         nullptr,
         "",
         "Frame size 24x-6 is out of range\n",
         255,
         no_out,
         {}},
        {"\"2147483648\" wraps negative",
         {"2147483648", "1", in, out},
         {},
         nullptr,
         "",
         "Frame size -2147483648x1 is out of range\n",
         255,
         no_out,
         {}},
        {"2^31 pixels",
         {"65536", "32768", in, out},
         {},
         nullptr,
         "",
         "Frame size 65536x32768 is out of range\n",
         255,
         no_out,
         {}},
        {"46342 x 46342 pixels",
         {"46342", "46342", in, out},
         {},
         nullptr,
         "",
         "Frame size 46342x46342 is out of range\n",
         255,
         no_out,
         {}},
        {"2 x 2^30 pixels",
         {"2", "1073741824", in, out},
         {},
         nullptr,
         "",
         "Frame size 2x1073741824 is out of range\n",
         255,
         no_out,
         {}},
        {"odd width",
         {"23", "6", in, out},
         {},
         nullptr,
         "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n",
         255,
         no_out,
         {}},
        {"2^31-1 pixels are in range, then odd",
         {"2147483647", "1", in, out},
         {},
         nullptr,
         "",
         "Frame width 2147483647 is odd; 4:2:2 needs an even width\n",
         255,
         no_out,
         {}},
        {"range before odd",
         {"-3", "6", in, out},
         {},
         nullptr,
         "",
         "Frame size -3x6 is out of range\n",
         255,
         no_out,
         {}},

        // Input shorter than the frame.
        {"one byte short",
         {"24", "6", "$D/short.sgi", out},
         {{regular, "short.sgi", &short_one}},
         nullptr,
         "",
         "Input file <$D/short.sgi> is too short for a 24x6 frame\n",
         255,
         no_out,
         {}},
        {"one more row than a file without magic holds",
         {"24", "7", nm, out},
         {{regular, "nomagic.sgi", &no_magic}},
         nullptr,
         "",
         "Input file <$D/nomagic.sgi> is too short for a 24x7 frame\n",
         255,
         no_out,
         {}},
        {"40000 x 40000, tiny file",
         {"40000", "40000", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}},
         nullptr,
         "",
         "Input file <$D/tiny.sgi> is too short for a 40000x40000 frame\n",
         255,
         no_out,
         {}},
        {"46340 x 46340, in range, tiny file",
         {"46340", "46340", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}},
         nullptr,
         "",
         "Input file <$D/tiny.sgi> is too short for a 46340x46340 frame\n",
         255,
         no_out,
         {}},
        {"2 x (2^30-1), in range, tiny file",
         {"2", "1073741823", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}},
         nullptr,
         "",
         "Input file <$D/tiny.sgi> is too short for a 2x1073741823 frame\n",
         255,
         no_out,
         {}},
        {"pipe one byte short",
         {"24", "6", "/dev/stdin", out},
         {},
         &short_one,
         "",
         "Input file </dev/stdin> is too short for a 24x6 frame\n",
         255,
         no_out,
         {}},
        {"pipe shorter than the header",
         {"24", "6", "/dev/stdin", out},
         {},
         &below_header,
         "",
         "Input file </dev/stdin> is too short for a 24x6 frame\n",
         255,
         no_out,
         {}},
        {"pipe shorter than the header, 0 pixels",
         {"0", "6", "/dev/stdin", out},
         {},
         &below_header,
         "",
         "",
         0,
         empty_out,
         {}},
    };

    for (const cli_case& c : table) {
        // Every row that writes $D/out.uyvy, and makes no file of that name itself, runs
        // a second time over an existing out.uyvy: a failure must leave it byte for
        // byte as it was, a success replace it whole.
        const bool writes_out =
            std::find(c.args.begin(), c.args.end(), out) != c.args.end() &&
            std::none_of(c.files.begin(), c.files.end(),
                         [](const prep& p) { return p.name == "out.uyvy"; });
        for (const bool over_old : {false, true}) {
            if (over_old && !writes_out) {
                continue;
            }
            SCOPED_TRACE(c.label + (over_old ? ", over an existing output" : ""));
            const bool keeps_old = over_old && c.status != 0;
            const scratch d;
            const auto at_d = [&d](const std::string& s) { return replace_all(s, "$D", d.dir); };
            write_file(d / "in.sgi", plain);
            if (over_old) {
                write_file(d / "out.uyvy", stale);
            }
            for (const prep& p : c.files) {
                const std::string path = d / p.name;
                switch (p.kind) {
                    case regular:
                        write_file(path, *p.data);
                        break;
                    case directory:
                        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                        break;
                    case symlink_to:
                        ASSERT_EQ(symlink(at_d(p.target).c_str(), path.c_str()), 0);
                        break;
                    case hardlink_to:
                        ASSERT_EQ(link(at_d(p.target).c_str(), path.c_str()), 0);
                        break;
                }
            }
            std::vector<std::string> args{TORAVIX_BIN};
            for (const std::string& a : c.args) {
                args.push_back(at_d(a));
            }

            const outcome r = run(args, d, {.stdin_data = c.stdin_data, .as_limit = TABLE_AS_LIMIT});
            EXPECT_EQ(r.out, at_d(c.out));
            EXPECT_EQ(r.err, at_d(c.err));
            EXPECT_EQ(r.status, c.status);
            for (const auto& [name, size] : c.sizes) {
                if (!(keeps_old && name == "out.uyvy")) {
                    EXPECT_EQ(file_size(d / name), size) << name;
                }
            }
            for (const expect_bytes& e : c.contents) {
                ASSERT_GE(file_size(d / e.name), 0) << e.name << " is missing";
                EXPECT_EQ(difference(read_file(d / e.name), *e.data, e.w), "") << e.name;
            }
            if (keeps_old) {
                EXPECT_EQ(read_file(d / "out.uyvy"), stale);
            }
            EXPECT_EQ(hidden_files(d.dir), "");
        }
    }
}

// --format=uyvy (the default) or --format=v210, before the arguments of every form:
// four, two, "-" and --batch, with and without a size; --output-bytes gives the
// format's length, rows of v210 padded to 128 bytes; --help is unchanged by it. A
// later --format= over an earlier. Any other name, or one after the arguments, is
// refused before anything is opened: one line, status 255, no file made.
TEST(CommandLine, FormatOption) {
    const bytes plain = sgi_file(W, H, random_pixels(W, H, 2710));
    const bytes ref_uyvy = convert_whole_frame(plain, W, H, true);
    const bytes ref_v210 = convert_whole_frame_v210(plain, W, H, true);
    ASSERT_EQ(ref_v210.size(), 128U * H);
    const std::string usage = "usage: toravix <horz> <vert> <infile> <outfile>\n";
    const std::string w = std::to_string(W);
    const std::string h = std::to_string(H);
    const auto refused = [](const std::string& shown) {
        return "Format <" + shown + "> is not uyvy or v210\n";
    };
    struct row {
        std::string label;
        std::vector<std::string> args;  // "$D" the scratch folder
        const bytes* stdin_data;
        std::string out, err;  // out: exact, unless `frame` goes there
        const bytes* frame;    // what $D/out (or standard output, for "-") holds; null: none
    };
    // The list names $D/in.sgi and $D/out, written in each row's folder.
    bytes list;
    const row table[] = {
        {"four arguments", {"--format=v210", w, h, "$D/in.sgi", "$D/out"}, nullptr, "", "",
         &ref_v210},
        {"two", {"--format=v210", "$D/in.sgi", "$D/out"}, nullptr, "", "", &ref_v210},
        {"standard input and output", {"--format=v210", "-", "-"}, &plain, "", "", &ref_v210},
        {"--batch", {"--format=v210", "--batch=$D/list"}, nullptr, "", "", &ref_v210},
        {"--batch with a size", {"--format=v210", "--batch=-", w, h}, &list, "", "", &ref_v210},
        {"uyvy by name", {"--format=uyvy", w, h, "$D/in.sgi", "$D/out"}, nullptr, "", "",
         &ref_uyvy},
        {"the later of two", {"--format=v210", "--format=uyvy", "$D/in.sgi", "$D/out"}, nullptr,
         "", "", &ref_uyvy},
        {"--output-bytes, 1920 x 1080", {"--format=v210", "--output-bytes", "1920", "1080"},
         nullptr, "5529600\n", "", nullptr},
        {"--output-bytes, 2 x 1: one block", {"--format=v210", "--output-bytes", "2", "1"},
         nullptr, "128\n", "", nullptr},
        {"--output-bytes, 96 x 1: two blocks, whole", {"--format=v210", "--output-bytes", "96", "1"},
         nullptr, "256\n", "", nullptr},
        {"--output-bytes, 98 x 2: a third block for a pair",
         {"--format=v210", "--output-bytes", "98", "2"}, nullptr, "768\n", "", nullptr},
        {"--output-bytes of no pixels", {"--format=v210", "--output-bytes", "0", "0"}, nullptr,
         "0\n", "", nullptr},
        {"--output-bytes, uyvy", {"--format=uyvy", "--output-bytes", "1920", "1080"}, nullptr,
         "4147200\n", "", nullptr},
        {"--output-bytes of an odd width", {"--format=v210", "--output-bytes", "23", "6"}, nullptr,
         "", "Frame width 23 is odd; 4:2:2 needs an even width\n", nullptr},
        {"an odd width", {"--format=v210", "23", h, "$D/in.sgi", "$D/out"}, nullptr, "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n", nullptr},
        {"another name", {"--format=yuv", "$D/in.sgi", "$D/out"}, nullptr, "", refused("yuv"),
         nullptr},
        {"no name", {"--format=", "$D/in.sgi", "$D/out"}, nullptr, "", refused(""), nullptr},
        {"capitals", {"--format=V210", "$D/in.sgi", "$D/out"}, nullptr, "", refused("V210"),
         nullptr},
        {"a control byte, escaped", {"--format=v210\n", "$D/in.sgi", "$D/out"}, nullptr, "",
         refused("v210\\n"), nullptr},
        {"a bad one after a good one", {"--format=v210", "--format=v10", "$D/in.sgi", "$D/out"},
         nullptr, "", refused("v10"), nullptr},
        {"before --output-bytes, refused", {"--format=rgb", "--output-bytes", "2", "2"}, nullptr, "",
         refused("rgb"), nullptr},
        {"alone", {"--format=v210"}, nullptr, "", usage, nullptr},
        {"after the arguments", {w, h, "$D/in.sgi", "$D/out", "--format=v210"}, nullptr, "", usage,
         nullptr},
        {"between them", {"$D/in.sgi", "--format=v210", "$D/out"}, nullptr, "", usage, nullptr},
    };
    for (const row& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        const auto at_d = [&d](const std::string& t) { return replace_all(t, "$D", d.dir); };
        write_file(d / "in.sgi", plain);
        const std::string paths = d / "in.sgi" + '\0' + (d / "out") + '\0';
        list.assign(paths.begin(), paths.end());
        write_file(d / "list", list);
        std::vector<std::string> args{TORAVIX_BIN};
        for (const std::string& a : c.args) {
            args.push_back(at_d(a));
        }
        const outcome r = run(args, d, {.stdin_data = c.stdin_data});
        const bool to_stdout = std::find(c.args.begin(), c.args.end(), "-") != c.args.end();
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
        EXPECT_EQ(r.err, at_d(c.err));
        if (to_stdout) {
            EXPECT_EQ(bytes(r.out.begin(), r.out.end()), *c.frame);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.frame != nullptr && !to_stdout) {
            EXPECT_EQ(read_file(d / "out"), *c.frame);
        } else {
            EXPECT_EQ(file_size(d / "out"), -1) << "an output was made";
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
    // --help, whatever the format.
    const scratch d;
    const outcome plain_help = run({TORAVIX_BIN, "--help"}, d);
    const outcome v210_help = run({TORAVIX_BIN, "--format=v210", "--help"}, d);
    EXPECT_EQ(v210_help.status, 0);
    EXPECT_EQ(v210_help.out, plain_help.out);
}

// An RLE file put together by hand (sgi_rle_file): its rows' bytes, and table
// entries to put in place of the first ones the rows would have.
struct rle_parts {
    int w, h, channels, bpc;
    std::vector<bytes> rows;
    std::vector<std::uint32_t> offsets = {};
    std::vector<std::uint32_t> lengths = {};
};

bytes rle_file(const rle_parts& p) {
    return sgi_rle_file(p.w, p.h, {p.bpc, true, p.channels}, p.rows, p.offsets, p.lengths);
}

// RLE files with the faults that SGI decoders elsewhere have missed, each a tiny
// 4 x 2 grey fixture (8-bit unless the row says otherwise), and the liberties a valid
// file may take. The good rows all hold the picture 10 20 30 40 / 50 60 70 80 (top
// row first), so they must convert exactly like the 16-bit verbatim file of it.
TEST(CommandLine, RunLengthEncodedFiles) {
    std::vector<rgb16> px;
    for (int v : {10, 20, 30, 40, 50, 60, 70, 80}) {
        px.push_back(rgb8(v, v, v));
    }
    const bytes want = convert_whole_frame(sgi_file(4, 2, px), 4, 2, true);
    // Stored rows: bottom (50 60 70 80) first.
    const bytes bottom{0x84, 50, 60, 70, 80, 0};
    const bytes top{0x84, 10, 20, 30, 40, 0};
    const std::uint32_t data = 512 + 16;  // where the first row starts

    struct rle_case {
        std::string label;
        rle_parts file;
        std::size_t cut;  // bytes taken off the end of the file
        std::string err;  // empty: converts to `want`
    };
    const rle_case table[] = {
        {"plain rows", {4, 2, 1, 1, {bottom, top}}, 0, ""},
        {"rows without the closing zero", {4, 2, 1, 1, {{0x84, 50, 60, 70, 80}, {0x84, 10, 20, 30, 40}}},
         0, ""},
        {"repeat and literal runs mixed",
         {4, 2, 1, 1, {{0x81, 50, 0x81, 60, 0x82, 70, 80, 0}, {0x82, 10, 20, 0x82, 30, 40, 0}}}, 0, ""},
        {"rows stored top first", {4, 2, 1, 1, {top, bottom}, {data + 6, data}}, 0, ""},
        {"bytes after a full row", {4, 2, 1, 1, {bottom, {0x84, 10, 20, 30, 40, 0x83, 1, 2, 3}}}, 0,
         ""},
        {"16-bit counts and samples",
         {4, 2, 1, 2,
          {{0, 0x84, 50, 1, 60, 2, 70, 3, 80, 4, 0, 0}, {0, 0x84, 10, 9, 20, 9, 30, 9, 40, 9, 0, 0}}},
         0, ""},
        {"two rows sharing their data", {4, 2, 1, 1, {{0x04, 7, 0}, {0x04, 9, 0}}, {data, data}}, 0,
         "same"},

        {"file cut inside the tables", {4, 2, 1, 1, {bottom, top}}, 12 + 4,
         "Input file <$D/in.sgi> is too short for a 4x2 frame\n"},
        {"row offset beyond the file", {4, 2, 1, 1, {bottom, top}, {data, 0x7fffffff}}, 0,
         "Input file <$D/in.sgi> is damaged: row 1 of channel 0 lies outside the file\n"},
        {"offset plus length past 2^32", {4, 2, 1, 1, {bottom, top}, {0xffffff00}, {0x200}}, 0,
         "Input file <$D/in.sgi> is damaged: row 0 of channel 0 lies outside the file\n"},
        {"row length beyond the file", {4, 2, 1, 1, {bottom, top}, {}, {6, 7}}, 0,
         "Input file <$D/in.sgi> is damaged: row 1 of channel 0 lies outside the file\n"},
        {"file cut inside the last row", {4, 2, 1, 1, {bottom, top}}, 1,
         "Input file <$D/in.sgi> is damaged: row 1 of channel 0 lies outside the file\n"},
        {"a repeat run past the row's end", {4, 2, 1, 1, {{0x05, 50, 0}, top}}, 0,
         "Input file <$D/in.sgi> is damaged: row 0 of channel 0 has a run past the row's end\n"},
        {"a literal run past the row's end", {4, 2, 1, 1, {bottom, {0x82, 1, 2, 0x83, 3, 4, 5, 0}}},
         0, "Input file <$D/in.sgi> is damaged: row 1 of channel 0 has a run past the row's end\n"},
        {"a literal run past its data", {4, 2, 1, 1, {{0x84, 50, 60}, top}}, 0,
         "Input file <$D/in.sgi> is damaged: row 0 of channel 0 has a run past the end of its "
         "data\n"},
        {"a repeat run without its value", {4, 2, 1, 1, {bottom, {0x04}}}, 0,
         "Input file <$D/in.sgi> is damaged: row 1 of channel 0 has a run past the end of its "
         "data\n"},
        {"a 16-bit run cut in half", {4, 2, 1, 2, {{0, 0x84, 50, 0, 60}, top}}, 0,
         "Input file <$D/in.sgi> is damaged: row 0 of channel 0 has a run past the end of its "
         "data\n"},
        {"a zero count before the row is full", {4, 2, 1, 1, {{0x82, 50, 60, 0, 0x82, 70, 80}, top}},
         0, "Input file <$D/in.sgi> is damaged: row 0 of channel 0 ends early\n"},
        {"a row whose data runs out", {4, 2, 1, 1, {bottom, {0x83, 10, 20, 30}}}, 0,
         "Input file <$D/in.sgi> is damaged: row 1 of channel 0 ends early\n"},
        {"an empty row", {4, 2, 1, 1, {bottom, top}, {}, {6, 0}}, 0,
         "Input file <$D/in.sgi> is damaged: row 1 of channel 0 ends early\n"},
        {"the fault in the third channel", {4, 2, 3, 1, {bottom, top, bottom, top, bottom, {0x83, 1, 2, 3}}},
         0, "Input file <$D/in.sgi> is damaged: row 1 of channel 2 ends early\n"},
    };
    const std::vector<rgb16> shared(8, rgb8(7, 7, 7));
    const bytes want_shared_bottom = convert_whole_frame(sgi_file(4, 2, shared), 4, 2, true);

    for (const rle_case& c : table) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(c.label + (piped ? ", through a pipe" : ""));
            const scratch d;
            bytes f = rle_file(c.file);
            f.resize(f.size() - c.cut);
            write_file(d / "in.sgi", f);
            const std::string in = piped ? "-" : d / "in.sgi";
            const outcome r = run({TORAVIX_BIN, "4", "2", in, d / "out.uyvy"}, d,
                                  {.stdin_data = piped ? &f : nullptr});
            const std::string err = c.err == "same" ? "" : c.err;
            EXPECT_EQ(r.err, replace_all(err, "$D/in.sgi", in));
            EXPECT_EQ(r.status, err.empty() ? 0 : 255);
            if (err.empty()) {
                // Both table entries point at the first row's data, 7 7 7 7.
                const bytes& expect = c.err == "same" ? want_shared_bottom : want;
                EXPECT_EQ(difference(read_file(d / "out.uyvy"), expect, 4), "");
            } else if (!piped) {
                // Written to standard output, which cannot be put back, a damaged
                // frame must not have begun: not one byte.
                const outcome o = run({TORAVIX_BIN, "4", "2", in, "-"}, d);
                EXPECT_EQ(o.status, 255);
                EXPECT_EQ(o.out, "");
            }
        }
    }
}

// A row's data begins where the tables end, 512 + 8 * ysize * zsize bytes in, the
// tables of channels not read (alpha) included. Each refused fixture is built so that
// the header or table bytes it points at decode as a full row, pixels a careless
// reader would convert. Rows that share data or point back into another row's, as
// GIMP writes them, convert.
TEST(CommandLine, RleRowsBeginAfterTheTables) {
    const sgi_kind grey{1, true, 1};
    const sgi_kind rgba{1, true, 4};
    // 2 x 1 grey, the entry (0, 4): the header's first four bytes (01 DA 01 01) a
    // repeat of 0xDA and a repeat of 0x01.
    const bytes at_zero = sgi_rle_file(2, 1, grey, {{0x82, 7, 9, 0}}, {0}, {4});
    // A row planted among the header's unused bytes.
    bytes in_header = sgi_rle_file(2, 1, grey, {{0x82, 7, 9, 0}}, {200}, {4});
    std::copy_n(bytes{0x82, 5, 6, 0}.begin(), 4, in_header.begin() + 200);
    // RGBA: the tables end at 512 + 8 * 4 = 544, past where three channels' would. Red
    // starts at 543, the alpha length's low byte (2): a repeat of the next byte.
    const std::vector<bytes> four{{0x82, 7, 9, 0}, {0x02, 40}, {0x02, 50}, {0x02, 0x33}};
    const bytes last_table_byte = sgi_rle_file(2, 1, rgba, four, {543}, {2});
    const bytes tables_end = sgi_rle_file(2, 1, rgba, four, {544}, {4});
    // 2 x 2 grey, data at 528: 02 02 07 00. Stored row 0 reads a repeat of 2, row 1,
    // one byte on, a repeat of 7: it points back into row 0's data.
    const bytes back_into_row_0 =
        sgi_rle_file(2, 2, grey, {{0x02, 0x02, 7, 0}, {}}, {528, 529}, {4, 3});
    const bytes want_tables_end =
        convert_whole_frame(sgi_file(2, 1, {rgb8(7, 40, 50), rgb8(9, 40, 50)}), 2, 1, true);
    const bytes want_back = convert_whole_frame(
        sgi_file(2, 2, {rgb8(7, 7, 7), rgb8(7, 7, 7), rgb8(2, 2, 2), rgb8(2, 2, 2)}), 2, 2, true);
    const std::string inside = "row 0 of channel 0 starts inside the header or the tables";
    struct start_case {
        std::string label;
        const bytes* file;
        int h;
        std::string why;     // empty: converts to `want`
        const bytes* want;
    };
    const start_case table[] = {
        {"an entry of 0", &at_zero, 1, inside, nullptr},
        {"inside the header", &in_header, 1, inside, nullptr},
        {"at the last table byte, alpha's", &last_table_byte, 1, inside, nullptr},
        {"exactly at the tables' end", &tables_end, 1, "", &want_tables_end},
        {"back into another row's data", &back_into_row_0, 2, "", &want_back},
    };
    for (const start_case& c : table) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(c.label + (piped ? ", through a pipe" : ""));
            const scratch d;
            write_file(d / "in.sgi", *c.file);
            const std::string in = piped ? "-" : d / "in.sgi";
            const outcome r = run({TORAVIX_BIN, in, d / "out.uyvy"}, d,
                                  {.stdin_data = piped ? c.file : nullptr});
            if (c.why.empty()) {
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(difference(read_file(d / "out.uyvy"), *c.want, 2), "");
            } else {
                EXPECT_EQ(r.err, "Input file <" + in + "> is damaged: " + c.why + "\n");
                EXPECT_EQ(r.status, 255);
                EXPECT_EQ(file_size(d / "out.uyvy"), -1);
            }
            EXPECT_EQ(hidden_files(d.dir), "");
        }
    }
}

// A frame whose damage lies in its last stripe (stored row 0, the bottom, is output
// last; at this width a stripe is one row). Renamed into place, the output keeps its
// old bytes; on standard output and on a FIFO, which cannot be put back, not one byte
// of it is written.
TEST(CommandLine, DamageInTheLastStripeWritesNothing) {
    constexpr int w = 30002;
    ASSERT_EQ(stripe_rows(w, 2, UYVY), 1);
    bytes good_row;
    for (int x = 0; x < w; x += 100) {
        good_row.push_back(100);  // 100 repeats of 50
        good_row.push_back(50);
    }
    good_row.resize(good_row.size() - 2);
    good_row.push_back(2);  // the last 2
    good_row.push_back(50);
    good_row.push_back(0);
    const bytes damaged_row{0x7f, 50, 0};  // 127 samples, then the row ends early
    const bytes f = rle_file({w, 2, 1, 1, {damaged_row, good_row}});
    const std::string err = "Input file <$D/in.sgi> is damaged: row 0 of channel 0 ends early\n";
    for (const char* to : {"file", "-", "fifo"}) {
        SCOPED_TRACE(to);
        const scratch d;
        write_file(d / "in.sgi", f);
        const bytes stale(10, 0xaa);
        std::string out = d / "out.uyvy";
        if (std::string(to) == "file") {
            write_file(out, stale);
        } else if (std::string(to) == "-") {
            out = "-";
        } else {
            ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
        }
        const pid_t reader = std::string(to) == "fifo" ? fork() : 0;
        if (reader == 0 && std::string(to) == "fifo") {
            // Copies what the FIFO carries into a file beside it.
            const int i = open(out.c_str(), O_RDONLY);
            const int o = open((d / "carried").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            char buf[4096];
            ssize_t n = 0;
            while (i >= 0 && o >= 0 && (n = read(i, buf, sizeof buf)) > 0) {
                if (write(o, buf, static_cast<std::size_t>(n)) != n) {
                    break;
                }
            }
            _exit(0);
        }
        const outcome r = run({TORAVIX_BIN, std::to_string(w), "2", d / "in.sgi", out}, d);
        EXPECT_EQ(r.err, replace_all(err, "$D", d.dir));
        EXPECT_EQ(r.status, 255);
        if (std::string(to) == "file") {
            EXPECT_EQ(read_file(out), stale);
        } else if (std::string(to) == "-") {
            EXPECT_EQ(r.out.size(), 0U);
        } else {
            int status = 0;
            waitpid(reader, &status, 0);
            EXPECT_EQ(read_file(d / "carried").size(), 0U);
        }
    }
}

// A regular file whose size reads as 0 but holds data, as /proc's files do, is read
// and judged by what arrives. The file: a sleeping child's /proc/<pid>/environ, whose
// bytes are its one environment string (no NUL inside) and the NUL after it: a
// 512-byte header without the magic number, then the 12 sample bytes of a 2 x 1 frame.
TEST(CommandLine, FileWhoseSizeReadsAsZero) {
    std::string env(512, 'h');
    const std::string samples = "\x80\x11\x20\x22\xf0\x33\x10\x44\x90\x55\x40\x66";
    env += samples;
    bytes file(env.begin(), env.end());
    const bytes want = convert_whole_frame(file, 2, 1, true);

    std::vector<char*> envp{env.data(), nullptr};
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    const pid_t child = fork();
    if (child == 0) {
        execve("/bin/sleep", argv, envp.data());
        _exit(127);
    }
    ASSERT_GT(child, 0);
    const std::string proc = "/proc/" + std::to_string(child) + "/environ";
    struct stat st {};
    // Wait for the exec to have happened: until then environ is the test's own.
    for (int i = 0; i < 200 && read_file(proc).size() != env.size() + 1; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(stat(proc.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    const scratch d;
    const outcome r = run({TORAVIX_BIN, "2", "1", proc, d / "out.uyvy"}, d);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, 2), "");
}

// Standard input left part way through a regular file by the caller (a script that
// read a few bytes of its own first): the frame starts where the file stands, in the
// direct layout and in an RLE one.
TEST(CommandLine, StandardInputPartWayThroughAFile) {
    const std::vector<rgb16> px = random_pixels(W, H, 21);
    const bytes want = convert_whole_frame(sgi_file(W, H, px), W, H, true);
    for (const sgi_kind k : {sgi_kind{2, false, 3}, sgi_kind{2, true, 3}}) {
        SCOPED_TRACE(k.rle ? "RLE" : "verbatim");
        const scratch d;
        bytes f(7, 0x55);  // what the caller has read already
        const bytes frame = sgi_encode(W, H, px, k);
        f.insert(f.end(), frame.begin(), frame.end());
        write_file(d / "in.sgi", f);
        const int fd = open((d / "in.sgi").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
        const outcome r = run({TORAVIX_BIN, std::to_string(W), std::to_string(H), "-", d / "out.uyvy"},
                              d, {.stdin_fd = fd});
        close(fd);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, W), "");
    }
}

// One picture in every layout a writer may choose converts to the same bytes as the
// 16-bit verbatim RGB file of it, from a file and through a pipe, with the size given
// and with the size taken from the header. The grey layouts
// get a grey picture (R = G = B). 38 x 21: odd height, a width that reaches the
// filter's vector tails, small enough for the pipe.
TEST(CommandLine, EveryLayoutConvertsAlike) {
    constexpr int w = 38;
    constexpr int h = 21;
    std::mt19937 gen(77);
    std::vector<rgb16> colour, grey;
    for (int i = 0; i < w * h; ++i) {
        // Runs of equal samples as well as noise, so the RLE rows have both kinds.
        const bool flat = (i / 7) % 3 == 0;
        const auto v = [&] { return static_cast<std::uint16_t>(flat ? 0x8080 : gen()); };
        colour.push_back({v(), v(), v()});
        const std::uint16_t g = v();
        grey.push_back({g, g, g});
    }
    const bytes want_colour = convert_whole_frame(sgi_file(w, h, colour), w, h, true);
    const bytes want_grey = convert_whole_frame(sgi_file(w, h, grey), w, h, true);
    for (const int bpc : {1, 2}) {
        for (const bool rle : {false, true}) {
            for (const int channels : {1, 2, 3, 4}) {
                const bool is_grey = channels < 3;
                const bytes f = sgi_encode(w, h, is_grey ? grey : colour, {bpc, rle, channels});
                ASSERT_LE(f.size(), 65536U);
                for (const bool piped : {false, true}) {
                    for (const bool sized : {true, false}) {
                        SCOPED_TRACE(std::to_string(8 * bpc) + " bits, " +
                                     (rle ? "RLE" : "verbatim") + ", " + std::to_string(channels) +
                                     " channels" + (piped ? ", through a pipe" : "") +
                                     (sized ? "" : ", the size from the header"));
                        const scratch d;
                        write_file(d / "in.sgi", f);
                        std::vector<std::string> args{TORAVIX_BIN};
                        if (sized) {
                            args.insert(args.end(), {std::to_string(w), std::to_string(h)});
                        }
                        args.insert(args.end(), {piped ? "-" : d / "in.sgi", d / "out.uyvy"});
                        const outcome r = run(args, d, {.stdin_data = piped ? &f : nullptr});
                        EXPECT_EQ(r.err, "");
                        EXPECT_EQ(r.status, 0);
                        EXPECT_EQ(difference(read_file(d / "out.uyvy"),
                                             is_grey ? want_grey : want_colour, w),
                                  "");
                    }
                }
            }
        }
    }
}

// The frame goes through in stripes of stripe_rows rows: heights that are one row,
// one short of a stripe, a stripe, one more, and not a multiple of it, at widths
// whose stripes are 1 row and many rows, in the direct layout and in layouts read
// row by row (8-bit verbatim, 16-bit RLE), all exactly as the plain whole-frame
// stages convert them.
TEST(CommandLine, StripesOfEveryHeight) {
    for (const int w : {2, 38, 1000, 30002}) {
        const int s = stripe_rows(w, INT32_MAX, UYVY);
        std::vector<int> heights{1, s - 1, s, s + 1, 2 * s + 3};
        if (w == 30002) {
            heights = {1, 2, 3};  // a stripe is one row
        }
        for (const int h : heights) {
            if (h < 1) {
                continue;
            }
            std::vector<rgb16> px = random_pixels(w, h, static_cast<std::uint32_t>(w * 131 + h));
            for (std::size_t i = 0; i < px.size(); i += 5) {
                px[i] = px[i / 5];  // some repeats, so that RLE rows have repeat runs
            }
            const bytes want = convert_whole_frame(sgi_file(w, h, px), w, h, true);
            for (const sgi_kind k : {sgi_kind{2, false, 3}, sgi_kind{1, false, 4}, sgi_kind{2, true, 3}}) {
                SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", stripes of " +
                             std::to_string(s) + ", " + std::to_string(8 * k.bpc) + " bits" +
                             (k.rle ? " RLE" : " verbatim"));
                const scratch d;
                write_file(d / "in.sgi", sgi_encode(w, h, px, k));
                const outcome r = run({TORAVIX_BIN, std::to_string(w), std::to_string(h), d / "in.sgi",
                                       d / "out.uyvy"},
                                      d);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, w), "");
            }
        }
    }
}

TEST(CommandLine, ClipAllocationFailure) {
    if (UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer needs more address space than a cap leaves";
    }
    if (EMULATED) {
        GTEST_SKIP() << "under qemu-user a cap too small to start in fails the emulator's own "
                        "allocations (its code cache), not the program's";
    }
    // Under the smallest address-space cap the program starts with, the Clip table is
    // the first heap memory it asks for: its failure must reach the message, on
    // standard output, or on standard error when the frame goes to standard output.
    const scratch d;
    write_file(d / "in.sgi", sgi_file(W, H, random_pixels(W, H, 91)));
    const bytes stale(5000, 0xaa);
    for (const bool to_stdout : {false, true}) {
        SCOPED_TRACE(to_stdout ? "the frame to standard output" : "the frame to a file");
        write_file(d / "out.uyvy", stale);
        const std::string out = to_stdout ? "-" : d / "out.uyvy";
        const auto attempt = [&](rlim_t limit) {
            return run({TORAVIX_BIN, "24", "6", d / "in.sgi", out}, d, {.as_limit = limit});
        };
        constexpr rlim_t PAGE = 4096;
        rlim_t low = rlim_t{1} << 20;   // too little to load the program: status 127
        rlim_t high = rlim_t{1} << 30;  // enough for the whole run
        ASSERT_EQ(attempt(low).status, 127);
        ASSERT_EQ(attempt(high).status, 0);
        write_file(d / "out.uyvy", stale);
        while (high - low > PAGE) {
            const rlim_t mid = (low + high) / 2 / PAGE * PAGE;
            const outcome r = attempt(mid);
            EXPECT_LT(r.status, 1000) << "killed by signal " << r.status - 1000 << " at " << mid;
            (r.status == 127 ? low : high) = mid;
        }
        write_file(d / "out.uyvy", stale);
        const outcome r = attempt(high);
        EXPECT_EQ(r.out, to_stdout ? "" : "Clip[] malloc failed\n") << "at " << high << " bytes";
        EXPECT_EQ(r.err, to_stdout ? "Clip[] malloc failed\n" : "") << "at " << high << " bytes";
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file(d / "out.uyvy"), stale);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// Runs the program on a whole frame file and compares its output with the plain
// reference conversion of the same bytes. The reference is made first and the input
// released before the program runs, so that at most one copy of the input and the
// reference's working planes are held at a time (about 600 MB for the 8K frame).
void convert_and_compare(bytes file, int w, int h) {
    const scratch d;
    write_file(d / "in.sgi", file);
    const bytes want = convert_whole_frame(file, w, h, true);
    file = bytes();
    const outcome r = run({TORAVIX_BIN, std::to_string(w), std::to_string(h), d / "in.sgi", d / "out.uyvy"}, d);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, w), "");
}

TEST(CommandLine, EveryColourFrame) {
    bytes file(512, 0);
    {
        const bytes samples = every_colour_samples();
        file.insert(file.end(), samples.begin(), samples.end());
    }
    convert_and_compare(std::move(file), EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE);
}

TEST(CommandLine, Random8kFrame) {
    constexpr int w = 7680;
    constexpr int h = 4320;
    // Built straight as file bytes: a vector of rgb16 would be another 199 MB.
    bytes file(512 + 6 * std::size_t{w} * h);
    std::mt19937_64 gen(20240607);
    std::size_t i = 512;
    for (; i + 8 <= file.size(); i += 8) {
        const std::uint64_t v = gen();
        for (int k = 0; k < 8; ++k) {
            file[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    for (; i < file.size(); ++i) {
        file[i] = static_cast<std::uint8_t>(gen());
    }
    convert_and_compare(std::move(file), w, h);
}

// A picture of w x h for the stream tests: noise with flat runs, grey (R = G = B)
// when `grey`.
std::vector<rgb16> stream_picture(int w, int h, std::uint32_t seed, bool grey) {
    std::mt19937 gen(seed);
    std::vector<rgb16> px;
    for (int i = 0; i < w * h; ++i) {
        const bool flat = (i / 5) % 3 == 0;
        const auto v = [&] { return static_cast<std::uint16_t>(flat ? 0x4040 : gen()); };
        const std::uint16_t r = v();
        px.push_back(grey ? rgb16{r, r, r} : rgb16{r, v(), v()});
    }
    return px;
}

// Two frames one after the other on one standard input, then a few bytes of
// something else: each run takes its own frame and leaves the input where the next
// begins, in every layout (alpha and RLE tables included), whether standard input is
// a file (read by offset) or a pipe (read as a stream), with the size given and taken
// from the header.
TEST(CommandLine, FramesFollowEachOtherOnStandardInput) {
    constexpr int w = 38;
    constexpr int h = 21;
    const std::string marker = "END";
    for (const int bpc : {1, 2}) {
        for (const bool rle : {false, true}) {
            for (const int channels : {1, 2, 3, 4}) {
                const sgi_kind k{bpc, rle, channels};
                const std::vector<rgb16> first = stream_picture(w, h, 5, channels < 3);
                const std::vector<rgb16> second = stream_picture(w, h, 6, channels < 3);
                // 8-bit samples are the high bytes of these, which are all that count.
                const auto plain = [&](const std::vector<rgb16>& px) {
                    return convert_whole_frame(sgi_file(w, h, px), w, h, true);
                };
                bytes stream = sgi_encode(w, h, first, k);
                const bytes g = sgi_encode(w, h, second, k);
                stream.insert(stream.end(), g.begin(), g.end());
                stream.insert(stream.end(), marker.begin(), marker.end());
                ASSERT_LE(stream.size(), 65536U);
                for (const bool piped : {false, true}) {
                    for (const bool sized : {true, false}) {
                        SCOPED_TRACE(std::to_string(8 * bpc) + " bits, " +
                                     (rle ? "RLE" : "verbatim") + ", " + std::to_string(channels) +
                                     " channels" + (piped ? ", a pipe" : ", a file") +
                                     (sized ? "" : ", the size from the header"));
                        const scratch d;
                        write_file(d / "two.sgi", stream);
                        // "$2" is the size, or nothing: the two-argument form.
                        const std::string script =
                            "\"$0\" $2 - \"$1/a.uyvy\" && \"$0\" $2 - \"$1/b.uyvy\" && cat > "
                            "\"$1/rest\"";
                        const int fd = open((d / "two.sgi").c_str(), O_RDONLY | O_CLOEXEC);
                        ASSERT_GE(fd, 0);
                        const outcome r =
                            run({"sh", "-c", script, TORAVIX_BIN, d.dir, sized ? "38 21" : ""}, d,
                                piped ? run_options{.stdin_data = &stream}
                                      : run_options{.stdin_fd = fd});
                        close(fd);
                        EXPECT_EQ(r.err, "");
                        EXPECT_EQ(r.status, 0);
                        EXPECT_EQ(difference(read_file(d / "a.uyvy"), plain(first), w), "");
                        EXPECT_EQ(difference(read_file(d / "b.uyvy"), plain(second), w), "");
                        EXPECT_EQ(read_text(d / "rest"), marker);
                    }
                }
            }
        }
    }
}

// A frame of 0 pixels on a stream, then a frame: the first run converts nothing but
// still reads its frame to the end, so the second starts where its own frame does.
// RLE: the tables of every channel and the furthest byte they name (here a row of
// the alpha channel, shared rows before it); verbatim: its channels, which hold no
// bytes. From a pipe and from a file read by offset, with the sizes given and not.
TEST(CommandLine, ZeroPixelFramesOnAStream) {
    constexpr int w = 8;
    constexpr int h = 3;
    const std::vector<rgb16> px = stream_picture(w, h, 7, false);
    const bytes next = sgi_file(w, h, px);
    const bytes want = convert_whole_frame(next, w, h, true);
    const std::string marker = "END";
    // 0 x 4, 16-bit RGBA: every row but the last shares the first row's closing count;
    // the alpha channel's top row lies at the end, after 28 bytes no row names.
    const sgi_kind rgba{2, true, 4};
    std::vector<std::uint32_t> offsets(15, 512 + 128);
    const bytes shared = sgi_rle_file(0, 4, rgba, std::vector<bytes>(16, bytes{0, 0}), offsets);
    struct zero_case {
        std::string label;
        bytes frame;
        std::string size;  // as given in the four-argument form
    };
    const zero_case table[] = {
        {"RLE 8-bit grey, 0 x 4", sgi_encode(0, 4, {}, {1, true, 1}), "0 4"},
        {"RLE 16-bit RGBA, 0 x 4, the furthest row last", shared, "0 4"},
        {"RLE 8-bit RGB, 4 x 0: no tables", sgi_encode(4, 0, {}, {1, true, 3}), "4 0"},
        {"verbatim 16-bit RGB, 0 x 4", sgi_encode(0, 4, {}, {2, false, 3}), "0 4"},
        {"verbatim 8-bit RGBA, 6 x 0", sgi_encode(6, 0, {}, {1, false, 4}), "6 0"},
    };
    for (const zero_case& c : table) {
        bytes stream = c.frame;
        stream.insert(stream.end(), next.begin(), next.end());
        stream.insert(stream.end(), marker.begin(), marker.end());
        for (const bool piped : {false, true}) {
            for (const bool sized : {true, false}) {
                SCOPED_TRACE(c.label + (piped ? ", a pipe" : ", a file") +
                             (sized ? "" : ", the size from the header"));
                const scratch d;
                write_file(d / "two.sgi", stream);
                const std::string script =
                    "\"$0\" $2 - \"$1/a.uyvy\" && \"$0\" $3 - \"$1/b.uyvy\" && cat > \"$1/rest\"";
                const int fd = open((d / "two.sgi").c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const outcome r = run({"sh", "-c", script, TORAVIX_BIN, d.dir, sized ? c.size : "",
                                       sized ? "8 3" : ""},
                                      d,
                                      piped ? run_options{.stdin_data = &stream}
                                            : run_options{.stdin_fd = fd});
                close(fd);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(file_size(d / "a.uyvy"), 0);
                EXPECT_EQ(difference(read_file(d / "b.uyvy"), want, w), "");
                EXPECT_EQ(read_text(d / "rest"), marker);
            }
        }
    }
}

// Whether a started child has ended within `seconds`, without reaping it.
bool ends_within(const child& c, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == c.pid) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A frame on a pipe whose writer stays: the run ends as soon as the frame's last byte
// has come, without waiting for the writer to close, verbatim (alpha after the colour
// channels) and RLE (the furthest row of any channel ends the frame).
TEST(CommandLine, FrameOnAPipeWhoseWriterStays) {
    constexpr int w = 38;
    constexpr int h = 21;
    const std::vector<rgb16> px = stream_picture(w, h, 9, false);
    const bytes want = convert_whole_frame(sgi_file(w, h, px), w, h, true);
    for (const sgi_kind k : {sgi_kind{2, false, 4}, sgi_kind{2, true, 4}}) {
        for (const bool sized : {true, false}) {
            SCOPED_TRACE(std::string(k.rle ? "RLE" : "verbatim") +
                         (sized ? "" : ", the size from the header"));
            const scratch d;
            const bytes f = sgi_encode(w, h, px, k);
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            ASSERT_EQ(write(p[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
            std::vector<std::string> args{TORAVIX_BIN};
            if (sized) {
                args.insert(args.end(), {std::to_string(w), std::to_string(h)});
            }
            args.insert(args.end(), {"-", d / "out.uyvy"});
            const child c = start(args, d, {.stdin_fd = p[0]});
            close(p[0]);
            EXPECT_TRUE(ends_within(c, 20)) << "the run waited for the writer to close";
            close(p[1]);
            const outcome r = finish(c);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, w), "");
        }
    }
}

// An RLE header of the largest frames followed by an endless stream: the tables are
// judged once read, and nothing past them is read when they decide the fault. All
// zeros, every row starts at the header; a row that ends beyond what the layout can hold is
// refused before anything past the tables is read, naming that row.
TEST(CommandLine, EndlessStreamAfterTheTables) {
    constexpr int side = 8000;
    const sgi_kind k{2, true, 3};
    const std::size_t entries = std::size_t{side} * 3;
    bytes zeros = sgi_header(side, side, k);
    zeros.resize(512 + 8 * entries, 0);
    bytes far = zeros;
    // Row 5 of channel 0 ends at 2^32 + 0xff00 bytes, beyond any 8000 x 8000 file.
    const std::size_t e = 5;
    far[512 + 4 * e] = 0xff;
    far[512 + 4 * e + 1] = 0xff;
    far[512 + 4 * (entries + e)] = 0x00;
    far[512 + 4 * (entries + e) + 1] = 0x00;
    far[512 + 4 * (entries + e) + 2] = 0xff;
    far[512 + 4 * (entries + e) + 3] = 0x00;
    struct endless_case {
        std::string label;
        const bytes* head;
        std::string why;
    };
    const endless_case table[] = {
        {"tables of zeros", &zeros, "row 0 of channel 0 starts inside the header or the tables"},
        {"a row beyond what the layout holds", &far, "row 5 of channel 0 lies outside the file"},
    };
    for (const endless_case& c : table) {
        for (const bool sized : {true, false}) {
            SCOPED_TRACE(c.label + (sized ? "" : ", the size from the header"));
            const scratch d;
            write_file(d / "head.sgi", *c.head);
            const std::string size = sized ? "8000 8000 " : "";
            // The address-space cap keeps a run that would read on from taking the
            // machine's memory: a 16-bit 8000 x 8000 frame is 384 MB.
            const outcome r = run(
                {"sh", "-c",
                 "{ cat \"$1/head.sgi\"; cat /dev/zero; } | \"$0\" " + size + "- \"$1/out.uyvy\"",
                 TORAVIX_BIN, d.dir},
                d, {.as_limit = UNDER_ASAN ? 0 : rlim_t{256} << 20});
            EXPECT_EQ(r.err, "Input file <-> is damaged: " + c.why + "\n");
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(file_size(d / "out.uyvy"), -1);
        }
    }
}

// One damaged file gives one line, whatever the output and however the input comes:
// the first damaged row in the order the file is read (stored row 0 up, stripe by
// stripe). 3840 wide, a stripe is 7 rows: row 5 of channel 0 lies in the first stripe,
// row 60 of channel 1 in a later one; a table entry past what the layout holds is
// found before any row is read.
TEST(CommandLine, OneDamageLineWhateverTheOutput) {
    constexpr int w = 3840;
    constexpr int h = 70;
    ASSERT_EQ(stripe_rows(w, h, UYVY), 7);
    bytes flat;  // 3840 samples of 80: 30 runs of 127, then one of 30
    for (int i = 0; i < 30; ++i) {
        flat.insert(flat.end(), {127, 80});
    }
    flat.insert(flat.end(), {30, 80, 0});
    std::vector<bytes> rows(std::size_t{h} * 3, flat);
    rows[5] = {127, 80, 0};       // row 5 of channel 0 ends early
    rows[h + 60] = {127, 80, 0};  // row 60 of channel 1 ends early
    const bytes two_faults = rle_file({w, h, 3, 1, rows});
    std::vector<std::uint32_t> lengths;  // the true lengths of rows 0 to 8, then one far too long
    for (std::size_t i = 0; i < 9; ++i) {
        lengths.push_back(static_cast<std::uint32_t>(rows[i].size()));
    }
    lengths.push_back(0xfffffff0);
    const bytes far_row = rle_file({w, h, 3, 1, rows, {}, lengths});
    struct damage_case {
        std::string label;
        const bytes* file;
        std::string why;
    };
    const damage_case table[] = {
        {"two damaged rows", &two_faults, "row 5 of channel 0 ends early"},
        {"a row past what the layout holds", &far_row, "row 9 of channel 0 lies outside the file"},
    };
    for (const damage_case& c : table) {
        ASSERT_LE(c.file->size(), 65536U);
        for (const char* from : {"file", "pipe"}) {
            for (const char* to : {"file", "new file", "-"}) {
                SCOPED_TRACE(c.label + ", from a " + from + " to " + to);
                const scratch d;
                write_file(d / "in.sgi", *c.file);
                const bool piped = std::string(from) == "pipe";
                const std::string in = piped ? "-" : d / "in.sgi";
                const std::string out = std::string(to) == "-" ? "-" : d / "out.uyvy";
                const bytes stale(8, 0x11);
                if (std::string(to) == "file") {
                    write_file(out, stale);
                }
                const outcome r = run({TORAVIX_BIN, std::to_string(w), std::to_string(h), in, out},
                                      d, {.stdin_data = piped ? c.file : nullptr});
                EXPECT_EQ(r.err, "Input file <" + in + "> is damaged: " + c.why + "\n");
                EXPECT_EQ(r.status, 255);
                EXPECT_EQ(r.out, "");
                if (std::string(to) == "file") {
                    EXPECT_EQ(read_file(out), stale);
                } else if (std::string(to) == "new file") {
                    EXPECT_EQ(file_size(out), -1);
                }
                EXPECT_EQ(hidden_files(d.dir), "");
            }
        }
    }
}

// A file without the SGI magic number that starts as another image format does is
// named, not converted as 16-bit samples, whatever its length: here exactly the
// length a 24 x 6 frame without a header needs, with the size given and without it.
// A file without the magic number and with no known signature still converts by the
// rule for such files; without the size it cannot be read.
TEST(CommandLine, OtherImageFormatsAreNamed) {
    struct format_case {
        std::string label;
        std::string head;
        std::string err;  // "$I" the input; empty: no known format
    };
    using namespace std::string_literals;
    std::vector<format_case> table;
    for (const image_head& h : image_heads()) {
        table.push_back({h.label, h.head,
                         h.format == "SGI"
                             ? "Input file <$I> is an SGI image with its header in little-endian "
                               "byte order, which toravix cannot read\n"
                             : "Input file <$I> is " + with_article(h.format) +
                                   " image, not an SGI image\n"});
    }
    const format_case near_misses[] = {
        // Not a signature, so read as samples.
        {"P8 is no netpbm type", "P8\n"s, ""},
        {"P6 without white space", "P6x"s, ""},
        {"PF without white space", "PFx"s, ""},
        {"JPEG's marker without a segment", "\xff\xd8\x00\x00"s, ""},
        {"RIFF holding no WebP", "RIFF\x10\0\0\0WAVEfmt "s, ""},
        // What a UYVY frame could hold: a Y' of 16 or more at byte 13.
        {"qoif and a colour space of 16", "qoif\0\0\0\x18\0\0\0\x06\x04\x10"s, ""},
        {"DA 01 and a storage of 7", "\xda\x01\x07\x02"s, ""},
        {"zeros", ""s, ""},
    };
    table.insert(table.end(), std::begin(near_misses), std::end(near_misses));
    const std::string size = std::to_string(W) + " " + std::to_string(H);
    for (const format_case& c : table) {
        bytes f(c.head.begin(), c.head.end());
        f.resize(512 + 6 * std::size_t{W} * H, 0);
        for (std::size_t i = 512; i < f.size(); ++i) {
            f[i] = static_cast<std::uint8_t>(i * 7);
        }
        const bytes want = convert_whole_frame(f, W, H, true);
        for (const bool sized : {true, false}) {
            for (const bool piped : {false, true}) {
                SCOPED_TRACE(c.label + (sized ? "" : ", without the size") +
                             (piped ? ", through a pipe" : ""));
                const scratch d;
                write_file(d / "in.sgi", f);
                const std::string in = piped ? "-" : d / "in.sgi";
                std::vector<std::string> args{TORAVIX_BIN};
                if (sized) {
                    args.insert(args.end(), {std::to_string(W), std::to_string(H)});
                }
                args.insert(args.end(), {in, d / "out.uyvy"});
                const outcome r = run(args, d, {.stdin_data = piped ? &f : nullptr});
                if (!c.err.empty()) {
                    EXPECT_EQ(r.err, replace_all(c.err, "$I", in));
                    EXPECT_EQ(r.status, 255);
                    EXPECT_EQ(file_size(d / "out.uyvy"), -1);
                } else if (!sized) {
                    EXPECT_EQ(r.err,
                              "Input file <" + in +
                                  "> does not say its size (no SGI header): give it as toravix "
                                  "<horz> <vert> <infile> <outfile>\n");
                    EXPECT_EQ(r.status, 255);
                    EXPECT_EQ(file_size(d / "out.uyvy"), -1);
                } else {
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, W), "");
                }
            }
        }
    }
}

// A name's control bytes are printed as escapes and a backslash doubled, so that a
// message stays one line and a terminal shows it as text; every other byte (UTF-8,
// quotes, brackets) stands as given. The name as the input, as the output, and in a
// line that names both.
TEST(CommandLine, NamesWithControlBytesStayOneLine) {
    struct name_case {
        std::string name, shown;
    };
    const name_case table[] = {
        {"new\nline", "new\\nline"},
        {"tab\there", "tab\\there"},
        {"cr\rx", "cr\\rx"},
        {"\033[2Jclear", "\\033[2Jclear"},
        {"bell\a\x01", "bell\\x07\\x01"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \"q\" <x> %s %d", "caf\xc3\xa9 \"q\" <x> %s %d"},
    };
    const bytes f = sgi_file(W, H, random_pixels(W, H, 3));
    for (const name_case& c : table) {
        SCOPED_TRACE(c.shown);
        const scratch d;
        const std::string sw = std::to_string(W);
        const std::string sh = std::to_string(H);
        outcome r = run({TORAVIX_BIN, sw, sh, d / c.name, d / "out.uyvy"}, d);
        EXPECT_EQ(r.err, "Cannot open input file <" + d.dir + "/" + c.shown + ">\n");
        EXPECT_EQ(r.status, 255);
        write_file(d / "in.sgi", f);
        r = run({TORAVIX_BIN, sw, sh, d / "in.sgi", d / (c.name + "/out.uyvy")}, d);
        EXPECT_EQ(r.err, "Cannot open output file <" + d.dir + "/" + c.shown + "/out.uyvy>\n");
        EXPECT_EQ(r.status, 255);
        write_file(d / c.name, f);
        r = run({TORAVIX_BIN, sw, sh, d / c.name, d / c.name}, d);
        EXPECT_EQ(r.err, "Output file <" + d.dir + "/" + c.shown + "> is the input file\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file(d / c.name), f);
    }
}

// TORAVIX_CPU holds each stage to the forms of a level and below: --version names
// the forms the level gives on this CPU (judged from /proc/cpuinfo), and each level
// converts the sample frame and random frames at widths that end inside a vector, in
// every stage, to the bytes of the plain stages. Unset or empty, there is no limit.
TEST(CommandLine, CpuLevelsGiveTheSameBytes) {
    struct level {
        const char* env;  // the env(1) argument that sets or unsets TORAVIX_CPU
        int forms;        // 0 baseline, 1 avx2, 2 avx512: the level, for forms_wanted
    };
    const level levels[] = {{"-uTORAVIX_CPU", 2},
                            {"TORAVIX_CPU=", 2},
                            {"TORAVIX_CPU=avx512", 2},
                            {"TORAVIX_CPU=avx2", 1},
                            {"TORAVIX_CPU=baseline", 0}};
    struct frame {
        std::string name;
        int w, h;
        bytes file;
    };
    std::vector<frame> frames{{"the sample", 160, 120, read_file(TORAVIX_SAMPLE)}};
    std::uint32_t seed = 26;
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{
             {2, 1}, {14, 3}, {30, 2}, {34, 5}, {62, 1}, {66, 4}, {98, 3}, {1030, 7}}) {
        frames.push_back({std::to_string(w) + " x " + std::to_string(h), w, h,
                          sgi_file(w, h, random_pixels(w, h, seed++))});
    }
    const scratch d;
    for (const level& l : levels) {
        SCOPED_TRACE(l.env);
        const outcome v = run({"env", l.env, TORAVIX_BIN, "--version"}, d);
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, "");
        EXPECT_EQ(v.out, std::string("toravix " TORAVIX_VERSION "\nforms: ") +
                             forms_wanted(l.forms) + "\n");
        const outcome v10 = run({"env", l.env, TORAVIX_BIN, "--format=v210", "--version"}, d);
        EXPECT_EQ(v10.status, 0);
        EXPECT_EQ(v10.out, std::string("toravix " TORAVIX_VERSION "\nforms: ") +
                               forms_wanted_10bit(l.forms) + "\n");
        for (const frame& f : frames) {
            SCOPED_TRACE(f.name);
            write_file(d / "in.sgi", f.file);
            const outcome r = run({"env", l.env, TORAVIX_BIN, std::to_string(f.w),
                                   std::to_string(f.h), d / "in.sgi", d / "out.uyvy"},
                                  d);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(difference(read_file(d / "out.uyvy"),
                                 convert_whole_frame(f.file, f.w, f.h, true), f.w),
                      "");
            const outcome r10 = run({"env", l.env, TORAVIX_BIN, "--format=v210",
                                     std::to_string(f.w), std::to_string(f.h), d / "in.sgi",
                                     d / "out.v210"},
                                    d);
            EXPECT_EQ(r10.status, 0);
            EXPECT_EQ(r10.err, "");
            EXPECT_EQ(read_file(d / "out.v210"), convert_whole_frame_v210(f.file, f.w, f.h, true))
                << "v210";
        }
    }
}

// A TORAVIX_CPU that names no level is refused before anything else, --help and
// --version included: one line, status 255, no file made. The name is written as
// names in messages are, its control bytes escaped.
TEST(CommandLine, UnknownCpuLevelIsRefused) {
    const scratch d;
    write_file(d / "in.sgi", sgi_file(W, H, random_pixels(W, H, 3)));
    struct row {
        std::string value, shown;
    };
    const row table[] = {{"avx3", "avx3"},
                         {"AVX2", "AVX2"},
                         {"avx2 ", "avx2 "},
                         {"x86-64-v3", "x86-64-v3"},
                         {"avx2,fma", "avx2,fma"},
                         {"avx512\t", "avx512\\t"},
                         {"0", "0"}};
    const std::vector<std::vector<std::string>> commands = {
        {std::to_string(W), std::to_string(H), d / "in.sgi", d / "out.uyvy"},
        {d / "in.sgi", d / "out.uyvy"},
        {"--version"},
        {"--help"},
        {"too", "many", "arguments"}};
    for (const row& t : table) {
        for (const auto& args : commands) {
            SCOPED_TRACE("TORAVIX_CPU=\"" + t.value + "\" " + args[0]);
            std::vector<std::string> argv{"env", "TORAVIX_CPU=" + t.value, TORAVIX_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            const outcome r = run(argv, d);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "TORAVIX_CPU <" + t.shown + "> is not baseline, avx2 or avx512\n");
            EXPECT_EQ(file_size(d / "out.uyvy"), -1);
            EXPECT_EQ(hidden_files(d.dir), "");
        }
    }
}

// The features each stage's form is chosen by, read from the CPU itself: on emulated
// CPUs (qemu-user) of each level, --version names the forms that level runs. A
// Haswell without FMA shows the one case this machine's own CPU may not: AVX2 alone.
TEST(CommandLine, FormsOfEmulatedCpus) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the emulated CPUs are x86-64 ones, and this build is for another processor";
#endif
    if (UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer's memory layout does not run under qemu-user";
    }
    if (!installed("qemu-x86_64")) {
        GTEST_SKIP() << "qemu-x86_64 not found (Debian package qemu-user)";
    }
    const scratch d;
    struct row {
        const char* cpu;
        const char* forms;
    };
    const row table[] = {
        {"qemu64", "matrix baseline, filter baseline, packer baseline"},
        {"Nehalem", "matrix baseline, filter baseline, packer baseline"},
        {"SandyBridge", "matrix baseline, filter baseline, packer baseline"},
        {"Haswell,-fma", "matrix avx2, filter avx2, packer baseline"},
        {"Haswell", "matrix avx2+fma, filter avx2, packer baseline"},
    };
    for (const row& t : table) {
        SCOPED_TRACE(t.cpu);
        const outcome r = run(
            {"env", "-u", "TORAVIX_CPU", "qemu-x86_64", "-cpu", t.cpu, TORAVIX_BIN, "--version"},
            d);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("toravix " TORAVIX_VERSION "\nforms: ") + t.forms + "\n");
    }
}

// --matrix=NAME before the other arguments, in every form: four arguments, two,
// standard input to standard output, --batch; each output the whole-frame conversion
// with that matrix's weights, and --version naming the forms chosen for it (the float
// forms serve BT.709 alone). --matrix=bt709 is the default itself.
TEST(CommandLine, MatrixInEveryForm) {
    const std::vector<rgb16> px = random_pixels(W, H, 27);
    const bytes file = sgi_file(W, H, px);
    const std::string w = std::to_string(W);
    const std::string h = std::to_string(H);
    for (const named_matrix& m : MATRICES) {
        SCOPED_TRACE(m.name);
        const scratch d;
        write_file(d / "in.sgi", file);
        const bytes want = convert_whole_frame(file, W, H, true, m.weights);
        const std::string opt = std::string("--matrix=") + m.name;
        const outcome four = run({TORAVIX_BIN, opt, w, h, d / "in.sgi", d / "four.uyvy"}, d);
        EXPECT_EQ(four.status, 0) << four.err;
        EXPECT_EQ(difference(read_file(d / "four.uyvy"), want, W), "") << "four arguments";
        const outcome two = run({TORAVIX_BIN, opt, d / "in.sgi", d / "two.uyvy"}, d);
        EXPECT_EQ(two.status, 0) << two.err;
        EXPECT_EQ(difference(read_file(d / "two.uyvy"), want, W), "") << "two arguments";
        const outcome piped = run({TORAVIX_BIN, opt, w, h, "-", "-"}, d, {.stdin_data = &file});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(difference(bytes(piped.out.begin(), piped.out.end()), want, W), "") << "- to -";
        std::string list;
        for (const char* out : {"b1.uyvy", "b2.uyvy"}) {
            list += d / "in.sgi" + '\0' + (d / out) + '\0';
        }
        write_file(d / "list", bytes(list.begin(), list.end()));
        const outcome batch = run({TORAVIX_BIN, opt, "--batch=" + (d / "list"), w, h}, d);
        EXPECT_EQ(batch.status, 0) << batch.err;
        for (const char* out : {"b1.uyvy", "b2.uyvy"}) {
            EXPECT_EQ(difference(read_file(d / out), want, W), "") << "--batch, " << out;
        }
        const bool bt709 = same_matrix(m.weights, REC_709);
        const char* limit = std::getenv("TORAVIX_CPU");
        const std::string level = limit == nullptr ? "" : limit;
        const int up_to = level == "baseline" ? 0 : level == "avx2" ? 1 : 2;
        const outcome version = run({TORAVIX_BIN, opt, "--version"}, d);
        EXPECT_EQ(version.out,
                  "toravix " TORAVIX_VERSION "\nforms: " + forms_wanted(up_to, bt709) + "\n");
        if (bt709) {
            EXPECT_EQ(difference(want, convert_whole_frame(file, W, H, true), W), "");
        } else {
            EXPECT_NE(difference(want, convert_whole_frame(file, W, H, true), W), "");
        }
    }
}

// --format= and --matrix= together, in either order, before the arguments of every
// form: v210 with each matrix is the plain double form's frame at every level of
// TORAVIX_CPU (the 10-bit float forms serve all three), UYVY named beside a matrix is
// that matrix's UYVY, --version names the format's forms for the matrix, and of two
// --matrix= the later counts, a --format= between them or not.
TEST(CommandLine, FormatAndMatrixTogether) {
    constexpr int w = 98;  // 16 pixels a float block, and a v210 row that ends in a pair
    constexpr int h = 5;
    const bytes file = sgi_file(w, h, random_pixels(w, h, 2727));
    const std::string ws = std::to_string(w);
    const std::string hs = std::to_string(h);
    struct level {
        const char* env;  // the env(1) argument that sets or unsets TORAVIX_CPU
        int forms;        // 0 baseline, 1 avx2, 2 avx512
    };
    const level levels[] = {{"-uTORAVIX_CPU", 2},
                            {"TORAVIX_CPU=avx512", 2},
                            {"TORAVIX_CPU=avx2", 1},
                            {"TORAVIX_CPU=baseline", 0}};
    const scratch d;
    write_file(d / "in.sgi", file);
    const std::string in = d / "in.sgi";
    for (const named_matrix& m : MATRICES) {
        SCOPED_TRACE(m.name);
        const std::string opt = std::string("--matrix=") + m.name;
        const bytes v210 = convert_whole_frame_v210(file, w, h, true, m.weights);
        const bytes uyvy = convert_whole_frame(file, w, h, true, m.weights);
        const bool bt709 = same_matrix(m.weights, REC_709);
        // Each matrix gives its own frame in v210 too.
        EXPECT_EQ(v210 == convert_whole_frame_v210(file, w, h, true), bt709);
        for (const level& l : levels) {
            SCOPED_TRACE(l.env);
            for (const auto& lead : {std::vector<std::string>{"--format=v210", opt},
                                     std::vector<std::string>{opt, "--format=v210"}}) {
                SCOPED_TRACE(lead[0]);
                std::vector<std::string> args{"env", l.env, TORAVIX_BIN};
                args.insert(args.end(), lead.begin(), lead.end());
                std::vector<std::string> conv = args;
                conv.insert(conv.end(), {ws, hs, in, d / "out.v210"});
                const outcome r = run(conv, d);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(read_file(d / "out.v210"), v210);
                std::vector<std::string> ver = args;
                ver.emplace_back("--version");
                const outcome v = run(ver, d);
                EXPECT_EQ(v.status, 0);
                EXPECT_EQ(v.out, std::string("toravix " TORAVIX_VERSION "\nforms: ") +
                                     forms_wanted_10bit(l.forms) + "\n");
            }
            const outcome u =
                run({"env", l.env, TORAVIX_BIN, opt, "--format=uyvy", in, d / "out.uyvy"}, d);
            EXPECT_EQ(u.status, 0) << u.err;
            EXPECT_EQ(difference(read_file(d / "out.uyvy"), uyvy, w), "");
            const outcome uv =
                run({"env", l.env, TORAVIX_BIN, "--format=uyvy", opt, "--version"}, d);
            EXPECT_EQ(uv.out, std::string("toravix " TORAVIX_VERSION "\nforms: ") +
                                  forms_wanted(l.forms, bt709) + "\n");
        }
        // The other forms: two arguments, - to -, --batch with and without a size.
        const outcome two = run({TORAVIX_BIN, opt, "--format=v210", in, d / "two.v210"}, d);
        EXPECT_EQ(two.status, 0) << two.err;
        EXPECT_EQ(read_file(d / "two.v210"), v210) << "two arguments";
        const outcome piped =
            run({TORAVIX_BIN, "--format=v210", opt, ws, hs, "-", "-"}, d, {.stdin_data = &file});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(bytes(piped.out.begin(), piped.out.end()), v210) << "- to -";
        std::string list;
        for (const char* out : {"b1.v210", "b2.v210"}) {
            list += in + '\0' + (d / out) + '\0';
        }
        write_file(d / "list", bytes(list.begin(), list.end()));
        for (const auto& sized : {std::vector<std::string>{}, std::vector<std::string>{ws, hs}}) {
            SCOPED_TRACE(sized.empty() ? "--batch" : "--batch with a size");
            std::vector<std::string> args{TORAVIX_BIN, opt, "--format=v210",
                                          "--batch=" + (d / "list")};
            args.insert(args.end(), sized.begin(), sized.end());
            const outcome batch = run(args, d);
            EXPECT_EQ(batch.status, 0) << batch.err;
            EXPECT_EQ(read_file(d / "b1.v210"), v210);
            EXPECT_EQ(read_file(d / "b2.v210"), v210);
            std::filesystem::remove(d / "b1.v210");
            std::filesystem::remove(d / "b2.v210");
        }
        // Of two --matrix=, the later.
        for (const named_matrix& first : MATRICES) {
            const outcome later =
                run({TORAVIX_BIN, std::string("--matrix=") + first.name, "--format=v210", opt, in,
                     d / "later.v210"},
                    d);
            EXPECT_EQ(later.status, 0) << later.err;
            EXPECT_EQ(read_file(d / "later.v210"), v210) << "after --matrix=" << first.name;
            const outcome later_uyvy =
                run({TORAVIX_BIN, std::string("--matrix=") + first.name, opt, in,
                     d / "later.uyvy"},
                    d);
            EXPECT_EQ(later_uyvy.status, 0) << later_uyvy.err;
            EXPECT_EQ(difference(read_file(d / "later.uyvy"), uyvy, w), "")
                << "after --matrix=" << first.name;
        }
    }
    // --output-bytes and --help, whatever the matrix.
    const outcome bytes_out =
        run({TORAVIX_BIN, "--matrix=bt2020", "--format=v210", "--output-bytes", "1920", "1080"}, d);
    EXPECT_EQ(bytes_out.out, "5529600\n");
    const outcome plain_help = run({TORAVIX_BIN, "--help"}, d);
    const outcome both_help = run({TORAVIX_BIN, "--matrix=bt601", "--format=v210", "--help"}, d);
    EXPECT_EQ(both_help.status, 0);
    EXPECT_EQ(both_help.out, plain_help.out);
}

// A name that is no matrix is refused in one line, status 255, before anything is
// opened (after TORAVIX_CPU, before the arguments are counted), beside --format= or
// not; --matrix= after the other arguments is an argument like any other: the usage
// line.
TEST(CommandLine, UnknownMatrixIsRefused) {
    const scratch d;
    write_file(d / "in.sgi", sgi_file(W, H, random_pixels(W, H, 5)));
    std::string names;
    for (std::size_t i = 0; i < std::size(MATRICES); ++i) {
        names += std::string(i == 0                         ? ""
                             : i + 1 == std::size(MATRICES) ? " or "
                                                            : ", ") +
                 MATRICES[i].name;
    }
    const std::string usage = "usage: toravix <horz> <vert> <infile> <outfile>\n";
    const std::string in = d / "in.sgi";
    const std::string out = d / "out.uyvy";
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const auto no_matrix = [&names](const std::string& shown) {
        return "Matrix <" + shown + "> is not " + names + "\n";
    };
    const row table[] = {
        {{"--matrix=bt470", in, out}, no_matrix("bt470")},
        {{"--matrix=BT601", in, out}, no_matrix("BT601")},
        {{"--matrix=bt601 ", in, out}, no_matrix("bt601 ")},
        {{"--matrix=", in, out}, no_matrix("")},
        {{"--matrix=709\n", "--version"}, no_matrix("709\\n")},
        {{"--matrix=x"}, no_matrix("x")},
        {{"--matrix=x", "--help"}, no_matrix("x")},
        {{"--matrix", "bt601", in, out},  // four arguments, sizes that parse as 0
         "Input file <" + in + "> holds a " + std::to_string(W) + "x" + std::to_string(H) +
             " frame, not 0x0\n"},
        {{"--matrix=bt601"}, usage},
        {{"--matrix=bt601", "--matrix=bt470", in, out}, no_matrix("bt470")},
        {{"--format=v210", "--matrix=bt60", in, out}, no_matrix("bt60")},
        {{"--matrix=bt601", "--format=yuv", in, out}, "Format <yuv> is not uyvy or v210\n"},
        // The leading options are taken in their turn: the first bad one speaks.
        {{"--matrix=x", "--format=yuv", in, out}, no_matrix("x")},
        {{"--format=yuv", "--matrix=x", in, out}, "Format <yuv> is not uyvy or v210\n"},
        {{"--matrix=bt601", "--format=v210"}, usage},
        {{in, "--matrix=bt601", out}, usage},
        {{std::to_string(W), std::to_string(H), in, out, "--matrix=bt601"}, usage},
    };
    for (const row& t : table) {
        std::vector<std::string> argv{TORAVIX_BIN};
        argv.insert(argv.end(), t.args.begin(), t.args.end());
        SCOPED_TRACE(t.args[0]);
        const outcome r = run(argv, d);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, t.err);
        EXPECT_EQ(file_size(out), -1);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
    // TORAVIX_CPU is judged first.
    const outcome r = run({"env", "TORAVIX_CPU=avx3", TORAVIX_BIN, "--matrix=x", in, out}, d);
    EXPECT_EQ(r.err, "TORAVIX_CPU <avx3> is not baseline, avx2 or avx512\n");
}

}  // namespace
