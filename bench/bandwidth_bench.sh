#!/usr/bin/env bash
# The agent's bandwidth test (ovra-run TST_BANDWIDTH against ovra-reflector) and iperf3, one after
# the other on the same lab link shaped with tbf (client - router - server, tbf both ways on the
# client's link), at 20 and 80 Mbit/s. Prints, per direction and phase, agent average / iperf3
# receiver goodput, and CPU seconds per megabit of both clients (user + system, the whole process).
#
#   bench/bandwidth_bench.sh [--build DIR] [--duration S] [--rates "20 80"] [--json]
#
# --duration: phase length granted by the reflector and iperf3's -t (default 30, the agent's own).
# Needs root (namespaces), python3, iperf3 and a build with ovra-run and ovra-reflector.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-lab
duration=30
rates="20 80"
json=0
while (($#)); do
    case $1 in
    --build) build=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --json) json=1; shift ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bandwidth_bench.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "bandwidth_bench.sh: needs root (network namespaces)" >&2; exit 2; }
[[ "$duration" =~ ^[1-9][0-9]?$ ]] || { echo "bandwidth_bench.sh: --duration takes 1..99 s" >&2; exit 2; }
for t in python3 iperf3; do
    command -v $t >/dev/null || { echo "bandwidth_bench.sh: missing $t (scripts/deps.sh)" >&2; exit 2; }
done
for b in ovra-run ovra-reflector; do
    [ -x "$build/bin/$b" ] || { echo "bandwidth_bench.sh: $build/bin/$b not built" >&2; exit 2; }
done

labs=()
cleanup() {
    for id in "${labs[@]}"; do "$root/lab/lab.sh" down "$id" || true; done
}
trap cleanup EXIT

results=()
for rate in $rates; do
    env_lines=$("$root/lab/lab.sh" up --routers 1 --rate "$rate" --owner-pid $$)
    eval "$env_lines"
    labs+=("$LAB_ID")
    # Both servers live in the server namespace for the lab's lifetime; lab.sh down ends them.
    ip netns exec "$LAB_SERVER_NS" "$build/bin/ovra-reflector" --address "$LAB_SERVER_IP" --services bandwidth \
        --bandwidth-duration "$duration" >/dev/null 2>&1 &
    ip netns exec "$LAB_SERVER_NS" iperf3 --server --bind "$LAB_SERVER_IP" --port 5201 >/dev/null 2>&1 &
    sleep 1
    results+=("$(RATE=$rate NS=$LAB_CLIENT_NS SERVER=$LAB_SERVER_IP DURATION=$duration \
        python3 - "$build/bin/ovra-run" <<'PY'
import json, os, subprocess, sys

ns, server, duration = os.environ["NS"], os.environ["SERVER"], int(os.environ["DURATION"])

def measure(cmd):
    """Runs cmd in the client namespace (ip netns exec replaces itself with cmd): output, CPU s."""
    proc = subprocess.Popen(["ip", "netns", "exec", ns] + cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bandwidth_bench.sh: {' '.join(cmd)} exited {code}: {out[:300]!r}")
    return out, usage.ru_utime + usage.ru_stime

agent_out, agent_cpu = measure([sys.argv[1], "TST_BANDWIDTH", server])
agent = json.loads(agent_out)
agent_mbit = {k: agent[f"{k}_bandwidth_avg"] for k in
              ("up_upstream", "down_downstream", "simultaneous_upstream", "simultaneous_downstream")}

iperf = {}
iperf_cpu = 0.0
for phase, extra in (("up", []), ("down", ["--reverse"]), ("simultaneous", ["--bidir"])):
    out, cpu = measure(["iperf3", "--client", server, "--port", "5201", "--time", str(duration), "--json"] + extra)
    iperf_cpu += cpu
    end = json.loads(out)["end"]
    if phase == "up":
        iperf["up_upstream"] = end["sum_received"]["bits_per_second"] / 1e6
    elif phase == "down":
        iperf["down_downstream"] = end["sum_received"]["bits_per_second"] / 1e6
    else:
        iperf["simultaneous_upstream"] = end["sum_received"]["bits_per_second"] / 1e6
        iperf["simultaneous_downstream"] = end["sum_received_bidir_reverse"]["bits_per_second"] / 1e6

agent_total = sum(agent_mbit.values()) * agent["phase_duration"]
iperf_total = sum(iperf.values()) * duration
print(json.dumps({
    "rate_mbit": int(os.environ["RATE"]),
    "phase_s": duration,
    "agent_mbit_s": {k: round(v, 3) for k, v in agent_mbit.items()},
    "iperf3_mbit_s": {k: round(v, 3) for k, v in iperf.items()},
    "ratio": {k: round(agent_mbit[k] / iperf[k], 4) if iperf[k] else None for k in agent_mbit},
    "cpu_s": {"agent": round(agent_cpu, 3), "iperf3": round(iperf_cpu, 3)},
    "cpu_s_per_mbit": {"agent": agent_cpu / agent_total if agent_total else None,
                       "iperf3": iperf_cpu / iperf_total if iperf_total else None},
}))
PY
    )")
    "$root/lab/lab.sh" down "$LAB_ID"
    labs=()
done

JSON_OUT=$json python3 - "${results[@]}" <<'PY'
import json, os, sys
rows = [json.loads(a) for a in sys.argv[1:]]
if os.environ["JSON_OUT"] == "1":
    print(json.dumps(rows, indent=2))
    sys.exit(0)
print("agent average / iperf3 receiver goodput (Mbit/s), same tbf link, one after the other")
for r in rows:
    print(f"tbf {r['rate_mbit']} Mbit/s, phases of {r['phase_s']} s")
    for k, ratio in r["ratio"].items():
        print(f"  {k:<25} {r['agent_mbit_s'][k]:>8.3f} / {r['iperf3_mbit_s'][k]:>8.3f}  = {ratio:.4f}")
    c = r["cpu_s_per_mbit"]
    print(f"  CPU s per Mbit: agent {c['agent']:.3g}, iperf3 {c['iperf3']:.3g} "
          f"(agent/iperf3 {c['agent'] / c['iperf3']:.2f}; CPU s {r['cpu_s']['agent']} / {r['cpu_s']['iperf3']})")
PY
