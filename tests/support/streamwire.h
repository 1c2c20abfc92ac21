#pragma once

#include <QByteArray>

// A UDP stream datagram exactly as it travels, for the agent's and the reflector's tests alike:
// magic 0x2222, sequence, type, zeros up to offset 38, client timestamp, server timestamp, zeros
// to 172 bytes. Each field is given as the hex of its little-endian bytes.
inline QByteArray streamDatagram(const char* sequence, const char* type, const char* clientTimestamp,
                                 const char* serverTimestamp)
{
    QByteArray bytes = QByteArray::fromHex("2222") + QByteArray::fromHex(sequence) +
                       QByteArray::fromHex(type) + QByteArray(32, '\0') +
                       QByteArray::fromHex(clientTimestamp) + QByteArray::fromHex(serverTimestamp);
    return bytes + QByteArray(172 - bytes.size(), '\0');
}
