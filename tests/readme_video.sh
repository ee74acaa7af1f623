#!/bin/bash
# The README's ffmpeg lines, taken from README.md and run as written: the Usage
# section's line on a UHD frame, and the assembly of a converted sequence into a
# video. Each gives a lossless video (read back, the same bytes as the frames) that
# ffprobe shows tagged BT.709 (primaries, transfer, matrix), studio range, chroma
# sited left; the assembly refuses a sequence with an output older than its frame.
#
#   readme_video.sh <README.md> <toravix> <make_frame>
#
# Exits 77 (skipped) without ffmpeg and ffprobe.
set -u
for prog in ffmpeg ffprobe; do
    command -v "$prog" >/dev/null 2>&1 || { echo "$prog not installed (ffmpeg): skipped"; exit 77; }
done
readme=$(realpath "$1")
toravix=$(realpath "$2")
make_frame=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_readme_XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
failure() {
    echo "FAIL $1: $2"
    failed=$((failed + 1))
}

# block <pattern>: the README's first sh block that matches the pattern.
block() {
    awk -v want="$1" '
        /^```/ {
            if (inside) { if (text ~ want) { printf "%s", text; exit } inside = 0; text = "" }
            else if ($0 ~ /^```sh/) inside = 1
            next
        }
        inside { text = text $0 "\n" }' "$readme"
}

# check_video <what> <video> <frames...>: tags, and the frames' bytes read back.
check_video() {
    local what=$1 video=$2 tags want
    shift 2
    tags=$(ffprobe -v error -select_streams v:0 -of default=nw=1 \
        -show_entries stream=color_primaries,color_transfer,color_space,color_range,chroma_location \
        "$video" | sort | paste -sd' ' -)
    want="chroma_location=left color_primaries=bt709 color_range=tv color_space=bt709 color_transfer=bt709"
    [ "$tags" = "$want" ] || failure "$what" "ffprobe shows '$tags', want '$want'"
    if ! ffmpeg -v error -nostdin -i "$video" -f rawvideo -pix_fmt uyvy422 - >"$work/back" ||
        ! cat "$@" | cmp -s - "$work/back"; then
        failure "$what" "the video does not give the frames back"
    fi
}

# Usage: the line that writes shot_0001.mkv, on a UHD frame.
usage=$(block 'shot_0001[.]mkv' | sed -n '/^ffmpeg/,/shot_0001[.]mkv/p')
[ -n "$usage" ] || { echo "no ffmpeg line for shot_0001.mkv in the README"; exit 1; }
mkdir "$work/usage"
"$make_frame" 3840 2160 1 "$work/usage/shot_0001.sgi" &&
    "$toravix" 3840 2160 "$work/usage/shot_0001.sgi" "$work/usage/shot_0001.uyvy" || exit 1
(cd "$work/usage" && bash -c "$usage" </dev/null) >"$work/log" 2>&1 ||
    failure "usage line" "$(cat "$work/log")"
check_video "usage line" "$work/usage/shot_0001.mkv" "$work/usage/shot_0001.uyvy"

# The assembly: three 1080p frames converted, then a sequence with a stale output.
assembly=$(block 'out[.]mkv')
[ -n "$assembly" ] || { echo "no assembly block in the README"; exit 1; }
mkdir "$work/seq"
for i in 1 2 3; do
    "$make_frame" 1920 1080 "$i" "$work/seq/frame_000$i.sgi" || exit 1
    touch -d '-1 minute' "$work/seq/frame_000$i.sgi"
    "$toravix" 1920 1080 "$work/seq/frame_000$i.sgi" "$work/seq/frame_000$i.uyvy" || exit 1
done
(cd "$work/seq" && bash -c "$assembly" </dev/null) >"$work/log" 2>&1 ||
    failure "assembly" "$(cat "$work/log")"
check_video "assembly" "$work/seq/out.mkv" "$work/seq"/frame_000[123].uyvy
rm -f "$work/seq/out.mkv"
touch -d '-2 minutes' "$work/seq/frame_0002.uyvy"
(cd "$work/seq" && bash -c "$assembly" </dev/null) >"$work/log" 2>&1
if [ -e "$work/seq/out.mkv" ] || ! grep -q 'frame_0002.uyvy: missing, older than' "$work/log"; then
    failure "assembly, stale output" "made a video or said nothing: $(cat "$work/log")"
fi

[ "$failed" -eq 0 ] && echo "the README's ffmpeg lines run and tag the video"
