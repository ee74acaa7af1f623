# shellcheck shell=bash
# Sourced by run.sh and sequence.sh.
#
#   refuse_memory_folder <script> <folder> <hint>
#       exits with status 2 and one line when <folder> is on tmpfs or ramfs (statfs's
#       f_type, as stat -f names it), where the page cache is the file and nothing is
#       ever read from a disk. A folder not made yet is judged by the nearest one that
#       exists, where it would be made. Called before anything is built or written.
refuse_memory_folder() {
    local script=$1 folder=$2 hint=$3 at=$2 fs
    while [[ ! -e $at ]]; do at=$(dirname "$at"); done
    fs=$(stat -f -c %T "$at")
    if [[ $fs == tmpfs || $fs == ramfs ]]; then
        echo "$script: $folder is on $fs, where nothing is cold: set BENCH_COLD_DIR to a" \
            "folder on a disk$hint" >&2
        exit 2
    fi
}
