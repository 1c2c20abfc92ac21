#pragma once

#include "nettests/testbase.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QUdpSocket>

#include <cstdint>

class QTimer;

// How long an idle UDP mapping through the local NAT survives: the server answers after a requested
// silence; the silence doubles up to the maximum until an answer is missing, then bisects.
class NatBindingTimeout : public TestBase
{
    Q_OBJECT
public:
    NatBindingTimeout(QUuid testCode, QHostAddress serverAddress, uint16_t identifier, int maximumInterval,
                      QObject* parent = nullptr);
    ~NatBindingTimeout() override;

    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }
    // Time from the first copy of each answered interval's burst to its answer, in microseconds.
    QMap<quint16, qint64> responseTimesUs() const { return responseTimes; }

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

public slots:
    void handleConnected();
    void handleNewData();
    void handleIntervalTimeout();
    void handleSocketError(QAbstractSocket::SocketError error);
    void sendNextTestIntervalRequest();
    void handleNatBindingTimeoutTestFinished();
    bool isNatBindingTimeoutTestFinished();

private:
    void startBurst();
    void finishQueued();

    QUuid testCode;
    QHostAddress serverAddress;
    uint16_t identifier;
    QUdpSocket socket;
    QTimer* responseTimer;
    QElapsedTimer elapsed;
    int currentInterval = 0;
    int upperBound = 2147483647;
    int lowerBound = 0;
    int result = 0;
    int maximumInterval;
    QSet<uint16_t> answeredIntervals;
    // Counts bursts so that copies scheduled for an earlier burst are not sent after a newer one began.
    int burst = 0;
    // Copies of the current burst written so far; the clock runs from the first.
    int copiesSent = 0;
    QMap<quint16, qint64> responseTimes;
    bool finishing = false;
};
