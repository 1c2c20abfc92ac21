#!/usr/bin/env bash
# Screenshots of the window: builds what is missing, then, inside a private network namespace that
# has only loopback and with a temporary HOME, starts the local cloud simulator (and the reflector
# when it is built) and the interactive agent under Xvfb, once in English and once in German, and
# writes rebranding-LANG.png, test-LANG.png, system-LANG.png and network-LANG.png into OUTDIR.
# Xvfb has no system tray, so the agent shows its window at start, with the rebranding notice.
# Usage: scripts/screenshots.sh [OUTDIR]     (default: a new folder under /tmp, printed at the end)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_BUILD_DIR:-$root/build-lab}
case "${1:-}" in -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac

if [ -z "${OVRA_SHOTS_INSIDE:-}" ]; then
    out=${1:-$(mktemp -d /tmp/ovra-screenshots.XXXXXX)}
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    "$root/scripts/deps.sh"
    if ! [ -x "$build/bin/zova" ] || ! [ -x "$build/bin/ovra-cloudsim" ] || ! [ -d "$build/bin/lang" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_LAB=ON >/dev/null
    fi
    # Brings zova, its translations and the companion programs up to date (a no-op when they are).
    cmake --build "$build" -j "${OVRA_BUILD_JOBS:-$(nproc)}" --target zova zova_translations ovra-cloudsim \
        $( [ -f "$root/servers/reflector/CMakeLists.txt" ] && echo ovra-reflector ) >/dev/null
    if [ "$(id -u)" -eq 0 ]; then unshare_args=(--net --mount); else unshare_args=(--net --mount --map-root-user); fi
    if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
        echo "screenshots.sh: cannot create a private network namespace (unshare ${unshare_args[*]})" >&2
        exit 1
    fi
    OVRA_SHOTS_INSIDE=1 OVRA_BUILD_DIR="$build" unshare "${unshare_args[@]}" bash "$0" "$out"
    echo "Screenshots written to $out"
    exit 0
fi

out=$1
ip link set lo up
bin=$build/bin
source "$root/scripts/common.sh"
start_background_work ovra-shots
unset VIREDUDO_API_URL VIREDUDO_RESULT_INGESTER_URL VIREDUDO_SYSCODE_HASHMAP_URL

# Name look-ups go to loopback only: this namespace's own resolv.conf names 127.0.0.1.
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

# A gateway for the network tab: a veth pair whose far end, 198.18.0.1, lives in a namespace of its
# own that routes nowhere, so the agent sees a local address and a gateway and nothing gets further.
setup_gateway() {
    unshare --net sleep 600 &
    pids+=($!)
    local gw=$!
    sleep 0.2
    ip link add ovra-shot0 type veth peer name ovra-shot1 &&
        ip link set ovra-shot1 netns "$gw" &&
        ip addr add 198.18.0.2/24 dev ovra-shot0 && ip link set ovra-shot0 up &&
        nsenter -t "$gw" -n sh -c 'ip link set lo up && ip addr add 198.18.0.1/24 dev ovra-shot1 &&
                                   ip link set ovra-shot1 up' &&
        ip route add default via 198.18.0.1 &&
        ping -c 1 -W 2 198.18.0.1 >/dev/null
}
setup_gateway || echo "screenshots.sh: no lab gateway; the network tab will show no addresses" >&2

# Xvfb picks a free display itself and tells which on the descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
pids+=($!)
exec 3>&-
wait_for_line "$work/display" "[0-9]"
export DISPLAY=":$(head -n1 "$work/display")"

"$bin/ovra-cloudsim" --listen 127.0.0.1 --port 18080 >"$work/cloudsim.out" 2>&1 &
pids+=($!)
wait_for_line "$work/cloudsim.out" "listening on"
if [ -x "$bin/ovra-reflector" ]; then
    "$bin/ovra-reflector" --address 127.0.0.1 >"$work/reflector.out" 2>&1 &
    pids+=($!)
    wait_for_line "$work/reflector.out" "listening on" || true
fi
python3 - <<'PY'
import json, urllib.request
req = urllib.request.Request("http://127.0.0.1:18080/_sim/targets", method="POST",
                             data=json.dumps([{"name": "loopback", "ip": "127.0.0.1"}]).encode(),
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(req, timeout=5).read()
PY

# Forgets the requests of the previous run, so each language waits for its own results.
clear_cloud_log() {
    python3 -c 'import urllib.request
urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:18080/_sim/log", method="DELETE"), timeout=5)'
}

# The one top-level window of the agent that has the given size (WxH), or nothing.
window_of_size() {
    local id
    for id in $(xdotool search --onlyvisible --name "Ovra Network Test" 2>/dev/null); do
        if xdotool getwindowgeometry "$id" | grep -q "Geometry: $1\$"; then echo "$id"; return 0; fi
    done
    return 1
}
# The agent's visible window that is not the notice.
main_window() {
    local id
    for id in $(xdotool search --onlyvisible --name "Ovra Network Test" 2>/dev/null); do
        xdotool getwindowgeometry "$id" | grep -q "Geometry: 400x215$" || { echo "$id"; return 0; }
    done
    return 1
}
shoot() { import -window "$1" "$2"; echo "  $(basename "$2")"; }

for lang in en de; do
    export HOME=$work/home-$lang XDG_CONFIG_HOME=$work/home-$lang/.config
    mkdir -p "$XDG_CONFIG_HOME/CalvexInc"
    printf '[General]\nlanguage=%s\ntest_note=screenshots\n' "$lang" \
        >"$XDG_CONFIG_HOME/CalvexInc/Ovra Network Test.conf"
    clear_cloud_log
    "$bin/zova" 2>"$work/zova-$lang.log" &
    zova_pid=$!
    pids+=($zova_pid)

    dialog=""
    for _ in $(seq 300); do dialog=$(window_of_size 400x215) && break; sleep 0.1; done
    if [ -z "$dialog" ]; then
        echo "screenshots.sh: the rebranding notice did not appear ($lang); the agent's log:" >&2
        tail -n 20 "$work/zova-$lang.log" >&2
        exit 1
    fi
    sleep 1
    # The notice over the window it belongs to: the screen cut to the window's rectangle.
    win=$(main_window)
    eval "$(xdotool getwindowgeometry --shell "$win")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/rebranding-$lang.png"
    echo "  rebranding-$lang.png"
    # The notice has the keyboard focus; Return presses its button.
    xdotool key Return
    for _ in $(seq 50); do window_of_size 400x215 >/dev/null || break; sleep 0.1; done

    # Results of the first periodic run against the loopback destination (bounded wait).
    for _ in $(seq 100); do
        posted=$(python3 -c 'import json, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:18080/_sim/log", timeout=5))
print(sum(1 for kind in ("udpping", "dns") if any(e["method"] == "POST" and e["path"].endswith("/" + kind + "/")
                                                 for e in log)))' 2>/dev/null || echo 0)
        [ "${posted:-0}" -ge 2 ] && break
        sleep 0.3
    done
    sleep 2
    win=$(main_window)
    # No window manager hands out the focus: give it to the window, whose tabs then follow Ctrl+Tab.
    xdotool windowfocus --sync "$win"
    shoot "$win" "$out/test-$lang.png"
    for tab in system network; do
        xdotool key ctrl+Tab
        sleep 0.5
        shoot "$win" "$out/$tab-$lang.png"
    done
    kill "$zova_pid" 2>/dev/null || true
    wait "$zova_pid" 2>/dev/null || true
done
