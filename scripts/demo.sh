#!/usr/bin/env bash
# Main job: builds the lab configuration, runs the agent (`zova -d`) against the local cloud
# simulator (and the UDP reflector when it is built) for a bounded time, queues two command
# requests and prints what the agent did, read from the simulator's request log.
# Everything runs in a private network namespace that has only loopback, with a temporary HOME,
# so no packet leaves the machine and the user's settings are untouched.
# Usage: scripts/demo.sh [--seconds N] [--no-build]    (N: agent run time, default 50, 35..600)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRA_BUILD_DIR:-$root/build-lab}
seconds=50
do_build=1
while (($#)); do
    case "$1" in
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        --no-build) do_build=0; shift ;;
        -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "demo.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 35 || seconds > 600)); then
    echo "demo.sh: --seconds must be a whole number from 35 to 600" >&2; exit 2
fi

if [ -z "${OVRA_DEMO_INSIDE:-}" ]; then
    "$root/scripts/deps.sh"
    if ((do_build)); then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_LAB=ON >/dev/null
        cmake --build "$build" -j "${OVRA_BUILD_JOBS:-$(nproc)}" --target zova ovra-cloudsim \
            $( [ -f "$root/servers/reflector/CMakeLists.txt" ] && echo ovra-reflector )
    fi
    # A fresh network namespace: only loopback exists, so every test the agent runs stays local.
    if [ "$(id -u)" -eq 0 ]; then
        unshare_args=(--net)
    else
        unshare_args=(--net --map-root-user)
    fi
    if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
        echo "demo.sh: cannot create a private network namespace (unshare ${unshare_args[*]});" \
             "run as root or enable unprivileged user namespaces" >&2
        exit 1
    fi
    export OVRA_DEMO_INSIDE=1 OVRA_BUILD_DIR="$build"
    exec unshare "${unshare_args[@]}" bash "$0" --seconds "$seconds" --no-build
fi

ip link set lo up
bin=$build/bin
source "$root/scripts/common.sh"
start_background_work ovra-demo

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$XDG_CONFIG_HOME/CalvexInc"
printf '[General]\nverbose=true\ntest_note=demo\n' >"$XDG_CONFIG_HOME/CalvexInc/Ovra Network Test.conf"
unset VIREDUDO_API_URL VIREDUDO_RESULT_INGESTER_URL VIREDUDO_SYSCODE_HASHMAP_URL

"$bin/ovra-cloudsim" --listen 127.0.0.1 --port 18080 >"$work/cloudsim.out" 2>&1 &
pids+=($!)
wait_for_line "$work/cloudsim.out" "listening on"

reflector=0
if [ -x "$bin/ovra-reflector" ]; then
    "$bin/ovra-reflector" --address 127.0.0.1 >"$work/reflector.out" 2>&1 &
    pids+=($!)
    wait_for_line "$work/reflector.out" "listening on" && reflector=1
fi

# A loopback TCP listener for the TCP connect request; it accepts for a bounded time.
python3 - "$work/tcp.port" "$((seconds + 30))" <<'PY' &
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16); s.settimeout(1.0)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
end = time.time() + int(sys.argv[2])
while time.time() < end:
    try:
        c, _ = s.accept(); c.close()
    except socket.timeout:
        pass
PY
pids+=($!)
wait_for_line "$work/tcp.port" "[0-9]"
tcp_port=$(cat "$work/tcp.port")

python3 - "$tcp_port" "$reflector" <<'PY'
import json, sys, uuid, datetime, urllib.request
tcp_port, reflector = sys.argv[1], sys.argv[2] == "1"
def call(method, path, body):
    req = urllib.request.Request("http://127.0.0.1:18080" + path, data=json.dumps(body).encode(),
                                 method=method, headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=5).read()
now = datetime.datetime.now(datetime.timezone.utc)
iso = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
def item(code, args):
    return {"id": "demo-" + code.lower(), "testCode": str(uuid.uuid4()), "requestType": "IMMEDIATE",
            "executionState": "REQUESTED", "timestamp": iso(now), "dateStart": iso(now),
            "dateEnd": iso(now + datetime.timedelta(hours=1)), "request": code, "arguments": args,
            "period": 0, "requestTestNote": "queued by demo.sh"}
items = [item("TST_TCP", "127.0.0.1 " + tcp_port)]
if reflector:
    items.append(item("TST_UDPPING", "127.0.0.1 5061"))
call("POST", "/_sim/requests", items)
call("POST", "/_sim/targets", [{"name": "loopback", "ip": "127.0.0.1"}])
print("Queued command requests: " + ", ".join(i["request"] + " " + i["arguments"] for i in items))
PY

echo "Running 'zova -d' for ${seconds} s (its log: stderr, kept in $work/zova.log while running)..."
set +e
timeout --signal=TERM --kill-after=5 "$seconds" "$bin/zova" -d 2>"$work/zova.log"
set -e

echo
echo "Agent log highlights:"
grep -E "System Code:|Killswitch engaged|Entering into hibernation|Waking-up|handleTestFinished|Control channel enabled|Periodic testing enabled" \
    "$work/zova.log" | grep -v '^ ' | sed -E 's/ \(\.\.\/.*\)$//' | cut -c1-140 | sed 's/^/  /' | head -n 30 || true

python3 - "$work/zova.log" <<'PY'
import json, sys, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:18080/_sim/log", timeout=5))
done = [e for e in log if e.get("status") != 401]
envelope = {"system_test_code", "test_code", "timestamp", "client_version", "test_note", "test_stats",
            "destination_name"}
print("\nWhat the agent did (from the cloud simulator's log, %d answered requests):" % len(done))
for e in done:
    m, p, st = e["method"], e["path"], e.get("status")
    body = {}
    try:
        body = json.loads(e.get("body") or "{}")
    except ValueError:
        pass
    if p.startswith("/vykkillswitch/"):
        name = p.split("/")[-1]
        state = "clear" if st == 404 else "ENGAGED (%s)" % st
        print("  kill switch %-38s %s" % (name if name == "killall" else "(own) " + name[:8] + "...", state))
    elif p == "/viredudo/syscodehashmap/":
        print("  mapping published: code %s, hash %s, passphrase \"%s\" (%s)" % (
            body.get("system_test_code"), body.get("system_test_code_hash"),
            body.get("system_test_code_hash_word_list"), st))
    elif p == "/viredudo/v2/health":
        print("  health check: HTTP %s" % st)
    elif p == "/viredudo/v2/targets":
        print("  test destinations fetched: HTTP %s" % st)
    elif p.endswith("/requests") and m == "GET":
        print("  command requests polled: HTTP %s" % st)
    elif p.endswith("/execution-state"):
        print("  request %s acknowledged: %s" % (p.split("/")[-2], body.get("executionState")))
    elif m == "POST" and p.startswith("/viredudo/"):
        kind = p.strip("/").split("/")[-1]
        figures = []
        for k, v in body.items():
            if k in envelope or isinstance(v, (dict, list)):
                continue
            figures.append("%s=%s" % (k, v))
        stats = body.get("test_stats", {})
        print("  result posted: %-14s %s" % (kind, ", ".join(figures[:8])))
        timing = ", ".join("%s %s ms" % (label, stats[key]) for label, key in
                           (("elapsed", "elapsed_time_ms"), ("queued", "queue_time_ms")) if key in stats)
        print("  %-30s test_code %s, priority %s%s" % ("", body.get("test_code", "?")[:8] + "...",
                                                     stats.get("priority", "?"), ", " + timing if timing else ""))
    else:
        print("  %s %s: HTTP %s" % (m, p, st))
results = [e for e in done if e["method"] == "POST" and e["path"].startswith("/viredudo/")
           and e["path"] != "/viredudo/syscodehashmap/"]
print("\n%d result(s) posted." % len(results))
PY
