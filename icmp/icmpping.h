#pragma once

#include "icmp/echoworker.h"
#include "icmp/icmpservices.h"
#include "nettests/testbase.h"

#include <QHash>
#include <QJsonObject>
#include <QSharedPointer>
#include <QTimer>
#include <QVector>

#include <cstdint>

namespace ICMPPing {

// Round-trip figures in milliseconds, computed from microsecond times.
struct PingStatistics
{
    double avg = 0;
    double stddev = 0;
    qint32 min = 2147483647; // whole milliseconds, rounded to nearest
    qint32 max = -2147483647 - 1;
    int lost = 0;
};

// One echo's outcome as the statistics see it.
struct ProbeOutcome
{
    bool received = false; // the destination's echo reply arrived, whatever its round-trip time
    qint64 rttUs = 0;      // microseconds
};

// Loss and round-trip statistics over the probes in send order; a reply under 1 ms is a received
// reply.
PingStatistics calculateStatistics(const QVector<ProbeOutcome>& probes, const QHostAddress& destination);
// The result object of a ping to destination.
QJsonObject buildResult(const QVector<ProbeOutcome>& probes, const QHostAddress& destination);

class WinAPIProbe : public QObject
{
    Q_OBJECT
public:
    WinAPIProbe(ICMP::Handle handle, QHostAddress destination, int ttl, int timeout,
                QObject* parent = nullptr);

    void send();
    bool isFinished() const { return finished; }
    ProbeOutcome outcome() const { return {received, rttUs}; }

signals:
    void probeFinished();

private slots:
    void handleProbeFailed();
    void handleProbeSucceeded(ICMP::EchoWorker::EchoResult result);

private:
    ICMP::Handle handle;
    QHostAddress destination;
    int ttl;
    int timeout;
    qint64 rttUs = 0;
    bool finished = false;
    bool received = false;
};

class WinAPITest : public TestBase
{
    Q_OBJECT
public:
    WinAPITest(ICMP::Handle handle, QHostAddress destination, QUuid testCode, uint16_t identifier,
               int count = 150, int intervalMs = 100, int probeTimeoutMs = 5000, int ttl = 128,
               QObject* parent = nullptr);
    ~WinAPITest() override;

    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }
    uint16_t getIdentifier() const { return identifier; }

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

public slots:
    void sendPingProbe();
    void handleProbeFinished();
    void handleTimeout();

private:
    QJsonObject result() const;
    void finish(const QJsonObject& data, bool success);

    QVector<QSharedPointer<WinAPIProbe>> probes;
    ICMP::Handle handle;
    QHostAddress destination;
    int count;
    QTimer sendTimer;
    QTimer finalTimer;
    int probeTimeout;
    int ttl;
    QUuid testCode;
    uint16_t identifier;
};

class WinAPIService : public IService
{
    Q_OBJECT
public:
    explicit WinAPIService(QObject* parent = nullptr,
                           Platform::IcmpEcho::Method method = Platform::IcmpEcho::Method::Automatic);
    ~WinAPIService() override;

    bool startPing(QUuid testCode, QHostAddress destination, uint16_t identifier) override;
    int pendingCount() const override;
    void stopAllTests() override;
    void stopTestByCode(QUuid testCode) override;

    bool isUsable() const { return handle->isValid(); }
    QString unusableReason() const { return handle->errorString(); }
    // Test pacing; the agent always uses 150 echoes 100 ms apart with a 5000 ms wait.
    void setPacing(int count, int intervalMs, int timeoutMs);

public slots:
    void handlePingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);

private:
    ICMP::Handle handle;
    QHash<QUuid, QHash<uint16_t, QSharedPointer<WinAPITest>>> tests;
    int count = 150;
    int intervalMs = 100;
    int timeoutMs = 5000;
};

} // namespace ICMPPing
