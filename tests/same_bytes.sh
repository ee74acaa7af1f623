#!/bin/bash
# A build for another processor against this machine's build: the same frames give
# the same bytes, the same status and the same message. The frames: the every-colour
# frame (every_colour_frame), where a build that rounds a sum otherwise shows though
# random frames miss it (FMA contraction changes 5 of its 33,554,432 output bytes);
# the sample frame; random 16-bit verbatim RGB frames of awkward sizes (make_frame),
# from one pixel pair to wider than the vector forms' blocks with a tail, odd
# heights; ffmpeg's SGI encodings of a random frame (RLE and verbatim, 8 and 16 bits,
# grey, RGB and RGBA); netpbm's (pnmtosgi, RLE and verbatim, grey and RGB, of its own
# noise); and two frames that both must refuse alike, leaving no output: one of an
# odd width, one cut short. Each is converted with the size taken from its header,
# the sample with the size given too.
#
#   same_bytes.sh <toravix of this machine> <toravix under test> <make_frame> <bars.sgi>
#                 <every_colour_frame>
#
# The programs may be launchers (a script that starts the program under qemu-user).
# Exits 77 (skipped) when ffmpeg or netpbm is missing, once every frame that could
# be made has been checked: the layouts they write would go unchecked.
set -u
host=$1 target=$2 make_frame=$3 bars=$4 every_colour_frame=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_same_bytes_XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/in" "$work/host" "$work/target"

failed=0 checked=0 missing=""

# check <frame> [<horz> <vert>]: both programs on the frame, compared.
check() {
    local frame=$1 name
    shift
    name=$(basename "$frame")${1:+_$1x$2}
    "$host" "$@" "$frame" "$work/host/$name.uyvy" >"$work/host/$name.out" 2>&1
    echo "status $?" >>"$work/host/$name.out"
    "$target" "$@" "$frame" "$work/target/$name.uyvy" >"$work/target/$name.out" 2>&1
    echo "status $?" >>"$work/target/$name.out"
    checked=$((checked + 1))
    if ! cmp -s "$work/host/$name.out" "$work/target/$name.out"; then
        echo "FAIL $name: this machine's run said"
        sed 's/^/    /' "$work/host/$name.out"
        echo "  the other build's"
        sed 's/^/    /' "$work/target/$name.out"
        failed=1
    elif [ -e "$work/host/$name.uyvy" ] || [ -e "$work/target/$name.uyvy" ]; then
        if ! cmp "$work/host/$name.uyvy" "$work/target/$name.uyvy"; then
            echo "FAIL $name: the outputs differ (first byte above, counted from 1)"
            failed=1
        fi
    fi
}

"$every_colour_frame" "$work/in/every_colour.sgi" || exit 1
check "$work/in/every_colour.sgi"
rm -f "$work/in/every_colour.sgi" "$work"/*/every_colour.sgi.uyvy
check "$bars"
check "$bars" 160 120

seed=0
for size in 2x1 2x2 4x3 6x1 14x5 30x7 34x3 38x23 642x9 1922x17 37x23; do
    seed=$((seed + 1))
    "$make_frame" "${size%x*}" "${size#*x}" "$seed" "$work/in/random_$size.sgi" || exit 1
    check "$work/in/random_$size.sgi"
done

# One random frame at an odd size for the peers to encode.
"$make_frame" 334 77 26 "$work/in/peer.sgi" || exit 1
if command -v ffmpeg >/dev/null 2>&1; then
    for enc in rgb48be:1 rgb48be:0 rgb24:1 rgb24:0 rgba:1 rgba64be:0 gray:1 gray:0 gray16be:1; do
        out="$work/in/ffmpeg_${enc%:*}_rle${enc#*:}.sgi"
        ffmpeg -v error -nostdin -y -i "$work/in/peer.sgi" -c:v sgi -pix_fmt "${enc%:*}" \
            -rle "${enc#*:}" "$out" || exit 1
        check "$out"
    done
else
    missing+=" ffmpeg"
fi
# netpbm's own noise (seeded), 16-bit grey and 16-bit RGB of its three planes.
if command -v pnmtosgi >/dev/null 2>&1 && command -v pgmnoise >/dev/null 2>&1 &&
    command -v rgb3toppm >/dev/null 2>&1; then
    for plane in 1 2 3; do
        pgmnoise -randomseed="$plane" -maxval=65535 334 77 >"$work/in/noise$plane.pgm" 2>/dev/null ||
            exit 1
    done
    cp "$work/in/noise1.pgm" "$work/in/peer.pgm"
    rgb3toppm "$work/in"/noise{1,2,3}.pgm >"$work/in/peer.ppm" 2>/dev/null || exit 1
    for kind in ppm:rle ppm:verbatim pgm:rle pgm:verbatim; do
        out="$work/in/netpbm_${kind%:*}_${kind#*:}.sgi"
        pnmtosgi "-${kind#*:}" "$work/in/peer.${kind%:*}" >"$out" 2>/dev/null || exit 1
        check "$out"
    done
else
    missing+=" netpbm"
fi

head -c 20000 "$work/in/random_642x9.sgi" >"$work/in/cut.sgi"
check "$work/in/cut.sgi"

if [ "$failed" != 0 ]; then
    exit 1
fi
if [ -n "$missing" ]; then
    echo "SKIPPED: $checked runs agree, but$missing not installed: its frames are not made"
    exit 77
fi
echo "PASS: $checked runs give the same bytes, status and message on both builds"
