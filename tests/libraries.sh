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
# own; the test is skipped (77).
set -euo pipefail

cmake=$1
build=$2
binary=$3
if [[ ${4:-} == sanitized ]]; then
    echo "SKIPPED: a sanitizer build loads its run-time libraries"
    exit 77
fi

failed=0

# Fails (sets `failed`) for a program that loads anything outside the list.
check() {
    local program=$1 listing line name saw_libc=0
    if ! listing=$(ldd "$program" 2>&1); then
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
