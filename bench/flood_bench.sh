#!/usr/bin/env bash
# Floods ovra-reflector and ovra-cloudsim on loopback and prints what they used and answered:
#   - the amplification of each reflector service towards an address that never answers (a socket
#     bound to 127.0.0.5 stands for the forged source): bytes and datagrams sent to it per byte and
#     datagram it sent, for one UDP stream start and for 256 at once;
#   - 200 000 random and well-formed datagrams at the reflector: RSS, threads and open files before
#     and after, a valid echo client's answers during and after, log lines;
#   - 2 000 concurrent connections at ovra-cloudsim (silent, half a request head, garbage): the same
#     figures, and a valid request's answer during and after.
# Exit 0 when every target holds (a forged stream start amplifies at most 2x; valid clients answered
# during and after; threads and open files back to their count; RSS growth under 64 MiB), 1 when
# one is missed, 2 on bad usage.
#
#   bench/flood_bench.sh [--build DIR] [--datagrams N] [--connections N]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-lab
DATAGRAMS=200000
CONNECTIONS=2000
while [ $# -gt 0 ]; do
    case $1 in
    --build) BUILD=$2; shift 2 ;;
    --datagrams) DATAGRAMS=$2; shift 2 ;;
    --connections) CONNECTIONS=$2; shift 2 ;;
    *) echo "flood_bench.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
for tool in ovra-reflector ovra-cloudsim; do
    [ -x "$BUILD/bin/$tool" ] || { echo "flood_bench.sh: $BUILD/bin/$tool not built" >&2; exit 2; }
done
exec python3 - "$BUILD" "$DATAGRAMS" "$CONNECTIONS" <<'EOF'
import os, random, re, select, socket, subprocess, sys, tempfile, time, uuid

build, datagrams, connections = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
RSS_LIMIT_KB = 64 * 1024
missed = []


def stats(pid):
    s = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k == "VmRSS":
                s["rss_kb"] = int(v.split()[0])
            elif k == "Threads":
                s["threads"] = int(v)
    s["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return s


def show(s):
    return f"RSS {s['rss_kb']:>7} kB  threads {s['threads']:>3}  fds {s['fds']:>5}"


def receive_all(sock, seconds):
    """Datagrams and bytes arriving on sock within seconds."""
    packets = size = 0
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        if select.select([sock], [], [], min(left, 0.05))[0]:
            while True:
                try:
                    d = sock.recv(65536, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                packets += 1
                size += len(d)
    return packets, size


def udp(address="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    return s


def nat_request(silence):
    code = ("{%s}" % uuid.uuid4()).encode()
    return b"\x11\x11\x01\x00" + code + silence.to_bytes(2, "little")


def agent_invite(local, port):
    """The INVITE the agent's SIP ALG test sends."""
    body = (f"v=0\r\no=vykc-sip-test {int(time.time()*1000)} {int(time.time()*1000)} IN IP4 {local}\r\n"
            f"s=-\r\nc=IN IP4 {local}\r\nm=audio 12345 RTP/AVP 8 0 3 101\r\na=rtpmap:8 PCMA/8000\r\n")
    head = (f"INVITE sip:vykc@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP {local}:{port};branch=z9hG4bK1234567\r\n"
            f"Max-Forwards: 70\r\nTo: <sip:vyks-sip-test@127.0.0.1:5060>\r\n"
            f"From: \"ZOVA\" <sip:vykc@example.test>;tag=ZoVaFr0MT4G\r\nCall-ID: 7654321@{local}\r\n"
            f"CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: {len(body)}\r\n\r\n")
    return (head + body).encode("latin-1")


CONTROL = b"\x22\x22\x00\x00\x1f\x00" + bytes(166)
log_file = tempfile.TemporaryFile()
reflector = subprocess.Popen([os.path.join(build, "bin", "ovra-reflector"), "--address", "127.0.0.1",
                              "--echo-port", "0", "--nat-port", "0", "--stream-port", "0", "--sip-port", "0",
                              "--nat-max-interval", "60"],
                             stdout=subprocess.PIPE, stderr=log_file, text=True)
try:
    line = reflector.stdout.readline()
    ports = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}
    if not line.startswith("ovra-reflector listening on") or len(ports) < 4:
        sys.exit(f"flood_bench.sh: reflector did not start: {line!r}")

    print("Amplification towards an address that never answers (127.0.0.5), over 3 s")
    print(f"  {'request':<28} {'sent':>12} {'received':>14} {'factor (bytes)':>15}")
    factors = {}

    def measure(name, service, payloads, sockets):
        sent_packets = sent_bytes = 0
        for s in sockets:
            for p in payloads(s):
                s.sendto(p, ("127.0.0.1", ports[service]))
                sent_packets += 1
                sent_bytes += len(p)
        got_packets = got_bytes = 0
        end = time.monotonic() + 3
        while time.monotonic() < end:
            for s in sockets:
                p, b = receive_all(s, 0.01 if len(sockets) > 1 else 3)
                got_packets += p
                got_bytes += b
        factor = got_bytes / sent_bytes
        factors[name] = factor
        print(f"  {name:<28} {sent_packets:>4} / {sent_bytes:>6} B {got_packets:>5} / {got_bytes:>7} B {factor:>15.2f}")
        for s in sockets:
            s.close()

    measure("stream start", "stream", lambda s: [CONTROL], [udp("127.0.0.5")])
    measure("256 stream starts", "stream", lambda s: [CONTROL], [udp("127.0.0.5") for _ in range(256)])
    measure("echo probe", "echo", lambda s: [b"\x34\x12\x01\x00\x00\x00"], [udp("127.0.0.5")])
    measure("NAT request (0 s)", "nat", lambda s: [nat_request(0)], [udp("127.0.0.5")])
    measure("SIP INVITE (the agent's)", "sip", lambda s: [agent_invite("127.0.0.5", s.getsockname()[1])],
            [udp("127.0.0.5")])
    if factors["stream start"] > 2 or factors["256 stream starts"] > 2:
        missed.append("a forged stream start amplifies more than 2x")

    valid = udp()
    valid.sendto(b"\x34\x12\x00\x00\x00\x00", ("127.0.0.1", ports["echo"]))
    receive_all(valid, 0.3)
    before = stats(reflector.pid)
    log_file.seek(0, os.SEEK_END)
    log_before = log_file.tell()
    senders = [udp() for _ in range(32)]
    for s in senders:
        s.setblocking(False)
    rng = random.Random(20261213)
    nat = nat_request(60)
    invite = b"INVITE sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1\r\n\r\n"
    names = ["echo", "nat", "stream", "sip"]
    probes = 0
    answered = set()
    started = time.monotonic()
    for i in range(datagrams):
        s = senders[i % 32]
        kind = rng.randrange(8)
        try:
            if kind == 0:
                s.sendto(CONTROL, ("127.0.0.1", ports["stream"]))
            elif kind == 1:
                s.sendto(nat, ("127.0.0.1", ports["nat"]))
            elif kind == 2:
                s.sendto(invite, ("127.0.0.1", ports["sip"]))
            else:
                s.sendto(rng.randbytes(rng.randrange(700)), ("127.0.0.1", ports[names[rng.randrange(4)]]))
        except BlockingIOError:
            pass
        if i % 500 == 499:
            probes += 1
            valid.sendto(b"\x34\x12" + probes.to_bytes(4, "little"), ("127.0.0.1", ports["echo"]))
            while select.select([valid], [], [], 0)[0]:
                answered.add(valid.recv(64)[2:6])
            for r in senders:
                try:
                    while r.recv(65536, socket.MSG_DONTWAIT):
                        pass
                except BlockingIOError:
                    pass
    flood_s = time.monotonic() - started
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        if select.select([valid], [], [], 0.05)[0]:
            answered.add(valid.recv(64)[2:6])
    time.sleep(1.5)
    after = stats(reflector.pid)
    after_answers = 0
    for n in range(20):
        valid.sendto(b"\x34\x12" + (100000 + n).to_bytes(4, "little"), ("127.0.0.1", ports["echo"]))
        if select.select([valid], [], [], 1)[0]:
            valid.recv(64)
            after_answers += 1
    log_file.seek(log_before)
    log_lines = log_file.read().decode(errors="replace").splitlines()
    print(f"\nReflector: {datagrams} datagrams in {flood_s:.1f} s ({datagrams / flood_s:.0f}/s)")
    print(f"  before  {show(before)}")
    print(f"  after   {show(after)}")
    print(f"  valid echo client answered: {len(answered)} of {probes} during the flood, {after_answers} of 20 after")
    print(f"  log lines during and after the flood: {len(log_lines)}")
    if not answered or after_answers < 20:
        missed.append("reflector: valid client not answered during or after the flood")
    if after["threads"] != before["threads"] or after["fds"] != before["fds"]:
        missed.append("reflector: threads or open files grew")
    if after["rss_kb"] - before["rss_kb"] > RSS_LIMIT_KB:
        missed.append("reflector: RSS grew by more than 64 MiB")
    if len(log_lines) > datagrams // 100:
        missed.append("reflector: a log line per bad input")
finally:
    reflector.terminate()
    reflector.wait(5)


def health(port, bound):
    """Status code of one authorised health request on a fresh connection, 0 when none came."""
    started = time.monotonic()
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=bound)
        c.settimeout(max(0.1, bound - (time.monotonic() - started)))
        c.sendall(b"GET /viredudo/v2/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Authorization: Basic dnlrOlRrMXdaMlZrWjJack4ySnhjalJ6YUhjNWVUSmpkWEJo\r\n"
                  b"Connection: close\r\n\r\n")
        answer = c.recv(64)
        c.close()
        m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
        return (int(m.group(1)) if m else 0), time.monotonic() - started
    except OSError:
        return 0, time.monotonic() - started


log_file = tempfile.TemporaryFile()
sim = subprocess.Popen([os.path.join(build, "bin", "ovra-cloudsim"), "--port", "0"],
                       stdout=subprocess.PIPE, stderr=log_file, text=True)
try:
    m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", sim.stdout.readline())
    if not m:
        sys.exit("flood_bench.sh: ovra-cloudsim did not start")
    port = int(m.group(1))
    health(port, 5)
    time.sleep(0.2)
    before = stats(sim.pid)
    log_file.seek(0, os.SEEK_END)
    log_before = log_file.tell()
    flood = []
    for i in range(connections):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        flood.append(s)
    time.sleep(0.5)
    for i, s in enumerate(flood):
        try:
            if i % 4 == 1:
                s.send(b"GET /viredudo/v2/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            elif i % 4 == 2:
                s.send(b"\x16\x03\x01 not http at all\r\n\r\n")
        except OSError:
            pass
    status_during, during_s = health(port, 20)
    peak = stats(sim.pid)
    for s in flood:
        s.close()
    time.sleep(2.5)
    status_after, after_s = health(port, 5)
    # Connections the flood left in the kernel's accept queue are still taken and closed one by one
    # after the flood has gone; wait for that (bounded) and say how long it took.
    drain_started = time.monotonic()
    after = stats(sim.pid)
    while after["fds"] > before["fds"] + 2 and time.monotonic() - drain_started < 20:
        time.sleep(0.25)
        after = stats(sim.pid)
    drain_s = time.monotonic() - drain_started
    log_file.seek(log_before)
    log_lines = log_file.read().decode(errors="replace").splitlines()
    print(f"\nCloud simulator: {connections} concurrent connections")
    print(f"  before  {show(before)}")
    print(f"  peak    {show(peak)}")
    print(f"  after   {show(after)}  ({drain_s:.1f} s after the valid request that followed the flood)")
    print(f"  valid request: {status_during} in {during_s:.2f} s during the flood, {status_after} in {after_s:.2f} s after")
    print(f"  log lines during and after the flood: {len(log_lines)}")
    if status_during != 200 or status_after != 200:
        missed.append("cloudsim: valid request not answered during or after the flood")
    if after["threads"] != before["threads"] or after["fds"] > before["fds"] + 2:
        missed.append("cloudsim: threads or open files grew")
    if after["rss_kb"] - before["rss_kb"] > RSS_LIMIT_KB:
        missed.append("cloudsim: RSS grew by more than 64 MiB")
    if len(log_lines) > 100:
        missed.append("cloudsim: a log line per bad input")
finally:
    sim.terminate()
    sim.wait(5)

for m in missed:
    print("MISSED:", m)
sys.exit(1 if missed else 0)
EOF
