#include "core/testcatalogue.h"
#include "core/zova.h"

bool Zova::handleDNS(QUuid testCode, QJsonObject testParameters)
{
    Q_UNUSED(testParameters)
    return launchUnavailable(WireCode::DNS, testCode);
}

void Zova::handleDNSFinished(QUuid testCode, QJsonObject testData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("dns"), testData, success);
}

bool Zova::handleNetworkInformation(QUuid testCode)
{
    return launchUnavailable(WireCode::NetInfo, testCode);
}

void Zova::handleNetworkInformationFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("netinfo"), logData, success);
    emit networkInformationChanged(logData.value(QLatin1String("local_ip")).toString(),
                                   logData.value(QLatin1String("local_mac")).toString(),
                                   logData.value(QLatin1String("gateway_ip")).toString(),
                                   logData.value(QLatin1String("gateway_mac")).toString());
}
