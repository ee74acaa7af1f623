// The stages on their own: the colour matrix, the chroma filter and the packer, each
// in its plain form and in every form of its table that this CPU runs, against known
// values and against each other; and the choice of the forms.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../src/colour/matrix.h"
#include "colour.h"
#include "cpu_flags.h"
#include "driver.h"
#include "every_colour.h"
#include "fixture.h"
#include "input.h"
#include "io.h"
#include "output.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The forms of a stage's table that this CPU runs.
template <typename Fn, std::size_t N>
std::vector<stage_form<Fn>> runnable(const stage_form<Fn> (&table)[N]) {
    std::vector<stage_form<Fn>> run;
    for (const stage_form<Fn>& f : table) {
        if ((f.needs & ~cpu_features()) == 0) {
            run.push_back(f);
        }
    }
    return run;
}

// The forms each level of TORAVIX_CPU gives on this CPU, each set once.
std::vector<std::pair<std::string, stage_forms>> level_forms() {
    std::vector<std::pair<std::string, stage_forms>> levels;
    std::set<std::string> seen;
    for (const char* level : {"baseline", "avx2", "avx512"}) {
        unsigned keeps = 0;
        EXPECT_TRUE(cpu_level_features(level, &keeps)) << level;
        const stage_forms f = forms_for(cpu_features() & keeps);
        const std::string names =
            std::string(f.matrix.name) + " " + f.filter.name + " " + f.packer.name;
        if (seen.insert(names).second) {
            levels.emplace_back(std::string(level) + " (" + names + ")", f);
        }
    }
    return levels;
}

std::string show(const bytes& v) {
    std::string s;
    for (std::uint8_t b : v) {
        s += std::to_string(b) + ' ';
    }
    return s;
}

struct planes {
    bytes y, cb, cr;
};

// The matrix over a frame of the given colours, w wide, in its plain form (`form`
// null) or in the form `form`, with the weights k.
planes matrix_of(const std::vector<rgb16>& pixels, int w, const stage_form<matrix_row_fn>* form,
                 const matrix_weights& k = REC_709) {
    const int h = static_cast<int>(pixels.size()) / w;
    const bytes file = sgi_file(w, h, pixels);
    const bytes samples(file.begin() + 512, file.end());
    planes p{bytes(pixels.size()), bytes(pixels.size()), bytes(pixels.size())};
    if (form == nullptr) {
        rgb_to_ycbcr_plain(samples.data(), p.y.data(), p.cb.data(), p.cr.data(), w, h, k);
    } else {
        rgb_to_ycbcr(samples.data(), p.y.data(), p.cb.data(), p.cr.data(), w, h, k, form->fn);
    }
    return p;
}

// The plain form (null), then every matrix form this CPU runs.
std::vector<const stage_form<matrix_row_fn>*> matrix_forms_and_plain() {
    static const std::vector<stage_form<matrix_row_fn>> forms = runnable(MATRIX_FORMS);
    std::vector<const stage_form<matrix_row_fn>*> all{nullptr};
    for (const stage_form<matrix_row_fn>& f : forms) {
        all.push_back(&f);
    }
    return all;
}
std::string name_of(const stage_form<matrix_row_fn>* form) {
    return form == nullptr ? "plain" : form->name;
}

// The matrix forms this CPU runs that serve the matrix k (the float forms serve
// BT.709 alone).
std::vector<stage_form<matrix_row_fn>> serving(const matrix_weights& k) {
    std::vector<stage_form<matrix_row_fn>> run;
    for (const stage_form<matrix_row_fn>& f : runnable(MATRIX_FORMS)) {
        if (f.only == nullptr || same_matrix(*f.only, k)) {
            run.push_back(f);
        }
    }
    return run;
}

TEST(ColourMatrix, KnownColours) {
    struct row {
        const char* name;
        int r, g, b, y, cb, cr;
    };
    const row table[] = {
        {"black", 0, 0, 0, 16, 128, 128},
        {"white", 255, 255, 255, 235, 128, 128},
        {"mid grey", 128, 128, 128, 126, 128, 128},
        {"grey 1", 1, 1, 1, 17, 128, 128},
        {"grey 254", 254, 254, 254, 234, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},
        {"green", 0, 255, 0, 173, 42, 26},
        {"blue", 0, 0, 255, 32, 240, 118},
        {"yellow", 255, 255, 0, 219, 16, 138},
        {"cyan", 0, 255, 255, 188, 154, 16},
        {"magenta", 255, 0, 255, 78, 214, 230},
        // Y' of these depends on rounding after each double operation, in the order
        // R*Kr + G*Kg first, then + B*Kb: exact or extended arithmetic differs.
        {"order 1", 10, 51, 54, 52, 0, 0},
        {"order 2", 30, 153, 162, 125, 0, 0},
        {"order 3", 177, 244, 5, 198, 0, 0},
        {"order 4", 13, 163, 113, 126, 0, 0},
        {"order 5", 98, 248, 198, 199, 0, 0},
        {"order 6", 44, 31, 152, 53, 0, 0},
    };
    std::vector<rgb16> colours;
    for (const row& t : table) {
        colours.push_back(rgb8(t.r, t.g, t.b, 0xff));
    }
    for (const stage_form<matrix_row_fn>* form : matrix_forms_and_plain()) {
        const planes p = matrix_of(colours, static_cast<int>(colours.size()), form);
        for (std::size_t i = 0; i < std::size(table); ++i) {
            const row& t = table[i];
            SCOPED_TRACE(std::string(t.name) + " (" + name_of(form) + ")");
            EXPECT_EQ(p.y[i], t.y);
            if (t.cb != 0) {
                EXPECT_EQ(p.cb[i], t.cb);
                EXPECT_EQ(p.cr[i], t.cr);
            }
        }
    }
}

TEST(ColourMatrix, GreysHaveNoChroma) {
    std::vector<rgb16> greys;
    greys.reserve(256);
    for (int v = 0; v < 256; ++v) {
        greys.push_back(rgb8(v, v, v, static_cast<std::uint8_t>(v * 7)));
    }
    for (const stage_form<matrix_row_fn>* form : matrix_forms_and_plain()) {
        const planes p = matrix_of(greys, 256, form);
        for (int v = 0; v < 256; ++v) {
            SCOPED_TRACE("grey " + std::to_string(v) + " (" + name_of(form) + ")");
            EXPECT_EQ(p.cb[static_cast<std::size_t>(v)], 128);
            EXPECT_EQ(p.cr[static_cast<std::size_t>(v)], 128);
        }
    }
}

TEST(ColourMatrix, LowByteIsIgnoredAndRowsAreBottomUp) {
    // 2 x 2 frame: distinct colours, so a flipped or mirrored read shows.
    const std::vector<rgb16> top_down = {rgb8(255, 0, 0, 0x00), rgb8(0, 255, 0, 0xff),
                                         rgb8(0, 0, 255, 0x12), rgb8(255, 255, 255, 0xcd)};
    const bytes file = sgi_file(2, 2, top_down);
    // In the file the bottom row (blue, white) is stored first.
    EXPECT_EQ(file[512], 0x00);      // R of blue, high byte
    EXPECT_EQ(file[512 + 2], 0xff);  // R of white
    for (const stage_form<matrix_row_fn>* form : matrix_forms_and_plain()) {
        SCOPED_TRACE(name_of(form));
        const planes p = matrix_of(top_down, 2, form);
        EXPECT_EQ(p.y, (bytes{63, 173, 32, 235}));
        EXPECT_EQ(p.cr, (bytes{240, 26, 118, 128}));
    }
}

// Every matrix form this CPU runs.
TEST(ColourMatrix, EveryColourFastMatchesPlain) {
    constexpr std::size_t n = std::size_t{EVERY_COLOUR_SIDE} * EVERY_COLOUR_SIDE;
    const bytes samples = every_colour_samples();
    bytes plain(3 * n, 0x5a);
    rgb_to_ycbcr_plain(samples.data(), plain.data(), plain.data() + n, plain.data() + 2 * n,
                       EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE, REC_709);
    for (const stage_form<matrix_row_fn>& form : runnable(MATRIX_FORMS)) {
        SCOPED_TRACE(form.name);
        bytes fast(3 * n, 0xa5);
        rgb_to_ycbcr(samples.data(), fast.data(), fast.data() + n, fast.data() + 2 * n,
                     EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE, REC_709, form.fn);
        const std::ptrdiff_t at = first_difference(fast, plain);
        if (at >= 0) {
            const auto i = static_cast<std::uint32_t>(static_cast<std::size_t>(at) % n);
            FAIL() << "plane " << static_cast<std::size_t>(at) / n << " differs at RGB "
                   << (i & 255) << ", " << ((i >> 8) & 255) << ", " << (i >> 16) << ": fast "
                   << int{fast[static_cast<std::size_t>(at)]} << ", plain "
                   << int{plain[static_cast<std::size_t>(at)]};
        }
    }
}

// The other matrices, by the same formulas, factors and ranges. Worked by hand for red
// in BT.601: Y = 255 x 0.299 = 76.245, Y' = 219/255 x 76.245 + 16.5 = 81.981 -> 81;
// Cb = 224/255 x (0 - 76.245) x 0.5 / 0.886 + 128.5 = 90.70 -> 90; Cr = 224/255 x
// (255 - 76.245) x 0.5 / 0.701 + 128.5 = 240.5 - 1e-14 -> 240. Every form that serves
// the matrix, and the plain one, gives these.
TEST(ColourMatrix, KnownColoursOfEveryMatrix) {
    struct row {
        const char* name;
        int r, g, b, y, cb, cr;
    };
    struct matrix_rows {
        const char* matrix;
        matrix_weights k;
        std::vector<row> rows;
    };
    const matrix_rows table[] = {
        {"bt601",
         REC_601,
         {{"black", 0, 0, 0, 16, 128, 128},
          {"white", 255, 255, 255, 235, 128, 128},
          {"mid grey", 128, 128, 128, 126, 128, 128},
          {"red", 255, 0, 0, 81, 90, 240},
          {"green", 0, 255, 0, 145, 54, 34},
          {"blue", 0, 0, 255, 41, 240, 110},
          {"yellow", 255, 255, 0, 210, 16, 146},
          {"cyan", 0, 255, 255, 170, 166, 16},
          {"magenta", 255, 0, 255, 106, 202, 222}}},
        {"bt2020",
         REC_2020,
         {{"black", 0, 0, 0, 16, 128, 128},
          {"white", 255, 255, 255, 235, 128, 128},
          {"mid grey", 128, 128, 128, 126, 128, 128},
          {"red", 255, 0, 0, 74, 97, 240},
          {"green", 0, 255, 0, 164, 47, 25},
          {"blue", 0, 0, 255, 29, 240, 119},
          {"yellow", 255, 255, 0, 222, 16, 137},
          {"cyan", 0, 255, 255, 177, 159, 16},
          {"magenta", 255, 0, 255, 87, 209, 231}}},
    };
    for (const matrix_rows& m : table) {
        std::vector<rgb16> colours;
        for (const row& t : m.rows) {
            colours.push_back(rgb8(t.r, t.g, t.b, 0x5c));
        }
        const std::vector<stage_form<matrix_row_fn>> forms = serving(m.k);
        std::vector<const stage_form<matrix_row_fn>*> all{nullptr};
        for (const stage_form<matrix_row_fn>& f : forms) {
            all.push_back(&f);
        }
        for (const stage_form<matrix_row_fn>* form : all) {
            const planes p = matrix_of(colours, static_cast<int>(colours.size()), form, m.k);
            for (std::size_t i = 0; i < m.rows.size(); ++i) {
                const row& t = m.rows[i];
                SCOPED_TRACE(std::string(m.matrix) + " " + t.name + " (" + name_of(form) + ")");
                EXPECT_EQ(p.y[i], t.y);
                EXPECT_EQ(p.cb[i], t.cb);
                EXPECT_EQ(p.cr[i], t.cr);
            }
        }
        // Every grey has no chroma, whatever the weights' sum rounds to.
        std::vector<rgb16> greys;
        greys.reserve(256);
        for (int v = 0; v < 256; ++v) {
            greys.push_back(rgb8(v, v, v, static_cast<std::uint8_t>(v * 3)));
        }
        for (const stage_form<matrix_row_fn>* form : all) {
            const planes p = matrix_of(greys, 256, form, m.k);
            for (int v = 0; v < 256; ++v) {
                SCOPED_TRACE(std::string(m.matrix) + " grey " + std::to_string(v) + " (" +
                             name_of(form) + ")");
                EXPECT_EQ(p.cb[static_cast<std::size_t>(v)], 128);
                EXPECT_EQ(p.cr[static_cast<std::size_t>(v)], 128);
            }
        }
    }
}

// Each matrix but BT.709 over every 8-bit colour: each form this CPU runs that serves
// it against the plain form (BT.709's forms, the float ones among them, just above).
TEST(ColourMatrix, EveryColourOfEveryMatrix) {
    constexpr std::size_t n = std::size_t{EVERY_COLOUR_SIDE} * EVERY_COLOUR_SIDE;
    const bytes samples = every_colour_samples();
    for (const named_matrix& m : MATRICES) {
        if (same_matrix(m.weights, REC_709)) {
            continue;
        }
        bytes plain(3 * n, 0x5a);
        rgb_to_ycbcr_plain(samples.data(), plain.data(), plain.data() + n, plain.data() + 2 * n,
                           EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE, m.weights);
        const std::vector<stage_form<matrix_row_fn>> forms = serving(m.weights);
        ASSERT_FALSE(forms.empty());
        for (const stage_form<matrix_row_fn>& form : forms) {
            SCOPED_TRACE(std::string(m.name) + " " + form.name);
            bytes fast(3 * n, 0xa5);
            rgb_to_ycbcr(samples.data(), fast.data(), fast.data() + n, fast.data() + 2 * n,
                         EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE, m.weights, form.fn);
            const std::ptrdiff_t at = first_difference(fast, plain);
            if (at >= 0) {
                const auto i = static_cast<std::uint32_t>(static_cast<std::size_t>(at) % n);
                ADD_FAILURE() << "plane " << static_cast<std::size_t>(at) / n << " differs at RGB "
                              << (i & 255) << ", " << ((i >> 8) & 255) << ", " << (i >> 16)
                              << ": fast " << int{fast[static_cast<std::size_t>(at)]} << ", plain "
                              << int{plain[static_cast<std::size_t>(at)]};
            }
        }
        // The matrices differ: the same colours, other bytes.
        bytes bt709(3 * n);
        rgb_to_ycbcr_plain(samples.data(), bt709.data(), bt709.data() + n, bt709.data() + 2 * n,
                           EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE, REC_709);
        EXPECT_NE(first_difference(bt709, plain), -1) << m.name;
    }
}

// The matrix's one formula at the 10-bit depth: each 16-bit sample s enters as
// s / 257.0 (65535 is 255.0), Y' = trunc(876/255 Y + 64.5), Cb and Cr = trunc(896/255
// C0 + 512.5), as 16-bit codes: 64 to 940 for black to white, 512 for no chroma. Red,
// by hand: Y = 255 x 0.2126 = 54.213, 876/255 x 54.213 + 64.5 = 250.74 -> 250; Cb =
// 896/255 x (0 - 54.213) x 0.5 / 0.9278 + 512.5 = 409.84 -> 409; Cr = 896/255 x 127.5 +
// 512.5 = 960.5 less a rounding -> 960. An 8-bit v stored as v x 257 is the value v.
TEST(ColourMatrix, TenBitDepthOfTheSameFormula) {
    struct row {
        const char* name;
        unsigned r, g, b;  // 16-bit samples
        int y, cb, cr;
    };
    const row table[] = {
        {"black", 0, 0, 0, 64, 512, 512},
        {"white", 65535, 65535, 65535, 940, 512, 512},
        {"red", 65535, 0, 0, 250, 409, 960},
        {"green", 0, 65535, 0, 691, 167, 105},
        {"blue", 0, 0, 65535, 127, 960, 471},
        {"grey 128 x 257", 128 * 257, 128 * 257, 128 * 257, 504, 512, 512},
    };
    for (const row& t : table) {
        SCOPED_TRACE(t.name);
        std::uint8_t px[3][2];
        const unsigned s[3] = {t.r, t.g, t.b};
        for (int c = 0; c < 3; ++c) {
            px[c][0] = static_cast<std::uint8_t>(s[c] >> 8);
            px[c][1] = static_cast<std::uint8_t>(s[c] & 255);
        }
        std::uint16_t y = 0;
        std::uint16_t cb = 0;
        std::uint16_t cr = 0;
        pixel_to_ycbcr<depth_10bit>(px[0], px[1], px[2], REC_709, &y, &cb, &cr);
        EXPECT_EQ(y, t.y);
        EXPECT_EQ(cb, t.cb);
        EXPECT_EQ(cr, t.cr);
    }
}

// The sample area of a w x h frame whose pixel i (raster order, top row first) has
// the colour colour(i), R | G << 8 | B << 16, and noise in the low bytes.
template <typename F>
bytes colour_frame(int w, int h, F colour) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    bytes s(6 * n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                  static_cast<std::size_t>(x);
            const std::uint32_t c = colour(i);
            const std::size_t at = sgi_sample_offset(w, h, x, y);
            for (std::size_t p = 0; p < 3; ++p) {
                s[2 * n * p + at] = static_cast<std::uint8_t>(c >> (8 * p));
                s[2 * n * p + at + 1] = static_cast<std::uint8_t>(i * 37u + 11u + p);
            }
        }
    }
    return s;
}

// Runs every matrix form this CPU runs over `samples` (w x h) with the planes at `offset` bytes
// into buffers of sentinels, and compares each with the plain form; names the first pixel that
// differs and any byte written outside the planes. The samples are copied to `offset` bytes past a
// 32-byte boundary too.
void check_matrix_forms(const bytes& samples, int w, int h, std::size_t offset) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    bytes want(3 * n);
    rgb_to_ycbcr_plain(samples.data(), want.data(), want.data() + n, want.data() + 2 * n, w, h,
                       REC_709);
    std::vector<std::uint8_t> moved(samples.size() + 64);
    std::uint8_t* in =
        moved.data() + (32 - reinterpret_cast<std::uintptr_t>(moved.data()) % 32) + offset % 32;
    std::copy(samples.begin(), samples.end(), in);
    constexpr std::size_t pad = 64;
    for (const stage_form<matrix_row_fn>& f : runnable(MATRIX_FORMS)) {
        SCOPED_TRACE(f.name);
        bytes planes[3];
        std::uint8_t* at[3];
        for (std::size_t p = 0; p < 3; ++p) {
            planes[p].assign(n + 2 * pad, static_cast<std::uint8_t>(0xa0 + p));
            at[p] = planes[p].data() + pad + offset % 32;
        }
        rgb_to_ycbcr(in, at[0], at[1], at[2], w, h, REC_709, f.fn);
        for (std::size_t p = 0; p < 3; ++p) {
            const auto sentinel = static_cast<std::uint8_t>(0xa0 + p);
            const std::size_t start = pad + offset % 32;
            for (std::size_t i = 0; i < planes[p].size(); ++i) {
                if ((i < start || i >= start + n) && planes[p][i] != sentinel) {
                    FAIL() << "plane " << p << " written " << static_cast<std::ptrdiff_t>(i - start)
                           << " bytes from its start";
                }
            }
            const bytes got(at[p], at[p] + n);
            const bytes expected(want.begin() + static_cast<std::ptrdiff_t>(p * n),
                                 want.begin() + static_cast<std::ptrdiff_t>((p + 1) * n));
            const std::ptrdiff_t diff = first_difference(got, expected);
            if (diff >= 0) {
                const auto i = static_cast<std::size_t>(diff);
                const std::size_t x = i % static_cast<std::size_t>(w);
                const std::size_t y = i / static_cast<std::size_t>(w);
                const std::size_t s =
                    sgi_sample_offset(w, h, static_cast<int>(x), static_cast<int>(y));
                FAIL() << "plane " << p << " differs at x " << x << ", y " << y << ", RGB "
                       << int{samples[s]} << ", " << int{samples[2 * n + s]} << ", "
                       << int{samples[4 * n + s]} << ": " << int{got[i]} << " instead of "
                       << int{expected[i]};
            }
        }
    }
}

// Every 8-bit colour at row widths that put each colour at every place in a block of
// 16 and in the tail of a row, the frame a whole number of rows long (the colours
// start again in its last row).
TEST(ColourMatrix, EveryColourAtOddWidths) {
    for (const int w : {3840, 1001, 33, 17, 15}) {
        SCOPED_TRACE("width " + std::to_string(w));
        const int h = ((1 << 24) + w - 1) / w;
        check_matrix_forms(
            colour_frame(w, h,
                         [](std::size_t i) { return static_cast<std::uint32_t>(i) & 0xffffff; }),
            w, h, 0);
    }
}

// Frames of colours whose outputs lie so near a whole number before truncation
// (within 2^-17) that the fast form must take them to the double arithmetic: all
// alone, as flat areas, and in runs between other colours, so that runs of redone
// blocks start, grow and end at every place in a row, the last, overlapping block
// among them. Widths 1 to 64 and others to 4096, heights 1 to 3, the samples and the
// planes at every offset from a 32-byte boundary.
TEST(ColourMatrix, BandColoursTakeTheDoubleForm) {
    static const std::vector<std::uint32_t> band = colours_near_whole_numbers(0x1p-17);
    // Every Y' tie among them, (10, 51, 54) for one.
    ASSERT_NE(std::find(band.begin(), band.end(), 10u | 51u << 8 | 54u << 16), band.end());
    std::mt19937 rng(3);
    auto pick = [&rng](const std::vector<std::uint32_t>& from) {
        return from[static_cast<std::size_t>(rng()) % from.size()];
    };
    struct source {
        const char* name;
        std::function<std::uint32_t(std::size_t)> colour;
    };
    std::uint32_t flat = pick(band);
    std::size_t run_end = 0;
    bool in_band = false;
    const source sources[] = {
        {"band colours", [&](std::size_t) { return pick(band); }},
        {"one band colour", [&](std::size_t) { return flat; }},
        {"runs of band colours",
         [&](std::size_t i) {
             if (i == 0 || i >= run_end) {
                 in_band = !in_band;
                 run_end = i + 1 + static_cast<std::size_t>(rng() % 90);
             }
             return in_band ? pick(band) : static_cast<std::uint32_t>(rng()) & 0xffffff;
         }},
        {"lone band pixels",
         [&](std::size_t) {
             return rng() % 40 == 0 ? pick(band) : static_cast<std::uint32_t>(rng()) & 0xffffff;
         }},
    };
    std::vector<int> widths;
    for (int w = 1; w <= 64; ++w) {
        widths.push_back(w);
    }
    for (int k = 0; k < 24; ++k) {
        widths.push_back(65 + static_cast<int>(rng() % 4032));
    }
    for (const source& src : sources) {
        for (const int w : widths) {
            const int h = 1 + static_cast<int>(rng() % 3);
            const std::size_t offset = rng() % 32;
            SCOPED_TRACE(std::string(src.name) + ", " + std::to_string(w) + " x " +
                         std::to_string(h) + ", offset " + std::to_string(offset));
            flat = pick(band);
            check_matrix_forms(colour_frame(w, h, src.colour), w, h, offset);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// This build's plain conversion of the every-colour frame, made once for all the
// dumps: the Y', Cb and Cr planes and the UYVY frame.
struct every_colour_result {
    bytes planes, uyvy;
};
const every_colour_result& every_colour_reference() {
    static const every_colour_result r = [] {
        constexpr int side = EVERY_COLOUR_SIDE;
        constexpr std::size_t n = std::size_t{side} * side;
        const bytes samples = every_colour_samples();
        every_colour_result e{bytes(3 * n), bytes(2 * n)};
        bytes hcb(n / 2), hcr(n / 2);
        std::uint8_t table[CLIP_SIZE];
        run_stages(samples.data(), e.planes.data(), e.planes.data() + n, e.planes.data() + 2 * n,
                   hcb.data(), hcr.data(), e.uyvy.data(), side, side, fill_clip(table), nullptr);
        return e;
    }();
    return r;
}

// Runs a colour dump (see colour_dump.cpp) and compares its three parts with this
// build's plain stages, naming the first colour that differs.
void check_dump(const std::string& command) {
    constexpr std::size_t n = std::size_t{EVERY_COLOUR_SIDE} * EVERY_COLOUR_SIDE;
    const bytes& planes = every_colour_reference().planes;
    const bytes& uyvy = every_colour_reference().uyvy;

    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    bytes got(8 * n);
    const std::size_t len = std::fread(got.data(), 1, got.size(), pipe);
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(len, got.size());
    struct part {
        const char* name;
        std::size_t at;
        const bytes& want;
    };
    for (const part& p : {part{"fast matrix", 0, planes}, part{"plain matrix", 3 * n, planes},
                          part{"fast UYVY frame", 6 * n, uyvy}}) {
        SCOPED_TRACE(p.name);
        const bytes have(got.begin() + static_cast<std::ptrdiff_t>(p.at),
                         got.begin() + static_cast<std::ptrdiff_t>(p.at + p.want.size()));
        const std::ptrdiff_t at = first_difference(have, p.want);
        if (at >= 0) {
            // Matrix planes hold one byte per pixel; the UYVY frame two.
            const std::size_t pixel = p.want.size() == 2 * n ? static_cast<std::size_t>(at) / 2
                                                             : static_cast<std::size_t>(at) % n;
            const auto i = static_cast<std::uint32_t>(pixel);
            ADD_FAILURE() << "byte " << at << " differs, at RGB " << (i & 255) << ", "
                          << ((i >> 8) & 255) << ", " << (i >> 16) << ": "
                          << int{have[static_cast<std::size_t>(at)]} << " instead of "
                          << int{p.want[static_cast<std::size_t>(at)]};
        }
    }
}

// The code rebuilt at -O0 and at -O3 with FMA on (-mfma -mavx2 on x86-64, SVE on
// arm64) must give the very bytes of this build: no contraction into FMA, no
// reordering, no extended precision. The SVE build runs only on a CPU with SVE, as
// qemu-aarch64's default CPU has; elsewhere the test says it went unchecked.
TEST(ColourMatrix, SameBytesAtEveryOptimisationLevel) {
    for (const char* dump : {TORAVIX_COLOUR_DUMPS}) {
        SCOPED_TRACE(dump);
        check_dump(dump);
    }
#ifdef TORAVIX_SVE_DUMP
    if ((getauxval(AT_HWCAP) & HWCAP_SVE) == 0) {
        if (!HasFailure()) {
            GTEST_SKIP() << "the -O0 build agrees, but this CPU has no SVE to run the SVE build";
        }
        return;
    }
    SCOPED_TRACE(TORAVIX_SVE_DUMP);
    check_dump(TORAVIX_SVE_DUMP);
#endif
}

// The same binary on emulated CPUs must give the same bytes: a baseline x86-64 CPU
// (no SSSE3, no AVX2) and a later one without AVX (Nehalem) take the baseline paths,
// a Haswell without FMA the AVX2 double form, a whole Haswell the float form with
// FMA, so the float form is checked here even where this machine lacks FMA.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORAVIX_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TORAVIX_UNDER_ASAN)
#define TORAVIX_UNDER_ASAN 1
#endif

TEST(ColourMatrix, SameBytesOnEmulatedCpus) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the emulated CPUs are x86-64 ones, and this build is for another processor";
#endif
#ifdef TORAVIX_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's memory layout does not run under qemu-user";
#endif
    if (std::system("command -v qemu-x86_64 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "qemu-x86_64 not found (Debian package qemu-user)";
    }
    for (const char* cpu : {"qemu64", "Nehalem", "Haswell,-fma", "Haswell"}) {
        SCOPED_TRACE(cpu);
        check_dump(std::string("qemu-x86_64 -cpu ") + cpu + " " + TORAVIX_BASELINE_DUMP +
                   " 2>/dev/null");
    }
}

// The plain form (null), then every filter form this CPU runs.
std::vector<const stage_form<filter_interior_fn>*> filter_forms_and_plain() {
    static const std::vector<stage_form<filter_interior_fn>> forms = runnable(FILTER_FORMS);
    std::vector<const stage_form<filter_interior_fn>*> all{nullptr};
    for (const stage_form<filter_interior_fn>& f : forms) {
        all.push_back(&f);
    }
    return all;
}

// A plane of h rows, w wide, through the plain filter (`form` null) or `form`.
void decimate_with(const stage_form<filter_interior_fn>* form, const std::uint8_t* src,
                   std::uint8_t* dst, int w, int h, const std::uint8_t* clip) {
    if (form == nullptr) {
        decimate_chroma_plain(src, dst, w, h, clip);
    } else {
        decimate_chroma(src, dst, w, h, clip, form->fn);
    }
}

bytes decimate(const bytes& row, const stage_form<filter_interior_fn>* form) {
    std::uint8_t table[CLIP_SIZE];
    const std::uint8_t* clip = fill_clip(table);
    bytes out(row.size() / 2 + 4, 0xee);  // the sentinel past the end must survive
    decimate_with(form, row.data(), out.data(), static_cast<std::int32_t>(row.size()), 1, clip);
    for (std::size_t i = row.size() / 2; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xee) << "wrote past the row at " << i;
    }
    out.resize(row.size() / 2);
    return out;
}

bytes repeat(std::initializer_list<std::pair<int, std::uint8_t>> runs) {
    bytes v;
    for (auto [count, value] : runs) {
        v.insert(v.end(), static_cast<std::size_t>(count), value);
    }
    return v;
}

TEST(ChromaFilter, KnownRows) {
    struct row {
        const char* name;
        bytes src, dst;
    };
    bytes alternating;
    for (int i = 0; i < 6; ++i) {
        alternating.push_back(0);
        alternating.push_back(255);
    }
    const row table[] = {
        {"flat 128", repeat({{8, 128}}), {128, 128, 128, 128}},
        {"width 2 up", {100, 200}, {125}},
        {"width 2 down", {200, 100}, {175}},
        {"16/240 alternating", {16, 240, 16, 240}, {72, 142}},
        {"step up", repeat({{6, 16}, {6, 240}}), {16, 25, 2, 184, 254, 231}},
        {"step down", repeat({{6, 240}, {6, 16}}), {240, 231, 254, 72, 2, 25}},
        {"even impulse", repeat({{6, 0}, {1, 255}, {5, 0}}), {0, 0, 0, 128, 0, 0}},
        {"odd impulse", repeat({{5, 0}, {1, 255}, {6, 0}}), {10, 0, 79, 79, 0, 10}},
        {"0/255 alternating", alternating, {64, 143, 117, 128, 128, 128}},
        // -15 and 270 before the clamp: Clip takes them to 0 and 255.
        {"wide step", repeat({{8, 0}, {8, 255}}), {0, 0, 10, 0, 191, 255, 245, 255}},
        {"Cb of black then blue",
         repeat({{8, 128}, {8, 240}}),
         {128, 128, 133, 121, 212, 247, 235, 240}},
        {"flat 0 wide", repeat({{40, 0}}), repeat({{20, 0}})},
        {"flat 255 wide", repeat({{40, 255}}), repeat({{20, 255}})},
        {"empty", {}, {}},
    };
    for (const row& t : table) {
        for (const stage_form<filter_interior_fn>* form : filter_forms_and_plain()) {
            SCOPED_TRACE(std::string(t.name) + " (" + (form == nullptr ? "plain" : form->name) +
                         ")");
            EXPECT_EQ(show(decimate(t.src, form)), show(t.dst));
        }
    }
}

TEST(ChromaFilter, RowsAreIndependent) {
    // Two rows of a 12-wide plane: the second row's result must not see the first.
    bytes plane = repeat({{12, 255}, {6, 16}, {6, 240}});
    std::uint8_t table[CLIP_SIZE];
    const std::uint8_t* clip = fill_clip(table);
    for (const stage_form<filter_interior_fn>* form : filter_forms_and_plain()) {
        SCOPED_TRACE(form == nullptr ? "plain" : form->name);
        bytes out(12, 0xee);
        decimate_with(form, plane.data(), out.data(), 12, 2, clip);
        EXPECT_EQ(show(out), show({255, 255, 255, 255, 255, 255, 16, 25, 2, 184, 254, 231}));
    }
}

TEST(Clip, Table) {
    std::uint8_t table[CLIP_SIZE];
    const std::uint8_t* clip = fill_clip(table);
    EXPECT_EQ(clip, table + 384);
    for (int i = -384; i < 640; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clip[i], i < 0 ? 0 : i > 255 ? 255 : i);
    }
}

TEST(ParseSize, Lenient) {
    struct row {
        const char* text;
        std::int32_t value;
    };
    const row table[] = {
        {"720", 720},
        {"  720x", 720},
        {" \t\n\v\f\r720", 720},
        {"+720", 720},
        {"-720", -720},
        {"- 720", 0},
        {"+-720", 0},
        {"x720", 0},
        {"", 0},
        {"abc", 0},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"4294967296", 0},
        {"4294967297", 1},
        {"4294968016", 720},
        {"-2147483648", INT32_MIN},
        {"99999999999999999999", static_cast<std::int32_t>(1661992959)},
    };
    for (const row& t : table) {
        SCOPED_TRACE(std::string("\"") + t.text + "\"");
        EXPECT_EQ(parse_size(t.text), t.value);
    }
}

// The packer in its plain form (`form` null) or `form`.
bytes pack(const bytes& y, const bytes& cb, const bytes& cr, int w, int h,
           const stage_form<pack_pairs_fn>* form) {
    const std::size_t len = 2 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    bytes out(len + 8, 0xee);
    if (form == nullptr) {
        pack_uyvy_plain(y.data(), cb.data(), cr.data(), out.data(), w, h);
    } else {
        pack_uyvy(y.data(), cb.data(), cr.data(), out.data(), w, h, form->fn);
    }
    for (std::size_t i = len; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xee) << "wrote past the frame at " << i;
    }
    out.resize(len);
    return out;
}

TEST(Packer, ByteOrder) {
    struct row {
        const char* name;
        int w, h;
        bytes y, cb, cr, out;
    };
    const row table[] = {
        {"2 x 1", 2, 1, {10, 11}, {20}, {30}, {20, 10, 30, 11}},
        {"4 x 2",
         4,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {11, 12, 13, 14},
         {21, 22, 23, 24},
         {11, 1, 21, 2, 12, 3, 22, 4, 13, 5, 23, 6, 14, 7, 24, 8}},
        {"empty", 0, 1, {}, {}, {}, {}},
    };
    const std::vector<stage_form<pack_pairs_fn>> forms = runnable(PACKER_FORMS);
    for (const row& t : table) {
        EXPECT_EQ(show(pack(t.y, t.cb, t.cr, t.w, t.h, nullptr)), show(t.out)) << t.name;
        for (const stage_form<pack_pairs_fn>& form : forms) {
            SCOPED_TRACE(std::string(t.name) + " (" + form.name + ")");
            EXPECT_EQ(show(pack(t.y, t.cb, t.cr, t.w, t.h, &form)), show(t.out));
        }
    }
}

TEST(Conversion, KnownFrames) {
    struct row {
        const char* name;
        int w, h;
        std::vector<rgb16> pixels;
        bytes out;
    };
    std::vector<rgb16> black_blue(8, rgb8(0, 0, 0, 0x33));
    black_blue.resize(16, rgb8(0, 0, 255, 0x99));
    const row table[] = {
        {"black then blue", 16, 1, black_blue, {0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10,
                                                0x85, 0x10, 0x80, 0x10, 0x79, 0x10, 0x81, 0x10,
                                                0xd4, 0x20, 0x79, 0x20, 0xf7, 0x20, 0x75, 0x20,
                                                0xeb, 0x20, 0x76, 0x20, 0xf0, 0x20, 0x76, 0x20}},
        {"white",
         4,
         2,
         std::vector<rgb16>(8, rgb8(255, 255, 255, 0xff)),
         {128, 235, 128, 235, 128, 235, 128, 235, 128, 235, 128, 235, 128, 235, 128, 235}},
        {"black",
         2,
         3,
         std::vector<rgb16>(6, rgb8(0, 0, 0, 0xff)),
         {128, 16, 128, 16, 128, 16, 128, 16, 128, 16, 128, 16}},
    };
    for (const row& t : table) {
        for (bool plain : {true, false}) {
            SCOPED_TRACE(std::string(t.name) + (plain ? " (plain)" : " (fast)"));
            EXPECT_EQ(show(convert_whole_frame(sgi_file(t.w, t.h, t.pixels), t.w, t.h, plain)),
                      show(t.out));
        }
    }
}

// Every stage, the forms of each level against the plain ones, over random frames at
// every even width up to 64 and widths that reach past a vector's tail, with distinct
// sentinels in the outputs so an unwritten or overwritten byte shows.
TEST(Conversion, FastMatchesPlainAtEveryWidth) {
    std::mt19937 rng(7);
    std::vector<int> widths;
    for (int w = 2; w <= 64; w += 2) {
        widths.push_back(w);
    }
    for (int w : {66, 94, 126, 130, 254, 258, 510, 514, 1022, 1026, 3840}) {
        widths.push_back(w);
    }
    std::uint8_t table[CLIP_SIZE];
    const std::uint8_t* clip = fill_clip(table);
    const auto levels = level_forms();
    for (int w : widths) {
        for (int h : {1, 3}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", height " + std::to_string(h));
            const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
            bytes samples(6 * n);
            for (auto& b : samples) {
                // Mostly extremes and a few mid values: hard edges for the filter.
                const auto r = static_cast<unsigned>(rng());
                b = static_cast<std::uint8_t>(r % 4 == 0 ? 0 : r % 4 == 1 ? 255 : r >> 8);
            }
            // The plain stages, then each level's forms.
            const auto run = [&](const stage_forms* forms, std::uint8_t sentinel) {
                const std::size_t pad = 64;
                bytes y(n + pad, sentinel), cb(n + pad, sentinel), cr(n + pad, sentinel);
                bytes hcb(n / 2 + pad, sentinel), hcr(n / 2 + pad, sentinel),
                    out(2 * n + pad, sentinel);
                run_stages(samples.data(), y.data(), cb.data(), cr.data(), hcb.data(), hcr.data(),
                           out.data(), w, h, clip, forms);
                for (const bytes* b : {&y, &cb, &cr, &hcb, &hcr, &out}) {
                    for (std::size_t i = b->size() - pad; i < b->size(); ++i) {
                        EXPECT_EQ((*b)[i], sentinel) << "a stage wrote past its plane";
                    }
                }
                bytes kept(out.begin(), out.end() - static_cast<std::ptrdiff_t>(pad));
                // Chroma planes are compared too: the packer could hide a fault in them.
                kept.insert(kept.end(), hcb.begin(), hcb.end() - static_cast<std::ptrdiff_t>(pad));
                kept.insert(kept.end(), hcr.begin(), hcr.end() - static_cast<std::ptrdiff_t>(pad));
                return kept;
            };
            const bytes plain = run(nullptr, 0x5a);
            for (const auto& [level, forms] : levels) {
                SCOPED_TRACE(level);
                const std::ptrdiff_t at = first_difference(run(&forms, 0xa5), plain);
                ASSERT_EQ(at, -1) << "first difference at byte " << at;
            }
            if (HasFailure()) {
                return;
            }
        }
    }
}

std::string names_of(const stage_forms& f) {
    return std::string("matrix ") + f.matrix.name + ", filter " + f.filter.name + ", packer " +
           f.packer.name;
}
std::string names_of_10bit(const stage_forms& f) {
    return std::string("matrix ") + f.matrix10.name + ", filter " + f.filter10.name +
           ", packer " + f.packer10.name;
}

// What each TORAVIX_CPU level must choose on this CPU, from the kernel's flags: the
// fastest form of each stage that the CPU runs within the level.
TEST(Forms, ChoiceFollowsTheCpuWithinTheLevel) {
#if defined(__x86_64__)
    const cpu_flags cpu = this_cpu();
    ASSERT_TRUE(cpuinfo_flags().count("sse2") != 0) << "no flags line in /proc/cpuinfo";
    EXPECT_EQ((cpu_features() & cpu_avx2) != 0, cpu.avx2);
    EXPECT_EQ((cpu_features() & cpu_fma) != 0, cpu.fma);
    EXPECT_EQ((cpu_features() & cpu_avx512) != 0, cpu.avx512);
#else
    EXPECT_EQ(cpu_features(), 0u);
#endif
    struct row {
        const char* limit;  // null: TORAVIX_CPU unset
        int level;          // 0 baseline, 1 avx2, 2 avx512
    };
    const row table[] = {{nullptr, 2}, {"", 2}, {"avx512", 2}, {"avx2", 1}, {"baseline", 0}};
    const stage_forms before = chosen_forms;
    for (const row& t : table) {
        SCOPED_TRACE(t.limit == nullptr ? "unset" : std::string("\"") + t.limit + "\"");
        ASSERT_TRUE(choose_forms(t.limit));
        EXPECT_EQ(names_of(chosen_forms), forms_wanted(t.level));
        EXPECT_EQ(names_of_10bit(chosen_forms), forms_wanted_10bit(t.level));
    }
    // A name that is no level changes nothing.
    ASSERT_TRUE(choose_forms("baseline"));
    for (const char* wrong :
         {"avx3", "AVX2", "avx2 ", " avx2", "avx2,fma", "sse2", "native", "0"}) {
        SCOPED_TRACE(std::string("\"") + wrong + "\"");
        EXPECT_FALSE(choose_forms(wrong));
        EXPECT_EQ(names_of(chosen_forms), "matrix baseline, filter baseline, packer baseline");
        EXPECT_EQ(names_of_10bit(chosen_forms),
                  "matrix baseline, filter baseline, packer baseline");
    }
    chosen_forms = before;
}

// The 8-bit float forms serve BT.709 alone, the matrix their constants and error bound
// are derived for; every other matrix gets the double forms at every level (AVX2's
// where the CPU has it, else the baseline's), and the other stages' forms are the
// same. The 10-bit float forms have a bound for every matrix --matrix= names
// (matrix_10bit.cpp), so v210's forms are the same for each.
TEST(Forms, OtherMatricesTakeTheDoubleForms) {
    for (const stage_form<matrix10_row_fn>& f : MATRIX10_FORMS) {
        SCOPED_TRACE(std::string("10-bit ") + f.name);
        EXPECT_EQ(f.only, nullptr);
    }
    for (const stage_form<matrix_row_fn>& f : MATRIX_FORMS) {
        SCOPED_TRACE(f.name);
        const bool is_float = std::string(f.name) == "avx2+fma" || std::string(f.name) == "avx512";
        EXPECT_EQ(f.only != nullptr, is_float);
        if (f.only != nullptr) {
            EXPECT_TRUE(same_matrix(*f.only, REC_709));
        }
    }
    const stage_forms before = chosen_forms;
    const char* levels[] = {"baseline", "avx2", "avx512"};
    for (const named_matrix& m : MATRICES) {
        const bool bt709 = same_matrix(m.weights, REC_709);
        for (int level = 0; level < 3; ++level) {
            SCOPED_TRACE(std::string(m.name) + " at " + levels[level]);
            ASSERT_TRUE(choose_forms(levels[level], m.weights));
            EXPECT_EQ(names_of(chosen_forms), forms_wanted(level, bt709));
            EXPECT_EQ(names_of_10bit(chosen_forms), forms_wanted_10bit(level));
        }
    }
    chosen_forms = before;
}

// The forms of a CPU with AVX-512 F, BW and VBMI, unless TORAVIX_CPU says otherwise.
TEST(Forms, AvxFiveTwelveForEveryStageWhereTheCpuHasIt) {
#if !defined(__x86_64__)
    // Under qemu-user /proc/cpuinfo is the host's, which may well have AVX-512.
    GTEST_SKIP() << "AVX-512 is an x86-64 extension, and this build is for another processor";
#endif
    if (!this_cpu().avx512) {
        GTEST_SKIP() << "this CPU lacks AVX-512 F, BW or VBMI (/proc/cpuinfo)";
    }
    const stage_forms before = chosen_forms;
    ASSERT_TRUE(choose_forms(nullptr));
    EXPECT_EQ(names_of(chosen_forms), "matrix avx512, filter avx512, packer avx512");
    chosen_forms = before;
}

// Every form of every table runs in these tests only where the CPU has what it needs;
// the forms this CPU cannot run are named here, as skipped.
TEST(Forms, EveryFormRunsOnThisCpu) {
    std::string missing;
    const auto note = [&](const char* stage, const auto& table) {
        for (const auto& f : table) {
            if ((f.needs & ~cpu_features()) != 0) {
                missing += std::string(missing.empty() ? "" : ", ") + stage + " " + f.name;
            }
        }
    };
    note("matrix", MATRIX_FORMS);
    note("filter", FILTER_FORMS);
    note("packer", PACKER_FORMS);
    note("10-bit matrix", MATRIX10_FORMS);
    note("10-bit filter", FILTER_10BIT_FORMS);
    note("v210 packer", V210_PACKER_FORMS);
    if (!missing.empty()) {
        GTEST_SKIP() << "not run on this CPU, which lacks what they need: " << missing;
    }
}

// Calls through a table of wrappers that count them and forward to the forms this CPU
// runs best.
struct call_counts {
    int matrix, filter, packer, matrix10, filter10, packer10;
};
call_counts counted{};
stage_forms forwarded{};
void counting_matrix(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                     std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, std::ptrdiff_t w,
                     const matrix_weights& k) {
    ++counted.matrix;
    forwarded.matrix.fn(pr, pg, pb, y, cb, cr, w, k);
}
void counting_filter(const std::uint8_t* x, std::uint8_t* d, std::ptrdiff_t k, std::ptrdiff_t k1) {
    ++counted.filter;
    forwarded.filter.fn(x, d, k, k1);
}
void counting_packer(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* dst, std::size_t pairs) {
    ++counted.packer;
    forwarded.packer.fn(y, cb, cr, dst, pairs);
}
void counting_matrix10(const std::uint8_t* pr, const std::uint8_t* pg, const std::uint8_t* pb,
                       std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr, std::ptrdiff_t w,
                       const matrix_weights& k) {
    ++counted.matrix10;
    forwarded.matrix10.fn(pr, pg, pb, y, cb, cr, w, k);
}
void counting_filter10(const std::uint16_t* x, std::uint16_t* d, std::ptrdiff_t k,
                       std::ptrdiff_t k1) {
    ++counted.filter10;
    forwarded.filter10.fn(x, d, k, k1);
}
void counting_packer10(const std::uint16_t* y, const std::uint16_t* cb, const std::uint16_t* cr,
                       std::uint8_t* dst, std::ptrdiff_t w) {
    ++counted.packer10;
    forwarded.packer10.fn(y, cb, cr, dst, w);
}

// The program's stripe loop runs each stage of the run's format through the chosen
// table, never a form of its own: a row of the matrix and of each chroma plane's
// filter, a packing of each stripe (UYVY) or row (v210), each call once; and none of
// the other format's.
TEST(Forms, StripeLoopRunsTheChosenForms) {
    constexpr int w = 70;
    constexpr int h = 9;
    constexpr int stripe = 2;
    std::mt19937 rng(26);
    std::vector<rgb16> px(std::size_t{w} * h);
    for (rgb16& p : px) {
        p = rgb8(static_cast<int>(rng() % 256), static_cast<int>(rng() % 256),
                 static_cast<int>(rng() % 256), static_cast<std::uint8_t>(rng()));
    }
    const bytes file = sgi_file(w, h, px);
    const int fd = memfd_create("forms", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all_at(fd, file.data(), file.size(), 0));
    std::uint8_t hdr[SGI_HEADER_BYTES];
    ASSERT_EQ(pread(fd, hdr, sizeof hdr, 0), static_cast<ssize_t>(sizeof hdr));
    sgi_layout lay{};
    const char* why_not = "";
    ASSERT_EQ(check_sgi_header(hdr, sizeof hdr, w, h, &lay, &why_not), sgi_fits);
    struct row {
        const output_format* format;
        call_counts want;
        bytes frame;
    };
    const int packs = (h + stripe - 1) / stripe;
    const row table[] = {
        {&UYVY, {h, 2 * h, packs, 0, 0, 0}, convert_whole_frame(file, w, h, true)},
        {&V210, {0, 0, 0, h, 2 * h, h}, convert_whole_frame_v210(file, w, h, true)},
    };
    for (const row& t : table) {
        SCOPED_TRACE(t.format->name);
        sgi_reader rd{};
        char why[128] = "";
        ASSERT_EQ(open_sgi_reader(fd, hdr, lay, static_cast<std::int64_t>(file.size()), 0, stripe,
                                  &rd, why, sizeof why),
                  read_ok);
        frame_storage st{};
        ASSERT_TRUE(reserve_storage(w, stripe, *t.format, &st));
        std::uint8_t table_bytes[CLIP_SIZE];
        bytes got(static_cast<std::size_t>(output_frame_bytes(*t.format, w, h)), 0xa5);

        const stage_forms before = chosen_forms;
        forwarded = forms_for(cpu_features());
        counted = {};
        chosen_forms = {{"counted", 0, counting_matrix},   {"counted", 0, counting_filter},
                        {"counted", 0, counting_packer},   {"counted", 0, counting_matrix10},
                        {"counted", 0, counting_filter10}, {"counted", 0, counting_packer10}};
        const conversion run = {t.format, REC_709};
        const convert_result r = convert_frame(rd, lay, stripe, st, fill_clip(table_bytes), run,
                                               {-1, got.data()}, why, sizeof why);
        chosen_forms = before;
        release_storage(&st);
        close_sgi_reader(&rd);

        ASSERT_EQ(r.read, read_ok) << why;
        ASSERT_TRUE(r.written);
        EXPECT_EQ(counted.matrix, t.want.matrix);
        EXPECT_EQ(counted.filter, t.want.filter);
        EXPECT_EQ(counted.packer, t.want.packer);
        EXPECT_EQ(counted.matrix10, t.want.matrix10);
        EXPECT_EQ(counted.filter10, t.want.filter10);
        EXPECT_EQ(counted.packer10, t.want.packer10);
        EXPECT_EQ(first_difference(got, t.frame), -1);
    }
    close(fd);
}

// The every-colour frame through colour_dump at each level of TORAVIX_CPU, natively.
TEST(ColourMatrix, SameBytesAtEveryLevel) {
    for (const char* level : {"baseline", "avx2", "avx512"}) {
        SCOPED_TRACE(level);
        check_dump(std::string("TORAVIX_CPU=") + level + " " + TORAVIX_BASELINE_DUMP);
    }
}

}  // namespace
