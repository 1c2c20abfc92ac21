#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QDebug>
#include <QUuid>
#include <QtEndian>

#include <cstdint>

// The 44-byte request/response shared by the NAT binding tests: magic, identifier, the test code
// as its 38-character text, and the silence (seconds) the server keeps before answering.
namespace NatBindingPacket {
inline constexpr int size = 44;
inline constexpr quint16 magic = 0x1111;
inline constexpr quint16 port = 9989;

inline QByteArray build(uint16_t identifier, const QUuid& testCode, quint16 interval)
{
    QByteArray datagram(size, '\0');
    uchar* p = reinterpret_cast<uchar*>(datagram.data());
    qToLittleEndian<quint16>(magic, p);
    qToLittleEndian<quint16>(identifier, p + 2);
    const QByteArray code = testCode.toByteArray();
    memcpy(p + 4, code.constData(), size_t(qMin(code.size(), 38)));
    qToLittleEndian<quint16>(interval, p + 42);
    return datagram;
}

struct Fields
{
    quint16 magic;
    uint16_t identifier;
    QUuid testCode;
    quint16 interval;
};

inline Fields parse(const char* datagram)
{
    const uchar* p = reinterpret_cast<const uchar*>(datagram);
    return Fields{qFromLittleEndian<quint16>(p), qFromLittleEndian<quint16>(p + 2),
                  QUuid(QByteArray(datagram + 4, 38)), qFromLittleEndian<quint16>(p + 42)};
}

// Qt leaves the error of a socket it reset after an ICMP error unset (the kernel's refusal is
// not mapped); a closed server port is by far the usual cause.
template <typename Socket> QAbstractSocket::SocketError socketErrorAfterReset(const Socket& socket)
{
    return socket.error() == QAbstractSocket::UnknownSocketError ? QAbstractSocket::ConnectionRefusedError
                                                                 : socket.error();
}

enum class Verdict { Ours, WrongSize, Foreign };

// The checks both NAT tests make on an answer, with their log lines. A wrong size ends the
// current read pass; a foreign answer is skipped.
inline Verdict check(const char* datagram, qint64 length, const QUuid& testCode, uint16_t identifier,
                     Fields& fields)
{
    if (length != size) {
        qDebug().nospace() << "Error: Wrong size datagram received. Received: " << length << " bytes.";
        return Verdict::WrongSize;
    }
    fields = parse(datagram);
    if (fields.magic != magic) {
        qDebug() << "Error: Received wrong test identifier";
        return Verdict::Foreign;
    }
    if (fields.testCode != testCode || fields.identifier != identifier) {
        qDebug() << "Error: Received wrong test code or identifier. Expected (" << testCode << ","
                 << identifier << "and received" << fields.testCode << "," << fields.identifier;
        return Verdict::Foreign;
    }
    return Verdict::Ours;
}
} // namespace NatBindingPacket
