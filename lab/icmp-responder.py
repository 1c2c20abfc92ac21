#!/usr/bin/env python3
"""Answers ICMP echo requests after a fixed delay, in place of the kernel (the kernel here has no netem).

    ip netns exec NS lab/icmp-responder.py --delay-ms 20 [--seconds 120]

Run inside a lab namespace as root. Turns the namespace's own echo answers off
(net.ipv4.icmp_echo_ignore_all=1) while it runs and back on when it ends. Every request gets its reply
no sooner than delay after the request arrived (the kernel's arrival stamp), so no round trip through
it can be shorter than the delay. Prints "ready" once listening and, at exit, one JSON line with
its counts: {"received": N, "sent": N, "delay_ms": D}.
"""
import argparse
import heapq
import json
import select
import signal
import socket
import struct
import sys
import time

IGNORE = "/proc/sys/net/ipv4/icmp_echo_ignore_all"
# Linux's value; not every Python names it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--seconds", type=float, default=120.0)
    args = parser.parse_args()
    if not 0 <= args.delay_ms <= 10000 or not 0 < args.seconds <= 3600:
        print("icmp-responder: --delay-ms 0..10000, --seconds up to 3600", file=sys.stderr)
        return 2
    delay = args.delay_ms / 1000.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    with open(IGNORE) as f:
        previous = f.read().strip()
    with open(IGNORE, "w") as f:
        f.write("1")
    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))
    signal.signal(signal.SIGINT, lambda *_: stop.__setitem__(0, True))
    received = sent = 0
    queue = []  # (due on the wall clock, order, reply, address)
    end = time.monotonic() + args.seconds
    print("ready", flush=True)
    try:
        while not stop[0] and time.monotonic() < end:
            wait = 0.2
            if queue:
                wait = max(0.0, min(wait, queue[0][0] - time.time()))
            try:
                readable, _, _ = select.select([sock], [], [], wait)
            except InterruptedError:
                continue
            if readable:
                data, ancillary, _, (source, _) = sock.recvmsg(2048, 256)
                arrived = time.time()
                for level, kind, value in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        sec, nsec = struct.unpack("qq", value[:16])
                        arrived = sec + nsec / 1e9
                ihl = (data[0] & 0x0F) * 4
                icmp = data[ihl:]
                if len(icmp) >= 8 and icmp[0] == 8:
                    received += 1
                    reply = bytearray(b"\0" + icmp[1:])
                    reply[2:4] = b"\0\0"
                    reply[2:4] = struct.pack("!H", checksum(bytes(reply)))
                    heapq.heappush(queue, (arrived + delay, received, bytes(reply), source))
            while queue and queue[0][0] <= time.time():
                _, _, reply, address = heapq.heappop(queue)
                try:
                    sock.sendto(reply, (address, 0))
                    sent += 1
                except OSError:
                    pass
    finally:
        with open(IGNORE, "w") as f:
            f.write(previous)
        print(json.dumps({"received": received, "sent": sent, "delay_ms": args.delay_ms}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
