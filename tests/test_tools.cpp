// The program against the field's own tools: SGI files written by netpbm,
// ImageMagick and ffmpeg must convert exactly like the files our fixture writes, and
// ffmpeg, reading the UYVY output back as BT.709 studio range, must see the picture
// that went in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
#endif

namespace {

using bytes = std::vector<std::uint8_t>;

// A fresh directory under /tmp, removed with everything in it at the end.
struct scratch {
    std::string dir;
    scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "toravix_tools_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        dir = pattern;
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

void write_file(const std::string& path, const bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct outcome {
    int status;  // exit status; 1000 + signal when killed, 127 when it could not start
    std::string err;
};

// Runs `args` (args[0] looked up on PATH) with stdin from /dev/null, stdout into the
// file `out_path` and stderr returned.
outcome run(std::vector<std::string> args, const std::string& out_path, const scratch& dir) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string err_path = dir / "stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int i = open("/dev/null", O_RDONLY);
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {-1, {}};
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    const bytes err = read_file(err_path);
    std::remove(err_path.c_str());
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus),
            std::string(err.begin(), err.end())};
}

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
        const std::string version = dir / "version.txt";
        const outcome r = run({prog, "-version"}, version, dir);
        const bytes text = read_file(version);
        std::remove(version.c_str());
        if (r.status == 0 && std::string(text.begin(), text.end()).find("ImageMagick") != std::string::npos) {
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

// Empty when the frames agree, else where the first byte differs and which pixel's
// component it is.
std::string difference(const bytes& got, const bytes& want, int w) {
    const std::ptrdiff_t at = first_difference(got, want);
    if (at < 0) {
        return {};
    }
    const auto i = static_cast<std::size_t>(at);
    if (i >= got.size() || i >= want.size()) {
        return "sizes differ: " + std::to_string(got.size()) + " bytes, want " +
               std::to_string(want.size());
    }
    static const char* const component[] = {"Cb", "Y0", "Cr", "Y1"};
    const std::size_t pixel = i / 4 * 2 + (i % 4 == 3 ? 1 : 0);
    const auto width = static_cast<std::size_t>(w);
    return "byte " + std::to_string(i) + " (" + component[i % 4] + " of pixel x=" +
           std::to_string(pixel % width) + " y=" + std::to_string(pixel / width) + "): got " +
           std::to_string(got[i]) + ", want " + std::to_string(want[i]);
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
    const outcome w = run(cmd, t.to_stdout ? sgi : d / "tool_stdout.txt", d);
    ASSERT_EQ(w.status, 0) << prog << " failed: " << w.err;

    const std::size_t frame = 512 + 6 * std::size_t{PW} * PH;
    const bytes written = read_file(sgi);
    ASSERT_GE(written.size(), frame) << prog << " wrote " << written.size()
                                     << " bytes; a verbatim 16-bit RGB frame needs " << frame;

    const outcome c = run({TORAVIX_BIN, std::to_string(PW), std::to_string(PH), sgi, d / "out.uyvy"},
                          d / "toravix_stdout.txt", d);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(read_file(d / "toravix_stdout.txt"), bytes());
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
    const outcome c = run({TORAVIX_BIN, std::to_string(w), std::to_string(h), d / "in.sgi", d / "out.uyvy"},
                          d / "toravix_stdout.txt", d);
    ASSERT_EQ(c.status, 0) << c.err;

    const outcome f = run({ffmpeg, "-v", "error", "-f", "rawvideo", "-pix_fmt", "uyvy422", "-s", size,
                           "-colorspace", "bt709", "-color_range", "tv", "-i", d / "out.uyvy", "-vf",
                           "scale=in_color_matrix=bt709:in_range=tv:flags=accurate_rnd+full_chroma_int,format=rgb24",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                          d / "back.rgb", d);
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
