#!/bin/bash
# toravix-parallel from an installed prefix, its jobs run on this machine alone,
# where it runs them itself rather than through GNU parallel:
#
#   test_here.sh <prefix> <toravix> <make_frame> <bars.sgi>
#
# - which runner runs: a `parallel` of the test's own, first on PATH, says when it
#   is asked. No host option, -S:, -S3/:, --jobs and logins of this machine alone
#   never ask it; TORAVIX_RUNNER=parallel, a host, a login file and an option of
#   parallel's own (--eta) do; TORAVIX_RUNNER=here with a host and a runner of
#   another name are refused before anything runs;
# - the sequence with a cut frame: the frames that convert do, the cut one fails
#   with toravix's line and the recipe's, its job's line counts it, the end says
#   what is missing, the status is the failed jobs' count, the joblog has each
#   job's exit value; once the frame is repaired, --retry-failed runs only that
#   job. A run by either runner is finished by the other (real GNU parallel;
#   those rows skip without it);
# - stopped by SIGTERM and by SIGHUP sent to the recipe alone: the running job
#   ends its line with what it did not reach, no job starts after, every output is
#   whole, nothing is left running, and --resume finishes; a SIGINT ignored when
#   the run started (nohup) stays ignored and the run ends whole;
# - Ctrl-Z (SIGTSTP) pauses the jobs with the recipe, and SIGCONT goes on;
# - names as a user's list has them (spaces, a leading '-', quotes, a backslash, a
#   glob, braces, a tab, UTF-8, no extension, hidden): converted, then all skipped
#   by --resume, then converted into an --outdir with "&" and a backslash; --bar
#   counts frames, also while a new record's rename is slow;
# - an output another user removes before the end fails the run at its count, in
#   a short sequence and in a long one, and the scratch folder goes either way;
#   the default chunk of a run here; a record that cannot be put in place stops
#   the jobs begun and refuses the run; the jobs' launcher killed part way;
# - a refusal that comes before toravix has said the output's length: one line.
set -u
prefix=$(realpath "$1") toravix=$(realpath "$2") make_frame=$(realpath "$3") bars=$(realpath "$4")
# shellcheck source=sequence.sh
. "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/sequence.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_here_XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
mkdir "$work/home" "$work/fake" || exit 1
real_path=$PATH
have_parallel=no
parallel --version 2>/dev/null | grep -q '^GNU parallel' && have_parallel=yes

# The parallel that says it was asked, and fails.
cat >"$work/fake/parallel" <<EOF
#!/bin/bash
echo asked >>"$work/asked"
exit 97
EOF
chmod 755 "$work/fake/parallel"

# recipe <dir> <env...> -- <arguments>: the installed recipe by its name, from
# <dir>; sets status, with standard output and error in $work/out and $work/err.
recipe() {
    local dir=$1 envs=()
    shift
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    (cd "$dir" && exec env HOME="$work/home" PATH="$prefix/bin:$PATH" "${envs[@]}" \
        toravix-parallel "$@") >"$work/out" 2>"$work/err" </dev/null
    status=$?
}

# Good frames of their own, converted by hand: the oracle.
mkdir "$work/good" "$work/good_ref" || exit 1
for i in 1 2 3 4; do
    "$make_frame" "$W" "$H" "$((40 + i))" "$work/good/g_$i.sgi" || exit 1
    touch -d '-1 minute' "$work/good/g_$i.sgi"
    "$toravix" "$W" "$H" "$work/good/g_$i.sgi" "$work/good_ref/g_$i.uyvy" || exit 1
done
echo 1/farmnode >"$work/good/farm.hosts"
good_outputs() {
    local i
    for i in 1 2 3 4; do
        cmp -s "$work/good/g_$i.uyvy" "$work/good_ref/g_$i.uyvy" || return 1
    done
}

# The runner: the options, |, the environment (one word), |, whether parallel is
# asked, |, the status and the message wanted when it is refused.
runner_cases=(
    "||no|0|"
    "-S:||no|0|"
    "-S3/:||no|0|"
    "--jobs=2||no|0|"
    "-S1/:,2/:||no|0|"
    "|TORAVIX_RUNNER=here|no|0|"
    "|TORAVIX_RUNNER=parallel|yes||"
    "--eta||yes||"
    "-S1/farmnode||yes||"
    "--slf=farm.hosts||yes||"
    "-S1/farmnode|TORAVIX_RUNNER=here|no|2|toravix-parallel: TORAVIX_RUNNER=here: hosts and parallel's own options need parallel"
    "|TORAVIX_RUNNER=ssh|no|2|toravix-parallel: TORAVIX_RUNNER=ssh: the runner is here or parallel"
)
for row in "${runner_cases[@]}"; do
    IFS='|' read -r options env want_asked want_status want_err <<<"$row"
    rm -f "$work/asked" "$work/good"/*.uyvy "$work/good"/toravix-parallel.joblog*
    read -ra options <<<"$options"
    PATH="$work/fake:$real_path" recipe "$work/good" ${env:+"$env"} -- "${options[@]}" "$W" "$H" g_%d.sgi 1 4
    asked=no
    [ ! -e "$work/asked" ] || asked=yes
    what="runner: '${options[*]}' $env"
    if [ "$asked" != "$want_asked" ]; then
        failure "$what" "parallel asked: $asked, want $want_asked: status $status, stderr '$(cat "$work/err")'"
    elif [ -n "$want_status" ] && [ "$status" -ne "$want_status" ]; then
        failure "$what" "status $status, want $want_status: stderr '$(cat "$work/err")'"
    elif [ -n "$want_err" ] && [ "$(cat "$work/err")" != "$want_err" ]; then
        failure "$what" "stderr '$(cat "$work/err")', want '$want_err'"
    elif [ "$want_status" = 0 ] && ! good_outputs; then
        failure "$what" "the outputs are not the conversions"
    elif [ "$want_status" = 0 ] && [ "$(tail -n +2 "$work/good/toravix-parallel.joblog" | cut -f2,7 | sort -u)" != $':\t0' ]; then
        failure "$what" "joblog '$(cat "$work/good/toravix-parallel.joblog")', want every job here with 0"
    else
        pass
    fi
done

# The sequence with its cut frame, two frames a job, then finished.
mkdir "$work/shot" "$work/ref" || exit 1
make_sequence "$work/shot" "$make_frame" "$bars" || exit 1
touch -d '-1 minute' "$work/shot"/*.sgi
direct_runs "$work/shot" "$work/ref" "$toravix" ""
# fail_and_finish <what> <runner of the run> <runner of --retry-failed>
fail_and_finish() {
    local what=$1 run=$2 retry=$3 lines
    rm -f "$work/shot"/*.uyvy "$work/joblog"*
    make_sequence "$work/shot" "$make_frame" "$bars" >/dev/null || exit 1
    touch -d '-1 minute' "$work/shot"/*.sgi
    direct_run "$work/shot" "$work/ref" "$toravix" "" "$truncated"
    recipe "$work/shot" TORAVIX_RUNNER="$run" -- -S2/: --chunk=2 --joblog="$work/joblog" \
        "$W" "$H" frame_%04d.sgi "$first" "$last"
    if [ "$status" -ne 1 ]; then
        failure "$what: the run" "status $status, want 1 (one job failed): $(cat "$work/err")"
    fi
    check_frames "$work/shot" "$work/ref" "$what: the run"
    check_logged "$work/ref" "" toravix-parallel "$truncated" "$work/err"
    grep -Fxq "toravix-parallel: 1 of 7 frames have no output" "$work/err" ||
        failure "$what: the run" "no count at the end: '$(cat "$work/err")'"
    grep -Fxq "toravix-parallel: job 2: 1 converted, 0 skipped, 1 failed" "$work/out" ||
        failure "$what: the run" "no line of job 2's: '$(cat "$work/out")'"
    lines=$(tail -n +2 "$work/joblog" | cut -f1,7 | sort -n | paste -sd' ')
    [ "$lines" = $'1\t0 2\t1 3\t0 4\t0' ] ||
        failure "$what: the run" "joblog's jobs and exit values '$lines', want job 2 alone failed"
    repair_cut_frame "$work/shot" "$work/ref" "$toravix" "" "$make_frame" || exit 1
    recipe "$work/shot" TORAVIX_RUNNER="$retry" -- -S2/: --joblog="$work/joblog" --retry-failed
    if [ "$status" -ne 0 ] ||
        [ "$(cat "$work/out")" != "toravix-parallel: job 2: 1 converted, 1 skipped, 0 failed" ]; then
        failure "$what: --retry-failed" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
    fi
    check_frames "$work/shot" "$work/ref" "$what: --retry-failed"
}
fail_and_finish "here, then here" here here
if [ "$have_parallel" = yes ]; then
    fail_and_finish "here, then parallel" here parallel
    fail_and_finish "parallel, then here" parallel here
else
    echo "GNU parallel not installed: the runs shared with it skipped"
fi

# Stopped by a signal to the recipe alone, one frame a job, two at a time, each
# frame 1.5 s late (longer than a job takes to stop).
mkdir "$work/parts" "$work/parts_ref" || exit 1
make_parts "$work/parts" "$work/parts_ref" "$make_frame" "$toravix" || exit 1
make_slow "$work/slow" "$prefix/bin/toravix" 1.5 || exit 1
# One that SIGTERM ends at once, in its wait, as a plain script does (the stop
# ends its sleep too, and its bash says "Terminated" among the job's lines); the
# jobs' launcher it starts at once.
cat >"$work/slow_once" <<EOF
#!/bin/bash
[ "\$1" = --batch=- ] || exec "$prefix/bin/toravix" "\$@"
sleep 1.5
exec "$prefix/bin/toravix" "\$@"
EOF
chmod 755 "$work/slow_once"
printf '%s\n' "${parts[@]}" >"$work/parts/list"
# The signal, |, how the run starts, |, the status wanted, |, how it is finished,
# |, the toravix.
signal_cases=(
    "TERM||143|--resume|slow"
    "TERM||143|--resume|slow_once"
    "HUP||129|--resume|slow"
    "INT|--ignore-signal=INT|0||slow"
)
for row in "${signal_cases[@]}"; do
    IFS='|' read -r signal start want finish use <<<"$row"
    rm -f "$work/parts"/*.uyvy
    (cd "$work/parts" && exec env ${start:+"$start"} HOME="$work/home" PATH="$prefix/bin:$PATH" \
        TORAVIX="$work/$use" toravix-parallel -S2/: --chunk=1 "$W" "$H" list) \
        >"$work/out" 2>"$work/err" </dev/null &
    bg=$!
    # Two jobs done, so the next two are in their frames' wait.
    wait_parts "$work/parts" 2 || failure "SIG$signal" "no two outputs: $(cat "$work/err")"
    sleep 0.3
    kill -"$signal" "$bg"
    wait "$bg"
    status=$?
    what="SIG$signal to the recipe${start:+ ($start)}, $use"
    if [ "$status" -ne "$want" ]; then
        failure "$what" "status $status, want $want: $(cat "$work/err")"
        continue
    fi
    if [ "$want" -eq 0 ]; then
        bad=
        for name in "${parts[@]}"; do
            cmp -s "$work/parts/$(uyvy_name "$name")" "$work/parts_ref/$(uyvy_name "$name")" || bad+=" $name"
        done
        if [ -n "$bad" ]; then failure "$what" "not converted:$bad"; else pass; fi
        continue
    fi
    check_interrupted "$what" "$work/parts" "$work/parts_ref" "$status" "$work/err"
    [ "$(grep -vx Terminated "$work/err")" = "toravix-parallel: 4 of 6 frames have no output" ] ||
        failure "$what" "standard error '$(cat "$work/err")', want the count alone"
    grep -Eq "^toravix-parallel: job [0-9]+: 0 converted, 0 skipped, 0 failed, 1 not reached \\(stopped by SIG$signal\\)$" "$work/out" ||
        failure "$what" "no job's line says it was stopped: '$(cat "$work/out")'"
    recipe "$work/parts" -- -S2/: --chunk=1 "$finish" "$W" "$H" list
    [ "$status" -eq 0 ] || failure "$what, then $finish" "status $status: $(cat "$work/err")"
    check_finished "$what, then $finish" "$work/parts" "$work/parts_ref"
done

# Ctrl-Z: SIGTSTP to the recipe pauses its jobs with it (they have a session of
# their own, which the terminal's keys do not reach), SIGCONT goes on with them,
# and the run ends whole.
rm -f "$work/parts"/*.uyvy
(cd "$work/parts" && exec env HOME="$work/home" PATH="$prefix/bin:$PATH" TORAVIX="$work/slow" \
    toravix-parallel -S2/: --chunk=1 "$W" "$H" list) >"$work/out" 2>"$work/err" </dev/null &
bg=$!
wait_parts "$work/parts" 2 || failure "SIGTSTP" "no two outputs: $(cat "$work/err")"
kill -TSTP "$bg"
sleep 0.3
paused=$(ps -o stat= -p "$bg")
before=$(listing "$work/parts")
# Longer than the slow toravix takes for the frames it was on.
sleep 2
after=$(listing "$work/parts")
kill -CONT "$bg"
wait "$bg"
status=$?
bad=
for name in "${parts[@]}"; do
    out=$(uyvy_name "$name")
    cmp -s "$work/parts/$out" "$work/parts_ref/$out" || bad+=" $out"
done
if [[ $paused != T* ]] || [ "$before" != "$after" ] || [ "$status" -ne 0 ] || [ -n "$bad" ]; then
    failure "SIGTSTP, then SIGCONT" "state '$paused', '$before' became '$after' while paused, status $status, not whole:$bad; $(cat "$work/err")"
else
    pass
fi

# toravix's own options through the recipe: every job converts with them, the
# record keeps them for --retry-failed (a frame cut, then repaired), and a bad one
# is refused before anything runs, by toravix or by the recipe. The options, |,
# the outputs' extension.
mkdir "$work/opts" "$work/opts_ref" || exit 1
option_cases=("--matrix=bt601|uyvy" "--matrix=bt2020|uyvy" "--format=v210|v210"
    "--format=v210 --matrix=bt601|v210")
for row in "${option_cases[@]}"; do
    IFS='|' read -r options ext <<<"$row"
    read -ra options <<<"$options"
    rm -f "$work/opts"/*
    for i in 1 2 3; do
        cp "$work/good/g_$i.sgi" "$work/opts/o_$i.sgi"
        "$toravix" "${options[@]}" "$W" "$H" "$work/opts/o_$i.sgi" "$work/opts_ref/o_$i.$ext" || exit 1
    done
    head -c 600 "$work/good/g_2.sgi" >"$work/opts/o_2.sgi"
    recipe "$work/opts" -- -S2/: --chunk=1 --joblog="$work/opts_joblog" "${options[@]}" "$W" "$H" o_%d.sgi 1 3
    what="${options[*]}"
    [ "$status" -eq 1 ] || failure "$what" "status $status, want 1: $(cat "$work/err")"
    cp "$work/good/g_2.sgi" "$work/opts/o_2.sgi"
    recipe "$work/opts" -- -S2/: --joblog="$work/opts_joblog" --retry-failed
    bad=
    for i in 1 2 3; do
        cmp -s "$work/opts/o_$i.$ext" "$work/opts_ref/o_$i.$ext" || bad+=" o_$i.$ext"
    done
    if [ "$status" -ne 0 ] || [ -n "$bad" ]; then
        failure "$what, --retry-failed" "status $status, not the conversion:$bad; stderr '$(cat "$work/err")'"
        continue
    fi
    # Whole by the format's length: --resume skips them all.
    recipe "$work/opts" -- -S2/: --chunk=1 --resume "${options[@]}" "$W" "$H" o_%d.sgi 1 3
    if [ "$status" -ne 0 ] || [ "$(grep -c ' 0 converted, 1 skipped, 0 failed$' "$work/out")" -ne 3 ]; then
        failure "$what, --resume" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
    else
        pass
    fi
done
# The options, |, the message, for a run refused with status 2 before any job.
refused_cases=(
    "--matrix=bt999 3 3 o_%d.sgi 1 3|Matrix <bt999> is not bt709, bt601 or bt2020"
    "--format=yuv 3 3 o_%d.sgi 1 3|toravix-parallel: --format=yuv: the format is uyvy or v210"
    "--matrix=bt601 --joblog=$work/opts_joblog --retry-failed|toravix-parallel: --retry-failed takes --matrix from $work/opts_joblog.run, as the run it finishes had them"
)
for row in "${refused_cases[@]}"; do
    IFS='|' read -r options want <<<"$row"
    read -ra options <<<"$options"
    rm -f "$work/opts"/*.uyvy "$work/opts"/*.v210
    recipe "$work/opts" -- -S2/: "${options[@]}"
    if [ "$status" -ne 2 ] || [ "$(cat "$work/err")" != "$want" ] || [ -n "$(find "$work/opts" -name 'o_*.*' ! -name '*.sgi')" ]; then
        failure "refused: ${options[*]}" "status $status, stderr '$(cat "$work/err")', want 2 and '$want'"
    else
        pass
    fi
done

# A TORAVIX that has words of its own on standard output (a site's wrapper that says
# what it loads): the run converts every frame as before, the words among each job's
# lines and not taken for the launcher's.
mkdir "$work/talk" || exit 1
cp "$work/good"/g_*.sgi "$work/talk/" || exit 1
printf '#!/bin/sh\necho "loading toravix"\nexec "%s" "$@"\n' "$prefix/bin/toravix" >"$work/talker"
chmod 755 "$work/talker"
recipe "$work/talk" TORAVIX="$work/talker" -- -S2/: --chunk=1 "$W" "$H" g_%d.sgi 1 4
bad=
for i in 1 2 3 4; do cmp -s "$work/talk/g_$i.uyvy" "$work/good_ref/g_$i.uyvy" || bad+=" g_$i"; done
if [ "$status" -ne 0 ] || [ -n "$bad" ] || [ "$(grep -c 'job [1-4]: 1 converted, 0 skipped, 0 failed' "$work/out")" -ne 4 ]; then
    failure "a TORAVIX that talks" "status $status, not converted:$bad, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
else
    pass
fi

# Refused by the recipe after its step has asked toravix for the output's length,
# and before that answer comes: the step waits for it, so the refusal is the only
# line, then and later (toravix would otherwise fail its write to a closed pipe).
mkdir "$work/late" || exit 1
cp "$work/good/g_1.sgi" "$work/late/a.sgi" && cp "$work/good/g_1.sgi" "$work/late/a.rgb" || exit 1
printf 'a.sgi\na.rgb\n' >"$work/late/list"
printf '#!/bin/sh\ncase " $* " in *" --output-bytes 2 2 "*) ;; *--output-bytes*) sleep 0.5 ;; esac\nexec "%s" "$@"\n' \
    "$prefix/bin/toravix" >"$work/late_bytes"
chmod 755 "$work/late_bytes"
recipe "$work/late" TORAVIX="$work/late_bytes" -- -S1/: "$W" "$H" list
sleep 1
want="toravix-parallel: a.sgi and a.rgb have the same output a.uyvy"
if [ "$status" -ne 2 ] || [ "$(cat "$work/err")" != "$want" ] || [ -e "$work/late/a.uyvy" ]; then
    failure "refused before the output's length came" "status $status, stderr '$(cat "$work/err")', want 2 and '$want'"
else
    pass
fi

# Names as a user's list has them: beside the odd bytes, a frame with no extension in
# a folder with a dot, and a hidden one; their outputs beside them, then in an
# --outdir whose name has "&" and a backslash.
mkdir "$work/names" "$work/names/in dir" "$work/names/dot.dir" || exit 1
names=("sp ace.sgi" "-dash.sgi" "quo'te\".sgi" 'back\slash.sgi' "star*.sgi" "br{}ace.sgi"
    $'tab\there.sgi' "été.sgi" "in dir/x.sgi" "dot.dir/noext" ".hidden")
for name in "${names[@]}"; do
    cp "$work/good/g_1.sgi" "$work/names/$name" || exit 1
done
printf '%s\n' "${names[@]}" >"$work/names/list"
recipe "$work/names" -- -S1/: --chunk=2 --bar "$W" "$H" list
bad=
for name in "${names[@]}"; do
    cmp -s "$work/names/${name%.sgi}.uyvy" "$work/good_ref/g_1.uyvy" || bad+=" '$name'"
done
want_bar=$(printf 'toravix-parallel: %s of 11 frames done (%s%%)\n' 0 0 2 18 4 36 6 54 8 72 10 90 11 100)
if [ "$status" -ne 0 ] || [ -n "$bad" ]; then
    failure "awkward names" "status $status, not converted:$bad; stderr '$(cat "$work/err")'"
elif [ "$(cat "$work/err")" != "$want_bar" ]; then
    failure "awkward names, --bar" "standard error '$(cat "$work/err")', want '$want_bar'"
else
    pass
fi
recipe "$work/names" -- -S1/: --chunk=2 --resume "$W" "$H" list
if [ "$status" -ne 0 ] || [ "$(grep -c ' 0 converted, [12] skipped, 0 failed$' "$work/out")" -ne 6 ]; then
    failure "awkward names, --resume" "status $status, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
else
    pass
fi
# --bar counts the frames of a new record while its rename may still be on its way
# (an mv that takes its time): the same lines.
mkdir "$work/slow_mv" || exit 1
printf '#!/bin/sh\nsleep 0.5\nexec "%s" "$@"\n' "$(command -v mv)" >"$work/slow_mv/mv"
chmod 755 "$work/slow_mv/mv"
rm -f "$work/names"/*.uyvy "$work/names"/*/*.uyvy "$work/names/.hidden.uyvy" \
    "$work/names/toravix-parallel.joblog" "$work/names/toravix-parallel.joblog.run"
recipe "$work/names" PATH="$prefix/bin:$work/slow_mv:$PATH" -- -S1/: --chunk=2 --bar "$W" "$H" list
if [ "$status" -ne 0 ] || [ "$(cat "$work/err")" != "$want_bar" ]; then
    failure "--bar, the record's rename slow" "status $status, standard error '$(cat "$work/err")', want '$want_bar'"
else
    pass
fi
odd_out="$work/o&u\\t d"
recipe "$work/names" -- -S1/: --chunk=3 --outdir="$odd_out" "$W" "$H" list
bad=
for name in "${names[@]}"; do
    base=${name##*/}
    cmp -s "$odd_out/${base%.sgi}.uyvy" "$work/good_ref/g_1.uyvy" || bad+=" '$name'"
done
if [ "$status" -ne 0 ] || [ -n "$bad" ] || [ "$(find "$odd_out" -name '*.uyvy' | wc -l)" -ne 11 ]; then
    failure "awkward names, --outdir=$odd_out" "status $status, not converted:$bad; stderr '$(cat "$work/err")'"
else
    pass
fi

# Standard output closed, standard input closed: the frames convert, status 0, and
# no job's line fails its write on standard error.
rm -f "$work/good"/*.uyvy
(cd "$work/good" && exec env HOME="$work/home" PATH="$prefix/bin:$PATH" \
    toravix-parallel -S2/: "$W" "$H" g_%d.sgi 1 4) >&- <&- 2>"$work/err"
status=$?
if [ "$status" -ne 0 ] || [ -s "$work/err" ] || ! good_outputs; then
    failure "standard output closed" "status $status, stderr '$(cat "$work/err")'"
else
    pass
fi

# An output gone before the end (another user's rm) fails the run at its count,
# however the count is asked: a short sequence's names as one stat's arguments,
# a long one's (more than 64 KiB of names) from a file. The scratch folder goes
# in every case. The folder, |, its frames.
long=$work/long/$(printf 'x%.0s' {1..150})
mkdir -p "$long" "$work/tmp" || exit 1
for i in $(seq 1 300); do cp "$work/good/g_1.sgi" "$long/f_$i.sgi" || exit 1; done
gone_cases=("$work/good|g_%d.sgi 1 4" "$long|f_%d.sgi 1 300")
for row in "${gone_cases[@]}"; do
    IFS='|' read -r dir words <<<"$row"
    read -ra words <<<"$words"
    rm -f "$dir"/*.uyvy
    # shellcheck disable=SC2059 # the case's pattern
    printf -v victim "$dir/${words[0]%.sgi}.uyvy" 2
    cat >"$work/remover" <<EOF
#!/bin/bash
"$prefix/bin/toravix" "\$@"
s=\$?
rm -f "$victim"
exit "\$s"
EOF
    chmod 755 "$work/remover"
    recipe "$dir" TORAVIX="$work/remover" TMPDIR="$work/tmp" -- -S2/: "$W" "$H" "${words[@]}"
    n=${words[2]}
    if [ "$status" -ne 1 ] || [ "$(cat "$work/err")" != "toravix-parallel: 1 of $n frames have no output" ] ||
        [ -n "$(ls -A "$work/tmp")" ]; then
        failure "an output gone, ${words[*]}" "status $status, stderr '$(cat "$work/err")', left in TMPDIR '$(ls -A "$work/tmp")'"
    else
        pass
    fi
done
rm -rf "$work/long"

# The default chunk of a run here, as its record keeps it: a slot's first job
# takes 64 million pixels or its whole share, and the chunk is the smallest whose
# last round is nearly as short as any split's, or, where that leaves a slot with
# no first job, the smallest of least span that fills them. (A toravix that converts nothing:
# only the record is looked at.) The sizes, the frames, the slots, |, the chunk.
mkdir "$work/sizes" || exit 1
for i in $(seq 1 1000); do : >"$work/sizes/s_$i.sgi"; done
cat >"$work/nothing" <<'EOF'
#!/bin/sh
[ "$1" != --output-bytes ] || echo 1
EOF
chmod 755 "$work/nothing"
chunk_cases=("3840 2160 48 15|1" "3840 2160 20 15|1" "1920 1080 150 15|10" "720 576 500 15|34" "3840 2160 1000 15|8"
    "7680 4320 48 15|2" "1920 1080 1000 4|31" "720 576 100 1|100" "720 576 1000 1|120")
for row in "${chunk_cases[@]}"; do
    read -r w h n slots want <<<"${row/|/ }"
    recipe "$work/sizes" TORAVIX="$work/nothing" -- "-S$slots/:" --joblog="$work/sizes_log" "$w" "$h" s_%d.sgi 1 "$n"
    got=$(tr '\0' '\n' <"$work/sizes_log.run" | sed -n 4p)
    if [ "$got" != "$want" ]; then
        failure "default chunk, $w x $h x $n on $slots slots" "chunk $got, want $want"
    else
        pass
    fi
done

# A record that cannot be put in place (its name is a folder): the jobs already
# started are stopped, each output whole or not there, the run refused in one
# line, nothing left beside the record's name.
rm -f "$work/parts"/*.uyvy
mkdir "$work/parts/jl.run" || exit 1
recipe "$work/parts" TORAVIX="$work/slow" -- -S2/: --chunk=1 --joblog="$work/parts/jl" "$W" "$H" list
bad=
for name in "${parts[@]}"; do
    out=$(uyvy_name "$name")
    [ ! -e "$work/parts/$out" ] || cmp -s "$work/parts/$out" "$work/parts_ref/$out" || bad+=" $out"
done
if [ "$status" -ne 2 ] || [ "$(cat "$work/err")" != "toravix-parallel: cannot write $work/parts/jl.run" ] ||
    [ -n "$bad" ] || [ -n "$(find "$work/parts" -name 'jl.run.*')" ] || ! no_part_running; then
    failure "record not put in place" "status $status, stderr '$(cat "$work/err")', not whole:$bad; $(listing "$work/parts")"
else
    pass
fi
rmdir "$work/parts/jl.run"

# The jobs' launcher killed part way: the job it was running ends as it would,
# the others never start, and the run says so and fails at its count.
rm -f "$work/parts"/*.uyvy
(cd "$work/parts" && exec env HOME="$work/home" PATH="$prefix/bin:$PATH" TORAVIX="$work/slow" \
    toravix-parallel -S1/: --chunk=1 "$W" "$H" list) >"$work/out" 2>"$work/err" </dev/null &
bg=$!
for ((i = 0; i < 50; i++)); do
    launcher=$(pgrep -P "$bg" -f -- "toravix --launch=") && break
    sleep 0.1
done
sleep 0.2
kill -KILL "$launcher" 2>/dev/null
wait "$bg"
status=$?
n=0
for name in "${parts[@]}"; do [ ! -e "$work/parts/$(uyvy_name "$name")" ] || n=$((n + 1)); done
if [ "$status" -ne 1 ] || ! grep -qx "toravix-parallel: the jobs' launcher ended before its jobs" "$work/err" ||
    ! grep -qx "toravix-parallel: $((${#parts[@]} - n)) of ${#parts[@]} frames have no output" "$work/err" ||
    [ "$n" -eq "${#parts[@]}" ]; then
    failure "launcher killed" "status $status, $n outputs, stderr '$(cat "$work/err")'"
else
    pass
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
