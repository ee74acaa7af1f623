#!/bin/bash
# The GNU parallel recipe, examples/farm/toravix-parallel.sh, through --sshlogin
# against an sshd of the test's own (127.0.0.1, a free port, a host key and a user
# key made here): a seven-frame sequence with a cut frame and an RLE frame, given
# as a pattern relative to the shared folder (--workdir), two frames a job.
# Against toravix run by hand on the same frames: every frame that converts by
# hand converts to the same bytes, every other one fails its job (exit value 1 in
# the joblog, parallel's status the number of failed jobs, its toravix line and the
# recipe's line on standard error) and leaves no output, and nothing else is
# written. The hosts come from a login file of the caller's (--slf=farm.hosts),
# not the default nodes, and every job runs there. Then --retry-failed, with the
# cut frame repaired, runs only the failed jobs again. Last, the choice of hosts:
# a host file or a login of the caller's replaces the default list (nodes, which
# names a second alias of the same sshd, so the joblog shows where each job ran),
# the default serves when none is given, and a host option split over two words is
# refused. Then the sequences refused before any job (one output file for two
# frames however it is spelled, a range's missing frame), names that begin with '-'
# or hold a newline, make's rule for --resume, runs stopped part way by each signal
# (each stopped job's end line kept) and finished, and outputs kept or removed
# after a failure.
#
#   test_parallel.sh <toravix-parallel.sh> <toravix> <make_frame> <bars.sgi>
#
# Exits 77 (skipped) when sshd, ssh, GNU parallel or perl is missing.
set -u
PATH=$PATH:/usr/sbin:/sbin
for prog in sshd ssh ssh-keygen parallel perl; do
    command -v "$prog" >/dev/null 2>&1 ||
        { echo "$prog not installed (openssh-server, openssh-client, parallel, perl): skipped"; exit 77; }
done
parallel --version 2>/dev/null | grep -q '^GNU parallel' || { echo "parallel is not GNU parallel: skipped"; exit 77; }

recipe=$(realpath "$1")
toravix=$(realpath "$2")
make_frame=$(realpath "$3")
bars=$(realpath "$4")
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source=daemons.sh
. "$here/daemons.sh"
# shellcheck source=sequence.sh
. "$here/sequence.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_parallel_XXXXXX") || exit 1
cleanup() {
    sshd_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
mkdir "$work/sshd" "$work/shot 1" "$work/ref" "$work/run" "$work/home"
shot="$work/shot 1"
chunk=2

make_sequence "$shot" "$make_frame" "$bars" || exit 1
direct_runs "$shot" "$work/ref" "$toravix" ""
sshd_start "$work/sshd" || exit 1
# decoynode: the same sshd under another name, which only the joblog's host column
# tells apart from farmnode.
sed -n 's/^Host farmnode$/Host decoynode/; /^Host decoynode$/,$p' "$work/sshd/ssh_config" \
    >"$work/sshd/decoy" && cat "$work/sshd/decoy" >>"$work/sshd/ssh_config" || exit 1
# The host's ssh options go into --ssh, not into the login file: --retry-failed
# reads the joblog, whose host column must be one word.
echo "4/farmnode" >"$work/run/farm.hosts"

# recipe <run folder> <arguments...>: the recipe from the run folder, with the
# test's ssh options, shared folder ($shared, the shot unless set) and joblog
# ($jlog, --joblog=joblog unless set, none when set empty); parallel
# keeps its own files under a HOME of the test's. The toravix is $use (toravix
# unless set). SIGINT is at its default, as in a shell at a terminal, unless
# $int_start says otherwise (--ignore-signal=INT: as a job in the background of a
# script, or under nohup, starts). Sets $status; standard error in
# $work/stderr. With recipe_bg, the recipe runs in the background, its pid in $bg;
# with $session set, in a session of its own, whose process group is $bg, as a
# terminal's Ctrl-C finds a command (to every process of the group).
recipe_bg() {
    local run=$1 jl=("${jlog---joblog=joblog}")
    [ -n "${jl[0]}" ] || jl=()
    shift
    (cd "$run" && HOME=$work/home TORAVIX=${use:-$toravix} exec ${session:+setsid} env "${int_start:---default-signal=INT}" bash "$recipe" \
        --ssh="ssh -F $work/sshd/ssh_config" --workdir="${shared:-$shot}" "${jl[@]}" "$@") \
        >"$work/stdout" 2>"$work/stderr" &
    bg=$!
}
recipe() {
    recipe_bg "$@"
    wait "$bg"
    status=$?
}

# check_hosts <what> <joblog lines> <host>: every job ran on <host>.
check_hosts() {
    local hosts
    hosts=$(printf '%s\n' "$2" | cut -f 2 | sort -u | paste -sd' ' -)
    if [ "$hosts" != "$3" ]; then
        failure "$1: hosts" "the jobs ran on '$hosts', want '$3' only"
    else
        pass
    fi
}

# check_jobs <what> <first joblog line> <jobs...>: the joblog's lines from the
# given one on are one per job, each with the exit value its frames call for and
# run on farmnode; parallel's status is the number of failed jobs; each failed
# frame is on standard error. Sets $failed_jobs.
check_jobs() {
    local what=$1 from=$2 job i n name line want_exit got_exit lines
    shift 2
    failed_jobs=0
    lines=$(tail -n +"$from" "$work/run/joblog")
    if [ "$(printf '%s\n' "$lines" | grep -c .)" -ne "$#" ]; then
        failure "$what: joblog" "$# jobs expected, the joblog has '$lines'"
    else
        pass
    fi
    check_hosts "$what" "$lines" farmnode
    for job in "$@"; do
        n=0
        for ((i = (job - 1) * chunk; i < job * chunk && i < ${#frames[@]}; i++)); do
            name=${frames[i]}
            if [ "$(cat "$work/ref/$name.status")" -ne 0 ]; then
                check_logged "$work/ref" "" toravix-parallel "$name" "$work/stderr"
                n=$((n + 1))
            fi
        done
        want_exit=0
        [ "$n" -eq 0 ] || { want_exit=1; failed_jobs=$((failed_jobs + 1)); }
        # Seq, Host, Starttime, JobRuntime, Send, Receive, Exitval, Signal, Command
        line=$(printf '%s\n' "$lines" | awk -F'\t' -v seq="$job" '$1 == seq')
        got_exit=$(printf '%s\n' "$line" | cut -f 7)
        if [ "$got_exit" != "$want_exit" ] || [ "$(printf '%s\n' "$line" | cut -f 8)" != 0 ]; then
            failure "$what: job $job" "the joblog has '$line', want exit value $want_exit"
        else
            pass
        fi
    done
    if [ "$status" -ne "$failed_jobs" ]; then
        failure "$what" "parallel exited with $status, want $failed_jobs: $(cat "$work/stderr")"
    else
        pass
    fi
    if [ "$(listing "$work/run")" != "farm.hosts joblog joblog.run" ]; then
        failure "$what" "the run folder holds '$(listing "$work/run")', want 'farm.hosts joblog joblog.run'"
    else
        pass
    fi
}

# The whole sequence, as a pattern: four jobs of two frames (the last of one), on
# the hosts of farm.hosts, as the README gives it (there is no nodes file).
recipe "$work/run" --slf=farm.hosts --chunk="$chunk" "$W" "$H" frame_%04d.sgi "$first" "$last"
check_jobs "first run" 2 1 2 3 4
check_frames "$shot" "$work/ref" "first run"

# The failed jobs again, from the joblog, with the cut frame repaired: only those
# run, and nothing else changes.
retry=$(tail -n +2 "$work/run/joblog" | awk -F'\t' '$7 != 0 { print $1 }' | sort -n)
repair_cut_frame "$shot" "$work/ref" "$toravix" "" "$make_frame" || exit 1
recipe "$work/run" --slf=farm.hosts --retry-failed
# shellcheck disable=SC2086 # one job number a word
check_jobs "retried" $((2 + 4)) $retry
check_frames "$shot" "$work/ref" "retried"

# Where the jobs go, in a run folder of its own each: the options, the host every
# job must run on, and whether the folder has a nodes file. nodes names decoynode,
# one.hosts farmnode, one job slot each, and two jobs of one frame: a recipe that
# sent jobs to both lists would start one on each host at once. Without a host
# option or a nodes file the jobs run here (the joblog's host ":"). --bar shows on
# standard error the frames done, not the jobs nor their frames' names.
host_cases=(
    "host file|--slf=one.hosts|farmnode|nodes"
    "host file, long name|--sshloginfile=one.hosts|farmnode|nodes"
    "login|--sshlogin=1/farmnode|farmnode|nodes"
    "login, short option|-S1/farmnode|farmnode|nodes"
    "default list, with --bar|--bar|decoynode|nodes"
    "no host option, no nodes file||:|"
)
i=0
for row in "${host_cases[@]}"; do
    IFS='|' read -r what option want nodes <<<"$row"
    i=$((i + 1))
    mkdir "$work/hosts$i"
    [ -z "$nodes" ] || echo 1/decoynode >"$work/hosts$i/nodes"
    echo 1/farmnode >"$work/hosts$i/one.hosts"
    recipe "$work/hosts$i" ${option:+"$option"} --chunk=1 "$W" "$H" frame_%04d.sgi "$first" $((first + 1))
    lines=$(tail -n +2 "$work/hosts$i/joblog" 2>/dev/null)
    if [ "$status" -ne 0 ] || [ "$(printf '%s\n' "$lines" | awk -F'\t' '$7 == 0' | wc -l)" -ne 2 ]; then
        failure "$what" "status $status, joblog '$lines', stderr '$(cat "$work/stderr")'"
        continue
    fi
    check_hosts "$what" "$lines" "$want"
    if [ "$option" = --bar ]; then
        want_bar=$(printf 'toravix-parallel: %s of 2 frames done (%s%%)\n' 0 0 1 50 2 100)
        if [ "$(cat "$work/stderr")" != "$want_bar" ]; then
            failure "$what" "standard error '$(cat "$work/stderr")', want '$want_bar'"
        fi
    fi
done
check_frames "$shot" "$work/ref" "host lists"

# The default chunk keeps every job slot busy, four jobs a slot where the sequence
# is long enough, and at most 120 frames a job: the slots are the hosts' jobs at
# once (N/host, --jobs); the jobs are the joblog's. The options, |, the sizes and
# the sequence, |, the jobs. many.txt lists 600 frames of 2 x 2 in a folder of
# their own.
mkdir "$work/chunks" "$work/many"
cp "$work/run/farm.hosts" "$work/chunks/" || exit 1
"$make_frame" 2 2 1 "$work/many/m.sgi" || exit 1
for ((i = 1; i <= 600; i++)); do
    ln "$work/many/m.sgi" "$work/many/m_$i.sgi" || exit 1
    echo "$work/many/m_$i.sgi"
done >"$work/chunks/many.txt"
rm -f "$work/many/m.sgi"
chunk_cases=(
    "-S2/farmnode|$W $H frame_%04d.sgi $first $last|7"
    "--slf=farm.hosts|$W $H frame_%04d.sgi $first $last|7"
    "--slf=farm.hosts -j1|$W $H frame_%04d.sgi $first $last|4"
    "-S1/farmnode|2 2 many.txt|5"
    "-S2/farmnode --chunk=3|$W $H frame_%04d.sgi $first $last|3"
)
for row in "${chunk_cases[@]}"; do
    IFS='|' read -r options words want <<<"$row"
    read -ra options <<<"$options"
    read -ra words <<<"$words"
    rm -f "$work/chunks/joblog"
    recipe "$work/chunks" "${options[@]}" "${words[@]}"
    jobs=$(tail -n +2 "$work/chunks/joblog" 2>/dev/null | grep -c .)
    if [ "$jobs" != "$want" ]; then
        failure "chunk: ${options[*]} ${words[*]}" "$jobs jobs, want $want: status $status, stderr '$(cat "$work/stderr")'"
    else
        pass
    fi
done
check_frames "$shot" "$work/ref" "chunks"
rm -rf "$work/many"

# --outdir: a missing folder is made, parents too; the joblog and its record go
# there unless --joblog names another place, and --retry-failed with the same
# --outdir finds them. The options, |, the joblog (from the run folder), |, what
# the run folder then holds.
mkdir "$work/outdir"
cp "$work/run/farm.hosts" "$work/outdir/" || exit 1
printf '%s\n' frame_0101.sgi frame_0102.sgi >"$work/outdir/list"
outdir_cases=(
    "--outdir=o/a/b|o/a/b/toravix-parallel.joblog|farm.hosts list o"
    "--outdir=p --joblog=jl|jl|farm.hosts jl jl.run list o p"
)
jlog=
for row in "${outdir_cases[@]}"; do
    IFS='|' read -r options at want <<<"$row"
    read -ra options <<<"$options"
    recipe "$work/outdir" --slf=farm.hosts "${options[@]}" "$W" "$H" list
    bad=
    for name in frame_0101 frame_0102; do
        cmp -s "$work/outdir/${options[0]#--outdir=}/$name.uyvy" "$work/ref/$name.uyvy" || bad+=" $name"
    done
    if [ "$status" -ne 0 ] || [ -n "$bad" ] || [ ! -s "$work/outdir/$at" ] || [ ! -s "$work/outdir/$at.run" ] ||
        [ "$(listing "$work/outdir")" != "$want" ]; then
        failure "${options[*]}" "status $status, not converted:$bad, the run folder holds '$(listing "$work/outdir")', want '$want' and $at: $(cat "$work/stderr")"
        continue
    fi
    recipe "$work/outdir" --slf=farm.hosts "${options[@]}" --retry-failed
    if [ "$status" -ne 0 ] || [ -s "$work/stderr" ]; then
        failure "${options[*]} --retry-failed" "status $status: $(cat "$work/stderr")"
    else
        pass
    fi
done
unset jlog

# Options refused before parallel runs, leaving nothing behind: a host option's
# value as a word of its own (it would be taken for the width), standard input as
# the host file (it carries the frames), an output folder that cannot be made. The options, |, the line on standard error.
split="takes its value in the same word: --slf=farm.hosts, --sshlogin=4/render01, -S4/render01"
stdin="parallel's standard input carries the frames; name a host file"
refused=(
    "--slf farm.hosts|--slf $split"
    "--sshloginfile farm.hosts|--sshloginfile $split"
    "--sshlogin 1/farmnode|--sshlogin $split"
    "-S 1/farmnode|-S $split"
    "--slf=-|--slf=-: $stdin"
    "--sshloginfile=-|--sshloginfile=-: $stdin"
    "--outdir=/dev/null/out|--outdir=/dev/null/out: cannot make the folder: Not a directory"
)
mkdir "$work/refused"
for row in "${refused[@]}"; do
    IFS='|' read -r options want <<<"$row"
    read -ra options <<<"$options"
    recipe "$work/refused" "${options[@]}" "$W" "$H" frame_%04d.sgi "$first" "$last"
    want="toravix-parallel: $want"
    if [ "$status" -ne 2 ] || [ "$(cat "$work/stderr")" != "$want" ] || [ -n "$(listing "$work/refused")" ]; then
        failure "${options[*]}" "status $status, stderr '$(cat "$work/stderr")', folder '$(listing "$work/refused")'"
    else
        pass
    fi
done

# Sequences in which one output would replace another, refused before any job:
# the list, |, the line on standard error.
same=(
    "shot 1/frame_0101.sgi|frame_0101.sgi|--outdir=.|$shot/frame_0101.sgi and frame_0101.sgi have the same output $work/refused/frame_0101.uyvy"
    "frame_0101.sgi|frame_0101.rgb||frame_0101.sgi and frame_0101.rgb have the same output frame_0101.uyvy"
    "frame_0101.sgi|frame_0101.sgi||frame_0101.sgi is in the sequence twice"
)
for row in "${same[@]}"; do
    IFS='|' read -r one two option want <<<"$row"
    [ "$one" != "shot 1/frame_0101.sgi" ] || one=$shot/frame_0101.sgi
    printf '%s\n' "$one" "$two" >"$work/refused/list"
    recipe "$work/refused" ${option:+"$option"} --slf=farm.hosts "$W" "$H" list
    if [ "$status" -ne 2 ] || [ "$(cat "$work/stderr")" != "toravix-parallel: $want" ] ||
        [ "$(listing "$work/refused")" != list ]; then
        failure "same output: $one, $two" "status $status, stderr '$(cat "$work/stderr")', folder '$(listing "$work/refused")'"
    else
        pass
    fi
done

# One output file for two frames however it is spelled, a pattern's missing frame,
# and patterns that give two frames one name, refused before any job, in a folder
# of their own: s_01 .. s_03 with a link left at s_03.uyvy to s_02.uyvy (found in
# a short range output by output, in a long one by a read of the folder), t/f.sgi
# with the folder also reached through the link alias, t_1 and t_2. The words
# (a list's name: its lines below), |, the line on standard error. A mistyped
# range is refused at its first missing number, as soon as it gets there.
mkdir "$work/same" "$work/same/t" "$work/same_run"
shared=$work/same
for name in s_01 s_02 s_03 t/f t_1 t_2; do
    cp "$bars" "$work/same/$name.sgi" || exit 1
done
ln -s s_02.uyvy "$work/same/s_03.uyvy" && ln -s t "$work/same/alias" || exit 1
printf '%s\n' s_01.sgi s_03.sgi s_02.sgi >"$work/same_run/linked"
printf '%s\n' s_01.sgi ./s_01.rgb >"$work/same_run/dotted"
printf '%s\n' t/f.sgi alias/f.sgi >"$work/same_run/aliased"
cp "$work/run/farm.hosts" "$work/same_run/" || exit 1
same_listing=$(listing "$work/same")
one="have the same output:"
refused_first=(
    "s_%02d.sgi 2 3|s_02.sgi and s_03.sgi $one s_02.uyvy and s_03.uyvy are one file"
    "s_%02d.sgi 1 300|s_02.sgi and s_03.sgi $one s_02.uyvy and s_03.uyvy are one file"
    "linked|s_03.sgi and s_02.sgi $one s_03.uyvy and s_02.uyvy are one file"
    "dotted|s_01.sgi and ./s_01.rgb $one s_01.uyvy and ./s_01.uyvy are one file"
    "aliased|t/f.sgi and alias/f.sgi $one t/f.uyvy and alias/f.uyvy are one file"
    "s.%d 1 1000000000|s.1 and s.2 have the same output s.uyvy"
    "t_%d.sgi 1 1000000000|the frame t_3.sgi is missing (the range is 1 to 1000000000)"
    "t_%c.sgi 1 2|the pattern t_%c.sgi must have one place for the frame number, an integer's (%d, %04d, %x)"
)
for row in "${refused_first[@]}"; do
    IFS='|' read -r words want <<<"$row"
    read -ra words <<<"$words"
    recipe "$work/same_run" --slf=farm.hosts "$W" "$H" "${words[@]}"
    want="toravix-parallel: $want"
    if [ "$status" -ne 2 ] || [ "$(cat "$work/stderr")" != "$want" ] || [ -s "$work/stdout" ] ||
        [ "$(listing "$work/same")" != "$same_listing" ] ||
        [ "$(listing "$work/same_run")" != "aliased dotted farm.hosts linked" ]; then
        failure "refused first: ${words[*]}" "status $status, stderr '$(cat "$work/stderr")', want 2 and '$want'; the folders hold '$(listing "$work/same")', '$(listing "$work/same_run")'"
    else
        pass
    fi
done

# Names that begin with '-' (one is toravix's standard input, "-", alone), or hold a
# newline, are names: given by a pattern or a list, each converts. The words, |,
# the outputs.
mkdir "$work/dash" "$work/dash_run"
shared=$work/dash
nl=$'\n'
for name in -d_1 -d_2 - --help "-n${nl}l_1"; do
    cp "$bars" "$work/dash/$name.sgi" || exit 1
done
mv "$work/dash/-.sgi" "$work/dash/-"
printf '%s\n' - --help.sgi >"$work/dash_run/-list"
cp "$work/run/farm.hosts" "$work/dash_run/" || exit 1
"$toravix" "$W" "$H" "$bars" "$work/bars.uyvy" || exit 1
# dashed <outputs, one word> <words...>: the run converts, each output the sample's
# conversion.
dashed() {
    local want=$1 out bad=
    shift
    recipe "$work/dash_run" --slf=farm.hosts --chunk=1 "$W" "$H" "$@"
    while IFS= read -r -d '|' out; do
        cmp -s "$work/dash/$out" "$work/bars.uyvy" || bad+=" '$out'"
    done <<<"$want|"
    if [ "$status" -ne 0 ] || [ -n "$bad" ]; then
        failure "dashed: $*" "status $status, stderr '$(cat "$work/stderr")', not the conversion:$bad"
    else
        pass
    fi
}
dashed "-d_1.uyvy|-d_2.uyvy" -d_%d.sgi 1 2
dashed "-n${nl}l_1.uyvy" "-n${nl}l_%d.sgi" 1 1
dashed "-.uyvy|--help.uyvy" -list

# Whole outputs, as make judges a target: --resume skips a frame whose output has
# its size and is not older than it, equal times included. The frame, |, its
# output made so, |, the job's line (one frame a job, in this order).
mkdir "$work/whole" "$work/whole_run"
shared=$work/whole
for i in 1 2 3 4; do
    cp "$bars" "$work/whole/w_$i.sgi" && touch -d '-1 minute' "$work/whole/w_$i.sgi" &&
        "$toravix" "$W" "$H" "$bars" "$work/whole/w_$i.uyvy" || exit 1
done
touch -r "$work/whole/w_1.sgi" "$work/whole/w_1.uyvy"
touch -d "@$(($(stat -c %Y "$work/whole/w_2.sgi") - 1))" "$work/whole/w_2.uyvy"
head -c 1000 "$work/bars.uyvy" >"$work/whole/w_3.uyvy"
cp "$work/run/farm.hosts" "$work/whole_run/" || exit 1
recipe "$work/whole_run" --slf=farm.hosts --chunk=1 --resume "$W" "$H" w_%d.sgi 1 4
whole_lines=(
    "job 1: 0 converted, 1 skipped, 0 failed|the same time as its frame"
    "job 2: 1 converted, 0 skipped, 0 failed|a second older than its frame"
    "job 3: 1 converted, 0 skipped, 0 failed|cut short"
    "job 4: 0 converted, 1 skipped, 0 failed|newer than its frame"
)
for row in "${whole_lines[@]}"; do
    IFS='|' read -r line what <<<"$row"
    if ! grep -Fxq -- "toravix-parallel: $line" "$work/stdout"; then
        failure "--resume, an output $what" "no line '$line' in '$(cat "$work/stdout")'"
    else
        pass
    fi
done
[ "$status" -eq 0 ] || failure "--resume, whole outputs" "status $status: $(cat "$work/stderr")"

# One toravix a job, --batch=- with the chunk on its standard input: the frames
# --resume leaves of it (b_2 and b_4 have whole outputs). Then, without --resume, a
# cut frame whose earlier output is whole by make's rule: it fails, toravix is asked
# about the output, which goes. The toravix here logs its arguments, a line a run
# (the job's question of a whole output's length first, the count's at the end),
# and the lists it reads. The option, |, the sequence, |, the runs, each ended by ;,
# |, the lists, each path ended by ;, |, the job's line.
mkdir "$work/batch" "$work/batch_run"
shared=$work/batch
cp "$work/run/farm.hosts" "$work/batch_run/" || exit 1
for i in 1 2 3 4 5; do
    cp "$bars" "$work/batch/b_$i.sgi" && touch -d '-1 minute' "$work/batch/b_$i.sgi" || exit 1
done
"$toravix" "$W" "$H" "$bars" "$work/batch/b_2.uyvy" && "$toravix" "$W" "$H" "$bars" "$work/batch/b_4.uyvy" || exit 1
head -c 1000 "$bars" >"$work/batch/b_6.sgi" && touch -d '-1 minute' "$work/batch/b_6.sgi" &&
    "$toravix" "$W" "$H" "$bars" "$work/batch/b_6.uyvy" || exit 1
{
    echo '#!/bin/bash'
    printf 'printf "%%s\\n" "$*" >>%q\n' "$work/batch.runs"
    # shellcheck disable=SC2016 # the logging script's own words
    printf 'if [ "$1" = --batch=- ]; then tee -a %q | %q "$@"; exit; fi\n' "$work/batch.lists" "$toravix"
    printf 'exec %q "$@"\n' "$toravix"
} >"$work/logged" && chmod 755 "$work/logged" || exit 1
batch_cases=(
    "--resume|b_%d.sgi 1 5|--output-bytes $W $H;--batch=- $W $H;--output-bytes $W $H;|b_1.sgi;b_1.uyvy;b_3.sgi;b_3.uyvy;b_5.sgi;b_5.uyvy;|job 1: 3 converted, 2 skipped, 0 failed"
    "|b_%d.sgi 5 6|--output-bytes $W $H;--batch=- $W $H;2 2 /dev/null b_6.uyvy;--output-bytes $W $H;|b_5.sgi;b_5.uyvy;b_6.sgi;b_6.uyvy;|job 1: 1 converted, 0 skipped, 1 failed"
)
for row in "${batch_cases[@]}"; do
    IFS='|' read -r option words runs lists line <<<"$row"
    read -ra words <<<"$words"
    rm -f "$work/batch.runs" "$work/batch.lists"
    use=$work/logged
    recipe "$work/batch_run" --slf=farm.hosts ${option:+"$option"} --chunk=5 "$W" "$H" "${words[@]}"
    use=
    got_runs=$(tr '\n' ';' <"$work/batch.runs" 2>/dev/null)
    got_lists=$(tr '\0' ';' <"$work/batch.lists" 2>/dev/null)
    if [ "$got_runs" != "$runs" ] || [ "$got_lists" != "$lists" ] ||
        ! grep -Fxq "toravix-parallel: $line" "$work/stdout"; then
        failure "batch: $option ${words[*]}" "runs '$got_runs', lists '$got_lists', stdout '$(cat "$work/stdout")'; want '$runs', '$lists', '$line'"
    else
        pass
    fi
done
for i in 1 2 3 4 5; do
    cmp -s "$work/batch/b_$i.uyvy" "$work/bars.uyvy" || failure "batch" "b_$i.uyvy is not the conversion"
done
if [ -e "$work/batch/b_6.uyvy" ] || [ "$status" -ne 1 ] ||
    ! grep -Fxq "toravix-parallel: b_6.sgi failed (toravix exited with status 255)" "$work/stderr"; then
    failure "batch: a cut frame" "status $status, the folder holds '$(listing "$work/batch")', stderr '$(cat "$work/stderr")'"
else
    pass
fi

# An output folder whose name parallel would rewrite in the jobs' command ({} is
# its place for the frames) is refused before any job, the folder left alone.
mkdir "$work/braces" "$work/braces/out {}"
printf '%s\n' frame_0101.sgi >"$work/braces/list"
recipe "$work/braces" "--outdir=out {}" --slf=farm.hosts "$W" "$H" list
want="toravix-parallel: $work/braces/out {}: a name with {...} in it would be changed by parallel"
if [ "$status" -ne 2 ] || [ "$(cat "$work/stderr")" != "$want" ] ||
    [ -n "$(listing "$work/braces/out {}")" ] || [ "$(listing "$work/braces")" != "list out {}" ]; then
    failure "--outdir with {}" "status $status, stderr '$(cat "$work/stderr")', folder '$(listing "$work/braces")'"
else
    pass
fi

# Interrupted part way, over ssh: six whole frames, one a job, two jobs at a time,
# through a toravix that starts 0.4 s late; the list ends without its newline.
# Stopped by SIGINT as a terminal's Ctrl-C sends it (to the whole process group)
# and finished by the same command with --resume, stopped by SIGTERM and finished
# by --retry-failed, stopped by SIGHUP and finished by --resume: every frame right,
# the finished ones not converted again, and each job that was stopped ends its
# output with its count and the signal.
mkdir "$work/parts" "$work/parts_ref" "$work/parts_run"
cp "$work/run/farm.hosts" "$work/parts_run/" || exit 1
make_parts "$work/parts" "$work/parts_ref" "$make_frame" "$toravix" || exit 1
# 1.5 s before each frame: longer than the half second between a job's looks at
# the stop file, so that a job the signal finds running is stopped with a frame
# not reached, however slow the machine (or a sanitizer) makes the rest.
make_slow "$work/slower" "$toravix" 1.5 || exit 1
make_slow "$work/slow" "$toravix" || exit 1
printf '%s\n' "${parts[@]}" | head -c -1 >"$work/parts_run/list"
shared=$work/parts
for row in "INT --resume" "TERM --retry-failed" "HUP --resume"; do
    read -r signal finish <<<"$row"
    rm -f "$work/parts"/*.uyvy
    use=$work/slower
    session=
    [ "$signal" != INT ] || session=yes
    recipe_bg "$work/parts_run" --slf=farm.hosts -j2 --chunk=1 "$W" "$H" list
    wait_parts "$work/parts" 2 || failure "interrupted" "no two outputs: $(cat "$work/stderr")"
    # A later job running too, so that the signal finds one in its frame, not the
    # moment between two jobs.
    for ((t = 0; t < 200; t++)); do
        ! pgrep -f -- "--unit=job ([3-9]|[1-9][0-9]+) .*$work/parts_run/joblog[.]stop" >/dev/null || break
        sleep 0.05
    done
    if [ -n "$session" ]; then kill -"$signal" -- -"$bg"; else kill -"$signal" "$bg"; fi
    wait "$bg"
    status=$?
    session=
    check_interrupted "SIG$signal, then $finish" "$work/parts" "$work/parts_ref" "$status" "$work/stderr"
    stopped="^toravix-parallel: job [0-9]+: [0-9]+ converted, 0 skipped, 0 failed, [1-9][0-9]* not reached \\(stopped by SIG$signal\\)$"
    grep -Eq -- "$stopped" "$work/stdout" ||
        failure "SIG$signal" "no job's line says it was stopped: '$(cat "$work/stdout")'"
    use=
    if [ "$finish" = --resume ]; then
        recipe "$work/parts_run" --slf=farm.hosts -j2 --chunk=1 --resume "$W" "$H" list
    else
        recipe "$work/parts_run" --slf=farm.hosts -j2 --retry-failed
    fi
    if [ "$status" -ne 0 ]; then
        failure "$finish" "status $status: $(cat "$work/stderr")"
    fi
    check_finished "$finish" "$work/parts" "$work/parts_ref"
    skipped=$(grep -c '^toravix-parallel: job [0-9]*: 0 converted, 1 skipped, 0 failed$' "$work/stdout")
    [ "$finish" = --retry-failed ] || [ "$skipped" -eq "$(grep -c . <<<"$done_parts")" ] ||
        failure "$finish" "$skipped frames skipped, want those done before: $(cat "$work/stdout")"
done

# Started with SIGINT ignored (a job in the background of a script), the run keeps
# it ignored: a SIGINT changes nothing, every frame converts, no stop file is left.
rm -f "$work/parts"/*.uyvy
use=$work/slow
int_start=--ignore-signal=INT
recipe_bg "$work/parts_run" --slf=farm.hosts -j2 --chunk=1 "$W" "$H" list
wait_parts "$work/parts" 2 || failure "SIGINT ignored" "no two outputs: $(cat "$work/stderr")"
kill -INT "$bg"
wait "$bg"
status=$?
int_start=
use=
wrong=
for name in "${parts[@]}"; do
    cmp -s "$work/parts/$(uyvy_name "$name")" "$work/parts_ref/$(uyvy_name "$name")" || wrong+=" $name"
done
if [ "$status" -ne 0 ] || [ -n "$wrong" ] || [ -e "$work/parts_run/joblog.stop" ]; then
    failure "SIGINT ignored at the start" "status $status, frames not right:${wrong:- none}, $(ls "$work/parts_run"): $(cat "$work/stderr")"
else
    pass
fi

# A failing frame with a file at its output name: toravix's refusals stay (a
# write-protected frame, an SGI image), with the reason on the failure line; the
# older frame toravix would replace goes, also when the input itself is missing.
mkdir "$work/keep" "$work/keep_run"
shared=$work/keep
for name in protected image stale; do
    head -c 1000 "$bars" >"$work/keep/k_$name.sgi"
done
"$toravix" "$W" "$H" "$bars" "$work/keep/k_protected.uyvy" && chmod 444 "$work/keep/k_protected.uyvy"
cp "$bars" "$work/keep/k_image.uyvy"
"$toravix" "$W" "$H" "$bars" "$work/keep/k_stale.uyvy"
"$toravix" "$W" "$H" "$bars" "$work/keep/k_missing.uyvy"
printf '%s\n' k_protected.sgi k_image.sgi k_stale.sgi k_missing.sgi >"$work/keep_run/list"
cp "$work/run/farm.hosts" "$work/keep_run/" || exit 1
touch -d "-2 minutes" "$work/keep"/*.uyvy
recipe "$work/keep_run" --slf=farm.hosts --chunk=4 "$W" "$H" list
keep_lines=(
    "k_protected.sgi failed (toravix exited with status 255); k_protected.uyvy kept: Cannot open output file <k_protected.uyvy>"
    "k_image.sgi failed (toravix exited with status 255); k_image.uyvy kept: Output file <k_image.uyvy> is an SGI image, not a frame to replace"
    "k_stale.sgi failed (toravix exited with status 255)"
    "k_missing.sgi failed (toravix exited with status 255)"
)
for line in "${keep_lines[@]}"; do
    grep -Fxq -- "toravix-parallel: $line" "$work/stderr" ||
        failure "kept outputs" "no line '$line' in '$(cat "$work/stderr")'"
done
want="k_image.sgi k_image.uyvy k_protected.sgi k_protected.uyvy k_stale.sgi"
if [ "$status" -ne 1 ] || [ "$(listing "$work/keep")" != "$want" ] ||
    ! cmp -s "$work/keep/k_image.uyvy" "$bars" || [ "$(stat -c %a "$work/keep/k_protected.uyvy")" != 444 ]; then
    failure "kept outputs" "status $status, the folder holds '$(listing "$work/keep")', want '$want'"
else
    pass
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
