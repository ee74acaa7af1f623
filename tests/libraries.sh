#!/bin/bash
# What the shipped programs load at run time: the dynamic loader, libc, and libm
# only where a function of it is called (the link is --as-needed, so it is listed
# only then); never libstdc++, libgcc_s or anything else. Checked with ldd on the
# program as built and on every compiled program `cmake --install` puts in a prefix
# of this test's own. A static link fails too: it must load libc.
#
#   libraries.sh CMAKE BUILD_DIR BINARY [sanitized]
#
# `sanitized`: the build carries sanitizer run-times, which bring libraries of their
# own; the test is skipped (77). On a cross-build TORAVIX_EMULATOR holds the
# emulator's command (qemu-user and its options): the host's ldd cannot read another
# processor's program, so the program's own dynamic loader lists what it loads, as
# ldd has it do, run under the emulator (LD_TRACE_LOADED_OBJECTS=1 set for the
# program alone with -E, not for the emulator, which is a dynamic program too).
set -euo pipefail

cmake=$1
build=$2
binary=$3
if [[ ${4:-} == sanitized ]]; then
    echo "SKIPPED: a sanitizer build loads its run-time libraries"
    exit 77
fi

failed=0

emulator=()
if [[ -n ${TORAVIX_EMULATOR:-} ]]; then
    read -ra emulator <<<"$TORAVIX_EMULATOR"
fi
# loads <program>: what it loads, one library a line, as ldd prints it.
loads() {
    if [[ ${#emulator[@]} == 0 ]]; then
        ldd "$1"
    else
        "${emulator[@]}" -E LD_TRACE_LOADED_OBJECTS=1 "$1"
    fi
}

# Fails (sets `failed`) for a program that loads anything outside the list.
check() {
    local program=$1 listing line name saw_libc=0
    if ! listing=$(loads "$program" 2>&1); then
        echo "FAIL: ldd $program: $listing"
        failed=1
        return
    fi
    while IFS= read -r line; do
        read -r name _ <<<"$line"
        case $name in
        linux-vdso.so.1 | /lib*/ld-linux*.so.* | libm.so.6) ;;
        libc.so.6) saw_libc=1 ;;
        *)
            echo "FAIL: $program loads $line"
            failed=1
            ;;
        esac
    done <<<"$listing"
    if [[ $saw_libc == 0 ]]; then
        echo "FAIL: $program does not load libc (a static link?):"
        echo "$listing"
        failed=1
    fi
}

check "$binary"

prefix=$(mktemp -d)
trap 'rm -rf -- "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
programs=0
while IFS= read -r -d '' file; do
    if [[ $(head -c 4 -- "$file" | od -An -c | tr -d ' ') == 177ELF ]]; then
        check "$file"
        programs=$((programs + 1))
    fi
done < <(find "$prefix" -type f -print0)
if [[ ! -x $prefix/bin/toravix || $programs == 0 ]]; then
    echo "FAIL: cmake --install put no compiled toravix in $prefix/bin"
    failed=1
fi

if [[ $failed == 0 ]]; then
    echo "PASS: $binary and $programs installed program(s) load nothing of the compiler's run-time libraries"
fi
exit "$failed"
