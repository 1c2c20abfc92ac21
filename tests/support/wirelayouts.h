#pragma once

#include <QByteArray>
#include <QUuid>

// Every datagram layout of the UDP tests as literal bytes, written out by hand from the protocol
// tables and shared by the agent's tests and the reflector's: when one side changes a field, its
// own tests fail against these, so agent and server cannot drift apart together.
namespace WireLayouts {

inline QByteArray fromHex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

inline QByteArray zeros(int count)
{
    return QByteArray(count, '\0');
}

// UDP ping probe, identifier 0x1234: 2 bytes identifier, 4 bytes sequence, little-endian.
inline QByteArray udpPingProbeSeq0()
{
    return fromHex("3412 00000000");
}
inline QByteArray udpPingProbeSeq1()
{
    return fromHex("3412 01000000");
}
constexpr quint16 udpPingIdentifier = 0x1234;

// NAT binding request/response: magic 0x1111, identifier 0x0203, the test code's 38 characters,
// then the silence in seconds.
inline QUuid natTestCode()
{
    return QUuid(QStringLiteral("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));
}
constexpr quint16 natIdentifier = 0x0203;
inline QByteArray natRequestInterval0()
{
    return fromHex("1111 0302") + QByteArray("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}") + fromHex("0000");
}
inline QByteArray natRequestInterval8()
{
    return fromHex("1111 0302") + QByteArray("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}") + fromHex("0800");
}

// Stream packets, 172 bytes: magic 0x2222 at 0, sequence at 2, type at 4 (30 stream, 31 control,
// 32 report); report fields at 30 (received), 34 (jitter, us), 54 (latency, us); client
// timestamp at 38, server timestamp at 46 (ms since the epoch).
inline QByteArray streamControl()
{
    return fromHex("2222 0000 1f00") + zeros(166);
}
// The server's answer to a control packet: marked at 6, with its return-routability cookie at 30
// (8 bytes) and the moment it issued it at 46 (8 bytes, on the server's own clock).
inline QByteArray streamControlChallenge()
{
    return fromHex("2222 0000 1f00 01") + zeros(23) + fromHex("8877665544332211") + zeros(8) +
           fromHex("3930000000000000") + zeros(118);
}
// The client's echo of it: every field it knows comes back unchanged; the mark is not one of them.
inline QByteArray streamControlChallengeEcho()
{
    return fromHex("2222 0000 1f00 00") + zeros(23) + fromHex("8877665544332211") + zeros(8) +
           fromHex("3930000000000000") + zeros(118);
}
// The client's last stream packet of a channel (sequence 999), sent at 0x0000018c5a4b3c2d ms.
inline QByteArray streamClientPacket999()
{
    return fromHex("2222 e703 1e00") + zeros(32) + fromHex("2d3c4b5a8c010000") + zeros(126);
}
constexpr qint64 streamClientTimestamp = 0x0000018c5a4b3c2dLL;
// A server's report: 990 received, jitter 1500 us, latency 2500 us.
inline QByteArray streamReport()
{
    return fromHex("2222 0000 2000") + zeros(24) + fromHex("de030000 dc050000") + zeros(16) +
           fromHex("c4090000") + zeros(114);
}
// A server's stream packet, sequence 7, sent at 0x0000018c5a4b3c2e ms on the server's clock.
inline QByteArray streamServerPacket7()
{
    return fromHex("2222 0700 1e00") + zeros(40) + fromHex("2e3c4b5a8c010000") + zeros(118);
}

} // namespace WireLayouts
