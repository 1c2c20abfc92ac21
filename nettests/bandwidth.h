#pragma once

#include "nettests/testbase.h"
#include "platform/streamsocket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QMetaObject>
#include <QUuid>

#include <cstdint>
#include <map>

class QSocketNotifier;
class QTimer;

enum class BandwidthPhase { Up = 0, Down = 1, Simultaneous = 2 };

// The 16-byte control message, both ways: four unsigned 32-bit fields, big-endian.
struct BandwidthMessage
{
    static constexpr int size = 16;
    static constexpr quint32 requestMagic = 0x52455155; // "REQU"
    static constexpr quint32 acceptMagic = 0x41434345;  // "ACCE"

    quint32 magic = 0;
    quint32 upstreamRate = 0;   // bits per second; in an answer, non-zero means "send"
    quint32 downstreamRate = 0; // bits per second
    quint32 duration = 0;       // seconds; in an answer, the phase duration granted

    QByteArray toBytes() const;
    static BandwidthMessage fromBytes(const char* data);
};

// What the server's answer grants a phase.
struct BandwidthGrant
{
    bool accepted = false;
    qint64 durationMs = 0; // the phase's length
    bool upstream = false; // whether the agent sends
};

// TCP throughput against a bandwidth server in three phases (up, down, both at once), each on its
// own connection: pushes data at the target rate in 20 ms ticks and/or drains what the server
// pushes, sampling the rate once a second. Drives the system's non-blocking sockets directly.
class Bandwidth : public TestBase
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 5970;
    static constexpr int testTimeLimitMs = 105000;
    static constexpr int requestedDurationS = 30;
    static constexpr int sendBlockSize = 250000;
    static constexpr int chunkSize = 2500;
    static constexpr int receiveLowWater = 32 * 1024;
    static constexpr int sendIntervalMs = 20;
    static constexpr int minRate = 1000000;
    static constexpr int maxRate = 100000000;

    // rate in bits per second, clamped to minRate..maxRate. port: the server's, 5970 unless a test
    // runs the server elsewhere.
    Bandwidth(QUuid testCode, QHostAddress serverAddress, int rate, QObject* parent = nullptr,
              quint16 port = defaultPort);
    ~Bandwidth() override;

    // Always true: every outcome is reported through testFinished.
    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }

    int rate() const { return bitsPerSecond; }
    // The block every chunk is sent from: sendBlockSize bytes of 0xDD, shared by all instances.
    static const char* sendBlock();
    // Reads the server's 16-byte answer (BandwidthMessage::size bytes at data).
    static BandwidthGrant readAnswer(const char* data);

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

public slots:
    void runPhase(BandwidthPhase phase);
    void connectToTestServer();
    void handleConnected(int fd);
    void handleControlData(int fd);
    void handleBandwidthData(int fd);
    void sendDataChunk();
    void handlePhaseFinished();
    void handleBandwidthFinished(bool success);
    void handleBandwidthFinished();
    void handleBandwidthTimeout();

private:
    struct PhaseRecord
    {
        qint64 downstreamBytes = 0;
        quint32 downstreamMin = 0xFFFFFFFF;
        quint32 downstreamMax = 0;
        qint64 upstreamBytes = 0;
        quint32 upstreamMin = 0xFFFFFFFF;
        quint32 upstreamMax = 0;
        qint64 grantedMs = 0; // the phase timer's interval
        qint64 ranMs = -1;    // acceptance to the phase's end; -1 while it runs
    };

    PhaseRecord& record() { return phaseStatistics[phase]; }
    void clearCounters();
    void closeSocket();
    void endPhaseClock();
    static void takeSample(quint64 bytes, qint64 elapsedMs, quint32* minimum, quint32* maximum);
    QJsonObject buildResult() const;

    QUuid testCode;
    QHostAddress serverAddress;
    quint16 port;
    int bitsPerSecond;
    QTimer* testTimer;
    QTimer* sendTimer;
    QTimer* phaseTimer;
    BandwidthPhase phase = BandwidthPhase::Up;
    StreamSocket::Handle socket = StreamSocket::invalidHandle;
    QSocketNotifier* writeNotifier = nullptr;
    QSocketNotifier* readNotifier = nullptr;
    QMetaObject::Connection readConnection;
    QElapsedTimer upstreamSampleClock;
    QElapsedTimer downstreamSampleClock;
    QElapsedTimer phaseClock; // since the current phase was accepted
    quint64 upstreamBytesSinceSample = 0;
    quint64 downstreamBytesSinceSample = 0;
    std::map<BandwidthPhase, PhaseRecord> phaseStatistics;
    QByteArray answer;        // the control answer as it arrives
    QByteArray receiveBuffer; // allocated once, on the first accepted phase
    bool anyPhaseAccepted = false;
    int reportedDurationS = requestedDurationS;
};
