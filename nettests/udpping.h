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

// One numbered UDP ping probe and its round-trip time.
class UDPPingProbe : public QObject
{
public:
    explicit UDPPingProbe(uint16_t sequence, QObject* parent = nullptr);
    void start();
    void markAnswered();
    qint64 roundTripTime() const { return rtt; }
    uint16_t sequence() const { return seq; }

private:
    QElapsedTimer timer;
    qint64 rtt = -1;
    uint16_t seq;
};

struct UDPPingStats
{
    float average = 0.0f;
    float stddev = 0.0f;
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
    // Each probe's round-trip time in ms, in sequence order; -1 for a probe that got no echo.
    QVector<qint64> roundTripTimes() const;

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
    UDPPingStats computeStats() const;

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
