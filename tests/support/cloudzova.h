#pragma once

#include "core/zova.h"

#include <QSettings>
#include <QString>

// A real controller with only its cloud access brought up (cloud client, test runner, queue and
// control channel), without the kill switch, update and periodic testing, so that tests drive the
// control channel themselves.
namespace CloudOnly {
constexpr const char* systemCode = "5c1d6a0e-8f3b-4c27-9a41-2b7e0d9c6f13";

inline bool init(Zova& zova)
{
    zova.getSettings()->setValue(QStringLiteral("system_test_code"), QLatin1String(systemCode));
    if (!zova.initCloudAccess())
        return false;
    zova.setControlChannelCheckInterval(30);
    return true;
}

inline void setDestinations(Zova& zova, const QList<QPair<QString, QString>>& nameAndIp)
{
    QList<Zova::TestDestination> destinations;
    for (const auto& d : nameAndIp)
        destinations.append({d.first, d.second});
    zova.setTestDestinations(destinations);
}
} // namespace CloudOnly
