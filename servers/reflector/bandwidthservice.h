#pragma once

#include <QCommandLineOption>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QCommandLineParser;
class QTcpServer;
class QTcpSocket;
class QTimer;

struct BandwidthConfig
{
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 5970;
    int durationS = 30;             // phase duration granted to every request
    int maxSessions = 16;           // concurrent granted sessions; more are refused
    quint32 maxRate = 1000000000;   // bits per second, either direction; more is refused
    bool grantUpstream = true;      // false: accept, but grant upstream rate 0
    int closeDownstreamAfterMs = 0; // > 0: close sessions that only push downstream this early
    int graceMs = 5000;             // a session ends at its duration plus this, whatever the client does
    int requestTimeoutMs = 5000;    // a connection must send its request within this
};

// The reflector's command-line options of the bandwidth service.
class BandwidthOptions
{
public:
    BandwidthOptions();
    QList<QCommandLineOption> all() const;
    // False with a one-line reason when a value is out of range.
    bool read(const QCommandLineParser& parser, BandwidthConfig* config, QString* error) const;

private:
    QCommandLineOption port;
    QCommandLineOption duration;
    QCommandLineOption maxSessions;
    QCommandLineOption maxRate;
    QCommandLineOption noUpstream;
    QCommandLineOption closeDownstreamAfter;
};

// Server side of the TCP bandwidth test: each connection sends one 16-byte request (magic "REQU",
// upstream and downstream rate in bits per second, duration), gets a 16-byte answer ("ACCE", or
// "REJE" when over the limits) and then runs for the granted duration: what the client sends is
// drained and counted, and data is pushed at the requested downstream rate, paced.
class BandwidthService : public QObject
{
    Q_OBJECT
public:
    static constexpr quint32 requestMagic = 0x52455155; // "REQU"
    static constexpr quint32 acceptMagic = 0x41434345;  // "ACCE"
    static constexpr quint32 refuseMagic = 0x52454A45;  // "REJE"
    static constexpr int messageSize = 16;

    explicit BandwidthService(const BandwidthConfig& config, QObject* parent = nullptr);
    ~BandwidthService() override;

    bool start(QString* error);
    quint16 port() const;

    // The answer to one request (messageSize bytes) while `running` sessions are granted.
    struct Verdict
    {
        QString refusal; // empty when granted
        quint32 upstreamRate = 0;
        quint32 downstreamRate = 0;
    };
    static Verdict judge(const QByteArray& request, const BandwidthConfig& config, int running);

private:
    struct Session
    {
        int id = 0;
        QString peer;
        QByteArray request;
        bool granted = false;
        bool closing = false;
        quint32 upstreamRate = 0;
        quint32 downstreamRate = 0;
        qint64 acceptedMs = 0;
        qint64 grantedMs = -1;
        qint64 lastPaceUs = 0;
        double allowance = 0.0; // bytes that may be pushed now
        qint64 received = 0;
        qint64 sent = 0;
    };

    void handleNewConnection();
    void handleReadyRead(QTcpSocket* socket);
    void handleRequest(QTcpSocket* socket, Session& session);
    void endSession(QTcpSocket* socket, const char* reason);
    void tick();
    void push(QTcpSocket* socket, Session& session, qint64 nowUs);
    int grantedCount() const;
    qint64 nowMs() const { return clock.elapsed(); }

    BandwidthConfig config;
    QTcpServer* server = nullptr;
    QTimer* paceTimer = nullptr;
    QElapsedTimer clock;
    QHash<QTcpSocket*, Session> sessions;
    int nextId = 1;
    qint64 refused = 0;
};
