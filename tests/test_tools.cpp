// The program against the field's own tools: SGI files written by netpbm,
// ImageMagick and ffmpeg must convert exactly like the files our fixture writes, and
// ffmpeg, reading the UYVY output back as BT.709 studio range, must see the picture
// that went in.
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

// A binary 16-bit PPM (maxval 65535, big-endian samples, top row first).
bytes ppm16(int w, int h, const std::vector<rgb16>& px) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
    bytes f(head.begin(), head.end());
    for (const rgb16& p : px) {
        for (std::uint16_t v : {p.r, p.g, p.b}) {
            f.push_back(static_cast<std::uint8_t>(v >> 8));
            f.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return f;
}

// The test picture for the writers, 64 x 48: noise on top, then ramps, then the
// corners of the colour cube, every low byte odd so that a reader that rounds
// instead of taking the high byte shows.
constexpr int PW = 64;
constexpr int PH = 48;

std::vector<rgb16> writer_picture() {
    std::mt19937 gen(4242);
    std::vector<rgb16> px;
    for (int y = 0; y < PH; ++y) {
        for (int x = 0; x < PW; ++x) {
            const auto low = [&gen] { return static_cast<std::uint8_t>(gen() | 1u); };
            if (y < 16) {
                px.push_back({static_cast<std::uint16_t>(gen() | 1u), static_cast<std::uint16_t>(gen() | 1u),
                              static_cast<std::uint16_t>(gen() | 1u)});
            } else if (y < 32) {
                px.push_back(rgb8(x * 4, (y - 16) * 17, 255 - x * 4, low()));
            } else {
                const int corner = x / 8;
                px.push_back(rgb8((corner & 1) != 0 ? 255 : 0, (corner & 2) != 0 ? 255 : 0,
                                  (corner & 4) != 0 ? 255 : 0, low()));
            }
        }
    }
    return px;
}

struct writer {
    const char* label;
    const char* program;  // looked up on PATH; "imagemagick" for the search above
    std::vector<std::string> args;  // after the program; "$IN" and "$OUT" are the files
    bool to_stdout;                 // the SGI file comes on standard output
};

const writer writers[] = {
    {"netpbm", "pnmtosgi", {"-verbatim", "$IN"}, true},
    {"imagemagick", "imagemagick", {"$IN", "-depth", "16", "-compress", "None", "$OUT"}, false},
    {"ffmpeg", "ffmpeg", {"-v", "error", "-y", "-i", "$IN", "-c:v", "sgi", "-rle", "0", "-pix_fmt", "rgb48be", "$OUT"}, false},
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const writer& w, std::ostream* os) { *os << w.label; }

class ToolWrites : public testing::TestWithParam<writer> {};

TEST_P(ToolWrites, ConvertsLikeOurOwnFile) {
    const writer& t = GetParam();
    const scratch d;
    const std::string prog =
        std::strcmp(t.program, "imagemagick") == 0 ? find_imagemagick(d) : find_program(t.program);
    if (prog.empty()) {
        GTEST_SKIP() << t.label << ": " << t.program << " is not installed (not on PATH)";
    }

    const std::vector<rgb16> px = writer_picture();
    write_file(d / "in.ppm", ppm16(PW, PH, px));
    const std::string sgi = d / "tool.sgi";
    std::vector<std::string> cmd{prog};
    for (const std::string& a : t.args) {
        cmd.push_back(a == "$IN" ? d / "in.ppm" : a == "$OUT" ? sgi : a);
    }
    const outcome w = run(cmd, d, {.out_path = t.to_stdout ? sgi : d / "tool_stdout.txt"});
    ASSERT_EQ(w.status, 0) << prog << " failed: " << w.err;

    const std::size_t frame = 512 + 6 * std::size_t{PW} * PH;
    const bytes written = read_file(sgi);
    ASSERT_GE(written.size(), frame) << prog << " wrote " << written.size()
                                     << " bytes; a verbatim 16-bit RGB frame needs " << frame;

    const outcome c = run({TORAVIX_BIN, std::to_string(PW), std::to_string(PH), sgi, d / "out.uyvy"}, d);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out, "");
    const bytes want = convert_frame(sgi_file(PW, PH, px), PW, PH, true);
    EXPECT_EQ(difference(read_file(d / "out.uyvy"), want, PW), "");
}

INSTANTIATE_TEST_SUITE_P(Writers, ToolWrites, testing::ValuesIn(writers),
                         [](const testing::TestParamInfo<writer>& row) { return std::string(row.param.label); });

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

}  // namespace
