#pragma once

#include "nettests/testbase.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QUuid>

class QTimer;
class QUdpSocket;

// What one datagram from the server tells the test.
struct SipReply
{
    enum class Kind { Unusable, ReceivedInvite, SentOk, ArrivedOk };
    Kind kind = Kind::Unusable;
    // The INVITE as it arrived (101, decoded), the 200 OK as sent (102, decoded) or the 200 OK
    // as it arrived.
    QString text;
};

// Detects a SIP application-level gateway on the path to a test server. One INVITE goes to the
// server, which answers with the INVITE as it arrived (101, base64), the 200 OK as it sent it
// (102, base64) and that 200 OK itself; any difference between a message as sent and as it
// arrived was made on the way.
class SipAlg : public TestBase
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 5060;
    static constexpr int timeoutMs = 5000;

    SipAlg(QUuid testCode, QHostAddress serverAddress, QUuid branchID, QObject* parent = nullptr);
    // The agent always talks to defaultPort; tests point it at a peer on a free port.
    SipAlg(QUuid testCode, QHostAddress serverAddress, QUuid branchID, quint16 serverPort,
           QObject* parent = nullptr);

    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }
    QUuid getBranchID() const { return branchID; }

    // The decimal numbers the INVITE carries: the Via branch (after "z9hG4bK") and the Call-ID.
    static uint branchHash(const QUuid& branchID);
    static uint callHash(const QUuid& testCode);
    // The INVITE as it goes on the wire. server/local are addresses as text; sessionTime and
    // sessionVersion fill the SDP origin line.
    static QString buildInvite(const QString& server, quint16 serverPort, const QString& local,
                               quint16 localPort, uint branch, uint call, qint64 sessionTime,
                               qint64 sessionVersion);
    // Reads one datagram from the server; a 200 OK counts only with the branch of our INVITE.
    static SipReply parseReply(const QByteArray& datagram, uint branch);

signals:
    void testFinished(QUuid testCode, QUuid branchID, QJsonObject data, bool success);

public slots:
    void handleNewData();
    void handleSocketError(QAbstractSocket::SocketError e);
    void handleSipAlgTestFinished();
    bool isSipAlgTestFinished();

private:
    void sendInvite();
    void takeReply(const QByteArray& datagram);
    QJsonObject result() const;
    void logComparison() const;

    QUuid testCode;
    QHostAddress serverAddress;
    quint16 serverPort;
    QUuid branchID;
    QTimer* timer;
    QUdpSocket* socket = nullptr;
    bool inviteSent = false;
    QString sentInvite;
    QString seenInvite;
    QString sentOk;
    QString arrivedOk;
};
