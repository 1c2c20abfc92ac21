#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/TARGET/: valid messages of each
protocol, the same bytes the tests pin, plus the inputs that once made a target fail (named
regression-*). Run from anywhere; it rewrites the seeds it knows and leaves other files alone."""
import base64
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

# SIP ALG exchange: the texts of tests/support/sipwire.h, filled in as fill() there does.
SIP_INVITE = ("INVITE sip:vykc@{S}:{SP} SIP/2.0\r\n"
              "Via: SIP/2.0/UDP {L}:{P};branch=z9hG4bK{BRANCH}\r\n"
              "Max-Forwards: 70\r\n"
              "To: <sip:vyks-sip-test@{S}:{SP}>\r\n"
              "From: \"ZOVA\" <sip:vykc@{DOMAIN}>;tag=ZoVaFr0MT4G\r\n"
              "Call-ID: {CALL}@{L}\r\n"
              "CSeq: 1 INVITE\r\n"
              "Content-Type: application/sdp\r\n"
              "Content-Length: {LEN}\r\n"
              "\r\n"
              "v=0\r\n"
              "o=vykc-sip-test {T1} {T2} IN IP4 {L}\r\n"
              "s=-\r\n"
              "c=IN IP4 {L}\r\n"
              "m=audio 12345 RTP/AVP 8 0 3 101\r\n"
              "a=rtpmap:8 PCMA/8000\r\n")
SIP_OK = ("SIP/2.0 200 OK\r\n"
          "Via: SIP/2.0/UDP {L}:{P};received={SRC};branch=z9hG4bK{BRANCH};rport={SRCPORT}\r\n"
          "From: \"ZOVA\" <sip:vykc@{DOMAIN}>;tag=ZoVaFr0MT4G\r\n"
          "To: <sip:vyks-sip-test@{S}:{SP}>;tag={TAG}\r\n"
          "Call-ID: {CALL}@{L}\r\n"
          "CSeq: 1 INVITE\r\n"
          "Contact: <sip:vyks-sip-test@{S}:{SP}>\r\n"
          "Content-Type: application/sdp\r\n"
          "Content-Length: {LEN}\r\n"
          "\r\n"
          "v=0\r\n"
          "o=ovra-reflector {SESSION} {SESSION} IN IP4 {S}\r\n"
          "s=-\r\n"
          "c=IN IP4 {S}\r\n"
          "t=0 0\r\n"
          "m=audio 5004 RTP/AVP 8\r\n"
          "a=rtpmap:8 PCMA/8000\r\n")
SIP_101 = ("SIP/2.0 101 Request Reflected\r\n"
           "Call-ID: {CALL}@{L}\r\n"
           "CSeq: 1 INVITE\r\n"
           "X-Request-Base64: {B64}\r\n"
           "Content-Length: 0\r\n"
           "\r\n")
SIP_102 = ("SIP/2.0 102 Response Reflected\r\n"
           "Call-ID: {CALL}@{L}\r\n"
           "CSeq: 1 INVITE\r\n"
           "X-Response-Base64: {B64}\r\n"
           "Content-Length: 0\r\n"
           "\r\n")
BRANCH = 2882400018
SIP_VALUES = {"S": "127.0.0.1", "SP": "5060", "L": "127.0.0.1", "P": "40000", "BRANCH": str(BRANCH),
              "DOMAIN": "lab.example", "CALL": "305419896", "T1": "1765584000000",
              "T2": "1765584000000", "SRC": "127.0.0.1", "SRCPORT": "40000", "TAG": "a1b2c3d4e5",
              "SESSION": "4242"}


def sip_fill(text, values):
    for key, value in values.items():
        text = text.replace("{" + key + "}", value)
    blank = text.find("\r\n\r\n")
    if blank >= 0:
        text = text.replace("{LEN}", str(len(text) - blank - 4))
    return text.encode("latin-1")


invite = sip_fill(SIP_INVITE, SIP_VALUES)
ok = sip_fill(SIP_OK, SIP_VALUES)
report101 = sip_fill(SIP_101, dict(SIP_VALUES, B64=base64.b64encode(invite).decode()))
report102 = sip_fill(SIP_102, dict(SIP_VALUES, B64=base64.b64encode(ok).decode()))

# SIP replies the agent reads: its INVITE's branch number (LE 32), then the datagram.
write("fuzz_sipalg", "report101.bin", struct.pack("<I", BRANCH) + report101)
write("fuzz_sipalg", "report102.bin", struct.pack("<I", BRANCH) + report102)
write("fuzz_sipalg", "ok.bin", struct.pack("<I", BRANCH) + ok)
write("fuzz_sipalg", "ok-other-branch.bin", struct.pack("<I", 7) + ok)

# Reflector SIP service: address families (bit 0 source IPv6, bit 1 local IPv6), source port,
# local port (LE 16 each), then the INVITE.
write("fuzz_sipservice", "invite.bin", struct.pack("<BHH", 0, 40000, 5060) + invite)
write("fuzz_sipservice", "invite-v6.bin", struct.pack("<BHH", 3, 40000, 5060) + invite)
compact_invite = invite.replace(b"Via:", b"v:").replace(b"From:", b"f:").replace(b"To:", b"t:") \
    .replace(b"Call-ID:", b"i:")
write("fuzz_sipservice", "invite-compact.bin", struct.pack("<BHH", 0, 40000, 5060) + compact_invite)
write("fuzz_sipservice", "options.bin", struct.pack("<BHH", 0, 40000, 5060) +
      b"OPTIONS sip:vykc@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:40000\r\n\r\n")

# Bandwidth control messages: the bytes of tests/support/bandwidthwire.h.
BW_UP = bytes.fromhex("52455155" "05f5e100" "00000000" "0000001e")
BW_DOWN = bytes.fromhex("52455155" "00000000" "05f5e100" "0000001e")
BW_BOTH = bytes.fromhex("52455155" "05f5e100" "05f5e100" "0000001e")
BW_8MBIT = bytes.fromhex("52455155" "007a1200" "007a1200" "0000001e")
BW_ACCEPT_UP = bytes.fromhex("41434345" "05f5e100" "00000000" "00000002")
BW_ACCEPT_DOWN = bytes.fromhex("41434345" "00000000" "05f5e100" "00000002")
BW_REFUSAL = bytes.fromhex("52454a45" "00000000" "00000000" "00000000")
write("fuzz_bandwidth", "accept-up.bin", BW_ACCEPT_UP)
write("fuzz_bandwidth", "accept-down.bin", BW_ACCEPT_DOWN)
write("fuzz_bandwidth", "refusal.bin", BW_REFUSAL)
write("fuzz_bandwidth", "accept-huge-duration.bin", bytes.fromhex("41434345" "05f5e100" "00000000" "ffffffff"))

# Reverse traceroute: the reports and requests of tests/support/revtracewire.h.
REPORT_TIME_EXCEEDED = bytes.fromhex(
    "450000380000000040010000" "c6120302" "c6120301" "0b00000000000000"
    "4500001c0000000001010000" "c6120301" "c6120102" "0800000000000000" "0201000000000000")
REPORT_LOOPBACK = bytes.fromhex(
    "450000380000000040010000" "7f000001" "7f000001" "0000000000000000"
    "4500001c0000000001010000" "7f000001" "7f000001" "0800000000000000" "0000000000000000")
write("fuzz_reversetraceroute", "time-exceeded.bin", REPORT_TIME_EXCEEDED)
write("fuzz_reversetraceroute", "echo-reply-loopback.bin", REPORT_LOOPBACK)

# Reflector TCP services: service byte (even bandwidth, odd revtrace); for bandwidth one byte of
# limits (bit 0 upstream granted, bits 1-3 sessions running, bits 4-7 the rate cap in 250 Mbit/s
# steps), then the request.
for name, request in [("up", BW_UP), ("down", BW_DOWN), ("both", BW_BOTH), ("8mbit", BW_8MBIT)]:
    write("fuzz_reflectortcp", "bandwidth-" + name + ".bin", b"\x00\x31" + request)
write("fuzz_reflectortcp", "bandwidth-full.bin", b"\x00\x39" + BW_UP)
write("fuzz_reflectortcp", "revtrace-depth1.bin", b"\x01" + b"\x33\x33\x01\x00\x00\x00\x00")
write("fuzz_reflectortcp", "revtrace-depth3.bin", b"\x01" + b"\x33\x33\x03\x00\x00\x00\x00")

# Requests to the cloud simulator as the agent sends them, one or several on a connection.
AUTH = b"Authorization: Basic dXNlcjpwYXNz\r\n"
RESULT = compact({"testCode": "{6f0c2f4e-62c5-4c5a-9d51-0a3ad2d2c0de}", "result": {"rtt": 1.5}}).encode()
write("fuzz_httprequest", "health.http", b"GET /viredudo/v2/health HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n"
      b"Connection: Keep-Alive\r\nAccept-Encoding: gzip, deflate\r\n" + AUTH + b"\r\n")
write("fuzz_httprequest", "result.http", b"POST /viredudo/ingest/TST_TCP/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      b"Content-Type: application/json\r\nContent-Length: " + str(len(RESULT)).encode() + b"\r\n" + AUTH +
      b"\r\n" + RESULT)
write("fuzz_httprequest", "pipelined.http",
      b"GET /vykkillswitch/killall HTTP/1.1\r\nHost: a\r\n\r\n"
      b"PUT /viredudo/v2/probes/x/requests/r1/execution-state?v=1 HTTP/1.1\r\nHost: a\r\n"
      b"Content-Length: 29\r\n\r\n{\"executionState\":\"RUNNING\"}\n"
      b"GET /_sim/log HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
write("fuzz_httprequest", "expect-continue.http", b"POST /_sim/requests HTTP/1.1\r\nHost: a\r\n"
      b"Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]")

# Other cloud answers: status (LE 16), error index, flags (1 TLS errors, 2 size cap, 4 timed out), length of
# the error text, the error text, body.
write("fuzz_cloudreply", "created.bin", struct.pack("<HBBB", 201, 0, 0, 0) + b'{"status":"ok"}')
write("fuzz_cloudreply", "server-error.bin",
      struct.pack("<HBBB", 500, 0, 0, 21) + b"Internal Server Error" + b"<html>oops</html>")
write("fuzz_cloudreply", "refused.bin", struct.pack("<HBBB", 0, 1, 0, 18) + b"Connection refused")
write("fuzz_cloudreply", "tls.bin", struct.pack("<HBBB", 0, 6, 1, 0))
write("fuzz_cloudreply", "throttled.bin", struct.pack("<HBBB", 429, 0, 0, 0) + b"{}")
