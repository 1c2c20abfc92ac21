#pragma once

#include <QByteArray>

// The bandwidth test's 16-byte control messages as they travel: four big-endian unsigned 32-bit
// fields (magic, upstream rate in bit/s, downstream rate in bit/s, duration in s). Both the agent's
// and the server's tests check against these bytes.
namespace BandwidthWire {
// "REQU", up 100000000 bit/s, down 0, 30 s: the up phase at the launcher's rate.
inline const QByteArray upRequest = QByteArray::fromHex("52455155"
                                                        "05f5e100"
                                                        "00000000"
                                                        "0000001e");
// "REQU", up 0, down 100000000 bit/s, 30 s.
inline const QByteArray downRequest = QByteArray::fromHex("52455155"
                                                          "00000000"
                                                          "05f5e100"
                                                          "0000001e");
// "REQU", both 100000000 bit/s, 30 s.
inline const QByteArray bothRequest = QByteArray::fromHex("52455155"
                                                          "05f5e100"
                                                          "05f5e100"
                                                          "0000001e");
// "REQU", up 8000000 bit/s, down 8000000 bit/s, 30 s.
inline const QByteArray request8Mbit = QByteArray::fromHex("52455155"
                                                           "007a1200"
                                                           "007a1200"
                                                           "0000001e");
// "ACCE", upstream 100000000 granted, downstream 0, 2 s.
inline const QByteArray acceptUp2s = QByteArray::fromHex("41434345"
                                                         "05f5e100"
                                                         "00000000"
                                                         "00000002");
// "ACCE", upstream 0 granted, downstream 100000000, 2 s.
inline const QByteArray acceptDown2s = QByteArray::fromHex("41434345"
                                                           "00000000"
                                                           "05f5e100"
                                                           "00000002");
// "REJE" with every other field 0: the reflector's refusal.
inline const QByteArray refusal = QByteArray::fromHex("52454a45"
                                                      "00000000"
                                                      "00000000"
                                                      "00000000");
} // namespace BandwidthWire
