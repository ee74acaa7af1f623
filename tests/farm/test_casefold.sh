#!/bin/bash
# One output file never serves two frames on a case-insensitive folder: the GNU
# parallel recipe on this machine (-S1/:), its outputs in --outdir on a
# case-folding FUSE file system of the test's own (casefold_fs.py over a backing
# folder, mounted here and stopped by its pid). Two frames, Shot_0001.sgi and
# shot_0001.sgi, different pictures in a case-sensitive folder, have outputs that
# the folder takes for one file:
#   - neither output there yet: only the end can tell; both frames convert into one
#     file, and the run fails naming both, never with status 0;
#   - the output there (from that run): refused before any job, naming both;
#   - both frames in one job, neither output there: the job fails one of them,
#     naming both, and so does the end;
#   - two names that differ in more than case convert as any, status 0.
#
#   test_casefold.sh <toravix-parallel> <toravix> <make_frame> <bars.sgi>
#
# Exits 77 (skipped) without GNU parallel, /dev/fuse, fusermount or
# python3-fusepy, or when the file system does not mount here.
set -u
for prog in parallel perl fusermount; do
    command -v "$prog" >/dev/null 2>&1 ||
        { echo "$prog not installed (parallel, perl, fuse3 with libfuse2): skipped"; exit 77; }
done
parallel --version 2>/dev/null | grep -q '^GNU parallel' || { echo "parallel is not GNU parallel: skipped"; exit 77; }
[ -c /dev/fuse ] || { echo "no /dev/fuse: skipped"; exit 77; }
py=
for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import fusepy' 2>/dev/null || "$candidate" -c 'import fuse' 2>/dev/null; then
        py=$candidate
        break
    fi
done
[ -n "$py" ] || { echo "no python3 with fusepy (python3-fusepy): skipped"; exit 77; }

recipe=$(realpath "$1")
toravix=$(realpath "$2")
make_frame=$(realpath "$3")
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_casefold_XXXXXX") || exit 1
fs=
cleanup() {
    if [ -n "$fs" ]; then
        kill -TERM "$fs" 2>/dev/null
        wait "$fs" 2>/dev/null
    fi
    mountpoint -q "$work/mnt" 2>/dev/null && fusermount -u "$work/mnt"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
mkdir "$work/back" "$work/mnt" "$work/shot" "$work/home" "$work/ref"
"$py" "$here/casefold_fs.py" "$work/back" "$work/mnt" 2>"$work/fs.err" &
fs=$!
for ((i = 0; i < 50; i++)); do
    case $(stat -f -c %T "$work/mnt" 2>/dev/null) in fuse*) break ;; esac
    kill -0 "$fs" 2>/dev/null || break
    sleep 0.1
done
case $(stat -f -c %T "$work/mnt" 2>/dev/null) in
    fuse*) ;;
    *) echo "the FUSE file system does not mount here: $(cat "$work/fs.err"): skipped"; exit 77 ;;
esac
mnt=$work/mnt
# The farm tests' counters, pass and failure, and their 160 x 120 frame size.
# shellcheck source=sequence.sh
. "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/sequence.sh"
# The folder takes either name for one file, or the test proves nothing.
if ! echo x >"$mnt/Probe" || ! [ "$mnt/Probe" -ef "$mnt/pROBE" ] || ! rm -f "$mnt/Probe"; then
    echo "the mount is not case-insensitive"
    exit 1
fi

"$make_frame" "$W" "$H" 1 "$work/shot/Shot_0001.sgi" &&
    "$make_frame" "$W" "$H" 2 "$work/shot/shot_0001.sgi" &&
    "$make_frame" "$W" "$H" 3 "$work/shot/Take_0001.sgi" &&
    "$make_frame" "$W" "$H" 4 "$work/shot/take_0002.sgi" || exit 1
for name in Shot_0001 shot_0001 Take_0001 take_0002; do
    "$toravix" "$W" "$H" "$work/shot/$name.sgi" "$work/ref/$name.uyvy" || exit 1
done
printf '%s\n' Shot_0001.sgi shot_0001.sgi >"$work/shot/same"
printf '%s\n' Take_0001.sgi take_0002.sgi >"$work/shot/apart"

# run <list> [<chunk>]: the recipe from the frames' folder, its outputs on the
# mount (its joblog in the frames' folder, so that the mount holds only outputs),
# one frame a job unless a chunk is given; sets $status, standard output and error
# in $work/out and $work/err.
run() {
    (cd "$work/shot" && HOME=$work/home TORAVIX=$toravix exec bash "$recipe" -S1/: --chunk="${2:-1}" \
        --outdir="$mnt" --joblog=toravix-parallel.joblog "$W" "$H" "$1") >"$work/out" 2>"$work/err"
    status=$?
}
want_line="toravix-parallel: Shot_0001.sgi and shot_0001.sgi have the same output:"
want_line+=" $mnt/Shot_0001.uyvy and $mnt/shot_0001.uyvy are one file"

# Neither output there: both frames run, and the end finds one file for both.
run same
if [ "$status" -eq 0 ] || ! grep -Fxq -- "$want_line" "$work/err"; then
    failure "new outputs, one file" "status $status, stderr '$(cat "$work/err")', want a status other than 0 and '$want_line'"
else
    pass
fi
if [ "$(ls "$work/back")" != "Shot_0001.uyvy" ]; then
    failure "new outputs, one file" "the backing folder holds '$(ls "$work/back")', want the one file Shot_0001.uyvy"
fi

# The output there: refused before any job, the file left as it was.
before=$(stat -c '%i %Y' "$work/back/Shot_0001.uyvy")
run same
if [ "$status" -ne 2 ] || [ "$(cat "$work/err")" != "$want_line" ] || [ -s "$work/out" ] ||
    [ "$(stat -c '%i %Y' "$work/back/Shot_0001.uyvy")" != "$before" ]; then
    failure "existing output, one file" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")', want 2 and '$want_line' before any job"
else
    pass
fi

# Names apart on the same folder: no refusal, each output its frame's.
run apart
if [ "$status" -ne 0 ] || ! cmp -s "$mnt/Take_0001.uyvy" "$work/ref/Take_0001.uyvy" ||
    ! cmp -s "$mnt/take_0002.uyvy" "$work/ref/take_0002.uyvy"; then
    failure "names apart" "status $status, stderr '$(cat "$work/err")'"
else
    pass
fi

# Both frames in one job, neither output there: the job finds the one file itself,
# and one of the two frames has failed.
rm -f "$mnt/Shot_0001.uyvy"
run same 2
if [ "$status" -eq 0 ] || [ "$(grep -Fxc -- "$want_line" "$work/err")" -ne 2 ] ||
    ! grep -Fxq "toravix-parallel: job 1: 1 converted, 0 skipped, 1 failed" "$work/out"; then
    failure "one job, one file" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")', want the line from the job and from the end"
else
    pass
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
