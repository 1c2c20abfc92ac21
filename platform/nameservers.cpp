#include "platform/nameservers.h"

#include <QFile>
#include <optional>

namespace {
// Touched only from the main thread (tests and tools set it before any look-up starts).
QString sourceFile;
std::optional<QList<QHostAddress>> overrideList;

QList<QHostAddress> readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // resolv.conf is tiny; the cap keeps a wrong path (a device, a huge file) harmless.
    return NameServers::parseResolvConf(file.read(64 * 1024));
}
} // namespace

namespace NameServers {

QList<QHostAddress> configured()
{
    if (overrideList)
        return *overrideList;
    if (!sourceFile.isEmpty())
        return readFile(sourceFile);
    return detail::systemConfigured();
}

bool isInjected()
{
    return overrideList.has_value() || !sourceFile.isEmpty();
}

void setSourceFile(const QString& path)
{
    sourceFile = path;
}

void setOverride(const QList<QHostAddress>& servers)
{
    overrideList = servers;
}

void clearOverride()
{
    overrideList.reset();
}

QList<QHostAddress> parseResolvConf(const QByteArray& text)
{
    QList<QHostAddress> servers;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& rawLine : lines) {
        QByteArray line = rawLine;
        const int comment = line.indexOf('#');
        if (comment >= 0)
            line.truncate(comment);
        const int semicolon = line.indexOf(';');
        if (semicolon >= 0)
            line.truncate(semicolon);
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2 || words.at(0) != "nameserver")
            continue;
        QHostAddress address;
        if (address.setAddress(QString::fromLatin1(words.at(1))))
            servers.append(address);
    }
    return servers;
}

QList<QHostAddress> fromResolverFiles(const QString& rootDir)
{
    const QString root = rootDir.endsWith(QLatin1Char('/')) ? rootDir : rootDir + QLatin1Char('/');
    const QList<QHostAddress> resolvConf = readFile(root + QStringLiteral("etc/resolv.conf"));
    // systemd-resolved's local stub listeners: asking them measures the stub, not the network.
    static const QList<QHostAddress> stubs = {QHostAddress(QStringLiteral("127.0.0.53")),
                                              QHostAddress(QStringLiteral("127.0.0.54"))};
    for (const QHostAddress& server : resolvConf) {
        if (!stubs.contains(server))
            return resolvConf;
    }
    // Only the stub (or nothing): the servers of every link, as systemd-resolved keeps them.
    const QList<QHostAddress> links = readFile(root + QStringLiteral("run/systemd/resolve/resolv.conf"));
    return links.isEmpty() ? resolvConf : links;
}

} // namespace NameServers
