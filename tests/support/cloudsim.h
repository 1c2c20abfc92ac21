#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <functional>

// Runs ovra-cloudsim from OVRA_BIN_DIR on loopback and steers it through its /_sim/ control routes.
// Control calls are synchronous (a short blocking loopback exchange); waitForLog spins the event loop.
class CloudSim : public QObject
{
    Q_OBJECT
public:
    struct Reply
    {
        int status = 0; // 0: no HTTP answer
        QByteArray body;
        QString error;
    };

    explicit CloudSim(QObject* parent = nullptr);
    ~CloudSim() override;

    // Starts the simulator on 127.0.0.1:port (0 = any free port); waits at most 10 s for it to listen.
    bool start(quint16 port = 0, const QStringList& extraArguments = {});
    void stop();
    bool isRunning() const;
    QString errorString() const { return lastError; }

    quint16 port() const { return listenPort; }
    // http://127.0.0.1:PORT/, or https:// when started with --tls-cert and --tls-key (the control
    // calls below need plain HTTP).
    QUrl root() const;
    QString apiBase() const;        // root + "viredudo/v2/"
    QString ingesterBase() const;   // root + "viredudo/"
    QString killSwitchBase() const; // root + "vykkillswitch/"
    // Environment with VIREDUDO_API_URL, VIREDUDO_RESULT_INGESTER_URL and VIREDUDO_SYSCODE_HASHMAP_URL
    // pointing here, for an agent started as a process; exportEnvironment sets them in this process.
    QProcessEnvironment agentEnvironment() const;
    void exportEnvironment() const;

    // Queues a command-request item for every probe; missing fields are filled (id, testCode, dates,
    // IMMEDIATE, REQUESTED, period 0) unless fillDefaults is false. Returns the item as queued.
    QJsonObject queueRequest(const QJsonObject& item, bool fillDefaults = true);
    bool clearRequests();
    bool setTargets(const QJsonArray& targets);
    bool engageKillSwitch(const QString& name);
    bool releaseKillSwitch(const QString& name);
    // {"match","challenge","status","stall_ms","body","oversized_bytes","content","drop","count"}; {} resets.
    bool setBehaviour(const QJsonObject& behaviour);
    // Every cloud request in arrival order, 401 challenges included (an access manager's first request
    // to a route is challenged, later ones carry credentials): {"seq", "time", "method", "path" (decoded,
    // no query), "target" (as sent), "query", "headers" (lower-case names), "body" (text), "body_bytes",
    // "status" (answered; 0 = dropped), "authorized", "peer", "peer_port", "note" (optional)}.
    QJsonArray log();
    bool clearLog();
    // Polls the log until some entries satisfy predicate; returns them (empty on time-out).
    QJsonArray waitForLog(const std::function<bool(const QJsonObject&)>& predicate, int timeoutMs);

    // First entry with this method whose path contains pathPart and that was not answered with 401;
    // an empty object on time-out.
    QJsonObject waitForRequest(const QString& method, const QString& pathPart, int timeoutMs);
    // The recorded request body of a log entry, parsed as JSON.
    static QJsonDocument bodyJson(const QJsonObject& entry);

    // One control exchange, e.g. control("GET", "/_sim/state").
    Reply control(const QByteArray& method, const QString& path, const QByteArray& body = QByteArray());

private:
    QProcess process;
    quint16 listenPort = 0;
    QString scheme = QStringLiteral("http");
    QString lastError;
};
