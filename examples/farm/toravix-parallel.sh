#!/bin/bash
# toravix-parallel: a sequence of SGI frames converted by toravix on the hosts of
# an ssh login file, through GNU parallel, a chunk of frames per job, one frame
# after another in each job. Each output goes beside its input, or into the
# --outdir folder, with the extension replaced: frame_0001.sgi becomes
# frame_0001.uyvy. `cmake --install` and the Debian package put this script in
# bin/ as toravix-parallel, and the frame step that every job runs,
# toravix-frames, in libexec/toravix/ (man toravix-parallel).
#
#   toravix-parallel [options] <horz> <vert> <frames.txt>
#   toravix-parallel [options] <horz> <vert> <pattern> <first> <last>
#   toravix-parallel [options] --retry-failed
#   toravix-parallel --help | --version
#
#   frames.txt     one input path per line (blank lines are skipped; the last line
#                  counts with or without its newline); two frames with one output
#                  name (a/f.sgi and b/f.sgi with --outdir, f.sgi and f.rgb) are
#                  refused before anything runs
#   pattern        a printf pattern for the frame number, e.g. shot/frame_%04d.sgi,
#                  with <first> and <last> the first and last frame numbers
#   --chunk=N      frames per job (default 120, see below)
#   --outdir=DIR   the outputs go into DIR (relative: to the current folder), under
#                  their inputs' names; the frames' folders are only read
#   --resume       a frame whose output is already whole (a regular file of
#                  2 x horz x vert bytes, newer than the frame) is skipped
#   --retry-failed finishes the run of the joblog: every job that failed or never
#                  started runs again, with --resume
#   other options  go to parallel, one word each (--slf=farm.hosts, not
#                  --slf farm.hosts), after these defaults:
#                  --slf=nodes         the hosts, one ssh login a line, each with
#                                      its number of jobs: 16/render01 (parallel
#                                      looks in the current folder, then in
#                                      ~/.parallel/); only when the options name
#                                      no hosts: --slf=FILE, --sshloginfile=FILE,
#                                      --sshlogin=LOGIN or -SLOGIN replace it
#                                      (not --slf=-: standard input carries the
#                                      frames)
#                  --workdir=$PWD      the shared folder, at the same path on every
#                                      host: relative frame paths start there
#                  --joblog="toravix-parallel.joblog"
#                                      one line per job: host, times, exit value,
#                                      and the command with its frames; beside it,
#                                      <joblog>.run records the run's sizes, chunk,
#                                      --outdir and frames for --retry-failed
#                  e.g. --slf=farm.hosts, --halt=soon,fail=1, --bar
#
# Progress: --bar (or --eta) shows on standard error how many of the jobs, each a
# chunk of frames, are done, and --eta the time left; the joblog gains a line as
# each job ends, and each job prints "toravix-parallel: job <n>: <c> converted, <s>
# skipped, <k> failed" on standard output.
#
# TORAVIX names the program on the hosts (default: toravix on their PATH); every
# host must have the same toravix, and toravix-frames at the path it has here (the
# same package, or the same source tree in the shared folder). The hosts need ssh
# logins without a password and perl (GNU parallel's remote end); parallel itself
# is only needed here.
#
# Failures. A frame that does not convert leaves no output: its toravix line comes
# out on standard error, followed by "toravix-parallel: <frame> failed (toravix
# exited with status 255)"; the job goes on with the rest of its chunk and exits
# with status 1, which the joblog records. An older file at the output name is
# removed only where toravix would have replaced it; a write-protected frame or an
# image stays, and the line says so (toravix-frames). Without --halt every frame
# that can be converted is, and the status is parallel's: the number of jobs that
# failed (101 for more than 100); --halt=soon,fail=1 starts no new job after the
# first failure, lets the running ones finish and exits with 1. A host that cannot
# be reached fails its jobs with status 255.
#
# The end. Once parallel is done, the outputs are counted here (the shared folder
# has the same path on this machine): when any frame has no whole output the run
# says "toravix-parallel: <m> of <n> frames have no output" and never exits with
# 0. Ctrl-C, SIGTERM or SIGHUP stops the run: parallel ends its jobs, the running
# toravix processes end with them (every frame whole or untouched), and the status
# is not 0.
#
# Finishing a run: once the frames or the hosts are fixed, or after an
# interruption, run again from the same folder with the same parallel options and
# --retry-failed. It takes the frames from <joblog>.run, runs every job that failed
# or never started, each with --resume (frames already whole are not converted
# again), and the joblog records the new outcome:
#
#   toravix-parallel --slf=farm.hosts --retry-failed
#
# The same command with --resume instead runs every job again, skipping the frames
# that are whole: for a run whose joblog is gone, or with other frames.
#
# The chunk. Each job costs about 0.6 s of its slot on top of its frames, ssh's
# login and the remote shell (measured over loopback by bench/farm_cost.sh),
# against 15 ms for a 1080p frame. 120 frames keep that cost under a quarter of a
# job at 1080p (1.8 s of frames) and near a tenth at UHD (5.4 s); a smaller chunk
# gives a finer retry, a larger one wastes less.

version=@PROJECT_VERSION@
chunk=120
toravix=${TORAVIX:-toravix}
usage="toravix-parallel [options] <horz> <vert> {<frames.txt> | <pattern> <first> <last>}"

fail() {
    echo "toravix-parallel: $1" >&2
    exit 2
}

help() {
    cat <<EOF
usage: $usage
       toravix-parallel [options] --retry-failed
Converts a sequence of SGI frames with toravix on the hosts of an ssh login file,
through GNU parallel, a chunk of frames a job.
  frames.txt      one input path a line
  pattern         a printf pattern of the frame number (shot/frame_%04d.sgi), with
                  the first and the last number
  --chunk=N       frames a job (default 120)
  --outdir=DIR    the outputs go into DIR, not beside their inputs
  --resume        skip the frames whose output is already whole
  --retry-failed  run the jobs of the last run that failed or never started
  --help          this text
  --version       the version
Other options go to parallel, one word each (--slf=farm.hosts); the defaults are
--slf=nodes, --workdir=\$PWD and --joblog=toravix-parallel.joblog.
EOF
}

# The frame step: beside this script in the source tree, in libexec/ once installed.
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
step=$here/toravix-frames
[ -x "$step" ] || step=$(realpath -m "$here/../libexec/toravix/toravix-frames")

parallel_options=(--workdir="$PWD")
workdir=$PWD
joblog="toravix-parallel.joblog"
hosts_given=no
retry=no
resume=no
outdir=
given=
while [ "$#" -gt 0 ]; do
    case $1 in
        --help) help; exit 0 ;;
        --version) echo "toravix-parallel $version"; exit 0 ;;
        --chunk=*) chunk=${1#--chunk=} given+=" --chunk" ;;
        --outdir=*) outdir=${1#--outdir=} given+=" --outdir" ;;
        --resume) resume=yes given+=" --resume" ;;
        --retry-failed) retry=yes ;;
        # Its value as a word of its own would be taken for <horz>.
        --slf | --sshloginfile | --sshlogin | -S | --joblog | --workdir | --wd)
            fail "$1 takes its value in the same word: --slf=farm.hosts, --sshlogin=4/render01, -S4/render01" ;;
        --slf=- | --sshloginfile=-)
            fail "$1: parallel's standard input carries the frames; name a host file" ;;
        --slf=* | --sshloginfile=* | --sshlogin=* | -S?*)
            hosts_given=yes
            parallel_options+=("$1")
            ;;
        --joblog=*) joblog=${1#--joblog=} ;;
        --workdir=* | --wd=*)
            workdir=${1#*=}
            parallel_options+=("$1")
            ;;
        -*) parallel_options+=("$1") ;;
        *) break ;;
    esac
    shift
done
[ -x "$step" ] || fail "cannot find the frame step toravix-frames beside $0 or in ../libexec/toravix/"
# The caller's hosts replace the default list; parallel would use both.
[ "$hosts_given" = yes ] || parallel_options=(--slf=nodes "${parallel_options[@]}")
parallel_options+=(--joblog="$joblog")
record=$joblog.run

frames=()
if [ "$retry" = yes ]; then
    [ "$#" -eq 0 ] || fail "--retry-failed takes its frames from $record, not from arguments"
    [ -z "$given" ] || fail "--retry-failed takes${given} from $record, as the run it finishes had them"
    [ -f "$record" ] || fail "--retry-failed: no record of a run in $record (a run writes it beside its joblog)"
    mapfile -d '' -t saved <"$record"
    if [ "${saved[0]:-}" != "toravix-parallel run" ] || [ "${#saved[@]}" -lt 5 ]; then
        fail "$record is not a record of a toravix-parallel run"
    fi
    horz=${saved[1]} vert=${saved[2]} chunk=${saved[3]} outdir=${saved[4]}
    frames=("${saved[@]:5}")
    resume=yes
    # Jobs go by their number: those that failed run again, those never started run.
    parallel_options+=(--resume-failed)
else
    [ "$#" -eq 3 ] || [ "$#" -eq 5 ] || fail "usage: $usage"
    horz=$1
    vert=$2
    case $chunk in
        '' | *[!0-9]* | 0*) fail "--chunk=$chunk: the chunk must be a whole number above 0" ;;
    esac
    if [ -n "$outdir" ]; then
        # Absolute, as the hosts start elsewhere (--workdir).
        outdir=$(cd -- "$outdir" 2>/dev/null && pwd) || fail "--outdir=$outdir: no such folder"
    fi
    # These go into every job's command, where parallel would replace a {...} in
    # them ({}, {.}, {#}, {= perl =}) with something else; the frames are safe.
    for word in "$outdir" "$toravix" "$step"; do
        case $word in *'{'*'}'*) fail "$word: a name with {...} in it would be changed by parallel" ;; esac
    done
    # The sizes and the frames checked, and the frames listed, by the frame step.
    mapfile -d '' -t frames < <("$step" --frames ${outdir:+"--outdir=$outdir"} --name=toravix-parallel "$@")
    # The step ends a whole list with an empty path; without it the step has
    # said why it failed (or was killed).
    [ "${#frames[@]}" -gt 0 ] && [ -z "${frames[-1]}" ] || exit 2
    unset 'frames[-1]'
    # What --retry-failed needs to give every job the frames it had: written whole
    # before the first job starts.
    tmp=$(mktemp "$record.XXXXXX") || fail "cannot write $record"
    if ! printf '%s\0' "toravix-parallel run" "$horz" "$vert" "$chunk" "$outdir" "${frames[@]}" >"$tmp" ||
        ! mv -f -- "$tmp" "$record"; then
        rm -f -- "$tmp"
        fail "cannot write $record"
    fi
fi

# What a job runs on its host: the step, then its chunk of frames in place of {}.
# -q passes every word as it stands through ssh and the remote shell; -0 -n takes
# up to a chunk of frames, each ended by a NUL byte, from standard input.
command=("$step" --name=toravix-parallel "--unit=job {#}")
[ "$resume" = no ] || command+=(--resume)
[ -z "$outdir" ] || command+=(--outdir="$outdir")
command+=("$toravix" "$horz" "$vert" {})
printf '%s\0' "${frames[@]}" | parallel "${parallel_options[@]}" -0 -q -n "$chunk" "${command[@]}" &
parallel_pid=$!
# parallel, in the background, gets the signals through these: it ends its jobs.
signal=
trap 'signal=130; kill -INT "$parallel_pid" 2>/dev/null' INT
trap 'signal=143; kill -TERM "$parallel_pid" 2>/dev/null' TERM
trap 'signal=129; kill -TERM "$parallel_pid" 2>/dev/null' HUP
while :; do
    wait "$parallel_pid"
    status=$?
    kill -0 "$parallel_pid" 2>/dev/null || break
done
[ "$status" -ne 0 ] || status=${signal:-0}
# parallel ends a remote job by closing its ssh; the job's host notices within a
# second (parallel's remote end looks for its lost parent at most a second apart)
# and only then sends the job SIGHUP. Until that has happened a toravix there may
# still finish its frame, so the count below waits for it.
[ -z "$signal" ] || sleep 1.5

# Every frame of the sequence, whatever parallel says: a run that exits with 0 has
# them all.
if ! missing=$(cd -- "$workdir" && printf '%s\0' "${frames[@]}" |
    "$step" --check ${outdir:+"--outdir=$outdir"} --name=toravix-parallel "$horz" "$vert"); then
    echo "toravix-parallel: cannot count the outputs in $workdir" >&2
    [ "$status" -ne 0 ] || status=1
elif [ "$missing" -gt 0 ]; then
    echo "toravix-parallel: $missing of ${#frames[@]} frames have no output" >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
