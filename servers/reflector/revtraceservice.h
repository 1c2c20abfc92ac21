#pragma once

#include "platform/icmpecho.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>

class QCommandLineParser;
class QTcpServer;
class QTcpSocket;
class QTimer;

struct RevtraceConfig
{
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 10012;
    int maxConnections = 128; // open connections at once; more are closed on arrival
    int probesPerSecond = 100;
    int probeTimeoutMs = 2000;
    int requestTimeoutMs = 5000; // for the 7-byte request to arrive after the connection opens
    bool verbose = false;
};

// The reverse traceroute service: on TCP, each connection asks for one depth (7 bytes: 0x33 0x33,
// depth 1..30, four zero bytes); the server sends one ICMP echo with that TTL towards the
// connection's peer and answers with one 64-byte report laid out like the ICMP answer it got: the
// answerer at offset 12 (source of the IPv4 header), the probe's target at offset 44 (destination
// of the quoted IPv4 header behind the 8-byte ICMP header) and the round-trip time in milliseconds,
// rounded to the nearest, at offset 56 (signed 64-bit, little-endian). Then it closes. A depth that
// gets no answer within the probe timeout gets no report: the connection closes without one.
// Every echo goes through one non-blocking ICMP socket served by the event loop, so a probe waiting
// for its answer holds no thread and delays none of the reflector's other services.
class RevtraceService : public QObject
{
    Q_OBJECT
public:
    static constexpr int maximumDepth = 30;

    // The command-line options of this service, and reading them (false with a reason).
    static QList<QCommandLineOption> options();
    static bool readOptions(const QCommandLineParser& parser, RevtraceConfig* config, QString* error);

    explicit RevtraceService(const RevtraceConfig& config, QObject* parent = nullptr);
    ~RevtraceService() override;

    // Opens the ICMP echo and listens; false with a reason (no privilege for ICMP, port taken).
    bool start(QString* error);
    quint16 port() const;

    // The report for an answer from node to a probe sent from source to target; rttUs in
    // microseconds, carried in whole milliseconds rounded to the nearest.
    static QByteArray report(const QHostAddress& node, const QHostAddress& source, const QHostAddress& target,
                             Platform::IcmpEcho::Status answer, qint64 rttUs);

    // The service's own counts since the start, for the reflector's status line: requests received,
    // reports sent, requests refused (malformed, over a limit, never completed), probes sent and
    // left unanswered, and probes waiting for their answer ("pending"). serviceCounts() is the
    // whole; sessionCounts() one object per client address:port ("service", "peer" and the counts).
    QJsonObject serviceCounts() const;
    QJsonArray sessionCounts() const;

private:
    struct Connection
    {
        QTcpSocket* socket = nullptr;
        QString session; // client address:port, the key of its counts
        QByteArray request;
        qint64 deadlineMs = 0; // on the service's clock
        bool probing = false;
    };

    struct Counts
    {
        qint64 received = 0;
        qint64 sent = 0;
        qint64 refused = 0;
        qint64 probes = 0;
        qint64 unanswered = 0;
        qint64 pending = 0;
    };
    enum class Count { Received, Sent, Refused, Probe, Unanswered, Answered };

    void accept();
    void read(quint64 id);
    void probeDone(quint64 id, const QString& session, const Platform::IcmpEcho::Outcome& outcome,
                   const QHostAddress& source, const QHostAddress& target, int depth);
    void drop(quint64 id, const char* reason);
    void sweep();
    bool takeToken();
    void count(const QString& session, Count what);
    static QJsonObject toJson(const Counts& c);

    RevtraceConfig config;
    QSharedPointer<Platform::IcmpEcho> icmp;
    QTcpServer* server = nullptr;
    QTimer* sweepTimer = nullptr;
    QElapsedTimer clock;
    QHash<quint64, Connection> connections;
    quint64 nextId = 1;
    double tokens = 0;
    qint64 tokensAtMs = 0;
    // Totals for the periodic summary line.
    qint64 probes = 0;
    qint64 reports = 0;
    QHash<QByteArray, qint64> dropped;
    qint64 lastSummaryMs = 0;
    Counts totals;
    QHash<QString, Counts> sessions; // bounded; later clients are summed under "other"
};
