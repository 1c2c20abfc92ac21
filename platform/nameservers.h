#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// The DNS servers the machine is configured with, and the one its own resolver asks.
// Tests and tools may replace the machine's configuration with a file or a fixed list, so that
// nothing they run asks the machine's real resolver.
namespace NameServers {

// Every configured server in configuration order; the same server may appear more than once
// (configured on several adapters). Empty when none is configured or the source cannot be read.
QList<QHostAddress> configured();

// True while a file or a fixed list stands in for the machine's configuration: look-ups that
// would go to the system resolver must then go to these servers instead.
bool isInjected();

// Reads servers from a resolv.conf-style file ("nameserver ADDRESS" lines) instead of the
// machine's configuration; an empty path restores the machine's configuration.
void setSourceFile(const QString& path);
// Uses exactly these servers (possibly none) until clearOverride is called.
void setOverride(const QList<QHostAddress>& servers);
void clearOverride();

// "nameserver" entries of resolv.conf-style text, in order; comments and other lines are ignored.
QList<QHostAddress> parseResolvConf(const QByteArray& text);

// The servers of a Linux system whose files lie under rootDir ("/" for the machine itself): those
// of etc/resolv.conf, unless it names only systemd-resolved's local stub; then the servers of
// every link as systemd-resolved lists them (run/systemd/resolve/resolv.conf), if it does.
QList<QHostAddress> fromResolverFiles(const QString& rootDir);

namespace detail {
// The machine's own configuration, one backend per platform.
QList<QHostAddress> systemConfigured();
} // namespace detail

} // namespace NameServers
