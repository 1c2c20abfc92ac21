#pragma once

#include "nettests/testbase.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <cstdint>

class QTcpSocket;
class QTimer;

// Can a TCP connection to host:port be opened within 5 seconds? Connects, closes at once,
// and reports "SUCCESS" or "ERROR"; a refused or timed-out connection is still a completed test.
class TCP : public TestBase
{
    Q_OBJECT
public:
    static constexpr int timeLimitMs = 5000;

    TCP(QUuid testCode, QHostInfo destination, uint16_t port, QObject* parent = nullptr);
    ~TCP() override;

    // Always true: every outcome, even a failed look-up, is reported through testFinished.
    bool startTest();

    QUuid getTestCode() const override { return testCode; }
    // Microseconds from just before the connection attempt to its establishment; -1 until then.
    qint64 connectMicroseconds() const { return connectUs; }

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

public slots:
    void stopTest() override;
    void handleConnected();
    void handleSocketError(QAbstractSocket::SocketError error);
    void handleTimeout();
    void handleTCPFinished();

private:
    QJsonObject buildResult() const;

    QUuid testCode;
    QHostInfo destination;
    uint16_t port;
    QTimer* timer;
    QTcpSocket* socket;
    QString status;
    bool stopped = false;
    QElapsedTimer connectClock;
    qint64 connectUs = -1;
};
