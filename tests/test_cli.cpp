// The built program driven through its command line: arguments, sizes, files, and
// whole frames compared with the in-memory reference conversion.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
    const bytes ref720 = convert_frame(in720, 720, 2, true);
    const bytes in2x1 = sgi_file(2, 1, {rgb8(255, 0, 0, 0x81), rgb8(0, 0, 255, 0x7f)});
    const bytes ref2x1 = convert_frame(in2x1, 2, 1, true);
    const bytes in4x5 = sgi_file(4, 5, random_pixels(4, 5, 13));
    const bytes ref4x5 = convert_frame(in4x5, 4, 5, true);

    const std::string usage = "usage: toravix <horz> <vert> <infile> <outfile>\n";
    const std::string in = "$D/in.sgi";
    const std::string out = "$D/out.uyvy";
    const std::string nm = "$D/nomagic.sgi";
    const std::vector<std::pair<std::string, long long>> no_out{{"out.uyvy", -1}};
    const std::vector<std::pair<std::string, long long>> empty_out{{"out.uyvy", 0}};
    const std::vector<expect_bytes> in_kept{{"in.sgi", &plain}};
    const std::vector<expect_bytes> out_ref{{"out.uyvy", &ref}};

    const cli_case table[] = {
        // Argument count: nothing is opened or created.
        {"no arguments", {}, {}, nullptr, "", usage, 255, {}, {}},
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
         "Cannot read input file <$D/sub>\n", 255, empty_out, {}},
        {"output is /dev/full", {"24", "6", in, "/dev/full"}, {}, nullptr, "",
         "Cannot write output file </dev/full>\n", 255, {}, in_kept},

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

        // Successful conversions.
        {"plain frame", {"24", "6", in, out}, {}, nullptr, "", "", 0, {{"out.uyvy", n2}}, out_ref},
        {"4th plane and trailing bytes", {"24", "6", "$D/alpha.sgi", out},
         {{regular, "alpha.sgi", &alpha}}, nullptr, "", "", 0, {}, out_ref},
        {"no magic number: the command line's size", {"24", "6", "$D/nomagic.sgi", out},
         {{regular, "nomagic.sgi", &no_magic}}, nullptr, "", "", 0, {}, out_ref},

        // The header's size must be the command line's, at any size.
        {"header claims other dimensions", {"24", "6", "$D/other.sgi", out},
         {{regular, "other.sgi", &other_header}}, nullptr, "",
         "Input file <$D/other.sgi> holds a 640x480 frame, not 24x6\n", 255, {}, {}},
        {"smaller size than the file's", {"12", "6", in, out}, {}, nullptr, "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 12x6\n", 255, {}, in_kept},
        {"width and height swapped", {"6", "24", in, out}, {}, nullptr, "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 6x24\n", 255, {}, {}},
        {"one more row than the file holds", {"24", "7", in, out}, {}, nullptr, "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 24x7\n", 255, {}, {}},
        {"an empty size argument is 0", {"", "6", in, out}, {}, nullptr, "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 0x6\n", 255, {}, {}},
        {"letters are 0, and 0 is checked too", {"abc", "6", in, out}, {}, nullptr, "",
         "Input file <$D/in.sgi> holds a 24x6 frame, not 0x6\n", 255, {}, in_kept},
        {"size differs through a pipe", {"24", "5", "/dev/stdin", out}, {}, &plain, "",
         "Input file </dev/stdin> holds a 24x6 frame, not 24x5\n", 255, {}, {}},

        // Layouts that are not read.
        {"storage 2", {"24", "6", "$D/x.sgi", out}, {{regular, "x.sgi", &storage2}}, nullptr, "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: its storage is neither "
         "verbatim nor RLE\n", 255, {}, {}},
        {"3 bytes per sample", {"24", "6", "$D/x.sgi", out}, {{regular, "x.sgi", &bpc3}}, nullptr,
         "", "Input file <$D/x.sgi> is an SGI image toravix cannot read: its samples are neither 8 "
         "nor 16 bits\n", 255, {}, {}},
        {"0 bytes per sample", {"24", "6", "$D/x.sgi", out}, {{regular, "x.sgi", &bpc0}}, nullptr,
         "", "Input file <$D/x.sgi> is an SGI image toravix cannot read: its samples are neither 8 "
         "nor 16 bits\n", 255, {}, {}},
        {"a colour map", {"24", "6", "$D/x.sgi", out}, {{regular, "x.sgi", &cmap}}, nullptr, "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: it holds a colour map or "
         "indices, not colours\n", 255, {}, {}},
        {"dimension 4", {"24", "6", "$D/x.sgi", out}, {{regular, "x.sgi", &dim4}}, nullptr, "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: its dimension is not 1, 2 or "
         "3\n", 255, {}, {}},
        {"no channels", {"24", "6", "$D/x.sgi", out}, {{regular, "x.sgi", &z0}}, nullptr, "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: it has no channels\n", 255,
         {}, {}},
        {"unreadable before the size", {"12", "6", "$D/x.sgi", out}, {{regular, "x.sgi", &cmap}},
         nullptr, "",
         "Input file <$D/x.sgi> is an SGI image toravix cannot read: it holds a colour map or "
         "indices, not colours\n", 255, {}, {}},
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
        {"letters are 0", {"abc", "6", nm, out}, {{regular, "nomagic.sgi", &no_magic}}, nullptr,
         "", "", 0, empty_out, {}},
        {"width 0", {"0", "6", nm, out}, {{regular, "nomagic.sgi", &no_magic}}, nullptr, "", "", 0,
         empty_out, {}},
        {"height 0, empty input", {"24", "0", "$D/empty.sgi", out}, {{regular, "empty.sgi", &empty}},
         nullptr, "", "", 0, empty_out, {}},
        {"width 0 truncates a longer output", {"0", "6", nm, out},
         {{regular, "out.uyvy", &stale}, {regular, "nomagic.sgi", &no_magic}},
         nullptr, "", "", 0, empty_out, {}},
        {"\"- 5\" is 0", {"- 5", "6", nm, out}, {{regular, "nomagic.sgi", &no_magic}}, nullptr,
         "", "", 0, empty_out, {}},
        {"\"4294967296\" wraps to 0", {"4294967296", "6", nm, out},
         {{regular, "nomagic.sgi", &no_magic}}, nullptr, "", "", 0, empty_out, {}},
        {"\"4294967320\" wraps to 24", {"4294967320", "6", in, out}, {}, nullptr, "", "", 0, {},
         out_ref},

        // Range, then odd width.
        {"negative width", {"-2", "6", in, out}, {}, nullptr, "", "Frame size -2x6 is out of range\n",
         255, empty_out, {}},
        {"negative height", {"24", "-6", in, out}, {}, nullptr, "",
         "Frame size 24x-6 is out of range\n", 255, empty_out, {}},
        {"\"2147483648\" wraps negative", {"2147483648", "1", in, out}, {}, nullptr, "",
         "Frame size -2147483648x1 is out of range\n", 255, empty_out, {}},
        {"2^31 pixels", {"65536", "32768", in, out}, {}, nullptr, "",
         "Frame size 65536x32768 is out of range\n", 255, empty_out, {}},
        {"46342 x 46342 pixels", {"46342", "46342", in, out}, {}, nullptr, "",
         "Frame size 46342x46342 is out of range\n", 255, empty_out, {}},
        {"2 x 2^30 pixels", {"2", "1073741824", in, out}, {}, nullptr, "",
         "Frame size 2x1073741824 is out of range\n", 255, empty_out, {}},
        {"odd width", {"23", "6", in, out}, {}, nullptr, "",
         "Frame width 23 is odd; 4:2:2 needs an even width\n", 255, empty_out, {}},
        {"2^31-1 pixels are in range, then odd", {"2147483647", "1", in, out}, {}, nullptr, "",
         "Frame width 2147483647 is odd; 4:2:2 needs an even width\n", 255, empty_out, {}},
        {"range before odd", {"-3", "6", in, out}, {}, nullptr, "",
         "Frame size -3x6 is out of range\n", 255, empty_out, {}},

        // Input shorter than the frame.
        {"one byte short", {"24", "6", "$D/short.sgi", out}, {{regular, "short.sgi", &short_one}},
         nullptr, "", "Input file <$D/short.sgi> is too short for a 24x6 frame\n", 255, empty_out, {}},
        {"one more row than a file without magic holds", {"24", "7", nm, out},
         {{regular, "nomagic.sgi", &no_magic}}, nullptr, "",
         "Input file <$D/nomagic.sgi> is too short for a 24x7 frame\n", 255, empty_out, {}},
        {"40000 x 40000, tiny file", {"40000", "40000", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}}, nullptr, "",
         "Input file <$D/tiny.sgi> is too short for a 40000x40000 frame\n", 255, empty_out, {}},
        {"46340 x 46340, in range, tiny file", {"46340", "46340", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}}, nullptr, "",
         "Input file <$D/tiny.sgi> is too short for a 46340x46340 frame\n", 255, empty_out, {}},
        {"2 x (2^30-1), in range, tiny file", {"2", "1073741823", "$D/tiny.sgi", out},
         {{regular, "tiny.sgi", &tiny}}, nullptr, "",
         "Input file <$D/tiny.sgi> is too short for a 2x1073741823 frame\n", 255, empty_out, {}},
        {"pipe one byte short", {"24", "6", "/dev/stdin", out}, {}, &short_one, "",
         "Input file </dev/stdin> is too short for a 24x6 frame\n", 255, empty_out, {}},
        {"pipe shorter than the header", {"24", "6", "/dev/stdin", out}, {}, &below_header, "",
         "Input file </dev/stdin> is too short for a 24x6 frame\n", 255, empty_out, {}},
        {"pipe shorter than the header, 0 pixels", {"0", "6", "/dev/stdin", out}, {},
         &below_header, "", "", 0, empty_out, {}},
    };

    for (const cli_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        const auto at_d = [&d](const std::string& s) { return replace_all(s, "$D", d.dir); };
        write_file(d / "in.sgi", plain);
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
            EXPECT_EQ(file_size(d / name), size) << name;
        }
        for (const expect_bytes& e : c.contents) {
            ASSERT_GE(file_size(d / e.name), 0) << e.name << " is missing";
            EXPECT_EQ(difference(read_file(d / e.name), *e.data, e.w), "") << e.name;
        }
    }
}

// An RLE file put together by hand: `rows[y + z * h]` are the rows' bytes, stored one
// after another after the tables; `offsets` and `lengths`, when given, replace the
// table entries the layout would have.
struct rle_parts {
    int w, h, channels, bpc;
    std::vector<bytes> rows;
    std::vector<std::uint32_t> offsets = {};
    std::vector<std::uint32_t> lengths = {};
};

bytes rle_file(const rle_parts& p) {
    bytes f = sgi_header(p.w, p.h, {p.bpc, true, p.channels});
    std::vector<std::uint32_t> offsets, lengths;
    std::uint32_t at = 512 + 8 * static_cast<std::uint32_t>(p.rows.size());
    for (const bytes& r : p.rows) {
        offsets.push_back(at);
        lengths.push_back(static_cast<std::uint32_t>(r.size()));
        at += static_cast<std::uint32_t>(r.size());
    }
    for (std::size_t i = 0; i < p.offsets.size(); ++i) {
        offsets[i] = p.offsets[i];
    }
    for (std::size_t i = 0; i < p.lengths.size(); ++i) {
        lengths[i] = p.lengths[i];
    }
    for (const auto* table : {&offsets, &lengths}) {
        for (std::uint32_t v : *table) {
            put_be(f, v >> 16, 2);
            put_be(f, v & 0xffff, 2);
        }
    }
    for (const bytes& r : p.rows) {
        f.insert(f.end(), r.begin(), r.end());
    }
    return f;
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
    const bytes want = convert_frame(sgi_file(4, 2, px), 4, 2, true);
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
    std::vector<rgb16> shared;
    for (int i = 0; i < 8; ++i) {
        shared.push_back(rgb8(7, 7, 7));
    }
    const bytes want_shared_bottom = convert_frame(sgi_file(4, 2, shared), 4, 2, true);

    for (const rle_case& c : table) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(c.label + (piped ? ", through a pipe" : ""));
            const scratch d;
            bytes f = rle_file(c.file);
            f.resize(f.size() - c.cut);
            write_file(d / "in.sgi", f);
            const std::string in = piped ? "/dev/stdin" : d / "in.sgi";
            const outcome r = run({TORAVIX_BIN, "4", "2", in, d / "out.uyvy"}, d,
                                  {.stdin_data = piped ? &f : nullptr});
            const std::string err = c.err == "same" ? "" : c.err;
            EXPECT_EQ(r.err, replace_all(err, "$D/in.sgi", in));
            EXPECT_EQ(r.status, err.empty() ? 0 : 255);
            if (err.empty()) {
                // Both table entries point at the first row's data, 7 7 7 7.
                const bytes& expect = c.err == "same" ? want_shared_bottom : want;
                EXPECT_EQ(difference(read_file(d / "out.uyvy"), expect, 4), "");
            }
        }
    }
}

// One picture in every layout a writer may choose converts to the same bytes as the
// 16-bit verbatim RGB file of it, from a file and through a pipe. The grey layouts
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
    const bytes want_colour = convert_frame(sgi_file(w, h, colour), w, h, true);
    const bytes want_grey = convert_frame(sgi_file(w, h, grey), w, h, true);
    for (const int bpc : {1, 2}) {
        for (const bool rle : {false, true}) {
            for (const int channels : {1, 2, 3, 4}) {
                const bool is_grey = channels < 3;
                const bytes f = sgi_encode(w, h, is_grey ? grey : colour, {bpc, rle, channels});
                ASSERT_LE(f.size(), 65536U);
                for (const bool piped : {false, true}) {
                    SCOPED_TRACE(std::to_string(8 * bpc) + " bits, " + (rle ? "RLE" : "verbatim") +
                                 ", " + std::to_string(channels) + " channels" +
                                 (piped ? ", through a pipe" : ""));
                    const scratch d;
                    write_file(d / "in.sgi", f);
                    const outcome r = run({TORAVIX_BIN, std::to_string(w), std::to_string(h),
                                           piped ? "/dev/stdin" : d / "in.sgi", d / "out.uyvy"},
                                          d, {.stdin_data = piped ? &f : nullptr});
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(difference(read_file(d / "out.uyvy"), is_grey ? want_grey : want_colour, w),
                              "");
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
        const int s = stripe_rows(w, INT32_MAX);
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
            const bytes want = convert_frame(sgi_file(w, h, px), w, h, true);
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
