#!/bin/sh
# toravix-preview end to end: the sample frame becomes a PNG of the right size and
# the right colours, and every refusal is one line on standard error with status 255.
#
#   test_preview.sh <toravix-preview> <toravix> <bars.sgi>
#
# Exits 77 (skipped) when ffmpeg is not installed.
set -u
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not installed: skipped"; exit 77; }

absolute() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")"); }
preview=$(absolute "$1")
toravix=$(absolute "$2")
bars=$(absolute "$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_preview_XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
pass() { passed=$((passed + 1)); }
failure() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

"$toravix" 160 120 "$bars" "$work/bars.uyvy" || { echo "toravix could not convert $bars"; exit 1; }

"$toravix" --format=v210 160 120 "$bars" "$work/bars.v210" ||
    { echo "toravix could not convert $bars to v210"; exit 1; }

# Main path: a 160x120 RGB PNG whose bars decode to full-level colours, from the UYVY
# frame and from the v210 one (--format=v210). A wrong matrix (BT.601) moves some
# channels by 8 or more, a wrong range (full) puts white at 235, v210 read as UYVY is
# noise: the tolerance of 2 only allows the 4:2:2 rounding. The output name, with a
# colon, a space and a %, must be taken literally (not as a protocol or a pattern).
check_bars() { # <label> <options and frame>...
    label=$1
    shift
    png="$work/x:bars %d.png"
    rm -f -- "$png"
    (cd "$work" && /bin/sh "$preview" "$@" "x:bars %d.png") >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/out" ] || [ -s "$work/err" ]; then
        failure "$label" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
        return
    fi
    ihdr=$(od -An -tu1 -j12 -N12 "$png" | tr -s ' \n' '  ')
    # "IHDR", width 160, height 120 (big-endian), 8 bits, colour type 2 (RGB)
    if [ "$ihdr" != " 73 72 68 82 0 0 0 160 0 0 0 120 " ]; then
        failure "$label" "PNG header bytes 12..23 are '$ihdr'"
    else
        pass
    fi
    # Row 40 crosses the eight bars (20 pixels each): sample each bar's middle.
    colours=$(ffmpeg -loglevel error -f png_pipe -i - -f rawvideo -pix_fmt rgb24 - <"$png" |
        od -An -v -tu1 -w3 | awk 'NR - 1 >= 40 * 160 && NR - 1 < 41 * 160 && (NR - 1) % 20 == 10')
    bad=$(printf '%s\n' "$colours" | awk '
        BEGIN { split("255 255 255 255 255 0 0 255 255 0 255 0 255 0 255 255 0 0 0 0 255 0 0 0", want, " ") }
        {
            off = 0
            for (c = 1; c <= 3; c++) { d = $c - want[3 * (NR - 1) + c]; if (d < -2 || d > 2) off = 1 }
            if (off) print "bar " NR ":" $0
        }
        END { if (NR != 8) print NR " bars read" }')
    if [ -n "$bad" ]; then
        failure "$label colours" "$(printf '%s' "$bad" | tr '\n' ';')"
    else
        pass
    fi
}
check_bars "sample frame" 160 120 bars.uyvy
check_bars "sample frame, uyvy by name" --format=uyvy 160 120 bars.uyvy
check_bars "sample frame in v210" --format=v210 160 120 bars.v210

# Refusals: status 255, nothing on standard output, exactly one line on standard
# error, starting with the text given (the whole line where it is fixed).
mkdir "$work/nopath"
head -c 100 "$work/bars.uyvy" >"$work/short.uyvy"
usage="usage: toravix-preview [--format=uyvy|v210] <horz> <vert> <infile> <outfile>"
set -f
while IFS='|' read -r name path want args; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086 # $args is split into arguments on purpose (set -f)
    if [ "$path" = nopath ]; then
        PATH="$work/nopath" /bin/sh "$preview" $args >"$work/out" 2>"$work/err"
    else
        /bin/sh "$preview" $args >"$work/out" 2>"$work/err"
    fi
    status=$?
    lines=$(wc -l <"$work/err")
    case $(cat "$work/err") in
        "$want"*) matched=yes ;;
        *) matched=no ;;
    esac
    if [ "$status" -ne 255 ] || [ -s "$work/out" ] || [ "$lines" -ne 1 ] || [ "$matched" = no ]; then
        failure "$name" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
    else
        pass
    fi
done <<EOF
three arguments|-|$usage|160 120 $work/bars.uyvy
five arguments|-|$usage|160 120 $work/bars.uyvy $work/a.png extra
a format and three arguments|-|$usage|--format=v210 160 120 $work/bars.v210
a format after the size|-|$usage|160 120 --format=v210 $work/bars.v210 $work/a.png
another format|-|toravix-preview: format <yuv> is not uyvy or v210|--format=yuv 160 120 $work/bars.uyvy $work/a.png
a UYVY frame read as v210|-|toravix-preview: input file <$work/bars.uyvy> is too short for a 160x120 frame (38400 bytes, one frame is 61440)|--format=v210 160 120 $work/bars.uyvy $work/a.png
ffmpeg not on PATH|nopath|toravix-preview: ffmpeg not found; install ffmpeg to make previews|160 120 $work/bars.uyvy $work/a.png
size with a suffix|-|toravix-preview: frame size 160x120x is not two whole numbers|160 120x $work/bars.uyvy $work/a.png
odd width|-|toravix-preview: frame width 161 is odd; 4:2:2 needs an even width|161 120 $work/bars.uyvy $work/a.png
no pixels|-|toravix-preview: frame size 160x0 has no pixels|160 0 $work/bars.uyvy $work/a.png
missing input|-|toravix-preview: cannot read input file <$work/none.uyvy>|160 120 $work/none.uyvy $work/a.png
input too short|-|toravix-preview: input file <$work/short.uyvy> is too short for a 160x120 frame|160 120 $work/short.uyvy $work/a.png
no such directory|-|toravix-preview: cannot write output file <$work/no/a.png>|160 120 $work/bars.uyvy $work/no/a.png
no frame in the input|-|toravix-preview: ffmpeg could not make <$work/a.png> from </dev/null>: the input holds no whole frame|160 120 /dev/null $work/a.png
EOF
set +f
[ ! -e "$work/a.png" ] || failure "refusals" "a.png was made"

# The frame is never the picture's victim: an output that is the input by another
# name, or an existing file that is not a PNG, is refused with the file intact and
# no hidden file left. Each row: name | how the output is made | the output | message.
hidden() { find . -maxdepth 1 -name '.?*' | tr '\n' ' '; }
mkdir "$work/keep"
cd "$work/keep" || exit 1
cp ../bars.uyvy keep.uyvy
cp keep.uyvy copy
while IFS='|' read -r name make out want; do
    [ -n "$name" ] || continue
    sh -c "$make" || { failure "$name" "could not make the output: $make"; continue; }
    /bin/sh "$preview" 160 120 keep.uyvy "$out" >../out 2>../err
    status=$?
    if [ "$status" -ne 255 ] || [ -s ../out ] || [ "$(cat ../err)" != "toravix-preview: $want" ]; then
        failure "$name" "status $status, stdout '$(cat ../out)', stderr '$(cat ../err)'"
    elif ! cmp -s keep.uyvy copy || { [ -f "$out" ] && ! cmp -s "$out" copy; } ||
        [ -n "$(hidden)" ]; then
        failure "$name" "the frame changed, or a hidden file is left: $(hidden)"
    else
        pass
    fi
    [ "$out" = ./keep.uyvy ] || rm -rf -- "$out"
    cp copy keep.uyvy
done <<EOF
the same name|:|./keep.uyvy|output file <./keep.uyvy> is the input file
a hard link|ln keep.uyvy hard.png|hard.png|output file <hard.png> is the input file
a symbolic link|ln -s keep.uyvy soft.png|soft.png|output file <soft.png> is the input file
a frame at the name|cp copy other.png|other.png|output file <other.png> is not a PNG image, not a picture to replace
a directory|mkdir dir.png|dir.png|output file <dir.png> is a directory, not a PNG image to replace
EOF

# An existing PNG is replaced whole and keeps its mode, and through a symbolic link
# the link stays; a new one gets 0666 less the umask; no hidden file is left.
head -c $((160 * 120 * 2)) /dev/zero | tr '\0' '\200' >grey.uyvy
/bin/sh "$preview" 160 120 keep.uyvy old.png && cp old.png old.copy && chmod 640 old.png &&
    ln -s old.png link.png
/bin/sh "$preview" 160 120 grey.uyvy link.png
status=$?
if [ "$status" -ne 0 ] || [ ! -L link.png ] || [ "$(stat -c %a old.png)" != 640 ] ||
    cmp -s old.png old.copy || [ "$(od -An -tx1 -N8 old.png | tr -d ' \n')" != 89504e470d0a1a0a ]; then
    failure "replacing a PNG" "status $status, $(stat -c '%N %a' old.png link.png | tr '\n' ';')"
else
    pass
fi
(umask 027 && /bin/sh "$preview" 160 120 keep.uyvy new.png)
if [ "$(stat -c %a new.png 2>/dev/null)" != 640 ]; then
    failure "a new PNG under umask 027" "mode $(stat -c %a new.png 2>&1)"
else
    pass
fi
if [ -n "$(hidden)" ]; then
    failure "hidden files" "left: $(hidden)"
fi
cd "$work" || exit 1

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
