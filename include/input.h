// toravix raster input: one SGI frame, verbatim or run-length encoded.
//
// The 512-byte header (big-endian fields):
//
//   offset 0    2 bytes  magic 474 (01 DA)
//   offset 2    1 byte   storage: 0 verbatim, 1 RLE
//   offset 3    1 byte   bytes per sample: 1 or 2
//   offset 4    2 bytes  dimension: 1 one row of one channel, 2 one channel,
//                        3 zsize channels
//   offset 6    2 bytes  xsize, then ysize at 8 and zsize at 10
//   offset 104  4 bytes  colour map: 0 for a normal image
//
// Verbatim (h = xsize, v = ysize, n = h * v, b = bytes per sample):
//
//   offset 512         b * n bytes  channel 0 (red, or grey)
//   offset 512 + b*n   b * n bytes  channel 1 (green, or alpha after grey)
//   offset 512 + 2b*n  b * n bytes  channel 2 (blue)
//   ...                             further channels (alpha), not read
//
// RLE: after the header, a table of ysize * zsize 32-bit row offsets and then one
// of as many row lengths, row y of channel z at index y + z * ysize. Each row is a
// run of counts (one sample wide: a byte, or a 16-bit word): the low 7 bits n, and
// bit 7 set for n literal samples that follow, clear for one sample repeated n
// times; n == 0 ends the row. Rows may share data and lie in any order, but each
// begins at or after the tables' end (512 + 8 * ysize * zsize).
//
// In every layout rows are stored bottom row first, so output row y comes from
// stored row v-1-y. A 16-bit sample contributes its first (most significant) byte,
// an 8-bit sample itself. One or two channels are grey (and alpha): R = G = B.
//
// The sample area the colour matrix reads is always the verbatim 16-bit RGB layout
// without the header: plane p (R, G, B) at byte p * 2n, bottom row first, the value
// in the first byte of each sample. Other layouts are expanded into it; in the
// expanded samples the second byte is 0, or the 16-bit sample's low byte.
//
// A file without the magic number is read as verbatim 16-bit RGB of the size the
// command line gives.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t SGI_HEADER_BYTES = 512;
constexpr std::size_t SGI_BYTES_PER_PIXEL = 6;
constexpr int SGI_MAGIC = 474;

// What the file holds, from its header or from the command line.
struct sgi_layout {
    std::int32_t xsize;
    std::int32_t ysize;
    int zsize;  // channels stored
    int bpc;    // bytes per sample, 1 or 2
    bool rle;   // run-length encoded; else verbatim
    bool grey;  // one or two channels: R = G = B from channel 0
};

enum header_result { header_ok, header_no_magic, header_unreadable };

// Reads a complete 512-byte header into `lay`. header_no_magic: not an SGI header;
// header_unreadable: a layout toravix cannot read, `*why` saying which in a few words.
header_result parse_sgi_header(const std::uint8_t* hdr, sgi_layout* lay, const char** why);

// The fewest bytes a file of this layout can have: the header and the channels read
// (verbatim), or the header and the two tables (RLE).
std::uint64_t sgi_min_bytes(const sgi_layout& lay);

// Where the samples come from: a file read by offset, or the bytes of a verbatim
// file that a stream delivered, held in memory (an RLE stream's rows are in
// sgi_kept_rows). Offsets count from the start of the SGI file, which in a file read
// by offset lies `base` bytes in (standard input left part way).
struct sgi_source {
    int fd;                    // read with pread at base + offset when nothing is in memory
    const std::uint8_t* data;  // the verbatim file's bytes from offset 0, or null
    std::uint64_t end_bound;   // no byte at or past it is read: the file's length, or how
                               // far a stream reached, and never past what the layout
                               // can use (a row that ends beyond lies outside the file)
    std::uint64_t base;        // where the file starts in `fd`
};

enum read_result { read_ok, read_short, read_failed, read_damaged, read_no_memory };

// Reads the 512-byte header. Returns the bytes read (fewer at the end of the file),
// or -1 if the read failed.
std::int64_t read_sgi_header(int fd, std::uint8_t* hdr);

// The image format whose signature opens a file without the SGI magic number
// ("TIFF", "PNG", ...), from the `got` bytes of it there are; null when none is
// known. Such a file is another format, not a headerless frame: its first bytes
// would be skipped as a header and the rest converted to noise. SGI_SWAPPED names an
// SGI header written in little-endian byte order (DA 01), which toravix cannot read.
// The same judge serves an existing output: an image there is not a frame to replace.
inline constexpr char SGI_SWAPPED[] = "SGI";
const char* other_image_format(const std::uint8_t* hdr, std::int64_t got);

// What a header read by read_sgi_header (`got` bytes of it) means for a frame of
// horz x vert: sgi_fits with `lay` the layout to read (the plain one when the file
// has no magic number); sgi_header_short when the file ends inside the header of a
// frame with pixels; sgi_unreadable with `*why`; sgi_size_differs with `lay` the
// header's own; sgi_other_format, with `*why` the format's name, for another kind of
// image.
enum sgi_check { sgi_fits, sgi_header_short, sgi_unreadable, sgi_size_differs, sgi_other_format };
sgi_check check_sgi_header(const std::uint8_t* hdr, std::int64_t got, std::int32_t horz,
                           std::int32_t vert, sgi_layout* lay, const char** why);

// The RLE tables of the channels read, `lay.ysize` entries a channel, for channel 0
// (grey) or channels 0..2: where each row starts in the file and how many bytes it
// has, as the file's tables say.
struct sgi_rle_tables {
    std::uint64_t* offsets;  // ysize * channels entries
    std::uint32_t* lengths;  // as many
};

// What a stream kept of an RLE file: the bytes its rows of the channels read use,
// one range after another (rows that overlap share them) behind a copy of the header
// and tables. `data` is null when rows are read from the source.
struct sgi_kept_rows {
    const std::uint8_t* data;
    std::uint64_t* at;  // the row of table entry e begins at data + at[e], if it arrived
};

// Stored rows row0 .. row0 + rows - 1 of every channel read.
struct sgi_stripe {
    std::int32_t row0;
    std::int32_t rows;  // 0 past the last stripe
};

// The order rows are read in, which decides the damaged row named when there are
// several: stripes of `stripe_rows` rows (at least one) from stored row 0, the
// bottom of the picture, upward, the last one what is left; within a stripe each
// channel read in turn, forward, and within a channel its rows upward. The stripes:
//   for (sgi_stripe s = first_stripe(lay, k); s.rows > 0; s = next_stripe(lay, k, s))
// The check of the RLE tables when the reader opens walks the same order, the
// channels not read (alpha) after the last stripe.
sgi_stripe first_stripe(const sgi_layout& lay, std::int32_t stripe_rows);
sgi_stripe next_stripe(const sgi_layout& lay, std::int32_t stripe_rows, sgi_stripe s);

// The reader's memory: malloc'ed by open_sgi_reader, each block kept for the next
// frame that the same reader opens and replaced only when that frame needs more, so
// that a batch of frames allocates only for a frame larger than every one before it;
// released by close_sgi_reader.
struct sgi_reader_room {
    std::uint8_t* scratch;  // rows read together, sgi_scratch_bytes
    void* table;            // the storage of the RLE tables
    std::uint8_t* memory;   // the bytes a stream delivered
    std::uint8_t* raw;      // the RLE tables as stored
    void* spans;            // a stream's rows, sorted by where they lie
    std::size_t scratch_len, table_len, memory_len, raw_len, spans_len;  // what each holds
};

// Everything the row reader needs besides the layout: where the file's bytes come
// from, the RLE tables and room to read rows into.
struct sgi_reader {
    sgi_source src;
    sgi_rle_tables tab;
    sgi_kept_rows kept;
    std::size_t scratch_len;  // what the frame's stripes need of room.scratch
    std::uint64_t frame_end;  // where the frame's last stored byte ends, from the file's start
    sgi_reader_room room;
};

// Prepares reading rows of a file whose header is in `hdr` (and already consumed
// from `fd`). With `file_size` above 0 (a regular file's bytes from `base`), rows
// are read by offset. Otherwise `fd` is a stream: it is read forward exactly to the
// frame's end and no further, keeping in memory only what the rows need (verbatim:
// the channels read; RLE: the tables and the bytes their rows use, never more than
// the layout can hold), so that the next frame on the stream is left where it begins.
// Reads the RLE tables of every channel (the alpha rows say where the frame ends);
// sizes the scratch room for stripes of `stripe_rows` rows. read_short when the file
// ends inside the tables, read_failed, read_no_memory; read_damaged, with `why`, when
// a table entry points past what the layout can hold (nothing read past the tables).
read_result open_sgi_reader(int fd, const std::uint8_t* hdr, const sgi_layout& lay,
                            std::int64_t file_size, std::uint64_t base, std::int32_t stripe_rows,
                            sgi_reader* rd, char* why, std::size_t why_len);
void close_sgi_reader(sgi_reader* rd);

// Fills `samples`, in the sample area's layout for a stripe of `s.rows` rows of
// lay.xsize pixels, with the stripe's rows of every channel read, expanded to 16
// bits, whatever the layout and the source, in the order above: the first damaged
// row in that order is the one named. On read_damaged, `why` receives the reason
// ("row 17 of channel 2 ends early").
read_result read_sgi_rows(const sgi_reader& rd, const sgi_layout& lay, sgi_stripe s,
                          std::uint8_t* samples, char* why, std::size_t why_len);

// Byte offset, within each plane, of the 16-bit sample of output pixel (x, y): its high
// byte, the one an 8-bit output takes, is the first.
inline std::size_t sgi_sample_offset(std::int32_t horz, std::int32_t vert, std::int32_t x,
                                     std::int32_t y) {
    return 2 * (static_cast<std::size_t>(vert - 1 - y) * static_cast<std::size_t>(horz) +
                static_cast<std::size_t>(x));
}
