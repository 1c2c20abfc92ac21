#include "core/testcatalogue.h"
#include "core/zova.h"

bool Zova::handleUDPPing(QUuid testCode, QHostInfo destination, QString arg)
{
    Q_UNUSED(destination)
    Q_UNUSED(arg)
    return launchUnavailable(WireCode::UDPPing, testCode);
}

void Zova::handleUDPPingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    udpPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("udpping"), logData, success);
}

bool Zova::handleUDPStream(QUuid testCode, QHostInfo destination, QString arg)
{
    Q_UNUSED(destination)
    Q_UNUSED(arg)
    return launchUnavailable(WireCode::UDPStream, testCode);
}

void Zova::handleUDPStreamFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    udpPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("udpstream"), logData, success);
}

bool Zova::handleNatBindingTimeout(QUuid testCode, QHostInfo destination)
{
    Q_UNUSED(destination)
    return launchUnavailable(WireCode::NatBindingTimeout, testCode);
}

void Zova::handleNatBindingTimeoutFinished(QUuid testCode, uint16_t identifier, QJsonObject logData,
                                           bool success)
{
    natPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("natbindingtimeout"), logData, success);
}

bool Zova::handleNatBindingStress(QUuid testCode, QHostInfo destination)
{
    Q_UNUSED(destination)
    return launchUnavailable(WireCode::NatBindingStress, testCode);
}

void Zova::handleNatBindingStressFinished(QUuid testCode, uint16_t identifier, QJsonObject logData,
                                          bool success)
{
    natPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("natbindingstress"), logData, success);
}
