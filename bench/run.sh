#!/usr/bin/env bash
# The whole-process benchmark, warm and cold: toravix against its I/O floors, cat and
# ffmpeg, then the sequence benchmark warm and cold (bench/sequence.sh), then one
# PASS or MISS line per target.
#
#   bench/run.sh [build-dir]
#
# With a build directory (configured with -DTORAVIX_BENCH=ON and built), it uses the
# programs there and builds nothing. Without one, it configures and builds a Release
# tree in build/bench under the source tree first.
#
# For 1920x1080, 3840x2160 and 7680x4320 it writes a frame of random samples (fixed
# seed) twice, on tmpfs and in a folder on a disk, and runs everything below side by
# side in the same rounds (bench/runner.cpp), each once untimed first:
#
#   warm, the frame on tmpfs and in the page cache:
#     floor (bench/floor.cpp: the whole frame read into frame-sized storage and
#     written, no conversion), floor_stripes (bench/floor_stripes.cpp: the same
#     reads and writes stripe by stripe through small buffers, in stored order, no
#     conversion), toravix, and ffmpeg doing the same conversion with co-sited chroma.
#     At 3840x2160 ffmpeg also writes the frame as SGI at its default settings (RLE,
#     16 bits), and toravix converts that file in the same rounds; that row is left
#     out with a note, and the rest goes on, when toravix refuses the file or writes
#     other bytes for it than for the verbatim frame.
#   cold, the frame on the disk, dropped from the page cache before every run
#   (fdatasync, POSIX_FADV_DONTNEED, then mincore counts what stayed; the output
#   says so when anything did):
#     `cat frame > /dev/null` (the disk's own floor), floor, floor_stripes,
#     floor_stripes --backward (the stripes from the top of the picture down, each
#     plane read backwards, the way a reader that walks the picture top first reads),
#     and toravix.
#
# Every run writes a new output (the runner removes the previous one first):
# replacing an existing file costs what freeing its blocks costs on the file system
# (on ext4 mounted with discard and no journal it waits for the disk), which belongs
# to the mount, not to the program. At 3840x2160 toravix also runs once more warm and
# cold writing over its previous output ("replacing"; cold, the old output is on the
# disk first), to show that cost apart.
#
# It prints, warm and cold, the median wall time of each, the ratios of the pairs
# measured in the same round (medians over the rounds), time per pixel and peak
# resident memory; then the sequences; then the targets. The targets are
# information: the script exits 0 whether they are met or not, and non-zero only if
# a program failed to run (toravix on the RLE frame aside: its row says what went
# wrong) or the cold folder is on tmpfs or ramfs, where nothing is cold.
#
# Environment:
#   BENCH_DIR       warm: where frames and outputs go (default: a new directory in
#                   /dev/shm when it has room, else in ${TMPDIR:-/tmp}); removed at exit
#   BENCH_COLD_DIR  cold: a folder on a disk (default /var/tmp; refused on tmpfs and
#                   ramfs); a new directory in it, removed at exit
#   BENCH_COLD      0: leave out the cold runs, single frames and sequence
#   BENCH_ROUNDS    rounds per size, in the order of the sizes (default "15 15 7")
#   BENCH_FFMPEG    the ffmpeg to compare with (default: ffmpeg on PATH; empty: none)
#   BENCH_WARM_MEMORY  0: do not touch free memory before each run (the runner's
#                   --warm-memory, on by default; bench/runner.cpp says why)
#   BENCH_STRIPE_ROWS  rows a stripe for floor_stripes (default: its own, 16)
#   BENCH_SEQUENCE  0: leave out the sequence benchmarks (bench/sequence.sh, which
#                   reads BENCH_SEQ_* and the variables above)
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ $# -gt 1 ]]; then
    echo "usage: bench/run.sh [build-dir]" >&2
    exit 2
fi

# The cold folder is judged first, before anything is built or written.
cold=$([[ ${BENCH_COLD:-1} == 0 ]] && echo 0 || echo 1)
cold_dir=${BENCH_COLD_DIR:-/var/tmp}
# shellcheck source-path=SCRIPTDIR source=cold_folder.sh
. "$src/bench/cold_folder.sh"
if ((cold)); then
    refuse_memory_folder run.sh "$cold_dir" ", or BENCH_COLD=0"
fi
if [[ $# -eq 1 ]]; then
    build=$(cd "$1" && pwd)
else
    build=$src/build/bench
    echo "building Release in $build"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTORAVIX_BENCH=ON \
        -DTORAVIX_TESTS=OFF >/dev/null
    cmake --build "$build" --parallel 4 \
        --target toravix floor floor_stripes runner make_frame measure evict >/dev/null
fi

toravix=$build/toravix
floor=$build/bench/floor
floor_stripes=$build/bench/floor_stripes
runner=$build/bench/runner
make_frame=$build/bench/make_frame
for p in "$toravix" "$floor" "$floor_stripes" "$runner" "$make_frame" "$build/bench/evict" \
    "$build/bench/measure"; do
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
k=3840x2160  # the size of the targets, of the RLE frame and of the replacing rows

# Room for the largest frame and its outputs, with a margin: the sizes are run one
# after another and each size's files are removed before the next. Warm: the frame
# and four outputs at 8K (the 4K frame with its RLE copy and six outputs needs less);
# cold: the frame and four outputs.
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
cold_work=""
targets=$(mktemp "${TMPDIR:-/tmp}/toravix-targets.XXXXXX")
trap 'rm -rf "$work" "$cold_work" "$targets"' EXIT
trap 'exit 130' INT TERM
if [[ $(avail_kib "$work") -lt $need_kib ]]; then
    echo "not enough room in $work: $((need_kib / 1024)) MiB needed" >&2
    exit 1
fi
fs=$(df -PT "$work" | awk 'NR == 2 { print $2 }')
if ((cold)); then
    mkdir -p "$cold_dir"
    cold_work=$(mktemp -d "$cold_dir/toravix-bench.XXXXXX")
    if [[ $(avail_kib "$cold_work") -lt $need_kib ]]; then
        echo "not enough room in $cold_work: $((need_kib / 1024)) MiB needed" >&2
        exit 1
    fi
    cold_fs=$(df -PT "$cold_work" | awk 'NR == 2 { print $2 }')
fi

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
# Other work on the machine moves every figure; the load average says how much there was.
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
echo "warm:    $work ($fs), warm page cache, one untimed run of each first"
if ((cold)); then
    echo "cold:    $cold_work ($cold_fs), the input dropped from the page cache before every" \
        "run (fdatasync, POSIX_FADV_DONTNEED, checked with mincore); programs stay cached"
else
    echo "cold:    left out (BENCH_COLD=0)"
fi
echo "outputs: a new file for every run; the 'replacing' rows write over the previous" \
    "run's output (cold: written to the disk first)"
echo "memory:  $warm_note"
echo "stripes: floor_stripes reads ${BENCH_STRIPE_ROWS:-16} rows a stripe in stored order" \
    "(each plane forward, stripes written by offset); floor_stripes_bw: the same stripes" \
    "from the top of the picture down (each plane read backwards)"
if [[ -n $ffmpeg ]]; then
    echo "ffmpeg:  $("$ffmpeg" -version | head -n 1 | cut -d' ' -f1-3), -vf $filter (warm only)"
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
# runner's --walls file; pair_ms: of a's minus b's, in milliseconds.
pair() {  # <walls file> <a> <b>
    awk -v a="$2" -v b="$3" 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
        { print $(col[a]) / $(col[b]) }' "$1" | median
}
pair_ms() {  # <walls file> <a> <b>
    awk -v a="$2" -v b="$3" 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
        { print ($(col[a]) - $(col[b])) / 1e6 }' "$1" | median
}

# One runner line per tool: label, then its output file ("" for cat). The labels
# of the cold runs start with cold_.
declare -A wall cpu rss ratio left output
warm_tools=(floor floor_stripes toravix toravix_replacing ffmpeg toravix_rle)
cold_tools=(cold_cat cold_floor cold_floor_stripes cold_floor_stripes_bw cold_toravix
            cold_toravix_replacing)
results=$work/results
for i in "${!sizes[@]}"; do
    size=${sizes[$i]}
    w=${size%x*}
    h=${size#*x}
    in=$work/$size.sgi
    "$make_frame" "$w" "$h" "$i" "$in"

    # Warm: a new output each run (--new), but for the replacing row.
    output=()
    for t in floor floor_stripes toravix ffmpeg toravix_rle toravix_replacing; do
        output[$t]=$work/$t.uyvy
    done
    cmd=(-- floor --new "${output[floor]}" "$floor" "$w" "$h" "$in" "${output[floor]}"
         -- floor_stripes --new "${output[floor_stripes]}" "$floor_stripes" "${stripe_rows[@]}"
            "$w" "$h" "$in" "${output[floor_stripes]}"
         -- toravix --new "${output[toravix]}" "$toravix" "$w" "$h" "$in" "${output[toravix]}")
    if [[ $size == "$k" ]]; then
        cmd+=(-- toravix_replacing "$toravix" "$w" "$h" "$in" "${output[toravix_replacing]}")
    fi
    if [[ -n $ffmpeg ]]; then
        mapfile -d '' ff < <(ffmpeg_args "$in" "${output[ffmpeg]}")
        cmd+=(-- ffmpeg --new "${output[ffmpeg]}" "${ff[@]}")
    fi
    if [[ $size == "$k" ]] && make_rle "$in" "$work/rle.sgi" "$w" "$h"; then
        cmd+=(-- toravix_rle --new "${output[toravix_rle]}" "$toravix" "$w" "$h"
              "$work/rle.sgi" "${output[toravix_rle]}")
    fi

    # Cold: the same frame on the disk, evicted before every run (--cold).
    if ((cold)); then
        cin=$cold_work/$size.sgi
        "$make_frame" "$w" "$h" "$i" "$cin"
        output[cold_cat]=""
        for t in floor floor_stripes floor_stripes_bw toravix toravix_replacing; do
            output[cold_$t]=$cold_work/$t.uyvy
        done
        cmd+=(-- cold_cat --cold "$cin" cat "$cin"
              -- cold_floor --cold "$cin" --new "${output[cold_floor]}"
                 "$floor" "$w" "$h" "$cin" "${output[cold_floor]}"
              -- cold_floor_stripes --cold "$cin" --new "${output[cold_floor_stripes]}"
                 "$floor_stripes" "${stripe_rows[@]}" "$w" "$h" "$cin"
                 "${output[cold_floor_stripes]}"
              -- cold_floor_stripes_bw --cold "$cin" --new "${output[cold_floor_stripes_bw]}"
                 "$floor_stripes" --backward "${stripe_rows[@]}" "$w" "$h" "$cin"
                 "${output[cold_floor_stripes_bw]}"
              -- cold_toravix --cold "$cin" --new "${output[cold_toravix]}"
                 "$toravix" "$w" "$h" "$cin" "${output[cold_toravix]}")
        if [[ $size == "$k" ]]; then
            # --cold on the old output writes it to the disk before it is replaced.
            cmd+=(-- cold_toravix_replacing --cold "$cin" --cold "${output[cold_toravix_replacing]}"
                  "$toravix" "$w" "$h" "$cin" "${output[cold_toravix_replacing]}")
        fi
    fi

    if ! "$runner" "${warm[@]}" --walls "$results.walls" "${rounds[$i]}" "${cmd[@]}" \
        >"$results"; then
        echo "a program failed on the $size frame" >&2
        exit 1
    fi
    while read -r label med _min cpu_ns peak _ratio cold_left; do
        if [[ -n ${output[$label]} ]]; then
            bytes=$(stat -c %s "${output[$label]}")
            if [[ $bytes -ne $((2 * w * h)) ]]; then
                echo "$label wrote $bytes bytes for $size, not $((2 * w * h))" >&2
                exit 1
            fi
        fi
        wall[$size.$label]=$med
        cpu[$size.$label]=$cpu_ns
        rss[$size.$label]=$peak
        left[$size.$label]=$cold_left
    done <"$results"
    for p in floor_stripes/floor toravix/floor toravix/floor_stripes ffmpeg/toravix \
        toravix_rle/toravix cold_floor/cold_cat cold_floor_stripes/cold_cat \
        cold_floor_stripes/cold_floor cold_floor_stripes_bw/cold_cat \
        cold_floor_stripes_bw/cold_floor cold_toravix/cold_cat cold_toravix/cold_floor \
        cold_toravix/cold_floor_stripes; do
        if [[ -n ${wall[$size.${p%/*}]:-} && -n ${wall[$size.${p#*/}]:-} ]]; then
            ratio[$size.$p]=$(pair "$results.walls" "${p%/*}" "${p#*/}")
        fi
    done
    for p in toravix_replacing/toravix cold_toravix_replacing/cold_toravix; do
        if [[ -n ${wall[$size.${p%/*}]:-} ]]; then
            ratio[$size.$p]=$(pair "$results.walls" "${p%/*}" "${p#*/}")
            ratio[$size.$p.ms]=$(pair_ms "$results.walls" "${p%/*}" "${p#*/}")
        fi
    done
    rm -f "$work"/*.sgi "$work"/*.uyvy
    if ((cold)); then
        rm -f "$cold_work"/*.sgi "$cold_work"/*.uyvy
    fi
done

# ms, ns per pixel, MiB and bytes per pixel from the runner's nanoseconds and bytes.
fmt() { awk -v v="$1" -v d="$2" -v f="$3" 'BEGIN { printf f, v / d }'; }
x() {  # <size> <a>/<b>: "1.23 x b", without the cold_ of b
    local b=${2#*/}
    fmt "${ratio[$1.$2]}" 1 "%.2f x ${b#cold_}"
}
note() {  # <size> <tool>
    local s=$1
    case $2 in
        floor | cold_cat) ;;
        floor_stripes) x "$s" floor_stripes/floor ;;
        toravix) echo "$(x "$s" toravix/floor), $(x "$s" toravix/floor_stripes)" ;;
        ffmpeg) x "$s" ffmpeg/toravix ;;
        toravix_rle) echo "$(x "$s" toravix_rle/toravix) (verbatim)" ;;
        toravix_replacing | cold_toravix_replacing)
            local p=$2/${2%_replacing}
            echo "$(fmt "${ratio[$s.$p.ms]}" 1 %+.1f) ms, $(fmt "${ratio[$s.$p]}" 1 %.2f) x" \
                "a new output" ;;
        cold_floor) x "$s" cold_floor/cold_cat ;;
        cold_floor_stripes | cold_floor_stripes_bw)
            echo "$(x "$s" "$2/cold_cat"), $(x "$s" "$2/cold_floor")" ;;
        cold_toravix)
            echo "$(x "$s" cold_toravix/cold_cat), $(x "$s" cold_toravix/cold_floor)," \
                "$(x "$s" cold_toravix/cold_floor_stripes)" ;;
    esac
}
table() {  # <title> <tool>...
    local title=$1
    shift
    printf '%-10s %-18s %6s %9s %9s %7s %8s %8s  %s\n' frame "$title" rounds "wall ms" \
        "cpu ms" "ns/px" "RSS MiB" "RSS B/px" "ratio of wall times (median of pairs)"
    for i in "${!sizes[@]}"; do
        local size=${sizes[$i]}
        local px=$(( ${size%x*} * ${size#*x} ))
        local shown=$size
        for tool in "$@"; do
            local label=${tool#cold_}
            label=${label/toravix_rle/toravix RLE}
            label=${label/toravix_replacing/toravix replacing}
            if [[ -z ${wall[$size.$tool]:-} ]]; then
                if [[ $tool == toravix_rle && $size == "$k" ]]; then
                    printf '%-10s %-18s %s\n' "$shown" "$label" "not timed: $rle_note"
                    shown=""
                fi
                continue
            fi
            printf '%-10s %-18s %6s %9s %9s %7s %8s %8s  %s\n' "$shown" "$label" \
                "${rounds[$i]}" "$(fmt "${wall[$size.$tool]}" 1e6 %.1f)" \
                "$(fmt "${cpu[$size.$tool]}" 1e6 %.1f)" \
                "$(fmt "${wall[$size.$tool]}" "$px" %.2f)" \
                "$(fmt "${rss[$size.$tool]}" 1048576 %.1f)" \
                "$(fmt "${rss[$size.$tool]}" "$px" %.2f)" "$(note "$size" "$tool")"
            shown=""
        done
    done
}

table "warm (tmpfs)" "${warm_tools[@]}"
echo
if ((cold)); then
    table "cold ($cold_fs)" "${cold_tools[@]}"
    # What mincore found after the evictions: the most pages left, of how many.
    not_cold=""
    for size in "${sizes[@]}"; do
        for tool in "${cold_tools[@]}"; do
            l=${left[$size.$tool]:-}
            if [[ -n $l && $l != 0/* ]]; then
                not_cold+=" ${tool#cold_} at $size: $l pages;"
            fi
        done
    done
    if [[ -z $not_cold ]]; then
        echo "cold check: every eviction left 0 pages of the inputs in the page cache"
    elif [[ $not_cold == *"?"* ]]; then
        echo "cold check: mincore could not check the inputs (not this user's):$not_cold"
    else
        echo "cold check: NOT COLD, pages of the inputs stayed in the page cache:$not_cold"
    fi
    echo
fi

# One line per target, kept for the end; awk does the comparisons in floating point.
verdict() {  # <value> <op> <limit> <text>...
    if awk -v v="$1" -v l="$3" -v op="$2" \
        'BEGIN { exit !((op == "<=") ? v <= l : v >= l) }'; then
        echo "PASS  ${*:4}"
    else
        echo "MISS  ${*:4}"
    fi
} >>"$targets"
if ((cold)); then
    verdict "${ratio[$k.cold_toravix/cold_floor]}" "<=" 1.25 \
        "cold toravix / floor at $k: $(fmt "${ratio[$k.cold_toravix/cold_floor]}" 1 %.2f)" \
        "(target <= 1.25; $(fmt "${ratio[$k.cold_toravix/cold_cat]}" 1 %.2f) x cat)"
else
    echo "SKIP  cold toravix / floor at $k: BENCH_COLD=0" >>"$targets"
fi
verdict "${ratio[$k.toravix/floor]}" "<=" 1.2 \
    "warm toravix / floor at $k: $(fmt "${ratio[$k.toravix/floor]}" 1 %.2f) (target <= 1.2)"
if [[ -n $ffmpeg ]]; then
    verdict "${ratio[$k.ffmpeg/toravix]}" ">=" 12 \
        "warm ffmpeg / toravix at $k: $(fmt "${ratio[$k.ffmpeg/toravix]}" 1 %.2f) (target >= 12)"
else
    echo "SKIP  warm ffmpeg / toravix at $k: ffmpeg not found" >>"$targets"
fi
for size in 7680x4320 "$k" 1920x1080; do
    mib=$(fmt "${rss[$size.toravix]}" 1048576 %.3f)
    verdict "$mib" "<=" 16 "toravix peak RSS at $size: $(fmt "$mib" 1 %.1f) MiB (target <= 16 MiB)"
done
if [[ -n ${ratio[$k.toravix_rle/toravix]:-} ]]; then
    verdict "${ratio[$k.toravix_rle/toravix]}" "<=" 1.5 \
        "warm toravix RLE / verbatim at $k: $(fmt "${ratio[$k.toravix_rle/toravix]}" 1 %.2f)" \
        "(target <= 1.5)"
elif [[ -z $ffmpeg ]]; then
    echo "SKIP  warm toravix RLE / verbatim at $k: ffmpeg not found" >>"$targets"
else
    echo "FAIL  warm toravix RLE / verbatim at $k: not timed, $rle_note (target <= 1.5)" \
        >>"$targets"
fi
ns() { fmt "${wall[$1.toravix]}" $(( ${1%x*} * ${1#*x} )) %.4f; }
verdict "$(ns 7680x4320)" "<=" "$(ns $k)" \
    "warm toravix ns/pixel: $(fmt "$(ns 7680x4320)" 1 %.2f) at 7680x4320 vs" \
    "$(fmt "$(ns $k)" 1 %.2f) at $k ($(fmt "$(ns 1920x1080)" 1 %.2f) at 1920x1080)" \
    "(target: 8K <= 4K)"

# The sequences print as they go; their target lines join the others at the end.
sequence() {  # [--cold]
    bash "$src/bench/sequence.sh" "$@" "$build" | while IFS= read -r line; do
        if [[ $line =~ ^(PASS|MISS)\  ]]; then
            echo "$line" >>"$targets"
        else
            echo "$line"
        fi
    done
}
if [[ ${BENCH_SEQUENCE:-1} != 0 ]]; then
    rm -rf "$work"
    sequence
    if ((cold)); then
        rm -rf "$cold_work"
        echo
        sequence --cold
    else
        echo "SKIP  cold sequence: BENCH_COLD=0" >>"$targets"
    fi
else
    echo "SKIP  sequences: BENCH_SEQUENCE=0" >>"$targets"
fi

echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
echo "targets:"
cat "$targets"
