#!/bin/bash
# toravix-array: a sequence of SGI frames converted by toravix as a Slurm job
# array, one array task per chunk of frames, one frame after another in each task.
# Each output goes beside its input with the extension replaced: frame_0001.sgi
# becomes frame_0001.uyvy. `cmake --install` and the Debian package put this
# script in bin/ as toravix-array.
#
# Run the script itself to submit it; it works out the array from the number of
# frames and submits itself with sbatch (inside an array task, where Slurm sets
# SLURM_ARRAY_TASK_ID, it converts that task's chunk):
#
#   toravix-array [options] <horz> <vert> <frames.txt>
#   toravix-array [options] <horz> <vert> <pattern> <first> <last>
#
#   frames.txt     one input path per line (blank lines are skipped)
#   pattern        a printf pattern for the frame number, e.g. shot/frame_%04d.sgi,
#                  with <first> and <last> the first and last frame numbers
#   --chunk=N      frames per array task (default 600, see below); give the same N
#                  again when resubmitting
#   other options  go to sbatch, one word each: --partition=farm, --time=1:00:00,
#                  --array=3,7 (only those tasks), --wait (return when all are done)
#
# Relative paths are taken from the folder the job is submitted from, which must be
# the same shared folder on every node, as must the frames; so must toravix: the
# TORAVIX variable names it (default: toravix on PATH) and is passed to the job with
# the rest of the environment. Each task writes its log to
# toravix-<job>_<task>.log in the submitting folder.
#
# Progress: squeue -h -r -j 1234 | wc -l counts the tasks of job 1234 still
# waiting or running; each task that got through its chunk has its end line (below)
# in its log: grep -h '^toravix-array: task ' toravix-1234_*.log | wc -l.
#
# Failures. A frame that does not convert leaves no output: its toravix line goes
# to the task's log, followed by "toravix-array: <frame> failed (toravix exited
# with status 255)"; the task goes on with the rest of its chunk. Every task ends
# its log with "toravix-array: task <n>: <c> converted, <k> failed", and exits
# with status 1 when k is not 0, so that Slurm records the task as FAILED (and
# sbatch --wait exits with 1).
#
# Resubmitting only the failed tasks, with the same frames and the --chunk the first
# run used (under another chunk a task number names other frames). The task numbers
# come from the accounting database, which also lists tasks that died without a
# word (time limit, node failure, cancelled):
#
#   failed=$(sacct -j 1234 -X -n -P -o JobID,State |
#            awk -F'|' '$2 != "COMPLETED" { sub(/.*_/, "", $1); print $1 }' | paste -sd, -)
#
# or, without accounting, from the logs of job 1234:
#
#   failed=$(sed -n 's/^toravix-array: task \([0-9]*\): .*, [1-9][0-9]* failed$/\1/p' \
#            toravix-1234_*.log | paste -sd, -)
#
#   toravix-array --chunk=600 --array="$failed" 1920 1080 frames.txt
#
# The chunk. Slurm spends about 2.9 s of a CPU slot on each array task beyond the
# task's own work (measured on a single-node cluster with the default scheduler
# settings by bench/farm_cost.sh), against 15 ms for a 1080p frame. 600
# frames keep that cost under a quarter of a task at 1080p (9 s of frames) and
# near a tenth at UHD (27 s); a larger chunk wastes less, a smaller one spreads a
# short sequence over more CPUs.
#
#SBATCH --job-name=toravix
#SBATCH --output=toravix-%A_%a.log
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1

chunk=600
toravix=${TORAVIX:-toravix}

fail() {
    echo "toravix-array: $1" >&2
    exit 2
}

sbatch_options=()
array_given=no
while [ "$#" -gt 0 ]; do
    case $1 in
        --chunk=*) chunk=${1#--chunk=} ;;
        --array=* | -a?*) array_given=yes; sbatch_options+=("$1") ;;
        -*) sbatch_options+=("$1") ;;
        *) break ;;
    esac
    shift
done
case $chunk in
    '' | *[!0-9]* | 0*) fail "--chunk=$chunk: the chunk must be a whole number above 0" ;;
esac
list=
pattern=
case $# in
    3) list=$3 ;;
    5) pattern=$3 first=$4 last=$5 ;;
    *) fail "usage: toravix-array [options] <horz> <vert> {<frames.txt> | <pattern> <first> <last>}" ;;
esac
horz=$1
vert=$2

if [ -n "$list" ]; then
    if [ ! -f "$list" ] || [ ! -r "$list" ]; then fail "cannot read the frame list $list"; fi
    count=$(sed -n '$=' "$list")
    count=${count:-0}
else
    for n in "$first" "$last"; do
        case $n in '' | *[!0-9]*) fail "frame numbers $first and $last are not two whole numbers" ;; esac
    done
    # Base 10: 0008 is frame 8, not a bad octal number.
    first=$((10#$first)) last=$((10#$last))
    [ "$first" -le "$last" ] || fail "the first frame $first comes after the last $last"
    # shellcheck disable=SC2059 # the pattern is the format by design
    [ "$(printf "$pattern" 1)" != "$(printf "$pattern" 2)" ] ||
        fail "the pattern $pattern has no place for the frame number (%d, %04d)"
    count=$((last - first + 1))
fi

# Not inside an array task: submit this script, one task per chunk, unless the
# caller chose the tasks with --array.
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    [ "$count" -gt 0 ] || fail "no frames in $list"
    if [ "$array_given" = no ]; then
        sbatch_options+=("--array=0-$(((count + chunk - 1) / chunk - 1))")
    fi
    exec sbatch "${sbatch_options[@]}" "${BASH_SOURCE[0]}" --chunk="$chunk" "$@"
fi

task=$SLURM_ARRAY_TASK_ID
case $task in '' | *[!0-9]*) fail "array task $task is not a number" ;; esac
from=$((task * chunk + 1))
to=$((from + chunk - 1))
[ "$to" -le "$count" ] || to=$count
[ "$from" -le "$count" ] ||
    { echo "toravix-array: task $task: no frames (the sequence has $count; chunk $chunk)"; exit 1; }

# The chunk's input paths, one a line: lines from..to of the list, or the pattern
# for frame numbers first + from - 1 onwards.
frames() {
    if [ -n "$list" ]; then
        sed -n "${from},${to}p" "$list"
    else
        local i
        for ((i = first + from - 1; i <= first + to - 1; i++)); do
            # shellcheck disable=SC2059 # the pattern is the format by design
            printf "$pattern\n" "$i"
        done
    fi
}

# One frame after another. A failed run leaves an older output of its frame as it
# was; that is removed, so that a frame of an earlier run cannot pass for this one
# (unless it names the input itself, which toravix refuses before touching it).
converted=0
failed=0
while IFS= read -r frame; do
    [ -n "$frame" ] || continue
    case ${frame##*/} in
        *.*) out=${frame%.*}.uyvy ;;
        *) out=$frame.uyvy ;;
    esac
    if "$toravix" "$horz" "$vert" "$frame" "$out" </dev/null; then
        converted=$((converted + 1))
    else
        status=$?
        [ "$out" -ef "$frame" ] || rm -f -- "$out"
        echo "toravix-array: $frame failed (toravix exited with status $status)" >&2
        failed=$((failed + 1))
    fi
done < <(frames)

echo "toravix-array: task $task: $converted converted, $failed failed"
[ "$failed" -eq 0 ]
