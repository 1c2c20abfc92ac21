#!/usr/bin/env bash
# Runs the lab build of the agent together with the local cloud simulator (and the reflector
# when it is built) until Ctrl-C, then stops all of them.
# They run in a private network namespace that has only loopback, with a resolv.conf naming
# 127.0.0.1, so nothing leaves the machine. The agent's settings live in BUILD/lab-run/config
# (kept between runs; "verbose" is on after the first run creates them; your own ~/.config is
# not touched); the simulator logs to BUILD/lab-run/cloudsim.log; the agent to this terminal.
# Usage: scripts/run-lab.sh [--window] [--seconds N] [--no-build]
#   --window   the window and tray icon instead of the headless agent (needs a display)
#   --seconds  stop after N seconds instead of waiting for Ctrl-C
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_BUILD_DIR:-$root/build-lab}
mode=-d
seconds=0
do_build=1
while (($#)); do
    case "$1" in
        --window) mode=""; shift ;;
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        --no-build) do_build=0; shift ;;
        -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run-lab.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
    echo "run-lab.sh: --seconds needs a whole number" >&2; exit 2
fi

if [ -z "${OVRA_RUNLAB_INSIDE:-}" ]; then
    if ((do_build)); then
        "$root/scripts/deps.sh"
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_LAB=ON >/dev/null
        cmake --build "$build" -j "${OVRA_BUILD_JOBS:-$(nproc)}" --target zova ovra-cloudsim \
            $( [ -f "$root/servers/reflector/CMakeLists.txt" ] && echo ovra-reflector )
    fi
    if ! grep -q '^OVRA_LAB:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
        echo "run-lab.sh: $build is not a lab build (configure it with -DOVRA_LAB=ON)" >&2; exit 1
    fi
    if [ "$(id -u)" -eq 0 ]; then
        unshare_args=(--net --mount)
    else
        unshare_args=(--net --mount --map-root-user)
    fi
    if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
        echo "run-lab.sh: cannot create a private network namespace (unshare ${unshare_args[*]});" \
             "run as root or enable unprivileged user namespaces" >&2
        exit 1
    fi
    export OVRA_RUNLAB_INSIDE=1 OVRA_BUILD_DIR="$build"
    args=(--seconds "$seconds" --no-build)
    [ -z "$mode" ] && args+=(--window)
    exec unshare "${unshare_args[@]}" bash "$0" "${args[@]}"
fi

ip link set lo up
bin=$build/bin
run=${OVRA_RUNLAB_DIR:-$build/lab-run}
mkdir -p "$run/config/CalvexInc"
conf="$run/config/CalvexInc/Ovra Network Test.conf"
# A first run logs everything the agent does; edit the file to change that.
[ -f "$conf" ] || printf '[General]\nverbose=true\n' >"$conf"
# Only the lab's own resolver address: name look-ups never reach the machine's DNS server.
printf 'nameserver 127.0.0.1\n' >"$run/resolv.conf"
mount --bind "$run/resolv.conf" /etc/resolv.conf
export XDG_CONFIG_HOME=$run/config
unset VIREDUDO_API_URL VIREDUDO_RESULT_INGESTER_URL VIREDUDO_SYSCODE_HASHMAP_URL

pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

source "$root/scripts/common.sh"

"$bin/ovra-cloudsim" --listen 127.0.0.1 --port "$(sed -n 's/^OVRA_LAB_HTTP_PORT:STRING=//p' \
    "$build/CMakeCache.txt")" >"$run/cloudsim.log" 2>&1 &
pids+=($!)
wait_for_line "$run/cloudsim.log" "listening on"
echo "run-lab.sh: $(grep -m1 'listening on' "$run/cloudsim.log") (log: $run/cloudsim.log)"
if [ -x "$bin/ovra-reflector" ]; then
    "$bin/ovra-reflector" --address 127.0.0.1 >"$run/reflector.log" 2>&1 &
    pids+=($!)
    wait_for_line "$run/reflector.log" "listening on"
    echo "run-lab.sh: $(grep -m1 'listening on' "$run/reflector.log")"
fi
echo "run-lab.sh: reach them from another terminal with: nsenter -t $$ -n -m curl -s http://127.0.0.1:18080/_sim/log"
echo "run-lab.sh: starting zova ${mode:-(window)}; Ctrl-C stops everything"

if [ -n "$mode" ]; then
    "$bin/zova" "$mode" &
else
    "$bin/zova" &
fi
pids+=($!)
agent=$!
if ((seconds > 0)); then
    (sleep "$seconds"; kill "$agent" 2>/dev/null) &
    pids+=($!)
fi
set +e
wait "$agent"
rc=$?
set -e
# Ended by --seconds (SIGTERM): a normal end of a bounded run.
if ((seconds > 0)) && ((rc == 143)); then rc=0; fi
exit "$rc"
