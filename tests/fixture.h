// Test fixtures: SGI frames built from lists of colours, and the whole conversion
// run in memory through either the plain or the fast stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "input.h"
#include "output.h"

struct rgb16 {
    std::uint16_t r, g, b;
};

// An 8-bit colour as a 16-bit sample whose low byte is noise: only the high byte counts.
inline rgb16 rgb8(int r, int g, int b, std::uint8_t low = 0) {
    return {static_cast<std::uint16_t>(r << 8 | low), static_cast<std::uint16_t>(g << 8 | low),
            static_cast<std::uint16_t>(b << 8 | low)};
}

// A verbatim 16-bit RGB SGI file of w x h pixels, `top_down` in raster order (top row
// first), with `extra` zero bytes after the blue plane.
inline std::vector<std::uint8_t> sgi_file(int w, int h, const std::vector<rgb16>& top_down,
                                          std::size_t extra = 0) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> f(512 + 6 * n + extra, 0);
    auto put16 = [&f](std::size_t at, unsigned v) {
        f[at] = static_cast<std::uint8_t>(v >> 8);
        f[at + 1] = static_cast<std::uint8_t>(v);
    };
    put16(0, 474);
    f[3] = 2;
    put16(4, 3);
    put16(6, static_cast<unsigned>(w));
    put16(8, static_cast<unsigned>(h));
    put16(10, 3);
    put16(14, 0xffff);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const rgb16 p = top_down[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                     static_cast<std::size_t>(x)];
            const std::size_t stored =
                static_cast<std::size_t>(h - 1 - y) * static_cast<std::size_t>(w) +
                static_cast<std::size_t>(x);
            put16(512 + 2 * stored, p.r);
            put16(512 + 2 * (n + stored), p.g);
            put16(512 + 2 * (2 * n + stored), p.b);
        }
    }
    return f;
}

// The four stages in the program's order over separate planes, plain or fast.
inline void run_stages(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr, std::uint8_t* hcb, std::uint8_t* hcr, std::uint8_t* out,
                       int w, int h, const std::uint8_t* clip, bool plain) {
    if (plain) {
        rgb_to_ycbcr_plain(samples, y, cb, cr, w, h);
        decimate_chroma_plain(cb, hcb, w, h, clip);
        decimate_chroma_plain(cr, hcr, w, h, clip);
        pack_uyvy_plain(y, hcb, hcr, out, w, h);
    } else {
        rgb_to_ycbcr(samples, y, cb, cr, w, h);
        decimate_chroma(cb, hcb, w, h, clip);
        decimate_chroma(cr, hcr, w, h, clip);
        pack_uyvy(y, hcb, hcr, out, w, h);
    }
}

// The conversion of an SGI file's bytes (header included) into UYVY, in memory.
inline std::vector<std::uint8_t> convert_frame(const std::vector<std::uint8_t>& file, int w, int h,
                                               bool plain) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> samples(file.begin() + 512,
                                      file.begin() + 512 + static_cast<std::ptrdiff_t>(6 * n));
    std::vector<std::uint8_t> y(n), cb(n), cr(n), hcb(n / 2), hcr(n / 2), out(2 * n);
    std::uint8_t table[CLIP_SIZE];
    const std::uint8_t* clip = fill_clip(table);
    run_stages(samples.data(), y.data(), cb.data(), cr.data(), hcb.data(), hcr.data(), out.data(),
               w, h, clip, plain);
    return out;
}

// Index of the first byte where a and b differ (or where the shorter ends), or -1.
inline std::ptrdiff_t first_difference(const std::vector<std::uint8_t>& a,
                                       const std::vector<std::uint8_t>& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return a.size() == b.size() ? -1 : static_cast<std::ptrdiff_t>(n);
}
