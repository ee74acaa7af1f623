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
