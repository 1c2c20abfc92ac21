/*
 * Declares the three layers of the ICMP traceroute, which all share one ICMP::Handle passed down
 * from the service. A probe sends one echo at one depth, then runs a reverse look-up of whoever
 * answered. A test owns the probes of one trace, keyed by depth, and decides when the trace is
 * done. A service owns the tests, keyed by destination, and drives them with one repeating timer.
 */
#pragma once

#include "icmp/echoworker.h"
#include "icmp/icmpservices.h"
#include "nettests/testbase.h"

#include <QHostInfo>
#include <QJsonObject>
#include <QMap>
#include <QSharedPointer>
#include <QTimer>

namespace Traceroute {

class WinAPIProbe : public QObject
{
    Q_OBJECT
public:
    WinAPIProbe(ICMP::Handle handle, QHostAddress destination, int depth, int timeout,
                QObject* parent = nullptr);
    ~WinAPIProbe() override;

    void send();
    QHostAddress getNodeAddress() const { return nodeAddress; }
    QString getNodeHostName() const { return nodeHostInfo.hostName(); }
    int getDepth() const { return depth; }
    bool isAttained() const { return attained; }
    // finished is set by either outcome of the echo; attained is set only by a reply.
    bool isFinished() const { return finished; }
    // The reverse look-up of an answering node is still running.
    bool isLookupPending() const { return lookupId >= 0; }
    // Whole milliseconds, rounded to nearest; -1 without answer.
    qint64 getRtt() const { return rttUs < 0 ? -1 : (rttUs + 500) / 1000; }
    qint64 getRttMicroseconds() const { return rttUs; }

signals:
    void probeFinished();
    void lookupFinished();

private slots:
    void nodeHostLookupFinished(QHostInfo host);
    void handleProbeFailed();
    void handleProbeSucceeded(ICMP::EchoWorker::EchoResult result);

private:
    ICMP::Handle handle;
    QHostAddress nodeAddress;
    QHostAddress destination;
    int depth;
    bool attained = false;
    bool finished = false;
    // Microseconds from the echo reply; -1 until one arrives.
    qint64 rttUs = -1;
    QHostInfo nodeHostInfo;
    int timeout;
    // Id returned by QHostInfo::lookupHost while the reverse look-up runs; -1 before it starts and
    // again once it ends.
    int lookupId = -1;
};

class WinAPITest : public TestBase
{
    Q_OBJECT
public:
    WinAPITest(ICMP::Handle handle, QHostAddress destination, int maximumDepth, QUuid testCode,
               int timeout = 3000, QObject* parent = nullptr);

    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }
    QHostAddress getDestination() const { return destination; }

    void sendNextProbe();
    // The result object and the text rendering of the probes as they stand.
    QJsonObject result() const;
    QString renderText() const;

signals:
    void testFinished(QHostAddress destination, bool success);

public slots:
    void handleProbeFinished();
    void handleTimeout();

private:
    void finish(bool success);
    // Depth at which the destination itself answered; 0 while it has not.
    int destinationDepth() const;

    QHostAddress destination;
    int maximumDepth;
    // Deepest depth sent so far; 0 before the first probe.
    int currentDepth = 0;
    QUuid testCode;
    int timeout;
    // Single shot with interval timeout; bounds the wait once the last depth is sent or the
    // destination has answered.
    QTimer finalTimer;
    ICMP::Handle handle;
    // Keyed by depth, so iteration runs from depth 1 upward.
    QMap<int, QSharedPointer<WinAPIProbe>> probes;
};

class WinAPIService : public IService
{
    Q_OBJECT
public:
    explicit WinAPIService(QObject* parent = nullptr,
                           Platform::IcmpEcho::Method method = Platform::IcmpEcho::Method::Automatic);
    ~WinAPIService() override;

    void traceHost(QUuid testCode, QHostAddress destination, int maximumDepth) override;
    int pendingCount() const override;
    void stopAllTests() override;
    void stopTestByCode(QUuid testCode) override;

    bool isUsable() const { return handle->isValid(); }
    QString unusableReason() const { return handle->errorString(); }

public slots:
    void sendProbe();
    // from: the trace that finished; a trace for the same destination started after it is left alone.
    void handleTracerouteFinished(QHostAddress host, bool success, const WinAPITest* from = nullptr);

private:
    // Every 20 ms asks each trace for its next depth; stopped while the table is empty.
    QTimer sendTimer;
    // Keyed by the destination's string form, holding at most one trace per destination.
    QMap<QString, QSharedPointer<WinAPITest>> traces;
    ICMP::Handle handle;
};

} // namespace Traceroute
