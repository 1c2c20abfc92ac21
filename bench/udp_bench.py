#!/usr/bin/env python3
"""UDP ping and UDP stream measured by the agent (ovra-run) against ovra-reflector's configured
delay, jitter and loss (the ground truth), on loopback, plus the CPU time of one 25-channel UDP
stream run beside the reflector's CPU time for the same run.

    bench/udp_bench.py [--build DIR] [--address 127.0.0.40] [--quick] [--json]

Every run is bounded (UDP ping about 5-10 s, UDP stream at most 30 s). Traffic stays on loopback.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def jiffies(pid):
    """User + system CPU time of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Reflector:
    def __init__(self, build, address, options):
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
        self.proc.terminate()
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(3)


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
    args = ap.parse_args()
    if not args.address.startswith("127."):
        print("udp_bench.py: the reflector address must be on loopback", file=sys.stderr)
        return 2

    figures = {"udpping": [], "udpstream": [], "cpu": {}}
    ping_conditions = [(0, 0, 0), (30, 0, 0), (0, 20, 0), (0, 0, 10), (20, 10, 5)]
    stream_conditions = [(0, 0, 0, 1), (30, 0, 0, 5), (10, 20, 0, 5), (0, 0, 5, 5)]
    if args.quick:
        ping_conditions = ping_conditions[:2]
        stream_conditions = stream_conditions[:2]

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

    if args.json:
        print(json.dumps(figures, indent=2))
        return 0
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
