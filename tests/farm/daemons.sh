# shellcheck shell=bash
# The farm tests' own daemons, on loopback, with everything in a folder of the
# caller's: a single-node Slurm cluster (munged, slurmctld, slurmd) and an sshd
# that takes one key. Sourced by bash scripts, which stop what they started from an
# EXIT trap:
#
#   slurm_start <dir> <cpus>   exports SLURM_CONF; the node is idle on return
#   slurm_stop                 cancels what is left, stops the three by process id
#   sshd_start <dir>           an ssh_config in <dir>/ssh_config for host farmnode
#   sshd_stop
#
# Each start returns 0, or prints why it failed and returns 1 (slurm_start 2 when
# this machine cannot give the Slurm daemons a host name of their own: the caller
# skips). A port that another program takes between the choice and the bind is
# chosen again (three tries).

slurm_pids=()
sshd_pid=
made_privsep_dir=
taken_ports=" "

# free_port <variable>: sets it to a TCP port that nothing has open now, below the
# kernel's range for outgoing connections (which could take it at any moment), and
# not handed out before.
free_port() {
    # Names of its own, so as not to hide the caller's variable.
    local fp_low=32768 fp_used fp_file fp_line fp_port
    read -r fp_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null
    [ "$fp_low" -gt 21000 ] || fp_low=32768
    fp_used=" "
    for fp_file in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$fp_file" ] || continue
        while read -r _ fp_line _; do
            [ "${fp_line#*:}" != "$fp_line" ] || continue
            fp_used+="$((16#${fp_line##*:})) "
        done <"$fp_file"
    done
    while :; do
        fp_port=$((20000 + (RANDOM * 32768 + RANDOM) % (fp_low - 20000)))
        case "$fp_used$taken_ports" in *" $fp_port "*) continue ;; esac
        taken_ports+="$fp_port "
        printf -v "$1" %s "$fp_port"
        return
    done
}

# stop_pid <pid>: TERM, then KILL after 5 seconds; reaped either way.
stop_pid() {
    local i
    kill -TERM "$1" 2>/dev/null || { wait "$1" 2>/dev/null; return; }
    for ((i = 0; i < 50; i++)); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# wait_for <seconds> <command...>: until the command succeeds (0), or the time is up
# or the command gives 2 (1).
wait_for() {
    local tenths=$(($1 * 10)) i
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1
        case $? in 0) return 0 ;; 2) return 1 ;; esac
        sleep 0.1
    done
    return 1
}

alive() {
    local pid
    for pid in "$@"; do
        kill -0 "$pid" 2>/dev/null || return 1
    done
}

# Stops the wait when munged has exited as well (with status 2).
munged_ready() {
    alive "$2" || return 2
    test -S "$1"
}

# slurm_ready <slurmctld pid> <slurmd pid>: the node is up and idle.
slurm_ready() {
    alive "$1" "$2" || return 2
    [ "$(sinfo -h -n toravixnode -o %T 2>/dev/null)" = idle ]
}

# sshd_ready <pid> <ssh_config>: a login through the test's key works.
sshd_ready() {
    alive "$1" || return 2
    ssh -n -F "$2" farmnode true
}

# A command after these words runs in a UTS namespace of its own whose host name is
# localhost, in the same process (unshare and sh exec it), so $! is its pid.
uts_localhost=(unshare --uts sh -c 'hostname localhost && exec "$@"' sh)

# loopback_only <port> <name>: every socket listening on the TCP port is bound to
# 127.0.0.1 (0100007F in /proc/net/tcp), none to another address or to IPv6.
loopback_only() {
    local file addr state bad=
    for file in /proc/net/tcp /proc/net/tcp6; do
        while read -r _ addr _ state _; do
            if [ "$state" = 0A ] && [ "${addr##*:}" = "$(printf %04X "$1")" ] &&
                [ "$file:${addr%:*}" != /proc/net/tcp:0100007F ]; then
                bad+=" ${addr%:*}"
            fi
        done <"$file"
    done
    [ -z "$bad" ] || { echo "$2 listens on port $1 beyond 127.0.0.1:$bad (hex)"; return 1; }
}

slurm_start() {
    local dir=$1 cpus=$2 ctld_port node_port ctld node err
    # With NoCtldInAddrAny and NoInAddrAny, slurmctld and slurmd listen on the
    # address that gethostname() resolves to, not on SlurmctldHost's or NodeAddr's:
    # 127.0.1.1 on a stock Debian /etc/hosts (while slurmd and the commands dial
    # 127.0.0.1), a network interface's address where DNS answers, none where the
    # name is unknown. Each daemon runs under the host name localhost in a UTS
    # namespace of its own, so both listen on 127.0.0.1 alone whatever the
    # machine's name is and resolves to.
    if ! err=$("${uts_localhost[@]}" true 2>&1); then
        echo "cannot run the Slurm daemons under a host name of their own" \
            "(unshare --uts, hostname): ${err:-no reason given}"
        return 2
    fi
    # munged wants every folder above its socket searchable by all (the caller's
    # folder included: chmod 711), and refuses a key that others can read.
    chmod 711 "$dir" || return 1
    mkdir -p "$dir/munge" "$dir/state" "$dir/spool" && chmod 711 "$dir/munge" || return 1
    head -c 1024 /dev/urandom >"$dir/munge/munge.key" && chmod 600 "$dir/munge/munge.key" || return 1
    munged -F --key-file="$dir/munge/munge.key" --socket="$dir/munge/socket" \
        --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/seed" \
        --log-file="$dir/munge/munged.log" >"$dir/munged.log" 2>&1 &
    slurm_pids+=($!)
    if ! wait_for 10 munged_ready "$dir/munge/socket" "${slurm_pids[0]}"; then
        echo "munged did not start:"; cat "$dir/munged.log"
        return 1
    fi

    export SLURM_CONF=$dir/slurm.conf
    for _ in 1 2 3; do
        free_port ctld_port
        free_port node_port
        cat >"$SLURM_CONF" <<EOF
ClusterName=toravixtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=$(id -un)
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/jobcomp.txt
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
MinJobAge=4
SlurmdParameters=config_overrides
NodeName=toravixnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=farm Nodes=toravixnode Default=YES MaxTime=INFINITE State=UP
EOF
        "${uts_localhost[@]}" slurmctld -D -i -f "$SLURM_CONF" >>"$dir/slurmctld.out" 2>&1 &
        slurm_pids+=($!)
        "${uts_localhost[@]}" slurmd -D -N toravixnode -f "$SLURM_CONF" >>"$dir/slurmd.out" 2>&1 &
        slurm_pids+=($!)
        ctld=${slurm_pids[-2]} node=${slurm_pids[-1]}
        if wait_for 30 slurm_ready "$ctld" "$node"; then
            loopback_only "$ctld_port" slurmctld && loopback_only "$node_port" slurmd
            return
        fi
        stop_pid "$node"
        stop_pid "$ctld"
        slurm_pids=("${slurm_pids[0]}")
        grep -qs 'Address already in use' "$dir/slurmctld.log" "$dir/slurmd.log" "$dir"/*.out || break
    done
    echo "slurmctld and slurmd did not bring the node up:"
    tail -n 20 "$dir/slurmctld.log" "$dir/slurmd.log" "$dir"/*.out 2>/dev/null
    return 1
}

slurm_stop() {
    local i pid
    if [ "${#slurm_pids[@]}" -gt 1 ] && alive "${slurm_pids[1]}"; then
        scancel --quiet --user="$(id -un)" 2>/dev/null
        wait_for 10 test -z "$(squeue -h -o %i 2>/dev/null)"
    fi
    for ((i = ${#slurm_pids[@]} - 1; i >= 0; i--)); do
        pid=${slurm_pids[i]}
        stop_pid "$pid"
    done
    slurm_pids=()
}

sshd_start() {
    local dir=$1 port user
    user=$(id -un)
    # sshd insists on its privilege separation folder, which the openssh-server
    # package makes when its service starts; made here when it is missing, and
    # removed again by sshd_stop when no other sshd runs.
    if [ ! -d /run/sshd ] && [ "$(id -u)" -eq 0 ]; then
        mkdir -m 755 /run/sshd && made_privsep_dir=/run/sshd
    fi
    ssh-keygen -q -t ed25519 -N '' -C toravix-test-host -f "$dir/host_key" &&
        ssh-keygen -q -t ed25519 -N '' -C toravix-test-user -f "$dir/user_key" &&
        cp "$dir/user_key.pub" "$dir/authorized_keys" || return 1
    for _ in 1 2 3; do
        free_port port
        cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 100
LogLevel ERROR
EOF
        cat >"$dir/ssh_config" <<EOF
Host farmnode
    HostName 127.0.0.1
    Port $port
    User $user
    IdentityFile $dir/user_key
    IdentitiesOnly yes
    BatchMode yes
    ConnectTimeout 5
    StrictHostKeyChecking no
    UserKnownHostsFile $dir/known_hosts
    GlobalKnownHostsFile /dev/null
    LogLevel ERROR
EOF
        /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$dir/sshd.log" 2>&1 &
        sshd_pid=$!
        if wait_for 10 sshd_ready "$sshd_pid" "$dir/ssh_config"; then
            return 0
        fi
        stop_pid "$sshd_pid"
        sshd_pid=
        grep -qs 'Address already in use' "$dir/sshd.log" || break
    done
    echo "sshd did not take a login:"
    cat "$dir/sshd.log"
    return 1
}

sshd_stop() {
    [ -z "$sshd_pid" ] || stop_pid "$sshd_pid"
    sshd_pid=
    # Left in place while any other sshd (the system's, another test's) may need it.
    if [ -n "$made_privsep_dir" ] && ! pgrep -x sshd >/dev/null 2>&1; then
        rmdir "$made_privsep_dir" 2>/dev/null
    fi
    made_privsep_dir=
}
