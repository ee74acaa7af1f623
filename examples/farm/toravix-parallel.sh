#!/bin/bash
# toravix-parallel: a sequence of SGI frames converted by toravix on the hosts of
# an ssh login file, through GNU parallel, a chunk of frames per job, each chunk
# converted by one `toravix --batch=-` fed on a pipe (the frame step). Each output goes beside its input, or into the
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
#   --chunk=N      frames per job (default: four jobs a job slot, at most 120; for
#                  jobs run here, see default_chunk)
#   --outdir=DIR   the outputs go into DIR (relative: to the current folder), under
#                  their inputs' names, made with its parents when missing; the
#                  joblog and its record go there too unless --joblog is given; the
#                  frames' folders and the current one are only read
#   --resume       a frame whose output is already whole (a regular file of
#                  2 x horz x vert bytes not older than the frame, at the output's
#                  time resolution, as toravix-frames says) is skipped
#   --retry-failed finishes the run of the joblog: every job that failed or never
#                  started runs again, with --resume (with the run's --outdir, which
#                  then only says where the joblog is)
#   --bar          on standard error, the frames done of the sequence's, counted
#                  from each job's end line as the job ends (parallel's own bar
#                  would count jobs, and show a job's frames as its text)
#   other options  go to parallel, one word each (--slf=farm.hosts, not
#                  --slf farm.hosts), after these defaults:
#                  --slf=nodes         the hosts, one ssh login a line, each with
#                                      its number of jobs: 16/render01 (parallel
#                                      looks in the current folder, then in
#                                      ~/.parallel/); only when the options name
#                                      no hosts: --slf=FILE, --sshloginfile=FILE,
#                                      --sshlogin=LOGIN or -SLOGIN replace it
#                                      (not --slf=-: standard input carries the
#                                      frames); and only when there is such a
#                                      file: without one the jobs run here, one
#                                      a CPU, as parallel runs them
#                  --workdir=$PWD      the shared folder, at the same path on every
#                                      host: relative frame paths start there
#                  --joblog="toravix-parallel.joblog"
#                                      (in the --outdir folder when there is
#                                      one) one line per job: host, times, exit value,
#                                      and the command with its frames; beside it,
#                                      <joblog>.run records the run's sizes, chunk,
#                                      --outdir and frames for --retry-failed
#                  e.g. --slf=farm.hosts, --halt=soon,fail=1, --eta
#
# Progress: --bar shows on standard error how many of the frames are done, a job's
# worth at a time (on a terminal one line redrawn, elsewhere a line a job), and
# parallel's --eta the time left by jobs; the joblog gains a line as each job ends, and each job prints "toravix-parallel: job <n>: <c> converted, <s>
# skipped, <k> failed" on standard output.
#
# This machine's jobs alone (no host option and no nodes file, or only logins of
# this machine: -S:, -S15/:), with no option that only parallel knows, run
# without parallel: the frame step runs them itself (its --local), with the same
# lines, joblog and count, and parallel need not be installed. TORAVIX_RUNNER=
# parallel has parallel run them anyway; =here refuses a run that needs it.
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
# 0, nor when two frames' outputs turned out to be one file. Ctrl-C, SIGTERM or
# SIGHUP stops the run: parallel starts no more jobs, each running job stops (its
# toravix ended, every frame whole or untouched) and ends its output with "...,
# <r> not reached (stopped by SIGINT)", and the status is not 0; a second signal
# ends parallel and its jobs at once. The stop reaches the jobs through
# <joblog>.stop beside the joblog, which the run makes empty and removes again.
#
# Finishing a run: once the frames or the hosts are fixed, or after an
# interruption, run again from the same folder with the same parallel options (and
# --outdir) and --retry-failed. It takes the frames from <joblog>.run, runs every
# job that failed or never started, each with --resume (frames already whole are
# not converted again), and the joblog records the new outcome:
#
#   toravix-parallel --slf=farm.hosts --retry-failed
#
# The same command with --resume instead runs every job again, skipping the frames
# that are whole: for a run whose joblog is gone, or with other frames.
#
# The chunk. By default every job slot gets four jobs, so that no slot idles while
# another has a long job left (48 UHD frames on 15 slots are 48 jobs, not one), and
# a job at most 120 frames: chunk = min(120, ceil(frames / (slots x 4))). The slots
# are what parallel runs at once: on each host one job a CPU, or --jobs=N, +N, -N
# or N% of its CPUs; a host's CPUs are the N of its login N/host, or this
# machine's count where it gives none (parallel asks a remote host itself; the
# farm's hosts are taken to be alike). Each job over ssh costs about 0.6 s of its
# slot on top of its frames, ssh's login and the remote shell (measured over
# loopback by bench/farm_cost.sh), against 15 ms for a 1080p frame. 120 frames keep
# that cost under a quarter of a job at 1080p (1.8 s of frames) and near a tenth at
# UHD (5.4 s); a smaller chunk gives a finer retry, a larger one wastes less.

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
  --format=F      toravix's output format: uyvy (the default) or v210; the
                  outputs are named .uyvy or .v210
  --matrix=M      toravix's matrix: bt709 (the default), bt601 or bt2020
  --chunk=N       frames a job (default: four jobs a job slot, at most 120;
                  here, by the frames' size: man toravix-parallel)
  --outdir=DIR    the outputs go into DIR, not beside their inputs
  --resume        skip the frames whose output is already whole
  --retry-failed  run the jobs of the last run that failed or never started
  --bar           the frames done, on standard error
  --help          this text
  --version       the version
Other options go to parallel, one word each (--slf=farm.hosts); the defaults are
--slf=nodes (without a nodes file: this machine, one job a CPU), --workdir=\$PWD
and --joblog=toravix-parallel.joblog (in the --outdir folder when there is one).
Jobs of this machine alone run without parallel (TORAVIX_RUNNER=parallel: with it).
EOF
}

# The frame step: beside this script in the source tree, in libexec/ once installed.
# (No command for it where the script is not a link: a run here costs little else.)
here=${BASH_SOURCE[0]}
[ ! -L "$here" ] || here=$(realpath -- "$here")
case $here in */*) here=${here%/*} ;; *) here=. ;; esac
step=$here/toravix-frames
[ -x "$step" ] || step=$here/../libexec/toravix/toravix-frames

parallel_options=(--workdir="$PWD")
workdir=$PWD
joblog=
hosts_given=no
logins=()
login_files=()
jobs=
bar=no
retry=no
resume=no
outdir=
given=
parallel_only=no
tv_options=()
while [ "$#" -gt 0 ]; do
    case $1 in
        --help) help; exit 0 ;;
        --version) echo "toravix-parallel $version"; exit 0 ;;
        --chunk=*) chunk=${1#--chunk=} given+=" --chunk" ;;
        # toravix's own: each toravix is given them; the record keeps them.
        --format=* | --matrix=*)
            case $1 in
                --format=uyvy | --format=v210 | --matrix=*) ;;
                *) fail "$1: the format is uyvy or v210" ;;
            esac
            tv_options+=("$1")
            given+=" ${1%%=*}"
            ;;
        --outdir=*) outdir=${1#--outdir=} ;;
        --resume) resume=yes given+=" --resume" ;;
        --retry-failed) retry=yes ;;
        # Its value as a word of its own would be taken for <horz>.
        --slf | --sshloginfile | --sshlogin | -S | --joblog | --workdir | --wd)
            fail "$1 takes its value in the same word: --slf=farm.hosts, --sshlogin=4/render01, -S4/render01" ;;
        --slf=- | --sshloginfile=-)
            fail "$1: parallel's standard input carries the frames; name a host file" ;;
        --slf=* | --sshloginfile=*)
            hosts_given=yes
            login_files+=("${1#*=}")
            parallel_options+=("$1")
            ;;
        --sshlogin=* | -S?*)
            hosts_given=yes
            case $1 in -S*) logins+=("${1#-S}") ;; *) logins+=("${1#*=}") ;; esac
            parallel_options+=("$1")
            ;;
        --jobs=* | --max-procs=* | -j?* | -P?*)
            case $1 in --*) jobs=${1#*=} ;; *) jobs=${1:2} ;; esac
            parallel_options+=("$1")
            ;;
        # Frames, not jobs: parallel's own bar would count jobs, and show a job's
        # frames as its text.
        --bar) bar=yes ;;
        --joblog=*) joblog=${1#--joblog=} ;;
        --workdir=* | --wd=*)
            workdir=${1#*=}
            parallel_options+=("$1")
            ;;
        -*)
            parallel_only=yes
            parallel_options+=("$1")
            ;;
        *) break ;;
    esac
    shift
done
[ -x "$step" ] || fail "cannot find the frame step toravix-frames beside $0 or in ../libexec/toravix/"
# toravix's options, judged by toravix (its line, then status 2) before anything runs.
if [ "${#tv_options[@]}" -gt 0 ]; then
    "$toravix" "${tv_options[@]}" --output-bytes 2 2 >/dev/null || exit 2
fi

# slf_path <name>: the login file parallel reads for --slf=<name>: the name as it
# stands when it is readable, else the name in parallel's first configuration
# folder that exists ($PARALLEL_HOME, $XDG_CONFIG_HOME/parallel, each of
# $XDG_CONFIG_DIRS/parallel, ~/.parallel); "." and ".." are its shorthands. Status
# 1 when there is none.
slf_path() {
    local dir dirs=() IFS=:
    case $1 in
        .) path=/etc/parallel/sshloginfile ;;
        ..) path= ;;
        *) path=$1 ;;
    esac
    [ -z "$path" ] || ! [ -r "$path" ] || return 0
    # shellcheck disable=SC2206 # a colon-separated list, split on purpose
    dirs=("${PARALLEL_HOME-}" "${XDG_CONFIG_HOME:+$XDG_CONFIG_HOME/parallel}" ${XDG_CONFIG_DIRS-})
    for ((i = 2; i < ${#dirs[@]}; i++)); do dirs[i]=${dirs[i]:+${dirs[i]}/parallel}; done
    dirs+=("${HOME-}/.parallel")
    for dir in "${dirs[@]}"; do
        if [ -z "$dir" ] || ! [ -d "$dir" ]; then continue; fi
        case $1 in ..) path=$dir/sshloginfile ;; .) return 1 ;; *) path=$dir/$1 ;; esac
        [ -r "$path" ]
        return
    done
    return 1
}

# default_chunk <sequence>: sets chunk so that every job slot gets several jobs
# (four, where the sequence is long enough), at most the default: the slots are the
# jobs parallel runs at once on each host (--jobs=N, +N, -N or N% of its CPUs, else
# one a CPU), a host's CPUs the N of its login N/host, or this machine's count
# where the login gives none (parallel asks a remote host; the farm's hosts are
# taken to be alike). A sequence that does not pass the frame step's checks keeps
# the default; the step refuses it.
default_chunk() {
    local n frames=0
    if [ "$#" -eq 3 ]; then
        [ -f "$3" ] && [ -r "$3" ] || return 0
        frames=$(LC_ALL=C grep -c . -- "$3")
    elif [[ $4 =~ ^[0-9]+$ && $5 =~ ^[0-9]+$ ]]; then
        frames=$((10#$5 - 10#$4 + 1))
    fi
    [ "$frames" -gt 0 ] || return 0
    slots
    n=$(((frames + 4 * slots - 1) / (4 * slots)))
    if [ "$runner" = here ] && [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ ]] && [ "$1$2" != 00 ]; then
        # A job here costs its process's start and some of the one process that
        # starts them all: a slot's first job takes at least 64 million pixels
        # (eight UHD frames, about a quarter of a second), or all its share of the
        # sequence. The chunk is then the smallest whose last round leaves the
        # busiest slot at most an eighth more frames than the fewest any split
        # gives it (ceil(frames / slots)): 1000 UHD frames on 15 slots are 125 jobs
        # of 8.
        local pixels=$((10#$1 * 10#$2)) least most ideal c span best=0 best_span=0
        # span_of <c>: span, the frames the busiest slot converts in jobs of c frames
        # (their rounds on the slots, c frames each).
        span_of() { span=$(((((frames + $1 - 1) / $1 + slots - 1) / slots) * $1)); }
        [ "$pixels" -gt 0 ] || pixels=1
        least=$(((64000000 + pixels - 1) / pixels))
        most=$(((frames + slots - 1) / slots))
        ideal=$most
        [ "$least" -le "$most" ] || least=$most
        # (No job takes more than the default's most, 120 frames.)
        [ "$most" -le "$chunk" ] || most=$chunk
        for ((c = least; c <= most; c++)); do
            span_of "$c"
            if [ $((8 * span)) -le $((9 * ideal)) ]; then best=$c; break; fi
            if [ "$best" -eq 0 ] || [ "$span" -lt "$best_span" ]; then best=$c best_span=$span; fi
        done
        n=$least
        [ "$best" -eq 0 ] || n=$best
        # Where that leaves a slot without a first job (48 UHD frames in 12 jobs of 4
        # on 15 slots), the chunk is the one of least span, the smallest of them, of
        # those whose jobs fill every slot: a slot that ends early takes the next
        # job, so one frame a job there.
        if [ "$frames" -ge "$slots" ] && [ $(((frames + n - 1) / n)) -lt "$slots" ]; then
            best=0
            for ((c = 1; (frames + c - 1) / c >= slots; c++)); do
                span_of "$c"
                if [ "$best" -eq 0 ] || [ "$span" -lt "$best_span" ]; then best=$c best_span=$span; fi
            done
            n=$best
        fi
    fi
    [ "$n" -ge "$chunk" ] || chunk=$n
}

# cpus_here: this machine's CPUs that the run may use (its affinity, as nproc
# counts them), without a command.
cpus_here() {
    local status='' list part a b
    if [ -n "${cpus_counted-}" ]; then cpus=$cpus_counted; return; fi
    cpus=0
    # Read whole: a line at a time costs a millisecond here.
    IFS= read -r -d '' status </proc/self/status 2>/dev/null
    if [[ $status =~ Cpus_allowed_list:([^$'\n']*) ]]; then
        list=${BASH_REMATCH[1]}
        list=${list//[[:space:]]/}
        IFS=, read -ra parts <<<"$list"
        for part in "${parts[@]}"; do
            [[ $part =~ ^([0-9]+)(-([0-9]+))?$ ]] || { cpus=0; break; }
            a=${BASH_REMATCH[1]} b=${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}
            cpus=$((cpus + 10#$b - 10#$a + 1))
        done
    fi
    [ "$cpus" -gt 0 ] || cpus=$(nproc 2>/dev/null) || cpus=1
    cpus_counted=$cpus
}

# slots: sets slots, the jobs run at once on all the hosts together (see
# default_chunk).
slots() {
    local all=() parts login line here n cpus f
    cpus_here
    here=$cpus
    slots=0
    for login in "${logins[@]}"; do
        IFS=, read -ra parts <<<"$login"
        all+=("${parts[@]}")
    done
    for f in "${login_files[@]}"; do
        slf_path "$f" || continue
        while IFS= read -r line || [ -n "$line" ]; do
            [[ ! $line =~ ^[[:space:]]*(#.*)?$ ]] || continue
            IFS=, read -ra parts <<<"$line"
            all+=("${parts[@]}")
        done <"$path"
    done
    [ "${#all[@]}" -gt 0 ] || all=(:)
    for login in "${all[@]}"; do
        [ -n "$login" ] || continue
        cpus=$here
        [[ ! $login =~ ^[[:space:]]*([0-9]+)/ ]] || cpus=$((10#${BASH_REMATCH[1]}))
        n=$cpus
        if [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
            n=$((10#$jobs))
        elif [[ $jobs =~ ^\+([0-9]+)$ ]]; then
            n=$((cpus + 10#${BASH_REMATCH[1]}))
        elif [[ $jobs =~ ^-([0-9]+)$ ]]; then
            n=$((cpus - 10#${BASH_REMATCH[1]}))
        elif [[ $jobs =~ ^([0-9]+)%$ ]]; then
            n=$((cpus * 10#${BASH_REMATCH[1]} / 100))
        fi
        [ "$n" -ge 1 ] || n=1
        slots=$((slots + n))
    done
}

# The caller's hosts replace the default list; parallel would use both. Without
# them and without a nodes file where parallel would look for it, parallel runs
# the jobs here, one a CPU, as it does when no host is named.
if [ "$hosts_given" = no ] && slf_path nodes; then
    parallel_options=(--slf=nodes "${parallel_options[@]}")
    login_files=(nodes)
fi

# Jobs that only this machine runs (no host option or nodes file, or only logins
# of this machine: -S:, -S15/:), with no option that only parallel knows, run
# without it (the frame step's --local): the same jobs, lines, joblog and end,
# without parallel's own cost (0.1 s to start and some milliseconds a job, more
# than a sequence of small frames takes to convert). TORAVIX_RUNNER=parallel has
# parallel run them anyway; =here refuses a run that needs parallel.
# all_here: whether every login names this machine (":" or "N/:", as -S: and
# -S15/: do), and no login file is given.
all_here() {
    local login parts part
    [ "${#login_files[@]}" -eq 0 ] || return 1
    for login in "${logins[@]}"; do
        IFS=, read -ra parts <<<"$login"
        for part in "${parts[@]}"; do
            [[ $part =~ ^([0-9]+/)?:$ ]] || return 1
        done
    done
}
case ${TORAVIX_RUNNER-} in
    '' | here)
        runner=here
        if ! all_here || [ "$parallel_only" = yes ]; then
            [ -z "${TORAVIX_RUNNER-}" ] ||
                fail "TORAVIX_RUNNER=here: hosts and parallel's own options need parallel"
            runner=parallel
        fi
        ;;
    parallel) runner=parallel ;;
    *) fail "TORAVIX_RUNNER=$TORAVIX_RUNNER: the runner is here or parallel" ;;
esac

# The hosts run the step by the path it has here.
[ "$runner" = here ] || step=$(realpath -m -- "$step")

# here_args <step arguments>: the arguments of the run handed to the frame step,
# which lists, runs and counts it here, in here_args. The step is then read into
# this shell (". step"), as exec would run it but for a shell's start: it sets
# every variable it reads, and ends the process.
here_args() {
    slots
    case $joblog in /*) ;; *) joblog=$PWD/$joblog ;; esac
    here_args=(--local="$slots" --chunk="$chunk" --joblog="$joblog" --workdir="$workdir" "${tv_options[@]}")
    [ "$resume" = no ] || here_args+=(--resume)
    [ "$bar" = no ] || here_args+=(--bar)
    [ -z "$outdir" ] || here_args+=(--outdir="$outdir")
    here_args+=(--name=toravix-parallel "$@")
}

if [ -n "$outdir" ]; then
    # A name parallel would rewrite is refused before anything is made (below).
    case $outdir in
        /*) dir=$outdir ;;
        *) dir=$PWD/$outdir ;;
    esac
    case $dir in *'{'*'}'*) fail "$dir: a name with {...} in it would be changed by parallel" ;; esac
    # Absolute, as the hosts start elsewhere (--workdir); made, parents too, for a
    # run (a finished run's folder is only looked for).
    if [ "$retry" = no ] && ! [ -d "$outdir" ] && ! answer=$(mkdir -p -- "$outdir" 2>&1); then
        fail "--outdir=$outdir: cannot make the folder: ${answer##*: }"
    fi
    dir=$(cd -- "$outdir" 2>/dev/null && pwd) || fail "--outdir=$outdir: no such folder"
    outdir=$dir
fi
# The joblog, its record and the stop file go where the outputs go: a render folder
# that is only read is enough.
[ -n "$joblog" ] || joblog=${outdir:+$outdir/}toravix-parallel.joblog
parallel_options+=(--joblog="$joblog")
record=$joblog.run

if [ "$retry" = yes ]; then
    [ "$#" -eq 0 ] || fail "--retry-failed takes its frames from $record, not from arguments"
    [ -z "$given" ] || fail "--retry-failed takes${given} from $record, as the run it finishes had them"
    [ -f "$record" ] || fail "--retry-failed: no record of a run in $record (a run writes it beside its joblog)"
    # The record's head; its frames go to parallel and to the count from the file.
    magic=
    given_outdir=$outdir
    { IFS= read -r -d '' magic && IFS= read -r -d '' horz && IFS= read -r -d '' vert &&
        IFS= read -r -d '' chunk && IFS= read -r -d '' outdir; } <"$record"
    # The magic line, then toravix's options of the run, a word each.
    read -ra words <<<"$magic"
    [ "${words[0]-} ${words[1]-}" = "toravix-parallel run" ] ||
        fail "$record is not a record of a toravix-parallel run"
    for word in "${words[@]:2}"; do
        case $word in
            --format=* | --matrix=*) tv_options+=("$word") ;;
            *) fail "$record is not a record of a toravix-parallel run" ;;
        esac
    done
    # --outdir only says where the run's joblog is.
    [ -z "$given_outdir" ] || [ "$given_outdir" = "$outdir" ] ||
        fail "--retry-failed: the run of $record had --outdir=${outdir:-(none)}"
    resume=yes
    if [ "$runner" = here ]; then
        here_args --retry-failed -- "$toravix" "$horz" "$vert"
        # shellcheck source=/dev/null # a program of its own, read as exec would run it
        . "$step" "${here_args[@]}"
    fi
    # Jobs go by their number: those that failed run again, those never started run.
    parallel_options+=(--resume-failed)
else
    [ "$#" -eq 3 ] || [ "$#" -eq 5 ] || fail "usage: $usage"
    horz=$1
    vert=$2
    case $chunk in
        '' | *[!0-9]* | 0*) fail "--chunk=$chunk: the chunk must be a whole number above 0" ;;
    esac
    [[ $given == *--chunk* ]] || default_chunk "$@"
    if [ "$runner" = here ]; then
        here_args -- "$toravix" "$@"
        # shellcheck source=/dev/null # a program of its own, read as exec would run it
        . "$step" "${here_args[@]}"
    fi
    # These go into every job's command, where parallel would replace a {...} in
    # them ({}, {.}, {#}, {= perl =}) with something else; the frames are safe.
    for word in "$outdir" "$toravix" "$step"; do
        case $word in *'{'*'}'*) fail "$word: a name with {...} in it would be changed by parallel" ;; esac
    done
    # What --retry-failed needs to give every job the frames it had, written whole
    # before the first job starts: the sizes, the chunk, --outdir, then the frames
    # as the frame step lists them. The step checks the sizes and the sequence as it
    # lists it (a missing frame of a pattern, one output file for two frames) and
    # says why it refuses; the record is kept only once it has said nothing.
    tmp=$(mktemp "$record.XXXXXX") || fail "cannot write $record"
    trap 'rm -f -- ${tmp:+"$tmp"}; exit 130' INT
    trap 'rm -f -- ${tmp:+"$tmp"}; exit 143' TERM
    trap 'rm -f -- ${tmp:+"$tmp"}; exit 129' HUP
    if ! printf '%s\0' "toravix-parallel run${tv_options[*]:+ }${tv_options[*]}" "$horz" "$vert" "$chunk" "$outdir" >"$tmp"; then
        rm -f -- "$tmp"
        fail "cannot write $record"
    fi
    if ! "$step" --frames "${tv_options[@]}" ${outdir:+"--outdir=$outdir"} --workdir="$workdir" --name=toravix-parallel -- "$@" >>"$tmp"; then
        rm -f -- "$tmp"
        exit 2
    fi
    if ! mv -f -- "$tmp" "$record"; then
        rm -f -- "$tmp"
        fail "cannot write $record"
    fi
    # The record is in place; these traps stand until the run's own replace them.
    # Not `trap -`: for a signal ignored when the script started (a job in the
    # background of a script, nohup), bash's reset would let it kill the run.
    tmp=
fi
record_path=$(realpath -m -- "$record")

# The stop file: on a signal the run writes its name there, and every job's step,
# which looks at it twice a second, stops as that signal would have stopped it,
# while parallel, told to start no more jobs, waits for them and prints what they
# said. Beside the joblog, in the shared folder, where the hosts see it; made
# empty now, so that a host's cache of what the folder holds has it already.
stopfile=$(realpath -m -- "$joblog").stop
case $stopfile in *'{'*'}'*) stopfile= ;; esac
[ -z "$stopfile" ] || : >"$stopfile" 2>/dev/null || stopfile=

# progress: parallel's output passed on, and on standard error the frames done of
# the sequence's, counted from each job's end line as the job ends (parallel prints
# a job's output when it is over): on a terminal, one line redrawn; elsewhere a line
# a job. A --retry-failed run starts from the frames of the jobs its joblog has
# done. The signals are the script's to handle: the bar reads on until parallel
# closes its output.
# shellcheck disable=SC2317 # run as the bar's process
progress() {
    trap '' INT TERM HUP
    local line total done=0 tty=no end=$'\n'
    total=$(tail -z -n +6 -- "$record" | tr -cd '\0' | wc -c)
    if [ "$retry" = yes ]; then
        done=$(awk -F '\t' -v c="$chunk" -v n="$total" 'NR > 1 && $7 == 0 && $8 == 0 && !seen[$1]++ {
            s = n - ($1 - 1) * c; d += s < c ? s : c } END { print d + 0 }' "$joblog" 2>/dev/null) || done=0
    fi
    if [ -t 2 ]; then tty=yes end=; fi
    bar_line() {
        [ "$tty" = no ] || printf '\r' >&2
        printf 'toravix-parallel: %d of %d frames done (%d%%)%s' "$done" "$total" \
            $((total ? 100 * done / total : 100)) "$end" >&2
    }
    bar_line
    local re='^toravix-parallel: job [0-9]+: ([0-9]+) converted, ([0-9]+) skipped, ([0-9]+) failed'
    while IFS= read -r line; do
        [ "$tty" = no ] || printf '\r\033[K' >&2
        printf '%s\n' "$line"
        [[ $line =~ $re ]] || continue
        done=$((done + BASH_REMATCH[1] + BASH_REMATCH[2] + BASH_REMATCH[3]))
        bar_line
    done
    [ "$tty" = no ] || printf '\n' >&2
}

# What a job runs on its host: the step, then its chunk of frames in place of {}.
# -q passes every word as it stands through ssh and the remote shell; -0 -n takes
# up to a chunk of frames, each ended by a NUL byte, from standard input.
command=("$step" "${tv_options[@]}" --name=toravix-parallel "--unit=job {#}")
[ "$resume" = no ] || command+=(--resume)
[ -z "$outdir" ] || command+=(--outdir="$outdir")
[ -z "$stopfile" ] || command+=(--stop="$stopfile")
command+=(-- "$toravix" "$horz" "$vert" {})
# parallel in a process group of its own: a Ctrl-C at the terminal reaches this
# script alone, which stops the jobs as above. parallel itself, given SIGINT or
# SIGTERM, ends its jobs without printing their output (their end lines with it),
# and ends a remote job by closing its ssh, through which the job's line would
# have come.
# With --bar, parallel's output goes through the bar (fd 5), else straight out.
progress_pid=
if [ "$bar" = yes ]; then
    exec 5> >(progress)
    progress_pid=$!
else
    exec 5>&1
fi
tail -z -n +6 -- "$record" 5>&- |
    perl -e 'setpgrp(0, 0); exec { $ARGV[0] } @ARGV or die "toravix-parallel: cannot run $ARGV[0]: $!\n"' \
        parallel "${parallel_options[@]}" -0 -q -n "$chunk" "${command[@]}" >&5 5>&- &
parallel_pid=$!
exec 5>&-
signal=
hard=no
# stop_jobs <signal> <status>: the first signal stops the jobs through the stop
# file and tells parallel (SIGHUP) to start no more; a second one, or a run with
# no stop file, ends parallel at once (SIGTERM), jobs and all.
# shellcheck disable=SC2317 # run by the traps below
stop_jobs() {
    if [ -z "$signal" ] && [ -n "$stopfile" ] && printf '%s\n' "$1" >"$stopfile" 2>/dev/null; then
        signal=$2
        kill -HUP "$parallel_pid" 2>/dev/null
        return
    fi
    signal=${signal:-$2}
    hard=yes
    kill -TERM "$parallel_pid" 2>/dev/null
}
trap 'stop_jobs INT 130' INT
trap 'stop_jobs TERM 143' TERM
trap 'stop_jobs HUP 129' HUP
while :; do
    wait "$parallel_pid"
    status=$?
    kill -0 "$parallel_pid" 2>/dev/null || break
done
# The bar's last jobs' lines.
[ -z "$progress_pid" ] || wait "$progress_pid"
[ "$status" -ne 0 ] || status=${signal:-0}
# parallel ends a remote job by closing its ssh; the job's host notices within a
# second (parallel's remote end looks for its lost parent at most a second apart)
# and only then sends the job SIGHUP. Until that has happened a toravix there may
# still finish its frame, so the count below waits for it.
[ "$hard" = no ] || sleep 1.5
[ -z "$stopfile" ] || rm -f -- "$stopfile"

# Every frame of the sequence, whatever parallel says: a run that exits with 0 has
# them all, each with an output file of its own.
if ! (cd -- "$workdir" 2>/dev/null || {
    echo "toravix-parallel: cannot count the outputs in $workdir" >&2
    exit 1
}
exec "$step" --check "${tv_options[@]}" ${outdir:+"--outdir=$outdir"} --skip=5 --name=toravix-parallel -- "$horz" "$vert" "$record_path"); then
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
