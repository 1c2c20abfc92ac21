/*
 * Launches UDP ping, UDP stream, NAT binding timeout and NAT binding stress tests. Each launch
 * checks that the destination has an address and takes an identifier from a pool: udpPool for ping
 * and stream, natPool for the NAT tests. It then creates the test at the first resolved address,
 * files it in a per-type table keyed by test code and then identifier, and starts it. On a failed
 * start or on finish, the entry is dropped and the identifier returned before the result reaches
 * handleTestFinished.
 */
#include "core/testcatalogue.h"
#include "core/zova.h"

#include "nettests/natbindingstress.h"
#include "nettests/natbindingtimeout.h"
#include "nettests/udpping.h"
#include "nettests/udpstream.h"

#include <QDebug>

namespace {
// Drops one identifier's entry, and the run's table once it holds no identifier.
template <typename Table> void dropEntry(Table& table, const QUuid& testCode, uint16_t identifier)
{
    // An unknown test code is a no-op; the inner map is erased when it empties, so finished runs
    // leave no keys behind.
    auto it = table.find(testCode);
    if (it == table.end())
        return;
    it->remove(identifier);
    if (it->isEmpty())
        table.erase(it);
}

bool takeIdentifier(PortPool& pool, const QUuid& testCode, uint16_t* identifier)
{
    *identifier = pool.getPort();
    // Zero means the pool gave nothing, so there is nothing to release on this path.
    if (*identifier == 0) {
        qWarning().noquote() << "No more free identifiers - TestCode:" + testCode.toString();
        return false;
    }
    qDebug() << "ident = " << *identifier;
    return true;
}
} // namespace

bool Zova::handleUDPPing(QUuid testCode, QHostInfo destination, QString arg)
{
    if (!hasAddress(destination, testCode))
        return false;
    // An empty argument uses the default port. "0" and non-numeric text are both refused, because
    // toUShort returns 0 for each.
    quint16 port = UDPPing::defaultPort;
    if (arg.isEmpty()) {
        qDebug().nospace() << "No port specified for UDP ping, using default (" << UDPPing::defaultPort
                           << ")";
    } else {
        port = arg.toUShort();
        if (port == 0) {
            qWarning().noquote() << "Error: Could not convert port '" + arg +
                                        "' - TestCode:" + testCode.toString();
            return false;
        }
    }
    uint16_t identifier = 0;
    if (!takeIdentifier(*udpPool, testCode, &identifier))
        return false;
    // Only the first resolved address is tested.
    auto* test = new UDPPing(testCode, destination.addresses().first(), port, 250, 20, identifier, 5000);
    // Filed and connected before start, so a finish at any later point finds the entry to drop.
    udpPingTests[testCode].insert(identifier, QSharedPointer<TestBase>(test, &QObject::deleteLater));
    connect(test, &UDPPing::testFinished, this, &Zova::handleUDPPingFinished);
    if (!test->start()) {
        dropEntry(udpPingTests, testCode, identifier);
        udpPool->releasePort(identifier);
        return false;
    }
    return true;
}

void Zova::handleUDPPingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    // The identifier is returned before the result is handed on.
    udpPool->releasePort(identifier);
    dropEntry(udpPingTests, testCode, identifier);
    handleTestFinished(testCode, QStringLiteral("udpping"), logData, success);
}

bool Zova::handleUDPStream(QUuid testCode, QHostInfo destination, QString arg)
{
    if (!hasAddress(destination, testCode))
        return false;
    bool ok = false;
    // "abc" is refused; "0" converts and is passed on.
    const uint count = arg.toUInt(&ok);
    if (!ok) {
        qWarning().noquote() << "Wrong count '" + arg + " - TestCode:" + testCode.toString();
        return false;
    }
    uint16_t identifier = 0;
    if (!takeIdentifier(*udpPool, testCode, &identifier))
        return false;
    // Counts beyond int range are refused by the test's own channel limit.
    auto* test =
        new UdpStream(testCode, destination.addresses().first(), identifier,
                      count > uint(UdpStream::maxChannels) ? UdpStream::maxChannels + 1 : int(count));
    udpStreamTests[testCode].insert(identifier, QSharedPointer<TestBase>(test, &QObject::deleteLater));
    connect(test, &UdpStream::testFinished, this, &Zova::handleUDPStreamFinished);
    if (!test->start()) {
        dropEntry(udpStreamTests, testCode, identifier);
        udpPool->releasePort(identifier);
        return false;
    }
    return true;
}

void Zova::handleUDPStreamFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    udpPool->releasePort(identifier);
    dropEntry(udpStreamTests, testCode, identifier);
    handleTestFinished(testCode, QStringLiteral("udpstream"), logData, success);
}

bool Zova::handleNatBindingTimeout(QUuid testCode, QHostInfo destination)
{
    if (!hasAddress(destination, testCode))
        return false;
    uint16_t identifier = 0;
    // NAT tests draw from natPool, not udpPool, and take no argument.
    if (!takeIdentifier(*natPool, testCode, &identifier))
        return false;
    auto* test = new NatBindingTimeout(testCode, destination.addresses().first(), identifier, 32);
    natBindingTimeoutTests[testCode].insert(identifier,
                                            QSharedPointer<TestBase>(test, &QObject::deleteLater));
    connect(test, &NatBindingTimeout::testFinished, this, &Zova::handleNatBindingTimeoutFinished);
    if (!test->start()) {
        dropEntry(natBindingTimeoutTests, testCode, identifier);
        natPool->releasePort(identifier);
        return false;
    }
    return true;
}

void Zova::handleNatBindingTimeoutFinished(QUuid testCode, uint16_t identifier, QJsonObject logData,
                                           bool success)
{
    natPool->releasePort(identifier);
    dropEntry(natBindingTimeoutTests, testCode, identifier);
    handleTestFinished(testCode, QStringLiteral("natbindingtimeout"), logData, success);
}

bool Zova::handleNatBindingStress(QUuid testCode, QHostInfo destination)
{
    if (!hasAddress(destination, testCode))
        return false;
    uint16_t identifier = 0;
    if (!takeIdentifier(*natPool, testCode, &identifier))
        return false;
    auto* test = new NatBindingStress(testCode, destination.addresses().first(), identifier, 100);
    natBindingStressTests[testCode].insert(identifier, QSharedPointer<TestBase>(test, &QObject::deleteLater));
    connect(test, &NatBindingStress::testFinished, this, &Zova::handleNatBindingStressFinished);
    if (!test->start()) {
        dropEntry(natBindingStressTests, testCode, identifier);
        natPool->releasePort(identifier);
        return false;
    }
    return true;
}

void Zova::handleNatBindingStressFinished(QUuid testCode, uint16_t identifier, QJsonObject logData,
                                          bool success)
{
    natPool->releasePort(identifier);
    dropEntry(natBindingStressTests, testCode, identifier);
    handleTestFinished(testCode, QStringLiteral("natbindingstress"), logData, success);
}
