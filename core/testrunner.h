#pragma once

#include "core/commandrequest.h"
#include "core/portpool.h"
#include "core/testcatalogue.h"
#include "icmp/icmpservices.h"
#include "nettests/testbase.h"
#include "platform/icmpecho.h"

#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUuid>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>

class TestRunner;

// What a kind's start step is given for one run.
struct TestLaunch
{
    TestRunner* runner = nullptr;
    QUuid testCode; // the run identifier; the test object keeps it as its own test code
    QHostInfo destination;
    QHostAddress address; // first address of the destination; null when the kind takes none
    QString argument;     // second word of the request's arguments
    QJsonObject parameters;
    CommandRequest request;
    uint16_t identifier = 0; // drawn from the kind's pool; 0 when the kind has none

    // Registers test as this run's object, routes its testFinished to the runner and starts it.
    // The registration comes first: a test may finish inside its own start.
    template <typename T> bool startTest(T* test, bool (T::*start)()) const;
};

// One test type as this build runs it. Adding a type is one row here (core/testkinds.cpp) and
// its class in nettests/; everything else (queue, hibernation, cancellation, status report) reads
// the table.
struct TestKind
{
    enum class Pool { None, Identifier, Udp, Nat };
    enum class Target {
        None,    // takes no destination (DNS, network information)
        Host,    // takes the looked-up host as it is, with or without an address
        Address, // the launch fails unless the destination has an address
    };

    const char* wireCode;
    Pool pool;
    Target target;
    // Builds and starts the run (through TestLaunch::startTest or TestRunner::adopt); false when it
    // could not start, after logging why. The runner then releases the identifier and the object.
    std::function<bool(const TestLaunch&)> start;
    // Optional: runs after the result has been handed out through TestRunner::finished.
    std::function<void(TestRunner&, const QJsonObject& data, bool success)> onFinished;
};

namespace TestKinds {
// Every kind this build can run, in catalogue order.
const QVector<TestKind>& all();
} // namespace TestKinds

// Owns the live runs of every type, the three identifier pools and the two ICMP services.
// Each launched run ends with exactly one finished signal.
class TestRunner : public QObject
{
    Q_OBJECT
public:
    explicit TestRunner(QObject* parent = nullptr);
    ~TestRunner() override;

    // Creates the ICMP services; false (with the critical log line) when one cannot be created.
    bool init(Platform::IcmpEcho::Method method = Platform::IcmpEcho::Method::Automatic);

    // Replaces the table of kinds (rows whose wire code is outside the catalogue are ignored).
    // Tests use it to stand in for real test objects; nothing may be live.
    void setKinds(const QVector<TestKind>& kinds);
    // True when this build has a kind for the wire code.
    bool canRun(const QByteArray& wireCode) const;
    TestKind::Target target(const QByteArray& wireCode) const;

    // Starts the request's test under its run identifier. False when the launch failed; no
    // finished signal follows then.
    bool launch(const CommandRequest& request, const QHostInfo& destination);
    // Asks the run to end early; its finished signal (success false) follows.
    void stop(const QUuid& testCode);
    void stopAll();
    bool isLive(const QUuid& testCode) const { return live.contains(testCode); }
    int liveCount() const { return live.size(); }
    // Live runs by wire code (codes with none are absent).
    QMap<QByteArray, int> liveByType() const;

    PortPool& pool(TestKind::Pool which);
    // A fresh pool over first..last, for tests that exhaust one.
    void resetPool(TestKind::Pool which, quint16 first, quint16 last);

    Traceroute::IService* tracerouteService() const { return traceroute; }
    ICMPPing::IService* pingService() const { return ping; }
    // Takes ownership; for tests that need a ping service that cannot start.
    void replacePingService(ICMPPing::IService* service);

    // Registers object as the test of the run being launched (kinds that build their own object).
    void adopt(const QUuid& testCode, TestBase* object);
    template <typename T> void watch(T* test, void (T::*signal)(QUuid, QJsonObject, bool))
    {
        connect(test, signal, this,
                [this](QUuid code, QJsonObject data, bool success) { complete(code, data, success); });
    }
    template <typename T, typename Extra>
    void watch(T* test, void (T::*signal)(QUuid, Extra, QJsonObject, bool))
    {
        connect(test, signal, this,
                [this](QUuid code, Extra, QJsonObject data, bool success) { complete(code, data, success); });
    }

signals:
    // Every run ends here once, with the catalogue's result key and the test's own data.
    void finished(QUuid testCode, QString resultKey, QJsonObject data, bool success);
    void networkInformationChanged(QString localIp, QString localMac, QString gatewayIp, QString gatewayMac);

private:
    struct Run
    {
        const TestKind* kind = nullptr;
        uint16_t identifier = 0;
        QSharedPointer<TestBase> test;
    };

    const TestKind* kindFor(const QByteArray& wireCode) const;
    void complete(const QUuid& testCode, const QJsonObject& data, bool success);

    QVector<TestKind> kinds;
    QHash<QUuid, Run> live;
    std::unique_ptr<PortPool> identifierPool;
    std::unique_ptr<PortPool> udpPool;
    std::unique_ptr<PortPool> natPool;
    Traceroute::IService* traceroute = nullptr;
    ICMPPing::IService* ping = nullptr;
};

template <typename T> bool TestLaunch::startTest(T* test, bool (T::*start)()) const
{
    runner->adopt(testCode, test);
    runner->watch(test, &T::testFinished);
    return (test->*start)();
}
