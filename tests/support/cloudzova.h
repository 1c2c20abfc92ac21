#pragma once

#include "core/zova.h"

#include <QSettings>
#include <QString>

// A real controller brought up with only its cloud client, queue and control channel: what init
// does for them, without the kill switch, update and periodic testing, so that tests drive the
// control channel themselves.
class CloudZova : public Zova
{
public:
    static constexpr const char* systemCode = "5c1d6a0e-8f3b-4c27-9a41-2b7e0d9c6f13";

    using Zova::Zova;

    bool initCloudOnly()
    {
        createCloudClient();
        if (!runner()->init())
            return false;
        settings->setValue(QStringLiteral("system_test_code"), QLatin1String(systemCode));
        setControlChannelCheckInterval(30);
        return true;
    }
    void setHibernating(bool on) { hibernating = on; }
    void setDestinations(const QList<QPair<QString, QString>>& nameAndIp)
    {
        testDestinations.clear();
        for (const auto& d : nameAndIp)
            testDestinations.append({d.first, d.second});
    }
};
