#!/usr/bin/env bash
# The agent's ICMP ping and traceroute against the system's `ping -c 150 -i 0.1` and
# `traceroute -I -n`, on the same lab path (client – 2 routers – server) in one run.
# Also a ping to an address that never answers, and both pings at once to a responder
# (lab/icmp-responder.py) that answers 20 ms late. Reports agreement of results, wall time, CPU time
# and peak thread count as agent/system ratios, and the agent's rtt_avg minus ping's average.
#
#   bench/icmp_bench.sh [--build DIR] [--runner bench|ovra-run] [--json]
#
# The traceroute row is the median of TRACE_RUNS (default 9) runs of each, taken in turn.
# Needs root (namespaces), a build with bench_icmp (or ovra-run), python3, ping and traceroute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-lab
runner=auto
json=0
while (($#)); do
    case $1 in
    --build) build=$2; shift 2 ;;
    --runner) runner=$2; shift 2 ;;
    --json) json=1; shift ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "icmp_bench.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "icmp_bench.sh: needs root (network namespaces)" >&2; exit 2; }
for t in python3 ping traceroute; do
    command -v $t >/dev/null || { echo "icmp_bench.sh: missing $t (scripts/deps.sh)" >&2; exit 2; }
done
if [ "$runner" = auto ]; then
    runner=bench
    [ -x "$build/bin/ovra-run" ] && runner=ovra-run
fi
case $runner in
bench) agent_ping=("$build/bin/bench_icmp" ping); agent_trace=("$build/bin/bench_icmp" trace) ;;
ovra-run) agent_ping=("$build/bin/ovra-run" TST_ICMPPING); agent_trace=("$build/bin/ovra-run" TST_TRACEROUTE) ;;
*) echo "icmp_bench.sh: --runner takes bench or ovra-run" >&2; exit 2 ;;
esac
[ -x "${agent_ping[0]}" ] || { echo "icmp_bench.sh: ${agent_ping[0]} not built" >&2; exit 2; }

env_lines=$("$root/lab/lab.sh" up --routers 2 --owner-pid $$)
eval "$env_lines"
trap '"$root/lab/lab.sh" down "$LAB_ID"' EXIT

export LAB_CLIENT_NS LAB_SERVER_NS LAB_SERVER_IP LAB_SILENT_IP LAB_HOPS JSON_OUT=$json RUNNER=$runner
export RESPONDER=$root/lab/icmp-responder.py BENCH_ICMP=$build/bin/bench_icmp
python3 - "${agent_ping[@]}" -- "${agent_trace[@]}" <<'EOF'
import json, os, re, statistics, subprocess, sys, threading, time

args = sys.argv[1:]
cut = args.index("--")
agent_ping, agent_trace = args[:cut], args[cut + 1:]
ns, server = os.environ["LAB_CLIENT_NS"], os.environ["LAB_SERVER_IP"]

def measure(cmd):
    """Runs cmd in the client namespace: output, wall s, CPU s (user+sys), peak threads."""
    full = ["ip", "netns", "exec", ns] + cmd
    start = time.monotonic()
    proc = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    peak = [0]
    done = threading.Event()
    def sample():
        while not done.is_set():
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.002)
    t = threading.Thread(target=sample)
    t.start()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    done.set()
    t.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return out.decode(), wall, usage.ru_utime + usage.ru_stime, peak[0], proc.returncode

rows = {}
# Ping: the same 150 echoes 100 ms apart, to the server and to an address that never answers
# (the agent waits 5 s for the last echoes; so does ping with -W 5).
for name, target in (("ping", server), ("ping_silent", os.environ["LAB_SILENT_IP"])):
    out, wall, cpu, threads, rc = measure(agent_ping + [target])
    agent = json.loads(out)
    sout, swall, scpu, sthreads, src = measure(["ping", "-n", "-q", "-c", "150", "-i", "0.1", "-W", "5", target])
    m = re.search(r"(\d+) packets transmitted, (\d+) received", sout)
    r = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms", sout)
    sys_ping = {"transmitted": int(m.group(1)), "received": int(m.group(2)),
                "rtt_avg_ms": float(r.group(2)) if r else None}
    rows[name] = {
        "agent": {"transmitted": agent["transmitted_count"], "received": agent["received_count"],
                  "loss_ratio": agent["loss_ratio"], "rtt_avg_ms": agent["rtt_avg"], "exit": rc},
        "system": dict(sys_ping, exit=src),
        "agree": agent["transmitted_count"] == sys_ping["transmitted"]
                 and agent["received_count"] == sys_ping["received"],
        "wall_s": [round(wall, 3), round(swall, 3)], "cpu_s": [round(cpu, 3), round(scpu, 3)],
        "peak_threads": [threads, sthreads],
    }
# Traceroute: the hop list, and the wall time of whole runs (process start included) as the median
# of several runs taken in turn with the system's, so one stall of this shared machine does not
# decide the ratio.
trace_runs = int(os.environ.get("TRACE_RUNS", "9"))
walls, swalls, cpus, scpus, peaks, speaks, hop_lists, sys_hop_lists, codes = ([] for _ in range(9))
for _ in range(trace_runs):
    out, wall, cpu, threads, rc = measure(agent_trace + [server])
    agent = json.loads(out)
    hop_lists.append([n["node_address"] for n in agent["nodes"]])
    walls.append(wall); cpus.append(cpu); peaks.append(threads); codes.append(rc)
    sout, swall, scpu, sthreads, src = measure(["traceroute", "-I", "-n", server])
    sys_hop_lists.append([line.split()[1] for line in sout.splitlines()[1:] if len(line.split()) > 1])
    swalls.append(swall); scpus.append(scpu); speaks.append(sthreads)
agent_hops, sys_hops = hop_lists[0], sys_hop_lists[0]
rows["traceroute"] = {
    "agent": {"hops": agent_hops, "nodes_count": agent["nodes_count"], "exit": max(codes)},
    "system": {"hops": sys_hops, "exit": src},
    "agree": all(h == os.environ["LAB_HOPS"].split() for h in hop_lists + sys_hop_lists),
    "runs": trace_runs,
    "wall_s": [round(statistics.median(walls), 4), round(statistics.median(swalls), 4)],
    "cpu_s": [round(statistics.median(cpus), 4), round(statistics.median(scpus), 4)],
    "peak_threads": [max(peaks), max(speaks)],
    "wall_s_each": [[round(w, 4) for w in walls], [round(w, 4) for w in swalls]],
}
# The trace's own duration without the process start (bench_icmp reports it), against the whole
# of traceroute's run: process start-up is most of both wall times on a path this short.
trace_own_ms = None
if os.access(os.environ["BENCH_ICMP"], os.X_OK):
    done = subprocess.run(["ip", "netns", "exec", ns, os.environ["BENCH_ICMP"], "trace", server],
                          capture_output=True, text=True, timeout=60)
    took = re.search(r"test took ([\d.]+) ms", done.stderr)
    trace_own_ms = float(took.group(1)) if took else None
rows["traceroute"]["trace_own_ms"] = trace_own_ms

# Both pings at once to a responder that answers every echo 20 ms late (the kernel here has no netem).
responder = subprocess.Popen(["ip", "netns", "exec", os.environ["LAB_SERVER_NS"], "python3",
                              os.environ["RESPONDER"], "--delay-ms", "20", "--seconds", "60"],
                             stdout=subprocess.PIPE, text=True)
if responder.stdout.readline().strip() != "ready":
    sys.exit("icmp_bench.sh: the ICMP responder did not start")
system_delayed = {}
def system_ping():
    system_delayed["out"] = measure(["ping", "-n", "-q", "-c", "150", "-i", "0.1", "-W", "5", server])
t = threading.Thread(target=system_ping)
t.start()
out, wall, cpu, threads, rc = measure(agent_ping + [server])
t.join()
responder.terminate()
responder_counts = json.loads(responder.communicate(timeout=10)[0].strip().splitlines()[-1])
agent = json.loads(out)
r = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms", system_delayed["out"][0])
m = re.search(r"(\d+) packets transmitted, (\d+) received", system_delayed["out"][0])
sys_avg = float(r.group(2)) if r else None
rows["ping_20ms"] = {
    "agent": {"transmitted": agent["transmitted_count"], "received": agent["received_count"],
              "rtt_min": agent["rtt_min"], "rtt_avg_ms": agent["rtt_avg"], "exit": rc},
    "system": {"transmitted": int(m.group(1)), "received": int(m.group(2)), "rtt_avg_ms": sys_avg,
               "rtt_min_ms": float(r.group(1)) if r else None, "exit": system_delayed["out"][4]},
    "responder": responder_counts,
    "agree": agent["received_count"] == int(m.group(2)) == 150,
    "rtt_avg_minus_ping_ms": round(agent["rtt_avg"] - sys_avg, 3) if sys_avg is not None else None,
    "wall_s": [round(wall, 3), round(system_delayed["out"][1], 3)],
    "cpu_s": [round(cpu, 3), round(system_delayed["out"][2], 3)],
    "peak_threads": [threads, system_delayed["out"][3]],
}

def ratio(pair):
    return round(pair[0] / pair[1], 2) if pair[1] else None
for row in rows.values():
    row["ratio_agent_to_system"] = {k: ratio(row[k]) for k in ("wall_s", "cpu_s", "peak_threads")}

if os.environ.get("JSON_OUT") == "1":
    print(json.dumps({"runner": os.environ["RUNNER"], "results": rows}, indent=2))
else:
    print(f"runner: {os.environ['RUNNER']}   path: client -> {' -> '.join(os.environ['LAB_HOPS'].split())}")
    print(f"{'test':<13}{'agree':<7}{'wall s (agent/sys)':<26}{'CPU s (agent/sys)':<26}{'peak threads':<18}")
    for name, row in rows.items():
        rr = row["ratio_agent_to_system"]
        print(f"{name:<13}{str(row['agree']):<7}"
              f"{row['wall_s'][0]:>7.3f}/{row['wall_s'][1]:<7.3f}x{rr['wall_s']!s:<9}"
              f"{row['cpu_s'][0]:>7.3f}/{row['cpu_s'][1]:<7.3f}x{rr['cpu_s']!s:<9}"
              f"{row['peak_threads'][0]:>3}/{row['peak_threads'][1]:<3} x{rr['peak_threads']!s}")
    p, q, t = rows["ping"], rows["ping_silent"], rows["traceroute"]
    print(f"ping to silent address: agent {q['agent']['received']}/{q['agent']['transmitted']} received; "
          f"system {q['system']['received']}/{q['system']['transmitted']}")
    print(f"ping: agent {p['agent']['received']}/{p['agent']['transmitted']} received, avg {p['agent']['rtt_avg_ms']} ms; "
          f"system {p['system']['received']}/{p['system']['transmitted']}, avg {p['system']['rtt_avg_ms']} ms")
    print(f"traceroute: agent {t['agent']['hops']}  system {t['system']['hops']}")
    d = rows["ping_20ms"]
    print(f"20 ms responder ({d['responder']['received']} echoes in, {d['responder']['sent']} out): "
          f"agent avg {d['agent']['rtt_avg_ms']:.3f} ms, min {d['agent']['rtt_min']} ms; "
          f"ping avg {d['system']['rtt_avg_ms']} ms, min {d['system']['rtt_min_ms']} ms")
    print(f"ICMP rtt_avg - ping avg on the 20 ms responder: {d['rtt_avg_minus_ping_ms']} ms (target within 0.05)")
    print(f"peak threads, ping to a silent address: {q['peak_threads'][0]} (ping: {q['peak_threads'][1]}; target <= 4)")
    print(f"traceroute wall time / traceroute -I -n: {t['ratio_agent_to_system']['wall_s']} (target <= 3; "
          f"medians of {t['runs']} runs each, taken in turn; both include their process start)")
    if t.get("trace_own_ms") is not None:
        own = t["trace_own_ms"] / 1000.0
        print(f"trace alone (bench_icmp, without process start) / traceroute -I -n: "
              f"{own:.4f}/{t['wall_s'][1]:.3f} = x{own / t['wall_s'][1]:.2f}" if t['wall_s'][1] else "")
EOF
