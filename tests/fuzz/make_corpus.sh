#!/bin/sh
# Writes the seed corpus of fuzz_convert (the files in corpus/ beside this script, or
# in the directory given). Each input is the harness's two dimension bytes (width / 2,
# height) and then an SGI file: a 512-byte header and as many sample bytes as given.
#
#   tests/fuzz/make_corpus.sh [DIR]
set -eu
dir=${1:-$(dirname "$0")/corpus}
mkdir -p "$dir"

# seed NAME HALF_WIDTH HEIGHT KIND LENGTH
#   LENGTH bytes of file after the two dimension bytes; KIND shapes the samples:
#   ramp     high bytes counting by 7, low bytes 0x5a (noise the program ignores)
#   noise    a fixed pseudo-random sequence
#   stripes  R and G alternate 0 / 255 from pixel to pixel, B the opposite: the
#            sharpest chroma edges, so the filter overshoots into the clip
seed() {
    # shellcheck disable=SC2059 # the format is the \ooo escapes awk writes
    printf "$(awk -v hw="$2" -v h="$3" -v kind="$4" -v len="$5" '
        function out(b) { printf "\\%03o", b }
        function header(i) {
            if (i == 0) return 1        # magic 474, big-endian
            if (i == 1) return 218
            if (i == 3) return 2        # 2 bytes per sample
            if (i == 5) return 3        # 3 dimensions
            if (i == 6) return int(w / 256)
            if (i == 7) return w % 256
            if (i == 8) return int(h / 256)
            if (i == 9) return h % 256
            if (i == 11) return 3       # 3 channels
            if (i == 14 || i == 15) return 255
            return 0
        }
        BEGIN {
            w = 2 * hw; n = w * h; x = 1
            out(hw); out(h)
            for (i = 0; i < len; i++) {
                if (i < 512) { out(header(i)); continue }
                s = i - 512
                if (kind == "ramp") b = (s % 2) ? 90 : (s * 7) % 256
                else if (kind == "noise") { x = (x * 75 + 74) % 65537; b = x % 256 }
                else {
                    p = int(s / (2 * n)); px = int(s / 2) % n
                    b = ((px + (p == 2)) % 2) ? 255 : 0
                }
                out(b)
            }
        }')" >"$dir/$1"
}

seed frame_2x1 1 1 ramp 524              # the smallest frame
seed frame_16x4_trailing 8 4 noise 904   # complete, then 8 bytes an alpha plane might hold
seed frame_14x3_stripes 7 3 stripes 764  # the clip at both ends, a width the fast filter splits oddly
seed frame_256x1 128 1 ramp 2048         # the widest frame
seed frame_8x8_short 4 8 noise 612       # ends inside the red plane
seed header_short 3 2 noise 100          # ends inside the header
seed empty_0x5 0 5 noise 10              # no pixels: the length does not matter

# rle NAME HALF_WIDTH HEIGHT BPC CHANNELS [FIRST]: a valid RLE file, the harness's
# dimension bytes first. Even rows are literal runs of a ramp, odd rows repeat runs of
# one value; every row is closed by a zero count. FIRST, when given, is the first
# row's offset in place of its own (0: the header, which no row may start in).
rle() {
    # shellcheck disable=SC2059 # the format is the \ooo escapes awk writes
    printf "$(awk -v hw="$2" -v h="$3" -v bpc="$4" -v z="$5" -v first="${6-}" '
        function out(b) { printf "\\%03o", b }
        function out16(v) { out(int(v / 256) % 256); out(v % 256) }
        function put(v) { if (bpc == 2) { row[nrow++] = int(v / 256) % 256 } row[nrow++] = v % 256 }
        BEGIN {
            w = 2 * hw; rows = h * z
            out(hw); out(h)
            out(1); out(218); out(1); out(bpc); out16(z < 3 ? 2 : 3); out16(w); out16(h); out16(z)
            for (i = 12; i < 512; i++) out(0)
            len = 0
            for (r = 0; r < rows; r++) {
                start[r] = len
                nrow = 0
                for (x = 0; x < w; x += n) {
                    n = w - x; if (n > 127) n = 127
                    if (r % 2 == 0) {
                        put(128 + n)
                        for (k = 0; k < n; k++) put(((x + k) * 29 + r * 7) * (bpc == 2 ? 257 : 1) % (bpc == 2 ? 65536 : 256))
                    } else {
                        put(n); put((r * 53) % 256 * (bpc == 2 ? 257 : 1))
                    }
                }
                put(0)
                for (k = 0; k < nrow; k++) data[len + k] = row[k]
                size[r] = nrow
                len += nrow
            }
            base = 512 + 8 * rows
            for (r = 0; r < rows; r++) {
                v = r == 0 && first != "" ? first : base + start[r]
                out16(int(v / 65536)); out16(v % 65536)
            }
            for (r = 0; r < rows; r++) { out16(0); out16(size[r]) }
            for (k = 0; k < len; k++) out(data[k])
        }')" >"$dir/$1"
}

rle rle8_grey_6x3 3 3 1 1
rle rle8_rgb_10x4 5 4 1 3
rle rle8_rgba_8x2 4 2 1 4
rle rle16_grey_4x5 2 5 2 1
rle rle16_rgb_250x2 125 2 2 3  # wider than one run: several runs a row
rle rle16_rgba_6x3 3 3 2 4
rle rle8_grey_2x1_row_in_header 1 1 1 1 0  # the header's 01 DA 01 01 decodes as a row

# text NAME TEXT: an input for the size parse (its first two bytes still give a frame,
# whose file is then too short).
text() { printf '%s' "$2" >"$dir/$1"; }

text size_blank_sign " 	+720x576"
text size_wrap "-2147483648"
text size_long "00000000000000000000004294967297"
text size_sign_gap "- 5"
