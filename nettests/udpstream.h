#pragma once

#include "nettests/testbase.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedPointer>

#include <cstdint>

class QTimer;
class QUdpSocket;

// Every datagram of the stream protocol, both directions: 172 bytes, little-endian.
struct StreamPacket
{
    static constexpr int size = 172;
    static constexpr quint16 magicValue = 0x2222;
    enum Type : quint16 { Stream = 30, Control = 31, Report = 32 };

    quint16 magic = magicValue;
    quint16 sequence = 0;
    quint16 type = 0;
    qint32 upstreamReceived = 0;
    quint32 upstreamJitterUs = 0;
    qint64 clientTimestamp = 0;
    qint64 serverTimestamp = 0;
    qint32 upstreamLatencyUs = 0;

    QByteArray toBytes() const;
    static StreamPacket fromBytes(const char* data);
};

// later - earlier in ms when the two clocks are within maxClockOffsetMs of each other. Timestamps
// from the network are untrusted: checked before subtracting, so no value can overflow.
bool streamClockDifference(qint64 later, qint64 earlier, qint64* difference);
Q_DECLARE_METATYPE(StreamPacket)

// One channel of the stream: its socket, what the server reported and what arrived downstream.
class UdpStreamInfo : public QObject
{
    Q_OBJECT
public:
    static constexpr int packetsPerChannel = 1000;
    // A server timestamp further than this from the receive time (a clock set wrong, a forged
    // packet) says nothing about the delay: such a packet counts as received but not in the latency.
    static constexpr qint64 maxClockOffsetMs = 30 * 60 * 1000;

    // How long a channel whose downstream has gaps waits, after the last packet the server was due
    // to send, for packets still on their way (overtaken ones, or the last one itself) before its
    // downstream counts as over.
    static constexpr qint64 downstreamQuietMs = 500;

    explicit UdpStreamInfo(QObject* parent = nullptr);

    QUdpSocket* socket;
    double upstreamJitter;  // ms
    double upstreamLatency; // ms
    int upstreamReceived = 0;
    int packetsSent = 0;
    // sequence -> (server timestamp in ms, client receive timestamp in microseconds), both since
    // the epoch
    QMap<uint16_t, QPair<qint64, qint64>> packetLog;
    QElapsedTimer paceTimer;
    // The highest downstream sequence seen and when it arrived (pace timer, ms); -1: none yet.
    int highestSequence = -1;
    qint64 highestArrivalMs = 0;

    // Binds the socket and from then on talks to address:port only; emits connected when ready.
    void open(const QHostAddress& address, quint16 port);
    qint64 send(const QByteArray& datagram);
    // One datagram from the peer (others are dropped); -2 when none is waiting.
    qint64 receive(char* buffer, qint64 maxSize);

    // Everything the server sent has arrived, or its last packet is overdue by downstreamQuietMs
    // and nothing is waiting unread.
    bool downstreamOver() const;
    bool isComplete() const;
    int downstreamReceived() const;
    int upstreamReceivedClamped() const;
    double downstreamJitter() const;
    double downstreamLatency() const;
    double roundTripTime() const;

    // One datagram read from this channel's socket at receivedAtUs (microseconds since the epoch):
    // a report or a downstream packet updates the channel. True when it is a control packet to send
    // back.
    bool takeDatagram(const char* data, qint64 size, qint64 receivedAtUs);
    // The system clock in microseconds since the epoch, the clock both ends stamp with.
    static qint64 nowUs();

signals:
    void connected();
    void readyRead();
    void error(QAbstractSocket::SocketError error);

public slots:
    void logPacket(int seq, qlonglong clientReceivedTimestamp, qlonglong pktTimestamp);

private:
    QHostAddress peerAddress;
    quint16 peerPort = 0;
};

// In ms with the microsecond fraction, and loss ratios.
struct UDPStreamStats
{
    double upstreamJitter = 0.0;
    double upstreamLoss = 0.0;
    double downstreamJitter = 0.0;
    double downstreamLoss = 0.0;
    double rttAverage = 0.0;
};

// Jitter, loss and round-trip time over 1 to 25 parallel UDP channels against a stream server.
class UdpStream : public TestBase
{
    Q_OBJECT
public:
    static constexpr quint16 serverPort = 10011;
    static constexpr int maxChannels = 25;

    UdpStream(QUuid testCode, QHostAddress serverAddress, uint16_t identifier, int channelCount,
              QObject* parent = nullptr);
    ~UdpStream() override;

    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }
    // How often the test looks for channels whose stream has gone quiet.
    static constexpr int completionCheckMs = 50;
    // The channels with their sockets and packet logs, for a caller that compares them with the
    // server's own view of the same packets.
    const QList<QSharedPointer<UdpStreamInfo>>& streamChannels() const { return channels; }

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

public slots:
    void handleConnected();
    void sendReadyPackets();
    void sendUDPStreamPacket(UdpStreamInfo* pStream);
    void sendUDPControlPacket(StreamPacket p, QUdpSocket* pSock);
    void handleUDPStreamPacket();
    void handleSocketError(QAbstractSocket::SocketError error);
    bool isUDPStreamFinished();
    void handleUDPStreamFinished();
    void fillStats(UDPStreamStats& stats);

private:
    void queueFinishIfDone();

    QUuid testCode;
    QHostAddress serverAddress;
    uint16_t identifier;
    int channelCount;
    QTimer* testTimer;
    QTimer* sendTimer;
    // Notices channels whose downstream ended by silence rather than by a packet.
    QTimer* completionTimer;
    QList<QSharedPointer<UdpStreamInfo>> channels;
    bool finishQueued = false;
};
