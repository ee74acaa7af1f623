#!/bin/bash
# The frame step takes a whole output's length from toravix (toravix --output-bytes),
# not from a figure of its own: with a toravix that gives another length, a file of
# that length not older than its frame is whole and one of the real length is not,
#   - for --resume, which skips the one and converts the other, and
#   - for --check, which counts the frames whose outputs are not whole ($TORAVIX's
#     answer, the recipes' toravix);
# and with the real toravix the other way round.
#
#   test_step_size.sh <toravix-frames> <toravix> <make_frame> <bars.sgi>
set -u
step=$(realpath "$1")
toravix=$(realpath "$2")
make_frame=$(realpath "$3")
W=24
H=6

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_step_size_XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
failed=0
fail() {
    echo "FAIL: $1"
    failed=1
}

real=$("$toravix" --output-bytes "$W" "$H") || { echo "toravix --output-bytes failed"; exit 1; }
[ "$real" = $((2 * W * H)) ] || fail "toravix --output-bytes $W $H gave $real"
other=$((real + 100))
# A toravix that gives another length, and converts as toravix does.
cat >"$work/other" <<EOF && chmod 755 "$work/other"
#!/bin/sh
if [ "\$1" = --output-bytes ]; then echo $other; exit 0; fi
exec "$toravix" "\$@"
EOF

# shot/a.sgi with an output of `other` bytes, shot/b.sgi with one of the real length,
# both newer than their frames (the frames dated a minute back).
setup() {
    rm -rf "$work/shot" && mkdir "$work/shot" || exit 1
    for f in a b; do
        "$make_frame" "$W" "$H" 27 "$work/shot/$f.sgi" || exit 1
        touch -d '-1 minute' "$work/shot/$f.sgi" || exit 1
    done
    head -c "$other" /dev/zero >"$work/shot/a.uyvy"
    head -c "$real" /dev/zero >"$work/shot/b.uyvy"
}
# resume <toravix> <frame>: the step's line for the frame with --resume, in $got.
resume() {
    got=$(cd "$work/shot" && "$step" --resume --name=t --unit=u -- "$1" "$W" "$H" "$2" 2>&1)
}
zeros() { head -c "$1" /dev/zero; }

setup
resume "$work/other" a.sgi
[ "$got" = "t: u: 0 converted, 1 skipped, 0 failed" ] || fail "another length, a.sgi: $got"
cmp -s "$work/shot/a.uyvy" <(zeros "$other") || fail "another length: a.uyvy was converted"
resume "$toravix" a.sgi
[ "$got" = "t: u: 1 converted, 0 skipped, 0 failed" ] || fail "the real length, a.sgi: $got"
cmp -s "$work/shot/a.uyvy" <("$toravix" "$work/shot/a.sgi" -) ||
    fail "the real length: a.uyvy is not the conversion"
resume "$toravix" b.sgi
[ "$got" = "t: u: 0 converted, 1 skipped, 0 failed" ] || fail "the real length, b.sgi: $got"
cmp -s "$work/shot/b.uyvy" <(zeros "$real") || fail "the real length: b.uyvy was converted"

# --check reads the sequence from a file of NUL-ended paths and asks $TORAVIX: a.sgi's
# output is whole by the other length alone, b.sgi's by the real one.
setup
printf '%s\0' a.sgi >"$work/list_a"
printf '%s\0' b.sgi >"$work/list_b"
check() {  # check <toravix> <list>: the step's line and status, in $got
    got=$(cd "$work/shot" && TORAVIX=$1 "$step" --check --name=t -- "$W" "$H" "$2" 2>&1)
    got="$got (status $?)"
}
check "$work/other" "$work/list_a"
[ "$got" = " (status 0)" ] || fail "--check asking another length, a.sgi: $got"
check "$work/other" "$work/list_b"
[ "$got" = "t: 1 of 1 frames have no output (status 1)" ] ||
    fail "--check asking another length, b.sgi: $got"
check "$toravix" "$work/list_a"
[ "$got" = "t: 1 of 1 frames have no output (status 1)" ] || fail "--check asking toravix, a.sgi: $got"
check "$toravix" "$work/list_b"
[ "$got" = " (status 0)" ] || fail "--check asking toravix, b.sgi: $got"

# --check follows links as toravix does: an output that is a link to a whole file
# is whole; a link to nothing, or in a loop, is no output, and a frame that is a
# link to nothing is no frame. A frame named "-" is a file, its output -.uyvy. The
# commands that make the case in the shot folder, |, the frames, |, the line wanted.
link_cases=(
    "mv b.uyvy real.uyvy && ln -s real.uyvy b.uyvy|b.sgi|"
    "rm b.uyvy && ln -s gone b.uyvy|b.sgi|t: 1 of 1 frames have no output"
    "rm b.uyvy && ln -s b.uyvy b.uyvy|b.sgi|t: 1 of 1 frames have no output"
    "mv b.sgi frame.sgi && ln -s gone b.sgi|b.sgi|t: 1 of 1 frames have no output"
    "mv -- b.sgi - && mv -- b.uyvy -.uyvy|-|"
)
for row in "${link_cases[@]}"; do
    IFS='|' read -r make frame want <<<"$row"
    setup
    (cd "$work/shot" && eval "$make") || { fail "links: cannot $make"; continue; }
    printf '%s\0' "$frame" >"$work/list_case"
    check "$toravix" "$work/list_case"
    status_wanted=1
    [ -n "$want" ] || status_wanted=0
    [ "$got" = "$want (status $status_wanted)" ] || fail "--check after $make: $got"
done

[ "$failed" = 0 ] && echo "the frame step takes a whole output's length from toravix"
exit "$failed"
