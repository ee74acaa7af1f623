#!/bin/bash
# What listing a long sequence costs the recipes in examples/farm/: a pattern over
# a folder of empty frames, through the frame step and through toravix-parallel
# on this machine (-S1/:), for the folder of recipes given (this tree's, or an
# older tree's, to compare).
#
#   bench/sequence_listing.sh [<recipes folder>] [frames]
#       (default: examples/farm beside this script; 1000000 frames)
#
# Prints, for h_%d.sgi from 1 to <frames>:
#   - the frame step's --frames: wall time, frames a second, and the peak memory
#     (resident, of the step or of any command it ran);
#   - the time from toravix-parallel's start to its first job's toravix;
#   - a mistyped range, 1 to 1000000000 over the same frames: the time until the
#     step refuses it, or "not refused within 60 s".
set -u
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
farm=$(realpath "${1:-$here/../examples/farm}")
frames=${2:-1000000}
step=$farm/toravix-frames
recipe=$farm/toravix-parallel.sh
[ -f "$recipe" ] || recipe=$farm/toravix-parallel
for prog in "$step" "$recipe"; do
    [ -f "$prog" ] || { echo "no $prog"; exit 2; }
done
command -v parallel >/dev/null 2>&1 || { echo "GNU parallel is not installed"; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (time)"; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_listing_XXXXXX") || exit 1
run=
cleanup() {
    [ -z "$run" ] || kill -TERM "$run" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
mkdir "$work/shot" "$work/home"
echo "making $frames empty frames..."
(cd "$work/shot" && seq -f 'h_%.0f.sgi' 1 "$frames" | xargs touch) || exit 1

now() { date +%s.%N; }
since() { awk -v t0="$1" -v t1="$(now)" 'BEGIN { printf "%.2f", t1 - t0 }'; }

# The step alone: its list to a file, as the recipes keep it.
(cd "$work/shot" && /usr/bin/time -o "$work/time" -f '%e %M' \
    bash "$step" --frames --name=bench 1920 1080 h_%d.sgi 1 "$frames" >"$work/list")
read -r seconds kbytes <"$work/time"
listed=$(tr -cd '\0' <"$work/list" | wc -c)
awk -v s="$seconds" -v k="$kbytes" -v n="$frames" -v l="$listed" 'BEGIN {
    printf "--frames, %d frames: %.2f s, %.0f frames a second, peak %.1f MB (%d listed)\n",
        n, s, n / (s > 0 ? s : 0.01), k / 1024, l }'

# toravix-parallel until its first toravix converts: a stand-in that notes the time
# and fails its frames at once (a question of an output's length it answers).
# shellcheck disable=SC2016 # the stand-in's own expansions
printf '#!/bin/sh\n[ "$1" != --output-bytes ] || { echo $((2 * $2 * $3)); exit 0; }\n[ -e "%s" ] || date +%%s.%%N >"%s"\nexit 1\n' \
    "$work/first" "$work/first" >"$work/toravix"
chmod 755 "$work/toravix"
t0=$(now)
(cd "$work/shot" && HOME=$work/home TORAVIX=$work/toravix exec setsid bash "$recipe" -S1/: \
    1920 1080 h_%d.sgi 1 "$frames") >/dev/null 2>&1 &
run=$!
while [ ! -s "$work/first" ] && kill -0 "$run" 2>/dev/null; do sleep 0.05; done
if [ -s "$work/first" ]; then
    awk -v t0="$t0" -v t1="$(cat "$work/first")" 'BEGIN { printf "toravix-parallel: first job after %.2f s\n", t1 - t0 }'
else
    echo "toravix-parallel: ended before its first job"
fi
# Stopped as a user would stop it, twice (the second signal ends parallel at once).
kill -TERM "$run" 2>/dev/null
sleep 0.5
kill -TERM "$run" 2>/dev/null
wait "$run" 2>/dev/null
run=

# The mistyped range.
t0=$(now)
(cd "$work/shot" && timeout 60 bash "$step" --frames --name=bench 1920 1080 h_%d.sgi 1 1000000000) \
    >/dev/null 2>"$work/err"
status=$?
if [ "$status" -eq 124 ]; then
    echo "mistyped range 1 to 1000000000: not refused within 60 s"
else
    echo "mistyped range 1 to 1000000000: status $status after $(since "$t0") s: $(head -c 200 "$work/err")"
fi
