#!/usr/bin/env python3
"""UDP ping and UDP stream measured by the agent (ovra-run) against ovra-reflector's configured
delay, jitter and loss (the ground truth), on loopback, plus the CPU time of one 25-channel UDP
stream run beside the reflector's CPU time for the same run, and the targets:

- a UDP stream with 1 % downstream loss ends when the stream is over: wall time <= 21 s (the
  stream itself lasts 20 s; the limit is 30 s);
- UDP ping loss equals the echoes the reflector dropped, from its own status line;
- UDP stream downstream loss equals the packets the reflector dropped, from its own record of every
  packet (its status line counts dropped control packets and report copies of the session as well,
  so it bounds the loss from above).

    bench/udp_bench.py [--build DIR] [--address 127.0.0.40] [--quick] [--targets-only] [--json]

Every run is bounded (UDP ping about 5-10 s, UDP stream at most 30 s). Traffic stays on loopback.
Exit status 1 when a target is missed.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def jiffies(pid):
    """User + system CPU time of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Reflector:
    def __init__(self, build, address, options):
        self.status = None
        self.proc = subprocess.Popen(
            [os.path.join(build, "bin", "ovra-reflector"), "--address", address] + options,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ovra-reflector listening on"):
            self.stop()
            raise RuntimeError(f"reflector did not start: {line!r}")

    def cpu(self):
        return jiffies(self.proc.pid)

    def stop(self):
        """Stops it; its own counts (the status line it prints at exit) land in self.status."""
        self.proc.terminate()
        try:
            out, _ = self.proc.communicate(timeout=3)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate(timeout=3)
        for line in (out or "").splitlines():
            if line.startswith("ovra-reflector status "):
                self.status = json.loads(line[len("ovra-reflector status "):])


def session_counts(status, service):
    """The reflector's counts summed over its sessions of one service."""
    total = {"received": 0, "sent": 0, "impaired": 0, "refused": 0, "pending": 0}
    for session in (status or {}).get("sessions", []):
        if session.get("service") == service:
            for key in total:
                total[key] += session.get(key, 0)
    return total


def dropped_downstream(record_path):
    """Downstream stream packets the reflector's impairment dropped, from its --record file."""
    dropped = {}
    with open(record_path) as f:
        for line in f:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if r.get("service") == "stream":  # a later line for a channel supersedes
                dropped[(r["peer"], r["port"])] = sum(1 for d in r["down"] if d[2] < 0)
    return sum(dropped.values()), len(dropped)


def run_agent(build, wire_code, arguments, timeout=60):
    """Runs ovra-run under /usr/bin/time; returns (result JSON, wall s, agent CPU s)."""
    started = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "CPU %U %S", os.path.join(build, "bin", "ovra-run"),
                        "--timeout", str(timeout), wire_code, arguments],
                       capture_output=True, text=True, timeout=timeout + 30)
    wall = time.monotonic() - started
    cpu = 0.0
    for line in p.stderr.splitlines():
        if line.startswith("CPU "):
            _, user, system = line.split()
            cpu = float(user) + float(system)
    if p.returncode != 0:
        raise RuntimeError(f"ovra-run {wire_code} failed ({p.returncode}): {p.stderr.strip()[-300:]}")
    return json.loads(p.stdout), wall, cpu


def uniform_jitter_ms(j):
    """Spread of inter-arrival gaps when each packet gets an extra delay uniform in 0..j ms."""
    return math.sqrt(2 * ((j + 1) ** 2 - 1) / 12) if j else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-lab"))
    ap.add_argument("--address", default="127.0.0.40")
    ap.add_argument("--quick", action="store_true", help="fewer conditions")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    ap.add_argument("--targets-only", action="store_true", help="only the runs that have a target")
    args = ap.parse_args()
    if not args.address.startswith("127."):
        print("udp_bench.py: the reflector address must be on loopback", file=sys.stderr)
        return 2

    figures = {"udpping": [], "udpstream": [], "cpu": {}, "targets": []}
    ping_conditions = [(0, 0, 0), (30, 0, 0), (0, 20, 0), (0, 0, 10), (20, 10, 5)]
    stream_conditions = [(0, 0, 0, 1), (30, 0, 0, 5), (10, 20, 0, 5), (0, 0, 5, 5)]
    if args.quick:
        ping_conditions = ping_conditions[:2]
        stream_conditions = stream_conditions[:2]
    if args.targets_only:
        ping_conditions = []
        stream_conditions = []

    targets = figures["targets"]
    # UDP ping with 5 % loss: what the agent lost against what the reflector says it dropped.
    r = Reflector(args.build, args.address, ["--services", "echo", "--loss", "5", "--seed", "23"])
    try:
        data, wall, _ = run_agent(args.build, "TST_UDPPING", args.address)
    finally:
        r.stop()
    lost = data["transmitted_count"] - data["received_count"]
    echo = session_counts(r.status, "echo")
    targets.append({"name": "UDP ping loss = reflector dropped (status line)", "agent": lost,
                    "reflector": echo["impaired"], "met": r.status is not None and lost == echo["impaired"],
                    "detail": f"agent loss_ratio {data['loss_ratio']:.3f}, reflector received {echo['received']} "
                              f"sent {echo['sent']} impaired {echo['impaired']}"})

    # UDP stream with 1 % loss: wall time, and the downstream loss against the reflector's own record.
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "record.jsonl")
        r = Reflector(args.build, args.address, ["--services", "stream", "--loss", "1", "--seed", "29",
                                                 "--record", record])
        try:
            data, wall, _ = run_agent(args.build, "TST_UDPSTREAM", f"{args.address} 5")
        finally:
            r.stop()
        dropped, channels_recorded = dropped_downstream(record)
    lost = round(data["downstream_packet_loss_ratio"] * 5 * 1000)
    stream = session_counts(r.status, "stream")
    targets.append({"name": "UDP stream wall time, 5 channels, 1 % loss (s, target <= 21)",
                    "agent": round(wall, 2), "reflector": 21.0, "met": wall <= 21.0,
                    "detail": "the stream lasts 20 s; the limit is 30 s"})
    targets.append({"name": "UDP stream downstream loss = reflector dropped (record)", "agent": lost,
                    "reflector": dropped, "met": channels_recorded == 5 and lost == dropped,
                    "detail": f"status line: {stream['impaired']} impaired in the stream sessions "
                              f"(with control packets and report copies), upstream loss "
                              f"{data['upstream_packet_loss_ratio']:.4f}"})
    targets.append({"name": "UDP stream loss <= reflector impaired (status line)", "agent": lost,
                    "reflector": stream["impaired"],
                    "met": r.status is not None and dropped <= stream["impaired"] and lost <= stream["impaired"],
                    "detail": "the status line counts every datagram of the session"})

    for delay, jitter, loss in ping_conditions:
        r = Reflector(args.build, args.address, ["--services", "echo", "--delay", str(delay), "--jitter",
                                                 str(jitter), "--loss", str(loss), "--seed", "11"])
        try:
            data, wall, _ = run_agent(args.build, "TST_UDPPING", args.address)
        finally:
            r.stop()
        figures["udpping"].append({
            "delay_ms": delay, "jitter_ms": jitter, "loss_pct": loss,
            "expected_rtt_avg": delay + jitter / 2, "rtt_avg": round(data["rtt_avg"], 3),
            "expected_rtt_stddev": round(math.sqrt(((jitter + 1) ** 2 - 1) / 12), 3),
            "rtt_stddev": round(data["rtt_stddev"], 3),
            "expected_loss_ratio": loss / 100, "loss_ratio": data["loss_ratio"], "wall_s": round(wall, 2)})

    for delay, jitter, loss, channels in stream_conditions:
        r = Reflector(args.build, args.address, ["--services", "stream", "--delay", str(delay), "--jitter",
                                                 str(jitter), "--loss", str(loss), "--seed", "11"])
        try:
            data, wall, _ = run_agent(args.build, "TST_UDPSTREAM", f"{args.address} {channels}")
        finally:
            r.stop()
        figures["udpstream"].append({
            "channels": channels, "delay_ms": delay, "jitter_ms": jitter, "loss_pct": loss,
            "expected_rtt_avg": delay + jitter / 2, "rtt_avg": round(data.get("rtt_avg", float("nan")), 3),
            "expected_downstream_jitter": round(uniform_jitter_ms(jitter), 3),
            "downstream_jitter": round(data.get("downstream_jitter", float("nan")), 3),
            "upstream_jitter": round(data.get("upstream_jitter", float("nan")), 3),
            "expected_downstream_loss": loss / 100,
            "downstream_loss": round(data["downstream_packet_loss_ratio"], 4),
            "upstream_loss": round(data["upstream_packet_loss_ratio"], 4), "wall_s": round(wall, 2)})

    if args.targets_only:
        return report(figures, args.json)

    r = Reflector(args.build, args.address, ["--services", "stream"])
    try:
        before = r.cpu()
        data, wall, agent_cpu = run_agent(args.build, "TST_UDPSTREAM", f"{args.address} 25")
        reflector_cpu = r.cpu() - before
    finally:
        r.stop()
    figures["cpu"] = {"channels": 25, "wall_s": round(wall, 2), "agent_cpu_s": round(agent_cpu, 2),
                      "reflector_cpu_s": round(reflector_cpu, 2),
                      "agent_over_reflector": round(agent_cpu / reflector_cpu, 2) if reflector_cpu else None,
                      "agent_cpu_pct_of_wall": round(100 * agent_cpu / wall, 1),
                      "downstream_loss": data["downstream_packet_loss_ratio"],
                      "upstream_loss": data["upstream_packet_loss_ratio"]}

    return report(figures, args.json)


def report(figures, as_json):
    missed = [t["name"] for t in figures["targets"] if not t["met"]]
    if as_json:
        print(json.dumps(figures, indent=2))
        return 1 if missed else 0
    if figures["udpping"]:
        print_figures(figures)
    print("\nTargets (agent against the reflector's own counts, same run)")
    for t in figures["targets"]:
        print(f"  {'ok  ' if t['met'] else 'MISS'} {t['name']}: agent {t['agent']}, reference {t['reflector']} "
              f"({t['detail']})")
    if missed:
        print(f"udp_bench.py: {len(missed)} target(s) missed", file=sys.stderr)
        return 1
    return 0


def print_figures(figures):
    print("UDP ping (250 probes) against the reflector's impairments")
    print("delay jitter loss% | rtt_avg expected/measured | rtt_stddev expected/measured | loss expected/measured")
    for f in figures["udpping"]:
        print(f"{f['delay_ms']:5} {f['jitter_ms']:6} {f['loss_pct']:5} | {f['expected_rtt_avg']:8.2f} / "
              f"{f['rtt_avg']:8.3f} | {f['expected_rtt_stddev']:8.3f} / {f['rtt_stddev']:8.3f} | "
              f"{f['expected_loss_ratio']:.3f} / {f['loss_ratio']:.3f}")
    print("\nUDP stream against the reflector's impairments")
    print("ch delay jitter loss% | rtt_avg exp/meas | down jitter exp/meas | up jitter | down loss exp/meas | up loss")
    for f in figures["udpstream"]:
        print(f"{f['channels']:2} {f['delay_ms']:5} {f['jitter_ms']:6} {f['loss_pct']:5} | "
              f"{f['expected_rtt_avg']:6.2f} / {f['rtt_avg']:7.3f} | {f['expected_downstream_jitter']:6.3f} / "
              f"{f['downstream_jitter']:6.3f} | {f['upstream_jitter']:6.3f} | {f['expected_downstream_loss']:.3f} / "
              f"{f['downstream_loss']:.4f} | {f['upstream_loss']:.4f}")
    c = figures["cpu"]
    print(f"\nUDP stream, 25 channels: wall {c['wall_s']} s, agent CPU {c['agent_cpu_s']} s "
          f"({c['agent_cpu_pct_of_wall']} % of one core), reflector CPU {c['reflector_cpu_s']} s, "
          f"agent/reflector {c['agent_over_reflector']}")


if __name__ == "__main__":
    sys.exit(main())
