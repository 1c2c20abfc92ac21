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

// The server the system resolver asks first, for look-ups that name no server. A null address
// means the platform's own default resolver path is already the right one.
QHostAddress systemResolver();

// Reads servers from a resolv.conf-style file ("nameserver ADDRESS" lines) instead of the
// machine's configuration; an empty path restores the machine's configuration.
void setSourceFile(const QString& path);
// Uses exactly these servers (possibly none) until clearOverride is called.
void setOverride(const QList<QHostAddress>& servers);
void clearOverride();

// "nameserver" entries of resolv.conf-style text, in order; comments and other lines are ignored.
QList<QHostAddress> parseResolvConf(const QByteArray& text);

namespace detail {
// The machine's own configuration, one backend per platform.
QList<QHostAddress> systemConfigured();
QHostAddress systemDefaultResolver(const QList<QHostAddress>& configured);
} // namespace detail

} // namespace NameServers
