#include "support/cloudsim.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

namespace {
constexpr int kStartTimeoutMs = 10000;
constexpr int kControlTimeoutMs = 5000;
} // namespace

CloudSim::CloudSim(QObject* parent) : QObject(parent)
{
    // The simulator's request lines end up in the test output, which helps when a test fails.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

CloudSim::~CloudSim()
{
    // Stopping here keeps a test from leaving the simulator running.
    stop();
}

bool CloudSim::start(quint16 port, const QStringList& extraArguments)
{
    // A second start replaces a simulator that is still running.
    stop();
    const QString program = QStringLiteral(OVRA_BIN_DIR "/ovra-cloudsim");
    QStringList arguments{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                          QString::number(port)};
#ifdef Q_OS_LINUX
    arguments << QStringLiteral("--exit-with-parent");
#endif
    arguments += extraArguments;
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        lastError = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        return false;
    }
    const QRegularExpression listening(
        QStringLiteral("^ovra-cloudsim listening on (https?)://[^/]+:(\\d+)/"));
    QDeadlineTimer deadline(kStartTimeoutMs);
    // Lines that do not match are skipped. Waiting in slices of at most 200 ms, and at least 1 ms,
    // lets an exited process be noticed before the deadline.
    while (!deadline.hasExpired()) {
        if (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            const auto m = listening.match(line);
            if (m.hasMatch()) {
                scheme = m.captured(1);
                listenPort = quint16(m.captured(2).toUInt());
                return true;
            }
            continue;
        }
        if (process.state() != QProcess::Running)
            break;
        process.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(200, deadline.remainingTime()))));
    }
    // The message tells a silent but running simulator apart from one that exited.
    lastError =
        process.state() == QProcess::Running
            ? QStringLiteral("ovra-cloudsim did not report listening within %1 ms").arg(kStartTimeoutMs)
            : QStringLiteral("ovra-cloudsim exited with code %1 (reason on stderr)").arg(process.exitCode());
    stop();
    return false;
}

void CloudSim::stop()
{
    // terminate first, then kill if it has not finished within 3 s.
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    // A zero port makes isRunning false, so control refuses until the next successful start.
    listenPort = 0;
}

bool CloudSim::isRunning() const
{
    return process.state() == QProcess::Running && listenPort != 0;
}

QUrl CloudSim::root() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(listenPort));
}

QString CloudSim::apiBase() const
{
    return root().toString() + QStringLiteral("viredudo/v2/");
}

QString CloudSim::ingesterBase() const
{
    return root().toString() + QStringLiteral("viredudo/");
}

QString CloudSim::killSwitchBase() const
{
    return root().toString() + QStringLiteral("vykkillswitch/");
}

QProcessEnvironment CloudSim::agentEnvironment() const
{
    // A copy of this process's environment with the three URLs added; the result ingester and the
    // hashmap both point to the ingester base.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIREDUDO_API_URL"), apiBase());
    env.insert(QStringLiteral("VIREDUDO_RESULT_INGESTER_URL"), ingesterBase());
    env.insert(QStringLiteral("VIREDUDO_SYSCODE_HASHMAP_URL"), ingesterBase());
    return env;
}

void CloudSim::exportEnvironment() const
{
    // Sets the variables in this process, so code reading them here and processes started later
    // see the simulator.
    qputenv("VIREDUDO_API_URL", apiBase().toUtf8());
    qputenv("VIREDUDO_RESULT_INGESTER_URL", ingesterBase().toUtf8());
    qputenv("VIREDUDO_SYSCODE_HASHMAP_URL", ingesterBase().toUtf8());
}

CloudSim::Reply CloudSim::control(const QByteArray& method, const QString& path, const QByteArray& body)
{
    Reply reply;
    if (!isRunning()) {
        reply.error = QStringLiteral("ovra-cloudsim is not running");
        lastError = reply.error;
        return reply;
    }
    // Control requests go only to a plain HTTP simulator.
    if (scheme != QLatin1String("http")) {
        reply.error = QStringLiteral("the control routes of an HTTPS simulator are not reached from here; "
                                     "read its --record file instead");
        lastError = reply.error;
        return reply;
    }
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, listenPort);
    // The deadline starts before connecting, so time spent connecting is taken from the time left
    // to read the answer.
    QDeadlineTimer deadline(kControlTimeoutMs);
    if (!socket.waitForConnected(kControlTimeoutMs)) {
        reply.error = QStringLiteral("cannot connect to ovra-cloudsim: %1").arg(socket.errorString());
        lastError = reply.error;
        return reply;
    }
    // Content-Length is sent even for an empty body; Connection: close makes the simulator close
    // the socket, which ends the read loop.
    QByteArray request = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    request +=
        "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    socket.write(request);
    QByteArray raw;
    // Reads until the peer disconnects or the deadline passes; the readAll after the loop takes
    // data that arrived with the close.
    while (!deadline.hasExpired()) {
        if (socket.bytesAvailable() > 0) {
            raw += socket.readAll();
            continue;
        }
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    raw += socket.readAll();
    const int headEnd = raw.indexOf("\r\n\r\n");
    // "HTTP/1.1 200 OK" splits into at least two parts, and the second, "200", is the status.
    const QList<QByteArray> statusLine = raw.left(raw.indexOf("\r\n")).split(' ');
    if (headEnd < 0 || statusLine.size() < 2) {
        reply.error = QStringLiteral("no complete answer to %1 %2").arg(QString::fromLatin1(method), path);
        lastError = reply.error;
        return reply;
    }
    reply.status = statusLine[1].toInt();
    reply.body = raw.mid(headEnd + 4);
    // A non-200 status is reported as an error, yet status and body are still returned to the
    // caller.
    if (reply.status != 200) {
        reply.error = QStringLiteral("%1 %2 answered %3: %4")
                          .arg(QString::fromLatin1(method), path)
                          .arg(reply.status)
                          .arg(QString::fromUtf8(reply.body).trimmed());
        lastError = reply.error;
        qWarning().noquote() << "CloudSim:" << reply.error;
    }
    return reply;
}

QJsonObject CloudSim::queueRequest(const QJsonObject& item, bool fillDefaults)
{
    // The raw query asks the simulator not to fill in defaults. The result is the first entry of
    // the "queued" array, or an empty object when the answer has none or is not JSON.
    const Reply r = control(
        "POST", fillDefaults ? QStringLiteral("/_sim/requests") : QStringLiteral("/_sim/requests?raw=1"),
        QJsonDocument(item).toJson(QJsonDocument::Compact));
    return QJsonDocument::fromJson(r.body)
        .object()
        .value(QStringLiteral("queued"))
        .toArray()
        .at(0)
        .toObject();
}

bool CloudSim::clearRequests()
{
    return control("DELETE", QStringLiteral("/_sim/requests")).status == 200;
}

bool CloudSim::setTargets(const QJsonArray& targets)
{
    return control("POST", QStringLiteral("/_sim/targets"),
                   QJsonDocument(targets).toJson(QJsonDocument::Compact))
               .status == 200;
}

bool CloudSim::engageKillSwitch(const QString& name)
{
    return control("PUT", QStringLiteral("/_sim/killswitch/") + name).status == 200;
}

bool CloudSim::releaseKillSwitch(const QString& name)
{
    return control("DELETE", QStringLiteral("/_sim/killswitch/") + name).status == 200;
}

bool CloudSim::setBehaviour(const QJsonObject& behaviour)
{
    return control("POST", QStringLiteral("/_sim/behaviour"),
                   QJsonDocument(behaviour).toJson(QJsonDocument::Compact))
               .status == 200;
}

QJsonArray CloudSim::log()
{
    return QJsonDocument::fromJson(control("GET", QStringLiteral("/_sim/log")).body).array();
}

bool CloudSim::clearLog()
{
    return control("DELETE", QStringLiteral("/_sim/log")).status == 200;
}

QJsonArray CloudSim::waitForLog(const std::function<bool(const QJsonObject&)>& predicate, int timeoutMs)
{
    // Returns as soon as one poll finds any match, possibly several entries, or when the deadline
    // passes or the simulator stops.
    QDeadlineTimer deadline(timeoutMs);
    QJsonArray matching;
    qint64 lastSeq = 0;
    for (;;) {
        // After the first look only newer entries are fetched, so a long log is not sent again and again.
        const QJsonArray entries =
            QJsonDocument::fromJson(control("GET", QStringLiteral("/_sim/log?since=%1").arg(lastSeq)).body)
                .array();
        for (const QJsonValue& v : entries) {
            const QJsonObject entry = v.toObject();
            // lastSeq holds the highest seq seen, the starting point for the next poll.
            lastSeq = qMax(lastSeq, qint64(entry.value(QLatin1String("seq")).toDouble()));
            if (predicate(entry))
                matching.append(entry);
        }
        if (!matching.isEmpty() || deadline.hasExpired() || !isRunning())
            return matching;
        // Waiting in a local event loop of at most 50 ms lets the test's other objects keep
        // handling their events between polls.
        QEventLoop loop;
        QTimer::singleShot(int(qMin<qint64>(50, qMax<qint64>(1, deadline.remainingTime()))), &loop,
                           &QEventLoop::quit);
        loop.exec();
    }
}

QJsonObject CloudSim::waitForRequest(const QString& method, const QString& pathPart, int timeoutMs)
{
    const QJsonArray found = waitForLog(
        [&](const QJsonObject& e) {
            // Entries answered with 401 are not counted, so a refused attempt does not satisfy the
            // wait; the first remaining match is returned.
            return e.value(QLatin1String("method")).toString() == method &&
                   e.value(QLatin1String("path")).toString().contains(pathPart) &&
                   e.value(QLatin1String("status")).toInt() != 401;
        },
        timeoutMs);
    return found.isEmpty() ? QJsonObject() : found.first().toObject();
}

QJsonDocument CloudSim::bodyJson(const QJsonObject& entry)
{
    // The entry holds the body as a string; text that is not JSON gives a null document.
    return QJsonDocument::fromJson(entry.value(QLatin1String("body")).toString().toUtf8());
}
