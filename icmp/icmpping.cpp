/*
 * Runs ICMP ping tests and reduces their echoes to a JSON result. WinAPIService opens one echo
 * handle, checks it and the destination, and keeps one WinAPITest per test code and identifier.
 * Each test sends count WinAPIProbes on a precise timer, and each probe does a single echo through
 * ICMP::EchoWorker::run. A test finishes once every probe has finished or its final timer runs
 * out, with buildResult turning the probes' outcomes into its data; the service drops the test
 * before passing its testFinished on.
 */
#include "icmp/icmpping.h"

#include <QDebug>
#include <QJsonObject>

#include <cmath>

namespace ICMPPing {

// Only received probes feed the mean, the variance and the extremes; a lost probe is counted and
// logged with its 1-based sequence. Example: 1000 and 3000 µs give a mean of 2000 µs and an m2 of
// 2,000,000, so stddev is sqrt(2,000,000/1) ≈ 1414 µs, reported as avg 2.0 ms and stddev 1.414 ms.
PingStatistics calculateStatistics(const QVector<ProbeOutcome>& probes, const QHostAddress& destination)
{
    PingStatistics stats;
    // Welford's running mean and variance, in microseconds.
    double mean = 0;
    double m2 = 0;
    qint64 minUs = 0, maxUs = 0;
    int received = 0;
    for (int i = 0; i < probes.size(); ++i) {
        const ProbeOutcome& probe = probes.at(i);
        if (!probe.received) {
            ++stats.lost;
            qDebug().noquote() << " Lost packet, sequence: " << i + 1 << " for: " << destination.toString();
            continue;
        }
        const double x = double(probe.rttUs);
        ++received;
        const double delta = x - mean;
        mean += delta / received;
        m2 += delta * (x - mean);
        if (received == 1 || probe.rttUs < minUs)
            minUs = probe.rttUs;
        if (received == 1 || probe.rttUs > maxUs)
            maxUs = probe.rttUs;
    }
    if (received == 0) {
        // With no reply the extremes become 0 rather than the struct's sentinels; avg and stddev
        // stay 0.
        stats.min = stats.max = 0;
        return stats;
    }
    // Rounds half up and clamps to [0, INT32_MAX]: 1499 µs gives 1 ms, 1500 µs gives 2 ms, and a
    // negative time gives 0.
    auto wholeMs = [](qint64 us) { return qint32(qBound<qint64>(0, (us + 500) / 1000, 2147483647)); };
    stats.min = wholeMs(minUs);
    stats.max = wholeMs(maxUs);
    stats.avg = mean / 1000.0;
    // A sample deviation needs two replies; with one it stays 0.
    if (received > 1)
        stats.stddev = std::sqrt(m2 / (received - 1)) / 1000.0;
    return stats;
}

QJsonObject buildResult(const QVector<ProbeOutcome>& probes, const QHostAddress& destination)
{
    const PingStatistics stats = calculateStatistics(probes, destination);
    const int transmitted = probes.size();
    QJsonObject result;
    result.insert(QStringLiteral("destination"), destination.toString());
    result.insert(QStringLiteral("transmitted_count"), transmitted);
    result.insert(QStringLiteral("received_count"), transmitted - stats.lost);
    // No probes at all reads as total loss rather than a division by zero.
    result.insert(QStringLiteral("loss_ratio"), transmitted ? double(stats.lost) / transmitted : 1.0);
    result.insert(QStringLiteral("rtt_min"), stats.min);
    result.insert(QStringLiteral("rtt_avg"), stats.avg);
    result.insert(QStringLiteral("rtt_max"), stats.max);
    result.insert(QStringLiteral("rtt_stddev"), stats.stddev);
    return result;
}

// --- probe

WinAPIProbe::WinAPIProbe(ICMP::Handle handle, QHostAddress destination, int ttl, int timeout, QObject* parent)
    : QObject(parent), handle(std::move(handle)), destination(std::move(destination)), ttl(ttl),
      timeout(timeout)
{
}

void WinAPIProbe::send()
{
    qDebug().noquote() << "Sending WinAPI Ping probe: Destination: " << destination.toString();
    ICMP::EchoWorker::run(handle, destination, ttl, timeout, this, &WinAPIProbe::handleProbeSucceeded,
                          &WinAPIProbe::handleProbeFailed);
}

void WinAPIProbe::handleProbeSucceeded(ICMP::EchoWorker::EchoResult result)
{
    finished = true;
    // received is set only here, so a router's answer leaves the probe finished but lost.
    if (result.echoReply) {
        received = true;
        rttUs = result.rttUs;
        qDebug().noquote() << "Received ICMP Ping reply from: " << destination.toString()
                           << "(rtt: " << QString::number(rttUs / 1000.0, 'f', 3) << " ms)";
    } else {
        // A router's report (unreachable, TTL exceeded) is no reply from the destination.
        qDebug().noquote() << "ICMP Ping to" << destination.toString() << "answered by router"
                           << result.address.toString() << "- counted as lost";
    }
    emit probeFinished();
}

void WinAPIProbe::handleProbeFailed()
{
    finished = true;
    emit probeFinished();
}

// --- test

WinAPITest::WinAPITest(ICMP::Handle handle, QHostAddress destination, QUuid testCode, uint16_t identifier,
                       int count, int intervalMs, int probeTimeoutMs, int ttl, QObject* parent)
    : TestBase(parent), handle(std::move(handle)), destination(std::move(destination)), count(count),
      probeTimeout(probeTimeoutMs), ttl(ttl), testCode(testCode), identifier(identifier)
{
    // A precise timer keeps probes near intervalMs apart, and the first fires one interval after
    // start. With the defaults, 150 probes 100 ms apart take about 15 s, and finalTimer then waits
    // 5000 ms more.
    sendTimer.setTimerType(Qt::PreciseTimer);
    sendTimer.setInterval(intervalMs);
    connect(&sendTimer, &QTimer::timeout, this, &WinAPITest::sendPingProbe);
    finalTimer.setSingleShot(true);
    finalTimer.setInterval(probeTimeoutMs);
    connect(&finalTimer, &QTimer::timeout, this, &WinAPITest::handleTimeout);
}

WinAPITest::~WinAPITest() = default;

bool WinAPITest::start()
{
    // Always succeeds; clearing probes lets the counts in sendPingProbe and handleProbeFinished
    // start from zero.
    probes.clear();
    sendTimer.start();
    return true;
}

void WinAPITest::sendPingProbe()
{
    if (isFinished() || probes.size() >= count)
        return;
    QSharedPointer<WinAPIProbe> probe(new WinAPIProbe(handle, destination, ttl, probeTimeout));
    connect(probe.data(), &WinAPIProbe::probeFinished, this, &WinAPITest::handleProbeFinished);
    // send never reports from inside itself, so appending afterwards still records this probe
    // before its probeFinished arrives.
    probe->send();
    probes.append(probe);
    if (probes.size() == count) {
        sendTimer.stop();
        finalTimer.start();
    }
}

void WinAPITest::handleProbeFinished()
{
    // Probes that finish before all count are sent cannot end the test; the last one to finish
    // after that does.
    if (isFinished() || probes.size() < count)
        return;
    for (const auto& probe : qAsConst(probes)) {
        if (!probe->isFinished())
            return;
    }
    qDebug().noquote() << "ICMP Ping finished for: " << destination.toString();
    finish(result(), true);
}

void WinAPITest::handleTimeout()
{
    if (isFinished())
        return;
    qDebug().noquote() << "ICMP Ping timed out for: " << destination.toString();
    // Unfinished probes still count: their outcome has received false, so they appear as lost.
    finish(result(), true);
}

void WinAPITest::stopTest()
{
    if (isFinished())
        return;
    sendTimer.stop();
    finalTimer.stop();
    probes.clear();
    finish(QJsonObject(), false);
}

QJsonObject WinAPITest::result() const
{
    QVector<ProbeOutcome> outcomes;
    outcomes.reserve(probes.size());
    for (const auto& probe : probes)
        outcomes.append(probe->outcome());
    return buildResult(outcomes, destination);
}

void WinAPITest::finish(const QJsonObject& data, bool success)
{
    // Only a finish that claimFinish accepts stops the timers and emits, so timer or probe events
    // after a stop emit nothing more.
    if (!claimFinish())
        return;
    sendTimer.stop();
    finalTimer.stop();
    emit testFinished(testCode, identifier, data, success);
}

// --- service

WinAPIService::WinAPIService(QObject* parent, Platform::IcmpEcho::Method method)
    : IService(parent), handle(Platform::IcmpEcho::open(method))
{
    if (!handle->isValid())
        qWarning().noquote() << "Error: ICMP Ping will not work:" << handle->errorString();
    else
        qDebug().noquote() << "Initialized ICMP Ping Service using a" << handle->methodName() + ".";
}

WinAPIService::~WinAPIService()
{
    // Echoes still in flight end at once instead of running out their timeouts.
    handle->cancelAll();
}

void WinAPIService::setPacing(int count, int intervalMs, int timeoutMs)
{
    // Stored for tests started later; a running test keeps the values it was built with.
    this->count = count;
    this->intervalMs = intervalMs;
    this->timeoutMs = timeoutMs;
}

bool WinAPIService::startPing(QUuid testCode, QHostAddress destination, uint16_t identifier)
{
    if (!handle->isValid()) {
        // Sending nothing and reporting total loss would pass a local fault off as a network result.
        qCritical().noquote() << "Error: cannot start ICMP Ping to" << destination.toString() + ":"
                              << handle->errorString();
        return false;
    }
    bool isV4 = false;
    destination.toIPv4Address(&isV4);
    // Destinations that do not convert to IPv4 are refused.
    if (!isV4) {
        qCritical().noquote() << "Error: ICMP Ping needs an IPv4 destination, not" << destination.toString();
        return false;
    }
    // The same (test code, identifier) again: the earlier ping ends (once, as a failure) before it is
    // replaced.
    if (const auto earlier = tests.value(testCode).value(identifier))
        earlier->stopTest();
    // Shared pointers delete later: a test is dropped from inside its own testFinished emission.
    QSharedPointer<WinAPITest> test(
        new WinAPITest(handle, destination, testCode, identifier, count, intervalMs, timeoutMs, 128),
        &QObject::deleteLater);
    tests[testCode].insert(identifier, test);
    connect(test.data(), &WinAPITest::testFinished, this, &WinAPIService::handlePingFinished);
    if (!test->start()) {
        tests.remove(testCode);
        return false;
    }
    return true;
}

int WinAPIService::pendingCount() const
{
    // Counts test codes with a running test, not individual tests; handlePingFinished drops a code
    // once its last test ends.
    return tests.size();
}

void WinAPIService::stopAllTests()
{
    // Each stop removes its entry: stop from a copy.
    QVector<QSharedPointer<WinAPITest>> all;
    for (const auto& byIdentifier : qAsConst(tests))
        for (const auto& test : byIdentifier)
            all.append(test);
    for (const auto& test : qAsConst(all))
        test->stopTest();
}

void WinAPIService::stopTestByCode(QUuid testCode)
{
    for (const auto& byIdentifier : qAsConst(tests)) {
        for (const auto& test : byIdentifier) {
            // keep holds the test alive while stopTest removes it from tests through
            // handlePingFinished. The loop returns at once because the hash it walks has just
            // changed, so only one test with this code is stopped.
            if (test->getTestCode() == testCode) {
                const QSharedPointer<WinAPITest> keep = test;
                keep->stopTest();
                return;
            }
        }
    }
}

void WinAPIService::handlePingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    auto it = tests.find(testCode);
    if (it != tests.end()) {
        // Erasing the emptied code entry keeps pendingCount in step with running tests.
        it->remove(identifier);
        if (it->isEmpty())
            tests.erase(it);
    }
    emit testFinished(testCode, identifier, logData, success);
}

} // namespace ICMPPing
