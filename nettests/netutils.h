#pragma once

#include <QHostAddress>
#include <QString>

// Address helpers of the network information test.
namespace NetUtils {

// The local address the routing table would use towards target (a connected UDP socket sends
// nothing; it only picks the route). Null when there is no route.
QHostAddress getActiveHostAddress(const QHostAddress& target);

// Hardware address text in the reported form: six lower-case two-digit groups joined by ':'
// ("A-B-C-D-E-F" becomes "0a:0b:0c:0d:0e:0f").
QString normaliseMac(const QString& hardwareAddress);

// Raw hardware address bytes in the same form.
QString formatMac(const QByteArray& bytes);

} // namespace NetUtils
