/*
 * Runs ICMP traceroutes: a service keeps one trace per destination address, and each trace sends
 * echo probes at increasing depths through a shared echo handle. A repeating 20 ms service timer
 * asks every trace for its next depth. A probe answered by a router rather than the destination
 * also sends the next depth at once. Each probe reports twice: when its echo ends, and again when
 * the reverse name look-up of the answering node ends. After each report the trace checks whether
 * it can finish, and a single-shot timer bounds that wait. When a trace finishes it signals the
 * service, which removes it from its table and emits the result object.
 */
#include "icmp/traceroute.h"

#include <QDebug>
#include <QJsonArray>

namespace Traceroute {

// --- probe

WinAPIProbe::WinAPIProbe(ICMP::Handle handle, QHostAddress destination, int depth, int timeout,
                         QObject* parent)
    : QObject(parent), handle(std::move(handle)), destination(std::move(destination)), depth(depth),
      timeout(timeout)
{
    // A probe that never gets a name keeps a QHostInfo with no host name, so getNodeHostName reads
    // as empty and the printers fall back to "*" or the address.
    nodeHostInfo.setError(QHostInfo::UnknownError);
}

WinAPIProbe::~WinAPIProbe()
{
    // A look-up still running when the probe is destroyed is aborted, so its result is not
    // delivered to a deleted object.
    if (lookupId >= 0)
        QHostInfo::abortHostLookup(lookupId);
}

void WinAPIProbe::send()
{
    qDebug().noquote() << "Sending WinAPI probe: Destination: " << destination.toString()
                       << " depth: " << depth;
    // EchoWorker::run reports back through exactly one of the two slots: handleProbeSucceeded with
    // the answering address and round trip, or handleProbeFailed.
    ICMP::EchoWorker::run(handle, destination, depth, timeout, this, &WinAPIProbe::handleProbeSucceeded,
                          &WinAPIProbe::handleProbeFailed);
}

void WinAPIProbe::handleProbeSucceeded(ICMP::EchoWorker::EchoResult result)
{
    nodeAddress = result.address;
    rttUs = result.rttUs;
    // The look-up id is stored before probeFinished is emitted. This way the test's completion
    // check sees isLookupPending and waits for the second signal, lookupFinished.
    lookupId = QHostInfo::lookupHost(nodeAddress.toString(), this, &WinAPIProbe::nodeHostLookupFinished);
    attained = true;
    finished = true;
    qDebug().noquote() << "Received ICMP reply from: " << nodeAddress.toString()
                       << " (destination: " << destination.toString() << " depth: " << depth << ")";
    emit probeFinished();
}

void WinAPIProbe::handleProbeFailed()
{
    // Failure leaves attained false and rttUs at -1, so the node is reported as "*" with rtt -1.
    // No look-up is started, so the probe counts as complete at once.
    finished = true;
    emit probeFinished();
}

void WinAPIProbe::nodeHostLookupFinished(QHostInfo host)
{
    // Cleared before lookupFinished is emitted, so handleProbeFinished, connected to it, no longer
    // sees the look-up as pending.
    lookupId = -1;
    nodeHostInfo = host;
    emit lookupFinished();
}

// --- test

WinAPITest::WinAPITest(ICMP::Handle handle, QHostAddress destination, int maximumDepth, QUuid testCode,
                       int timeout, QObject* parent)
    : TestBase(parent), destination(std::move(destination)), maximumDepth(maximumDepth), testCode(testCode),
      timeout(timeout), handle(std::move(handle))
{
    qDebug().noquote() << "Starting Traceroute with WinAPI probes. Destination: "
                       << this->destination.toString();
    // The timer is started in two cases: once the last allowed depth is sent, or once the
    // destination has answered. Either way, its expiry ends the trace as a success with whatever
    // the probes hold.
    finalTimer.setInterval(timeout);
    finalTimer.setSingleShot(true);
    connect(&finalTimer, &QTimer::timeout, this, &WinAPITest::handleTimeout);
}

void WinAPITest::sendNextProbe()
{
    // Nothing deeper than the destination can add to the result.
    if (isFinished() || currentDepth >= maximumDepth || destinationDepth() > 0)
        return;
    // Depths start at 1 because currentDepth is 0 before the first probe, which lets
    // destinationDepth use 0 as "not reached".
    ++currentDepth;
    const int depth = currentDepth;
    // The probe has no Qt parent; the shared pointer in probes owns it, so clearing probes
    // destroys every probe and aborts its pending look-up.
    QSharedPointer<WinAPIProbe> probe(new WinAPIProbe(handle, destination, depth, timeout));
    probes.insert(depth, probe);
    // depth is captured by value because currentDepth may have moved on when the signal arrives.
    // Example: with currentDepth 4, depth 4 answered by a router sends depth 5 now, while a late
    // answer from depth 3 sends nothing and leaves the next depth to the service tick.
    connect(probe.data(), &WinAPIProbe::probeFinished, this, [this, depth] {
        // The deepest probe answered by a router: the next depth need not wait for the next tick.
        const auto latest = probes.value(depth);
        if (depth == currentDepth && latest && latest->isAttained() &&
            !latest->getNodeAddress().isEqual(destination))
            sendNextProbe();
        handleProbeFinished();
    });
    connect(probe.data(), &WinAPIProbe::lookupFinished, this, &WinAPITest::handleProbeFinished);
    probe->send();
    // Reaching the last depth starts the bound on the wait for the remaining answers and names.
    if (currentDepth == maximumDepth)
        finalTimer.start();
}

int WinAPITest::destinationDepth() const
{
    // QMap iterates in ascending key order, so the first match is the shallowest depth at which
    // the destination answered.
    for (auto it = probes.cbegin(); it != probes.cend(); ++it) {
        if (it.value()->isAttained() && it.value()->getNodeAddress().isEqual(destination))
            return it.key();
    }
    return 0;
}

void WinAPITest::handleProbeFinished()
{
    if (isFinished())
        return;
    // Done once every depth up to the destination's (or, without its answer, every depth) has
    // answered or timed out and the answering nodes' names are known.
    const int last = destinationDepth();
    // Without the destination's answer, the trace cannot end before a probe exists for every depth
    // up to maximumDepth. For example, with maximumDepth 30 and 12 probes sent, it keeps waiting.
    if (last == 0 && probes.size() < maximumDepth)
        return;
    if (last > 0 && !finalTimer.isActive())
        finalTimer.start(); // bounds the wait for the shallower depths and the names
    // Example: destination answered at depth 5, probes 1..6 in the map. Depths 1..5 must be
    // finished with no look-up pending; depth 6 is ignored.
    for (auto it = probes.cbegin(); it != probes.cend(); ++it) {
        if (last > 0 && it.key() > last)
            break;
        if (!it.value()->isFinished() || it.value()->isLookupPending())
            return;
    }
    qDebug().noquote() << "Traceroute finished for: " << destination.toString();
    finish(true);
}

void WinAPITest::handleTimeout()
{
    // Expiry counts as success even when some probes are still waiting; those are reported as
    // unanswered or without a name.
    finish(true);
}

void WinAPITest::stopTest()
{
    if (isFinished())
        return;
    finalTimer.stop();
    // Clearing probes destroys them, aborting their look-ups. A stopped trace reports failure, so
    // no result is read from it afterwards.
    probes.clear();
    finish(false);
}

void WinAPITest::finish(bool success)
{
    // Every ending path goes through here; when claimFinish returns false, nothing is stopped or
    // emitted.
    if (!claimFinish())
        return;
    finalTimer.stop();
    emit testFinished(destination, success);
}

QJsonObject WinAPITest::result() const
{
    QJsonArray nodes;
    // Probes are visited in depth order. The list stops after the destination's node, leaving out
    // deeper probes sent before its answer arrived.
    for (const auto& probe : probes) {
        QJsonObject node;
        const QString hostName = probe->getNodeHostName();
        node.insert(QStringLiteral("node_address"),
                    probe->isAttained() ? probe->getNodeAddress().toString() : QStringLiteral("*"));
        node.insert(QStringLiteral("node_hostname"), hostName.isEmpty() ? QStringLiteral("*") : hostName);
        node.insert(QStringLiteral("attained"), probe->isAttained());
        node.insert(QStringLiteral("rtt"), probe->getRtt());
        node.insert(QStringLiteral("depth"), probe->getDepth());
        nodes.append(node);
        if (probe->isAttained() && probe->getNodeAddress().isEqual(destination))
            break;
    }
    QJsonObject result;
    result.insert(QStringLiteral("destination"), destination.toString());
    result.insert(QStringLiteral("nodes"), nodes);
    result.insert(QStringLiteral("nodes_count"), nodes.size());
    result.insert(QStringLiteral("protocol"), QStringLiteral("ICMP"));
    return result;
}

QString WinAPITest::renderText() const
{
    QString text;
    for (const auto& probe : probes) {
        const QString address =
            probe->isAttained() ? probe->getNodeAddress().toString() : QStringLiteral("*");
        const QString hostName = probe->getNodeHostName();
        text += QStringLiteral("%1 %2 (%3) %4 ms\n")
                    .arg(probe->getDepth())
                    .arg(hostName.isEmpty() ? address : hostName, address)
                    .arg(probe->getRtt());
    }
    return text;
}

// --- service

WinAPIService::WinAPIService(QObject* parent, Platform::IcmpEcho::Method method)
    : IService(parent), handle(Platform::IcmpEcho::open(method))
{
    // Each tick offers every trace in the table one more depth, so with no early answers a trace
    // with maximumDepth 30 has sent its last depth after about 30 ticks, roughly 600 ms.
    sendTimer.setInterval(20);
    sendTimer.setSingleShot(false);
    connect(&sendTimer, &QTimer::timeout, this, &WinAPIService::sendProbe);
    // An invalid handle does not stop construction; traceHost checks it again and ends each trace
    // as a failure.
    if (!handle->isValid()) {
        qDebug().noquote() << "Failed to create ICMP HANDLE! Traceroute test will not work!";
        qWarning().noquote() << "Error:" << handle->errorString();
    }
    qDebug().noquote() << "Initialized Traceroute Service for WinAPI probes.";
}

WinAPIService::~WinAPIService()
{
    // Echoes still in flight end at once instead of running out their timeouts.
    handle->cancelAll();
}

void WinAPIService::traceHost(QUuid testCode, QHostAddress destination, int maximumDepth)
{
    const QString key = destination.toString();
    // A destination already being traced: the earlier run is stopped (one testFinished, success false).
    if (const auto earlier = traces.value(key))
        earlier->stopTest();
    // Every trace gets a 3000 ms echo timeout, which is also its finalTimer interval. deleteLater
    // as the deleter defers destruction to the event loop, because the last reference can be
    // dropped while the test's own testFinished signal is still being emitted.
    QSharedPointer<WinAPITest> test(new WinAPITest(handle, destination, maximumDepth, testCode, 3000),
                                    &QObject::deleteLater);
    traces.insert(key, test);
    // The lambda adds the sender's pointer, which handleTracerouteFinished compares with the table
    // entry for that destination.
    connect(test.data(), &WinAPITest::testFinished, this,
            [this, from = test.data()](QHostAddress host, bool success) {
                handleTracerouteFinished(host, success, from);
            });
    bool isV4 = false;
    // isV4 is set only when destination holds an IPv4 address.
    destination.toIPv4Address(&isV4);
    // Depth is the TTL (8 bits); below 1 no probe would ever be sent and the trace would never end.
    const bool depthUsable = maximumDepth >= 1 && maximumDepth <= 255;
    if (!handle->isValid() || !isV4 || !depthUsable) {
        // Nothing can be sent: end the run as a failure instead of reporting 30 silent hops.
        qWarning().noquote() << "Error: cannot trace" << key + ":"
                             << (!isV4 ? QStringLiteral("not an IPv4 address")
                                 : !depthUsable
                                     ? QStringLiteral("maximum depth %1 outside 1..255").arg(maximumDepth)
                                     : handle->errorString());
        // Queued, so the failure's testFinished reaches the caller after traceHost has returned,
        // not during it.
        QMetaObject::invokeMethod(test.data(), &WinAPITest::stopTest, Qt::QueuedConnection);
        return;
    }
    // The first depth goes out now rather than at the next tick.
    QMetaObject::invokeMethod(test.data(), &WinAPITest::sendNextProbe, Qt::QueuedConnection);
    if (!sendTimer.isActive())
        sendTimer.start();
}

int WinAPIService::pendingCount() const
{
    return traces.size();
}

void WinAPIService::stopAllTests()
{
    // stopTest reaches handleTracerouteFinished through testFinished, which erases the entry, so
    // the loop walks a copy of the values.
    const auto all = traces.values();
    for (const auto& test : all)
        test->stopTest();
}

void WinAPIService::stopTestByCode(QUuid testCode)
{
    for (auto it = traces.cbegin(); it != traces.cend(); ++it) {
        if (it.value()->getTestCode() == testCode) {
            // The strong reference keeps the test alive while stopTest erases its entry. The loop
            // returns at once because that erase invalidates the iterator, so only the first test
            // with the code is stopped.
            const QSharedPointer<WinAPITest> keep = it.value();
            keep->stopTest();
            return;
        }
    }
}

void WinAPIService::sendProbe()
{
    // The loop runs over a snapshot of the table, so entries removed while it runs do not disturb
    // it.
    const auto all = traces.values();
    for (const auto& test : all)
        test->sendNextProbe();
}

void WinAPIService::handleTracerouteFinished(QHostAddress host, bool success, const WinAPITest* from)
{
    const QString key = host.toString();
    const auto it = traces.find(key);
    // A signal from a trace no longer in the table must not end the trace that replaced it.
    if (it == traces.end() || (from && it.value().data() != from)) {
        qWarning().noquote() << "Trying to stop a traceroute but it is not running: " << key;
        return;
    }
    // Taken before the erase so the test outlives its table entry while its result and text are
    // read.
    const QSharedPointer<WinAPITest> test = it.value();
    traces.erase(it);
    // A failed or stopped trace reports an empty object.
    const QJsonObject data = success ? test->result() : QJsonObject();
    emit testFinished(test->getTestCode(), data, success);
    qDebug().noquote() << test->renderText();
    qDebug().noquote() << "Removing traceroute map entry for " << key;
    // Only a leftover of this trace; a trace started for the same destination meanwhile stays.
    if (traces.value(key) == test)
        traces.remove(key);
    // The send timer runs only while some trace is in the table; traceHost starts it again.
    if (traces.isEmpty())
        sendTimer.stop();
}

} // namespace Traceroute
