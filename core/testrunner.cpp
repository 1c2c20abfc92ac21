/*
 * Runs the tests of each kind in its table and tracks them in a hash of live runs keyed by run
 * identifier. launch draws a number from the kind's pool, inserts the live entry and only then
 * calls the kind's start, so adopt can attach the test object and complete can end a run that
 * finishes synchronously. complete removes the entry, releases the number, emits finished and then
 * runs the kind's onFinished hook. Traceroute and ICMP ping launches fail until init has created
 * their services.
 */
#include "core/testrunner.h"

#include "icmp/servicefactory.h"

#include <QDebug>

TestRunner::TestRunner(QObject* parent)
    : QObject(parent), identifierPool(new PortPool(1, 65535)), udpPool(new PortPool(1, 65535)),
      natPool(new PortPool(1, 65535))
{
    // The table goes through setKinds, so a row whose wire code is missing from the catalogue is
    // dropped with a warning.
    setKinds(TestKinds::all());
}

TestRunner::~TestRunner() = default;

bool TestRunner::init(Platform::IcmpEcho::Method method)
{
    // Returns at once only when both services exist.
    if (traceroute && ping)
        return true;
    const ICMP::ServiceFactory::Services services = ICMP::ServiceFactory::createServices(this, method);
    // With no traceroute service, the ping service is deleted too and neither is kept.
    if (!services.traceroute) {
        delete services.ping;
        qCritical() << "Failed to create TracerouteService";
        return false;
    }
    traceroute = services.traceroute;
    connect(traceroute, &Traceroute::IService::testFinished, this,
            [this](QUuid code, QJsonObject data, bool success) { complete(code, data, success); });
    // The traceroute service stays in place even when the ping service is missing.
    if (!services.ping) {
        qCritical() << "Failed to create ICMPPingService";
        return false;
    }
    replacePingService(services.ping);
    return true;
}

void TestRunner::replacePingService(ICMPPing::IService* service)
{
    // The old service is deleted from the event loop, not here; passing the current service again
    // keeps it.
    if (ping && ping != service)
        ping->deleteLater();
    ping = service;
    if (!ping)
        return;
    ping->setParent(this);
    connect(ping, &ICMPPing::IService::testFinished, this,
            [this](QUuid code, uint16_t, QJsonObject data, bool success) { complete(code, data, success); });
}

void TestRunner::setKinds(const QVector<TestKind>& table)
{
    kinds.clear();
    for (const TestKind& kind : table) {
        if (TestCatalogue::isKnown(kind.wireCode))
            kinds.append(kind);
        else
            qWarning().noquote() << "TestRunner: no catalogue entry for" << kind.wireCode;
    }
}

const TestKind* TestRunner::kindFor(const QByteArray& wireCode) const
{
    for (const TestKind& kind : kinds) {
        if (wireCode == kind.wireCode)
            return &kind;
    }
    return nullptr;
}

bool TestRunner::canRun(const QByteArray& wireCode) const
{
    return kindFor(wireCode) != nullptr;
}

TestKind::Target TestRunner::target(const QByteArray& wireCode) const
{
    const TestKind* kind = kindFor(wireCode);
    return kind ? kind->target : TestKind::Target::None;
}

// Pool::None falls back to the identifier pool, but launch and complete never ask for it.
PortPool& TestRunner::pool(TestKind::Pool which)
{
    switch (which) {
    case TestKind::Pool::Udp:
        return *udpPool;
    case TestKind::Pool::Nat:
        return *natPool;
    case TestKind::Pool::Identifier:
    case TestKind::Pool::None:
        break;
    }
    return *identifierPool;
}

void TestRunner::resetPool(TestKind::Pool which, quint16 first, quint16 last)
{
    // Identifiers held by live runs are later released into the new pool, which ignores a number
    // already on its free list.
    std::unique_ptr<PortPool> fresh(new PortPool(first, last));
    switch (which) {
    case TestKind::Pool::Udp:
        udpPool = std::move(fresh);
        break;
    case TestKind::Pool::Nat:
        natPool = std::move(fresh);
        break;
    case TestKind::Pool::Identifier:
    case TestKind::Pool::None:
        identifierPool = std::move(fresh);
        break;
    }
}

namespace {
QHostAddress firstAddress(const QHostInfo& destination)
{
    // ICMP echo and the UDP tests here are IPv4 first: a name that resolves to ::1 first still
    // uses its IPv4 address.
    const QList<QHostAddress> addresses = destination.addresses();
    for (const QHostAddress& address : addresses) {
        bool isV4 = false;
        address.toIPv4Address(&isV4);
        if (isV4)
            return address;
    }
    // With no IPv4 address, the first address is used; an empty list gives a null address.
    return addresses.value(0);
}

QString secondWord(const QString& arguments)
{
    // Splits on single spaces and keeps empty parts: "a b" gives "b", but "a  b" with two spaces
    // gives an empty word.
    const QStringList parts = arguments.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    return parts.size() >= 2 ? parts.at(1) : QString();
}
} // namespace

bool TestRunner::launch(const CommandRequest& request, const QHostInfo& destination)
{
    const QUuid testCode = request.getRunId();
    const QByteArray wireCode = request.getRequest().toUtf8();
    const TestKind* kind = kindFor(wireCode);
    if (!kind) {
        qWarning().noquote() << QStringLiteral("Error: %1 is not available in this build - TestCode:%2")
                                    .arg(request.getRequest(), testCode.toString());
        return false;
    }
    if (live.contains(testCode)) {
        qWarning().noquote() << "Error: a run is already live under TestCode:" + testCode.toString();
        return false;
    }
    // Host kinds go on without an address; None kinds ignore the destination.
    if (kind->target == TestKind::Target::Address && destination.addresses().isEmpty()) {
        qDebug().noquote() << "Invalid target '" + destination.hostName() + "' (No IP address found)" +
                                  " - TestCode:" + testCode.toString();
        return false;
    }

    TestLaunch launch;
    launch.runner = this;
    launch.testCode = testCode;
    launch.destination = destination;
    if (kind->target != TestKind::Target::None)
        launch.address = firstAddress(destination);
    launch.argument = secondWord(request.getArguments());
    launch.parameters = request.getParameters();
    launch.request = request;
    if (kind->pool != TestKind::Pool::None) {
        launch.identifier = pool(kind->pool).getPort();
        // The pool returns 0 when every number is taken or cooling.
        if (launch.identifier == 0) {
            qWarning().noquote() << "No more free identifiers - TestCode:" + testCode.toString();
            return false;
        }
        qDebug() << "ident = " << launch.identifier;
    }

    Run run;
    run.kind = kind;
    run.identifier = launch.identifier;
    // Inserted before start so that adopt finds the entry and a synchronous finish can remove it.
    live.insert(testCode, run);
    const bool started = kind->start(launch);
    const auto entry = live.find(testCode);
    // Finished inside its start: already reported, so it counts as launched.
    if (entry == live.end())
        return true;
    // A start reported as success still fails when no object was adopted, since stop would then
    // have nothing to ask.
    if (started && entry->test)
        return true;
    if (started)
        qWarning().noquote() << "Error: kind" << kind->wireCode << "started without a test object";
    if (kind->pool != TestKind::Pool::None)
        pool(kind->pool).releasePort(launch.identifier);
    // Erasing drops the runner's reference to any adopted object, whose deleter is deleteLater.
    live.erase(entry);
    return false;
}

void TestRunner::adopt(const QUuid& testCode, TestBase* object)
{
    const auto entry = live.find(testCode);
    if (entry == live.end()) {
        qWarning().noquote() << "TestRunner: no launch in progress for" << testCode.toString();
        // An object with no live run is deleted from the event loop rather than kept.
        object->deleteLater();
        return;
    }
    // Ownership passes to the live entry; the object is deleted from the event loop once the last
    // copy of this pointer goes.
    entry->test = QSharedPointer<TestBase>(object, &QObject::deleteLater);
}

void TestRunner::complete(const QUuid& testCode, const QJsonObject& data, bool success)
{
    const auto entry = live.find(testCode);
    if (entry == live.end()) {
        qDebug().noquote() << "TestRunner: finish of a run that is not live -" << testCode.toString();
        return;
    }
    // Held until the end of this call: deleting the sender inside its own signal is not safe.
    const Run run = entry.value();
    live.erase(entry);
    // Released before finished is emitted; the number cools, so a run launched from a slot of
    // finished cannot draw it at once.
    if (run.kind->pool != TestKind::Pool::None)
        pool(run.kind->pool).releasePort(run.identifier);
    emit finished(testCode, TestCatalogue::resultKey(run.kind->wireCode), data, success);
    // The hook runs after finished, so for network information the result goes out before
    // networkInformationChanged.
    if (run.kind->onFinished)
        run.kind->onFinished(*this, data, success);
}

void TestRunner::stop(const QUuid& testCode)
{
    // A copy: the test may finish inside stopTest, which drops the entry.
    const QSharedPointer<TestBase> test = live.value(testCode).test;
    // An unknown code yields a default Run whose null test is skipped.
    if (test)
        test->stopTest();
}

void TestRunner::stopAll()
{
    // Copies are gathered first, since a test may finish inside stopTest and erase its entry while
    // live is being iterated.
    QList<QSharedPointer<TestBase>> tests;
    for (const Run& run : qAsConst(live)) {
        if (run.test)
            tests.append(run.test);
    }
    for (const QSharedPointer<TestBase>& test : qAsConst(tests))
        test->stopTest();
    // Runs the services hold outside this table (none in normal operation) end too.
    if (traceroute)
        traceroute->stopAllTests();
    if (ping)
        ping->stopAllTests();
}

QMap<QByteArray, int> TestRunner::liveByType() const
{
    QMap<QByteArray, int> counts;
    for (const Run& run : live)
        ++counts[QByteArray(run.kind->wireCode)];
    return counts;
}
