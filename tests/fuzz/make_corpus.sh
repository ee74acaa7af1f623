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

# text NAME TEXT: an input for the size parse (its first two bytes still give a frame,
# whose file is then too short).
text() { printf '%s' "$2" >"$dir/$1"; }

text size_blank_sign " 	+720x576"
text size_wrap "-2147483648"
text size_long "00000000000000000000004294967297"
text size_sign_gap "- 5"
