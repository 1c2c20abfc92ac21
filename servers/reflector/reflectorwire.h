#pragma once

#include <QtEndian>
#include <QtGlobal>

#include <limits>

// What the reflector reads from a datagram on each service, before it acts on it. Everything
// here comes from anyone who can reach the reflector: sizes, magic values and ranges are checked
// before any field is used. Each check gives the reason for the dropped-input summary, or nullptr.
namespace ReflectorWire {
constexpr int echoSize = 6;
constexpr int natSize = 44;
constexpr quint16 natMagic = 0x1111;
constexpr int streamSize = 172;
constexpr quint16 streamMagic = 0x2222;
constexpr quint16 typeStream = 30;
constexpr quint16 typeControl = 31;
constexpr quint16 typeReport = 32;
// Set on control packets the reflector sends, so that the client's echo of them is not echoed
// again (each side echoing the other would multiply the packets without end).
constexpr int reflectedMarkOffset = 6;
// A control packet the reflector answers carries a return-routability cookie: 8 bytes where a
// report has its upstream figures, and the moment it was issued where stream packets have the
// server timestamp. The client echoes control packets field by field, so both come back; a stream
// starts only for a cookie that is valid for the sender's address and port, which a sender with a
// forged address never sees. Until then each control packet gets exactly one packet back.
constexpr int cookieOffset = 30;
constexpr int cookieIssuedOffset = 46;
constexpr qint64 cookieLifetimeMs = 30 * 1000;
// A client timestamp further than this from the reflector's clock (a client clock set wrong, a
// forged packet) gives no one-way delay; it also keeps the report's 32-bit microseconds in range.
constexpr qint64 maxClockOffsetMs = 30 * 60 * 1000;

inline quint16 le16(const char* p)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(p));
}

inline const char* checkEcho(qint64 size)
{
    return size == echoSize ? nullptr : "echo: wrong size";
}

struct NatRequest
{
    quint16 identifier = 0;
    quint16 interval = 0; // seconds of silence before the answer
};

inline const char* parseNat(const char* data, qint64 size, int maxInterval, NatRequest* request)
{
    if (size != natSize)
        return "nat: wrong size";
    if (le16(data) != natMagic)
        return "nat: wrong magic";
    request->identifier = le16(data + 2);
    request->interval = le16(data + 42);
    if (request->interval > maxInterval)
        return "nat: interval too long";
    return nullptr;
}

struct StreamRequest
{
    quint16 sequence = 0;
    quint16 type = 0;
    bool reflected = false; // a control packet this reflector sent, echoed back
    qint64 clientTimestamp = 0;
    quint64 cookie = 0;      // control packets: 0 from a client opening a channel
    qint64 cookieIssued = 0; // control packets: when the reflector issued the cookie
};

// Size and magic; the type is left to the caller, which knows which types a session takes.
inline const char* parseStream(const char* data, qint64 size, StreamRequest* request)
{
    if (size != streamSize)
        return "stream: wrong size";
    if (le16(data) != streamMagic)
        return "stream: wrong magic";
    request->sequence = le16(data + 2);
    request->type = le16(data + 4);
    request->reflected = data[reflectedMarkOffset] != 0;
    request->clientTimestamp = qFromLittleEndian<qint64>(reinterpret_cast<const uchar*>(data + 38));
    request->cookie = qFromLittleEndian<quint64>(reinterpret_cast<const uchar*>(data + cookieOffset));
    request->cookieIssued =
        qFromLittleEndian<qint64>(reinterpret_cast<const uchar*>(data + cookieIssuedOffset));
    return nullptr;
}

// nowMs - clientTimestamp when the two are within maxClockOffsetMs; false otherwise. Checked
// before subtracting: the client's timestamp may be any 64-bit value.
inline bool oneWayDelayMs(qint64 nowMs, qint64 clientTimestamp, qint64* delayMs)
{
    if (clientTimestamp > 0 ? nowMs < std::numeric_limits<qint64>::min() + clientTimestamp
                            : nowMs > std::numeric_limits<qint64>::max() + clientTimestamp)
        return false;
    const qint64 d = nowMs - clientTimestamp;
    if (d > maxClockOffsetMs || d < -maxClockOffsetMs)
        return false;
    *delayMs = d;
    return true;
}
// Whether a cookie issued at issuedMs (as the datagram says) is still fresh at nowMs, both on the
// reflector's clock from its start. Checked before subtracting: the field may be any 64-bit value.
inline bool cookieFresh(qint64 nowMs, qint64 issuedMs)
{
    return issuedMs >= 0 && issuedMs <= nowMs && nowMs - issuedMs <= cookieLifetimeMs;
}
} // namespace ReflectorWire
