#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <functional>

class QUdpSocket;

// What the SIP service makes of one datagram.
struct SipAnswer
{
    // Why the datagram gets no answer (a drop-counter name); null when it is answered.
    const char* ignored = nullptr;
    // "SIP/2.0 101" carrying the INVITE as it arrived, "SIP/2.0 102" carrying the 200 OK as it
    // is sent, and that 200 OK, in sending order.
    QList<QByteArray> replies;
};

// The test-server side of SIP ALG detection: each INVITE is answered with three datagrams that
// let the client compare what it sent with what arrived, in both directions. Nothing else is
// answered; no dialog state is kept.
class SipService : public QObject
{
    Q_OBJECT
public:
    // RFC 3261 keeps requests over UDP below 1300 bytes; anything longer is not a client of ours.
    static constexpr int maxDatagram = 1300;
    // The answer carries the INVITE and the 200 OK in base64 besides the 200 OK itself: about 4.4
    // times the agent's INVITE in bytes. A much shorter INVITE would make a far larger multiple
    // towards a forged source, and is not answered.
    static constexpr int maxAnswerFactor = 6;
    // Answers per client address: a burst, then a steady rate, so a forged source receives little.
    static constexpr double answerBurst = 20;
    static constexpr double answersPerSecond = 5;
    static constexpr int maxTrackedAddresses = 4096;

    using Send = std::function<void(QUdpSocket*, const QHostAddress&, quint16, const QByteArray&)>;
    using NoteDropped = std::function<void(const char*)>;
    using MayLog = std::function<bool(const char*)>;

    // Replies go out through send (the reflector's impairments); ignored input is counted
    // through noteDropped; mayLog says whether one more line about an INVITE may be written.
    SipService(Send send, NoteDropped noteDropped, MayLog mayLog, QObject* parent = nullptr);

    bool bind(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;

    // The answer to datagram from source:sourcePort, received on local:localPort.
    static SipAnswer answer(const QByteArray& datagram, const QHostAddress& source, quint16 sourcePort,
                            const QHostAddress& local, quint16 localPort);

private:
    struct Bucket
    {
        double tokens = answerBurst;
        qint64 atMs = 0;
    };

    void readDatagrams();
    bool takeAnswer(const QHostAddress& peer);

    Send send;
    NoteDropped noteDropped;
    MayLog mayLog;
    QUdpSocket* socket = nullptr;
    QHostAddress boundAddress;
    QElapsedTimer clock;
    QHash<QString, Bucket> buckets;
};
