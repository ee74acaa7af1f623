// Test fixtures: SGI frames built from lists of colours, and the whole conversion
// run in memory through either the plain or the fast stages.
#pragma once

#include <algorithm>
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

// How an SGI file stores its picture: bytes per sample, RLE or verbatim, channels
// (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA).
struct sgi_kind {
    int bpc;
    bool rle;
    int channels;
};

// Appends one big-endian value of `bpc` bytes.
inline void put_be(std::vector<std::uint8_t>& f, unsigned v, int bpc) {
    if (bpc == 2) {
        f.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    f.push_back(static_cast<std::uint8_t>(v));
}

// One row of samples, run-length encoded: repeats of 3 or more as repeat runs, the
// rest as literal runs, at most 127 a run, closed by a zero count.
inline std::vector<std::uint8_t> rle_row(const std::vector<unsigned>& row, int bpc) {
    std::vector<std::uint8_t> f;
    std::size_t i = 0;
    while (i < row.size()) {
        std::size_t same = 1;
        while (i + same < row.size() && same < 127 && row[i + same] == row[i]) {
            ++same;
        }
        if (same >= 3) {
            put_be(f, static_cast<unsigned>(same), bpc);
            put_be(f, row[i], bpc);
            i += same;
            continue;
        }
        std::size_t lit = 0;
        while (i + lit < row.size() && lit < 127 &&
               !(i + lit + 2 < row.size() && row[i + lit] == row[i + lit + 1] &&
                 row[i + lit] == row[i + lit + 2])) {
            ++lit;
        }
        put_be(f, static_cast<unsigned>(0x80 | lit), bpc);
        for (std::size_t k = 0; k < lit; ++k) {
            put_be(f, row[i + k], bpc);
        }
        i += lit;
    }
    put_be(f, 0, bpc);
    return f;
}

// A header for `k`: magic, storage, bytes per sample, dimension, sizes, and the
// sample range a writer would put there.
inline std::vector<std::uint8_t> sgi_header(int w, int h, sgi_kind k) {
    std::vector<std::uint8_t> f(512, 0);
    auto put16 = [&f](std::size_t at, unsigned v) {
        f[at] = static_cast<std::uint8_t>(v >> 8);
        f[at + 1] = static_cast<std::uint8_t>(v);
    };
    put16(0, 474);
    f[2] = k.rle ? 1 : 0;
    f[3] = static_cast<std::uint8_t>(k.bpc);
    put16(4, k.channels == 1 ? 2 : 3);
    put16(6, static_cast<unsigned>(w));
    put16(8, static_cast<unsigned>(h));
    put16(10, static_cast<unsigned>(k.channels));
    put16(14, k.bpc == 2 ? 0xffff : 0xff);
    return f;
}

// An RLE file of `k`'s layout from its rows' bytes, `rows[y + z * h]`, stored one
// after another after the tables. `offsets` and `lengths`, where given, replace the
// first table entries the rows would have: a way to build damaged files.
inline std::vector<std::uint8_t> sgi_rle_file(int w, int h, sgi_kind k,
                                              const std::vector<std::vector<std::uint8_t>>& rows,
                                              const std::vector<std::uint32_t>& offsets = {},
                                              const std::vector<std::uint32_t>& lengths = {}) {
    std::vector<std::uint8_t> f = sgi_header(w, h, k);
    std::vector<std::uint32_t> table[2];
    std::uint32_t at = 512 + 8 * static_cast<std::uint32_t>(rows.size());
    for (const auto& r : rows) {
        table[0].push_back(at);
        table[1].push_back(static_cast<std::uint32_t>(r.size()));
        at += static_cast<std::uint32_t>(r.size());
    }
    std::copy(offsets.begin(), offsets.end(), table[0].begin());
    std::copy(lengths.begin(), lengths.end(), table[1].begin());
    for (const auto& entries : table) {
        for (std::uint32_t v : entries) {
            put_be(f, v >> 16, 2);
            put_be(f, v & 0xffff, 2);
        }
    }
    for (const auto& r : rows) {
        f.insert(f.end(), r.begin(), r.end());
    }
    return f;
}

// The picture `top_down` stored as `k`. With one or two channels the grey value is
// the red sample; the alpha channel holds noise, which the program ignores. 8-bit
// samples are the high bytes of the 16-bit ones.
inline std::vector<std::uint8_t> sgi_encode(int w, int h, const std::vector<rgb16>& top_down,
                                            sgi_kind k) {
    std::vector<std::uint8_t> f = sgi_header(w, h, k);
    const int grey = k.channels < 3 ? 1 : 0;
    std::vector<std::vector<std::uint8_t>> rows;  // stored row y of channel z at y + z * h
    for (int z = 0; z < k.channels; ++z) {
        for (int y = 0; y < h; ++y) {
            std::vector<unsigned> row;
            for (int x = 0; x < w; ++x) {
                const rgb16 p =
                    top_down[static_cast<std::size_t>(h - 1 - y) * static_cast<std::size_t>(w) +
                             static_cast<std::size_t>(x)];
                const bool alpha = z == 3 || (grey != 0 && z == 1);
                unsigned v = alpha    ? static_cast<unsigned>(x * 37 + y * 11 + 5) & 0xffffu
                             : z == 0 ? p.r
                             : z == 1 ? p.g
                                      : p.b;
                if (k.bpc == 1) {
                    v = (v >> 8) & 0xffu;
                }
                row.push_back(v);
            }
            if (k.rle) {
                rows.push_back(rle_row(row, k.bpc));
            } else {
                for (unsigned v : row) {
                    put_be(f, v, k.bpc);
                }
            }
        }
    }
    return k.rle ? sgi_rle_file(w, h, k, rows) : f;
}

// A verbatim 16-bit RGB SGI file of w x h pixels, `top_down` in raster order (top row
// first), with `extra` zero bytes after the blue plane.
inline std::vector<std::uint8_t> sgi_file(int w, int h, const std::vector<rgb16>& top_down,
                                          std::size_t extra = 0) {
    std::vector<std::uint8_t> f = sgi_encode(w, h, top_down, {2, false, 3});
    f.resize(f.size() + extra, 0);
    return f;
}

// The four stages in the program's order over separate planes: the plain forms, or
// (`forms` not null) those forms; the matrix with the weights k.
inline void run_stages(const std::uint8_t* samples, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr, std::uint8_t* hcb, std::uint8_t* hcr, std::uint8_t* out,
                       int w, int h, const std::uint8_t* clip, const stage_forms* forms,
                       const matrix_weights& k = REC_709) {
    if (forms == nullptr) {
        rgb_to_ycbcr_plain(samples, y, cb, cr, w, h, k);
        decimate_chroma_plain(cb, hcb, w, h, clip);
        decimate_chroma_plain(cr, hcr, w, h, clip);
        pack_uyvy_plain(y, hcb, hcr, out, w, h);
    } else {
        rgb_to_ycbcr(samples, y, cb, cr, w, h, k, forms->matrix.fn);
        decimate_chroma(cb, hcb, w, h, clip, forms->filter.fn);
        decimate_chroma(cr, hcr, w, h, clip, forms->filter.fn);
        pack_uyvy(y, hcb, hcr, out, w, h, forms->packer.fn);
    }
}

// The conversion of an SGI file's bytes (header included) into UYVY, in memory, with
// the matrix k.
inline std::vector<std::uint8_t> convert_whole_frame(const std::vector<std::uint8_t>& file, int w,
                                                     int h, bool plain,
                                                     const matrix_weights& k = REC_709) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> samples(file.begin() + 512,
                                      file.begin() + 512 + static_cast<std::ptrdiff_t>(6 * n));
    std::vector<std::uint8_t> y(n), cb(n), cr(n), hcb(n / 2), hcr(n / 2), out(2 * n);
    std::uint8_t table[CLIP_SIZE];
    const std::uint8_t* clip = fill_clip(table);
    // Fast: the forms this CPU runs best for k, whatever TORAVIX_CPU says.
    const stage_forms fast = forms_for(cpu_features(), k);
    run_stages(samples.data(), y.data(), cb.data(), cr.data(), hcb.data(), hcr.data(), out.data(),
               w, h, clip, plain ? nullptr : &fast, k);
    return out;
}

// The conversion of an SGI file's bytes (header included) into v210, in memory: the
// 10-bit stages, plain or the forms this CPU runs best for k.
inline std::vector<std::uint8_t> convert_whole_frame_v210(const std::vector<std::uint8_t>& file,
                                                          int w, int h, bool plain,
                                                          const matrix_weights& k = REC_709) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> samples(file.begin() + 512,
                                      file.begin() + 512 + static_cast<std::ptrdiff_t>(6 * n));
    std::vector<std::uint16_t> y(n), cb(n), cr(n), hcb(n / 2), hcr(n / 2);
    std::vector<std::uint8_t> out(v210_frame_bytes(w, h));
    const stage_forms fast = forms_for(cpu_features(), k);
    if (plain) {
        rgb_to_ycbcr_10bit_plain(samples.data(), y.data(), cb.data(), cr.data(), w, h, k);
        decimate_chroma_10bit_plain(cb.data(), hcb.data(), w, h);
        decimate_chroma_10bit_plain(cr.data(), hcr.data(), w, h);
        pack_v210_plain(y.data(), hcb.data(), hcr.data(), out.data(), w, h);
    } else {
        rgb_to_ycbcr_10bit(samples.data(), y.data(), cb.data(), cr.data(), w, h, fast.matrix10.fn,
                           k);
        decimate_chroma_10bit(cb.data(), hcb.data(), w, h, fast.filter10.fn);
        decimate_chroma_10bit(cr.data(), hcr.data(), w, h, fast.filter10.fn);
        pack_v210(y.data(), hcb.data(), hcr.data(), out.data(), w, h, fast.packer10.fn);
    }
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
