/*
 * Runs traceroute and ICMP ping against the first IPv4 address of a resolved destination and
 * reports their finishes through handleTestFinished. Each ping borrows an identifier from
 * identifierPool, returned either when the ping fails to start or in its finish slot.
 * initIcmpServices creates both services through the factory and connects their finish signals;
 * the test handlers refuse to run while a service is missing.
 */
#include "core/testcatalogue.h"
#include "core/zova.h"
#include "icmp/servicefactory.h"

#include <QDebug>

namespace {
// ICMP echo here is IPv4 only: a name that resolves to ::1 first still pings its IPv4 address.
QHostAddress firstIPv4Address(const QHostInfo& destination)
{
    const QList<QHostAddress> addresses = destination.addresses();
    for (const QHostAddress& address : addresses) {
        bool isV4 = false;
        address.toIPv4Address(&isV4);
        if (isV4)
            return address;
    }
    // With no IPv4 address the first address of any kind is used; an empty list gives a null
    // QHostAddress.
    return addresses.value(0);
}
} // namespace

bool Zova::handleTraceroute(QUuid testCode, QHostInfo destination)
{
    if (!hasAddress(destination, testCode))
        return false;
    if (!tracerouteService) {
        qWarning().noquote() << "Error: no traceroute service - TestCode:" + testCode.toString();
        return false;
    }
    tracerouteService->traceHost(testCode, firstIPv4Address(destination), 30);
    return true;
}

void Zova::handleTracerouteFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("traceroute"), logData, success);
}

bool Zova::handleICMPPing(QUuid testCode, QHostInfo destination)
{
    if (!hasAddress(destination, testCode))
        return false;
    if (!icmpPingService) {
        qWarning().noquote() << "Error: no ICMP Ping service - TestCode:" + testCode.toString();
        return false;
    }
    const uint16_t identifier = identifierPool->getPort();
    // An identifier of 0 means the pool has none free.
    if (identifier == 0) {
        qWarning().noquote() << "No more free identifiers - TestCode:" + testCode.toString();
        return false;
    }
    qDebug() << "ident = " << identifier;
    const QHostAddress address = firstIPv4Address(destination);
    const bool started = icmpPingService->startPing(testCode, address, identifier);
    if (!started) {
        qDebug().noquote() << "failed to start ICMP Ping to host " + address.toString() +
                                  " - TestCode:" + testCode.toString();
        // No finish slot will run for a ping that never started.
        identifierPool->releasePort(identifier);
    }
    return started;
}

void Zova::handleICMPPingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    // The identifier goes back to the pool before the result is reported.
    identifierPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("icmpping"), logData, success);
}

bool Zova::initIcmpServices()
{
    // Once both services exist, later calls return at once and connect nothing again.
    if (tracerouteService && icmpPingService)
        return true;
    const ICMP::ServiceFactory::Services services = ICMP::ServiceFactory::createServices(this);
    tracerouteService = services.traceroute;
    icmpPingService = services.ping;
    // Returns false at the first missing service; the members keep whatever the factory returned.
    if (!tracerouteService) {
        qCritical() << "Failed to create TracerouteService";
        return false;
    }
    connect(tracerouteService, &Traceroute::IService::testFinished, this, &Zova::handleTracerouteFinished);
    if (!icmpPingService) {
        qCritical() << "Failed to create ICMPPingService";
        return false;
    }
    connect(icmpPingService, &ICMPPing::IService::testFinished, this, &Zova::handleICMPPingFinished);
    return true;
}
