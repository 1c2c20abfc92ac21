#pragma once

#include "nettests/testbase.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QSet>

#include <cstdint>

class QTimer;
class QUdpSocket;

// How many simultaneous UDP mappings the local NAT keeps: one socket (and local port) per binding,
// each asking the server to answer after a fixed silence.
class NatBindingStress : public TestBase
{
    Q_OBJECT
public:
    NatBindingStress(QUuid testCode, QHostAddress serverAddress, uint16_t identifier, int bindingCount,
                     QObject* parent = nullptr);
    ~NatBindingStress() override;

    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }

    // Silence requested of the server, seconds, and the test's time limit, ms.
    int requestedSilence() const;
    int testDurationMs() const;

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

public slots:
    // An error of the test as a whole (no particular socket).
    void handleSocketError(QAbstractSocket::SocketError error);
    void handleNatBindingStressTestFinished();
    bool isNatBindingStressTestFinished();

private:
    // Each binding's socket reports to these with itself.
    void handleConnected(QUdpSocket* socket);
    void handleNewData(QUdpSocket* socket);
    void sendRequest(QUdpSocket* socket);
    void failSocket(QUdpSocket* socket, QAbstractSocket::SocketError error);
    void finishQueued();

    QUuid testCode;
    QHostAddress serverAddress;
    uint16_t identifier;
    int sendDelay = 0;
    int bindingCount;
    QTimer* testTimer;
    QSet<uint16_t> confirmedPorts;
    QList<QUdpSocket*> sockets;
    bool finishing = false;
};
