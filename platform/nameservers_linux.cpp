#include "platform/nameservers.h"

#include <QFile>

namespace NameServers::detail {

QList<QHostAddress> systemConfigured()
{
    // The C library resolver, and so every adapter's servers, come from this one file here.
    QFile file(QStringLiteral("/etc/resolv.conf"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseResolvConf(file.read(64 * 1024));
}

QHostAddress systemDefaultResolver(const QList<QHostAddress>& configured)
{
    // Naming the first server explicitly is what the C library would do; with none it asks loopback.
    return configured.isEmpty() ? QHostAddress(QHostAddress::LocalHost) : configured.first();
}

} // namespace NameServers::detail
