#!/usr/bin/env bash
# The whole-process benchmark: toravix against its I/O floor and against ffmpeg.
#
#   bench/run.sh [build-dir]
#
# With a build directory (configured with -DTORAVIX_BENCH=ON and built), it uses the
# programs there and builds nothing. Without one, it configures and builds a Release
# tree in build/bench under the source tree first.
#
# For 1920x1080, 3840x2160 and 7680x4320 it writes a frame of random samples (fixed
# seed) and runs, in rounds, floor (bench/floor.cpp: the same reads and write as
# toravix, no conversion), toravix, and ffmpeg doing the same conversion, each once
# untimed first so that everything runs from a warm page cache. It prints the median
# wall time of each, the ratios of the pairs measured in the same round, time per
# pixel and peak resident memory per pixel, then one PASS or MISS line per target.
# The targets are information: the script exits 0 whether they are met or not, and
# non-zero only if a program failed to run.
#
# Environment:
#   BENCH_DIR     where frames and outputs go (default: a new directory in /dev/shm
#                 when it has room, else in ${TMPDIR:-/tmp}); removed at exit
#   BENCH_ROUNDS  rounds per size, in the order of the sizes (default "15 15 7")
#   BENCH_FFMPEG  the ffmpeg to compare with (default: ffmpeg on PATH; empty: none)
#   BENCH_WARM_MEMORY  0: do not touch free memory before each run (the runner's
#                 --warm-memory, on by default; bench/runner.cpp says why)
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ $# -gt 1 ]]; then
    echo "usage: bench/run.sh [build-dir]" >&2
    exit 2
fi
if [[ $# -eq 1 ]]; then
    build=$(cd "$1" && pwd)
else
    build=$src/build/bench
    echo "building Release in $build"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTORAVIX_BENCH=ON \
        -DTORAVIX_TESTS=OFF >/dev/null
    cmake --build "$build" --parallel 4 --target toravix floor runner make_frame >/dev/null
fi

toravix=$build/toravix
floor=$build/bench/floor
runner=$build/bench/runner
make_frame=$build/bench/make_frame
for p in "$toravix" "$floor" "$runner" "$make_frame"; do
    if [[ ! -x $p ]]; then
        echo "missing $p: configure $build with -DTORAVIX_BENCH=ON and build it" >&2
        exit 1
    fi
done
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [[ $build_type != Release ]]; then
    echo "warning: $build is a '${build_type:-?}' build, not Release" >&2
fi

sizes=(1920x1080 3840x2160 7680x4320)
read -r -a rounds <<<"${BENCH_ROUNDS:-15 15 7}"
if [[ ${#rounds[@]} -ne ${#sizes[@]} ]]; then
    echo "BENCH_ROUNDS needs one count per size (${#sizes[@]})" >&2
    exit 2
fi

# Room for the largest frame, its three outputs, with a margin: the sizes are run
# one after another and each size's files are removed before the next.
need_kib=$(( (512 + 6 * 7680 * 4320 + 3 * 2 * 7680 * 4320) * 3 / 2 / 1024 ))
avail_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
if [[ -n ${BENCH_DIR:-} ]]; then
    mkdir -p "$BENCH_DIR"
    work=$(mktemp -d "$BENCH_DIR/toravix-bench.XXXXXX")
elif [[ -d /dev/shm && -w /dev/shm && $(avail_kib /dev/shm) -ge $need_kib ]]; then
    work=$(mktemp -d /dev/shm/toravix-bench.XXXXXX)
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/toravix-bench.XXXXXX")
fi
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
if [[ $(avail_kib "$work") -lt $need_kib ]]; then
    echo "not enough room in $work: $((need_kib / 1024)) MiB needed" >&2
    exit 1
fi
fs=$(df -PT "$work" | awk 'NR == 2 { print $2 }')

ffmpeg=${BENCH_FFMPEG-$(command -v ffmpeg || true)}
ffmpeg_args() {  # <in> <out>
    printf '%s\0' "$ffmpeg" -nostdin -loglevel error -y -i "$1" \
        -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt uyvy422 -f rawvideo "$2"
}

warm=(--warm-memory)
warm_note="free memory touched before each run"
if [[ ${BENCH_WARM_MEMORY:-1} == 0 ]]; then
    warm=()
    warm_note="free memory as it comes"
fi

thp=$(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo "?")
echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) cores," \
    "kernel $(uname -r), THP $thp"
echo "files:   $work ($fs), warm page cache, one untimed run of each first"
echo "memory:  $warm_note"
if [[ -n $ffmpeg ]]; then
    echo "ffmpeg:  $("$ffmpeg" -version | head -n 1 | cut -d' ' -f1-3)"
else
    echo "ffmpeg not found, skipped"
fi
echo

declare -A wall cpu rss ratio
results=$work/results
for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    w=${size%x*}
    h=${size#*x}
    in=$work/$size.sgi
    "$make_frame" "$w" "$h" "$i" "$in"

    cmd=(-- floor "$floor" "$w" "$h" "$in" "$work/floor.uyvy"
         -- toravix "$toravix" "$w" "$h" "$in" "$work/toravix.uyvy")
    if [[ -n $ffmpeg ]]; then
        mapfile -d '' ff < <(ffmpeg_args "$in" "$work/ffmpeg.uyvy")
        cmd+=(-- ffmpeg "${ff[@]}")
    fi
    if ! "$runner" "${warm[@]}" "${rounds[$i]}" "${cmd[@]}" >"$results"; then
        echo "a program failed on the $size frame" >&2
        exit 1
    fi
    for tool in floor toravix ffmpeg; do
        if [[ $tool == ffmpeg && -z $ffmpeg ]]; then
            continue
        fi
        bytes=$(stat -c %s "$work/$tool.uyvy")
        if [[ $bytes -ne $((2 * w * h)) ]]; then
            echo "$tool wrote $bytes bytes for $size, not $((2 * w * h))" >&2
            exit 1
        fi
    done
    while read -r label med _min cpu_ns peak r; do
        wall[$size.$label]=$med
        cpu[$size.$label]=$cpu_ns
        rss[$size.$label]=$peak
        ratio[$size.$label]=$r
    done <"$results"
    rm -f "$in" "$work"/*.uyvy
done

# ms, ns per pixel and bytes per pixel from the runner's nanoseconds and bytes.
fmt() { awk -v v="$1" -v d="$2" -v f="$3" 'BEGIN { printf f, v / d }'; }

printf '%-10s %-8s %6s %10s %10s %8s %9s  %s\n' \
    frame tool rounds "wall ms" "cpu ms" "ns/px" "RSS B/px" "ratio (median of pairs)"
for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    px=$(( ${size%x*} * ${size#*x} ))
    shown=$size
    prev=""
    for tool in floor toravix ffmpeg; do
        if [[ -z ${wall[$size.$tool]:-} ]]; then
            continue
        fi
        r=${ratio[$size.$tool]}
        [[ $r == - ]] && note="" || note="$(fmt "$r" 1 %.2f) x $prev"
        printf '%-10s %-8s %6s %10s %10s %8s %9s  %s\n' "$shown" "$tool" "${rounds[$i]}" \
            "$(fmt "${wall[$size.$tool]}" 1e6 %.1f)" "$(fmt "${cpu[$size.$tool]}" 1e6 %.1f)" \
            "$(fmt "${wall[$size.$tool]}" "$px" %.2f)" "$(fmt "${rss[$size.$tool]}" "$px" %.2f)" \
            "$note"
        shown=""
        prev=$tool
    done
done
echo

# One line per target; awk does the comparisons in floating point.
verdict() {  # <value> <op> <limit> <text>
    if awk -v v="$1" -v l="$3" -v op="$2" \
        'BEGIN { exit !((op == "<=") ? v <= l : v >= l) }'; then
        echo "PASS  $4"
    else
        echo "MISS  $4"
    fi
}
k=3840x2160
verdict "${ratio[$k.toravix]}" "<=" 2.0 \
    "toravix / floor at $k: $(fmt "${ratio[$k.toravix]}" 1 %.2f) (target <= 2.0)"
if [[ -n $ffmpeg ]]; then
    verdict "${ratio[$k.ffmpeg]}" ">=" 6 \
        "ffmpeg / toravix at $k: $(fmt "${ratio[$k.ffmpeg]}" 1 %.2f) (target >= 6)"
else
    echo "SKIP  ffmpeg / toravix at $k: ffmpeg not found"
fi
bpp=$(fmt "${rss[$k.toravix]}" $((3840 * 2160)) %.3f)
verdict "$bpp" "<=" 10.5 "toravix peak RSS at $k: $(fmt "$bpp" 1 %.2f) bytes/pixel (target <= 10.5)"
ns() { fmt "${wall[$1.toravix]}" $(( ${1%x*} * ${1#*x} )) %.4f; }
verdict "$(ns 7680x4320)" "<=" "$(ns $k)" \
    "toravix ns/pixel: $(fmt "$(ns 7680x4320)" 1 %.2f) at 7680x4320 vs $(fmt "$(ns $k)" 1 %.2f) at $k ($(fmt "$(ns 1920x1080)" 1 %.2f) at 1920x1080) (target: 8K <= 4K)"
