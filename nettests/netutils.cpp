/*
 * Helpers for the network information test: the local address routed towards a target, and
 * hardware addresses in one lower-case, colon-joined form.
 */
#include "nettests/netutils.h"

#include <QDebug>
#include <QRegExp>
#include <QStringList>
#include <QUdpSocket>

namespace NetUtils {

QHostAddress getActiveHostAddress(const QHostAddress& target)
{
    QUdpSocket socket;
    socket.connectToHost(target, 53, QIODevice::ReadWrite);
    // The state is read right after connectToHost, without waiting for the connected signal.
    if (socket.state() != QAbstractSocket::ConnectedState) {
        qCritical() << "NetUtils::getActiveHostAddress                   - Error conneting UDP socket.";
        return {};
    }
    const QHostAddress local = socket.localAddress();
    socket.close();
    if (local.isNull())
        qWarning() << "Warning: Active host address is null.";
    return local;
}

QString normaliseMac(const QString& hardwareAddress)
{
    QRegExp group(QStringLiteral("([0-9a-fA-F]{1,2})[-:]?"));
    QStringList groups;
    int position = 0;
    while ((position = group.indexIn(hardwareAddress, position)) != -1) {
        // Single digits are padded: "1:23:4" becomes "01:23:04".
        groups << group.cap(1).rightJustified(2, QLatin1Char('0'));
        position += group.matchedLength();
    }
    return groups.join(QLatin1Char(':')).toLower();
}

QString formatMac(const QByteArray& bytes)
{
    QStringList groups;
    for (const char byte : bytes)
        groups << QStringLiteral("%1").arg(static_cast<quint8>(byte), 2, 16, QLatin1Char('0'));
    return groups.join(QLatin1Char(':')).toLower();
}

} // namespace NetUtils
