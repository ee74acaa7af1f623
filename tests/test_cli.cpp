// The built program driven through its command line: arguments, sizes, files, and
// whole frames compared with the in-memory reference conversion.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "every_colour.h"
#include "fixture.h"
#include "process.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
#endif

namespace {

// Size of a file, or -1 when there is none.
long long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The hidden files of runs (".<name>.toravix-XXXXXX") anywhere under `dir`, one a
// line: a run that has ended, however it ended, leaves none (SIGKILL aside).
std::string hidden_files(const std::string& dir) {
    std::string found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().find(".toravix-") != std::string::npos) {
            found += e.path().string() + "\n";
        }
    }
    return found;
}

std::vector<rgb16> random_pixels(int w, int h, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<rgb16> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (rgb16& p : px) {
        p = {static_cast<std::uint16_t>(gen()), static_cast<std::uint16_t>(gen()),
             static_cast<std::uint16_t>(gen())};
    }
    return px;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

constexpr int W = 24;
constexpr int H = 6;

// The limit put on the child's address space in the table: a frame that is refused
// for its input's length must be refused before its storage (9 bytes a pixel) is
// reserved, which for 40000 x 40000 is 14 GB. AddressSanitizer needs terabytes of
// address space for its shadow, so there the cap is off and only the messages count.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t TABLE_AS_LIMIT = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr rlim_t TABLE_AS_LIMIT = 0;
#else
constexpr rlim_t TABLE_AS_LIMIT = rlim_t{1} << 30;
#endif
#else
constexpr rlim_t TABLE_AS_LIMIT = rlim_t{1} << 30;
#endif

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

TEST(CommandLine, ArgumentsSizesAndFiles) {
    const std::vector<rgb16> px = random_pixels(W, H, 11);
    const bytes plain = sgi_file(W, H, px);
    const bytes ref = convert_frame(plain, W, H, true);
    constexpr long long n2 = 2LL * W * H;

    // A 4th plane and trailing bytes, all noise, after the three planes.
    bytes alpha = sgi_file(W, H, px, 2 * W * H + 37);
    for (std::size_t i = plain.size(); i < alpha.size(); ++i) {
        alpha[i] = static_cast<std::uint8_t>(i * 97 + 5);
    }
    // A header that claims RLE, 8 bits, 640 x 480 x 4 and carries junk elsewhere.
    bytes other_header = plain;
    for (std::size_t i = 12; i < 512; ++i) {
        other_header[i] = static_cast<std::uint8_t>(0xff - i);
    }
    const std::uint8_t claims[] = {0x01, 0xda, 1, 1, 0, 3, 640 >> 8, 640 & 255, 480 >> 8, 480 & 255, 0, 4};
    std::copy(std::begin(claims), std::end(claims), other_header.begin());
    const bytes short_one(plain.begin(), plain.end() - 1);
    const bytes tiny(600, 0x42);
    const bytes below_header(100, 0x42);
    const bytes empty;
    const bytes stale(5000, 0xaa);

    const std::vector<rgb16> px720 = random_pixels(720, 2, 12);
    const bytes in720 = sgi_file(720, 2, px720);
    const bytes ref720 = convert_frame(in720, 720, 2, true);
    const bytes in2x1 = sgi_file(2, 1, {rgb8(255, 0, 0, 0x81), rgb8(0, 0, 255, 0x7f)});
    const bytes ref2x1 = convert_frame(in2x1, 2, 1, true);
    const bytes in4x5 = sgi_file(4, 5, random_pixels(4, 5, 13));
    const bytes ref4x5 = convert_frame(in4x5, 4, 5, true);

    const std::string usage = "usage: toravix <horz> <vert> <infile> <outfile>\n";
    const std::string help =
        usage +
        "  horz     frame width in pixels, even\n"
        "  vert     frame height in pixels\n"
        "  infile   uncompressed 16-bit RGB SGI frame; - for standard input\n"
        "  outfile  headerless UYVY 4:2:2 frame, replaced only when whole; - for standard output\n";
    const std::string ref_text(ref.begin(), ref.end());
    const std::string long_name(250, 'f');
    const std::string in = "$D/in.sgi";
    const std::string out = "$D/out.uyvy";
    const std::string too_short = "Input file <$D/in.sgi> is too short for a ";
    const std::vector<std::pair<std::string, long long>> no_out{{"out.uyvy", -1}};
    const std::vector<std::pair<std::string, long long>> empty_out{{"out.uyvy", 0}};
    const std::vector<expect_bytes> in_kept{{"in.sgi", &plain}};
    const std::vector<expect_bytes> out_ref{{"out.uyvy", &ref}};

    const cli_case table[] = {
        // Argument count: nothing is opened or created.
        {"no arguments", {}, {}, nullptr, "", usage, 255, {}, {}},
        {"--help", {"--help"}, {}, nullptr, help, "", 0, {}, {}},
        {"-h", {"-h"}, {}, nullptr, help, "", 0, {}, {}},
        {"--version", {"--version"}, {}, nullptr, "toravix " TORAVIX_VERSION "\n", "", 0, {}, {}},
        {"--help and another argument", {"--help", "x"}, {}, nullptr, "", usage, 255, {}, {}},
        {"--version and two more", {"--version", "6", in}, {}, nullptr, "", usage, 255, {}, {}},
        {"one other argument", {"--frame"}, {}, nullptr, "", usage, 255, {}, {}},
        {"3 arguments", {"24", in, out}, {}, nullptr, "", usage, 255, no_out, {}},
        {"5 arguments", {"24", "6", in, out, "$D/extra"}, {}, nullptr, "", usage, 255,
         {{"out.uyvy", -1}, {"extra", -1}}, {}},

        // Files that cannot be opened, read or written.
        {"missing input", {"24", "6", "$D/none.sgi", out}, {}, nullptr, "",
         "Cannot open input file <$D/none.sgi>\n", 255, no_out, {}},
        {"output in a missing folder", {"24", "6", in, "$D/nowhere/out.uyvy"}, {}, nullptr, "",
         "Cannot open output file <$D/nowhere/out.uyvy>\n", 255, {}, in_kept},
        {"output is a folder", {"24", "6", in, "$D/sub"}, {{directory, "sub"}}, nullptr, "",
         "Cannot open output file <$D/sub>\n", 255, {}, in_kept},
        {"both paths bad", {"24", "6", "$D/none.sgi", "$D/nowhere/out.uyvy"}, {}, nullptr, "",
         "Cannot open input file <$D/none.sgi>\n", 255, {}, {}},
        {"input is a folder", {"24", "6", "$D/sub", out}, {{directory, "sub"}}, nullptr, "",
         "Cannot read input file <$D/sub>\n", 255, no_out, {}},
        {"output is /dev/full", {"24", "6", in, "/dev/full"}, {}, nullptr, "",
         "Cannot write output file </dev/full>\n", 255, {}, in_kept},
        {"output's folder is a file", {"24", "6", in, "$D/in.sgi/out.uyvy"}, {}, nullptr, "",
         "Cannot open output file <$D/in.sgi/out.uyvy>\n", 255, {}, in_kept},
        {"output is an empty name", {"24", "6", in, ""}, {}, nullptr, "",
         "Cannot open output file <>\n", 255, {}, in_kept},

        // The output names the input: refused before a byte of it is lost.
        {"output is the input", {"24", "6", in, in}, {}, nullptr, "",
         "Output file <$D/in.sgi> is the input file\n", 255, {}, in_kept},
        {"output is a symlink to the input", {"24", "6", in, "$D/link.sgi"},
         {{symlink_to, "link.sgi", nullptr, "in.sgi"}}, nullptr, "",
         "Output file <$D/link.sgi> is the input file\n", 255, {}, in_kept},
        {"output is a hard link to the input", {"24", "6", in, "$D/hard.sgi"},
         {{hardlink_to, "hard.sgi", nullptr, "$D/in.sgi"}}, nullptr, "",
         "Output file <$D/hard.sgi> is the input file\n", 255, {}, in_kept},
        {"input through a symlink", {"24", "6", "$D/link.sgi", out},
         {{symlink_to, "link.sgi", nullptr, "in.sgi"}}, nullptr, "", "", 0, {}, out_ref},
        {"output is the input pipe", {"24", "6", "/dev/stdin", "/dev/stdin"}, {}, &plain, "",
         "Output file </dev/stdin> is the input file\n", 255, {}, {}},
        {"output is the input pipe, as -", {"24", "6", "-", "/dev/stdin"}, {}, &plain, "",
         "Output file </dev/stdin> is the input file\n", 255, {}, {}},
        {"/dev/null as both", {"0", "6", "/dev/null", "/dev/null"}, {}, nullptr, "", "", 0, {}, {}},

        // Standard streams: "-", and names of the file open as standard output.
        {"- as input", {"24", "6", "-", out}, {}, &plain, "", "", 0, {{"-", -1}}, out_ref},
        {"- as output", {"24", "6", in, "-"}, {}, nullptr, ref_text, "", 0, {{"-", -1}}, in_kept},
        {"- both ways", {"24", "6", "-", "-"}, {}, &plain, ref_text, "", 0, {{"-", -1}}, {}},
        {"/dev/stdout as output", {"24", "6", in, "/dev/stdout"}, {}, nullptr, ref_text, "", 0,
         {}, {}},
        {"/dev/fd/1 as output", {"24", "6", in, "/dev/fd/1"}, {}, nullptr, ref_text, "", 0, {}, {}},
        {"- as output, a refusal writes nothing", {"23", "6", in, "-"}, {}, nullptr, "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n", 255, {{"-", -1}}, {}},
        {"- as input, too short", {"24", "6", "-", out}, {}, &short_one, "",
         "Input file <-> is too short for a 24x6 frame\n", 255, no_out, {}},

        // A regular output is replaced whole by a rename: links and names.
        {"output through a dangling symlink", {"24", "6", in, out},
         {{symlink_to, "out.uyvy", nullptr, "new.uyvy"}}, nullptr, "", "", 0, {}, {{"new.uyvy", &ref}}},
        {"a refusal through a symlink keeps its target", {"23", "6", in, out},
         {{regular, "real.uyvy", &stale}, {symlink_to, "out.uyvy", nullptr, "real.uyvy"}}, nullptr,
         "", "Frame width 23 is odd; 4:2:2 needs an even width\n", 255, {},
         {{"real.uyvy", &stale}}},
        {"another hard link keeps the old frame", {"24", "6", in, out},
         {{regular, "old.uyvy", &stale}, {hardlink_to, "out.uyvy", nullptr, "$D/old.uyvy"}}, nullptr,
         "", "", 0, {}, {{"out.uyvy", &ref}, {"old.uyvy", &stale}}},
        {"a 250-byte output name", {"24", "6", in, "$D/" + long_name}, {}, nullptr, "", "", 0, {},
         {{long_name, &ref}}},

        // Successful conversions.
        {"plain frame", {"24", "6", in, out}, {}, nullptr, "", "", 0, {{"out.uyvy", n2}}, out_ref},
        {"4th plane and trailing bytes", {"24", "6", "$D/alpha.sgi", out},
         {{regular, "alpha.sgi", &alpha}}, nullptr, "", "", 0, {}, out_ref},
        {"header claims other dimensions", {"24", "6", "$D/other.sgi", out},
         {{regular, "other.sgi", &other_header}}, nullptr, "", "", 0, {}, out_ref},
        {"longer output file is truncated", {"24", "6", in, out}, {{regular, "out.uyvy", &stale}},
         nullptr, "", "", 0, {{"out.uyvy", n2}}, out_ref},
        {"through a pipe", {"24", "6", "/dev/stdin", out}, {}, &plain, "", "", 0, {}, out_ref},
        {"through a pipe with trailing bytes", {"24", "6", "/dev/stdin", out}, {}, &alpha, "", "",
         0, {}, out_ref},
        {"smallest frame, 2 x 1", {"2", "1", "$D/two.sgi", out}, {{regular, "two.sgi", &in2x1}},
         nullptr, "", "", 0, {}, {{"out.uyvy", &ref2x1, 2}}},
        {"4 x 5, odd height", {"4", "5", "$D/four.sgi", out}, {{regular, "four.sgi", &in4x5}},
         nullptr, "", "", 0, {}, {{"out.uyvy", &ref4x5, 4}}},

        // Lenient sizes.
        {"720", {"720", "2", "$D/w720.sgi", out}, {{regular, "w720.sgi", &in720}}, nullptr, "", "",
         0, {}, {{"out.uyvy", &ref720, 720}}},
        {"\" \\t720x\" is 720", {" \t720x", "2", "$D/w720.sgi", out},
         {{regular, "w720.sgi", &in720}}, nullptr, "", "", 0, {}, {{"out.uyvy", &ref720, 720}}},
        {"\"+720\" is 720", {"+720", "\n2", "$D/w720.sgi", out}, {{regular, "w720.sgi", &in720}},
         nullptr, "", "", 0, {}, {{"out.uyvy", &ref720, 720}}},
        {"letters are 0", {"abc", "6", in, out}, {}, nullptr, "", "", 0, empty_out, in_kept},
        {"width 0", {"0", "6", in, out}, {}, nullptr, "", "", 0, empty_out, {}},
        {"height 0, empty input", {"24", "0", "$D/empty.sgi", out}, {{regular, "empty.sgi", &empty}},
         nullptr, "", "", 0, empty_out, {}},
        {"width 0 truncates a longer output", {"0", "6", in, out}, {{regular, "out.uyvy", &stale}},
         nullptr, "", "", 0, empty_out, {}},
        {"\"- 5\" is 0", {"- 5", "6", in, out}, {}, nullptr, "", "", 0, empty_out, {}},
        {"\"4294967296\" wraps to 0", {"4294967296", "6", in, out}, {}, nullptr, "", "", 0,
         empty_out, {}},
        {"\"4294967320\" wraps to 24", {"4294967320", "6", in, out}, {}, nullptr, "", "", 0, {},
         out_ref},

        // Range, then odd width.
        {"negative width", {"-2", "6", in, out}, {}, nullptr, "", "Frame size -2x6 is out of range\n",
         255, no_out, {}},
        {"negative height", {"24", "-6", in, out}, {}, nullptr, "",
         "Frame size 24x-6 is out of range\n", 255, no_out, {}},
        {"\"2147483648\" wraps negative", {"2147483648", "1", in, out}, {}, nullptr, "",
         "Frame size -2147483648x1 is out of range\n", 255, no_out, {}},
        {"2^31 pixels", {"65536", "32768", in, out}, {}, nullptr, "",
         "Frame size 65536x32768 is out of range\n", 255, no_out, {}},
        {"46342 x 46342 pixels", {"46342", "46342", in, out}, {}, nullptr, "",
         "Frame size 46342x46342 is out of range\n", 255, no_out, {}},
        {"2 x 2^30 pixels", {"2", "1073741824", in, out}, {}, nullptr, "",
         "Frame size 2x1073741824 is out of range\n", 255, no_out, {}},
        {"odd width", {"23", "6", in, out}, {}, nullptr, "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n", 255, no_out, {}},
        {"2^31-1 pixels are in range, then odd", {"2147483647", "1", in, out}, {}, nullptr, "",
         "Frame width 2147483647 is odd; 4:2:2 needs an even width\n", 255, no_out, {}},
        {"range before odd", {"-3", "6", in, out}, {}, nullptr, "",
         "Frame size -3x6 is out of range\n", 255, no_out, {}},

        // Input shorter than the frame.
        {"one byte short", {"24", "6", "$D/short.sgi", out}, {{regular, "short.sgi", &short_one}},
         nullptr, "", "Input file <$D/short.sgi> is too short for a 24x6 frame\n", 255, no_out, {}},
        {"one more row than the file holds", {"24", "7", in, out}, {}, nullptr, "",
         too_short + "24x7 frame\n", 255, no_out, {}},
        {"40000 x 40000, tiny file", {"40000", "40000", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}}, nullptr, "",
         "Input file <$D/tiny.sgi> is too short for a 40000x40000 frame\n", 255, no_out, {}},
        {"46340 x 46340, in range, tiny file", {"46340", "46340", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}}, nullptr, "",
         "Input file <$D/tiny.sgi> is too short for a 46340x46340 frame\n", 255, no_out, {}},
        {"2 x (2^30-1), in range, tiny file", {"2", "1073741823", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}}, nullptr, "",
         "Input file <$D/tiny.sgi> is too short for a 2x1073741823 frame\n", 255, no_out, {}},
        {"pipe one byte short", {"24", "6", "/dev/stdin", out}, {}, &short_one, "",
         "Input file </dev/stdin> is too short for a 24x6 frame\n", 255, no_out, {}},
        {"pipe shorter than the header", {"24", "6", "/dev/stdin", out}, {}, &below_header, "",
         "Input file </dev/stdin> is too short for a 24x6 frame\n", 255, no_out, {}},
        {"pipe shorter than the header, 0 pixels", {"0", "6", "/dev/stdin", out}, {},
         &below_header, "", "", 0, empty_out, {}},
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

// Runs the program on a whole frame file and compares its output with the plain
// reference conversion of the same bytes. The reference is made first and the input
// released before the program runs, so that at most one copy of the input and the
// reference's working planes are held at a time (about 600 MB for the 8K frame).
void convert_and_compare(bytes file, int w, int h) {
    const scratch d;
    write_file(d / "in.sgi", file);
    const bytes want = convert_frame(file, w, h, true);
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

}  // namespace
