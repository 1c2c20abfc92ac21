#pragma once

#include "nettests/testbase.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QUdpSocket>
#include <QVector>

#include <cstdint>

class QTimer;

// One numbered UDP ping probe and its round-trip time in microseconds.
class UDPPingProbe : public QObject
{
public:
    explicit UDPPingProbe(uint16_t sequence, QObject* parent = nullptr);
    // Starts the clock: called immediately before the datagram is written, so that a stall
    // between the two lengthens the round trip instead of shortening it.
    void start();
    void markAnswered();
    qint64 roundTripTimeUs() const { return rttUs; }
    uint16_t sequence() const { return seq; }

private:
    QElapsedTimer timer;
    qint64 rttUs = -1;
    uint16_t seq;
};

// Averages in ms with the microsecond fraction; minimum and maximum in whole ms (rounded), as the
// result gives them.
struct UDPPingStats
{
    double average = 0.0;
    double stddev = 0.0;
    qint32 minimum = 2147483647;
    qint32 maximum = -2147483647 - 1;
    int lost = 0;
};

// Round-trip time and loss over UDP: a train of numbered 6-byte probes to an echo service.
class UDPPing : public TestBase
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 5061;

    UDPPing(QUuid testCode, QHostAddress serverAddress, quint16 serverPort, int probeCount,
            int probeIntervalMs, uint16_t identifier, int timeoutMs, QObject* parent = nullptr);
    ~UDPPing() override;

    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }
    // Each probe's round-trip time in microseconds, in sequence order; -1 for a probe that got no echo.
    QVector<qint64> roundTripTimesUs() const;
    // The statistics of the result from round-trip times in microseconds (-1: lost).
    static UDPPingStats statistics(const QVector<qint64>& roundTripTimesUs);

    // An echoed probe: 6 bytes, identifier then sequence, little-endian. False for any other size.
    static bool parseEcho(const char* data, qint64 size, quint16* identifier, quint32* sequence);

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

public slots:
    void handleConnected();
    void handleNewData();
    void handleSocketError(QAbstractSocket::SocketError error);
    void handleUDPPingFinished();
    bool isUDPPingFinished();

private slots:
    void sendUDPPingProbe();

private:
    QUdpSocket socket;
    QList<QSharedPointer<UDPPingProbe>> probes;
    QUuid testCode;
    QHostAddress serverAddress;
    quint16 serverPort;
    QTimer* intervalTimer;
    QTimer* timeoutTimer;
    int probeCount;
    int probeInterval;
    uint16_t identifier;
};
