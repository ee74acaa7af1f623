#!/usr/bin/env bash
# The whole-process benchmark: toravix against its two I/O floors and against ffmpeg,
# then the sequence benchmark (bench/sequence.sh).
#
#   bench/run.sh [build-dir]
#
# With a build directory (configured with -DTORAVIX_BENCH=ON and built), it uses the
# programs there and builds nothing. Without one, it configures and builds a Release
# tree in build/bench under the source tree first.
#
# For 1920x1080, 3840x2160 and 7680x4320 it writes a frame of random samples (fixed
# seed) and runs, in rounds, floor (bench/floor.cpp: the whole frame read into
# frame-sized storage and written, no conversion), floor_stripes
# (bench/floor_stripes.cpp: the same reads and writes stripe by stripe through small
# buffers, no conversion), toravix, and ffmpeg doing the same conversion with
# co-sited chroma, each once untimed first so that everything runs from a warm page
# cache. At 3840x2160 ffmpeg also writes the frame as SGI at its default settings
# (RLE, 16 bits), and toravix converts that file in the same rounds; that row is
# left out with a note, and the rest goes on, when toravix refuses the file or
# writes other bytes for it than for the verbatim frame.
#
# It prints the median wall time of each, the ratios of the pairs measured in the
# same round (medians over the rounds), time per pixel and peak resident memory, then
# one PASS or MISS line per target, then the sequence benchmark's. The targets are
# information: the script exits 0 whether they are met or not, and non-zero only if
# a program failed to run (toravix on the RLE frame aside: its row says what went
# wrong).
#
# Environment:
#   BENCH_DIR     where frames and outputs go (default: a new directory in /dev/shm
#                 when it has room, else in ${TMPDIR:-/tmp}); removed at exit
#   BENCH_ROUNDS  rounds per size, in the order of the sizes (default "15 15 7")
#   BENCH_FFMPEG  the ffmpeg to compare with (default: ffmpeg on PATH; empty: none)
#   BENCH_WARM_MEMORY  0: do not touch free memory before each run (the runner's
#                 --warm-memory, on by default; bench/runner.cpp says why)
#   BENCH_STRIPE_ROWS  rows a stripe for floor_stripes (default: its own, 16)
#   BENCH_SEQUENCE  0: leave out the sequence benchmark (bench/sequence.sh, which
#                 reads BENCH_SEQ_* and the variables above)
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
    cmake --build "$build" --parallel 4 \
        --target toravix floor floor_stripes runner make_frame measure >/dev/null
fi

toravix=$build/toravix
floor=$build/bench/floor
floor_stripes=$build/bench/floor_stripes
runner=$build/bench/runner
make_frame=$build/bench/make_frame
for p in "$toravix" "$floor" "$floor_stripes" "$runner" "$make_frame"; do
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
k=3840x2160  # the size of the targets, and of the RLE frame

# Room for the largest frame, its four outputs, with a margin: the sizes are run
# one after another and each size's files are removed before the next. (The 4K
# frame with its RLE copy and six outputs needs less.)
need_kib=$(( (512 + 6 * 7680 * 4320 + 4 * 2 * 7680 * 4320) * 3 / 2 / 1024 ))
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
filter=scale=out_color_matrix=bt709:out_range=tv:out_h_chr_pos=0
ffmpeg_args() {  # <in> <out>
    printf '%s\0' "$ffmpeg" -nostdin -loglevel error -y -i "$1" \
        -vf "$filter" -pix_fmt uyvy422 -f rawvideo "$2"
}
stripe_rows=()
if [[ -n ${BENCH_STRIPE_ROWS:-} ]]; then
    stripe_rows=(--rows "$BENCH_STRIPE_ROWS")
fi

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
echo "stripes: floor_stripes reads ${BENCH_STRIPE_ROWS:-16} rows a stripe"
if [[ -n $ffmpeg ]]; then
    echo "ffmpeg:  $("$ffmpeg" -version | head -n 1 | cut -d' ' -f1-3), -vf $filter"
else
    echo "ffmpeg not found, skipped"
fi
echo

# The RLE frame: ffmpeg's SGI encoder at its defaults writes RLE; byte 2 of the
# header says which storage a file has (1: RLE). Sets rle_note when the row cannot be
# timed, and says why.
rle_note=""
make_rle() {  # <verbatim frame> <rle frame> <w> <h>
    if [[ -z $ffmpeg ]]; then
        rle_note="skipped: ffmpeg not found"
        return 1
    fi
    if ! "$ffmpeg" -nostdin -loglevel error -y -i "$1" -c:v sgi -pix_fmt rgb48be "$2"; then
        rle_note="skipped: ffmpeg could not write the RLE frame"
        return 1
    fi
    if [[ $(od -An -tu1 -j2 -N1 "$2" | tr -d ' ') != 1 ]]; then
        rle_note="skipped: ffmpeg wrote a file that is not RLE"
        return 1
    fi
    if ! "$toravix" "$3" "$4" "$2" "$work/rle.uyvy" 2>"$work/rle.err"; then
        rle_note="toravix refused it: $(head -n 1 "$work/rle.err")"
        return 1
    fi
    "$toravix" "$3" "$4" "$1" "$work/verbatim.uyvy"
    if ! cmp -s "$work/rle.uyvy" "$work/verbatim.uyvy"; then
        rle_note="toravix wrote other bytes for it than for the verbatim frame"
        return 1
    fi
}

median() { sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2 == 1) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Median over the rounds of a's wall time divided by b's in the same round, from the
# runner's --walls file.
pair() {  # <walls file> <a> <b>
    awk -v a="$2" -v b="$3" 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
        { print $(col[a]) / $(col[b]) }' "$1" | median
}

declare -A wall cpu rss ratio
tools=(floor floor_stripes toravix ffmpeg toravix_rle)
results=$work/results
for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    w=${size%x*}
    h=${size#*x}
    in=$work/$size.sgi
    "$make_frame" "$w" "$h" "$i" "$in"

    cmd=(-- floor "$floor" "$w" "$h" "$in" "$work/floor.uyvy"
         -- floor_stripes "$floor_stripes" "${stripe_rows[@]}" "$w" "$h" "$in"
            "$work/floor_stripes.uyvy"
         -- toravix "$toravix" "$w" "$h" "$in" "$work/toravix.uyvy")
    if [[ -n $ffmpeg ]]; then
        mapfile -d '' ff < <(ffmpeg_args "$in" "$work/ffmpeg.uyvy")
        cmd+=(-- ffmpeg "${ff[@]}")
    fi
    if [[ $size == "$k" ]] && make_rle "$in" "$work/rle.sgi" "$w" "$h"; then
        cmd+=(-- toravix_rle "$toravix" "$w" "$h" "$work/rle.sgi" "$work/toravix_rle.uyvy")
    fi
    if ! "$runner" "${warm[@]}" --walls "$results.walls" "${rounds[$i]}" "${cmd[@]}" \
        >"$results"; then
        echo "a program failed on the $size frame" >&2
        exit 1
    fi
    while read -r label med _min cpu_ns peak _r; do
        bytes=$(stat -c %s "$work/$label.uyvy")
        if [[ $bytes -ne $((2 * w * h)) ]]; then
            echo "$label wrote $bytes bytes for $size, not $((2 * w * h))" >&2
            exit 1
        fi
        wall[$size.$label]=$med
        cpu[$size.$label]=$cpu_ns
        rss[$size.$label]=$peak
    done <"$results"
    for p in floor_stripes/floor toravix/floor toravix/floor_stripes ffmpeg/toravix \
        toravix_rle/toravix; do
        if [[ -n ${wall[$size.${p%/*}]:-} ]]; then
            ratio[$size.$p]=$(pair "$results.walls" "${p%/*}" "${p#*/}")
        fi
    done
    rm -f "$work"/*.sgi "$work"/*.uyvy
done

# ms, ns per pixel, MiB and bytes per pixel from the runner's nanoseconds and bytes.
fmt() { awk -v v="$1" -v d="$2" -v f="$3" 'BEGIN { printf f, v / d }'; }
x() { fmt "${ratio[$1.$2]}" 1 "%.2f x ${2#*/}"; }

printf '%-10s %-13s %6s %9s %9s %7s %8s %8s  %s\n' frame tool rounds "wall ms" "cpu ms" \
    "ns/px" "RSS MiB" "RSS B/px" "ratio of wall times (median of pairs)"
for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    px=$(( ${size%x*} * ${size#*x} ))
    shown=$size
    for tool in "${tools[@]}"; do
        label=$tool
        [[ $tool == toravix_rle ]] && label="toravix RLE"
        if [[ -z ${wall[$size.$tool]:-} ]]; then
            if [[ $tool == toravix_rle && $size == "$k" ]]; then
                printf '%-10s %-13s %s\n' "" "$label" "not timed: $rle_note"
            fi
            continue
        fi
        case $tool in
            floor) note="" ;;
            floor_stripes) note=$(x "$size" floor_stripes/floor) ;;
            toravix) note="$(x "$size" toravix/floor), $(x "$size" toravix/floor_stripes)" ;;
            ffmpeg) note=$(x "$size" ffmpeg/toravix) ;;
            toravix_rle) note="$(x "$size" toravix_rle/toravix) (verbatim)" ;;
        esac
        printf '%-10s %-13s %6s %9s %9s %7s %8s %8s  %s\n' "$shown" "$label" "${rounds[$i]}" \
            "$(fmt "${wall[$size.$tool]}" 1e6 %.1f)" "$(fmt "${cpu[$size.$tool]}" 1e6 %.1f)" \
            "$(fmt "${wall[$size.$tool]}" "$px" %.2f)" \
            "$(fmt "${rss[$size.$tool]}" 1048576 %.1f)" "$(fmt "${rss[$size.$tool]}" "$px" %.2f)" \
            "$note"
        shown=""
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
verdict "${ratio[$k.toravix/floor]}" "<=" 1.0 \
    "toravix / floor at $k: $(fmt "${ratio[$k.toravix/floor]}" 1 %.2f) (target <= 1.0)"
if [[ -n $ffmpeg ]]; then
    verdict "${ratio[$k.ffmpeg/toravix]}" ">=" 12 \
        "ffmpeg / toravix at $k: $(fmt "${ratio[$k.ffmpeg/toravix]}" 1 %.2f) (target >= 12)"
else
    echo "SKIP  ffmpeg / toravix at $k: ffmpeg not found"
fi
for size in 7680x4320 "$k" 1920x1080; do
    mib=$(fmt "${rss[$size.toravix]}" 1048576 %.3f)
    verdict "$mib" "<=" 16 "toravix peak RSS at $size: $(fmt "$mib" 1 %.1f) MiB (target <= 16 MiB)"
done
if [[ -n ${ratio[$k.toravix_rle/toravix]:-} ]]; then
    verdict "${ratio[$k.toravix_rle/toravix]}" "<=" 1.5 \
        "toravix RLE / verbatim at $k: $(fmt "${ratio[$k.toravix_rle/toravix]}" 1 %.2f) (target <= 1.5)"
elif [[ -z $ffmpeg ]]; then
    echo "SKIP  toravix RLE / verbatim at $k: ffmpeg not found"
else
    echo "FAIL  toravix RLE / verbatim at $k: not timed, $rle_note (target <= 1.5)"
fi
ns() { fmt "${wall[$1.toravix]}" $(( ${1%x*} * ${1#*x} )) %.4f; }
verdict "$(ns 7680x4320)" "<=" "$(ns $k)" \
    "toravix ns/pixel: $(fmt "$(ns 7680x4320)" 1 %.2f) at 7680x4320 vs $(fmt "$(ns $k)" 1 %.2f) at $k ($(fmt "$(ns 1920x1080)" 1 %.2f) at 1920x1080) (target: 8K <= 4K)"

if [[ ${BENCH_SEQUENCE:-1} != 0 ]]; then
    rm -rf "$work"
    echo
    bash "$src/bench/sequence.sh" "$build"
fi
