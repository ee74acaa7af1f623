#!/bin/bash
# What `cmake --install` of this build puts under a prefix of the test's own (in
# the build tree, with a space in its name, removed by the cleanup test), and that
# it works from there.
#
#   test_install.sh setup <cmake> <build> <prefix>
#       cmake --install <build> --prefix <prefix>, leaving the build's
#       install_manifest.txt as it was (the record of where the user installed)
#   test_install.sh files <prefix> <toravix> <bars.sgi> <version>
#       toravix, toravix-preview, toravix-parallel and toravix-array in bin/, and
#       the recipes' frame step in libexec/toravix/, regular files that everyone
#       may read and run; the four manual pages, gzipped, in share/man/man1/, and
#       the copyright and the changelog in share/doc/toravix/, readable, not
#       executable; nothing else; the installed toravix prints the version (then
#       its forms' line) and converts the sample frame to the bytes of the build's;
#       each recipe, run by its name from PATH, is the installed one (its usage
#       line, status 2, before any scheduler is asked), and its --help (status 0, on
#       standard output) and --version (the project's) answer
#   test_install.sh run <prefix> <toravix> <bars.sgi>
#       toravix-parallel by its name, on the local machine as its one host (-S:),
#       with only the prefix's bin/ added to PATH: it finds the installed toravix
#       and converts two frames to the build's bytes (this machine's jobs need no
#       GNU parallel)
#   test_install.sh outdir <prefix> <toravix> <bars.sgi>
#       toravix-parallel by its name, as user nobody (from root; skipped for any
#       other caller), on the local machine, from a render folder of root's with
#       --outdir=../out/new, which it makes: the frames' folder and the render
#       folder are only read, the outputs in out/new/ are the build's conversion,
#       and the joblog and its record are beside them (skipped without setpriv)
#   test_install.sh interrupt <prefix> <toravix> <bars.sgi>
#       toravix-parallel by its name, on the local machine (-S2/:), through a
#       toravix that starts 0.4 s late, stopped part way as a terminal's Ctrl-C
#       stops it (SIGINT to its whole process group): each job that was running
#       ends its output with its count and "not reached (stopped by SIGINT)", the
#       status is not 0, every output there is whole; then --retry-failed finishes
#       the run (skipped without setsid)
#   test_install.sh man <prefix>
#       man -w, with only the prefix's bin/ added to PATH, names the four pages
#       under the prefix (skipped without man-db)
set -u
mode=$1
shift

if [ "$mode" = setup ]; then
    cmake=$1 build=$2 prefix=$3
    manifest=$build/install_manifest.txt
    saved=
    if [ -e "$manifest" ]; then
        saved=$(mktemp "$build/install_manifest.XXXXXX") && cp -p "$manifest" "$saved" || exit 1
    fi
    rm -rf "$prefix"
    "$cmake" --install "$build" --prefix "$prefix"
    status=$?
    if [ -n "$saved" ]; then mv -f "$saved" "$manifest"; else rm -f "$manifest"; fi
    exit "$status"
fi

prefix=$1
case $mode in
    man) command -v man >/dev/null 2>&1 || { echo "man not installed (man-db): skipped"; exit 77; } ;;
esac
if [ "$mode" = interrupt ]; then
    command -v setsid >/dev/null 2>&1 || { echo "setsid not installed (util-linux): skipped"; exit 77; }
fi
if [ "$mode" = outdir ]; then
    [ "$(id -u)" -eq 0 ] || { echo "not root, so cannot run as another user: skipped"; exit 77; }
    command -v setpriv >/dev/null 2>&1 || { echo "setpriv not installed (util-linux): skipped"; exit 77; }
    as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_install_XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
if [ "$mode" = outdir ] && ! as_nobody test -x "$prefix/bin/toravix-parallel"; then
    # The build lies where nobody may not go (a clone under /root): the same
    # installed tree, copied where nobody may.
    chmod 755 "$work" && cp -a "$prefix" "$work/prefix" || exit 1
    prefix=$work/prefix
    as_nobody test -x "$prefix/bin/toravix-parallel" ||
        { echo "nobody cannot reach $prefix: skipped"; exit 77; }
fi
passed=0
failed=0
pass() { passed=$((passed + 1)); }
failure() {
    echo "FAIL $1: $2"
    failed=$((failed + 1))
}
# check_outputs <what> <dir>: a.uyvy and b.uyvy in <dir> are the build's conversion.
check_outputs() {
    local name
    for name in a b; do
        if ! cmp "$2/$name.uyvy" "$work/built.uyvy"; then
            failure "$1" "$2/$name.uyvy is not the build's conversion"
        else
            pass
        fi
    done
}

case $mode in
files)
    toravix=$(realpath "$2") bars=$(realpath "$3") version=$4
    # path|permission bits find must see (-perm -MODE)|bits it must not have
    installed=(
        "bin/toravix|0555|"
        "bin/toravix-preview|0555|"
        "bin/toravix-parallel|0555|"
        "bin/toravix-array|0555|"
        "libexec/toravix/toravix-frames|0555|"
        "share/man/man1/toravix.1.gz|0444|0111"
        "share/man/man1/toravix-preview.1.gz|0444|0111"
        "share/man/man1/toravix-parallel.1.gz|0444|0111"
        "share/man/man1/toravix-array.1.gz|0444|0111"
        "share/doc/toravix/copyright|0444|0111"
        "share/doc/toravix/changelog.gz|0444|0111"
    )
    paths=()
    for row in "${installed[@]}"; do
        IFS='|' read -r path mode_on mode_off <<<"$row"
        paths+=("$path")
        if [ ! -f "$prefix/$path" ] || [ -L "$prefix/$path" ]; then
            failure "$path" "not a regular file under the prefix"
        elif [ -z "$(find "$prefix/$path" -perm "-$mode_on")" ]; then
            failure "$path" "mode $(stat -c %a "$prefix/$path"), want at least $mode_on"
        elif [ -n "$mode_off" ] && [ -n "$(find "$prefix/$path" -perm "/$mode_off")" ]; then
            failure "$path" "mode $(stat -c %a "$prefix/$path") has bits of $mode_off"
        else
            pass
        fi
    done
    got=$(cd "$prefix" && find . ! -type d -printf '%P\n' | sort | paste -sd' ' -)
    want=$(printf '%s\n' "${paths[@]}" | sort | paste -sd' ' -)
    if [ "$got" != "$want" ]; then
        failure "prefix" "holds '$got', want '$want'"
    else
        pass
    fi

    # The version, then the line that names the stages' forms.
    got=$("$prefix/bin/toravix" --version 2>&1)
    if [[ "$got" != "toravix $version"$'\n'"forms: matrix "* ]]; then
        failure "toravix --version" "'$got', want 'toravix $version' and the forms' line"
    else
        pass
    fi
    "$prefix/bin/toravix" 160 120 "$bars" "$work/installed.uyvy" &&
        "$toravix" 160 120 "$bars" "$work/built.uyvy"
    if ! cmp "$work/installed.uyvy" "$work/built.uyvy"; then
        failure "installed toravix" "the sample frame does not convert to the build's bytes"
    else
        pass
    fi

    for recipe in toravix-parallel toravix-array; do
        got=$(cd "$work" && PATH="$prefix/bin:$PATH" "$recipe" 2>&1)
        status=$?
        want_usage="$recipe [options] <horz> <vert> {<frames.txt> | <pattern> <first> <last>}"
        want="$recipe: usage: $want_usage"
        if [ "$status" -ne 2 ] || [ "$got" != "$want" ]; then
            failure "$recipe from PATH" "status $status, '$got'; want status 2, '$want'"
        else
            pass
        fi
        got=$(cd "$work" && PATH="$prefix/bin:$PATH" "$recipe" --version 2>"$work/err")
        status=$?
        if [ "$status" -ne 0 ] || [ "$got" != "$recipe $version" ] || [ -s "$work/err" ]; then
            failure "$recipe --version" "status $status, '$got' '$(cat "$work/err")'; want '$recipe $version'"
        else
            pass
        fi
        got=$(cd "$work" && PATH="$prefix/bin:$PATH" "$recipe" --help 2>"$work/err")
        status=$?
        for want in "usage: $want_usage" --chunk=N --outdir=DIR --resume --help --version; do
            if [ "$status" -ne 0 ] || [ -s "$work/err" ] || ! grep -Fq -- "$want" <<<"$got"; then
                failure "$recipe --help" "status $status, no '$want' in '$got' '$(cat "$work/err")'"
            else
                pass
            fi
        done
    done
    ;;
run)
    toravix=$(realpath "$2") bars=$(realpath "$3")
    mkdir "$work/shot" "$work/home"
    cp "$bars" "$work/shot/a.sgi" && cp "$bars" "$work/shot/b.sgi" || exit 1
    "$toravix" 160 120 "$bars" "$work/built.uyvy" || exit 1
    printf '%s\n' a.sgi b.sgi >"$work/shot/frames.txt"
    (cd "$work/shot" && env -u TORAVIX HOME="$work/home" PATH="$prefix/bin:$PATH" \
        toravix-parallel -S: --chunk=1 160 120 frames.txt) >"$work/out" 2>&1
    status=$?
    if [ "$status" -ne 0 ]; then
        failure "toravix-parallel -S:" "status $status: $(cat "$work/out")"
    fi
    check_outputs "toravix-parallel -S:" "$work/shot"
    ;;
outdir)
    toravix=$(realpath "$2") bars=$(realpath "$3")
    chmod 755 "$work"
    mkdir "$work/shot" "$work/run" "$work/out" "$work/home"
    cp "$bars" "$work/shot/a.sgi" && cp "$bars" "$work/shot/b.sgi" && touch -d '-1 minute' "$work/shot"/* || exit 1
    "$toravix" 160 120 "$bars" "$work/built.uyvy" || exit 1
    printf '%s\n' ../shot/a.sgi ../shot/b.sgi >"$work/run/frames.txt"
    chown -R nobody "$work/out" "$work/home" || exit 1
    if as_nobody test -w "$work/shot" || as_nobody test -w "$work/run"; then
        failure "setup" "nobody may write to the frames' folder or the render folder"
    fi
    (cd "$work/run" && as_nobody env -u TORAVIX HOME="$work/home" PATH="$prefix/bin:$PATH" \
        toravix-parallel -S: --chunk=1 --outdir=../out/new 160 120 frames.txt) >"$work/log" 2>&1
    status=$?
    if [ "$status" -ne 0 ]; then
        failure "toravix-parallel --outdir=../out/new as nobody" "status $status: $(cat "$work/log")"
    fi
    check_outputs "--outdir=../out/new" "$work/out/new"
    got=$(find "$work/shot" "$work/run" -mindepth 1 -printf '%f\n' | sort | paste -sd' ' -)
    [ "$got" = "a.sgi b.sgi frames.txt" ] || failure "--outdir=../out/new" "the frames' and render folders hold '$got'"
    for name in toravix-parallel.joblog toravix-parallel.joblog.run; do
        [ -s "$work/out/new/$name" ] || failure "--outdir=../out/new" "no $name beside the outputs"
    done
    ;;
interrupt)
    toravix=$(realpath "$2") bars=$(realpath "$3")
    mkdir "$work/shot" "$work/home"
    for i in 1 2 3 4 5 6; do
        cp "$bars" "$work/shot/i_$i.sgi" || exit 1
    done
    touch -d '-1 minute' "$work/shot"/*.sgi || exit 1
    "$toravix" 160 120 "$bars" "$work/built.uyvy" || exit 1
    # The farm tests' slow toravix, 1.5 s before each frame of a batch: longer than
    # the half second between a job's looks at the stop file.
    # shellcheck source=sequence.sh
    . "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/sequence.sh"
    make_slow "$work/slow" "$prefix/bin/toravix" 1.5 || exit 1
    # In a session of its own: its process group is the recipe's pid, as a
    # terminal's foreground job would be.
    (cd "$work/shot" && HOME="$work/home" PATH="$prefix/bin:$PATH" TORAVIX="$work/slow" \
        exec setsid env --default-signal=INT toravix-parallel -S2/: --chunk=2 160 120 i_%d.sgi 1 6) \
        >"$work/out" 2>"$work/err" &
    bg=$!
    for ((i = 0; i < 200; i++)); do
        [ "$(find "$work/shot" -maxdepth 1 -name 'i_*.uyvy' | wc -l)" -lt 2 ] || break
        sleep 0.1
    done
    kill -INT -- -"$bg"
    wait "$bg"
    status=$?
    n=$(find "$work/shot" -maxdepth 1 -name 'i_*.uyvy' | wc -l)
    stopped='^toravix-parallel: job [0-9]+: [0-9]+ converted, 0 skipped, 0 failed, [1-9][0-9]* not reached \(stopped by SIGINT\)$'
    if [ "$status" -eq 0 ] || [ "$n" -eq 6 ] || ! grep -Eq -- "$stopped" "$work/out"; then
        failure "Ctrl-C" "status $status, $n of 6 outputs, stdout '$(cat "$work/out")', stderr '$(cat "$work/err")'"
    else
        pass
    fi
    for out in "$work/shot"/i_*.uyvy; do
        [ -e "$out" ] || continue
        cmp -s "$out" "$work/built.uyvy" || failure "Ctrl-C" "$(basename "$out") is not the conversion"
    done
    [ -z "$(find "$work/shot" -name '.*toravix-*')" ] || failure "Ctrl-C" "hidden files left"
    (cd "$work/shot" && HOME="$work/home" PATH="$prefix/bin:$PATH" \
        toravix-parallel -S2/: --retry-failed) >"$work/out" 2>&1
    status=$?
    if [ "$status" -ne 0 ]; then
        failure "--retry-failed" "status $status: $(cat "$work/out")"
    fi
    for i in 1 2 3 4 5 6; do
        cmp -s "$work/shot/i_$i.uyvy" "$work/built.uyvy" || failure "--retry-failed" "i_$i.uyvy is not the conversion"
    done
    ;;
man)
    for page in toravix toravix-preview toravix-parallel toravix-array; do
        got=$(cd "$work" && env -u MANPATH PATH="$prefix/bin:$PATH" man -w "$page" 2>&1)
        if [ "$got" != "$prefix/share/man/man1/$page.1.gz" ]; then
            failure "man -w $page" "'$got', want '$prefix/share/man/man1/$page.1.gz'"
        else
            pass
        fi
    done
    ;;
*)
    echo "unknown mode $mode"
    exit 1
    ;;
esac

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
