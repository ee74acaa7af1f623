// The colours that try the 10-bit matrix's forms (driver.h's MATRIX10_FORMS): each output's argument of the
// truncation in exact integer arithmetic, and a search for the 16-bit colours whose
// argument lies near a whole number.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "fixture.h"

// A matrix, with its decimal weights as whole numbers over 10000.
struct matrix10_case {
    const char* name;
    matrix_weights k;
    std::int64_t kr, kg, kb;
};
inline constexpr matrix10_case MATRIX10_CASES[] = {
    {"bt709", REC_709, 2126, 7152, 722},
    {"bt601", REC_601, 2990, 5870, 1140},
    {"bt2020", REC_2020, 2627, 6780, 593},
};

// One output's argument of the truncation in exact arithmetic with the decimal
// weights, (c[0] s_R + c[1] s_G + c[2] s_B + c0) / den, the samples s as stored.
// With S = Kr s_R + Kg s_G + Kb s_B (the weights over 10000), luma = S / (10000 x 257)
// and Y' = 64.5 + 876 S / (255 x 257 x 10000) = (129 x 655350000 + 1752 S) /
// (2 x 655350000). With m = 10000 - Kb, B - luma = (m s_B - Kr s_R - Kg s_G) / (10000 x
// 257), times 0.5 x 10000 / m, times 896 / 255: Cb = 512.5 + 448 T / (65535 m), T that
// numerator, = (1025 x 65535 m + 896 T) / (2 x 65535 m). Cr likewise with R and Kr.
struct exact_argument {
    std::int64_t c[3];
    std::int64_t c0, den;
};
// Y', Cb and Cr.
inline std::array<exact_argument, 3> exact_arguments(const matrix10_case& m) {
    constexpr std::int64_t top = 65535;
    const std::int64_t mb = 10000 - m.kb;
    const std::int64_t mr = 10000 - m.kr;
    return {{
        {{1752 * m.kr, 1752 * m.kg, 1752 * m.kb}, 129 * top * 10000, 2 * top * 10000},
        {{-896 * m.kr, -896 * m.kg, 896 * mb}, 1025 * top * mb, 2 * top * mb},
        {{896 * mr, -896 * m.kg, -896 * m.kb}, 1025 * top * mr, 2 * top * mr},
    }};
}
// The sample of each output that the search below solves for: B for Y' and Cb, R for Cr.
inline constexpr int SOLVED_SAMPLE[3] = {2, 2, 0};

inline std::int64_t numerator(const exact_argument& a, const std::int64_t s[3]) {
    return a.c[0] * s[0] + a.c[1] * s[1] + a.c[2] * s[2] + a.c0;
}
inline std::int64_t numerator(const exact_argument& a, const rgb16& p) {
    const std::int64_t s[3] = {p.r, p.g, p.b};
    return numerator(a, s);
}
// The code the exact argument truncates to (every argument is positive).
inline int exact_code(const exact_argument& a, const rgb16& p) {
    return static_cast<int>(numerator(a, p) / a.den);
}
// How far the exact argument lies from the nearest whole number.
inline double whole_number_distance(const exact_argument& a, const rgb16& p) {
    const std::int64_t rest = numerator(a, p) % a.den;
    return static_cast<double>(std::min(rest, a.den - rest)) / static_cast<double>(a.den);
}

// `count` colours whose argument `a` lies between `nearest` and `farthest` of a whole
// number (`nearest` 0 for the ties themselves), each followed by its neighbours one
// step away in the solved sample and in the next one. For random values of the other
// two samples, each whole number N that the argument crosses as the solved sample
// goes from 0 to 65535, and the solved sample on either side of the crossing: kept
// when it lies within the window. Gives up after `tries` draws. The solved sample's
// coefficient is positive for each output.
inline std::vector<rgb16> colours_near_whole_numbers(const exact_argument& a, int solved,
                                                     double nearest, double farthest,
                                                     std::size_t count, std::mt19937& rng,
                                                     std::size_t tries = 20'000'000) {
    std::vector<rgb16> found;
    const int other = (solved + 1) % 3;
    const int third = (solved + 2) % 3;
    const std::int64_t step = a.c[solved];
    auto as_rgb = [](const std::int64_t s[3]) {
        return rgb16{static_cast<std::uint16_t>(s[0]), static_cast<std::uint16_t>(s[1]),
                     static_cast<std::uint16_t>(s[2])};
    };
    std::size_t centres = 0;
    for (std::size_t t = 0; t < tries && centres < count; ++t) {
        std::int64_t s[3];
        s[other] = static_cast<std::int64_t>(rng() & 0xffff);
        s[third] = static_cast<std::int64_t>(rng() & 0xffff);
        s[solved] = 0;
        const std::int64_t rest = numerator(a, s);
        const std::int64_t first = rest / a.den + 1;
        const std::int64_t last = (rest + 65535 * step) / a.den;
        for (std::int64_t whole = first; whole <= last && centres < count; ++whole) {
            const std::int64_t below = (whole * a.den - rest) / step;
            for (std::int64_t v = below; v <= below + 1 && v <= 65535; ++v) {
                s[solved] = v;
                const std::int64_t off = numerator(a, s) - whole * a.den;
                const double d = static_cast<double>(off < 0 ? -off : off) /
                                 static_cast<double>(a.den);
                if (d < nearest || d > farthest) {
                    continue;
                }
                ++centres;
                found.push_back(as_rgb(s));
                for (const int moved : {solved, other}) {
                    for (const std::int64_t by : {-1, 1}) {
                        std::int64_t n[3] = {s[0], s[1], s[2]};
                        n[moved] += by;
                        if (n[moved] >= 0 && n[moved] <= 65535) {
                            found.push_back(as_rgb(n));
                        }
                    }
                }
            }
        }
    }
    return found;
}

// The sample area (three planes, bottom row first) of a w x h frame of `pixels`,
// given top row first.
inline std::vector<std::uint8_t> samples_of(const std::vector<rgb16>& pixels, int w, int h) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> s(6 * n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const rgb16& p = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                    static_cast<std::size_t>(x)];
            const std::size_t at = sgi_sample_offset(w, h, x, y);
            const std::uint16_t v[3] = {p.r, p.g, p.b};
            for (std::size_t c = 0; c < 3; ++c) {
                s[2 * n * c + at] = static_cast<std::uint8_t>(v[c] >> 8);
                s[2 * n * c + at + 1] = static_cast<std::uint8_t>(v[c]);
            }
        }
    }
    return s;
}
