#include "core/testcatalogue.h"
#include "core/zova.h"

bool Zova::handleTCP(QUuid testCode, QHostInfo destination, QString arg)
{
    Q_UNUSED(destination)
    Q_UNUSED(arg)
    return launchUnavailable(WireCode::TCP, testCode);
}

void Zova::handleTCPFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("tcp"), logData, success);
}
