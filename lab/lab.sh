#!/usr/bin/env bash
# Network-namespace lab: client – routers – optional NAT router – server, all in 198.18.0.0/15.
#
#   lab/lab.sh up [--routers N] [--nat] [--sip-helper] [--udp-timeout S] [--rate MBIT]
#                 [--onlink-reference] [--owner-pid PID]
#   lab/lab.sh down ID        removes every namespace, process and file of run ID (idempotent)
#   lab/lab.sh show ID        prints the KEY=VALUE lines of a running lab again
#   lab/lab.sh list           lists the labs present on this machine
#   lab/lab.sh gc             removes labs whose --owner-pid process has gone (crashed tests)
#
# `up` prints KEY=VALUE lines (values with spaces in single quotes, so `eval "$(lab/lab.sh up)"` works):
#   LAB_ID LAB_CLIENT_NS LAB_SERVER_NS LAB_ROUTER_NS LAB_NAT_NS LAB_CLIENT_IP LAB_CLIENT_IF LAB_SERVER_IP
#   LAB_GATEWAY_IP LAB_HOPS LAB_NAT_OUTER_IP LAB_REFERENCE_IP LAB_SILENT_IP
#
# Address plan: link k (k = 1..) joins node k-1 (towards the client, address 198.18.k.2 on its "wan0")
# and node k (towards the server, address 198.18.k.1 on its "lan0"). The client is 198.18.1.2, the
# server is 198.18.M.1 on the last link M. The reference host 198.18.255.254 sits on the server's
# loopback (reached through the routers) or, with --onlink-reference, on the gateway's client side
# with an on-link route on the client. 198.18.254.1 is routed to the server and dropped there without
# any answer (LAB_SILENT_IP). Every namespace gets /etc/netns/NS/resolv.conf naming only 127.0.0.1.
set -eEuo pipefail

STATE_ROOT=${OVRA_LAB_STATE:-/run/ovra-lab}
REFERENCE_IP=198.18.255.254
SILENT_IP=198.18.254.1
SILENT_NET=198.18.254.0/24

die() {
    echo "lab.sh: $*" >&2
    exit 1
}

usage() {
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
}

need_tools() {
    [ "$(id -u)" -eq 0 ] || die "must run as root (network namespaces)"
    local t
    for t in ip nft tc sysctl; do
        command -v "$t" >/dev/null 2>&1 || die "missing tool '$t' (run scripts/deps.sh)"
    done
}

nsx() { # nsx NS command...: run inside a namespace without the resolv.conf bind mount cost mattering
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

lab_namespaces() { # every namespace of run ID
    ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1-" || true
}

do_down() {
    local id=$1 ns pids
    [[ "$id" =~ ^ovl[0-9a-f]{8}$ ]] || die "not a lab id: '$id'"
    for ns in $(lab_namespaces "$id"); do
        # Processes a test started inside keep a namespace alive after its name is gone.
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        if [ -n "$pids" ]; then
            kill -TERM $pids 2>/dev/null || true
            for _ in 1 2 3 4 5 6 7 8 9 10; do
                pids=$(ip netns pids "$ns" 2>/dev/null || true)
                [ -z "$pids" ] && break
                sleep 0.1
            done
            [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
        fi
        ip netns del "$ns" 2>/dev/null || true
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "/etc/netns/$id-"* 2>/dev/null || true
    rm -rf "${STATE_ROOT:?}/$id"
}

new_id() {
    mkdir -p "$STATE_ROOT"
    local id
    for _ in 1 2 3 4 5 6 7 8; do
        id="ovl$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
        # mkdir is atomic: two runs can never take the same id.
        if mkdir "$STATE_ROOT/$id" 2>/dev/null; then
            echo "$id"
            return
        fi
    done
    die "could not allocate a lab id"
}

add_ns() {
    local ns=$1
    ip netns add "$ns"
    mkdir -p "/etc/netns/$ns"
    echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
    ip -n "$ns" link set lo up
    nsx "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    # Deterministic traceroutes: no rate limit on time-exceeded and unreachable messages.
    nsx "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0
}

emit() { # emit KEY VALUE: quoted when the value has spaces
    if [[ "$2" == *" "* ]]; then
        printf "%s='%s'\n" "$1" "$2"
    else
        printf "%s=%s\n" "$1" "$2"
    fi
}

do_up() {
    local routers=2 nat=0 sip=0 udp_timeout="" rate="" onlink=0 owner=""
    while (($#)); do
        case $1 in
        --routers) routers=${2:-}; shift 2 ;;
        --nat) nat=1; shift ;;
        --sip-helper) sip=1; shift ;;
        --udp-timeout) udp_timeout=${2:-}; shift 2 ;;
        --rate) rate=${2:-}; shift 2 ;;
        --onlink-reference) onlink=1; shift ;;
        --owner-pid) owner=${2:-}; shift 2 ;;
        *) die "unknown option '$1' (see --help)" ;;
        esac
    done
    [[ "$routers" =~ ^[0-3]$ ]] || die "--routers takes 0..3, not '$routers'"
    [ -z "$udp_timeout" ] || [[ "$udp_timeout" =~ ^[1-9][0-9]{0,5}$ ]] || die "--udp-timeout takes whole seconds"
    [ -z "$rate" ] || [[ "$rate" =~ ^[1-9][0-9]{0,4}$ ]] || die "--rate takes whole Mbit/s (1..99999)"
    [ -z "$owner" ] || [[ "$owner" =~ ^[1-9][0-9]*$ ]] || die "--owner-pid takes a process id"
    if ((!nat)) && { ((sip)) || [ -n "$udp_timeout" ]; }; then
        die "--sip-helper and --udp-timeout act on the NAT router: add --nat"
    fi
    need_tools

    local id
    id=$(new_id)
    echo "$owner" >"$STATE_ROOT/$id/owner"
    # Whatever fails from here on leaves nothing behind.
    trap 'rc=$?; cmd=$BASH_COMMAND; do_down "$id"; echo "lab.sh: setting up $id failed at: $cmd" >&2; exit $rc' ERR

    # Nodes from the client to the server.
    local -a nodes=("$id-c")
    local j
    for ((j = 1; j <= routers; j++)); do nodes+=("$id-r$j"); done
    ((nat)) && nodes+=("$id-nat")
    nodes+=("$id-s")
    local m=$((${#nodes[@]} - 1))

    for ns in "${nodes[@]}"; do add_ns "$ns"; done

    # Link k joins nodes[k-1] (wan0, .2) and nodes[k] (lan0, .1).
    local k down up
    for ((k = 1; k <= m; k++)); do
        down=${nodes[k - 1]}
        up=${nodes[k]}
        ip link add wan0 netns "$down" type veth peer name lan0 netns "$up"
        ip -n "$down" addr add "198.18.$k.2/24" dev wan0
        ip -n "$up" addr add "198.18.$k.1/24" dev lan0
        ip -n "$down" link set wan0 up
        ip -n "$up" link set lan0 up
    done

    # Routing: towards the server by default, towards the client for the subnets behind each node.
    ip -n "${nodes[0]}" route add default via 198.18.1.1
    for ((j = 1; j < m; j++)); do
        nsx "${nodes[j]}" sysctl -qw net.ipv4.ip_forward=1
        ip -n "${nodes[j]}" route add default via "198.18.$((j + 1)).1"
        for ((k = 1; k < j; k++)); do
            ip -n "${nodes[j]}" route add "198.18.$k.0/24" via "198.18.$j.2"
        done
    done
    local server=${nodes[m]}
    ip -n "$server" route add default via "198.18.$m.2"
    ip -n "$server" route add blackhole "$SILENT_NET"

    if ((onlink)); then
        ip -n "${nodes[1]}" addr add "$REFERENCE_IP/32" dev lan0
        ip -n "${nodes[0]}" route add "$REFERENCE_IP/32" dev wan0 scope link
    else
        ip -n "$server" addr add "$REFERENCE_IP/32" dev lo
    fi

    local nat_ns="" nat_outer=""
    if ((nat)); then
        nat_ns=${nodes[m - 1]}
        nat_outer="198.18.$m.2"
        nsx "$nat_ns" nft -f - <<'EOF'
table ip nat {
  chain post {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan0" masquerade
  }
}
table ip natfilter {
  chain inbound {
    type filter hook forward priority 0; policy accept;
    iifname "wan0" ct state new drop
  }
}
EOF
        if ((sip)); then
            nsx "$nat_ns" nft -f - <<'EOF'
table ip alg {
  ct helper sip-5060 {
    type "sip" protocol udp
  }
  chain pre {
    type filter hook prerouting priority 0; policy accept;
    udp dport 5060 ct helper set "sip-5060"
  }
}
EOF
        fi
        if [ -n "$udp_timeout" ]; then
            nsx "$nat_ns" sysctl -qw "net.netfilter.nf_conntrack_udp_timeout=$udp_timeout" \
                "net.netfilter.nf_conntrack_udp_timeout_stream=$udp_timeout"
        fi
    fi

    if [ -n "$rate" ]; then
        # Burst of at least 4 ms at the rate so the kernel timer never limits below it.
        local burst=$((rate * 1000000 / 8 / 250))
        ((burst < 16000)) && burst=16000
        tc -n "${nodes[0]}" qdisc add dev wan0 root tbf rate "${rate}mbit" burst "$burst" latency 50ms
        tc -n "${nodes[1]}" qdisc add dev lan0 root tbf rate "${rate}mbit" burst "$burst" latency 50ms
    fi

    local hops="" router_ns=""
    for ((j = 1; j < m; j++)); do
        hops+="198.18.$j.1 "
        router_ns+="${nodes[j]} "
    done
    hops+="198.18.$m.1"
    router_ns=${router_ns% }
    trap - ERR

    {
        emit LAB_ID "$id"
        emit LAB_CLIENT_NS "${nodes[0]}"
        emit LAB_SERVER_NS "$server"
        emit LAB_ROUTER_NS "$router_ns"
        emit LAB_NAT_NS "$nat_ns"
        emit LAB_CLIENT_IP 198.18.1.2
        emit LAB_CLIENT_IF wan0
        emit LAB_SERVER_IP "198.18.$m.1"
        emit LAB_GATEWAY_IP 198.18.1.1
        emit LAB_HOPS "$hops"
        emit LAB_NAT_OUTER_IP "$nat_outer"
        emit LAB_REFERENCE_IP "$REFERENCE_IP"
        emit LAB_SILENT_IP "$SILENT_IP"
    } | tee "$STATE_ROOT/$id/env"
}

do_gc() {
    local d id owner
    [ -d "$STATE_ROOT" ] || return 0
    for d in "$STATE_ROOT"/ovl*; do
        [ -d "$d" ] || continue
        id=${d##*/}
        owner=$(cat "$d/owner" 2>/dev/null || echo "")
        # A lab without an owner (made by hand) stays until `down`.
        if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
            echo "removing $id (owner $owner gone)" >&2
            do_down "$id"
        fi
    done
}

cmd=${1:-}
shift || true
case $cmd in
up) do_up "$@" ;;
down)
    [ $# -eq 1 ] || die "usage: lab.sh down ID"
    need_tools
    do_down "$1"
    ;;
show)
    [ $# -eq 1 ] && [ -f "$STATE_ROOT/$1/env" ] || die "no such lab: '${1:-}'"
    cat "$STATE_ROOT/$1/env"
    ;;
list) ls "$STATE_ROOT" 2>/dev/null | grep -E '^ovl[0-9a-f]{8}$' || true ;;
gc)
    need_tools
    do_gc
    ;;
-h | --help | help) usage ;;
*)
    usage >&2
    exit 2
    ;;
esac
