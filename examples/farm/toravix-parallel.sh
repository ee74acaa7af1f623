#!/bin/bash
# toravix-parallel: a sequence of SGI frames converted by toravix on the hosts of
# an ssh login file, through GNU parallel, a chunk of frames per job, one frame
# after another in each job. Each output goes beside its input with the extension
# replaced: frame_0001.sgi becomes frame_0001.uyvy. `cmake --install` and the
# Debian package put this script in bin/ as toravix-parallel.
#
#   toravix-parallel [options] <horz> <vert> <frames.txt>
#   toravix-parallel [options] <horz> <vert> <pattern> <first> <last>
#   toravix-parallel [options] --retry-failed
#
#   frames.txt     one input path per line (blank lines are skipped)
#   pattern        a printf pattern for the frame number, e.g. shot/frame_%04d.sgi,
#                  with <first> and <last> the first and last frame numbers
#   --chunk=N      frames per job (default 120, see below)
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
#                  --joblog=toravix-parallel.joblog
#                                      one line per job: host, times, exit value,
#                                      and the command with its frames
#                  e.g. --slf=farm.hosts, --halt=soon,fail=1, --bar
#
# Progress: --bar (or --eta) shows on standard error how many of the jobs, each a
# chunk of frames, are done, and --eta the time left; the joblog gains a line as
# each job ends (wc -l toravix-parallel.joblog, less its heading line).
#
# TORAVIX names the program on the hosts (default: toravix on their PATH); every
# host must have the same toravix. The hosts need ssh logins without a password
# and perl (GNU parallel's remote end); parallel itself is only needed here. Keep
# the hosts' ssh options in ~/.ssh/config or in --ssh=..., not in the login file:
# --retry-failed needs the joblog's host column to be one word.
#
# Failures. A frame that does not convert leaves no output: its toravix line comes
# out on standard error, followed by "toravix-parallel: <frame> failed (toravix
# exited with status 255)"; the job goes on with the rest of its chunk and exits
# with status 1, which the joblog records. Without --halt every frame that can be
# converted is, and parallel exits with the number of jobs that failed (101 for
# more than 100); --halt=soon,fail=1 starts no new job after the first failure,
# lets the running ones finish and exits with 1. A host that cannot be reached
# fails its jobs with status 255.
#
# Redoing the failures: the joblog holds each job's command, so once the frames
# or the hosts are fixed, run again from the same folder with the same options and
# --retry-failed: the jobs that failed run again, the others are left alone, and
# the joblog records the new outcome.
#
#   toravix-parallel --slf=farm.hosts --retry-failed
#
# The chunk. Each job costs about 0.6 s of its slot on top of its frames, ssh's
# login and the remote shell (measured over loopback by bench/farm_cost.sh),
# against 15 ms for a 1080p frame. 120 frames keep that cost under a quarter of a
# job at 1080p (1.8 s of frames) and near a tenth at UHD (5.4 s); a smaller chunk
# gives a finer retry, a larger one wastes less.

chunk=120
toravix=${TORAVIX:-toravix}

fail() {
    echo "toravix-parallel: $1" >&2
    exit 2
}

parallel_options=(--workdir="$PWD" --joblog=toravix-parallel.joblog)
hosts_given=no
retry=no
while [ "$#" -gt 0 ]; do
    case $1 in
        --chunk=*) chunk=${1#--chunk=} ;;
        --retry-failed) retry=yes ;;
        # Its value as a word of its own would be taken for <horz>.
        --slf | --sshloginfile | --sshlogin | -S)
            fail "$1 takes its value in the same word: --slf=farm.hosts, --sshlogin=4/render01, -S4/render01" ;;
        --slf=- | --sshloginfile=-)
            fail "$1: parallel's standard input carries the frames; name a host file" ;;
        --slf=* | --sshloginfile=* | --sshlogin=* | -S?*)
            hosts_given=yes
            parallel_options+=("$1")
            ;;
        -*) parallel_options+=("$1") ;;
        *) break ;;
    esac
    shift
done
# The caller's hosts replace the default list; parallel would use both.
[ "$hosts_given" = yes ] || parallel_options=(--slf=nodes "${parallel_options[@]}")

if [ "$retry" = yes ]; then
    [ "$#" -eq 0 ] || fail "--retry-failed takes its frames from the joblog, not from arguments"
    exec parallel "${parallel_options[@]}" --retry-failed
fi

case $chunk in
    '' | *[!0-9]* | 0*) fail "--chunk=$chunk: the chunk must be a whole number above 0" ;;
esac
list=
pattern=
case $# in
    3) list=$3 ;;
    5) pattern=$3 first=$4 last=$5 ;;
    *) fail "usage: toravix-parallel [options] <horz> <vert> {<frames.txt> | <pattern> <first> <last>}" ;;
esac
horz=$1
vert=$2

if [ -n "$list" ]; then
    if [ ! -f "$list" ] || [ ! -r "$list" ]; then fail "cannot read the frame list $list"; fi
else
    for n in "$first" "$last"; do
        case $n in '' | *[!0-9]*) fail "frame numbers $first and $last are not two whole numbers" ;; esac
    done
    first=$((10#$first)) last=$((10#$last))
    [ "$first" -le "$last" ] || fail "the first frame $first comes after the last $last"
    # shellcheck disable=SC2059 # the pattern is the format by design
    [ "$(printf "$pattern" 1)" != "$(printf "$pattern" 2)" ] ||
        fail "the pattern $pattern has no place for the frame number (%d, %04d)"
fi

frames() {
    if [ -n "$list" ]; then
        cat -- "$list"
    else
        local i
        for ((i = first; i <= last; i++)); do
            # shellcheck disable=SC2059
            printf "$pattern\n" "$i"
        done
    fi
}

# What a job runs on its host, under sh: toravix, the sizes, then the chunk's
# frames as its arguments. A failed run leaves an older output of its frame as it
# was; that is removed, so that a frame of an earlier run cannot pass for this one
# (unless it names the input itself, which toravix refuses before touching it). Joined into
# one line: the joblog keeps each command on one line, and --retry-failed runs it
# from there.
read -r -d '' step <<'EOF'
t=$1 w=$2 h=$3; shift 3; n=0;
for f in "$@"; do
    [ -n "$f" ] || continue;
    b=${f##*/};
    if [ "${b%.*}" != "$b" ]; then o=${f%.*}.uyvy; else o=$f.uyvy; fi;
    "$t" "$w" "$h" "$f" "$o" </dev/null && continue;
    s=$?;
    [ "$o" -ef "$f" ] || rm -f -- "$o";
    echo "toravix-parallel: $f failed (toravix exited with status $s)" >&2;
    n=$((n + 1));
done;
[ "$n" -eq 0 ]
EOF
step=$(printf '%s\n' "$step" | sed 's/^ *//' | paste -sd' ' -)

# -q passes every word as it stands through ssh and the remote shell; -n adds up to
# a chunk of frames, one a line of standard input, to each job.
frames | parallel "${parallel_options[@]}" -q -n "$chunk" \
    sh -c "$step" sh "$toravix" "$horz" "$vert"
