#!/bin/bash
# The Slurm recipe, examples/farm/toravix-array.sbatch, on a single-node Slurm
# cluster of the test's own (munged, slurmctld and slurmd on loopback, all in a
# temporary folder): a seven-frame sequence with a cut frame and an RLE frame, two
# frames a task, submitted through the script with sbatch --wait (a printf pattern
# first, a list of paths for the resubmission), which counts the outputs at the
# end. Against toravix
# run by hand on the same frames: every frame that converts by hand converts to the
# same bytes, every other one fails its task (FAILED in Slurm's record, status 1,
# its toravix line and the recipe's line in the task's log) and leaves no output,
# and nothing else is written. Then the failed tasks, taken from the logs as the
# script's comment shows, are resubmitted with the cut frame repaired.
#
#   test_slurm.sh <toravix-array.sbatch> <toravix> <make_frame> <bars.sgi>
#
# Exits 77 (skipped) when Slurm or munge is missing, when not run as root (slurmd
# starts the jobs), or when the daemons cannot have a host name of their own.
set -u
PATH=$PATH:/usr/sbin:/sbin
for prog in sbatch squeue sinfo scancel slurmctld slurmd munged; do
    command -v "$prog" >/dev/null 2>&1 || { echo "$prog not installed (slurm-wlm, munge): skipped"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "slurmd must run as root to start jobs: skipped"; exit 77; }

recipe=$(realpath "$1")
toravix=$(realpath "$2")
make_frame=$(realpath "$3")
bars=$(realpath "$4")
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source=daemons.sh
. "$here/daemons.sh"
# shellcheck source=sequence.sh
. "$here/sequence.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_slurm_XXXXXX") || exit 1
cleanup() {
    slurm_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# munged wants the folders above its socket searchable by all.
chmod 711 "$work"
mkdir "$work/cluster" "$work/shot 1" "$work/ref" "$work/jobs"
shot="$work/shot 1"
chunk=2
tasks=$(((${#frames[@]} + chunk - 1) / chunk))

make_sequence "$shot" "$make_frame" "$bars" || exit 1
direct_runs "$shot" "$work/ref" "$toravix" "$shot/"
for name in "${frames[@]}"; do
    echo "$shot/$name"
done >"$work/jobs/frames.txt"

slurm_start "$work/cluster" 4
case $? in
    0) ;;
    2) echo "skipped"; exit 77 ;;
    *) exit 1 ;;
esac

# submit <arguments...>: the recipe from the jobs folder, waiting for the tasks;
# sets $status and $job.
submit() {
    (cd "$work/jobs" && TORAVIX=$toravix bash "$recipe" --wait --chunk="$chunk" "$@") \
        >"$work/sbatch.out" 2>&1
    status=$?
    job=$(sed -n 's/^Submitted batch job \([0-9][0-9]*\)$/\1/p' "$work/sbatch.out")
    [ -n "$job" ] || { echo "sbatch: $(cat "$work/sbatch.out")"; exit 1; }
}

# check_tasks <what> <tasks...>: each task's log, its end line, and its state in
# Slurm's record of finished jobs, from the frames that failed by hand; nothing
# else in the jobs folder. Sets $want_failed to the failed tasks, comma-separated.
check_tasks() {
    local what=$1 task i name log state any want_logs got_logs want n want_line want_state
    shift
    want_failed=
    any=0
    want_logs=(frames.txt)
    for task in "$@"; do
        log="$work/jobs/toravix-${job}_$task.log"
        want_logs+=("$(basename "$log")")
        n=0
        for ((i = task * chunk; i < (task + 1) * chunk && i < ${#frames[@]}; i++)); do
            name=${frames[i]}
            if [ "$(cat "$work/ref/$name.status")" -ne 0 ]; then
                check_logged "$work/ref" "$shot/" toravix-array "$name" "$log"
                n=$((n + 1))
            fi
        done
        want_line="toravix-array: task $task: $((i - task * chunk - n)) converted, 0 skipped, $n failed"
        if [ "$n" -gt 0 ]; then
            want_state="JobState=FAILED ExitCode=1:0"
            want_failed+=${want_failed:+,}$task
            any=1
        else
            want_state="JobState=COMPLETED ExitCode=0:0"
        fi
        if [ "$(tail -n 1 "$log" 2>/dev/null)" != "$want_line" ]; then
            failure "$what: task $task" "the log ends '$(tail -n 1 "$log" 2>/dev/null)', want '$want_line'"
        else
            pass
        fi
        state=$(grep " ArrayJobId=$job ArrayTaskId=$task " "$work/cluster/jobcomp.txt" |
            sed 's/.* \(JobState=[A-Z_]*\) .* \(ExitCode=[0-9:]*\).*/\1 \2/')
        if [ "$state" != "$want_state" ]; then
            failure "$what: task $task" "Slurm recorded '$state', want '$want_state'"
        else
            pass
        fi
    done
    if [ "$status" -ne "$any" ]; then
        failure "$what" "sbatch --wait exited with $status, want $any: $(cat "$work/sbatch.out")"
    else
        pass
    fi
    got_logs=$(listing "$work/jobs")
    want=$(printf '%s\n' "${want_logs[@]}" | sort | paste -sd' ' -)
    if [ "$got_logs" != "$want" ]; then
        failure "$what" "the jobs folder holds '$got_logs', want '$want'"
    else
        pass
    fi
}

# The whole sequence, as a pattern: the script works out the array, one task per
# two frames.
submit "$W" "$H" "$shot/frame_%04d.sgi" "$first" "$last"
check_tasks "first run" $(seq 0 $((tasks - 1)))
check_frames "$shot" "$work/ref" "first run"
# With --wait, the end: the outputs counted once the tasks are done.
if ! grep -Fxq "toravix-array: 1 of ${#frames[@]} frames have no output" "$work/sbatch.out"; then
    failure "first run: the count" "no count of the frames without output in '$(cat "$work/sbatch.out")'"
else
    pass
fi
first_job=$job

# Resubmitting the failed tasks, found in the logs, with the cut frame repaired and
# the same frames given as a list: only those tasks run again, over the same
# frames, and nothing else changes.
found=$(sed -n 's/^toravix-array: task \([0-9]*\): .*, [1-9][0-9]* failed$/\1/p' \
    "$work/jobs/toravix-${first_job}"_*.log | sort -n | paste -sd, -)
if [ "$found" != "$want_failed" ]; then
    failure "failed tasks" "the logs give '$found', want '$want_failed'"
else
    pass
fi
repair_cut_frame "$shot" "$work/ref" "$toravix" "$shot/" "$make_frame" || exit 1
rm -f "$work/jobs/toravix-${first_job}"_*.log
submit --array="$found" "$W" "$H" frames.txt
IFS=, read -ra again <<<"$found"
check_tasks "resubmitted" "${again[@]}"
check_frames "$shot" "$work/ref" "resubmitted"

# Refused before anything is submitted: a range with a missing frame, one output
# file for two frames' names, an output folder that cannot be made (named). The
# words, each ended by ; (an option first), |, the line (standard output and
# error).
printf '%s\n' "$shot/frame_0101.sgi" "$shot/./frame_0101.rgb" >"$work/dotted"
refused_first=(
    "$shot/frame_%04d.sgi;101;200;|the frame $shot/frame_0108.sgi is missing (the range is 101 to 200)"
    "../dotted;|$shot/frame_0101.sgi and $shot/./frame_0101.rgb have the same output: $shot/frame_0101.uyvy and $shot/./frame_0101.uyvy are one file"
    "--outdir=../dotted/out;../dotted;|--outdir=../dotted/out: cannot make the folder: Not a directory"
)
before=$(listing "$work/jobs")
for row in "${refused_first[@]}"; do
    IFS='|' read -r words want <<<"$row"
    IFS=';' read -ra words <<<"$words"
    options=(--wait)
    [[ ${words[0]} != --* ]] || { options+=("${words[0]}"); words=("${words[@]:1}"); }
    (cd "$work/jobs" && TORAVIX=$toravix bash "$recipe" "${options[@]}" "$W" "$H" "${words[@]}") >"$work/sbatch.out" 2>&1
    status=$?
    if [ "$status" -ne 2 ] || [ "$(cat "$work/sbatch.out")" != "toravix-array: $want" ] ||
        [ "$(listing "$work/jobs")" != "$before" ]; then
        failure "refused first: ${words[*]}" "status $status, '$(cat "$work/sbatch.out")', the jobs folder '$(listing "$work/jobs")'"
    else
        pass
    fi
done

# A pattern that begins with '-' is a name, submitted and converted as any.
mkdir "$work/dash"
cp "$bars" "$work/dash/-s_1.sgi" && cp "$bars" "$work/dash/-s_2.sgi" &&
    "$toravix" "$W" "$H" "$bars" "$work/bars.uyvy" || exit 1
(cd "$work/dash" && TORAVIX=$toravix bash "$recipe" --wait --chunk=1 "$W" "$H" -s_%d.sgi 1 2) \
    >"$work/sbatch.out" 2>&1
status=$?
if [ "$status" -ne 0 ] || ! cmp -s "$work/dash/-s_1.uyvy" "$work/bars.uyvy" ||
    ! cmp -s "$work/dash/-s_2.uyvy" "$work/bars.uyvy"; then
    failure "-s_%d.sgi" "status $status: $(cat "$work/sbatch.out" "$work/dash"/*.log 2>/dev/null)"
else
    pass
fi

# Interrupted part way: six whole frames in a folder the job only reads, listed by
# paths relative to the submitting folder in a list without its final newline,
# two a task, through a toravix that waits 1 s before each frame, into --outdir=out
# (relative: in the submitting folder, which the recipe makes); SIGINT to the tasks once two frames are whole. Then
# the same command with --resume: every frame right, the finished ones not
# converted again, each task's log counting them as skipped.
mkdir "$work/parts" "$work/parts_ref" "$work/parts_jobs"
make_parts "$work/parts" "$work/parts_ref" "$make_frame" "$toravix" || exit 1
make_slow "$work/slow" "$toravix" 1 || exit 1
chmod 555 "$work/parts"
printf '../parts/%s\n' "${parts[@]}" | head -c -1 >"$work/parts_jobs/list"
(cd "$work/parts_jobs" && TORAVIX=$work/slow exec bash "$recipe" --wait --chunk=2 --outdir=out \
    "$W" "$H" list) >"$work/sbatch.out" 2>&1 &
bg=$!
wait_parts "$work/parts_jobs/out" 2 || failure "interrupted" "no two outputs: $(cat "$work/sbatch.out")"
job=$(sed -n 's/^Submitted batch job \([0-9][0-9]*\)$/\1/p' "$work/sbatch.out")
scancel --signal=INT --batch "$job"
wait "$bg"
status=$?
cat "$work/parts_jobs"/toravix-*.log >"$work/parts.log" 2>/dev/null
check_interrupted "interrupted task" "$work/parts_jobs/out" "$work/parts_ref" "$status" "$work/parts.log"
[ "$(listing "$work/parts")" = "${parts[*]}" ] ||
    failure "interrupted task" "the frames' folder holds '$(listing "$work/parts")'"
rm -f "$work/parts_jobs"/toravix-*.log
(cd "$work/parts_jobs" && TORAVIX=$toravix bash "$recipe" --wait --chunk=2 --outdir=out --resume \
    "$W" "$H" list) >"$work/sbatch.out" 2>&1
status=$?
check_finished "--resume" "$work/parts_jobs/out" "$work/parts_ref"
skipped=$(sed -n 's/^toravix-array: task [0-9]*: [0-9]* converted, \([0-9]*\) skipped, 0 failed$/\1/p' \
    "$work/parts_jobs"/toravix-*.log | paste -sd+ -)
if [ "$status" -ne 0 ] || [ "$((skipped))" -ne "$(grep -c . <<<"$done_parts")" ]; then
    failure "--resume" "status $status, $((skipped)) skipped, want $(grep -c . <<<"$done_parts"): $(cat "$work/sbatch.out" "$work/parts_jobs"/toravix-*.log)"
else
    pass
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
