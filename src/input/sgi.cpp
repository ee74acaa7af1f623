// Reading of the SGI frame: the header, verbatim planes and RLE rows.
//
// A decoder distrusts its file: every bound is computed from the header once, every
// table entry is checked against the file's length before it is used, and each row
// decodes into exactly xsize samples with the room left checked before every run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "input.h"
#include "io.h"
#include "sgi_internal.h"

namespace {

unsigned be16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

int channels_read(const sgi_layout& lay) { return lay.grey ? 1 : 3; }

std::uint64_t pixels_of(const sgi_layout& lay) {
    return static_cast<std::uint64_t>(lay.xsize) * static_cast<std::uint64_t>(lay.ysize);
}

// The longest a valid RLE row of w samples can be: every sample its own run of one
// (a count and a value), then the closing zero count.
std::uint64_t longest_row(const sgi_layout& lay) {
    return static_cast<std::uint64_t>(lay.bpc) * (2 * static_cast<std::uint64_t>(lay.xsize) + 1);
}

// What a read of `len` bytes that moved `got` comes to: read_short when the file
// ended first (or shrank under us).
read_result whole(std::int64_t got, std::size_t len) {
    return got < 0 ? read_failed : static_cast<std::size_t>(got) < len ? read_short : read_ok;
}

// Bytes [at, at + len) of the file, which the caller has checked lie within
// src.end_bound: in place when the file is in memory, else read into `buf`.
const std::uint8_t* fetch(const sgi_source& src, std::uint64_t at, std::size_t len,
                          std::uint8_t* buf, read_result* r) {
    if (src.data != nullptr) {
        return src.data + at;
    }
    *r = whole(read_all_at(src.fd, buf, len, src.base + at), len);
    return *r == read_ok ? buf : nullptr;
}

// Spreads `count` 8-bit values into 16-bit samples at `dst` (2 * count bytes), value
// first. The values may sit in the upper half of `dst` itself: walking forward, each
// write lands at or before the value it comes from, so nothing unread is lost.
void widen(std::uint8_t* dst, const std::uint8_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t v = values[i];
        dst[2 * i] = v;
        dst[2 * i + 1] = 0;
    }
}

// The layout toravix assumes for a file without the magic number.
sgi_layout plain_layout(std::int32_t horz, std::int32_t vert) {
    return {horz, vert, 3, 2, false, false};
}

}  // namespace

header_result parse_sgi_header(const std::uint8_t* hdr, sgi_layout* lay, const char** why) {
    if (be16(hdr) != SGI_MAGIC) {
        return header_no_magic;
    }
    const unsigned storage = hdr[2];
    const unsigned bpc = hdr[3];
    const unsigned dimension = be16(hdr + 4);
    unsigned ysize = be16(hdr + 8);
    unsigned zsize = be16(hdr + 10);
    if (storage > 1) {
        *why = "its storage is neither verbatim nor RLE";
        return header_unreadable;
    }
    if (bpc != 1 && bpc != 2) {
        *why = "its samples are neither 8 nor 16 bits";
        return header_unreadable;
    }
    if (be32(hdr + 104) != 0) {
        *why = "it holds a colour map or indices, not colours";
        return header_unreadable;
    }
    if (dimension < 1 || dimension > 3) {
        *why = "its dimension is not 1, 2 or 3";
        return header_unreadable;
    }
    if (dimension == 1) {
        ysize = 1;  // one row of one channel, whatever the other fields say
    }
    if (dimension < 3) {
        zsize = 1;
    }
    if (zsize == 0) {
        *why = "it has no channels";
        return header_unreadable;
    }
    *lay = {static_cast<std::int32_t>(be16(hdr + 6)),
            static_cast<std::int32_t>(ysize),
            static_cast<int>(zsize),
            static_cast<int>(bpc),
            storage == 1,
            zsize < 3};
    return header_ok;
}

std::uint64_t sgi_min_bytes(const sgi_layout& lay) {
    if (lay.rle) {
        return SGI_HEADER_BYTES +
               8 * static_cast<std::uint64_t>(lay.ysize) * static_cast<std::uint64_t>(lay.zsize);
    }
    return SGI_HEADER_BYTES + static_cast<std::uint64_t>(lay.bpc) * pixels_of(lay) *
                                  static_cast<std::uint64_t>(channels_read(lay));
}

namespace {

// The most bytes of the file the reader can use: the end of the last channel read
// (verbatim), or the tables and every row at its longest possible encoding (RLE).
std::uint64_t sgi_max_bytes(const sgi_layout& lay) {
    if (!lay.rle) {
        return sgi_min_bytes(lay);
    }
    const std::uint64_t rows =
        static_cast<std::uint64_t>(lay.ysize) * static_cast<std::uint64_t>(lay.zsize);
    return sgi_min_bytes(lay) + rows * longest_row(lay);
}

// The number of table entries a layout needs for the channels read (0 for verbatim).
std::size_t sgi_table_entries(const sgi_layout& lay) {
    return lay.rle
               ? static_cast<std::size_t>(lay.ysize) * static_cast<std::size_t>(channels_read(lay))
               : 0;
}

// Room in `scratch` for `rows` RLE rows at their longest: with at least one row's
// room, read_sgi_rows works; with room for a stripe's rows, it reads a channel's
// rows of the stripe in one go where they lie together.
std::size_t sgi_scratch_bytes(const sgi_layout& lay, std::int32_t rows) {
    return lay.rle ? static_cast<std::size_t>(longest_row(lay)) * static_cast<std::size_t>(rows)
                   : 0;
}

}  // namespace

std::int64_t read_sgi_header(int fd, std::uint8_t* hdr) {
    return read_all(fd, hdr, SGI_HEADER_BYTES);
}

read_result read_sgi_samples(int fd, std::uint8_t* samples, std::int64_t pixels) {
    const std::size_t len = SGI_BYTES_PER_PIXEL * static_cast<std::size_t>(pixels);
    return whole(read_all(fd, samples, len), len);
}

namespace {

bool starts_with(const std::uint8_t* p, std::int64_t got, std::string_view sig) {
    return got >= static_cast<std::int64_t>(sig.size()) &&
           std::memcmp(p, sig.data(), sig.size()) == 0;
}

// Signatures of four bytes or more, each at offset 0.
struct signature {
    std::string_view bytes;
    const char* name;
};
using namespace std::string_view_literals;
constexpr signature SIGNATURES[] = {
    {"II*\0"sv, "TIFF"},
    {"MM\0*"sv, "TIFF"},
    {"II+\0"sv, "BigTIFF"},
    {"MM\0+"sv, "BigTIFF"},
    {"SDPX"sv, "DPX"},
    {"XPDS"sv, "DPX"},
    {"\x80\x2a\x5f\xd7"sv, "Cineon"},
    {"\xd7\x5f\x2a\x80"sv, "Cineon"},
    {"\x76\x2f\x31\x01"sv, "OpenEXR"},
    {"\x89PNG\r\n\x1a\n"sv, "PNG"},
    {"GIF87a"sv, "GIF"},
    {"GIF89a"sv, "GIF"},
    {"8BPS"sv, "Photoshop"},
    {"\0\0\0\x0cjP  \r\n\x87\n"sv, "JPEG 2000"},
    {"\xff\x4f\xff\x51"sv, "JPEG 2000"},
    {"#?RADIANCE"sv, "Radiance HDR"},
    {"#?RGBE"sv, "Radiance HDR"},
    {"farbfeld"sv, "farbfeld"},
};

}  // namespace

const char* other_image_format(const std::uint8_t* hdr, std::int64_t got) {
    for (const signature& s : SIGNATURES) {
        if (starts_with(hdr, got, s.bytes)) {
            return s.name;
        }
    }
    // Shorter signatures, each with a check of what follows. JPEG: the start-of-image
    // marker FF D8, then the first segment's marker, FF and a code of C0 or above.
    if (got >= 4 && hdr[0] == 0xff && hdr[1] == 0xd8 && hdr[2] == 0xff && hdr[3] >= 0xc0) {
        return "JPEG";
    }
    // netpbm: P1 to P7, then white space before the width (or the PAM header), or a
    // comment straight after the magic number, which netpbm's own readers take.
    if (got >= 3 && hdr[0] == 'P' && hdr[1] >= '1' && hdr[1] <= '7' &&
        (is_blank(hdr[2]) || hdr[2] == '#')) {
        return hdr[1] == '7' ? "PAM" : "netpbm";
    }
    // PFM: PF (colour) or Pf (grey), then white space before the width.
    if (got >= 3 && hdr[0] == 'P' && (hdr[1] == 'F' || hdr[1] == 'f') && is_blank(hdr[2])) {
        return "PFM";
    }
    // QOI: "qoif", width and height, then 3 or 4 channels and a colour space of 0 or
    // 1, as every QOI file has. Byte 13, the colour space, also tells a QOI file from a
    // UYVY frame whose first bytes spell "qoif" (a frame's odd bytes are Y', 16 or more).
    if (starts_with(hdr, got, "qoif"sv) && got >= 14 && (hdr[12] == 3 || hdr[12] == 4) &&
        hdr[13] <= 1) {
        return "QOI";
    }
    // SGI's magic number in the other byte order (DA 01), with a storage of verbatim or
    // RLE and 1 or 2 bytes a sample, single bytes in either order.
    if (got >= 4 && hdr[0] == 0xda && hdr[1] == 0x01 && hdr[2] <= 1 &&
        (hdr[3] == 1 || hdr[3] == 2)) {
        return SGI_SWAPPED;
    }
    // RIFF container: WebP names itself at offset 8.
    if (starts_with(hdr, got, "RIFF"sv) && got >= 12 && std::memcmp(hdr + 8, "WEBP", 4) == 0) {
        return "WebP";
    }
    // BMP: "BM", the file's size, then four reserved bytes that are zero.
    if (starts_with(hdr, got, "BM"sv) && got >= 14 && hdr[6] == 0 && hdr[7] == 0 && hdr[8] == 0 &&
        hdr[9] == 0 && hdr[10] != 0) {
        return "BMP";
    }
    return nullptr;
}

sgi_check check_sgi_header(const std::uint8_t* hdr, std::int64_t got, std::int32_t horz,
                           std::int32_t vert, sgi_layout* lay, const char** why) {
    *lay = plain_layout(horz, vert);
    const bool magic = got >= 2 && be16(hdr) == SGI_MAGIC;
    if (!magic && (*why = other_image_format(hdr, got)) != nullptr) {
        return sgi_other_format;
    }
    if (got < static_cast<std::int64_t>(SGI_HEADER_BYTES)) {
        return horz == 0 || vert == 0 ? sgi_fits : sgi_header_short;
    }
    switch (parse_sgi_header(hdr, lay, why)) {
        case header_no_magic:
            *lay = plain_layout(horz, vert);
            return sgi_fits;
        case header_unreadable:
            return sgi_unreadable;
        case header_ok:
            break;
    }
    return lay->xsize == horz && lay->ysize == vert ? sgi_fits : sgi_size_differs;
}

namespace {

// Decodes one RLE row of `len` bytes into exactly `w` 16-bit samples at `dst`
// (2 * w bytes, the value in the first byte of each). Returns rle_ok when the row
// fills, else the fault that stopped it.
enum rle_fault { rle_ok, rle_ends_early, rle_past_row, rle_past_data };
rle_fault decode_rle_row(const std::uint8_t* src, std::size_t len, int bpc, std::uint8_t* dst,
                         std::int32_t w) {
    const auto unit = static_cast<std::size_t>(bpc);
    std::size_t at = 0;
    std::int32_t x = 0;
    while (x < w) {
        if (len - at < unit) {
            return rle_ends_early;  // no count left before the row is full
        }
        // The count is one sample wide; its low byte holds the flag and length.
        const std::uint8_t count = src[at + unit - 1];
        at += unit;
        const std::int32_t n = count & 0x7f;
        if (n == 0) {
            return rle_ends_early;
        }
        if (n > w - x) {
            return rle_past_row;
        }
        const auto nn = static_cast<std::size_t>(n);
        std::uint8_t* out = dst + 2 * static_cast<std::size_t>(x);
        if ((count & 0x80) != 0) {
            if ((len - at) / unit < nn) {
                return rle_past_data;
            }
            if (unit == 2) {
                std::memcpy(out, src + at, 2 * nn);  // already big-endian 16-bit samples
            } else {
                widen(out, src + at, nn);
            }
            at += unit * nn;
        } else {
            if (len - at < unit) {
                return rle_past_data;
            }
            const std::uint8_t hi = src[at];
            const std::uint8_t lo = unit == 2 ? src[at + 1] : 0;
            for (std::size_t k = 0; k < nn; ++k) {
                out[2 * k] = hi;
                out[2 * k + 1] = lo;
            }
            at += unit;
        }
        x += n;
    }
    return rle_ok;
}

// One channel's rows of a stripe, the unit the reader reads in one go, row by row
// upward: table entries run_entry(lay, run, 0) .. run_entry(lay, run, rows - 1).
struct sgi_run {
    int c;
    sgi_stripe s;
};

std::size_t run_entry(const sgi_layout& lay, const sgi_run& run, std::int32_t i) {
    return static_cast<std::size_t>(run.c) * static_cast<std::size_t>(lay.ysize) +
           static_cast<std::size_t>(run.s.row0 + i);
}

// The run after `run` within its stripe, in the order rows are read: the next
// channel read. False after the last.
bool next_channel(const sgi_layout& lay, sgi_run* run) {
    if (run->c + 1 >= channels_read(lay)) {
        return false;
    }
    ++run->c;
    return true;
}

// The rows of an RLE run, decoded into `dst` (the channel's plane of the stripe,
// 2 * xsize bytes a row), row by row: the first row that lies outside the file or
// does not decode is the one named. When the rows' data lie within the scratch room
// of each other (writers store a channel's rows in order) they come in one read;
// otherwise row by row; from memory when a stream kept them.
read_result read_rle_rows(const sgi_reader& rd, const sgi_layout& lay, const sgi_run& run,
                          std::uint8_t* dst, char* why, std::size_t why_len) {
    const sgi_source& src = rd.src;
    const sgi_rle_tables& tab = rd.tab;
    const auto w = static_cast<std::size_t>(lay.xsize);
    const std::uint64_t longest = longest_row(lay);
    const std::int32_t rows = run.s.rows;
    const std::size_t first = run_entry(lay, run, 0);
    // A row begins after the tables, whose own bytes would otherwise decode as
    // pixels (an entry of 0 turns the magic number into a run); rows may share data
    // and point back into each other's, as GIMP writes them, but never before.
    const std::uint64_t tables_end = sgi_min_bytes(lay);
    const auto after_tables = [&](std::size_t e) { return tab.offsets[e] >= tables_end; };
    const auto inside = [&](std::size_t e) {
        return tab.offsets[e] + tab.lengths[e] <= src.end_bound;
    };
    // Bytes beyond the longest valid row cannot be needed: the row fills first.
    const auto used = [&](std::size_t e) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(tab.lengths[e], longest));
    };
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    for (std::size_t e = first; e < first + static_cast<std::size_t>(rows); ++e) {
        if (after_tables(e) && inside(e)) {
            lo = std::min(lo, tab.offsets[e]);
            hi = std::max(hi, tab.offsets[e] + used(e));
        }
    }
    const bool together =
        src.data == nullptr && rd.kept.data == nullptr && lo < hi && hi - lo <= rd.scratch_len;
    read_result r = read_ok;
    const std::uint8_t* span =
        together ? fetch(src, lo, static_cast<std::size_t>(hi - lo), rd.room.scratch, &r) : nullptr;
    if (together && span == nullptr) {
        return r;
    }
    const int c = run.c;
    for (std::int32_t i = 0; i < rows; ++i) {
        const std::int32_t row = run.s.row0 + i;
        const std::size_t e = run_entry(lay, run, i);
        if (!after_tables(e)) {
            std::snprintf(why, why_len,
                          "row %d of channel %d starts inside the header or the tables", row, c);
            return read_damaged;
        }
        if (!inside(e)) {
            std::snprintf(why, why_len, "row %d of channel %d lies outside the file", row, c);
            return read_damaged;
        }
        const std::uint64_t at = tab.offsets[e];
        const std::uint8_t* p = together ? span + (at - lo)
                                : rd.kept.data != nullptr
                                    ? rd.kept.data + rd.kept.at[e]
                                    : fetch(src, at, used(e), rd.room.scratch, &r);
        if (p == nullptr) {
            return r;
        }
        switch (decode_rle_row(p, used(e), lay.bpc, dst + 2 * w * static_cast<std::size_t>(i),
                               lay.xsize)) {
            case rle_ok:
                break;
            case rle_ends_early:
                std::snprintf(why, why_len, "row %d of channel %d ends early", row, c);
                return read_damaged;
            case rle_past_row:
                std::snprintf(why, why_len, "row %d of channel %d has a run past the row's end",
                              row, c);
                return read_damaged;
            case rle_past_data:
                std::snprintf(why, why_len,
                              "row %d of channel %d has a run past the end of its data", row, c);
                return read_damaged;
        }
    }
    return read_ok;
}

// The rows of a verbatim run into `dst` (the channel's plane of the stripe, `plane`
// bytes). They lie together in the file. 16-bit samples go straight to their place;
// 8-bit ones are widened from where they are (read into the upper half of the
// plane, or in the file held in memory).
read_result read_verbatim_rows(const sgi_source& src, const sgi_layout& lay, const sgi_run& run,
                               std::uint8_t* dst, std::size_t plane) {
    const auto w = static_cast<std::size_t>(lay.xsize);
    const auto unit = static_cast<std::size_t>(lay.bpc);
    const std::uint64_t at =
        SGI_HEADER_BYTES + unit * (static_cast<std::uint64_t>(run.c) * pixels_of(lay) +
                                   static_cast<std::uint64_t>(run.s.row0) * w);
    const std::size_t len = unit * w * static_cast<std::size_t>(run.s.rows);
    if (at + len > src.end_bound) {
        return read_short;
    }
    std::uint8_t* into = unit == 2 ? dst : dst + plane / 2;
    read_result r = read_ok;
    const std::uint8_t* p = fetch(src, at, len, into, &r);
    if (p == nullptr) {
        return r;
    }
    if (unit == 1) {
        widen(dst, p, len);
    } else if (p != into) {
        std::memcpy(into, p, len);
    }
    return read_ok;
}

}  // namespace

sgi_stripe first_stripe(const sgi_layout& lay, std::int32_t stripe_rows) {
    return {0, std::min(std::max(1, stripe_rows), lay.ysize)};
}

sgi_stripe next_stripe(const sgi_layout& lay, std::int32_t stripe_rows, sgi_stripe s) {
    const std::int32_t row0 = s.row0 + s.rows;
    return {row0, std::min(std::max(1, stripe_rows), lay.ysize - row0)};
}

read_result read_sgi_rows(const sgi_reader& rd, const sgi_layout& lay, sgi_stripe s,
                          std::uint8_t* samples, char* why, std::size_t why_len) {
    const std::size_t plane =
        2 * static_cast<std::size_t>(lay.xsize) * static_cast<std::size_t>(s.rows);
    sgi_run run{0, s};
    do {
        std::uint8_t* dst = samples + static_cast<std::size_t>(run.c) * plane;
        const read_result r = lay.rle ? read_rle_rows(rd, lay, run, dst, why, why_len)
                                      : read_verbatim_rows(rd.src, lay, run, dst, plane);
        if (r != read_ok) {
            return r;
        }
    } while (next_channel(lay, &run));
    if (lay.grey) {
        std::memcpy(samples + plane, samples, plane);
        std::memcpy(samples + 2 * plane, samples, plane);
    }
    return read_ok;
}

namespace {

// Reads and drops the bytes of a stream up to `to`, from `*pos`, which advances;
// stops early at the stream's end, with `*ended` set.
read_result skip_stream(int fd, std::uint64_t to, std::uint64_t* pos, bool* ended) {
    std::uint8_t sink[1 << 16];
    while (*pos < to && !*ended) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(to - *pos, sizeof sink));
        const std::int64_t got = read_all(fd, sink, want);
        if (got < 0) {
            return read_failed;
        }
        *pos += static_cast<std::uint64_t>(got);
        *ended = static_cast<std::size_t>(got) < want;
    }
    return read_ok;
}

// Turns the raw big-endian tables (every channel's offsets, then every channel's
// lengths) into `tab` for the channels read. Returns where the furthest row of any
// channel, alpha included, ends: the end of the frame.
std::uint64_t take_tables(const std::uint8_t* raw, const sgi_layout& lay, sgi_rle_tables* tab) {
    const std::size_t all =
        static_cast<std::size_t>(lay.ysize) * static_cast<std::size_t>(lay.zsize);
    const std::size_t used = sgi_table_entries(lay);
    std::uint64_t end = sgi_min_bytes(lay);
    for (std::size_t e = 0; e < all; ++e) {
        const std::uint64_t at = be32(raw + 4 * e);
        const std::uint32_t len = be32(raw + 4 * (all + e));
        end = std::max(end, at + len);
        if (e < used) {
            tab->offsets[e] = at;
            tab->lengths[e] = len;
        }
    }
    return end;
}

// Names the first row, in the order rows are read in stripes of `stripe_rows` rows
// and then the channels not read, each whole, that ends beyond sgi_max_bytes.
void far_row(const std::uint8_t* raw, const sgi_layout& lay, std::int32_t stripe_rows, char* why,
             std::size_t why_len) {
    const std::size_t all =
        static_cast<std::size_t>(lay.ysize) * static_cast<std::size_t>(lay.zsize);
    // The row of `run` that ends too far, or -1.
    const auto far_in = [&](const sgi_run& run) {
        for (std::int32_t i = 0; i < run.s.rows; ++i) {
            const std::size_t e = run_entry(lay, run, i);
            if (std::uint64_t{be32(raw + 4 * e)} + be32(raw + 4 * (all + e)) > sgi_max_bytes(lay)) {
                return run.s.row0 + i;
            }
        }
        return -1;
    };
    sgi_run run{0, first_stripe(lay, stripe_rows)};
    std::int32_t row = -1;
    while (run.s.rows > 0 && (row = far_in(run)) < 0) {
        if (!next_channel(lay, &run)) {
            run = {0, next_stripe(lay, stripe_rows, run.s)};
        }
    }
    if (row < 0) {
        run = {channels_read(lay), {0, lay.ysize}};
        while (run.c < lay.zsize && (row = far_in(run)) < 0) {
            ++run.c;
        }
    }
    std::snprintf(why, why_len, "row %d of channel %d lies outside the file", row, run.c);
}

// Points `*block` at `len` bytes (at least one), the block it holds when that is large
// enough (`*held`: its size), else a new one in its place. False, with nothing held,
// when the memory cannot be had.
template <typename T>
bool room_for(T** block, std::size_t* held, std::size_t len) {
    len = std::max<std::size_t>(len, 1);
    if (*block != nullptr && *held >= len) {
        return true;
    }
    std::free(*block);
    *block = static_cast<T*>(std::malloc(len));
    *held = *block == nullptr ? 0 : len;
    return *block != nullptr;
}

// The bytes [start, end) that one row of a channel read uses.
struct row_span {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t kept;  // where its bytes lie in memory
    std::size_t entry;   // its table entry; SIZE_MAX for the header and tables
};

// An RLE file on a stream, its header and tables (`raw`) already read: reads on,
// forward, to where the frame ends (`limit`) and no further, keeping only the bytes
// that rows of the channels read use, in rd->kept; the tables keep the file's
// offsets, and the source's bound becomes how far the stream reached, so that a row
// that did not arrive whole lies outside the file, as it would in a file cut short.
// Memory is bounded by the rows the tables name at their longest useful length,
// whatever the stream holds between them.
read_result keep_rle_rows(int fd, const std::uint8_t* hdr, const std::uint8_t* raw,
                          const sgi_layout& lay, std::uint64_t limit, sgi_reader* rd) {
    const std::uint64_t tables_end = sgi_min_bytes(lay);
    const std::uint64_t longest = longest_row(lay);
    const std::size_t n = sgi_table_entries(lay);
    if (!room_for(&rd->room.spans, &rd->room.spans_len, (n + 1) * sizeof(row_span))) {
        return read_no_memory;
    }
    auto* spans = static_cast<row_span*>(rd->room.spans);
    std::size_t count = 0;
    spans[count++] = {0, tables_end, 0, SIZE_MAX};
    for (std::size_t e = 0; e < n; ++e) {
        const std::uint64_t at = rd->tab.offsets[e];
        if (at + rd->tab.lengths[e] <= limit) {
            spans[count++] = {at, at + std::min<std::uint64_t>(rd->tab.lengths[e], longest), 0, e};
        }
    }
    std::sort(spans, spans + count,
              [](const row_span& a, const row_span& b) { return a.start < b.start; });
    // Ranges of overlapping rows, merged; the first holds the header and tables.
    const auto range_end = [&](std::size_t i, std::size_t* next) {
        std::uint64_t end = spans[i].end;
        std::size_t j = i + 1;
        for (; j < count && spans[j].start <= end; ++j) {
            end = std::max(end, spans[j].end);
        }
        *next = j;
        return end;
    };
    std::uint64_t total = 0;  // at least the header and tables, the first range
    for (std::size_t i = 0, j = 0; i < count; i = j) {
        total += range_end(i, &j) - spans[i].start;
    }
    if (!room_for(&rd->room.memory, &rd->room.memory_len,
                  static_cast<std::size_t>(std::max(total, tables_end)))) {
        return read_no_memory;
    }
    std::uint8_t* const buf = rd->room.memory;
    std::memcpy(buf, hdr, SGI_HEADER_BYTES);
    std::memcpy(buf + SGI_HEADER_BYTES, raw,
                static_cast<std::size_t>(tables_end) - SGI_HEADER_BYTES);
    std::uint64_t pos = tables_end;  // where the stream stands
    std::uint64_t kept = 0;          // bytes of `buf` filled
    bool ended = false;
    read_result r = read_ok;
    for (std::size_t i = 0, j = 0; i < count && r == read_ok; i = j) {
        const std::uint64_t start = spans[i].start;
        const std::uint64_t end = range_end(i, &j);
        r = skip_stream(fd, start, &pos, &ended);
        if (r == read_ok && !ended && end > pos) {
            const auto want = static_cast<std::size_t>(end - pos);
            const std::int64_t got = read_all(fd, buf + kept + (pos - start), want);
            if (got < 0) {
                r = read_failed;
            } else {
                pos += static_cast<std::uint64_t>(got);
                ended = static_cast<std::size_t>(got) < want;
            }
        }
        for (std::size_t k = i; k < j; ++k) {
            spans[k].kept = kept + (spans[k].start - start);
        }
        kept += end - start;
    }
    if (r == read_ok) {
        r = skip_stream(fd, limit, &pos, &ended);
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (spans[k].entry != SIZE_MAX) {
            rd->kept.at[spans[k].entry] = spans[k].kept;
        }
    }
    rd->kept.data = buf;
    // Only now is it known how far the stream reached: a row is whole if all its
    // bytes arrived, as a file's row is inside the file.
    rd->src.end_bound = pos;
    return r;
}

// A verbatim file on a stream: reads the channels read into memory, behind a copy of
// the header, then drops the rest of the frame (alpha).
read_result keep_verbatim(int fd, const std::uint8_t* hdr, const sgi_layout& lay, sgi_reader* rd) {
    const std::uint64_t need = sgi_min_bytes(lay);
    if (!room_for(&rd->room.memory, &rd->room.memory_len, static_cast<std::size_t>(need))) {
        return read_no_memory;
    }
    std::uint8_t* const buf = rd->room.memory;
    std::memcpy(buf, hdr, SGI_HEADER_BYTES);
    const std::int64_t got =
        read_all(fd, buf + SGI_HEADER_BYTES, static_cast<std::size_t>(need) - SGI_HEADER_BYTES);
    if (got < 0) {
        return read_failed;
    }
    rd->src.data = buf;
    rd->src.end_bound = SGI_HEADER_BYTES + static_cast<std::uint64_t>(got);
    if (rd->src.end_bound < need) {
        return read_short;
    }
    std::uint64_t pos = need;
    bool ended = false;
    return skip_stream(fd, rd->frame_end, &pos, &ended);
}

}  // namespace

read_result open_sgi_reader(int fd, const std::uint8_t* hdr, const sgi_layout& lay,
                            std::int64_t file_size, std::uint64_t base, std::int32_t stripe_rows,
                            sgi_reader* rd, char* why, std::size_t why_len) {
    const sgi_reader_room room = rd->room;
    *rd = sgi_reader{};
    rd->room = room;
    // No valid file needs bytes beyond sgi_max_bytes, so the file is taken to end
    // there whichever way it is read: a row that lies further is damaged, from a
    // pipe and from a file alike.
    const bool stream = file_size <= 0;
    rd->src = {fd, nullptr,
               std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(file_size, 0)),
                        sgi_max_bytes(lay)),
               base};
    rd->frame_end = SGI_HEADER_BYTES + static_cast<std::uint64_t>(lay.bpc) * pixels_of(lay) *
                                           static_cast<std::uint64_t>(lay.zsize);
    const std::size_t entries = sgi_table_entries(lay);
    rd->scratch_len = sgi_scratch_bytes(lay, stripe_rows);
    // The offsets, then on a stream where each row's kept bytes begin, then the lengths.
    const std::size_t wide = stream && lay.rle ? 2 * entries : entries;
    if (!room_for(&rd->room.scratch, &rd->room.scratch_len, rd->scratch_len) ||
        !room_for(&rd->room.table, &rd->room.table_len,
                  wide * sizeof(std::uint64_t) + entries * 4)) {
        return read_no_memory;
    }
    auto* const words = static_cast<std::uint64_t*>(rd->room.table);
    rd->tab = {words, reinterpret_cast<std::uint32_t*>(words + wide)};
    rd->kept.at = wide > entries ? words + entries : nullptr;
    if (!lay.rle) {
        return stream ? keep_verbatim(fd, hdr, lay, rd) : read_ok;
    }
    // Every channel's tables, alpha included: the furthest row ends the frame.
    const auto raw_len = static_cast<std::size_t>(sgi_min_bytes(lay) - SGI_HEADER_BYTES);
    if (!room_for(&rd->room.raw, &rd->room.raw_len, raw_len)) {
        return read_no_memory;
    }
    std::uint8_t* const raw = rd->room.raw;
    read_result r = read_ok;
    if (stream) {
        r = whole(read_all(fd, raw, raw_len), raw_len);
    } else if (rd->src.end_bound < sgi_min_bytes(lay)) {
        r = read_short;  // cut inside the tables
    } else {
        r = whole(read_all_at(fd, raw, raw_len, base + SGI_HEADER_BYTES), raw_len);
    }
    if (r == read_ok) {
        rd->frame_end = take_tables(raw, lay, &rd->tab);
        if (rd->frame_end > sgi_max_bytes(lay)) {
            // A row beyond what the layout can hold: refused before reading further,
            // from a file and from a stream alike.
            far_row(raw, lay, stripe_rows, why, why_len);
            r = read_damaged;
        } else if (stream) {
            r = keep_rle_rows(fd, hdr, raw, lay, rd->frame_end, rd);
        }
    }
    return r;
}

void close_sgi_reader(sgi_reader* rd) {
    std::free(rd->room.scratch);
    std::free(rd->room.table);
    std::free(rd->room.memory);
    std::free(rd->room.raw);
    std::free(rd->room.spans);
    *rd = sgi_reader{};
}

read_result read_sgi_frame(int fd, const std::uint8_t* hdr, const sgi_layout& lay,
                           std::int64_t file_size, std::int32_t stripe_rows, std::uint8_t* samples,
                           char* why, std::size_t why_len) {
    const auto w = static_cast<std::size_t>(lay.xsize);
    const std::size_t plane = 2 * w * static_cast<std::size_t>(lay.ysize);
    const std::int32_t k = std::max(1, std::min(stripe_rows, lay.ysize));
    sgi_reader rd{};
    read_result r = open_sgi_reader(fd, hdr, lay, file_size, 0, k, &rd, why, why_len);
    auto* stripe = static_cast<std::uint8_t*>(
        std::malloc(std::max<std::size_t>(1, 6 * w * static_cast<std::size_t>(k))));
    if (stripe == nullptr && r == read_ok) {
        r = read_no_memory;
    }
    for (sgi_stripe s = first_stripe(lay, k); r == read_ok && s.rows > 0;
         s = next_stripe(lay, k, s)) {
        r = read_sgi_rows(rd, lay, s, stripe, why, why_len);
        const std::size_t part = 2 * w * static_cast<std::size_t>(s.rows);
        for (std::size_t c = 0; r == read_ok && c < 3; ++c) {
            std::memcpy(samples + c * plane + 2 * w * static_cast<std::size_t>(s.row0),
                        stripe + c * part, part);
        }
    }
    std::free(stripe);
    close_sgi_reader(&rd);
    return r;
}
