/*
 * Takes the machine's DNS servers from the resolver files under the root directory.
 */
#include "platform/nameservers.h"

namespace NameServers::detail {

QList<QHostAddress> systemConfigured()
{
    return fromResolverFiles(QStringLiteral("/"));
}

} // namespace NameServers::detail
