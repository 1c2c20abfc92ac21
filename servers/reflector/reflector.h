#pragma once

#include <QBitArray>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include "timingrecord.h"

#include <functional>
#include <map>
#include <memory>
#include <random>

class QTimer;
class QUdpSocket;
class SipService;

struct ReflectorConfig
{
    QHostAddress address{QHostAddress::LocalHost};
    bool echo = true;
    bool nat = true;
    bool stream = true;
    bool sip = true;
    quint16 echoPort = 5061;
    quint16 natPort = 9989;
    quint16 streamPort = 10011;
    quint16 sipPort = 5060;
    // Impairments on every datagram the reflector sends: fixed delay, uniform extra delay in
    // [0, jitter] and independent loss, all from one seeded generator so a run can be repeated.
    int delayMs = 0;
    int jitterMs = 0;
    double loss = 0.0;
    // Share of arriving upstream stream packets ignored, for an upstream-loss ground truth.
    double upstreamLoss = 0.0;
    quint32 seed = 0;
    // Longest silence a NAT request may ask for; longer requests are refused.
    int natMaxInterval = 600;
    int maxSessions = 256;
    // Datagrams waiting for their send time (NAT silences, configured delays): in all, per client
    // address, and NAT answers per client address and port. A NAT client keeps at most three
    // answers pending per socket; one socket's flood fills only its own share, and several
    // clients behind one address keep theirs.
    int maxPending = 65536;
    int maxPendingPerAddress = 2048;
    int maxNatPendingPerSource = 16;
    int streamPackets = 1000;
    int streamIntervalMs = 20;
    bool verbose = false;
    // File for the reflector's own send and arrival times (TimingRecord); empty: none kept.
    QString recordPath;
};

// One UDP stream channel as the server sees it, keyed by the client's address and port.
struct StreamSession
{
    QHostAddress peer;
    quint16 peerPort = 0;
    qint64 startMs = 0;          // on the reflector's monotonic clock
    qint64 firstUpstreamMs = -1; // on the reflector's monotonic clock
    qint64 lastUpstreamMs = -1;
    int downstreamSent = 0;
    // Upstream measurement: distinct sequences, inter-arrival spread, one-way delay.
    QBitArray seen{65536};
    int received = 0;
    int arrivals = 0; // including repeats
    bool haveLast = false;
    quint16 lastSeq = 0;
    qint64 lastArrivalUs = 0;
    long long jitterN = 0;
    double jitterMean = 0.0;
    double jitterM2 = 0.0;
    long long latencyN = 0;
    double latencyMeanUs = 0.0;
    int reportedReceived = -1;
    int reportsSent = 0;
};

class Reflector : public QObject
{
    Q_OBJECT
public:
    explicit Reflector(const ReflectorConfig& config, QObject* parent = nullptr);

    // Binds every enabled service; false with a reason when one cannot be bound.
    bool start(QString* error);
    quint16 echoPort() const;
    quint16 natPort() const;
    quint16 streamPort() const;
    quint16 sipPort() const;

    // The reflector's own counts since the start, per service ("echo", "nat", "stream") and per
    // session (service and client address:port): datagrams received, sent, dropped by the
    // configured loss ("impaired": on the way out, and upstream stream packets ignored), refused
    // (malformed or over a limit) and still waiting for their delay.
    QJsonObject status() const;

    // Logs the counts of refused input and of log lines held back since the last summary, if any.
    void logSummary();

private slots:
    void readEcho();
    void readNat();
    void readStream();
    void flushPending();
    void tickStreams();
    void housekeeping();

private:
    struct Pending
    {
        QPointer<QUdpSocket> socket;
        QHostAddress peer;
        quint16 port;
        QByteArray payload;
        std::function<void(qint64)> onSent;
        QString natSource; // address:port of a NAT request; empty for other datagrams
    };
    // Called with the send time in microseconds since the epoch, or -1 when the datagram was dropped.
    using SentHook = std::function<void(qint64 sentUs)>;

    // Sends through the impairments, after an extra wait of waitMs (the NAT silence).
    // lossless: exempt from the configured loss (stream hand-shake); natSource: the NAT request's
    // address:port, whose share of pending answers this one takes.
    void send(QUdpSocket* socket, const QHostAddress& peer, quint16 port, const QByteArray& payload,
              qint64 waitMs = 0, SentHook onSent = {}, bool lossless = false,
              const QString& natSource = QString());
    bool makeRoom(qint64 dueUs);
    void unschedule(const Pending& p);
    SentHook echoSentHook(const QHostAddress& peer, quint16 port, const QByteArray& probe, qint64 arrivalUs);
    SentHook streamSentHook(const QString& key, int seq, qint64 stampMs);
    void schedule(qint64 dueUs, Pending pending);
    void armFlushTimer();
    void handleStreamDatagram(const QByteArray& data, const QHostAddress& peer, quint16 port);
    void sendReport(StreamSession& session);
    void noteDropped(const char* reason);
    // False when this kind of line has been logged often enough this second (counted instead).
    bool mayLog(const char* kind);
    quint64 streamCookie(const QHostAddress& peer, quint16 port, qint64 issuedMs) const;
    struct Counts
    {
        qint64 received = 0;
        qint64 sent = 0;
        qint64 impaired = 0;
        qint64 refused = 0;
        qint64 pending = 0;
    };
    enum class Count { Received, Sent, Impaired, Refused, Pending, PendingDone };
    const char* serviceOf(const QUdpSocket* socket) const;
    void count(const char* service, const QHostAddress& peer, quint16 port, Count what);
    qint64 nowMs() const { return clock.elapsed(); }
    qint64 nowUs() const { return clock.nsecsElapsed() / 1000; }

    ReflectorConfig config;
    QUdpSocket* echoSocket = nullptr;
    QUdpSocket* natSocket = nullptr;
    QUdpSocket* streamSocket = nullptr;
    SipService* sipService = nullptr;
    QTimer* flushTimer = nullptr;
    QTimer* streamTimer = nullptr;
    QTimer* housekeepingTimer = nullptr;
    QElapsedTimer clock;
    std::mt19937 rng;
    std::multimap<qint64, Pending> pending; // by due time, microseconds
    QHash<QString, int> pendingPerAddress;
    QHash<QString, int> natPendingPerSource;
    QByteArray cookieSecret;
    QHash<QString, StreamSession> sessions;
    QHash<QByteArray, qint64> droppedCounts;
    QHash<QByteArray, int> linesThisSecond;
    QHash<QByteArray, qint64> linesHeldBack;
    qint64 lineSecond = -1;
    qint64 lastSummaryMs = 0;
    std::unique_ptr<TimingRecord> record;
    QHash<QString, Counts> serviceCounts;
    QHash<QString, Counts> sessionCounts; // bounded; later sessions are summed under "other"
    // Totals for the periodic summary line.
    qint64 echoed = 0;
    qint64 natRequests = 0;
    qint64 sentDatagrams = 0;
    qint64 lostDatagrams = 0;
};
