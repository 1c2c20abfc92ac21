/*
 * Launch and finish handlers for SIP ALG, bandwidth and reverse traceroute. Each launch handler
 * ignores its destination and returns whatever launchUnavailable gives for its wire code and test
 * code. Each finish handler passes its result, under a fixed result key, to handleTestFinished,
 * the same path every other test type takes.
 */
#include "core/testcatalogue.h"
#include "core/zova.h"

// The SIP ALG, bandwidth and reverse traceroute tests are not part of this build yet.

bool Zova::handleSipAlg(QUuid testCode, QHostInfo destination)
{
    Q_UNUSED(destination)
    return launchUnavailable(WireCode::SipAlg, testCode);
}

void Zova::handleSipAlgFinished(QUuid testCode, QUuid branchID, QJsonObject logData, bool success)
{
    // The branch identifier plays no part in reporting: only the test code ties the result back to
    // its request.
    Q_UNUSED(branchID)
    handleTestFinished(testCode, QStringLiteral("sipalg"), logData, success);
}

bool Zova::handleBandwidth(QUuid testCode, QHostInfo destination)
{
    Q_UNUSED(destination)
    return launchUnavailable(WireCode::Bandwidth, testCode);
}

void Zova::handleBandwidthFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("bandwidth"), logData, success);
}

bool Zova::handleReverseTraceroute(QUuid testCode, QHostInfo destination)
{
    Q_UNUSED(destination)
    return launchUnavailable(WireCode::ReverseTraceroute, testCode);
}

void Zova::handleReverseTracerouteFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("reversetraceroute"), logData, success);
}
