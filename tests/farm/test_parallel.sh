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
# test's ssh options and shared folder ($shared, the shot unless set); parallel
# keeps its own files under a HOME of the test's. The toravix is $use (toravix
# unless set). SIGINT is at its default, as in a shell at a terminal (a job in the
# background of a script starts with it ignored). Sets $status; standard error in
# $work/stderr. With recipe_bg, the recipe runs in the background, its pid in $bg;
# with $session set, in a session of its own, whose process group is $bg, as a
# terminal's Ctrl-C finds a command (to every process of the group).
recipe_bg() {
    local run=$1
    shift
    (cd "$run" && HOME=$work/home TORAVIX=${use:-$toravix} exec ${session:+setsid} env --default-signal=INT bash "$recipe" \
        --ssh="ssh -F $work/sshd/ssh_config" --workdir="${shared:-$shot}" --joblog=joblog "$@") \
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

# Where the jobs go, in a run folder of its own each: the options, and the host
# every job must run on. nodes names decoynode, one.hosts farmnode, one job slot
# each, and two jobs of one frame: a recipe that sent jobs to both lists would
# start one on each host at once. --bar shows the progress on standard error.
host_cases=(
    "host file|--slf=one.hosts|farmnode"
    "host file, long name|--sshloginfile=one.hosts|farmnode"
    "login|--sshlogin=1/farmnode|farmnode"
    "login, short option|-S1/farmnode|farmnode"
    "default list, with --bar|--bar|decoynode"
)
i=0
for row in "${host_cases[@]}"; do
    IFS='|' read -r what option want <<<"$row"
    i=$((i + 1))
    mkdir "$work/hosts$i"
    echo 1/decoynode >"$work/hosts$i/nodes"
    echo 1/farmnode >"$work/hosts$i/one.hosts"
    recipe "$work/hosts$i" "$option" --chunk=1 "$W" "$H" frame_%04d.sgi "$first" $((first + 1))
    lines=$(tail -n +2 "$work/hosts$i/joblog" 2>/dev/null)
    if [ "$status" -ne 0 ] || [ "$(printf '%s\n' "$lines" | awk -F'\t' '$7 == 0' | wc -l)" -ne 2 ]; then
        failure "$what" "status $status, joblog '$lines', stderr '$(cat "$work/stderr")'"
        continue
    fi
    check_hosts "$what" "$lines" "$want"
    if [ "$option" = --bar ] && ! grep -q '100%' "$work/stderr"; then
        failure "$what" "no progress on standard error: '$(cat "$work/stderr")'"
    fi
done
check_frames "$shot" "$work/ref" "host lists"

# Host options refused before parallel runs, leaving nothing behind: a value as a
# word of its own (it would be taken for the width), and standard input as the host
# file (it carries the frames). The options, |, the line on standard error.
split="takes its value in the same word: --slf=farm.hosts, --sshlogin=4/render01, -S4/render01"
stdin="parallel's standard input carries the frames; name a host file"
refused=(
    "--slf farm.hosts|--slf $split"
    "--sshloginfile farm.hosts|--sshloginfile $split"
    "--sshlogin 1/farmnode|--sshlogin $split"
    "-S 1/farmnode|-S $split"
    "--slf=-|--slf=-: $stdin"
    "--sshloginfile=-|--sshloginfile=-: $stdin"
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
# of their own: s_01 .. s_03 with a link left at s_03.uyvy to s_02.uyvy, t/f.sgi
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
make_slow "$work/slow" "$toravix" || exit 1
printf '%s\n' "${parts[@]}" | head -c -1 >"$work/parts_run/list"
shared=$work/parts
for row in "INT --resume" "TERM --retry-failed" "HUP --resume"; do
    read -r signal finish <<<"$row"
    rm -f "$work/parts"/*.uyvy
    use=$work/slow
    session=
    [ "$signal" != INT ] || session=yes
    recipe_bg "$work/parts_run" --slf=farm.hosts -j2 --chunk=1 "$W" "$H" list
    wait_parts "$work/parts" 2 || failure "interrupted" "no two outputs: $(cat "$work/stderr")"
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
