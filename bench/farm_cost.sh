#!/bin/bash
# What a scheduler costs per task, the figure the recipes in examples/farm/ choose
# their chunk from: empty tasks through the same single-node Slurm cluster and the
# same loopback sshd as the farm tests (tests/farm/daemons.sh), four at a time.
#
#   bench/farm_cost.sh [tasks]      (default 40; Slurm needs root)
#
# Slurm: an array of empty tasks on a 4-CPU node, from sbatch until squeue is
# empty. GNU parallel: empty jobs through --sshlogin with 4 job slots on the one
# host. Each prints the time a CPU slot spends per task, wall time x 4 / tasks.
set -u
PATH=$PATH:/usr/sbin:/sbin
tasks=${1:-40}
slots=4
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source=../tests/farm/daemons.sh
. "$here/../tests/farm/daemons.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/toravix_farm_cost_XXXXXX") || exit 1
trap 'slurm_stop; sshd_stop; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
chmod 711 "$work"
mkdir "$work/cluster" "$work/sshd" "$work/home"

now() { date +%s.%N; }
per_slot() { awk -v t0="$1" -v t1="$2" -v n="$tasks" -v s="$slots" 'BEGIN { printf "%.2f s", (t1 - t0) * s / n }'; }

if command -v sbatch >/dev/null && command -v slurmd >/dev/null && [ "$(id -u)" -eq 0 ]; then
    slurm_start "$work/cluster" "$slots" || exit 1
    printf '#!/bin/sh\n#SBATCH --output=/dev/null\nexit 0\n' >"$work/empty.sh"
    t0=$(now)
    job=$(cd "$work" && sbatch --parsable --array=0-$((tasks - 1)) empty.sh) || exit 1
    while [ -n "$(squeue -h -j "$job" 2>/dev/null)" ]; do sleep 0.05; done
    t1=$(now)
    echo "Slurm job array, $tasks empty tasks on $slots CPUs: $(per_slot "$t0" "$t1") of a CPU slot per task"
    slurm_stop
else
    echo "Slurm: skipped (needs slurm-wlm, munge and root)"
fi

if command -v parallel >/dev/null && command -v sshd >/dev/null; then
    sshd_start "$work/sshd" || exit 1
    echo "$slots/farmnode" >"$work/nodes"
    t0=$(now)
    seq "$tasks" | HOME=$work/home parallel --slf="$work/nodes" --ssh="ssh -F $work/sshd/ssh_config" \
        --workdir="$work" true || exit 1
    t1=$(now)
    echo "GNU parallel over ssh, $tasks empty jobs in $slots slots: $(per_slot "$t0" "$t1") of a slot per job"
else
    echo "GNU parallel: skipped (needs parallel and openssh-server)"
fi
