# shellcheck shell=bash
# The farm tests' sequence and their checks, sourced by bash scripts.
#
#   make_sequence <dir> <make_frame> <bars.sgi>
#       frame_0101.sgi .. frame_0107.sgi, 160 x 120: random verbatim frames, but
#       frame_0103 is cut one byte short and frame_0105 is an RLE frame of the
#       colour bars (ffmpeg's SGI encoder, or netpbm's pnmtosgi, both RLE by default;
#       a verbatim frame, said so, when neither is installed)
#   direct_runs <dir> <ref> <toravix> <prefix>
#       the oracle: toravix run by hand on every frame, the input named <prefix>NAME
#       from inside <dir>, with the output the recipe will write: ref/NAME.status,
#       ref/NAME.err, and the output moved to ref/ when the run succeeded
#   repair_cut_frame <dir> <ref> <toravix> <prefix> <make_frame>
#       the cut frame replaced by a whole one, and its oracle run again
#   check_frames <dir> <ref> <what>
#       the recipe's outcome against the oracle: each frame that converted by hand
#       converted to the same bytes, no output for the others, and nothing else in
#       <dir>
#   check_logged <ref> <prefix> <who> <name> <log>
#       the failed frame's toravix line and the recipe's own line are in <log>
#
# Failures are counted in $failed and printed; pass/failure as in the other shell
# tests.

W=160
H=120
# Numbered from 101, so that a recipe which loses the first number of a pattern
# shows it.
first=101
last=107
mapfile -t frames < <(seq -f 'frame_%04g.sgi' "$first" "$last")
truncated=frame_0103.sgi
rle=frame_0105.sgi
passed=0
failed=0
pass() { passed=$((passed + 1)); }
failure() {
    echo "FAIL $1: $2"
    failed=$((failed + 1))
}

make_sequence() {
    local dir=$1 make_frame=$2 bars=$3 i name
    for i in "${!frames[@]}"; do
        name=${frames[i]}
        "$make_frame" "$W" "$H" "$((i + 1))" "$dir/$name" || return 1
    done
    head -c $((512 + 6 * W * H - 1)) "$dir/${frames[0]}" >"$dir/$truncated" || return 1
    if command -v ffmpeg >/dev/null 2>&1; then
        ffmpeg -v error -nostdin -y -i "$bars" -c:v sgi -pix_fmt rgb48be "$dir/$rle" || return 1
    elif command -v pnmtosgi >/dev/null 2>&1 && command -v ppmmake >/dev/null 2>&1; then
        ppmmake -maxval 65535 rgb:ffff/8000/0000 "$W" "$H" | pnmtosgi >"$dir/$rle" || return 1
    else
        echo "neither ffmpeg nor netpbm installed: $rle stays a verbatim frame"
        return 0
    fi
    # Byte 2 of the header: 1 for RLE.
    [ "$(od -An -tu1 -j2 -N1 "$dir/$rle" | tr -d ' ')" = 1 ] ||
        { echo "$rle is not an RLE frame"; return 1; }
}

# The names in a folder, sorted, on one line.
listing() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd' ' -; }

# The output name both recipes derive: the extension replaced by .uyvy.
uyvy_name() { printf '%s.uyvy\n' "${1%.sgi}"; }

# direct_run <dir> <ref> <toravix> <prefix> <name>: the oracle for one frame.
direct_run() {
    local dir=$1 ref=$2 toravix=$3 prefix=$4 name=$5 out status
    out=$(uyvy_name "$name")
    rm -f "$ref/$out"
    (cd "$dir" && "$toravix" "$W" "$H" "$prefix$name" "$prefix$out") 2>"$ref/$name.err"
    status=$?
    echo "$status" >"$ref/$name.status"
    if [ "$status" -eq 0 ]; then
        mv "$dir/$out" "$ref/$out"
    else
        rm -f "$dir/$out"
    fi
}

direct_runs() {
    local name
    for name in "${frames[@]}"; do
        direct_run "$@" "$name"
    done
    # The oracle itself: the cut frame must fail, with one line.
    if [ "$(cat "$2/$truncated.status")" -eq 0 ] || [ "$(wc -l <"$2/$truncated.err")" -ne 1 ]; then
        failure "direct run" "$truncated: status $(cat "$2/$truncated.status"), stderr '$(cat "$2/$truncated.err")'"
    fi
}

# repair_cut_frame <dir> <ref> <toravix> <prefix> <make_frame>: the cut frame made
# whole (a frame of its own), and its oracle run again.
repair_cut_frame() {
    "$5" "$W" "$H" 3 "$1/$truncated" || return 1
    direct_run "$1" "$2" "$3" "$4" "$truncated"
}

check_frames() {
    local dir=$1 ref=$2 what=$3 name out want got
    want=$(for name in "${frames[@]}"; do
        echo "$name"
        [ "$(cat "$ref/$name.status")" -ne 0 ] || uyvy_name "$name"
    done | sort | paste -sd' ' -)
    got=$(listing "$dir")
    if [ "$got" != "$want" ]; then
        failure "$what: files" "the folder holds '$got', want '$want'"
    else
        pass
    fi
    for name in "${frames[@]}"; do
        out=$(uyvy_name "$name")
        [ "$(cat "$ref/$name.status")" -eq 0 ] || continue
        if [ ! -f "$dir/$out" ]; then
            continue # reported by the listing above
        elif ! cmp -s "$dir/$out" "$ref/$out"; then
            failure "$what: $out" "differs from the direct run: $(cmp "$dir/$out" "$ref/$out" 2>&1)"
        else
            pass
        fi
    done
}

check_logged() {
    local ref=$1 prefix=$2 who=$3 name=$4 log=$5 line
    line=$(cat "$ref/$name.err")
    if ! grep -Fxq -- "$line" "$log" 2>/dev/null; then
        failure "$who: $name" "toravix's line '$line' is not in $(basename "$log"): '$(cat "$log" 2>/dev/null)'"
        return
    fi
    line="$who: $prefix$name failed (toravix exited with status $(cat "$ref/$name.status"))"
    if ! grep -Fxq -- "$line" "$log"; then
        failure "$who: $name" "'$line' is not in $(basename "$log"): '$(cat "$log")'"
        return
    fi
    pass
}

# The interrupted runs' frames and checks.
#
#   make_parts <dir> <ref> <make_frame> <toravix>
#       part<pid>_01.sgi .. part<pid>_06.sgi (the test's process id, so that the
#       check for processes left running sees only this test's frames, whatever
#       runs beside it), whole frames dated a minute back (an output
#       written now is newer), and their conversions by hand in <ref>
#   make_slow <file> <toravix> [<seconds>]
#       a toravix that waits 0.4 s (or the seconds given) before each frame (not
#       before the frame step's question of an output's length), so that
#       a signal finds a run part way: a batch's list (--batch=-) goes to toravix a
#       frame at a time, each after the wait; SIGTERM ends the wait or the toravix
#       under way, and the rest of the list
#   wait_parts <dir> <n>
#       until <dir> holds at least n outputs (at most 20 s)
#   check_interrupted <what> <dir> <ref> <status> <log>
#       the run exited non-zero, some frames but not all have their outputs, each
#       one the conversion's, no hidden file is left, <log> counts the frames with
#       no output, and no toravix of these frames runs any more: none is seen, and
#       no output appears in the 1.2 s after the run (longer than the slow
#       toravix's wait); sets $done_parts to the outputs there, one "name inode" a
#       line
#   check_finished <what> <dir> <ref>
#       every frame has its conversion, and the outputs of $done_parts are the
#       same files (not converted again)
mapfile -t parts < <(seq -f "part$$_%02g.sgi" 1 6)

make_parts() {
    local dir=$1 ref=$2 i
    for i in "${!parts[@]}"; do
        "$3" "$W" "$H" "$((20 + i))" "$dir/${parts[i]}" || return 1
        touch -d '-1 minute' "$dir/${parts[i]}" || return 1
        "$4" "$W" "$H" "$dir/${parts[i]}" "$ref/$(uyvy_name "${parts[i]}")" || return 1
    done
}

make_slow() {
    cat >"$1" <<EOF && chmod 755 "$1"
#!/bin/bash
case \$1 in --output-bytes | --launch=*) exec "$2" "\$@" ;; esac
if [ "\$1" != --batch=- ]; then sleep ${3:-0.4}; exec "$2" "\$@"; fi
pid=
trap '[ -z "\$pid" ] || kill -TERM "\$pid" 2>/dev/null; exit 143' TERM
status=0
while IFS= read -r -d '' in && IFS= read -r -d '' out; do
    sleep ${3:-0.4} &
    pid=\$!
    wait "\$pid"
    printf '%s\\0' "\$in" "\$out" | "$2" "\$@" &
    pid=\$!
    wait "\$pid" || status=255
done
exit "\$status"
EOF
}

wait_parts() {
    local i
    for ((i = 0; i < 200; i++)); do
        [ "$(find "$1" -maxdepth 1 -name "part$$_*.uyvy" 2>/dev/null | wc -l)" -lt "$2" ] || return 0
        sleep 0.1
    done
    return 1
}

# No process has a frame of the parts on its command line (toravix, the step).
no_part_running() { ! pgrep -f "part$$_0[0-9][.]sgi" >/dev/null; }

check_interrupted() {
    local what=$1 dir=$2 ref=$3 status=$4 log=$5 name out n=0 bad=0 at_end
    at_end=$(listing "$dir")
    sleep 1.2
    for name in "${parts[@]}"; do
        out=$(uyvy_name "$name")
        [ -e "$dir/$out" ] || continue
        n=$((n + 1))
        cmp -s "$dir/$out" "$ref/$out" || { failure "$what: $out" "not the conversion"; bad=1; }
    done
    if [ "$status" -eq 0 ] || [ "$n" -eq 0 ] || [ "$n" -eq "${#parts[@]}" ]; then
        failure "$what" "status $status with $n of ${#parts[@]} outputs: $(cat "$log")"
        bad=1
    fi
    if [ -n "$(find "$dir" -name '.*toravix-*')" ]; then
        failure "$what" "hidden files left: $(listing "$dir")"
        bad=1
    fi
    if ! grep -Fq -- "$((${#parts[@]} - n)) of ${#parts[@]} frames have no output" "$log" &&
        ! grep -Fq -- "not reached (stopped by SIGINT)" "$log"; then
        failure "$what" "no word of the frames left: $(cat "$log")"
        bad=1
    fi
    if ! no_part_running || [ "$(listing "$dir")" != "$at_end" ]; then
        failure "$what" "still running: $(pgrep -af "part$$_0[0-9][.]sgi"); '$at_end' became '$(listing "$dir")'"
        bad=1
    fi
    [ "$bad" -eq 1 ] || pass
    done_parts=$(cd "$dir" && stat -c '%n %i' "part$$"_*.uyvy)
}

check_finished() {
    local what=$1 dir=$2 ref=$3 name out names
    for name in "${parts[@]}"; do
        out=$(uyvy_name "$name")
        if ! cmp -s "$dir/$out" "$ref/$out"; then
            failure "$what: $out" "not the conversion: $(cmp "$dir/$out" "$ref/$out" 2>&1)"
            return
        fi
    done
    mapfile -t names < <(cut -d' ' -f1 <<<"$done_parts")
    if [ "$(cd "$dir" && stat -c '%n %i' "${names[@]}")" != "$done_parts" ]; then
        failure "$what" "frames converted again: before '$done_parts', now '$(cd "$dir" && stat -c '%n %i' "part$$"_*.uyvy)'"
        return
    fi
    pass
}
