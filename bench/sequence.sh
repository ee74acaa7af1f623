#!/usr/bin/env bash
# The sequence benchmark: a sequence of 4K frames converted by as many processes at
# once as there are cores, the way scripts and render farms convert sequences.
#
#   bench/sequence.sh [--cold] [build-dir]
#
# With a build directory (configured with -DTORAVIX_BENCH=ON and built), it uses the
# programs there and builds nothing. Without one, it configures and builds a Release
# tree in build/bench under the source tree first.
#
# It writes the frames (random samples, a fixed seed per frame) and then, in rounds,
# converts the whole sequence with each tool in turn, each by
#
#   seq ... | xargs -P <jobs> -I{} measure <log> <tool> ... frame_{}.sgi out_{}.uyvy
#
# measure adds one posix_spawn and one wait4 to every frame of every tool. Before the
# rounds each tool converts the sequence once untimed. Outputs are removed before
# every run, so every run writes new files, except for toravix_replacing: toravix
# again, right after toravix in the same round, writing over the outputs that run
# left, as a second run of a user's script over the same sequence does. Replacing a
# file costs what freeing the old one's blocks costs on the file system (on ext4
# mounted with discard, waiting for the disk), which is the mount's, not the tool's:
# the target is measured with new names.
#
# Warm (the default): 120 frames on tmpfs, read from the page cache, with floor
# (bench/floor.cpp), floor_stripes (bench/floor_stripes.cpp), toravix, and ffmpeg
# doing the same conversion as in run.sh (with its own default threads, as a user's
# xargs line would run it). The frames are distinct when the file system and free
# memory have room for them all and the outputs of one run (120 4K frames are 6 GB,
# their outputs 2 GB); else as many distinct frames as fit, hard-linked under the
# other names in turn. The output says which.
#
# --cold: 48 distinct frames in a folder on a disk, every frame dropped from the page
# cache before every run (bench/evict: fdatasync, POSIX_FADV_DONTNEED, then mincore
# counts what stayed, and the output says so when anything did), so every frame is
# read from the disk, as frames straight from a render are. The tools: `cat frame >
# /dev/null` (the disk's own floor), floor, floor_stripes, toravix and
# toravix_replacing; ffmpeg is left out (it is bound by its arithmetic, warm or
# cold). Refused on tmpfs and ramfs, where nothing is cold. The outputs of a run are
# dirty pages in the page cache when it ends and are removed before the kernel writes
# them back: their writeback is not part of any tool's time, as it is not part of one
# conversion's. Before toravix_replacing, the outputs it writes over are written to
# the disk and dropped from the page cache too, as a previous run's outputs would be.
#
# Per tool it prints the median over the rounds of the frames per second (frames /
# the time from the first process's start to the last one's end), the median of the
# ratios of the runs measured in the same round, and two memory figures from
# bench/measure's log (the largest over the rounds):
#
#   one process   the largest peak resident set (ru_maxrss) of any one conversion;
#   at once       the largest sum, over the moments of a run, of the peak resident
#                 sets of the processes running at that moment. Each process counts
#                 at its own peak for its whole life, so this bounds from above what
#                 was resident at once. (A cgroup's memory.peak would give the exact
#                 figure, but needs a cgroup of its own for the run, which a
#                 benchmark should not create on the machine it measures.)
#
# The last line is the target: warm, toravix at least 1.1 x the floor's frames per
# second; cold, at least 1.0 x. It is information: the script exits 0 whether it is
# met or not, and non-zero only if a program failed or the folder cannot be cold.
#
# Environment:
#   BENCH_DIR         warm: where frames and outputs go (default: a new directory in
#                     /dev/shm when it has room for at least one frame and the
#                     outputs, else in ${TMPDIR:-/tmp}); removed at exit
#   BENCH_COLD_DIR    cold: the folder on a disk (default /var/tmp; refused on tmpfs
#                     and ramfs); a new directory in it, removed at exit
#   BENCH_SEQ_FRAMES  frames in the sequence (default 120 warm, 48 cold)
#   BENCH_SEQ_ROUNDS  rounds (default 5)
#   BENCH_SEQ_JOBS    processes at once (default: nproc)
#   BENCH_SEQ_DISTINCT  warm: distinct frames, at most the frames (default: as many as
#                     fit); cold frames are always distinct
#   BENCH_SEQ_SIZE    frame size (default 3840x2160)
#   BENCH_FFMPEG      the ffmpeg to compare with (default: ffmpeg on PATH; empty: none)
#   BENCH_STRIPE_ROWS rows a stripe for floor_stripes (default: its own, 16)
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

cold=0
if [[ ${1:-} == --cold ]]; then
    cold=1
    shift
fi
if [[ $# -gt 1 ]]; then
    echo "usage: bench/sequence.sh [--cold] [build-dir]" >&2
    exit 2
fi

# The cold folder is judged first, before anything is built or written.
cold_dir=${BENCH_COLD_DIR:-/var/tmp}
# shellcheck source-path=SCRIPTDIR source=cold_folder.sh
. "$src/bench/cold_folder.sh"
if ((cold)); then
    refuse_memory_folder sequence.sh "$cold_dir" ""
fi
if [[ $# -eq 1 ]]; then
    build=$(cd "$1" && pwd)
else
    build=$src/build/bench
    echo "building Release in $build"
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTORAVIX_BENCH=ON \
        -DTORAVIX_TESTS=OFF >/dev/null
    cmake --build "$build" --parallel 4 \
        --target toravix floor floor_stripes make_frame measure evict >/dev/null
fi

toravix=$build/toravix
floor=$build/bench/floor
floor_stripes=$build/bench/floor_stripes
make_frame=$build/bench/make_frame
measure=$build/bench/measure
evict=$build/bench/evict
for p in "$toravix" "$floor" "$floor_stripes" "$make_frame" "$measure" "$evict"; do
    if [[ ! -x $p ]]; then
        echo "missing $p: configure $build with -DTORAVIX_BENCH=ON and build it" >&2
        exit 1
    fi
done

size=${BENCH_SEQ_SIZE:-3840x2160}
w=${size%x*}
h=${size#*x}
frames=${BENCH_SEQ_FRAMES:-$((cold ? 48 : 120))}
rounds=${BENCH_SEQ_ROUNDS:-5}
jobs=${BENCH_SEQ_JOBS:-$(nproc)}
for v in "$w" "$h" "$frames" "$rounds" "$jobs"; do
    if [[ ! $v =~ ^[1-9][0-9]*$ ]]; then
        echo "BENCH_SEQ_SIZE, _FRAMES, _ROUNDS and _JOBS take positive numbers" >&2
        exit 2
    fi
done
px=$((w * h))
frame_bytes=$((512 + 6 * px))
out_bytes=$((2 * px))

avail_bytes() { df -Pk "$1" | awk 'NR == 2 { printf "%.0f\n", $4 * 1024 }'; }
if ((cold)); then
    # Every frame on the disk, distinct: a frame read twice in one run would be warm
    # the second time.
    mkdir -p "$cold_dir"
    need=$(( frames * (frame_bytes + out_bytes) * 11 / 10 ))
    if [[ $(avail_bytes "$cold_dir") -lt $need ]]; then
        echo "not enough room in $cold_dir for $frames frames and their outputs:" \
            "$((need >> 20)) MiB needed" >&2
        exit 1
    fi
    work=$(mktemp -d "$cold_dir/toravix-sequence.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    fs=$(df -PT "$work" | awk 'NR == 2 { print $2 }')
    distinct=$frames
else
    # Room: the outputs of one run (removed before the next) and as many frames as
    # fit. On tmpfs the files are memory; elsewhere they must stay in the page cache
    # to be read warm. Either way the processes need memory of their own beside them:
    # ffmpeg holds about 22 bytes a pixel, so 256 MiB a process at 4K, and 1 GiB more
    # for the rest of the machine.
    mem_bytes=$(awk '/^MemAvailable:/ { printf "%.0f\n", $2 * 1024 }' /proc/meminfo)
    reserve=$(( jobs * (256 << 20) * px / (3840 * 2160) + (1 << 30) ))
    fits() {  # <dir>: how many frames fit beside the outputs of one run
        local a=$(($(avail_bytes "$1")))
        local m=$((mem_bytes - reserve))
        local room=$(( (a < m ? a : m) - frames * out_bytes ))
        echo $(( room > 0 ? room / frame_bytes : 0 ))
    }
    if [[ -n ${BENCH_DIR:-} ]]; then
        mkdir -p "$BENCH_DIR"
        work=$(mktemp -d "$BENCH_DIR/toravix-sequence.XXXXXX")
    elif [[ -d /dev/shm && -w /dev/shm && $(fits /dev/shm) -ge 1 ]]; then
        work=$(mktemp -d /dev/shm/toravix-sequence.XXXXXX)
    else
        work=$(mktemp -d "${TMPDIR:-/tmp}/toravix-sequence.XXXXXX")
    fi
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    fs=$(df -PT "$work" | awk 'NR == 2 { print $2 }')
    room=$(fits "$work")
    distinct=${BENCH_SEQ_DISTINCT:-$(( room < frames ? room : frames ))}
    if [[ -n ${BENCH_SEQ_DISTINCT:-} &&
          ! ( $distinct =~ ^[1-9][0-9]*$ && $distinct -le $frames ) ]]; then
        echo "BENCH_SEQ_DISTINCT takes 1 to $frames" >&2
        exit 2
    fi
    if [[ $distinct -lt 1 || $distinct -gt $room ]]; then
        echo "not enough room in $work for $(( distinct > 1 ? distinct : 1 )) frames and" \
            "$frames outputs beside $((reserve >> 20)) MiB for the processes" >&2
        exit 1
    fi
fi

ffmpeg=${BENCH_FFMPEG-$(command -v ffmpeg || true)}
filter=scale=out_color_matrix=bt709:out_range=tv:out_h_chr_pos=0
stripe_rows=()
if [[ -n ${BENCH_STRIPE_ROWS:-} ]]; then
    stripe_rows=(--rows "$BENCH_STRIPE_ROWS")
fi

# The command line of one tool for frame {} (xargs replaces it).
tool_cmd() {  # <tool>
    local in=$work/frames/frame_{}.sgi out=$work/out/out_{}.uyvy
    case $1 in
        cat) printf '%s\0' cat "$in" ;;
        floor) printf '%s\0' "$floor" "$w" "$h" "$in" "$out" ;;
        floor_stripes) printf '%s\0' "$floor_stripes" "${stripe_rows[@]}" "$w" "$h" "$in" "$out" ;;
        toravix | toravix_replacing) printf '%s\0' "$toravix" "$w" "$h" "$in" "$out" ;;
        ffmpeg) printf '%s\0' "$ffmpeg" -nostdin -loglevel error -y -i "$in" \
            -vf "$filter" -pix_fmt uyvy422 -f rawvideo "$out" ;;
    esac
}

if ((cold)); then
    tools=(cat floor floor_stripes toravix toravix_replacing)
    mode=cold
else
    tools=(floor floor_stripes toravix toravix_replacing)
    if [[ -n $ffmpeg ]]; then
        tools+=(ffmpeg)
    fi
    mode=warm
fi

echo "sequence ($mode): $frames frames of $size, xargs -P $jobs, $rounds rounds after one" \
    "untimed run of each tool"
echo "load:     $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
if ((cold)); then
    echo "frames:   $frames distinct frames in $work ($fs), every frame dropped from the" \
        "page cache before every run (checked with mincore)"
elif [[ $distinct -eq $frames ]]; then
    echo "frames:   $frames distinct frames in $work ($fs), warm page cache"
else
    why="room for $room beside the outputs"
    [[ -n ${BENCH_SEQ_DISTINCT:-} ]] && why="BENCH_SEQ_DISTINCT=$BENCH_SEQ_DISTINCT"
    echo "frames:   $distinct distinct frames, hard-linked in turn to make $frames names ($why)," \
        "in $work ($fs), warm page cache"
fi
if ((cold)); then
    echo "outputs:  new names for every run; toravix_replacing writes over the outputs of the" \
        "toravix run before it, written to the disk and dropped from the page cache first"
else
    echo "outputs:  new names for every run; toravix_replacing writes over the outputs of the" \
        "toravix run before it"
fi
echo "memory:   proc: the largest peak RSS of one process; sum: the largest sum of the peak" \
    "RSS of the processes running at one moment, an upper bound of what was resident at" \
    "once; procs: how many ran at that moment"
echo "stripes:  floor_stripes reads ${BENCH_STRIPE_ROWS:-16} rows a stripe, in stored order"
if ((cold)); then
    echo "ffmpeg:   not run cold (bound by its arithmetic)"
elif [[ -n $ffmpeg ]]; then
    echo "ffmpeg:   -vf $filter"
else
    echo "ffmpeg not found, skipped"
fi

mkdir "$work/frames" "$work/out"
seq 0 $((distinct - 1)) |
    xargs -P "$jobs" -I{} "$make_frame" "$w" "$h" "1{}" "$work/frames/frame_{}.sgi"
for ((i = distinct; i < frames; ++i)); do
    ln "$work/frames/frame_$((i % distinct)).sgi" "$work/frames/frame_$i.sgi"
done

# Cold: the most pages that an eviction left in the page cache, of how many, and the
# files mincore could not check; the frames' and the old outputs' alike.
cold_left=0
cold_pages=0
cold_unchecked=0
evict_files() {  # <folder> <what>
    local out pages left unchecked
    if ! out=$(find "$1" -type f -print0 | xargs -0 "$evict"); then
        echo "could not evict the $2" >&2
        return 1
    fi
    # xargs may split a long list over several calls, a line each.
    read -r pages left unchecked < <(awk '{ p += $1; l += $2; u += $3 }
        END { print p + 0, l + 0, u + 0 }' <<<"$out")
    if [[ $left -ge $cold_left ]]; then
        cold_left=$left
        cold_pages=$pages
    fi
    cold_unchecked=$(( unchecked > cold_unchecked ? unchecked : cold_unchecked ))
}

# Runs the sequence (or its first <count> frames) with one tool; the log gets a line
# per process. False when a process failed or an output has the wrong size.
run_tool() {  # <tool> <count> <log>
    local cmd
    mapfile -d '' cmd < <(tool_cmd "$1")
    if [[ $1 == toravix_replacing ]]; then
        # The outputs of the toravix run just before, every one of them, to write over.
        local old
        old=$(find "$work/out" -name '*.uyvy' -size "${out_bytes}c" | wc -l)
        if [[ $old -ne $2 ]]; then
            echo "$1: $old outputs to write over, not $2" >&2
            return 1
        fi
        if ((cold)); then
            evict_files "$work/out" "old outputs" || return 1
        fi
    else
        rm -f "$work"/out/*.uyvy
    fi
    if ((cold)); then
        evict_files "$work/frames" frames || return 1
    fi
    : >"$3"
    if ! seq 0 $(($2 - 1)) | xargs -P "$jobs" -I{} "$measure" "$3" "${cmd[@]}" >/dev/null
    then
        echo "$1 failed on the sequence" >&2
        return 1
    fi
    if [[ $1 == cat ]]; then
        return 0
    fi
    local good
    good=$(find "$work/out" -name '*.uyvy' -size "${out_bytes}c" | wc -l)
    if [[ $good -ne $2 ]]; then
        echo "$1 wrote $good outputs of $out_bytes bytes, not $2" >&2
        return 1
    fi
}

# From a log: frames per second, the largest RSS of one process, the largest sum of
# the RSS of the processes running at one moment, and how many ran at that moment.
# At equal times an end sorts before a start.
summarise() {  # <log>
    local span
    span=$(awk 'NR == 1 || $1 < s { s = $1 } NR == 1 || $2 > e { e = $2 }
                END { printf "%.0f\n", e - s }' "$1")
    awk '{ printf "%.0f 1 %.0f\n%.0f 0 %.0f\n", $1, $3, $2, $3 }' "$1" | sort -n -k1,1 -k2,2 |
        awk -v n="$(wc -l <"$1")" -v span="$span" '
            $2 == 1 { sum += $3; ++running; if ($3 > one) one = $3 }
            $2 == 0 { sum -= $3; --running }
            sum > most { most = sum; at = running }
            END { printf "%.6f %.0f %.0f %d\n", n / (span / 1e9), one, most, at }'
}

for tool in "${tools[@]}"; do
    run_tool "$tool" "$frames" "$work/warm.log"
done
declare -A fps one most at
for ((r = 0; r < rounds; ++r)); do
    for tool in "${tools[@]}"; do
        run_tool "$tool" "$frames" "$work/$tool.log"
        read -r f o m a < <(summarise "$work/$tool.log")
        fps[$tool.$r]=$f
        if [[ ${one[$tool]:-0} -lt $o ]]; then one[$tool]=$o; fi
        if [[ ${most[$tool]:-0} -lt $m ]]; then most[$tool]=$m; at[$tool]=$a; fi
    done
done
rm -f "$work"/out/*.uyvy

median() { sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2 == 1) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Median over the rounds of a's frames per second divided by b's in the same round.
pair() {  # <a> <b>
    for ((r = 0; r < rounds; ++r)); do
        awk -v a="${fps[$1.$r]}" -v b="${fps[$2.$r]}" 'BEGIN { print a / b }'
    done | median
}
fmt() { awk -v v="$1" -v d="$2" -v f="$3" 'BEGIN { printf f, v / d }'; }

echo
printf '%-18s %9s %13s %9s %9s %9s %6s  %s\n' "tool ($mode)" "frames/s" "(min-max)" \
    "ms/frame" "proc MiB" "sum MiB" "procs" "ratio of frames/s (median of pairs)"
for tool in "${tools[@]}"; do
    all=$(for ((r = 0; r < rounds; ++r)); do echo "${fps[$tool.$r]}"; done | sort -g)
    f=$(median <<<"$all")
    spread="($(fmt "$(head -n 1 <<<"$all")" 1 %.0f)-$(fmt "$(tail -n 1 <<<"$all")" 1 %.0f))"
    case $tool in
        cat) note="" ;;
        floor)
            note=""
            if ((cold)); then note="$(fmt "$(pair floor cat)" 1 %.2f) x cat"; fi ;;
        floor_stripes) note="$(fmt "$(pair floor_stripes floor)" 1 %.2f) x floor" ;;
        toravix_replacing)
            note="$(fmt "$(pair toravix_replacing toravix)" 1 %.2f) x toravix (new names)" ;;
        toravix)
            note="$(fmt "$(pair toravix floor)" 1 %.2f) x floor,"
            note+=" $(fmt "$(pair toravix floor_stripes)" 1 %.2f) x floor_stripes"
            if ((cold)); then note+=", $(fmt "$(pair toravix cat)" 1 %.2f) x cat"; fi ;;
        ffmpeg)
            note="$(fmt "$(pair ffmpeg toravix)" 1 %.3f) x toravix"
            note+=" (toravix $(fmt "$(pair toravix ffmpeg)" 1 %.2f) x ffmpeg)" ;;
    esac
    printf '%-18s %9s %13s %9s %9s %9s %6s  %s\n' "$tool" "$(fmt "$f" 1 %.1f)" "$spread" \
        "$(fmt 1000 "$f" %.2f)" \
        "$(fmt "${one[$tool]}" 1048576 %.1f)" "$(fmt "${most[$tool]}" 1048576 %.0f)" \
        "${at[$tool]}" "$note"
done
if ((cold)); then
    if [[ $cold_unchecked -gt 0 ]]; then
        echo "cold check: mincore could not check $cold_unchecked frames (not this user's)"
    elif [[ $cold_left -eq 0 ]]; then
        echo "cold check: every eviction left 0 pages of the frames (and old outputs) in the" \
            "page cache"
    else
        echo "cold check: NOT COLD, an eviction left $cold_left of $cold_pages pages of the" \
            "frames or old outputs in the page cache"
    fi
fi
echo

r=$(pair toravix floor)
target=1.1
if ((cold)); then target=1.0; fi
if awk -v v="$r" -v t="$target" 'BEGIN { exit !(v >= t) }'; then verdict=PASS; else verdict=MISS; fi
echo "$verdict  $mode sequence, toravix / floor frames per second, $frames frames of $size" \
    "through xargs -P $jobs: $(fmt "$r" 1 %.2f) (target >= $target)"
