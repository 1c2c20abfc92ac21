#pragma once

#include <QByteArray>

// The reverse traceroute exchange byte for byte, shared by the agent's tests and the server's.
namespace RevtraceWire {

// The request for depth 3: magic 0x3333, the depth, four zero bytes.
inline QByteArray requestDepth3()
{
    return QByteArray("\x33\x33\x03\x00\x00\x00\x00", 7);
}

// The request for depth 1.
inline QByteArray requestDepth1()
{
    return QByteArray("\x33\x33\x01\x00\x00\x00\x00", 7);
}

// A time-exceeded answer, as the server in the lab (198.18.3.1) reports its depth-1 probe towards
// the client 198.18.1.2: router 198.18.3.2 answered, after 258 ms (0x0102, little-endian).
inline QByteArray reportTimeExceeded()
{
    return QByteArray("\x45\x00\x00\x38\x00\x00\x00\x00\x40\x01\x00\x00"
                      "\xc6\x12\x03\x02" // 12: node 198.18.3.2
                      "\xc6\x12\x03\x01" // 16: the server
                      "\x0b\x00\x00\x00\x00\x00\x00\x00"
                      "\x45\x00\x00\x1c\x00\x00\x00\x00\x01\x01\x00\x00"
                      "\xc6\x12\x03\x01" // 40: the server
                      "\xc6\x12\x01\x02" // 44: target 198.18.1.2
                      "\x08\x00\x00\x00\x00\x00\x00\x00"
                      "\x02\x01\x00\x00\x00\x00\x00\x00", // 56: rtt 258
                      64);
}

// An echo reply on loopback: 127.0.0.1 probed itself and answered, rtt 0.
inline QByteArray reportEchoReplyLoopback()
{
    return QByteArray("\x45\x00\x00\x38\x00\x00\x00\x00\x40\x01\x00\x00"
                      "\x7f\x00\x00\x01" // 12: node
                      "\x7f\x00\x00\x01"
                      "\x00\x00\x00\x00\x00\x00\x00\x00"
                      "\x45\x00\x00\x1c\x00\x00\x00\x00\x01\x01\x00\x00"
                      "\x7f\x00\x00\x01"
                      "\x7f\x00\x00\x01" // 44: target
                      "\x08\x00\x00\x00\x00\x00\x00\x00"
                      "\x00\x00\x00\x00\x00\x00\x00\x00", // 56: rtt 0
                      64);
}

constexpr int rttOffset = 56;

// The report with its rtt bytes cleared, for comparing a live report with a literal.
inline QByteArray withoutRtt(QByteArray report)
{
    if (report.size() == 64)
        report.replace(rttOffset, 8, QByteArray(8, '\0'));
    return report;
}

} // namespace RevtraceWire
