// The program against the field's own tools: SGI files written by netpbm,
// ImageMagick and ffmpeg must convert exactly like the files our fixture writes, and
// ffmpeg, reading the UYVY output back as BT.709 studio range, must see the picture
// that went in; the v210 output is the frame ffmpeg's zscale and v210 encoder make of
// a flat colour, and ffmpeg's v210 decoder reads it back to the 10-bit planes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "process.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
#endif

namespace {

// The full path of an executable: `name` itself when it holds a slash, else the
// first match on PATH. Empty when there is none.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = end > start ? dirs.substr(start, end - start) : ".";
        candidate += "/";
        candidate += name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// ImageMagick: /usr/local/bin/convert may be a stand-in that hands over to
// /usr/bin/convert when that exists, so /usr/bin/convert comes first, then IM7's
// `magick`, then whatever `convert` PATH has; each must call itself ImageMagick.
std::string find_imagemagick(const scratch& dir) {
    for (const char* name : {"/usr/bin/convert", "magick", "convert"}) {
        std::string prog = find_program(name);
        if (prog.empty()) {
            continue;
        }
        const outcome r = run({prog, "-version"}, dir);
        if (r.status == 0 && r.out.find("ImageMagick") != std::string::npos) {
            return prog;
        }
    }
    return {};
}

// The pictures the tools are given, as grey (PGM), RGB (PPM) or RGBA (PAM) at 8 or
// 16 bits: noise, every sample random as in grain, which leaves runs nothing to
// join; or smooth, flat rows, ramps and flat blocks, mostly runs.
enum class content { noise, smooth };

constexpr int PW = 300;  // wider than two runs of 127, so long runs split
constexpr int PH = 45;

// Where the tool keeps 16 bits, a 16-bit source carries this low byte: odd and
// above one half, so a reader that rounds instead of taking the high byte gets
// v + 1, one that takes the low byte gets 0x81 everywhere, and smooth rows still
// hold runs. Where the tool writes 8 bits the low byte is the high byte (v * 257),
// which every tool's own 16-to-8 conversion, rounding or truncating, turns into v.
constexpr std::uint8_t LOW_BYTE = 0x81;

// `channels` 8-bit samples a pixel, top row first. The alpha of RGBA is noise or a
// ramp, and must not matter.
std::vector<std::uint8_t> source_picture(content c, int channels, int w, int h, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v;
    v.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(channels));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int rgba[4];
            if (c == content::noise) {
                for (int& s : rgba) {
                    s = static_cast<int>(gen() & 0xffu);
                }
            } else if (y < h / 5) {
                // whole rows of one colour: the longest runs
                rgba[0] = y * 255 / (h / 5);
                rgba[1] = 255 - rgba[0];
                rgba[2] = 128;
            } else if (y < 3 * h / 5) {
                // ramps: runs of one, of four and of eight samples
                rgba[0] = x * 255 / (w - 1);
                rgba[1] = x / 4 * 4 * 255 / (w - 1);
                rgba[2] = 255 - x / 8 * 8 * 255 / (w - 1);
            } else {
                // the corners of the colour cube, where clipping happens
                const int corner = x * 8 / w;
                rgba[0] = (corner & 1) != 0 ? 255 : 0;
                rgba[1] = (corner & 2) != 0 ? 255 : 0;
                rgba[2] = (corner & 4) != 0 ? 255 : 0;
            }
            if (c == content::smooth) {
                rgba[3] = (x + 3 * y) & 0xff;
            }
            if (c == content::smooth && channels == 1) {
                // grey: the three bands again, mixed so that each band's grey differs
                rgba[0] = (rgba[0] * 2 + rgba[1] + rgba[2]) / 4;
            }
            for (int k = 0; k < channels; ++k) {
                v.push_back(static_cast<std::uint8_t>(rgba[k]));
            }
        }
    }
    return v;
}

// A binary PGM (1 channel), PPM (3) or PAM with alpha (4), maxval 255 or 65535; 16-bit
// samples are v * 256 + `low`, or v * 257 when `low` is negative.
bytes netpbm_file(int w, int h, int channels, int depth, const std::vector<std::uint8_t>& v, int low) {
    const std::string size = std::to_string(w) + " " + std::to_string(h);
    const std::string maxval = depth == 16 ? "65535" : "255";
    const std::string head =
        channels == 1   ? "P5\n" + size + "\n" + maxval + "\n"
        : channels == 3 ? "P6\n" + size + "\n" + maxval + "\n"
                        : "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                              "\nDEPTH 4\nMAXVAL " + maxval + "\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    bytes f(head.begin(), head.end());
    for (std::uint8_t s : v) {
        f.push_back(s);
        if (depth == 16) {
            f.push_back(low < 0 ? s : static_cast<std::uint8_t>(low));
        }
    }
    return f;
}

// The picture as our 16-bit verbatim RGB fixture holds it: grey as R = G = B, alpha
// dropped.
std::vector<rgb16> as_rgb(const std::vector<std::uint8_t>& v, int channels) {
    std::vector<rgb16> px;
    for (std::size_t i = 0; i < v.size(); i += static_cast<std::size_t>(channels)) {
        px.push_back(channels < 3 ? rgb8(v[i], v[i], v[i], LOW_BYTE)
                                  : rgb8(v[i], v[i + 1], v[i + 2], LOW_BYTE));
    }
    return px;
}

// The layout an SGI header claims: storage, bytes per sample, channels, and the size.
std::string header_layout(const bytes& f) {
    if (f.size() < 512 || f[0] != 0x01 || f[1] != 0xda) {
        return "no SGI header (" + std::to_string(f.size()) + " bytes)";
    }
    const auto be16 = [&f](std::size_t at) { return std::to_string(f[at] << 8 | f[at + 1]); };
    return std::string(f[2] == 1 ? "rle" : f[2] == 0 ? "verbatim" : "storage " + std::to_string(f[2])) +
           ", " + std::to_string(f[3]) + " bytes a sample, " + be16(10) + " channels, " + be16(6) + "x" + be16(8);
}

std::string layout_of(sgi_kind k, int w, int h) {
    return std::string(k.rle ? "rle" : "verbatim") + ", " + std::to_string(k.bpc) + " bytes a sample, " +
           std::to_string(k.channels) + " channels, " + std::to_string(w) + "x" + std::to_string(h);
}

// One SGI writer run: the tool and its arguments, the picture it is given, and the
// layout it must write (checked on the file, so a tool that changes its defaults
// shows instead of silently testing another layout).
struct writer {
    const char* label;
    const char* program;            // looked up on PATH; "imagemagick" for the search above
    std::vector<std::string> args;  // after the program; "$IN" and "$OUT" are the files
    bool to_stdout;                 // the SGI file comes on standard output
    content picture;
    int channels;  // of the source: 1 PGM, 3 PPM, 4 PAM with alpha
    int depth;     // of the source's samples: 8 or 16
    sgi_kind wrote;
};

// The tools' own arguments around the options a row adds.
std::vector<std::string> ffmpeg_args(std::vector<std::string> options) {
    std::vector<std::string> a{"-v", "error", "-y", "-i", "$IN", "-c:v", "sgi"};
    a.insert(a.end(), options.begin(), options.end());
    a.emplace_back("$OUT");
    return a;
}

std::vector<std::string> magick_args(std::vector<std::string> options) {
    std::vector<std::string> a{"$IN"};
    a.insert(a.end(), options.begin(), options.end());
    a.emplace_back("$OUT");
    return a;
}

std::vector<std::string> netpbm_args(std::vector<std::string> options) {
    options.emplace_back("$IN");
    return options;
}

constexpr bool RLE = true;
constexpr bool VERBATIM = false;
constexpr content NOISE = content::noise;
constexpr content SMOOTH = content::smooth;

// Every layout each tool writes at its defaults and with its options: ffmpeg and
// netpbm encode runs by default at both depths, ImageMagick only at 8 bits (its
// -compress RLE has no effect at 16); netpbm writes no alpha, no tool writes grey
// with alpha (grey-alpha sources come out as RGBA). ffmpeg changes depth exactly
// for grey only: its RGB conversions between 8 and 16 bits (swscale 6.7) are off by
// one here and there (0xf2 comes out as 0xf1fd, 0xbaba as 0xbb), so its RGB rows keep
// the source's depth.
const writer writers[] = {
    {"netpbm_default_grey8_smooth", "pnmtosgi", netpbm_args({}), true, SMOOTH, 1, 8, {1, RLE, 1}},
    {"netpbm_default_grey8_noise", "pnmtosgi", netpbm_args({}), true, NOISE, 1, 8, {1, RLE, 1}},
    {"netpbm_default_grey16_smooth", "pnmtosgi", netpbm_args({}), true, SMOOTH, 1, 16, {2, RLE, 1}},
    {"netpbm_default_grey16_noise", "pnmtosgi", netpbm_args({}), true, NOISE, 1, 16, {2, RLE, 1}},
    {"netpbm_default_rgb8_smooth", "pnmtosgi", netpbm_args({}), true, SMOOTH, 3, 8, {1, RLE, 3}},
    {"netpbm_default_rgb8_noise", "pnmtosgi", netpbm_args({}), true, NOISE, 3, 8, {1, RLE, 3}},
    {"netpbm_default_rgb16_smooth", "pnmtosgi", netpbm_args({}), true, SMOOTH, 3, 16, {2, RLE, 3}},
    {"netpbm_default_rgb16_noise", "pnmtosgi", netpbm_args({}), true, NOISE, 3, 16, {2, RLE, 3}},
    {"netpbm_rle_rgb16_smooth", "pnmtosgi", netpbm_args({"-rle"}), true, SMOOTH, 3, 16, {2, RLE, 3}},
    {"netpbm_verbatim_grey8_noise", "pnmtosgi", netpbm_args({"-verbatim"}), true, NOISE, 1, 8, {1, VERBATIM, 1}},
    {"netpbm_verbatim_grey16_smooth", "pnmtosgi", netpbm_args({"-verbatim"}), true, SMOOTH, 1, 16, {2, VERBATIM, 1}},
    {"netpbm_verbatim_rgb8_smooth", "pnmtosgi", netpbm_args({"-verbatim"}), true, SMOOTH, 3, 8, {1, VERBATIM, 3}},
    {"netpbm_verbatim_rgb16_noise", "pnmtosgi", netpbm_args({"-verbatim"}), true, NOISE, 3, 16, {2, VERBATIM, 3}},

    {"imagemagick_default_grey8_smooth", "imagemagick", magick_args({}), false, SMOOTH, 1, 8, {1, RLE, 1}},
    {"imagemagick_default_grey8_noise", "imagemagick", magick_args({}), false, NOISE, 1, 8, {1, RLE, 1}},
    {"imagemagick_default_grey16_noise", "imagemagick", magick_args({}), false, NOISE, 1, 16, {2, VERBATIM, 1}},
    {"imagemagick_default_rgb8_smooth", "imagemagick", magick_args({}), false, SMOOTH, 3, 8, {1, RLE, 3}},
    {"imagemagick_default_rgb8_noise", "imagemagick", magick_args({}), false, NOISE, 3, 8, {1, RLE, 3}},
    {"imagemagick_default_rgb16_smooth", "imagemagick", magick_args({}), false, SMOOTH, 3, 16, {2, VERBATIM, 3}},
    {"imagemagick_default_rgba8_smooth", "imagemagick", magick_args({}), false, SMOOTH, 4, 8, {1, RLE, 4}},
    {"imagemagick_default_rgba8_noise", "imagemagick", magick_args({}), false, NOISE, 4, 8, {1, RLE, 4}},
    {"imagemagick_default_rgba16_noise", "imagemagick", magick_args({}), false, NOISE, 4, 16, {2, VERBATIM, 4}},
    {"imagemagick_none_grey8_noise", "imagemagick", magick_args({"-compress", "None"}), false, NOISE, 1, 8, {1, VERBATIM, 1}},
    {"imagemagick_none_rgb8_noise", "imagemagick", magick_args({"-compress", "None"}), false, NOISE, 3, 8, {1, VERBATIM, 3}},
    {"imagemagick_none_rgba8_smooth", "imagemagick", magick_args({"-compress", "None"}), false, SMOOTH, 4, 8, {1, VERBATIM, 4}},
    {"imagemagick_rle_rgb16_smooth", "imagemagick", magick_args({"-compress", "RLE"}), false, SMOOTH, 3, 16, {2, VERBATIM, 3}},
    {"imagemagick_depth8_grey16_noise", "imagemagick", magick_args({"-depth", "8"}), false, NOISE, 1, 16, {1, RLE, 1}},
    {"imagemagick_depth8_rgb16_smooth", "imagemagick", magick_args({"-depth", "8"}), false, SMOOTH, 3, 16, {1, RLE, 3}},
    {"imagemagick_depth8_none_rgba16_noise", "imagemagick", magick_args({"-depth", "8", "-compress", "None"}), false, NOISE, 4, 16, {1, VERBATIM, 4}},
    {"imagemagick_depth16_rgb8_noise", "imagemagick", magick_args({"-depth", "16"}), false, NOISE, 3, 8, {2, VERBATIM, 3}},
    {"imagemagick_depth16_none_rgb16_noise", "imagemagick", magick_args({"-depth", "16", "-compress", "None"}), false, NOISE, 3, 16, {2, VERBATIM, 3}},

    {"ffmpeg_default_grey8_smooth", "ffmpeg", ffmpeg_args({}), false, SMOOTH, 1, 8, {1, RLE, 1}},
    {"ffmpeg_default_grey8_noise", "ffmpeg", ffmpeg_args({}), false, NOISE, 1, 8, {1, RLE, 1}},
    {"ffmpeg_default_grey16_smooth", "ffmpeg", ffmpeg_args({}), false, SMOOTH, 1, 16, {2, RLE, 1}},
    {"ffmpeg_default_grey16_noise", "ffmpeg", ffmpeg_args({}), false, NOISE, 1, 16, {2, RLE, 1}},
    {"ffmpeg_default_rgb8_smooth", "ffmpeg", ffmpeg_args({}), false, SMOOTH, 3, 8, {1, RLE, 3}},
    {"ffmpeg_default_rgb8_noise", "ffmpeg", ffmpeg_args({}), false, NOISE, 3, 8, {1, RLE, 3}},
    {"ffmpeg_default_rgb16_smooth", "ffmpeg", ffmpeg_args({}), false, SMOOTH, 3, 16, {2, RLE, 3}},
    {"ffmpeg_default_rgb16_noise", "ffmpeg", ffmpeg_args({}), false, NOISE, 3, 16, {2, RLE, 3}},
    {"ffmpeg_default_rgba8_smooth", "ffmpeg", ffmpeg_args({}), false, SMOOTH, 4, 8, {1, RLE, 4}},
    {"ffmpeg_default_rgba8_noise", "ffmpeg", ffmpeg_args({}), false, NOISE, 4, 8, {1, RLE, 4}},
    {"ffmpeg_default_rgba16_smooth", "ffmpeg", ffmpeg_args({}), false, SMOOTH, 4, 16, {2, RLE, 4}},
    {"ffmpeg_default_rgba16_noise", "ffmpeg", ffmpeg_args({}), false, NOISE, 4, 16, {2, RLE, 4}},
    {"ffmpeg_rle0_grey8_noise", "ffmpeg", ffmpeg_args({"-rle", "0"}), false, NOISE, 1, 8, {1, VERBATIM, 1}},
    {"ffmpeg_rle0_grey16_smooth", "ffmpeg", ffmpeg_args({"-rle", "0"}), false, SMOOTH, 1, 16, {2, VERBATIM, 1}},
    {"ffmpeg_rle0_rgb8_smooth", "ffmpeg", ffmpeg_args({"-rle", "0"}), false, SMOOTH, 3, 8, {1, VERBATIM, 3}},
    {"ffmpeg_rle0_rgb48be_rgb16_noise", "ffmpeg", ffmpeg_args({"-rle", "0", "-pix_fmt", "rgb48be"}), false, NOISE, 3, 16, {2, VERBATIM, 3}},
    {"ffmpeg_rle0_rgba8_noise", "ffmpeg", ffmpeg_args({"-rle", "0"}), false, NOISE, 4, 8, {1, VERBATIM, 4}},
    {"ffmpeg_rle0_rgba16_smooth", "ffmpeg", ffmpeg_args({"-rle", "0"}), false, SMOOTH, 4, 16, {2, VERBATIM, 4}},
    {"ffmpeg_gray_grey16_noise", "ffmpeg", ffmpeg_args({"-pix_fmt", "gray"}), false, NOISE, 1, 16, {1, RLE, 1}},
    {"ffmpeg_gray16be_grey8_noise", "ffmpeg", ffmpeg_args({"-pix_fmt", "gray16be"}), false, NOISE, 1, 8, {2, RLE, 1}},
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const writer& w, std::ostream* os) { *os << w.label; }

// The program named by a row, or empty when it is not installed.
std::string writer_program(const char* program, const scratch& d) {
    return std::strcmp(program, "imagemagick") == 0 ? find_imagemagick(d) : find_program(program);
}

// Runs the tool on `in`, leaving its SGI file in `sgi`; the tool's status and errors.
outcome run_writer(const std::string& prog, const writer& t, const std::string& in, const std::string& sgi,
                   const scratch& d) {
    std::vector<std::string> cmd{prog};
    for (const std::string& a : t.args) {
        cmd.push_back(a == "$IN" ? in : a == "$OUT" ? sgi : a);
    }
    return run(cmd, d, {.out_path = t.to_stdout ? sgi : d / "tool_stdout.txt"});
}

class ToolWrites : public testing::TestWithParam<writer> {};

TEST_P(ToolWrites, ConvertsLikeOurOwnFile) {
    const writer& t = GetParam();
    const scratch d;
    const std::string prog = writer_program(t.program, d);
    if (prog.empty()) {
        GTEST_SKIP() << t.label << ": " << t.program << " is not installed (not on PATH)";
    }

    const std::vector<std::uint8_t> v =
        source_picture(t.picture, t.channels, PW, PH, static_cast<unsigned>(4242 + t.channels));
    const std::string in = d / (t.channels == 1 ? "in.pgm" : t.channels == 3 ? "in.ppm" : "in.pam");
    write_file(in, netpbm_file(PW, PH, t.channels, t.depth, v, t.wrote.bpc == 2 ? LOW_BYTE : -1));
    const std::string sgi = d / "tool.sgi";
    const outcome w = run_writer(prog, t, in, sgi, d);
    ASSERT_EQ(w.status, 0) << prog << " failed: " << w.err;

    const bytes written = read_file(sgi);
    ASSERT_EQ(header_layout(written), layout_of(t.wrote, PW, PH))
        << prog << " no longer writes the layout this row is about";

    const outcome c = run({TORAVIX_BIN, std::to_string(PW), std::to_string(PH), sgi, d / "out.uyvy"}, d);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out, "");
    const bytes want = convert_whole_frame(sgi_file(PW, PH, as_rgb(v, t.channels)), PW, PH, true);
    EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, PW), "");
}

INSTANTIATE_TEST_SUITE_P(Writers, ToolWrites, testing::ValuesIn(writers),
                         [](const testing::TestParamInfo<writer>& row) { return std::string(row.param.label); });

// A 1920 x 1080 frame with film grain, written by ffmpeg at its defaults from a
// 16-bit source: run-length encoded with hardly a run, so the file is larger than a
// verbatim frame (512 + 6n bytes) and a reader that judged the layout by the length
// alone would take it for one and convert scrambled samples.
TEST(ToolWritesGrain, FfmpegDefaultFullHdConvertsExactly) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) {
        GTEST_SKIP() << "ffmpeg is not installed (not on PATH)";
    }
    constexpr int w = 1920;
    constexpr int h = 1080;
    std::mt19937 gen(1080);
    std::vector<std::uint8_t> v;
    v.reserve(std::size_t{w} * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // a soft gradient under grain of +-12 levels, clipped
            const int base[3] = {16 + x * 220 / w, 16 + y * 220 / h, 16 + (x + y) * 220 / (w + h)};
            for (int b : base) {
                const int s = b + static_cast<int>(gen() % 25) - 12;
                v.push_back(static_cast<std::uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s));
            }
        }
    }
    const scratch d;
    write_file(d / "grain.ppm", netpbm_file(w, h, 3, 16, v, LOW_BYTE));
    const outcome f = run({ffmpeg, "-v", "error", "-y", "-i", d / "grain.ppm", "-c:v", "sgi", d / "grain.sgi"}, d);
    ASSERT_EQ(f.status, 0) << "ffmpeg failed: " << f.err;
    const bytes written = read_file(d / "grain.sgi");
    ASSERT_EQ(header_layout(written), layout_of({2, RLE, 3}, w, h));
    ASSERT_GT(written.size(), 512 + 6 * std::size_t{w} * h) << "the grain no longer defeats ffmpeg's runs";

    const outcome c = run({TORAVIX_BIN, std::to_string(w), std::to_string(h), d / "grain.sgi", d / "out.uyvy"}, d);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    const bytes want = convert_whole_frame(sgi_file(w, h, as_rgb(v, 3)), w, h, true);
    EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, w), "");
}

// ffmpeg decodes our output as BT.709 studio-range UYVY; on a smooth picture the RGB
// it gets back must be close to the picture that went in.
//
// Thresholds, measured on this picture with ffmpeg 5.1: mean absolute error 0.49
// levels, largest 3 (at the right edge, where both our filter and swscale's
// upsampler run out of neighbours). Studio range quantises Y' to 220 and Cb/Cr to 225
// levels, so each RGB sample carries up to about 1.5 levels of rounding already; a
// wrong matrix (BT.601) gives a mean of 6.5, full-range levels a mean of 7.9, and a
// half-pixel chroma shift doubles the mean. Hence mean < 1 and max <= 4.
// swscale's default fast path (without full_chroma_int/accurate_rnd) takes the
// nearest chroma sample and cheaper arithmetic; it alone costs a mean of 2.3.
// Images of other formats as ffmpeg writes them: refused as an input, by name, in both
// argument forms, and never replaced as an output, whose bytes stay as they were.
TEST(ToolWritesOtherFormats, NamedAsInputAndKeptAsOutput) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) {
        GTEST_SKIP() << "ffmpeg is not installed (not on PATH)";
    }
    struct tool_format {
        std::string file;  // its extension picks ffmpeg's muxer and encoder
        std::vector<std::string> options;
        std::string named;  // as the messages name it
    };
    const tool_format table[] = {
        {"a.png", {}, "a PNG"},
        {"a.tiff", {}, "a TIFF"},
        {"a.dpx", {}, "a DPX"},
        {"a.bmp", {}, "a BMP"},
        {"a.qoi", {}, "a QOI"},
        {"a.pfm", {"-pix_fmt", "gbrpf32le"}, "a PFM"},
        {"grey.pfm", {"-pix_fmt", "grayf32le"}, "a PFM"},
        {"a.gif", {}, "a GIF"},
        {"a.jpg", {}, "a JPEG"},
        {"a.exr", {}, "an OpenEXR"},
        {"a.webp", {}, "a WebP"},
        {"a.jp2", {}, "a JPEG 2000"},
        {"a.j2k", {}, "a JPEG 2000"},
        {"a.ppm", {}, "a netpbm"},
    };
    const scratch d;
    write_file(d / "in.sgi", sgi_file(24, 6, random_pixels(24, 6, 191)));
    std::string missing;
    for (const tool_format& c : table) {
        SCOPED_TRACE(c.file);
        const std::string f = d / c.file;
        std::vector<std::string> args{ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc=s=24x6",
                                      "-frames:v", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(f);
        if (run(args, d).status != 0) {
            missing += " " + c.file;  // an encoder this ffmpeg lacks
            continue;
        }
        const bytes image = read_file(f);
        for (const bool sized : {true, false}) {
            std::vector<std::string> conv{TORAVIX_BIN};
            if (sized) {
                conv.insert(conv.end(), {"24", "6"});
            }
            conv.insert(conv.end(), {f, d / "out.uyvy"});
            const outcome r = run(conv, d);
            EXPECT_EQ(r.err, "Input file <" + f + "> is " + c.named + " image, not an SGI image\n");
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(file_size(d / "out.uyvy"), -1);
        }
        const outcome r = run({TORAVIX_BIN, d / "in.sgi", f}, d);
        EXPECT_EQ(r.err, "Output file <" + f + "> is " + c.named + " image, not a frame to replace\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file(f), image);
    }
    if (!missing.empty()) {
        std::printf("ffmpeg could not write:%s\n", missing.c_str());
    }
}

TEST(FfmpegReadsBack, SmoothPictureIsCloseToSource) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) {
        GTEST_SKIP() << "ffmpeg is not installed (not on PATH)";
    }
    constexpr int w = 160;
    constexpr int h = 90;
    std::vector<rgb16> px;
    std::vector<int> source;  // the 8-bit values, R G B per pixel, top row first
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int r = static_cast<int>(std::lround(255.0 * x / (w - 1)));
            const int g = static_cast<int>(std::lround(255.0 * y / (h - 1)));
            const int b = static_cast<int>(std::lround(255.0 * (x + y) / (w + h - 2)));
            px.push_back(rgb8(r, g, b, 0x55));
            source.insert(source.end(), {r, g, b});
        }
    }
    const scratch d;
    write_file(d / "in.sgi", sgi_file(w, h, px));
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const outcome c = run({TORAVIX_BIN, std::to_string(w), std::to_string(h), d / "in.sgi", d / "out.uyvy"}, d);
    ASSERT_EQ(c.status, 0) << c.err;

    const outcome f = run({ffmpeg, "-v", "error", "-f", "rawvideo", "-pix_fmt", "uyvy422", "-s", size,
                           "-colorspace", "bt709", "-color_range", "tv", "-i", d / "out.uyvy", "-vf",
                           "scale=in_color_matrix=bt709:in_range=tv:flags=accurate_rnd+full_chroma_int,format=rgb24",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                          d, {.out_path = d / "back.rgb"});
    ASSERT_EQ(f.status, 0) << "ffmpeg failed: " << f.err;
    const bytes back = read_file(d / "back.rgb");
    ASSERT_EQ(back.size(), source.size());

    long long total = 0;
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < back.size(); ++i) {
        const int e = std::abs(back[i] - source[i]);
        total += e;
        if (e > worst) {
            worst = e;
            worst_at = i;
        }
    }
    const double mean = static_cast<double>(total) / static_cast<double>(back.size());
    const std::size_t p = worst_at / 3;
    EXPECT_LT(mean, 1.0);
    EXPECT_LE(worst, 4) << "at x=" << p % w << " y=" << p / w << " channel " << "RGB"[worst_at % 3]
                        << ": got " << int{back[worst_at]} << ", want " << source[worst_at];
    std::printf("ffmpeg read back: mean absolute error %.3f, largest %d\n", mean, worst);
}

// ---- v210 ----------------------------------------------------------------------

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// The SGI file of a flat w x h frame of one 16-bit colour.
bytes flat_frame(int w, int h, const rgb16& c) {
    return sgi_file(w, h, std::vector<rgb16>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), c));
}

// A flat colour in v210 is the frame ffmpeg makes of it with zscale (libzimg), BT.709
// studio range, and its v210 encoder, byte for byte: the rule of dividing each sample
// by 257 first and truncating Y' = 876/255 luma + 64.5 is zimg's arithmetic for such
// colours. Black and white (64 and 940), the primaries and secondaries, greys, 8-bit
// colours as a 16-bit file stores them (v x 257) and random 16-bit ones, at a width of
// whole groups and one ending in a group of 2. (ffmpeg's `scale` puts white at 943.)
TEST(FfmpegV210, FlatColoursMatchZscale) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) {
        GTEST_SKIP() << "ffmpeg is not installed (not on PATH)";
    }
    const scratch d;
    const outcome filters = run({ffmpeg, "-hide_banner", "-filters"}, d);
    if (filters.out.find(" zscale ") == std::string::npos) {
        GTEST_SKIP() << "this ffmpeg has no zscale filter (built without libzimg)";
    }
    std::vector<rgb16> colours = {{0, 0, 0},         {65535, 65535, 65535}, {65535, 0, 0},
                                  {0, 65535, 0},     {0, 0, 65535},         {65535, 65535, 0},
                                  {0, 65535, 65535}, {65535, 0, 65535},     {32768, 32768, 32768},
                                  {257, 257, 257},   {65278, 65278, 65278}};
    std::mt19937 rng(210);
    for (int i = 0; i < 12; ++i) {
        const auto v = [&] { return static_cast<std::uint16_t>(rng() % 256 * 257); };
        colours.push_back({v(), v(), v()});
    }
    for (int i = 0; i < 12; ++i) {
        const auto v = [&] { return static_cast<std::uint16_t>(rng()); };
        colours.push_back({v(), v(), v()});
    }
    for (const int w : {48, 50}) {
        constexpr int h = 4;
        for (const rgb16& c : colours) {
            SCOPED_TRACE(std::to_string(w) + " wide, " + std::to_string(c.r) + ", " +
                         std::to_string(c.g) + ", " + std::to_string(c.b));
            write_file(d / "in.sgi", flat_frame(w, h, c));
            const outcome t = run({TORAVIX_BIN, "--format=v210", d / "in.sgi", d / "out.v210"}, d);
            ASSERT_EQ(t.status, 0) << t.err;
            bytes rgb;
            for (int i = 0; i < w * h; ++i) {
                for (const std::uint16_t s : {c.r, c.g, c.b}) {
                    rgb.push_back(static_cast<std::uint8_t>(s >> 8));
                    rgb.push_back(static_cast<std::uint8_t>(s));
                }
            }
            write_file(d / "in.rgb", rgb);
            const outcome f =
                run({ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt",
                     "rgb48be", "-s", size_text(w, h), "-i", d / "in.rgb", "-vf",
                     "zscale=matrix=709:range=limited,format=yuv422p10le", "-c:v", "v210", "-f",
                     "rawvideo", d / "zscale.v210"},
                    d);
            ASSERT_EQ(f.status, 0) << f.err;
            const bytes want = read_file(d / "zscale.v210");
            const bytes got = read_file(d / "out.v210");
            ASSERT_EQ(got.size(), want.size());
            const auto at = std::mismatch(got.begin(), got.end(), want.begin());
            ASSERT_TRUE(at.first == got.end())
                << "first difference at byte " << (at.first - got.begin()) << ": got "
                << int{*at.first} << ", want " << int{*at.second};
        }
    }
}

// ffmpeg's v210 decoder reads the program's v210 frames back to the 10-bit planes its
// stages made (the plain forms, in memory), at widths that end a row in a group of 2,
// 4 or 6 pixels, fill 128 bytes or pass them, and the sample frame. ffmpeg 5.1's
// decoder returns frames of zeros below a height of 4; every height here is 4 or more.
TEST(FfmpegV210, DecoderReadsThePlanesBack) {
    const std::string ffmpeg = find_program("ffmpeg");
    if (ffmpeg.empty()) {
        GTEST_SKIP() << "ffmpeg is not installed (not on PATH)";
    }
    const scratch d;
    struct frame {
        int w, h;
        bytes file;
    };
    std::vector<frame> frames = {{160, 120, read_file(TORAVIX_SAMPLE)}};
    std::uint32_t seed = 2100;
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{
             {2, 4}, {4, 5}, {6, 4}, {46, 4}, {48, 6}, {50, 4}, {1922, 4}}) {
        std::vector<rgb16> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        std::mt19937 rng(seed++);
        for (rgb16& p : px) {
            p = {static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                 static_cast<std::uint16_t>(rng())};
        }
        frames.push_back({w, h, sgi_file(w, h, px)});
    }
    for (const frame& f : frames) {
        SCOPED_TRACE(size_text(f.w, f.h));
        write_file(d / "in.sgi", f.file);
        const outcome t = run({TORAVIX_BIN, "--format=v210", d / "in.sgi", d / "out.v210"}, d);
        ASSERT_EQ(t.status, 0) << t.err;
        const outcome r =
            run({ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "v210", "-s", size_text(f.w, f.h),
                 "-i", d / "out.v210", "-f", "rawvideo", "-pix_fmt", "yuv422p10le", d / "back.raw"},
                d);
        ASSERT_EQ(r.status, 0) << r.err;
        // The planes as the stages make them: Y', then the half-width Cb and Cr.
        const std::size_t n = static_cast<std::size_t>(f.w) * static_cast<std::size_t>(f.h);
        const bytes samples(f.file.begin() + 512, f.file.begin() + 512 + static_cast<std::ptrdiff_t>(6 * n));
        std::vector<std::uint16_t> y(n), cb(n), cr(n), planes;
        rgb_to_ycbcr_10bit_plain(samples.data(), y.data(), cb.data(), cr.data(), f.w, f.h, REC_709);
        planes = y;
        for (std::vector<std::uint16_t>* c : {&cb, &cr}) {
            std::vector<std::uint16_t> half(n / 2);
            decimate_chroma_10bit_plain(c->data(), half.data(), f.w, f.h);
            planes.insert(planes.end(), half.begin(), half.end());
        }
        bytes want;
        for (const std::uint16_t v : planes) {
            want.push_back(static_cast<std::uint8_t>(v));
            want.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        const bytes got = read_file(d / "back.raw");
        ASSERT_EQ(got.size(), want.size());
        const auto at = std::mismatch(got.begin(), got.end(), want.begin());
        ASSERT_TRUE(at.first == got.end())
            << "first difference at plane byte " << (at.first - got.begin());
    }
}

}  // namespace
