#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/TARGET/: valid messages of each
protocol, the same bytes the tests pin, plus the inputs that once made a target fail (named
regression-*). Run from anywhere; it rewrites the seeds it knows and leaves other files alone."""
import json
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    os.makedirs(os.path.join(ROOT, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(ROOT, target, name), "wb") as f:
        f.write(data)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


ITEM = {"requestType": "IMMEDIATE", "executionState": "REQUESTED",
        "timestamp": "2024-05-01T12:00:00Z", "dateStart": "2024-05-01T12:00:00Z",
        "dateEnd": "2024-05-01T13:00:00Z", "request": "TST_TCP", "arguments": "127.0.0.1 8080",
        "period": 0, "id": "r1", "testCode": "{6f0c2f4e-62c5-4c5a-9d51-0a3ad2d2c0de}"}
SCHEDULED = dict(ITEM, requestType="SCHEDULED", period=120, id="s1", request="TST_UDPPING",
                 arguments="127.0.0.1", parameters={"count": 10}, requestTestNote="lab")
CANCELLED = dict(ITEM, executionState="CANCELLED", id="c1")
DNS = dict(ITEM, request="TST_DNS", arguments="", id="d1",
           parameters={"names": ["lab.example"], "servers": ["127.0.0.53"]})

write("fuzz_commandrequest", "immediate.json", compact(ITEM))
write("fuzz_commandrequest", "scheduled.json", compact(SCHEDULED))
write("fuzz_commandrequest", "cancelled.json", compact(CANCELLED))
write("fuzz_commandrequest", "parameters.json", compact(DNS))

write("fuzz_commandrequests", "empty.json", compact({"items": []}))
write("fuzz_commandrequests", "three.json", compact({"items": [ITEM, SCHEDULED, CANCELLED]}))
write("fuzz_commandrequests", "with-invalid.json",
      compact({"items": [ITEM, {"id": "bad", "request": "TST_TCP"}, 5, DNS]}))
write("fuzz_commandrequests", "indented.json", json.dumps({"items": [SCHEDULED]}, indent=4))
# Qt's parser leaks the first value of a repeated key (fuzz/lsan.supp).
write("fuzz_commandrequests", "qt-repeated-key.json", '{"items":[],"x":{"":0},"x":0}')

# Destinations: two bytes of clock (seconds) for the in-depth set, then the reply body.
for name, body in [("two", {"items": [{"name": "lab-a", "ip": "198.18.0.1"},
                                      {"name": "lab-b", "ip": "198.18.0.2"}]}),
                   ("one", {"items": [{"name": "loop", "ip": "127.0.0.1"}]}),
                   ("empty", {"items": []})]:
    write("fuzz_destinations", name + ".bin", struct.pack("<H", 1234) + compact(body).encode())

write("fuzz_prequal", "created.json", compact({"id": "5a1f0c2e-prequal-7"}))
write("fuzz_prequal", "created-extra.json", compact({"id": "p-1", "state": "CREATED", "links": []}))

# Kill switch: status (LE 16), error index, flags (1 TLS errors, 2 size cap), body.
write("fuzz_killswitch", "absent-404.bin", struct.pack("<HBB", 404, 0, 0) + b"not found")
write("fuzz_killswitch", "present-200.bin", struct.pack("<HBB", 200, 0, 0) + b"kill")
write("fuzz_killswitch", "refused.bin", struct.pack("<HBB", 0, 1, 0))
write("fuzz_killswitch", "tls.bin", struct.pack("<HBB", 0, 6, 1))

# UDP ping echo: identifier, sequence (LE).
write("fuzz_udpping", "echo.bin", struct.pack("<HI", 99, 0))
write("fuzz_udpping", "echo-last.bin", struct.pack("<HI", 0xFFFF, 999))

# NAT binding answer: magic 0x1111, identifier 7, the test code as 38 characters, silence.
CODE = b"{6f1c2a52-8a35-4d7e-9b0c-2f4e5d6a7b8c}"
write("fuzz_natbinding", "answer.bin", struct.pack("<HH", 0x1111, 7) + CODE + struct.pack("<H", 30))
write("fuzz_natbinding", "foreign.bin", struct.pack("<HH", 0x1111, 8) + CODE + struct.pack("<H", 0))


def stream_packet(seq, kind, up_received=0, up_jitter=0, client_ts=0, server_ts=0, up_latency=0,
                  mark=0):
    b = bytearray(172)
    struct.pack_into("<HHH", b, 0, 0x2222, seq, kind)
    b[6] = mark
    struct.pack_into("<iIqqi", b, 30, up_received, up_jitter, client_ts, server_ts, up_latency)
    return bytes(b)


NOW = 1765584000000
INT64_MIN = -(1 << 63)


def datagrams(*packets):
    # Each datagram: its length (LE 16), its bytes, then the milliseconds until the next arrival.
    return b"".join(struct.pack("<H", len(p)) + p + b"\x14" for p in packets)


write("fuzz_udpstream", "control.bin", datagrams(stream_packet(0, 31)))
write("fuzz_udpstream", "stream-and-report.bin",
      datagrams(*[stream_packet(i, 30, server_ts=NOW + 20 * i) for i in range(5)],
                stream_packet(0, 32, up_received=1000, up_jitter=1500, up_latency=800)))
write("fuzz_udpstream", "regression-server-ts-int64-min.bin",
      datagrams(stream_packet(0, 30, server_ts=NOW), stream_packet(1, 30, server_ts=INT64_MIN),
                stream_packet(0, 32, up_received=1000, up_jitter=1500, up_latency=800)))

# Reflector: service byte (0 echo, 1 nat, 2 stream), then the datagram.
write("fuzz_reflector", "echo.bin", b"\x00" + struct.pack("<HI", 99, 3))
write("fuzz_reflector", "nat.bin", b"\x01" + struct.pack("<HH", 0x1111, 7) + CODE + struct.pack("<H", 30))
write("fuzz_reflector", "stream-control.bin", b"\x02" + stream_packet(0, 31))
write("fuzz_reflector", "stream-packet.bin", b"\x02" + stream_packet(5, 30, client_ts=NOW))
write("fuzz_reflector", "regression-client-ts-int64-min.bin",
      b"\x02" + stream_packet(999, 30, client_ts=INT64_MIN))
