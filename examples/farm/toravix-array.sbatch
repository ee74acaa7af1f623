#!/bin/bash
# toravix-array: a sequence of SGI frames converted by toravix as a Slurm job
# array, one array task per chunk of frames, each chunk converted by one
# `toravix --batch=-` fed on a pipe (the frame step, toravix-frames).
# Each output goes beside its input, or into the --outdir folder, with the extension
# replaced: frame_0001.sgi becomes frame_0001.uyvy. `cmake --install` and the Debian
# package put this script in bin/ as toravix-array, and the frame step every task
# runs, toravix-frames, in libexec/toravix/ (man toravix-array).
#
# Run the script itself to submit it; it works out the array from the number of
# frames and submits itself with sbatch (inside an array task, where Slurm sets
# SLURM_ARRAY_TASK_ID, it converts that task's chunk):
#
#   toravix-array [options] <horz> <vert> <frames.txt>
#   toravix-array [options] <horz> <vert> <pattern> <first> <last>
#   toravix-array --help | --version
#
#   frames.txt     one input path per line (blank lines are skipped; the last line
#                  counts with or without its newline); two frames whose outputs
#                  are one name or one file (a/f.sgi and b/f.sgi with --outdir,
#                  f.sgi and ./f.rgb, an output left as a link to another's) are
#                  refused before anything runs (toravix-frames)
#   pattern        a printf pattern for the frame number, e.g. shot/frame_%04d.sgi,
#                  with <first> and <last> the first and last frame numbers; the
#                  first missing frame of the range is refused before anything runs
#   --format=F     toravix's output format, uyvy (the default) or v210, given to
#                  every toravix; the outputs are named .uyvy or .v210
#   --matrix=M     toravix's matrix, bt709 (the default), bt601 or bt2020, likewise
#   --chunk=N      frames per array task (default 600, see below); give the same N
#                  again when resubmitting
#   --outdir=DIR   the outputs go into DIR (relative: to the submitting folder),
#                  under their inputs' names, made with its parents when missing;
#                  the frames' folders are only read
#   --resume       a frame whose output is already whole (a regular file of
#                  2 x horz x vert bytes not older than the frame, at the output's
#                  time resolution, as toravix-frames says) is skipped
#   other options  go to sbatch, one word each: --partition=farm, --time=1:00:00,
#                  --array=3,7 (only those tasks), --wait (return when all are done,
#                  then count the outputs: "toravix-array: <m> of <n> frames have
#                  no output", two frames with one output file, and status 1 for
#                  either)
#
# Relative paths are taken from the folder the job is submitted from, which must be
# the same shared folder on every node, as must the frames; so must toravix: the
# TORAVIX variable names it (default: toravix on PATH) and is passed to the job with
# the rest of the environment; and so must toravix-frames, at the path it has on the
# submitting machine (the same package on every node). Each task writes its log to
# toravix-<job>_<task>.log in the submitting folder.
#
# Progress: squeue -h -r -j 1234 | wc -l counts the tasks of job 1234 still
# waiting or running; each task that got through its chunk has its end line (below)
# in its log: grep -h '^toravix-array: task ' toravix-1234_*.log | wc -l.
#
# Failures. A frame that does not convert leaves no output: its toravix line goes
# to the task's log, followed by "toravix-array: <frame> failed (toravix exited
# with status 255)"; the task goes on with the rest of its chunk. An older file at
# the output name is removed only where toravix would have replaced it; a
# write-protected frame or an image stays, and the line says so (toravix-frames).
# Every task ends its log with "toravix-array: task <n>: <c> converted, <s>
# skipped, <k> failed", and exits with status 1 when k is not 0, so that Slurm
# records the task as FAILED (and sbatch --wait exits with 1). A task stopped by a
# signal (scancel, its time limit: SIGTERM) ends the running toravix, whose frame
# stays whole or untouched, ends its log with "..., <r> not reached (stopped by
# SIGTERM)" and exits with 128 + the signal's number.
#
# Finishing a run, however it ended: the same command again with --resume. Every
# task runs, and converts only the frames that have no whole output:
#
#   toravix-array --resume 1920 1080 frames.txt
#
# Or resubmit only the failed tasks, with the same frames and the --chunk the first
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
# short sequence over more CPUs. Unlike toravix-parallel's, the default does not
# shrink for a short sequence: an array's size costs nothing, the submission does
# not know how many CPUs its tasks will find, and a task's 2.9 s is paid in its slot
# whatever it holds (48 UHD frames are 1.7 s of frames), so only that cost sets it.
#
#SBATCH --job-name=toravix
#SBATCH --output=toravix-%A_%a.log
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1

chunk=600
version=@PROJECT_VERSION@
toravix=${TORAVIX:-toravix}
usage="toravix-array [options] <horz> <vert> {<frames.txt> | <pattern> <first> <last>}"

fail() {
    echo "toravix-array: $1" >&2
    exit 2
}

help() {
    cat <<EOF
usage: $usage
Submits a Slurm job array that converts a sequence of SGI frames with toravix, a
chunk of frames a task.
  frames.txt      one input path a line
  pattern         a printf pattern of the frame number (shot/frame_%04d.sgi), with
                  the first and the last number
  --format=F      toravix's output format: uyvy (the default) or v210
  --matrix=M      toravix's matrix: bt709 (the default), bt601 or bt2020
  --chunk=N       frames a task (default 600)
  --outdir=DIR    the outputs go into DIR, not beside their inputs
  --resume        skip the frames whose output is already whole
  --help          this text
  --version       the version
Other options go to sbatch, one word each (--partition=farm, --array=3,7, --wait).
EOF
}

sbatch_options=()
array_given=no
wait_given=no
resume=no
outdir=
step=
tv_options=()
while [ "$#" -gt 0 ]; do
    case $1 in
        --help) help; exit 0 ;;
        --version) echo "toravix-array $version"; exit 0 ;;
        --chunk=*) chunk=${1#--chunk=} ;;
        --outdir=*) outdir=${1#--outdir=} ;;
        # toravix's own, given to every toravix (the outputs named by the format).
        --format=uyvy | --format=v210 | --matrix=?*) tv_options+=("$1") ;;
        --format=*) fail "$1: the format is uyvy or v210" ;;
        --resume) resume=yes ;;
        # The frame step as the submitting machine found it (a task runs a copy of
        # this script in Slurm's spool folder, with nothing beside it).
        --step=*) step=${1#--step=} ;;
        --array=* | -a?*) array_given=yes; sbatch_options+=("$1") ;;
        --wait | -W) wait_given=yes; sbatch_options+=("$1") ;;
        -*) sbatch_options+=("$1") ;;
        *) break ;;
    esac
    shift
done
case $chunk in
    '' | *[!0-9]* | 0*) fail "--chunk=$chunk: the chunk must be a whole number above 0" ;;
esac
[ "$#" -eq 3 ] || [ "$#" -eq 5 ] || fail "usage: $usage"
horz=$1
vert=$2

# The frame step: beside this script, or in libexec/ once installed. A task runs a
# copy of this script in Slurm's spool folder, with nothing beside it, and is given
# the step the submitting machine found (--step).
if [ -z "$step" ]; then
    [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || fail "no frame step: submit with toravix-array, not with sbatch"
    here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
    step=$here/toravix-frames
    [ -x "$step" ] || step=$(realpath -m "$here/../libexec/toravix/toravix-frames")
fi
[ -x "$step" ] || fail "cannot find the frame step toravix-frames beside $0 or in ../libexec/toravix/"
# toravix's options, judged by toravix (its line, then status 2) before anything is
# submitted.
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] && [ "${#tv_options[@]}" -gt 0 ]; then
    "$toravix" "${tv_options[@]}" --output-bytes 2 2 >/dev/null || exit 2
fi
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] && [ -n "$outdir" ]; then
    # Made, parents too, and absolute, as the submission passes it to the tasks.
    if ! [ -d "$outdir" ] && ! answer=$(mkdir -p -- "$outdir" 2>&1); then
        fail "--outdir=$outdir: cannot make the folder: ${answer##*: }"
    fi
    dir=$(cd -- "$outdir" 2>/dev/null && pwd) || fail "--outdir=$outdir: no such folder"
    outdir=$dir
fi
task=${SLURM_ARRAY_TASK_ID:-}
if [ -n "$task" ]; then
    # An array task: the frame step takes its chunk from the sequence by the task's
    # number (a pattern's numbers computed, a list read to its chunk), as the
    # submission checked it.
    case $task in *[!0-9]*) fail "array task $task is not a number" ;; esac
    step_options=(--name=toravix-array --unit="task $task" --part="$task/$chunk" "${tv_options[@]}")
    [ "$resume" = no ] || step_options+=(--resume)
    [ -z "$outdir" ] || step_options+=(--outdir="$outdir")
    exec "$step" "${step_options[@]}" -- "$toravix" "$@"
fi

# The sizes and the frames checked, and the frames listed, by the frame step, into
# a file of its own (a sequence of any length, no memory that grows with it): it
# refuses a pattern's missing frame, or one output file for two frames, before
# anything is submitted.
list0=$(mktemp "${TMPDIR:-/tmp}/toravix-array.XXXXXX") || fail "cannot make a file in ${TMPDIR:-/tmp}"
trap 'rm -f -- "$list0"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
"$step" --frames "${tv_options[@]}" ${outdir:+"--outdir=$outdir"} --name=toravix-array -- "$@" >"$list0" || exit 2
count=$(tr -cd '\0' <"$list0" | wc -c)

# Submit this script, one task per chunk, unless the caller chose the tasks with
# --array, with the frame step's path and an absolute --outdir (a task starts in
# the submitting folder, so the list's relative path holds as it is).
task_options=(--chunk="$chunk" --step="$step" "${tv_options[@]}")
[ "$resume" = no ] || task_options+=(--resume)
[ -z "$outdir" ] || task_options+=(--outdir="$outdir")
if [ "$array_given" = no ]; then
    sbatch_options+=("--array=0-$(((count + chunk - 1) / chunk - 1))")
fi
if [ "$wait_given" = no ]; then
    rm -f -- "$list0"
    trap - EXIT
    exec sbatch "${sbatch_options[@]}" "${BASH_SOURCE[0]}" "${task_options[@]}" "$@"
fi
# With --wait, the end: every frame of the sequence counted, as toravix-parallel
# counts them: a run that exits with 0 has them all, each with an output file of
# its own (two names a case-insensitive folder takes for one file are told only
# now).
sbatch "${sbatch_options[@]}" "${BASH_SOURCE[0]}" "${task_options[@]}" "$@"
status=$?
if ! "$step" --check "${tv_options[@]}" ${outdir:+"--outdir=$outdir"} --name=toravix-array -- "$horz" "$vert" "$list0"; then
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
