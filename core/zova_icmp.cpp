#include "core/testcatalogue.h"
#include "core/zova.h"

bool Zova::handleTraceroute(QUuid testCode, QHostInfo destination)
{
    Q_UNUSED(destination)
    return launchUnavailable(WireCode::Traceroute, testCode);
}

void Zova::handleTracerouteFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("traceroute"), logData, success);
}

bool Zova::handleICMPPing(QUuid testCode, QHostInfo destination)
{
    Q_UNUSED(destination)
    return launchUnavailable(WireCode::ICMPPing, testCode);
}

void Zova::handleICMPPingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    identifierPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("icmpping"), logData, success);
}

bool Zova::initIcmpServices()
{
    // The ICMP services are not part of this build yet; their launchers fail.
    return true;
}
