// The 10-bit stages of v210 output on their own: the chroma filter over 10-bit
// samples and the v210 packer, in their plain forms and in every form of their tables
// that this CPU runs, against known values, against each other, and against ffmpeg's
// v210 encoder and decoder fed the same planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "output.h"
#include "process.h"

namespace {

using samples = std::vector<std::uint16_t>;

// Null for the plain form, then each form of `table` this CPU runs.
template <typename Fn, std::size_t N>
std::vector<const stage_form<Fn>*> plain_and_runnable(const stage_form<Fn> (&table)[N]) {
    std::vector<const stage_form<Fn>*> all{nullptr};
    for (const stage_form<Fn>& f : table) {
        if ((f.needs & ~cpu_features()) == 0) {
            all.push_back(&f);
        }
    }
    return all;
}
template <typename Fn>
std::string name_of(const stage_form<Fn>* form) {
    return form == nullptr ? "plain" : form->name;
}

template <typename T>
std::string show(const std::vector<T>& v) {
    std::string s;
    for (const T x : v) {
        s += std::to_string(x) + ' ';
    }
    return s;
}

samples repeat(std::initializer_list<std::pair<int, std::uint16_t>> runs) {
    samples v;
    for (auto [count, value] : runs) {
        v.insert(v.end(), static_cast<std::size_t>(count), value);
    }
    return v;
}

// ---- the filter ----------------------------------------------------------------

constexpr std::uint16_t FILTER_SENTINEL = 0xeeee;

// A plane of h rows of w samples through the plain filter (`form` null) or `form`,
// into a half-width plane with sentinels after it that must survive.
samples decimate(const samples& plane, int w, int h,
                 const stage_form<filter_interior_10bit_fn>* form) {
    const std::size_t n = static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(h);
    samples out(n + 16, FILTER_SENTINEL);
    if (form == nullptr) {
        decimate_chroma_10bit_plain(plane.data(), out.data(), w, h);
    } else {
        decimate_chroma_10bit(plane.data(), out.data(), w, h, form->fn);
    }
    for (std::size_t i = n; i < out.size(); ++i) {
        EXPECT_EQ(out[i], FILTER_SENTINEL) << "wrote past the plane at " << i;
    }
    out.resize(n);
    return out;
}

// The 8-bit filter's rows carried to the 10-bit range of the matrix (16..240 as
// 64..960), and rows that ring past 4..1019. Each expected row is the rule worked
// by hand: the 11 taps, edges repeated, + 256 >> 9, then the clamp.
TEST(ChromaFilter10bit, KnownRows) {
    struct row {
        const char* name;
        samples src, dst;
    };
    samples alternating;
    for (int i = 0; i < 6; ++i) {
        alternating.push_back(64);
        alternating.push_back(960);
    }
    samples steps;
    for (int i = 0; i < 4; ++i) {
        const samples s = repeat({{8, 0}, {8, 1023}});
        steps.insert(steps.end(), s.begin(), s.end());
    }
    const row table[] = {
        {"flat 512", repeat({{8, 512}}), {512, 512, 512, 512}},
        {"flat 64 wide", repeat({{40, 64}}), repeat({{20, 64}})},
        {"flat 960 wide", repeat({{40, 960}}), repeat({{20, 960}})},
        {"flat 4", repeat({{8, 4}}), repeat({{4, 4}})},
        {"flat 1019", repeat({{8, 1019}}), repeat({{4, 1019}})},
        // A constant stays only within 4..1019.
        {"flat 0", repeat({{40, 0}}), repeat({{20, 4}})},
        {"flat 1023", repeat({{40, 1023}}), repeat({{20, 1019}})},
        // (384 x[0] + 128 x[1] + 256) >> 9.
        {"width 2 up", {400, 800}, {500}},
        {"width 2 down", {800, 400}, {700}},
        {"64/960 alternating", {64, 960, 64, 960}, {288, 566}},
        {"step up", repeat({{6, 64}, {6, 960}}), {64, 101, 10, 736, 1014, 923}},
        {"step down", repeat({{6, 960}, {6, 64}}), {960, 923, 1014, 288, 10, 101}},
        {"even impulse", repeat({{6, 64}, {1, 960}, {5, 64}}), {64, 64, 64, 512, 64, 64}},
        // -27 at the -52 taps: the clamp at 4 within the matrix's own range.
        {"odd impulse", repeat({{5, 64}, {1, 960}, {6, 64}}), {101, 4, 342, 342, 4, 101}},
        {"64/960 alternating, 12", alternating, {288, 566, 475, 512, 512, 512}},
        {"Cb of black then blue",
         repeat({{8, 512}, {8, 960}}),
         {512, 512, 530, 485, 848, 987, 942, 960}},
        // 1051 and 1142, -27 and -118 before the clamp.
        {"ringing up",
         {960, 960, 960, 64, 960, 960, 960, 960, 960, 64, 960, 960},
         {1019, 682, 645, 1019, 645, 682}},
        {"ringing down",
         {64, 64, 64, 960, 64, 64, 64, 64, 64, 960, 64, 64},
         {4, 342, 379, 4, 379, 342}},
        // -62 and 1085 before the clamp, in the interior too (the vector forms').
        {"steps of 0 and 1023", steps, {4,   4,    42,   4,   767,  1019, 939, 1019, 256, 4,   84,
                                        4,   767,  1019, 939, 1019, 256,  4,   84,   4,   767, 1019,
                                        939, 1019, 256,  4,   84,   4,    767, 1019, 981, 1019}},
        // Odd widths: the last column is a neighbour, never a centre.
        {"width 3", {100, 200, 300}, {119}},
        {"width 7", {64, 960, 64, 960, 64, 960, 1000}, {288, 568, 473}},
        {"width 1", {500}, {}},
        {"empty", {}, {}},
    };
    for (const row& t : table) {
        for (const auto* form : plain_and_runnable(FILTER_10BIT_FORMS)) {
            SCOPED_TRACE(std::string(t.name) + " (" + name_of(form) + ")");
            EXPECT_EQ(show(decimate(t.src, static_cast<int>(t.src.size()), 1, form)), show(t.dst));
        }
    }
}

// Rows are filtered apart, an odd width's too: its w >> 1 outputs a row start where
// the row's own start, and the next row's first sample never lands on a row's last.
TEST(ChromaFilter10bit, RowsStayInTheirRows) {
    struct row {
        const char* name;
        int w;
        samples plane, dst;
    };
    const row table[] = {
        {"width 12",
         12,
         repeat({{12, 1000}, {6, 64}, {6, 960}}),
         {1000, 1000, 1000, 1000, 1000, 1000, 64, 101, 10, 736, 1014, 923}},
        // Column 12 of each row is only a neighbour of outputs 4 and 5.
        {"width 13",
         13,
         repeat({{13, 1000}, {6, 64}, {6, 960}, {1, 100}}),
         {1000, 1000, 1000, 1000, 1000, 1000, 64, 101, 10, 736, 979, 975}},
        {"width 3", 3, {100, 200, 300, 900, 800, 700}, {119, 881}},
    };
    for (const row& t : table) {
        for (const auto* form : plain_and_runnable(FILTER_10BIT_FORMS)) {
            SCOPED_TRACE(std::string(t.name) + " (" + name_of(form) + ")");
            EXPECT_EQ(show(decimate(t.plane, t.w, 2, form)), show(t.dst));
        }
    }
}

TEST(ChromaFilter10bit, NoRowsWriteNothing) {
    const samples plane(64, 512);
    for (const auto* form : plain_and_runnable(FILTER_10BIT_FORMS)) {
        SCOPED_TRACE(name_of(form));
        EXPECT_EQ(decimate(plane, 32, 0, form).size(), 0u);
        EXPECT_EQ(decimate(plane, 0, 2, form).size(), 0u);
    }
}

// Every form against the plain one over random planes at every width to 80 and at
// widths that leave each vector loop a tail, odd ones too, mostly extremes so that
// the clamps are reached; values 0..1023, as the forms take.
TEST(ChromaFilter10bit, FormsMatchPlainAtEveryWidth) {
    std::vector<int> widths;
    for (int w = 0; w <= 80; ++w) {
        widths.push_back(w);
    }
    for (int w : {126, 127, 130, 131, 254, 258, 1022, 1025, 1920, 3840, 3841}) {
        widths.push_back(w);
    }
    std::mt19937 rng(210);
    for (int w : widths) {
        for (int h : {1, 3}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", height " + std::to_string(h));
            samples plane(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
            for (auto& s : plane) {
                const auto r = static_cast<unsigned>(rng());
                s = static_cast<std::uint16_t>(r % 4 == 0   ? 0
                                               : r % 4 == 1 ? 1023
                                               : r % 4 == 2 ? 64 + (r >> 8) % 897
                                                            : (r >> 8) % 1024);
            }
            const samples want = decimate(plane, w, h, nullptr);
            for (const auto* form : plain_and_runnable(FILTER_10BIT_FORMS)) {
                if (form == nullptr) {
                    continue;
                }
                SCOPED_TRACE(form->name);
                const samples got = decimate(plane, w, h, form);
                const auto at = std::mismatch(got.begin(), got.end(), want.begin());
                ASSERT_TRUE(at.first == got.end())
                    << "first difference at output " << (at.first - got.begin()) << ": got "
                    << *at.first << ", want " << *at.second;
            }
        }
    }
}

// ---- the packer ----------------------------------------------------------------

TEST(V210Packer, RowAndFrameBytes) {
    struct row {
        std::int32_t horz, vert;
        std::size_t row_bytes, frame_bytes;
    };
    const row table[] = {
        {0, 1, 0, 0},
        {1, 1, 0, 0},  // no pair
        {2, 1, 128, 128},
        {3, 2, 128, 256},
        {48, 1, 128, 128},
        {49, 1, 128, 128},
        {50, 3, 256, 768},
        {1920, 1080, 5120, 5529600},
        {1922, 1, 5248, 5248},
        {3840, 2160, 10240, 22118400},
        {4096, 2160, 11008, 23777280},
        {-2, 4, 0, 0},
        {48, 0, 128, 0},
        {48, -1, 128, 0},
        // Past 32 bits, where the driver's pixel count still fits.
        {INT32_MAX, 1, 5726623104u, 5726623104u},
        {2, INT32_MAX, 128, 274877906816u},
    };
    for (const row& t : table) {
        SCOPED_TRACE(std::to_string(t.horz) + " x " + std::to_string(t.vert));
        EXPECT_EQ(v210_row_bytes(t.horz), t.row_bytes);
        EXPECT_EQ(v210_frame_bytes(t.horz, t.vert), t.frame_bytes);
    }
}

constexpr std::uint8_t PACK_SENTINEL = 0xa5;

// The planes of a frame, half-width chroma, as the filter leaves them.
struct planes10 {
    samples y, cb, cr;
};

// `p` packed, w x h, by the plain form (`form` null) or `form`, into a frame with
// sentinel bytes after it that must survive; every byte of the frame is written.
bytes pack(const planes10& p, int w, int h, const stage_form<pack_v210_row_fn>* form,
           std::uint8_t sentinel = PACK_SENTINEL) {
    const std::size_t len = v210_frame_bytes(w, h);
    bytes out(len + 64, sentinel);
    if (form == nullptr) {
        pack_v210_plain(p.y.data(), p.cb.data(), p.cr.data(), out.data(), w, h);
    } else {
        pack_v210(p.y.data(), p.cb.data(), p.cr.data(), out.data(), w, h, form->fn);
    }
    for (std::size_t i = len; i < out.size(); ++i) {
        EXPECT_EQ(out[i], sentinel) << "wrote past the frame at " << i;
    }
    out.resize(len);
    return out;
}

// The 32-bit little-endian words of a frame, from byte `from` to byte `to`.
std::vector<std::uint32_t> words(const bytes& b, std::size_t from, std::size_t to) {
    std::vector<std::uint32_t> w;
    for (std::size_t i = from; i + 4 <= to && i + 4 <= b.size(); i += 4) {
        w.push_back(std::uint32_t{b[i]} | std::uint32_t{b[i + 1]} << 8 |
                    std::uint32_t{b[i + 2]} << 16 | std::uint32_t{b[i + 3]} << 24);
    }
    return w;
}

// Each row's words as the layout gives them, worked by hand (0x12c190c8 is Cb0 200 |
// Y'0 100 << 10 | Cr0 300 << 20); every word after them in the row is 0.
TEST(V210Packer, Layout) {
    struct row {
        const char* name;
        int w, h;
        planes10 p;
        std::vector<std::vector<std::uint32_t>> rows;  // each row's words before the zeros
    };
    const planes10 six{{100, 101, 102, 103, 104, 105}, {200, 201, 202}, {300, 301, 302}};
    const std::vector<std::uint32_t> six_words{0x12c190c8, 0x06632465, 0x0ca19d2d, 0x0694b868};
    planes10 two_rows{{100, 101, 102, 103, 104, 105}, {200, 201, 202}, {300, 301, 302}};
    two_rows.y.insert(two_rows.y.end(), {100, 101, 102, 103, 104, 105});
    two_rows.cb.insert(two_rows.cb.end(), {200, 201, 202});
    two_rows.cr.insert(two_rows.cr.end(), {300, 301, 302});
    // 50 pixels: the 25th pair opens the row's second 128 bytes.
    planes10 fifty{samples(50, 64), samples(25, 512), samples(25, 512)};
    fifty.y[48] = 100;
    fifty.y[49] = 101;
    fifty.cb[24] = 200;
    fifty.cr[24] = 300;
    std::vector<std::uint32_t> fifty_words(32, 0x20010200);  // 512 | 64 << 10 | 512 << 20
    for (std::size_t i = 1; i < 32; i += 2) {
        fifty_words[i] = 0x04080040;  // 64 | 512 << 10 | 64 << 20
    }
    fifty_words.insert(fifty_words.end(), {0x12c190c8, 0x65});
    const row table[] = {
        {"6 x 1", 6, 1, six, {six_words}},
        // A last group of 2 or 4 pixels: their samples in place, zeros after them.
        {"2 x 1", 2, 1, {{100, 101}, {200}, {300}}, {{0x12c190c8, 0x65}}},
        {"4 x 1",
         4,
         1,
         {{100, 101, 102, 103}, {200, 201}, {300, 301}},
         {{0x12c190c8, 0x06632465, 0x19d2d}}},
        // The odd column is left out.
        {"5 x 1",
         5,
         1,
         {{100, 101, 102, 103, 900}, {200, 201}, {300, 301}},
         {{0x12c190c8, 0x06632465, 0x19d2d}}},
        {"6 x 2", 6, 2, two_rows, {six_words, six_words}},
        {"50 x 1", 50, 1, fifty, {fifty_words}},
        // 0, 3, 1020 and above to 4 and 1019: Y' 0 3 4 1019 1020 65535, Cb 1023 2 512,
        // Cr 0 1024 1019.
        {"clamped",
         6,
         1,
         {{0, 3, 4, 1019, 1020, 65535}, {1023, 2, 512}, {0, 1024, 1019}},
         {{0x004013fb, 0x00401004, 0x200feffb, 0x3fbfeffb}}},
        {"empty", 0, 1, {{}, {}, {}}, {}},
    };
    for (const row& t : table) {
        for (const auto* form : plain_and_runnable(V210_PACKER_FORMS)) {
            SCOPED_TRACE(std::string(t.name) + " (" + name_of(form) + ")");
            const bytes got = pack(t.p, t.w, t.h, form);
            const std::size_t row_bytes = v210_row_bytes(t.w);
            ASSERT_EQ(got.size(), row_bytes * t.rows.size());
            for (std::size_t r = 0; r < t.rows.size(); ++r) {
                SCOPED_TRACE("row " + std::to_string(r));
                std::vector<std::uint32_t> want = t.rows[r];
                want.resize(row_bytes / 4, 0);
                EXPECT_EQ(show(words(got, r * row_bytes, (r + 1) * row_bytes)), show(want));
            }
        }
    }
}

// Random planes of any 16-bit values, so that the clamps and every lane of a step are
// reached.
planes10 random_planes(int w, int h, std::uint32_t seed, std::uint16_t lo, std::uint16_t hi) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(lo, hi);
    const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const auto half = static_cast<std::size_t>(w / 2) * static_cast<std::size_t>(h);
    planes10 p{samples(n), samples(half), samples(half)};
    for (samples* s : {&p.y, &p.cb, &p.cr}) {
        for (auto& v : *s) {
            v = static_cast<std::uint16_t>(value(rng));
        }
    }
    return p;
}

// Every form against the plain one at every width to 100 and at widths about a
// 128-byte block and HD and UHD rows, with another sentinel in each output so that a
// byte of the padding left unwritten shows.
TEST(V210Packer, FormsMatchPlainAtEveryWidth) {
    std::vector<int> widths;
    for (int w = 0; w <= 100; ++w) {
        widths.push_back(w);
    }
    for (int w : {142, 144, 146, 190, 192, 194, 1918, 1920, 1922, 3840, 4096}) {
        widths.push_back(w);
    }
    for (int w : widths) {
        for (int h : {1, 3}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", height " + std::to_string(h));
            const planes10 p = random_planes(w, h, static_cast<std::uint32_t>(w * 4 + h), 0, 65535);
            const bytes want = pack(p, w, h, nullptr, 0x5a);
            for (const auto* form : plain_and_runnable(V210_PACKER_FORMS)) {
                if (form == nullptr) {
                    continue;
                }
                SCOPED_TRACE(form->name);
                const bytes got = pack(p, w, h, form);
                const auto at = std::mismatch(got.begin(), got.end(), want.begin());
                ASSERT_TRUE(at.first == got.end())
                    << "first difference at byte " << (at.first - got.begin()) << ": got "
                    << int{*at.first} << ", want " << int{*at.second};
            }
        }
    }
}

// ---- against ffmpeg ------------------------------------------------------------

// The widths the layout's edges fall at: a last group of 2, 4 or 6 pixels, a row that
// fills its 128 bytes and one just past them, HD and one pair more.
constexpr int FFMPEG_WIDTHS[] = {2, 4, 6, 46, 48, 50, 1920, 1922};

// yuv422p10le: the Y' plane, then Cb, then Cr, 16-bit little-endian samples.
bytes yuv422p10le(const planes10& p) {
    bytes b;
    for (const samples* s : {&p.y, &p.cb, &p.cr}) {
        for (const std::uint16_t v : *s) {
            b.push_back(static_cast<std::uint8_t>(v));
            b.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }
    return b;
}

std::string size_of(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// ffmpeg's v210 encoder fed the planes, samples 0..1023 (it clamps to 4..1019 as the
// packer does), against the packer's forms.
TEST(V210Packer, SameBytesAsFfmpegsEncoder) {
    if (!installed("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (not on PATH)";
    }
    const scratch d;
    for (const int w : FFMPEG_WIDTHS) {
        for (const int h : {1, 4, 5}) {
            SCOPED_TRACE(size_of(w, h));
            const planes10 p = random_planes(w, h, static_cast<std::uint32_t>(w + h), 0, 1023);
            write_file(d / "planes.raw", yuv422p10le(p));
            const outcome r =
                run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt",
                     "yuv422p10le", "-s", size_of(w, h), "-i", d / "planes.raw", "-c:v", "v210",
                     "-f", "rawvideo", d / "ffmpeg.v210"},
                    d);
            ASSERT_EQ(r.status, 0) << r.err;
            const bytes want = read_file(d / "ffmpeg.v210");
            ASSERT_EQ(want.size(), v210_frame_bytes(w, h));
            for (const auto* form : plain_and_runnable(V210_PACKER_FORMS)) {
                SCOPED_TRACE(name_of(form));
                const bytes got = pack(p, w, h, form);
                const auto at = std::mismatch(got.begin(), got.end(), want.begin());
                ASSERT_TRUE(at.first == got.end())
                    << "first difference at byte " << (at.first - got.begin()) << " (row "
                    << (at.first - got.begin()) / static_cast<std::ptrdiff_t>(v210_row_bytes(w))
                    << "): got " << int{*at.first} << ", want " << int{*at.second};
            }
        }
    }
}

// ffmpeg's v210 decoder reads the packer's frames back to the planes it packed. The
// frames come in through ffmpeg's v210 demuxer, which cuts the file into frames of
// the v210 size: the rawvideo demuxer knows no size for v210 and hands the decoder
// packets too small for a frame, at any height. ffmpeg 5.1's decoder gives frames of
// zeros below a height of 4.
TEST(V210Packer, FfmpegsDecoderReadsThePlanesBack) {
    if (!installed("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (not on PATH)";
    }
    const scratch d;
    for (const int w : FFMPEG_WIDTHS) {
        for (const int h : {4, 7}) {
            SCOPED_TRACE(size_of(w, h));
            const planes10 p = random_planes(w, h, static_cast<std::uint32_t>(w * h), 4, 1019);
            write_file(d / "toravix.v210", pack(p, w, h, nullptr));
            const outcome r = run(
                {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "v210", "-s", size_of(w, h), "-i",
                 d / "toravix.v210", "-f", "rawvideo", "-pix_fmt", "yuv422p10le", d / "back.raw"},
                d);
            ASSERT_EQ(r.status, 0) << r.err;
            const bytes want = yuv422p10le(p);
            const bytes got = read_file(d / "back.raw");
            ASSERT_EQ(got.size(), want.size());
            const auto at = std::mismatch(got.begin(), got.end(), want.begin());
            ASSERT_TRUE(at.first == got.end())
                << "first difference at plane byte " << (at.first - got.begin());
        }
    }
}

// The forms this CPU cannot run are named here, as skipped.
TEST(V210Forms, EveryFormRunsOnThisCpu) {
    std::string missing;
    const auto note = [&](const char* stage, const auto& table) {
        for (const auto& f : table) {
            if ((f.needs & ~cpu_features()) != 0) {
                missing += std::string(missing.empty() ? "" : ", ") + stage + " " + f.name;
            }
        }
    };
    note("10-bit filter", FILTER_10BIT_FORMS);
    note("v210 packer", V210_PACKER_FORMS);
    if (!missing.empty()) {
        GTEST_SKIP() << "not run on this CPU, which lacks what they need: " << missing;
    }
}

}  // namespace
