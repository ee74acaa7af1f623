#!/bin/bash
# Coarse timestamps finish: the GNU parallel recipe on this machine (-S1/:), its
# outputs in --outdir on a file system that keeps whole seconds (ext4 made with
# 128-byte inodes, which have no room for the fractions, in an image mounted here
# through a loop device), its frames on one that keeps nanoseconds. A renderer
# dates each frame at the end of the second it is converted in (12:00:05.999...,
# the output then reads 12:00:05): by the output's resolution the output is not
# older than its frame, so
#   - the run converts both frames and exits with 0;
#   - --resume converts neither again (each job "0 converted, 1 skipped");
#   - --retry-failed, with the --outdir where the run left its joblog, finds
#     nothing left and exits with 0.
#
#   test_coarse.sh <toravix-parallel> <toravix> <make_frame> <bars.sgi>
#
# Exits 77 (skipped) when not root (mount), without a loop device, mkfs.ext4 or
# GNU parallel, or when the frames' own folder keeps no fractions of a second.
set -u
PATH=$PATH:/usr/sbin:/sbin
for prog in parallel perl mkfs.ext4 mount umount; do
    command -v "$prog" >/dev/null 2>&1 ||
        { echo "$prog not installed (parallel, perl, e2fsprogs, mount): skipped"; exit 77; }
done
parallel --version 2>/dev/null | grep -q '^GNU parallel' || { echo "parallel is not GNU parallel: skipped"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "not root, so cannot mount an image: skipped"; exit 77; }

recipe=$(realpath "$1")
toravix=$(realpath "$2")
make_frame=$(realpath "$3")

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_coarse_XXXXXX") || exit 1
cleanup() {
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
mkdir "$work/mnt" "$work/shot" "$work/home" "$work/ref"
# (mkfs warns that such inodes end in 2038.)
if ! truncate -s 8M "$work/ext4.img" || ! mkfs.ext4 -q -F -I 128 "$work/ext4.img" 2>"$work/mkfs.err"; then
    cat "$work/mkfs.err"
    exit 1
fi
mount -o loop "$work/ext4.img" "$work/mnt" 2>"$work/mount.err" ||
    { echo "cannot mount the image through a loop device: $(cat "$work/mount.err"): skipped"; exit 77; }
mnt=$work/mnt
# The farm tests' counters, pass and failure, and their 160 x 120 frame size.
# shellcheck source=sequence.sh
. "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/sequence.sh"
# fraction <file>: its time's nanoseconds.
fraction() { stat -c %.9Y "$1" | cut -d. -f2; }
touch -d '@1000000000.5' "$mnt/probe" "$work/shot/probe" || exit 1
[ "$(fraction "$mnt/probe")" = 000000000 ] || { echo "the image keeps fractions of a second"; exit 1; }
[ "$(fraction "$work/shot/probe")" = 500000000 ] ||
    { echo "the frames' folder keeps no fractions of a second: skipped"; exit 77; }
rm -f "$mnt/probe" "$work/shot/probe"

for i in 1 2; do
    "$make_frame" "$W" "$H" "$i" "$work/shot/c_$i.sgi" &&
        "$toravix" "$W" "$H" "$work/shot/c_$i.sgi" "$work/ref/c_$i.uyvy" || exit 1
done
# The renderer: once the second is less than half gone, the frames of the batch
# (its list on standard input) are dated at its end, and converted within it (a
# 160x120 frame takes a millisecond or two).
cat >"$work/render" <<EOF
#!/bin/bash
[ "\$1" = --batch=- ] || exec "$toravix" "\$@"
mapfile -d '' list
while [ "\$(date +%N | cut -c1)" -ge 5 ]; do sleep 0.05; done
for ((i = 0; i < \${#list[@]}; i += 2)); do
    touch -d "@\$(date +%s).999999999" -- "\${list[i]}"
done
printf '%s\\0' "\${list[@]}" | exec "$toravix" "\$@"
EOF
chmod 755 "$work/render"

# run <toravix> <options...>: the recipe from the frames' folder; sets $status,
# standard output and error in $work/out and $work/err.
run() {
    local use=$1
    shift
    (cd "$work/shot" && HOME=$work/home TORAVIX=$use exec bash "$recipe" -S1/: "$@") \
        >"$work/out" 2>"$work/err"
    status=$?
}
check_outputs() {
    local i
    for i in 1 2; do
        if ! cmp -s "$mnt/c_$i.uyvy" "$work/ref/c_$i.uyvy"; then
            failure "$1" "$mnt/c_$i.uyvy is not the conversion"
            return
        fi
    done
    pass
}

run "$work/render" --chunk=1 --outdir="$mnt" "$W" "$H" c_%d.sgi 1 2
if [ "$status" -ne 0 ] || [ -s "$work/err" ]; then
    failure "the run" "status $status, stderr '$(cat "$work/err")', want 0 and nothing"
else
    pass
fi
check_outputs "the run"
# What the case stands on: each output in its frame's second, older than the
# frame at full resolution.
for i in 1 2; do
    frame_time=$(stat -c %.9Y "$work/shot/c_$i.sgi")
    out_time=$(stat -c %.9Y "$mnt/c_$i.uyvy")
    if [ "${frame_time%.*}" != "${out_time%.*}" ] || [ "${frame_time#*.}" != 999999999 ]; then
        failure "the run" "c_$i.sgi dated $frame_time, its output $out_time: not one second"
    fi
done
inodes=$(stat -c '%i %Y' "$mnt"/c_*.uyvy)

run "$toravix" --chunk=1 --outdir="$mnt" --resume "$W" "$H" c_%d.sgi 1 2
skipped=$(grep -c '^toravix-parallel: job [12]: 0 converted, 1 skipped, 0 failed$' "$work/out")
if [ "$status" -ne 0 ] || [ "$skipped" -ne 2 ] || [ "$(stat -c '%i %Y' "$mnt"/c_*.uyvy)" != "$inodes" ]; then
    failure "--resume" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")', want both frames skipped"
else
    pass
fi

run "$toravix" --outdir="$mnt" --retry-failed
if [ "$status" -ne 0 ] || [ "$(stat -c '%i %Y' "$mnt"/c_*.uyvy)" != "$inodes" ]; then
    failure "--retry-failed" "status $status, stderr '$(cat "$work/err")', want 0 with nothing converted"
else
    pass
fi
check_outputs "--retry-failed"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
