// The 10-bit matrix: its plain form against known colours, exact arithmetic and the
// 8-bit matrix, and every form of it that this CPU runs against the plain form, for
// each of the three weights, over every 8-bit colour, the 16-bit colours at and near
// rounding ties and random 16-bit colours, at widths that reach every place of a block.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "fixture.h"
#include "input.h"
#include "matrix_10bit_cases.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using codes = std::vector<std::uint16_t>;

// The forms of MATRIX10_FORMS that this CPU runs.
std::vector<stage_form<matrix10_row_fn>> runnable_forms() {
    std::vector<stage_form<matrix10_row_fn>> run;
    for (const stage_form<matrix10_row_fn>& f : MATRIX10_FORMS) {
        if ((f.needs & ~cpu_features()) == 0) {
            run.push_back(f);
        }
    }
    return run;
}

struct planes10 {
    codes y, cb, cr;
};

// The plain form (`form` null) or `form` over a w x h frame of the sample area `s`.
planes10 matrix10_of(const bytes& s, int w, int h, const matrix_weights& k,
                     const stage_form<matrix10_row_fn>* form) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    planes10 p{codes(n), codes(n), codes(n)};
    if (form == nullptr) {
        rgb_to_ycbcr_10bit_plain(s.data(), p.y.data(), p.cb.data(), p.cr.data(), w, h, k);
    } else {
        rgb_to_ycbcr_10bit(s.data(), p.y.data(), p.cb.data(), p.cr.data(), w, h, form->fn, k);
    }
    return p;
}

std::string show(const rgb16& p) {
    return std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b);
}

// The plain form, then every form this CPU runs.
std::vector<const stage_form<matrix10_row_fn>*> forms_and_plain() {
    static const std::vector<stage_form<matrix10_row_fn>> forms = runnable_forms();
    std::vector<const stage_form<matrix10_row_fn>*> all{nullptr};
    for (const stage_form<matrix10_row_fn>& f : forms) {
        all.push_back(&f);
    }
    return all;
}
std::string name_of(const stage_form<matrix10_row_fn>* form) {
    return form == nullptr ? "plain" : form->name;
}

// BT.709, by hand: R = s / 257, so 65535 is 255; Y' = 876/255 x luma + 64.5, that is
// 876 (0.2126 R + 0.7152 G + 0.0722 B) / 255 + 64.5; Cb = 896/255 x 0.5 (B - luma) /
// 0.9278 + 512.5; Cr = 896/255 x 0.5 (R - luma) / 0.7874 + 512.5; each truncated.
//   red:   Y' 0.2126 x 876 + 64.5 = 250.74; Cb 512.5 - 0.2126 x 448 / 0.9278 = 409.84;
//          Cr 512.5 + 448 = 960.5.
//   green: Y' 0.7152 x 876 + 64.5 = 691.02; Cb 512.5 - 0.7152 x 448 / 0.9278 = 167.15;
//          Cr 512.5 - 0.7152 x 448 / 0.7874 = 105.57.
//   blue:  Y' 0.0722 x 876 + 64.5 = 127.75; Cb 960.5; Cr 512.5 - 0.0722 x 448 / 0.7874
//          = 471.42.
//   grey 32768: R = 127.502, Y' 876 x 127.502 / 255 + 64.5 = 502.51.
//   8-bit grey 128 (32896): Y' 876 x 128 / 255 + 64.5 = 504.20; grey 1 (257): 67.94.
// Black and white are the same for every weight: 64 and 940, no chroma.
TEST(Matrix10, KnownColours) {
    struct row {
        const char* name;
        const matrix_weights* k;
        rgb16 s;
        int y, cb, cr;
    };
    const row table[] = {
        {"black", &REC_709, {0, 0, 0}, 64, 512, 512},
        {"white", &REC_709, {65535, 65535, 65535}, 940, 512, 512},
        {"black, bt601", &REC_601, {0, 0, 0}, 64, 512, 512},
        {"white, bt601", &REC_601, {65535, 65535, 65535}, 940, 512, 512},
        {"black, bt2020", &REC_2020, {0, 0, 0}, 64, 512, 512},
        {"white, bt2020", &REC_2020, {65535, 65535, 65535}, 940, 512, 512},
        {"grey 32768", &REC_709, {32768, 32768, 32768}, 502, 512, 512},
        {"8-bit grey 128", &REC_709, {32896, 32896, 32896}, 504, 512, 512},
        {"8-bit grey 1", &REC_709, {257, 257, 257}, 67, 512, 512},
        {"red", &REC_709, {65535, 0, 0}, 250, 409, 960},
        {"green", &REC_709, {0, 65535, 0}, 691, 167, 105},
        {"blue", &REC_709, {0, 0, 65535}, 127, 960, 471},
    };
    for (const stage_form<matrix10_row_fn>* form : forms_and_plain()) {
        for (const row& t : table) {
            SCOPED_TRACE(std::string(t.name) + " (" + name_of(form) + ")");
            // A row of 40, so that the vector forms take the colour in their blocks.
            const std::vector<rgb16> px(40, t.s);
            const planes10 p = matrix10_of(samples_of(px, 40, 1), 40, 1, *t.k, form);
            for (std::size_t i = 0; i < px.size(); ++i) {
                ASSERT_EQ(p.y[i], t.y) << "at " << i;
                ASSERT_EQ(p.cb[i], t.cb) << "at " << i;
                ASSERT_EQ(p.cr[i], t.cr) << "at " << i;
            }
        }
    }
}

// The plain form gives the truncated exact argument wherever that lies far enough
// from a whole number for the double roundings (under 1e-12) not to matter, and at a
// tie the whole number or the one below; for random 16-bit colours and each weight.
TEST(Matrix10, PlainFormIsTheExactArithmetic) {
    constexpr int w = 1024;
    constexpr int h = 256;
    std::mt19937 rng(10);
    for (const matrix10_case& m : MATRIX10_CASES) {
        std::vector<rgb16> px(std::size_t{w} * h);
        for (rgb16& p : px) {
            p = {static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                 static_cast<std::uint16_t>(rng())};
        }
        // The Y' ties too: the exact arithmetic alone cannot say which way they go.
        const auto args = exact_arguments(m);
        const std::vector<rgb16> ties =
            colours_near_whole_numbers(args[0], SOLVED_SAMPLE[0], 0, 0, 200, rng);
        std::copy(ties.begin(), ties.end(), px.begin());
        const planes10 p = matrix10_of(samples_of(px, w, h), w, h, m.k, nullptr);
        const codes* out[3] = {&p.y, &p.cb, &p.cr};
        for (std::size_t i = 0; i < px.size(); ++i) {
            for (std::size_t o = 0; o < 3; ++o) {
                const int exact = exact_code(args[o], px[i]);
                const int got = (*out[o])[i];
                const double d = whole_number_distance(args[o], px[i]);
                const bool tie = numerator(args[o], px[i]) % args[o].den == 0;
                if (d > 1e-11 ? got != exact : !(tie && (got == exact || got == exact - 1))) {
                    FAIL() << m.name << ", output " << o << " of " << show(px[i]) << ": " << got
                           << ", the exact argument " << exact << " + " << d;
                }
            }
        }
    }
}

// The sample is divided by 257 first. One factor 876/65535 on the raw samples (luma
// summed over the samples themselves) gives the same Y' in exact arithmetic, but rounds
// otherwise at about a third of the Y' ties. At each row the exact argument is the
// whole number `tie`; the plain form gives `y`, the one factor the other.
TEST(Matrix10, DivideFirst) {
    struct row {
        rgb16 s;
        int tie, y;
    };
    const row table[] = {
        {{26933, 55848, 10418}, 685, 684},
        {{54083, 46609, 21992}, 685, 685},
        {{9561, 25341, 61206}, 393, 392},
        {{2728, 12066, 61545}, 247, 246},
    };
    const auto args = exact_arguments(MATRIX10_CASES[0]);
    const auto one_factor = [](const rgb16& s) {
        double luma = s.r * REC_709_KR + s.g * REC_709_KG;
        luma = luma + s.b * REC_709_KB;
        return static_cast<int>(876.0 / 65535.0 * luma + 64.5);
    };
    std::vector<rgb16> px;
    for (const row& t : table) {
        px.push_back(t.s);
    }
    const planes10 p =
        matrix10_of(samples_of(px, static_cast<int>(px.size()), 1), static_cast<int>(px.size()),
                    1, REC_709, nullptr);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const row& t = table[i];
        SCOPED_TRACE(show(t.s));
        ASSERT_EQ(numerator(args[0], t.s), t.tie * args[0].den);
        EXPECT_EQ(p.y[i], t.y);
        EXPECT_NE(one_factor(t.s), t.y);
    }
    // Over many ties the two disagree at about a third.
    std::mt19937 rng(876);
    const std::vector<rgb16> ties =
        colours_near_whole_numbers(args[0], SOLVED_SAMPLE[0], 0, 0, 3000, rng);
    std::vector<rgb16> centres;
    for (const rgb16& s : ties) {
        if (numerator(args[0], s) % args[0].den == 0) {
            centres.push_back(s);
        }
    }
    ASSERT_GE(centres.size(), 3000u);
    const int n = static_cast<int>(centres.size());
    const planes10 q = matrix10_of(samples_of(centres, n, 1), n, 1, REC_709, nullptr);
    int other = 0;
    for (std::size_t i = 0; i < centres.size(); ++i) {
        other += one_factor(centres[i]) != q.y[i] ? 1 : 0;
    }
    EXPECT_GT(other, n / 4);
    EXPECT_LT(other, n * 2 / 5);
}

// The sample area of the frame that holds every 8-bit colour once, 4096 x 4096, pixel i
// (raster order) R = i & 255, G = (i >> 8) & 255, B = i >> 16, each stored as v * 257
// (both bytes v), as the reader expands an 8-bit file.
bytes every_8bit_colour_samples() {
    constexpr int side = 4096;
    constexpr std::size_t n = std::size_t{side} * side;
    bytes s(6 * n);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const auto i = static_cast<std::uint32_t>(y * side + x);
            const std::size_t at = sgi_sample_offset(side, side, x, y);
            for (std::size_t c = 0; c < 3; ++c) {
                s[2 * n * c + at] = s[2 * n * c + at + 1] = static_cast<std::uint8_t>(i >> (8 * c));
            }
        }
    }
    return s;
}

// An 8-bit sample v * 257 enters as v exactly, and the 10-bit scales are 4 times the
// 8-bit ones, the offsets 4 times less 1.5: a 10-bit argument a10 is 4 a8 - 1.5. So
// c10 = 4 c8 + d, d = floor(4 f - 1.5) in -2..2 for the 8-bit argument's fraction f,
// and (c10 + 2) >> 2 is c8 except where d is 2 (c8 + 1). Both ends give c10 = 2 mod 4,
// where c8 is one of two; everywhere else the 8-bit code is the 10-bit one rounded.
TEST(Matrix10, EightBitSamplesKeepTheEightBitCodes) {
    constexpr int side = 4096;
    constexpr std::size_t n = std::size_t{side} * side;
    const bytes s = every_8bit_colour_samples();
    bytes eight(3 * n);
    rgb_to_ycbcr_plain(s.data(), eight.data(), eight.data() + n, eight.data() + 2 * n, side, side,
                       REC_709);
    const planes10 ten = matrix10_of(s, side, side, REC_709, nullptr);
    const codes* out[3] = {&ten.y, &ten.cb, &ten.cr};
    int halfway = 0;
    for (std::size_t o = 0; o < 3; ++o) {
        for (std::size_t i = 0; i < n; ++i) {
            const int c10 = (*out[o])[i];
            const int c8 = eight[o * n + i];
            const int rounded = (c10 + 2) >> 2;
            const bool holds = c10 % 4 == 2 ? (c8 == rounded || c8 == rounded - 1) : c8 == rounded;
            halfway += c10 % 4 == 2 ? 1 : 0;
            if (!holds) {
                FAIL() << "output " << o << " of RGB " << (i & 255) << ", " << ((i >> 8) & 255)
                       << ", " << (i >> 16) << ": 10-bit " << c10 << ", 8-bit " << c8;
            }
        }
    }
    // About a quarter of the codes are halfway: the rest pin the 8-bit code.
    EXPECT_LT(halfway, static_cast<int>(3 * n / 2));
}

// Every 16-bit grey: no chroma, and Y' never falls, from 64 to 940, in every form.
TEST(Matrix10, GreysHaveNoChroma) {
    std::vector<rgb16> greys;
    for (int v = 0; v < 65536; ++v) {
        const auto s = static_cast<std::uint16_t>(v);
        greys.push_back({s, s, s});
    }
    const bytes s = samples_of(greys, 256, 256);
    for (const matrix10_case& m : MATRIX10_CASES) {
        for (const stage_form<matrix10_row_fn>* form : forms_and_plain()) {
            SCOPED_TRACE(std::string(m.name) + " (" + name_of(form) + ")");
            const planes10 p = matrix10_of(s, 256, 256, m.k, form);
            EXPECT_EQ(p.y.front(), 64);
            EXPECT_EQ(p.y.back(), 940);
            for (std::size_t v = 0; v < greys.size(); ++v) {
                if (p.cb[v] != 512 || p.cr[v] != 512 || (v > 0 && p.y[v] < p.y[v - 1])) {
                    FAIL() << "grey " << v << ": " << p.y[v] << ", " << p.cb[v] << ", "
                           << p.cr[v];
                }
            }
        }
    }
}

// Runs every form this CPU runs over `samples` (w x h) with the planes at `offset`
// codes past a 32-byte boundary in buffers of sentinels, the samples `offset` bytes past
// one, and compares each with the plain form; names the first pixel that differs and
// any code written outside the planes.
void check_forms(const bytes& samples, int w, int h, std::size_t offset, const matrix_weights& k) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const planes10 want = matrix10_of(samples, w, h, k, nullptr);
    bytes moved(samples.size() + 64);
    std::uint8_t* in =
        moved.data() + (32 - reinterpret_cast<std::uintptr_t>(moved.data()) % 32) + offset % 32;
    std::copy(samples.begin(), samples.end(), in);
    constexpr std::size_t pad = 64;
    const std::size_t start = pad + offset % 16;
    const codes* expected[3] = {&want.y, &want.cb, &want.cr};
    for (const stage_form<matrix10_row_fn>& f : runnable_forms()) {
        SCOPED_TRACE(f.name);
        codes planes[3];
        std::uint16_t* at[3];
        for (std::size_t p = 0; p < 3; ++p) {
            planes[p].assign(n + 2 * pad + 16, static_cast<std::uint16_t>(0xa5a0 + p));
            const auto skew = reinterpret_cast<std::uintptr_t>(planes[p].data()) % 32 / 2;
            at[p] = planes[p].data() + (16 - skew) % 16 + start;
        }
        rgb_to_ycbcr_10bit(in, at[0], at[1], at[2], w, h, f.fn, k);
        for (std::size_t p = 0; p < 3; ++p) {
            const auto sentinel = static_cast<std::uint16_t>(0xa5a0 + p);
            const std::uint16_t* first = planes[p].data();
            for (const std::uint16_t* q = first; q < first + planes[p].size(); ++q) {
                if ((q < at[p] || q >= at[p] + n) && *q != sentinel) {
                    FAIL() << "plane " << p << " written " << q - at[p] << " codes from its start";
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (at[p][i] != (*expected[p])[i]) {
                    const std::size_t x = i % static_cast<std::size_t>(w);
                    const std::size_t y = i / static_cast<std::size_t>(w);
                    const std::size_t s =
                        sgi_sample_offset(w, h, static_cast<int>(x), static_cast<int>(y));
                    auto sample = [&](std::size_t c) {
                        return samples[2 * n * c + s] << 8 | samples[2 * n * c + s + 1];
                    };
                    FAIL() << "plane " << p << " differs at x " << x << ", y " << y << ", RGB "
                           << sample(0) << ", " << sample(1) << ", " << sample(2) << ": "
                           << at[p][i] << " instead of " << (*expected[p])[i];
                }
            }
        }
    }
}

TEST(Matrix10, EveryEightBitColourFastMatchesPlain) {
    const bytes s = every_8bit_colour_samples();
    for (const matrix10_case& m : MATRIX10_CASES) {
        SCOPED_TRACE(m.name);
        check_forms(s, 4096, 4096, 0, m.k);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Random 16-bit colours at widths that put each pixel at every place in a block of 16
// and in the tail of a row, the samples and the planes at every offset from a 32-byte
// boundary; and weights the float form has no constants for, which take the double form.
TEST(Matrix10, RandomColoursAtOddWidths) {
    std::mt19937 rng(2160);
    const matrix_weights other = weights_of(0.25, 0.5, 0.25);
    std::vector<int> widths = {3840, 1001, 33};
    for (int w = 1; w <= 20; ++w) {
        widths.push_back(w);
    }
    for (const int w : widths) {
        const int h = std::max(1, (1 << 20) / w / 8);
        std::vector<rgb16> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (rgb16& p : px) {
            p = {static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                 static_cast<std::uint16_t>(rng())};
        }
        const bytes s = samples_of(px, w, h);
        for (const matrix_weights* k :
             {&REC_709, &REC_601, &REC_2020, &other}) {
            const std::size_t offset = rng() % 32;
            SCOPED_TRACE("width " + std::to_string(w) + ", Kr " + std::to_string(k->kr) +
                         ", offset " + std::to_string(offset));
            check_forms(s, w, h, offset, *k);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// The 16-bit colours at rounding ties, for each weight: Y' ties, whose argument is a
// whole number (within 1e-9: in exact arithmetic, with the decimal weights); chroma
// arguments within 1e-6 (the nearest come no nearer than 8e-10 to 2e-8, by weights);
// and, for the float form's guard band of about one step of 2^-13 each side of a whole
// number, arguments half a step to three and a half steps from one. Each with its
// neighbours. As frames of them all, a flat area of one, runs of them between random
// colours and lone ones, so that the float form's runs of redone blocks start, grow and
// end at every place in a row; widths 1 to 48 and others to 4096, heights 1 to 3, the
// samples and planes at every offset.
TEST(Matrix10, RoundingTiesFastMatchesPlain) {
    std::mt19937 rng(27);
    for (const matrix10_case& m : MATRIX10_CASES) {
        const auto args = exact_arguments(m);
        std::vector<rgb16> ties;
        for (std::size_t o = 0; o < 3; ++o) {
            const double window = o == 0 ? 1e-9 : 1e-6;
            const std::vector<rgb16> near =
                colours_near_whole_numbers(args[o], SOLVED_SAMPLE[o], 0, window, 600, rng);
            ASSERT_GE(near.size(), 4 * 600u) << m.name << ", output " << o;
            ties.insert(ties.end(), near.begin(), near.end());
            const std::vector<rgb16> edge = colours_near_whole_numbers(
                args[o], SOLVED_SAMPLE[o], 0.5 * 0x1p-13, 3.5 * 0x1p-13, 300, rng);
            ties.insert(ties.end(), edge.begin(), edge.end());
        }
        // The Y' ties are ties.
        std::size_t exact_ties = 0;
        for (const rgb16& s : ties) {
            exact_ties += numerator(args[0], s) % args[0].den == 0 ? 1u : 0u;
        }
        ASSERT_GE(exact_ties, 600u) << m.name;

        auto pick = [&rng, &ties] { return ties[static_cast<std::size_t>(rng()) % ties.size()]; };
        auto random16 = [&rng] {
            return rgb16{static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                         static_cast<std::uint16_t>(rng())};
        };
        rgb16 flat = pick();
        std::size_t run_end = 0;
        bool in_run = false;
        struct source {
            const char* name;
            std::function<rgb16(std::size_t)> colour;
        };
        const source sources[] = {
            {"tie colours", [&](std::size_t) { return pick(); }},
            {"one tie colour", [&](std::size_t) { return flat; }},
            {"runs of tie colours",
             [&](std::size_t i) {
                 if (i == 0 || i >= run_end) {
                     in_run = !in_run;
                     run_end = i + 1 + static_cast<std::size_t>(rng() % 90);
                 }
                 return in_run ? pick() : random16();
             }},
            {"lone tie colours", [&](std::size_t) { return rng() % 40 == 0 ? pick() : random16(); }},
        };
        std::vector<int> widths;
        for (int w = 1; w <= 48; ++w) {
            widths.push_back(w);
        }
        for (int i = 0; i < 12; ++i) {
            widths.push_back(49 + static_cast<int>(rng() % 4048));
        }
        for (const source& src : sources) {
            for (const int w : widths) {
                const int h = 1 + static_cast<int>(rng() % 3);
                const std::size_t offset = rng() % 32;
                SCOPED_TRACE(std::string(m.name) + ", " + src.name + ", " + std::to_string(w) +
                             " x " + std::to_string(h) + ", offset " + std::to_string(offset));
                flat = pick();
                std::vector<rgb16> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
                for (std::size_t i = 0; i < px.size(); ++i) {
                    px[i] = src.colour(i);
                }
                check_forms(samples_of(px, w, h), w, h, offset, m.k);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
        // Every tie colour once, in one frame.
        const int w = 997;
        const int h = static_cast<int>((ties.size() + w - 1) / w);
        std::vector<rgb16> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), flat);
        std::copy(ties.begin(), ties.end(), px.begin());
        SCOPED_TRACE(std::string(m.name) + ", every tie colour");
        check_forms(samples_of(px, w, h), w, h, 0, m.k);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Every form runs in these tests only where the CPU has what it needs; the forms this
// CPU cannot run are named here, as skipped.
TEST(Matrix10, EveryFormRunsOnThisCpu) {
    std::string missing;
    for (const stage_form<matrix10_row_fn>& f : MATRIX10_FORMS) {
        if ((f.needs & ~cpu_features()) != 0) {
            missing += std::string(missing.empty() ? "" : ", ") + f.name;
        }
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "not run on this CPU, which lacks what they need: " << missing;
    }
}

}  // namespace
