/*
 * Starts DNS and network-information tests and keeps each one alive in a map keyed by test code
 * until its finish slot reports it through handleTestFinished and removes it. The shared pointers
 * use deleteLater, so removing an entry inside its own finish signal does not destroy the object
 * while it is still emitting.
 */
#include "core/zova.h"
#include "nettests/dns.h"
#include "nettests/netinfo.h"

bool Zova::handleDNS(QUuid testCode, QJsonObject testParameters)
{
    // The DNS object has no parent; the map's shared pointer alone keeps it alive.
    auto* test = new DNS(testCode, DnsTestParameters::fromJson(testParameters));
    QSharedPointer<TestBase> entry(test, &QObject::deleteLater);
    // A test already stored under this code is released by the replacement.
    dnsTests.insert(testCode, entry);
    connect(test, &DNS::testFinished, this, &Zova::handleDNSFinished);
    // A test that fails to start is removed, which schedules its deletion; no finish report
    // follows.
    if (!test->start()) {
        dnsTests.remove(testCode);
        return false;
    }
    return true;
}

void Zova::handleDNSFinished(QUuid testCode, QJsonObject testData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("dns"), testData, success);
    // Reported first, then released; the object itself is deleted later by the event loop.
    dnsTests.remove(testCode);
}

bool Zova::handleNetworkInformation(QUuid testCode)
{
    auto* test = new NetInfo(testCode, this);
    QSharedPointer<TestBase> entry(test, &QObject::deleteLater);
    connect(test, &NetInfo::testFinished, this, &Zova::handleNetworkInformationFinished);
    netInfoTests.insert(testCode, entry);
    // Finishes (and is dropped by the finish slot) before start returns; deletion waits for the loop.
    test->start();
    return true;
}

void Zova::handleNetworkInformationFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("netinfo"), logData, success);
    // Missing keys in the log data come through as empty strings.
    emit networkInformationChanged(logData.value(QLatin1String("local_ip")).toString(),
                                   logData.value(QLatin1String("local_mac")).toString(),
                                   logData.value(QLatin1String("gateway_ip")).toString(),
                                   logData.value(QLatin1String("gateway_mac")).toString());
    netInfoTests.remove(testCode);
}
