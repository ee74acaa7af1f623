#!/usr/bin/env bash
# Checks of the tools behind the cold benchmarks: a figure labelled cold must come
# from a run that read its input from the disk, and a folder where nothing can be
# cold must be refused.
#
#   bench/test_cold.sh <build-dir> <case>
#
# Cases:
#   tmpfs   evict, runner --cold (a file there, and one not yet written) and bench.py
#           (a cold folder there, and one not made yet) refuse tmpfs: status 2, one
#           line naming it, and nothing made
#   ramfs   evict refuses a file on ramfs (mounted in a mount namespace of its own)
#   dirty   a file just written (all its pages dirty) leaves the page cache whole:
#           the dirty pages are written first, else DONTNEED keeps them
#   mapped  pages that another process holds mapped stay, and evict says how many
#           (the mincore check is not a constant 0)
#   other   a file of another user: mincore cannot see its cache, and evict and
#           runner say so ("1" unchecked, "?") rather than call it cold
#   runner  runner --cold evicts before every run and reports what stayed, --new
#           removes the output before every run, and a child's standard output does
#           not reach the runner's report
#
# What is in the page cache is read by fincore (util-linux), a witness apart from the
# mincore count that the tools report of themselves. A case that cannot run here (no
# folder on a disk, no fincore, not root, ...) says why and exits 77, which CTest
# counts as skipped.
# The sh -c scripts take their arguments as "$1"...: single quotes on purpose.
# shellcheck disable=SC2016
set -u
build=$1
evict=$build/bench/evict
runner=$build/bench/runner
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
skip() {
    echo "SKIPPED: $*"
    exit 77
}

need_disk() {  # makes $work, a new folder on storage
    local dir=${BENCH_COLD_DIR:-/var/tmp} fs
    fs=$(stat -f -c %T "$dir" 2>/dev/null) || skip "no folder $dir"
    [[ $fs != tmpfs && $fs != ramfs ]] || skip "$dir is on $fs, not on a disk"
    command -v fincore >/dev/null || skip "fincore not found (util-linux)"
    work=$(mktemp -d "$dir/toravix-test-cold.XXXXXX") || skip "cannot make a folder in $dir"
    trap 'rm -rf "$work"' EXIT
}
# A file of 1 MiB plus a partial page, written and not synced: 257 pages, all dirty.
make_file() {  # <path>
    head -c $(((1 << 20) + 100)) /dev/urandom >"$1"
}
cached() {  # <path>: pages of it in the page cache, by fincore
    fincore --raw --noheadings --output PAGES "$1"
}
# <status> <stderr> <fs>: status 2 and one line that names the file system.
refused() {
    [[ $1 -eq 2 && $2 == *"is on $3, where nothing is cold"* && $(wc -l <<<"$2") -eq 1 ]]
}

case $2 in
    tmpfs)
        shm=/dev/shm
        [[ $(stat -f -c %T "$shm" 2>/dev/null) == tmpfs ]] || skip "/dev/shm is not tmpfs"
        f=$(mktemp "$shm/toravix-test-cold.XXXXXX")
        trap 'rm -rf "$f" "$f.d"' EXIT
        echo data >"$f"
        # Each row: a command that must be refused. The benchmark scripts judge the
        # folder before they build or write anything, so a build directory without
        # the programs is enough, and the folder not made yet must stay unmade.
        rows=("$evict $f"
            "$runner 1 -- c --cold $f cat $f"
            "$runner 1 -- c --cold $f.absent cat /dev/null"
            "$runner --frames 2 --jobs 1 1 -- c --cold $f.{} cat /dev/null")
        if command -v python3 >/dev/null; then
            rows+=("env BENCH_COLD_DIR=$shm python3 $src/bench/bench.py $f.none"
                "env BENCH_COLD_DIR=$f.d/x python3 $src/bench/bench.py --sequence --cold $f.none")
        fi
        for args in "${rows[@]}"; do
            # shellcheck disable=SC2086  # the table's rows are word lists
            err=$($args 2>&1 >/dev/null)
            code=$?
            refused "$code" "$err" tmpfs ||
                fail "$args: status $code, '$err' (want 2 and one line naming tmpfs)"
            [[ ! -e $f.d ]] || fail "$args made $f.d"
        done
        if [[ $status -eq 0 ]] && ! command -v python3 >/dev/null; then
            skip "python3 not found: bench.py's refusal not checked"
        fi
        ;;
    ramfs)
        [[ $(id -u) -eq 0 ]] || skip "mounting ramfs needs root"
        command -v unshare >/dev/null || skip "unshare not found"
        # unshare's own refusal (no CAP_SYS_ADMIN, or a chroot whose root is not a
        # mount point) gives status 1, as evict's failure would: asked apart first.
        err=$(unshare --mount --propagation private true 2>&1) ||
            skip "cannot make a mount namespace here (unshare --mount): ${err:-no reason given}"
        dir=$(mktemp -d) || skip "no temporary folder"
        trap 'rm -rf "$dir"' EXIT
        # The mount lives and dies with the namespace: nothing on the machine sees it.
        err=$(unshare --mount --propagation private sh -c '
            mount -t ramfs none "$1" || exit 99
            echo data >"$1/f"
            exec "$2" "$1/f"' sh "$dir" "$evict" 2>&1 >/dev/null)
        code=$?
        [[ $code -ne 99 ]] || skip "cannot mount ramfs here: $err"
        refused "$code" "$err" ramfs ||
            fail "evict on ramfs: status $code, '$err' (want 2 and one line naming ramfs)"
        ;;
    dirty)
        need_disk
        make_file "$work/f"
        out=$("$evict" "$work/f") || fail "evict failed"
        [[ $out == "257 0 0" ]] || fail "evict of a dirty file printed '$out', want '257 0 0'"
        [[ $(cached "$work/f") -eq 0 ]] || fail "fincore finds $(cached "$work/f") pages left"
        # Read back into the cache, clean this time, and out again.
        cat "$work/f" >/dev/null
        [[ $(cached "$work/f") -eq 257 ]] || fail "cat left $(cached "$work/f") pages, not 257"
        out=$("$evict" "$work/f" "$work/f") || fail "evict failed"
        [[ $out == "514 0 0" ]] || fail "evict of a cached file twice printed '$out'"
        [[ $(cached "$work/f") -eq 0 ]] || fail "fincore finds $(cached "$work/f") pages left"
        ;;
    mapped)
        need_disk
        command -v python3 >/dev/null || skip "python3 not found (it holds the mapping)"
        make_file "$work/f"
        # The holder maps the file, touches every page and waits for its input to
        # close; "ready" once every page is mapped.
        coproc holder {
            python3 -c '
import mmap, sys
f = open(sys.argv[1], "rb")
m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
sum(m[i] for i in range(0, len(m), 4096))
print("ready", flush=True)
sys.stdin.read()' "$work/f"
        }
        read -r -t 20 ready <&"${holder[0]}" || ready=""
        [[ $ready == ready ]] || fail "the mapping holder did not start"
        out=$("$evict" "$work/f") || fail "evict failed"
        [[ $out == "257 257 0" ]] || fail "evict of a mapped file printed '$out', want '257 257 0'"
        [[ $(cached "$work/f") -eq 257 ]] || fail "fincore finds $(cached "$work/f") pages, not 257"
        holder_in=${holder[1]}
        exec {holder_in}>&-
        # shellcheck disable=SC2154  # holder_PID is set by coproc
        wait "$holder_PID"
        out=$("$evict" "$work/f") || fail "evict failed"
        [[ $out == "257 0 0" ]] || fail "evict once the mapping is gone printed '$out'"
        [[ $(cached "$work/f") -eq 0 ]] || fail "fincore finds $(cached "$work/f") pages left"
        ;;
    other)
        [[ $(id -u) -eq 0 ]] || skip "running as another user needs root"
        command -v setpriv >/dev/null || skip "setpriv not found"
        id nobody >/dev/null 2>&1 || skip "no user nobody"
        need_disk
        chmod 755 "$work"
        make_file "$work/f"
        chmod 644 "$work/f"
        cat "$work/f" >/dev/null
        as_nobody=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
        out=$("${as_nobody[@]}" "$evict" "$work/f") || fail "evict as nobody failed"
        [[ $out == "257 0 1" ]] || fail "evict as nobody printed '$out', want '257 0 1'"
        cat "$work/f" >/dev/null
        report=$("${as_nobody[@]}" "$runner" 1 -- c --cold "$work/f" cat "$work/f") ||
            fail "runner as nobody failed"
        col=$(awk '{ print $7 }' <<<"$report")
        [[ $col == "?" ]] || fail "runner as nobody reports '$col' in the cold column, want ?"
        ;;
    runner)
        need_disk
        make_file "$work/f"
        # "cold" fails unless fincore finds none of the file cached as it starts, and
        # then reads it all back in (to its standard output): only an eviction before
        # every run lets its second and third runs pass. "new" fails when its output
        # exists as it starts: only --new lets its second and third runs pass.
        report=$("$runner" 2 -- cold --cold "$work/f" sh -c \
            'test "$(fincore --raw --noheadings --output PAGES "$1")" = 0 && cat "$1"' \
            sh "$work/f" \
            -- new --new "$work/out" sh -c 'test ! -e "$1" && echo x >"$1"' sh "$work/out") ||
            fail "runner failed"
        lines=$(wc -l <<<"$report")
        cold_col=$(awk '$1 == "cold" { print $7 }' <<<"$report")
        new_col=$(awk '$1 == "new" { print $7 }' <<<"$report")
        [[ $lines -eq 2 ]] || fail "the report has $lines lines, not 2: '$report'"
        [[ $cold_col == 0/257 ]] || fail "cold's cold column is '$cold_col', want 0/257"
        [[ $new_col == - ]] || fail "new's cold column is '$new_col', want -"
        [[ -e $work/out ]] || fail "the last run's output was removed"
        [[ $(cached "$work/f") -eq 257 ]] ||
            fail "the last run read back $(cached "$work/f") pages, not 257"
        # Without --new the same command fails on its second run, status 1.
        "$runner" 1 -- new sh -c 'test ! -e "$1" && echo x >"$1"' sh "$work/out" \
            >/dev/null 2>&1
        code=$?
        [[ $code -eq 1 ]] || fail "without --new the runner gave status $code, want 1"
        # A sequence: "{}" is the frame's number in the command and in its files, each
        # frame's input evicted and output removed before every run, never more than
        # --jobs at once, and an output of another size than --bytes stops the runner.
        for i in 0 1 2; do make_file "$work/f$i"; done
        report=$("$runner" --frames 3 --jobs 2 --bytes 2 2 -- seq --cold "$work/f{}" \
            --new "$work/o{}" sh -c 'test "$(fincore --raw --noheadings --output PAGES "$1")" = 0 &&
                test ! -e "$2" && printf %s%s "$3" "$3" >"$2"' sh "$work/f{}" "$work/o{}" {}) ||
            fail "runner --frames failed"
        read -r cold_col procs < <(awk '{ print $7, $9 }' <<<"$report")
        [[ $cold_col == 0/771 ]] || fail "the sequence's cold column is '$cold_col', want 0/771"
        [[ $procs -ge 1 && $procs -le 2 ]] || fail "$procs processes at once with --jobs 2"
        [[ $(cat "$work/o0" "$work/o1" "$work/o2") == 001122 ]] || fail "the outputs are wrong"
        "$runner" --frames 3 --jobs 2 --bytes 3 1 -- seq --out "$work/o{}" \
            sh -c 'echo x >"$1"' sh "$work/o{}" >/dev/null 2>&1
        code=$?
        [[ $code -eq 1 ]] || fail "outputs of 2 bytes against --bytes 3 gave status $code, want 1"
        ;;
    *)
        echo "unknown case $2" >&2
        exit 2
        ;;
esac
exit $status
