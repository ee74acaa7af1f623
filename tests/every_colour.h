// The frame that holds every 8-bit colour once: 4096 x 4096 pixels, pixel i (raster
// order) has R = i & 255, G = (i >> 8) & 255, B = i >> 16, and noise in the low bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "input.h"

constexpr int EVERY_COLOUR_SIDE = 4096;

// The sample area (three planes, bottom row first) of the every-colour frame.
inline std::vector<std::uint8_t> every_colour_samples() {
    constexpr std::size_t n = std::size_t{EVERY_COLOUR_SIDE} * EVERY_COLOUR_SIDE;
    std::vector<std::uint8_t> s(6 * n);
    for (int y = 0; y < EVERY_COLOUR_SIDE; ++y) {
        for (int x = 0; x < EVERY_COLOUR_SIDE; ++x) {
            const auto i = static_cast<std::uint32_t>(y * EVERY_COLOUR_SIDE + x);
            const std::size_t at = sgi_sample_offset(EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE, x, y);
            s[at] = static_cast<std::uint8_t>(i);
            s[2 * n + at] = static_cast<std::uint8_t>(i >> 8);
            s[4 * n + at] = static_cast<std::uint8_t>(i >> 16);
            s[at + 1] = s[2 * n + at + 1] = s[4 * n + at + 1] =
                static_cast<std::uint8_t>(i * 37u + 11u);
        }
    }
    return s;
}

// How far the argument of each truncation (Y' = 219/255 (0.2126 R + 0.7152 G + 0.0722 B)
// + 16.5, and Cb, Cr likewise) lies from the nearest whole number, in exact rational
// arithmetic with the decimal weights: the least of the three. The double constants
// differ from these by about 1e-14, far below any window a caller asks for. Each
// argument is (num / den), den even, and num / den is 2 * argument over 2 * den.
inline double whole_number_distance(int r, int g, int b) {
    const std::int64_t rr = r;
    const std::int64_t gg = g;
    const std::int64_t bb = b;
    const std::int64_t s = 2126 * rr + 7152 * gg + 722 * bb;  // 10000 * luma
    struct ratio {
        std::int64_t num, den;
    };
    // Y' = (219 s + 16.5 * 2550000) / 2550000. Cb - 128.5 = 224 (b - luma) * 0.5 /
    // (1 - 0.0722) / 255 = 224 (9278 b - 2126 r - 7152 g) / (255 * 2 * 9278); Cr with
    // 7874 = 10000 (1 - 0.2126); 448 = 2 * 224.
    constexpr std::int64_t y_den = 2550000;
    constexpr std::int64_t cb_den = 4731780;
    constexpr std::int64_t cr_den = 4015740;
    const ratio args[3] = {
        {438 * s + 33 * y_den, 2 * y_den},  // 438 = 2 * 219
        {448 * (9278 * bb - 2126 * rr - 7152 * gg) + 257 * cb_den, 2 * cb_den},
        {448 * (7874 * rr - 7152 * gg - 722 * bb) + 257 * cr_den, 2 * cr_den},
    };
    double least = 1;
    for (const ratio& a : args) {
        const std::int64_t rest = ((a.num % a.den) + a.den) % a.den;
        const std::int64_t off = rest < a.den - rest ? rest : a.den - rest;
        const double d = static_cast<double>(off) / static_cast<double>(a.den);
        least = d < least ? d : least;
    }
    return least;
}

// Every 8-bit colour whose whole_number_distance is at most `window`, as
// R | G << 8 | B << 16, in that order.
inline std::vector<std::uint32_t> colours_near_whole_numbers(double window) {
    std::vector<std::uint32_t> found;
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        const auto r = static_cast<int>(i & 255);
        const auto g = static_cast<int>((i >> 8) & 255);
        const auto b = static_cast<int>(i >> 16);
        if (whole_number_distance(r, g, b) <= window) {
            found.push_back(i);
        }
    }
    return found;
}
