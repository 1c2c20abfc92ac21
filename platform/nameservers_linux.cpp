#include "platform/nameservers.h"

#include <QFile>

#include <cstdlib>

namespace {
// The C library resolver gives up on a silent server after 2 x 5 s, before the DNS test's 15 s
// window closes, and then reports a malformed reply instead of no answer. Two tries of 8 s keep a
// silent server unanswered for the whole window. Set before main, while no thread can read the
// environment; a value the user chose is left alone.
const bool resolverPatienceSet = [] {
    if (std::getenv("RES_OPTIONS"))
        return false;
    return ::setenv("RES_OPTIONS", "timeout:8 attempts:2", 0) == 0;
}();
} // namespace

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
