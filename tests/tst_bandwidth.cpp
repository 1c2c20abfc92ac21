// The bandwidth test against ovra-reflector with short phases, against scripted loopback peers
// for what the reflector would never do, and through ovra-run.
#include "core/commandrequest.h"
#include "core/testrunner.h"
#include "nettests/bandwidth.h"
#include "support/bandwidthwire.h"
#include "support/reflector.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <cmath>

namespace {
// Filled by captureHandler and cleared at the start of each runTest, so an Outcome's log holds
// only the messages of its own run.
QStringList capturedLog;
QtMessageHandler previousHandler = nullptr;

// Records every message, debug ones included, so tests can search the agent's debug output; only
// non-debug messages are passed on to the handler that was installed before, which keeps the
// console quieter.
void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    capturedLog.append(message);
    if (previousHandler && type != QtDebugMsg)
        previousHandler(type, context, message);
}

// The full set of keys a measured result carries: destination, phase length, and min/max/avg for
// each of the four direction-and-phase pairs. Tests check that each key is present and that the
// sizes match, so an extra key fails too.
const QStringList resultKeys = {
    "destination",
    "phase_duration",
    "up_upstream_bandwidth_min",
    "up_upstream_bandwidth_max",
    "up_upstream_bandwidth_avg",
    "down_downstream_bandwidth_min",
    "down_downstream_bandwidth_max",
    "down_downstream_bandwidth_avg",
    "simultaneous_upstream_bandwidth_min",
    "simultaneous_upstream_bandwidth_max",
    "simultaneous_upstream_bandwidth_avg",
    "simultaneous_downstream_bandwidth_min",
    "simultaneous_downstream_bandwidth_max",
    "simultaneous_downstream_bandwidth_avg",
};

// One finished run: what testFinished carried, how often, and what was logged meanwhile.
struct Outcome
{
    // How many times testFinished fired; any count other than 1 means the run finished twice or
    // never did.
    int emissions = 0;
    QJsonObject data;
    bool success = false;
    qint64 elapsedMs = 0;
    QStringList log;

    // One-line dump for failure messages; only the last 1500 characters of the joined log are
    // kept.
    QString describe() const
    {
        return QStringLiteral("emissions %1 success %2 elapsed %3 ms data %4 log [%5]")
            .arg(emissions)
            .arg(success)
            .arg(elapsedMs)
            .arg(QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)),
                 log.join(" | ").right(1500));
    }
};

// Runs one Bandwidth test to completion. Argument 1 of testFinished is taken as the result object
// and argument 2 as the success flag, both from the first emission. elapsedMs is read before the
// extra 300 ms wait, so it measures only how long the run took to finish.
Outcome runTest(const QHostAddress& address, quint16 port, int waitMs, int rate = Bandwidth::maxRate)
{
    Outcome outcome;
    capturedLog.clear();
    Bandwidth test(QUuid::createUuid(), address, rate, nullptr, port);
    QSignalSpy spy(&test, &Bandwidth::testFinished);
    QElapsedTimer timer;
    timer.start();
    test.start();
    // testFinished can already have fired inside start(), for example when the connection fails at
    // once; calling wait then would block for a second emission until waitMs runs out.
    if (spy.isEmpty())
        spy.wait(waitMs);
    outcome.elapsedMs = timer.elapsed();
    // Late timers or notifications must not finish the run twice.
    QTest::qWait(300);
    outcome.emissions = spy.count();
    if (!spy.isEmpty()) {
        outcome.data = spy.first().at(1).toJsonObject();
        outcome.success = spy.first().at(2).toBool();
    }
    outcome.log = capturedLog;
    return outcome;
}

// The reflector's account of one session, from its log.
struct ServerSession
{
    // Each field stays -1 until its log line is seen, so a missing line can be told apart from a
    // logged zero.
    qint64 acceptedAtMs = -1;
    qint64 closingEarlyAtMs = -1;
    qint64 endAtMs = -1;
    qint64 ranMs = -1;
    qint64 received = -1;
    qint64 sent = -1;
};

// Parses the reflector's whole log into sessions keyed by their number. A session is created at
// the first line that names it, so one with only an end line keeps acceptedAtMs at -1. Example:
// "bandwidth session 2: closing early at 1234 ms" sets sessions[2].closingEarlyAtMs to 1234.
QMap<int, ServerSession> serverSessions(const QString& log)
{
    QMap<int, ServerSession> sessions;
    static const QRegularExpression accepted(
        QStringLiteral("bandwidth session (\\d+): accepted, .* at (\\d+) ms"));
    static const QRegularExpression early(
        QStringLiteral("bandwidth session (\\d+): closing early at (\\d+) ms"));
    static const QRegularExpression end(
        QStringLiteral("bandwidth session (\\d+) end: .* at (\\d+) ms, ran (\\d+) ms, received (\\d+) bytes, "
                       "sent (\\d+) bytes"));
    for (const QString& line : log.split('\n')) {
        auto m = accepted.match(line);
        if (m.hasMatch())
            sessions[m.captured(1).toInt()].acceptedAtMs = m.captured(2).toLongLong();
        m = early.match(line);
        if (m.hasMatch())
            sessions[m.captured(1).toInt()].closingEarlyAtMs = m.captured(2).toLongLong();
        m = end.match(line);
        if (m.hasMatch()) {
            ServerSession& s = sessions[m.captured(1).toInt()];
            s.endAtMs = m.captured(2).toLongLong();
            s.ranMs = m.captured(3).toLongLong();
            s.received = m.captured(4).toLongLong();
            s.sent = m.captured(5).toLongLong();
        }
    }
    return sessions;
}

// Waits (bounded) until the reflector has logged the end of `count` granted sessions.
QMap<int, ServerSession> waitForSessionEnds(ReflectorProcess& reflector, int count)
{
    QElapsedTimer timer;
    timer.start();
    QMap<int, ServerSession> sessions;
    // Re-parses the whole log every 50 ms until at least count sessions have an end line or 10 s
    // pass; the last parse is returned even on timeout, so the caller's size checks can report
    // what was seen.
    do {
        sessions = serverSessions(reflector.log());
        int ended = 0;
        for (const ServerSession& s : sessions)
            ended += s.endAtMs >= 0 ? 1 : 0;
        if (ended >= count)
            break;
        QTest::qWait(50);
    } while (timer.elapsed() < 10000);
    return sessions;
}

// Converts a rate in decimal megabits per second over a span into bytes: 8 Mbit/s for 3 s gives 8
// * 3 * 1e6 / 8 = 3,000,000 bytes.
double bytesOf(double megabitsPerSecond, double seconds)
{
    return megabitsPerSecond * seconds * 1000000.0 / 8.0;
}

// A loopback peer that answers each connection as it is told to, and records what arrives first.
class ScriptedPeer : public QObject
{
public:
    // AcceptThenClose grants each 16-byte request and drops the connection 200 ms later;
    // CloseAtOnce closes every connection before reading anything; HalfAnswerThenClose sends only
    // the first 8 bytes of a grant and then disconnects.
    enum class Behaviour { AcceptThenClose, CloseAtOnce, HalfAnswerThenClose };

    explicit ScriptedPeer(Behaviour behaviour) : behaviour(behaviour)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // Takes every pending connection, because one newConnection signal can stand for
            // several. Each socket is parented to the peer, so it is deleted together with the
            // peer.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                socket->setParent(this);
                ++connections;
                if (this->behaviour == Behaviour::CloseAtOnce) {
                    socket->close();
                    continue;
                }
                // The request can arrive in pieces, so answer runs on every readyRead and acts
                // only once 16 bytes are buffered.
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    QList<QByteArray> requests;
    int connections = 0;

private:
    void answer(QTcpSocket* socket)
    {
        // After the grant, anything more from the agent (its upstream traffic) is read and dropped
        // so it does not pile up in the buffer.
        if (socket->property("answered").toBool()) {
            socket->readAll();
            return;
        }
        if (socket->bytesAvailable() < 16)
            return;
        socket->setProperty("answered", true);
        requests << socket->read(16);
        if (behaviour == Behaviour::HalfAnswerThenClose) {
            socket->write(BandwidthWire::acceptDown2s.left(8));
            socket->disconnectFromHost();
            return;
        }
        // Granted 2 s, but the peer ends every phase after 200 ms.
        socket->write(requests.size() == 1 ? BandwidthWire::acceptUp2s : BandwidthWire::acceptDown2s);
        // The guard skips the disconnect if the socket has been deleted before the 200 ms pass.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(200, this, [guard] {
            if (guard)
                guard->disconnectFromHost();
        });
    }

    Behaviour behaviour;
    QTcpServer server;
};
} // namespace

class TestBandwidth : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void requestsOnTheWire();
    void againstReflector();
    void refusedByServer();
    void upstreamNotGranted();
    void serverEndsDownPhaseEarly();
    void nothingMeasured_data();
    void nothingMeasured();
    void stopWhileRunning();
    void ovraRun_data();
    void ovraRun();
};

// Registers the project's meta types before any spy is created and installs the capture handler
// for the whole test case; cleanupTestCase puts the previous handler back.
void TestBandwidth::initTestCase()
{
    registerOvraMetaTypes();
    previousHandler = qInstallMessageHandler(captureHandler);
}

void TestBandwidth::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

// The agent opens one connection per phase (up, down, both) and sends a 16-byte request on each,
// in that order. The peer ends every phase after 200 ms, and the run must still succeed.
void TestBandwidth::requestsOnTheWire()
{
    ScriptedPeer peer(ScriptedPeer::Behaviour::AcceptThenClose);
    const Outcome outcome = runTest(QHostAddress::LocalHost, peer.port(), 20000);
    QVERIFY2(outcome.emissions == 1 && outcome.success, qPrintable(outcome.describe()));
    QCOMPARE(peer.connections, 3);
    QCOMPARE(peer.requests.size(), 3);
    QCOMPARE(peer.requests.at(0).toHex(), BandwidthWire::upRequest.toHex());
    QCOMPARE(peer.requests.at(1).toHex(), BandwidthWire::downRequest.toHex());
    QCOMPARE(peer.requests.at(2).toHex(), BandwidthWire::bothRequest.toHex());
    // The answers granted 2 s: the phase duration reported is the one granted.
    QCOMPARE(outcome.data.value("phase_duration").toInt(), 2);
}

// The reflector runs on a loopback address of its own with a system-chosen port and 3 s phases.
// Session numbers 1, 2 and 3 are read as the up, down and simultaneous phases, in the order the
// agent opens them.
void TestBandwidth::againstReflector()
{
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.61", {"--services", "bandwidth", "--bandwidth-port", "0",
                                            "--bandwidth-duration", "3"}),
             qPrintable(reflector.startError()));
    const Outcome outcome = runTest(reflector.address(), reflector.port("bandwidth"), 40000);
    const QMap<int, ServerSession> sessions = waitForSessionEnds(reflector, 3);
    const QString state = outcome.describe() + "\n" + reflector.log().right(3000);
    QVERIFY2(outcome.emissions == 1 && outcome.success, qPrintable(state));
    for (const QString& key : resultKeys)
        QVERIFY2(outcome.data.contains(key), qPrintable(key + " missing: " + state));
    QCOMPARE(outcome.data.size(), resultKeys.size());
    QCOMPARE(outcome.data.value("destination").toString(), QStringLiteral("127.0.0.61"));
    QCOMPARE(outcome.data.value("phase_duration").toInt(), 3);
    // Checked before indexing, because an id missing from the const map reads as a default session
    // whose fields are all -1.
    QVERIFY2(sessions.size() == 3, qPrintable(state));

    // Upstream: every byte the agent counts reached the server (it closes only after draining),
    // and the agent divides by the granted 3 s.
    const double upAvg = outcome.data.value("up_upstream_bandwidth_avg").toDouble();
    const double bothUpAvg = outcome.data.value("simultaneous_upstream_bandwidth_avg").toDouble();
    // The reported average converted back to bytes must match the server's received count within 2
    // bytes, which leaves room only for rounding. Example: 100 Mbit/s over 3 s is 37,500,000
    // bytes.
    QVERIFY2(std::abs(bytesOf(upAvg, 3) - double(sessions[1].received)) < 2, qPrintable(state));
    QVERIFY2(std::abs(bytesOf(bothUpAvg, 3) - double(sessions[3].received)) < 2, qPrintable(state));
    // Downstream: what the server pushed at its pace, less what was still on the way at the end.
    for (const auto& [key, id] : {std::pair<const char*, int>{"down_downstream_bandwidth_avg", 2},
                                  std::pair<const char*, int>{"simultaneous_downstream_bandwidth_avg", 3}}) {
        const double received = bytesOf(outcome.data.value(key).toDouble(), 3);
        // The lower bound of 80% allows for bytes the server counted as sent that were still in
        // flight when the phase ended.
        QVERIFY2(received > 0.8 * double(sessions[id].sent) && received <= double(sessions[id].sent),
                 qPrintable(QString(key) + ": " + state));
    }
    // Each direction: samples exist, min <= max, and the average lies within the samples' range
    // give or take the partial first and last seconds.
    for (const QString& prefix :
         {"up_upstream", "down_downstream", "simultaneous_upstream", "simultaneous_downstream"}) {
        const double minimum = outcome.data.value(prefix + "_bandwidth_min").toDouble();
        const double maximum = outcome.data.value(prefix + "_bandwidth_max").toDouble();
        const double average = outcome.data.value(prefix + "_bandwidth_avg").toDouble();
        // The average may exceed the maximum by up to 5%, because the partial first and last
        // seconds enter the average but not the per-second samples. The maximum is capped at 1.5
        // times maxRate / 1e6, which puts it in the same Mbit/s units as the figures.
        QVERIFY2(minimum > 0 && minimum <= maximum && average > 0 && average <= maximum * 1.05 &&
                     maximum <= Bandwidth::maxRate / 1e6 * 1.5,
                 qPrintable(prefix + ": " + state));
    }
}

// The server's cap of 10 Mbit/s lies below the rate the agent asks for, so the first request is
// refused. The agent then gives up with empty data, and the server logs exactly one connection.
void TestBandwidth::refusedByServer()
{
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.62", {"--services", "bandwidth", "--bandwidth-port", "0",
                                            "--bandwidth-max-rate", "10"}),
             qPrintable(reflector.startError()));
    const Outcome outcome = runTest(reflector.address(), reflector.port("bandwidth"), 10000);
    // Gives the reflector time to write its log lines before the log is read.
    QTest::qWait(200);
    const QString log = reflector.log();
    const QString state = outcome.describe() + "\n" + log;
    QVERIFY2(outcome.emissions == 1 && !outcome.success && outcome.data.isEmpty(), qPrintable(state));
    QVERIFY2(outcome.log.contains("Server rejected bandwidth request."), qPrintable(state));
    QCOMPARE(log.count("connection from"), 1);
    QCOMPARE(log.count("refused (rate above 10 Mbit/s)"), 1);
}

// With upstream disabled the server still grants all three phases, but the agent sends nothing in
// sessions 1 and 3, while the downstream phase is still measured.
void TestBandwidth::upstreamNotGranted()
{
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.63", {"--services", "bandwidth", "--bandwidth-port", "0",
                                            "--bandwidth-duration", "2", "--bandwidth-no-upstream"}),
             qPrintable(reflector.startError()));
    const Outcome outcome = runTest(reflector.address(), reflector.port("bandwidth"), 30000);
    const QMap<int, ServerSession> sessions = waitForSessionEnds(reflector, 3);
    const QString state = outcome.describe() + "\n" + reflector.log().right(3000);
    QVERIFY2(outcome.emissions == 1 && outcome.success && sessions.size() == 3, qPrintable(state));
    // Nothing sent in either phase that asked for upstream; the downstream still measured.
    QCOMPARE(sessions[1].received, 0);
    QCOMPARE(sessions[3].received, 0);
    for (const char* key : {"up_upstream_bandwidth_min", "up_upstream_bandwidth_max",
                            "up_upstream_bandwidth_avg", "simultaneous_upstream_bandwidth_avg"})
        QVERIFY2(outcome.data.value(key).toDouble(-1) == 0.0, qPrintable(QString(key) + ": " + state));
    QVERIFY2(outcome.data.value("down_downstream_bandwidth_avg").toDouble() > 0, qPrintable(state));
}

void TestBandwidth::serverEndsDownPhaseEarly()
{
    // The down phase is granted 20 s, but the server closes it after 0.4 s: the agent moves on at
    // once, and that phase never completed a one-second sample.
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.64",
                             {"--services", "bandwidth", "--bandwidth-port", "0", "--bandwidth-duration", "2",
                              "--bandwidth-close-downstream-after", "0.4"}),
             qPrintable(reflector.startError()));
    const Outcome outcome = runTest(reflector.address(), reflector.port("bandwidth"), 30000);
    const QMap<int, ServerSession> sessions = waitForSessionEnds(reflector, 3);
    const QString state = outcome.describe() + "\n" + reflector.log().right(3000);
    QVERIFY2(outcome.emissions == 1 && outcome.success && sessions.size() == 3, qPrintable(state));
    QVERIFY2(sessions[2].closingEarlyAtMs >= 0, qPrintable(state));
    // The next phase began well inside what was left of the granted 2 s (on the server's clock).
    QVERIFY2(sessions[3].acceptedAtMs - sessions[2].closingEarlyAtMs < 1000, qPrintable(state));
    // Session 3 must be accepted within 1.6 s of session 2, that is, before the granted 2 s would
    // have run out.
    QVERIFY2(sessions[3].acceptedAtMs - sessions[2].acceptedAtMs < 1600, qPrintable(state));
    // No sample: the minimum is 0, not the unset 0xFFFFFFFF scaled.
    QVERIFY2(outcome.data.value("down_downstream_bandwidth_min").toDouble(-1) == 0.0, qPrintable(state));
    QVERIFY2(outcome.data.value("down_downstream_bandwidth_max").toDouble(-1) == 0.0, qPrintable(state));
    // The average is over the time the phase ran, so it matches the server's pace, not a 20th of it.
    const double average = outcome.data.value("down_downstream_bandwidth_avg").toDouble();
    // Server pace in Mbit/s: bits per millisecond divided by 1000. Example: 5,000,000 bytes over
    // 400 ms gives 40,000,000 / 1000 / 400 = 100 Mbit/s.
    const double serverRate = double(sessions[2].sent) * 8.0 / 1000.0 / double(sessions[2].ranMs);
    QVERIFY2(average > 0.7 * serverRate && average < 1.3 * serverRate,
             qPrintable(QStringLiteral("server %1 Mbit/s: ").arg(serverRate) + state));
}

// The behaviour column is cast back to ScriptedPeer::Behaviour; -1 selects a port whose listener
// is closed before the test connects. An empty logged string skips the log check.
void TestBandwidth::nothingMeasured_data()
{
    QTest::addColumn<int>("behaviour"); // -1: nothing listens
    QTest::addColumn<QString>("logged");
    QTest::newRow("nothing listening") << -1 << "Connection to 127.0.0.1 failed. (";
    QTest::newRow("closes before answering") << int(ScriptedPeer::Behaviour::CloseAtOnce) << "";
    QTest::newRow("half an answer, then closes") << int(ScriptedPeer::Behaviour::HalfAnswerThenClose) << "";
}

void TestBandwidth::nothingMeasured()
{
    QFETCH(int, behaviour);
    QFETCH(QString, logged);
    quint16 port = 0;
    std::unique_ptr<ScriptedPeer> peer;
    if (behaviour < 0) {
        // probe is destroyed at the end of this block, so nothing listens on the port by the time
        // runTest connects.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    } else {
        peer = std::make_unique<ScriptedPeer>(ScriptedPeer::Behaviour(behaviour));
        port = peer->port();
    }
    const Outcome outcome = runTest(QHostAddress::LocalHost, port, 20000);
    const QString state = outcome.describe();
    // Ends at once (far inside the 105 s guard), failed, with the zeros still in the data.
    QVERIFY2(outcome.emissions == 1 && !outcome.success && outcome.elapsedMs < 10000, qPrintable(state));
    if (!logged.isEmpty())
        QVERIFY2(outcome.log.join('\n').contains(logged), qPrintable(state));
    // Exactly one connection: the agent stops after the first phase fails instead of trying the
    // other two.
    if (peer)
        QCOMPARE(peer->connections, 1);
    // Unlike a refusal, which leaves the data empty, this failure still reports every key, with
    // zero for each figure.
    QCOMPARE(outcome.data.size(), resultKeys.size());
    for (const QString& key : resultKeys) {
        if (key == "destination" || key == "phase_duration")
            continue;
        QVERIFY2(outcome.data.value(key).toDouble(-1) == 0.0, qPrintable(key + ": " + state));
    }
    QCOMPARE(outcome.data.value("destination").toString(), QStringLiteral("127.0.0.1"));
}

// stopTest is called twice during the up phase. The spy is checked with no wait in between, so the
// single emission must come from inside stopTest, marked failed and with empty data, and the
// second call must not emit again.
void TestBandwidth::stopWhileRunning()
{
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.65", {"--services", "bandwidth", "--bandwidth-port", "0",
                                            "--bandwidth-duration", "2"}),
             qPrintable(reflector.startError()));
    Bandwidth test(QUuid::createUuid(), reflector.address(), Bandwidth::maxRate, nullptr,
                   reflector.port("bandwidth"));
    QSignalSpy spy(&test, &Bandwidth::testFinished);
    test.start();
    QTest::qWait(700); // inside the up phase
    test.stopTest();
    test.stopTest();
    QCOMPARE(spy.count(), 1);
    QVERIFY(!spy.first().at(2).toBool());
    QVERIFY(spy.first().at(1).toJsonObject().isEmpty());
    // The phase timer, send timer and notifiers are dead: nothing more arrives.
    QTest::qWait(2500);
    QCOMPARE(spy.count(), 1);
    // The server must see exactly one session, the up phase that was running, and log its end.
    const QMap<int, ServerSession> sessions = waitForSessionEnds(reflector, 1);
    QVERIFY2(sessions.size() == 1, qPrintable(reflector.log()));
}

// "measures" runs 1 s phases and expects exit code 0; "refused" caps the server at 50 Mbit/s, so
// the request is refused and exit code 1 is expected.
void TestBandwidth::ovraRun_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("measures") << QStringList{"--bandwidth-duration", "1"} << 0;
    QTest::newRow("refused") << QStringList{"--bandwidth-max-rate", "50"} << 1;
}

void TestBandwidth::ovraRun()
{
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    // ovra-run takes only the host, so the reflector listens on the standard port of an address
    // of its own.
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.66", QStringList{"--services", "bandwidth"} + options),
             qPrintable(reflector.startError()));
    // Confirms the reflector really took the standard port, since ovra-run can reach no other.
    QCOMPARE(reflector.port("bandwidth"), Bandwidth::defaultPort);
    QProcess run;
    // ovra-run is given the test's name and the host, and its standard output is parsed as the
    // result JSON.
    run.start(QStringLiteral(OVRA_BIN_DIR "/ovra-run"), {"TST_BANDWIDTH", "127.0.0.66"});
    QVERIFY(run.waitForFinished(30000));
    const QByteArray out = run.readAllStandardOutput();
    const QString state = QString::fromUtf8(out + run.readAllStandardError()) + reflector.log().right(2000);
    QVERIFY2(run.exitCode() == exitCode, qPrintable(state));
    // If stdout is not a JSON object this gives an empty object, which is what the refused case
    // expects.
    const QJsonObject data = QJsonDocument::fromJson(out).object();
    if (exitCode == 0) {
        QCOMPARE(data.size(), resultKeys.size());
        QCOMPARE(data.value("phase_duration").toInt(), 1);
        QVERIFY2(data.value("up_upstream_bandwidth_avg").toDouble() > 0, qPrintable(state));
    } else {
        QVERIFY2(data.isEmpty(), qPrintable(state));
    }
}

// Runs the tests under a QCoreApplication, whose event loop drives the sockets, timers and signal
// spies used above.
QTEST_GUILESS_MAIN(TestBandwidth)
#include "tst_bandwidth.moc"
