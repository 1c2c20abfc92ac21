// UDP ping against a real ovra-reflector and against a scripted echo peer on loopback.
#include "core/commandrequest.h"
#include "core/testrunner.h"
#include "nettests/udpping.h"
#include "support/fakekinds.h"
#include "support/reflector.h"
#include "support/timingstats.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace {
struct Outcome
{
    int emissions = 0;
    QJsonObject data;
    bool success = false;
    qint64 elapsedMs = 0;
    QVector<qint64> roundTripTimesUs;
};

// Runs one UDPPing to completion (bounded) and returns what it emitted.
Outcome runPing(quint16 port, int count, int intervalMs, int timeoutMs, uint16_t ident = 4242,
                const QHostAddress& address = QHostAddress::LocalHost)
{
    UDPPing ping(QUuid::createUuid(), address, port, count, intervalMs, ident, timeoutMs);
    QSignalSpy spy(&ping, &UDPPing::testFinished);
    QElapsedTimer timer;
    timer.start();
    ping.start();
    spy.wait(count * intervalMs + timeoutMs + 5000);
    Outcome o;
    o.elapsedMs = timer.elapsed();
    QTest::qWait(50); // a late second emission would show up here
    o.emissions = spy.count();
    if (!spy.isEmpty()) {
        o.data = spy.first().at(2).toJsonObject();
        o.success = spy.first().at(3).toBool();
    }
    o.roundTripTimesUs = ping.roundTripTimesUs();
    return o;
}

// What the cloud reads: exactly these keys; the counts, the port and rtt_min/rtt_max written as
// whole numbers, the rest as numbers that may carry a fraction. Empty when all is well.
QString resultShapeProblem(const QJsonObject& data)
{
    const QStringList keys{"destination", "loss_ratio", "port",       "received_count",   "rtt_avg",
                           "rtt_max",     "rtt_min",    "rtt_stddev", "transmitted_count"};
    if (data.keys() != keys)
        return QStringLiteral("keys ") + data.keys().join(QLatin1Char(','));
    if (!data.value("destination").isString())
        return QStringLiteral("destination is no string");
    const QString text = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
    for (const QString& key : keys.mid(1)) {
        if (!data.value(key).isDouble())
            return key + QStringLiteral(" is no number");
    }
    for (const char* key : {"port", "transmitted_count", "received_count", "rtt_min", "rtt_max"}) {
        if (!QRegularExpression(QStringLiteral("\"%1\":-?\\d+[,}]").arg(QLatin1String(key)))
                 .match(text)
                 .hasMatch())
            return QStringLiteral("%1 is not written as a whole number: %2").arg(QLatin1String(key), text);
    }
    return QString();
}

// An echo peer that answers each probe the way a test row says.
class ScriptedPeer : public QObject
{
public:
    QUdpSocket socket;
    QString mode;
    int answered = 0;
    bool bind()
    {
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                QHostAddress from;
                quint16 port;
                QByteArray d(64, '\0');
                d.resize(int(socket.readDatagram(d.data(), d.size(), &from, &port)));
                const quint32 seq =
                    qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(d.constData() + 2));
                QByteArray foreign = d;
                qToLittleEndian<quint16>(quint16(0x0bad), reinterpret_cast<uchar*>(foreign.data()));
                if (mode == QLatin1String("short"))
                    socket.writeDatagram(d.left(5), from, port);
                else if (mode == QLatin1String("long"))
                    socket.writeDatagram(d + QByteArray(1, 'x'), from, port);
                else if (mode == QLatin1String("oversized"))
                    socket.writeDatagram(d + QByteArray(100, 'x'), from, port);
                else if (mode == QLatin1String("foreign"))
                    socket.writeDatagram(foreign, from, port);
                else if (mode == QLatin1String("foreign-then-echo")) {
                    socket.writeDatagram(foreign, from, port);
                    socket.writeDatagram(d, from, port);
                } else if (mode == QLatin1String("short-then-echo")) {
                    socket.writeDatagram(d.left(5), from, port);
                    socket.writeDatagram(d, from, port);
                } else if (mode == QLatin1String("first-only") && seq == 0)
                    socket.writeDatagram(d, from, port);
                else if (mode == QLatin1String("echo-twice")) {
                    socket.writeDatagram(d, from, port);
                    socket.writeDatagram(d, from, port);
                }
            }
        });
        return socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
    }
};
} // namespace

class TestUdpPing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { registerOvraMetaTypes(); }
    void statistics_data();
    void statistics();
    void againstReflector_data();
    void againstReflector();
    void scriptedPeer_data();
    void scriptedPeer();
    void launcher_data();
    void launcher();
    void launcherRunsAgainstStandardPort();
    void statisticsFromDelayedReplies();
};

void TestUdpPing::statistics_data()
{
    QTest::addColumn<QVector<qint64>>("rttsUs"); // -1: lost
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("min");
    QTest::addColumn<double>("avg");
    QTest::addColumn<int>("max");
    QTest::addColumn<double>("stddev");
    // Microsecond times: the average and the spread keep the fraction, rtt_min and rtt_max are
    // rounded to the nearest millisecond.
    QTest::newRow("LAN, 0.08 ms") << QVector<qint64>(250, 80) << 0 << 0 << 0.08 << 0 << 0.0;
    QTest::newRow("sub-ms spread") << QVector<qint64>{100, 200, 300} << 0 << 0 << 0.2 << 0 << 0.1;
    QTest::newRow("20 ms path, one lost")
        << QVector<qint64>{20310, 20350, -1, 20600} << 1 << 20 << 20.42 << 21 << 0.1571623;
    QTest::newRow("one answer") << QVector<qint64>{-1, 1499, -1} << 2 << 1 << 1.499 << 1 << 0.0;
    QTest::newRow("none answered") << QVector<qint64>{-1, -1} << 2 << 0 << 0.0 << 0 << 0.0;
}

void TestUdpPing::statistics()
{
    QFETCH(QVector<qint64>, rttsUs);
    QFETCH(int, lost);
    QFETCH(int, min);
    QFETCH(double, avg);
    QFETCH(int, max);
    QFETCH(double, stddev);
    const UDPPingStats stats = UDPPing::statistics(rttsUs);
    const QString state = QStringLiteral("lost %1 min %2 avg %3 max %4 stddev %5")
                              .arg(stats.lost)
                              .arg(stats.minimum)
                              .arg(stats.average, 0, 'g', 9)
                              .arg(stats.maximum)
                              .arg(stats.stddev, 0, 'g', 9);
    QVERIFY2(stats.lost == lost && stats.minimum == min && stats.maximum == max, qPrintable(state));
    QVERIFY2(qAbs(stats.average - avg) < 1e-9, qPrintable(state));
    QVERIFY2(qAbs(stats.stddev - stddev) < 1e-6, qPrintable(state));
}

void TestUdpPing::againstReflector_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<double>("lossLow");
    QTest::addColumn<double>("lossHigh");
    // The reflector holds every echo at least this long (its own record shows it): no round trip
    // may come out shorter.
    QTest::addColumn<double>("delayMs");
    QTest::addColumn<bool>("early");
    QTest::newRow("all answered") << QStringList() << 0.0 << 0.0 << 0.0 << true;
    QTest::newRow("10% loss") << QStringList{"--loss", "10", "--seed", "7"} << 0.05 << 0.15 << 0.0 << false;
    QTest::newRow("30 ms delay") << QStringList{"--delay", "30"} << 0.0 << 0.0 << 30.0 << true;
    // Holds of 10..40 ms at 20 ms spacing: echoes overtake each other, so each must be matched to
    // its own probe by sequence.
    QTest::newRow("delay 10 ms, jitter 0..30 ms")
        << QStringList{"--delay", "10", "--jitter", "30", "--seed", "11"} << 0.0 << 0.0 << 10.0 << true;
}

void TestUdpPing::againstReflector()
{
    using namespace TimingStats;
    QFETCH(QStringList, options);
    QFETCH(double, lossLow);
    QFETCH(double, lossHigh);
    QFETCH(double, delayMs);
    QFETCH(bool, early);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", QStringList{"--services", "echo", "--echo-port", "0"} + options),
             qPrintable(reflector.startError()));
    const Outcome o = runPing(reflector.echoPort(), 250, 20, 5000);
    QString state = QString::fromUtf8(QJsonDocument(o.data).toJson(QJsonDocument::Compact)) +
                    QStringLiteral(" elapsed %1 ms").arg(o.elapsedMs);
    QVERIFY2(o.emissions == 1 && o.success, qPrintable(state));
    const QString shape = resultShapeProblem(o.data);
    QVERIFY2(shape.isEmpty(), qPrintable(shape));
    QCOMPARE(o.data.value("transmitted_count").toInt(), 250);
    QCOMPARE(o.roundTripTimesUs.size(), 250);
    const double loss = o.data.value("loss_ratio").toDouble();
    QVERIFY2(loss >= lossLow && loss <= lossHigh, qPrintable(state));
    QCOMPARE(o.data.value("received_count").toInt(), 250 - qRound(loss * 250));
    // 250 probes take 5 s; waiting out the 5 s time-out would take 10 s.
    if (early)
        QVERIFY2(o.elapsedMs < 9000, qPrintable(state));
    else
        QVERIFY2(o.elapsedMs >= 9500, qPrintable(state));

    // The reflector's own arrival and send time of every probe it saw (runPing's identifier).
    QHash<int, QJsonObject> echoes;
    auto readEchoes = [&] {
        echoes.clear();
        for (const QJsonObject& e : reflector.records("echo")) {
            if (e.value("ident").toInt() == 4242)
                echoes.insert(e.value("seq").toInt(), e);
        }
        return echoes.size() == 250;
    };
    QTRY_VERIFY_WITH_TIMEOUT(readEchoes(), 5000);
    // Lost are exactly the echoes the reflector dropped.
    QVector<double> holds, errors;
    for (int seq = 0; seq < 250; ++seq) {
        const QJsonObject e = echoes.value(seq);
        const double sent = e.value("sent_us").toDouble();
        const qint64 rttUs = o.roundTripTimesUs.at(seq);
        const QString probeState =
            QStringLiteral("probe %1: rtt %2 us, reflector %3")
                .arg(seq)
                .arg(rttUs)
                .arg(QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)));
        QVERIFY2((sent < 0) == (rttUs < 0), qPrintable(probeState));
        if (rttUs < 0)
            continue;
        const double hold = (sent - e.value("arrival_us").toDouble()) / 1000.0;
        // The clock starts before the probe leaves and stops after its echo is read, so however
        // either side stalls, the round trip is never shorter than the reflector held the echo back.
        QVERIFY2(double(rttUs) >= delayMs * 1000.0 && hold >= delayMs, qPrintable(probeState));
        holds << hold;
        errors << double(rttUs) / 1000.0 - hold;
    }
    QVector<double> sortedHolds = holds;
    std::sort(sortedHolds.begin(), sortedHolds.end());
    state += QStringLiteral("\nreflector hold min/avg/max/sd %1/%2/%3/%4 ms; agent error median %5, mean|e| "
                            "%6, max|e| %7, sd %8 ms")
                 .arg(sortedHolds.first())
                 .arg(mean(holds))
                 .arg(sortedHolds.last())
                 .arg(sampleSd(holds))
                 .arg(median(errors))
                 .arg(meanAbs(errors))
                 .arg(maxAbs(errors))
                 .arg(sampleSd(errors));
    QVERIFY2(o.data.value("rtt_min").toInt() >= qRound(delayMs), qPrintable(state));
    // Each probe timed in microseconds from its own send to its own echo: most round trips exceed
    // the reflector's hold by the two hand-overs on loopback, a fraction of a millisecond; the
    // reflector stamps its send after the write, so a round trip may read a little below it.
    // Stalls move only some of them.
    const double medianError = median(errors);
    QVERIFY2(medianError >= -0.1 && medianError <= 2.0, qPrintable(state));
    // The figures against the same figures of the reflector's holds, within what the per-probe
    // errors allow (see TimingStats).
    QVERIFY2(qAbs(o.data.value("rtt_avg").toDouble() - mean(holds)) <= meanAbs(errors) + 0.01,
             qPrintable(state));
    // rtt_min and rtt_max are whole milliseconds, rounded to the nearest: half a millisecond more.
    QVERIFY2(qAbs(o.data.value("rtt_min").toDouble() - sortedHolds.first()) <= maxAbs(errors) + 0.51,
             qPrintable(state));
    QVERIFY2(qAbs(o.data.value("rtt_max").toDouble() - sortedHolds.last()) <= maxAbs(errors) + 0.51,
             qPrintable(state));
    QVERIFY2(qAbs(o.data.value("rtt_stddev").toDouble() - sampleSd(holds)) <= sampleSd(errors) + 0.01,
             qPrintable(state));
    qInfo().noquote() << state.section(QLatin1Char('\n'), 0, 0) << state.section(QLatin1Char('\n'), -1);
}

void TestUdpPing::scriptedPeer_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("received");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("5-byte answer") << "short" << 0 << "Error: Wrong size datagram received.";
    QTest::newRow("7-byte answer") << "long" << 0 << "Error: Wrong size datagram received.";
    QTest::newRow("oversized answer") << "oversized" << 0 << "Error: Wrong size datagram received.";
    QTest::newRow("foreign identifier") << "foreign" << 0 << "Received wrong identifier";
    QTest::newRow("foreign identifier, then echo")
        << "foreign-then-echo" << 10 << "Received wrong identifier";
    QTest::newRow("wrong size, then echo")
        << "short-then-echo" << 10 << "Error: Wrong size datagram received.";
    QTest::newRow("no answer at all") << "silent" << 0 << "";
    QTest::newRow("exactly one answer") << "first-only" << 1 << "";
    QTest::newRow("every echo twice") << "echo-twice" << 10 << "";
}

static QStringList capturedLog;
static void captureHandler(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    capturedLog << msg;
}

void TestUdpPing::scriptedPeer()
{
    QFETCH(QString, mode);
    QFETCH(int, received);
    QFETCH(QString, logLine);
    ScriptedPeer peer;
    peer.mode = mode;
    QVERIFY(peer.bind());
    capturedLog.clear();
    auto previous = qInstallMessageHandler(captureHandler);
    const Outcome o = runPing(peer.socket.localPort(), 10, 10, 300);
    qInstallMessageHandler(previous);
    const QString state = QString::fromUtf8(QJsonDocument(o.data).toJson(QJsonDocument::Compact));
    QVERIFY2(o.emissions == 1 && o.success, qPrintable(state));
    QCOMPARE(o.data.value("transmitted_count").toInt(), 10);
    QVERIFY2(o.data.value("received_count").toInt() == received, qPrintable(state));
    QCOMPARE(o.data.value("loss_ratio").toDouble(), (10 - received) / 10.0);
    if (!logLine.isEmpty())
        QVERIFY2(capturedLog.filter(logLine).size() >= 10, qPrintable(capturedLog.join('\n')));
    if (received == 0) {
        for (const char* key : {"rtt_min", "rtt_max", "rtt_avg", "rtt_stddev"})
            QVERIFY2(o.data.value(key).toDouble() == 0.0, qPrintable(state));
    }
    if (received == 1) {
        // The one round trip: rtt_avg in microseconds, rtt_min and rtt_max the same rounded.
        QCOMPARE(o.data.value("rtt_stddev").toDouble(), 0.0);
        QCOMPARE(o.data.value("rtt_min").toInt(), qRound(o.data.value("rtt_avg").toDouble()));
        QCOMPARE(o.data.value("rtt_max").toInt(), qRound(o.data.value("rtt_avg").toDouble()));
    }
}

void TestUdpPing::launcher_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("arg");
    QTest::addColumn<bool>("launched");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("no address") << ""
                                << "" << false << "(No IP address found)";
    QTest::newRow("port not a number") << "127.0.0.1"
                                       << "abc" << false << "Error: Could not convert port 'abc'";
    QTest::newRow("port 0") << "127.0.0.1"
                            << "0" << false << "Error: Could not convert port '0'";
    QTest::newRow("port too large") << "127.0.0.1"
                                    << "70000" << false << "Error: Could not convert port";
    QTest::newRow("default port") << "127.0.0.1"
                                  << "" << true << "using default (5061)";
}

void TestUdpPing::launcher()
{
    QFETCH(QString, host);
    QFETCH(QString, arg);
    QFETCH(bool, launched);
    QFETCH(QString, logLine);
    TestRunner runner;
    QHostInfo info;
    if (!host.isEmpty())
        info.setAddresses({QHostAddress(host)});
    info.setHostName(host);
    const CommandRequest request = runRequest("TST_UDPPING", arg.isEmpty() ? host : host + " " + arg);
    capturedLog.clear();
    auto previous = qInstallMessageHandler(captureHandler);
    const bool ok = runner.launch(request, info);
    qInstallMessageHandler(previous);
    QCOMPARE(ok, launched);
    QVERIFY2(capturedLog.filter(logLine).size() == 1, qPrintable(capturedLog.join('\n')));
    QCOMPARE(runner.isLive(request.getRunId()), launched);
}

void TestUdpPing::launcherRunsAgainstStandardPort()
{
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.21", {"--services", "echo"}), qPrintable(reflector.startError()));
    TestRunner runner;
    QHostInfo info;
    info.setAddresses({QHostAddress("127.0.0.21")});
    const CommandRequest request = runRequest("TST_UDPPING", "127.0.0.21");
    const QUuid code = request.getRunId();
    QSignalSpy spy(&runner, &TestRunner::finished);
    QVERIFY(runner.launch(request, info));
    QCOMPARE(runner.liveCount(), 1);
    QVERIFY(spy.wait(12000));
    const QJsonObject data = spy.first().at(2).toJsonObject();
    QCOMPARE(spy.first().at(0).toUuid(), code);
    QCOMPARE(data.value("port").toInt(), 5061);
    QCOMPARE(data.value("destination").toString(), QString("127.0.0.21"));
    QCOMPARE(data.value("received_count").toInt(), 250);
    QCOMPARE(spy.first().at(1).toString(), QString("udpping"));
    // The runner dropped the run, and with it the test object.
    QVERIFY(!runner.isLive(code));
}

void TestUdpPing::statisticsFromDelayedReplies()
{
    // A peer that holds each echo back: 40, 80 and 120 ms for the three probes. Its own record of
    // how long it held each one is the reference; the probes are 300 ms apart so that the holds do
    // not overlap. Sample statistics of 40/80/120 are avg 80, stddev 40 (the population figure
    // would be 32.7, and min/max swapped or an integer mean would show as well).
    const QList<int> holdsMs = {40, 80, 120};
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QList<double> held;
    QObject context;
    connect(&peer, &QUdpSocket::readyRead, &context, [&] {
        while (peer.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray d(64, '\0');
            d.resize(int(peer.readDatagram(d.data(), d.size(), &from, &port)));
            const quint32 seq = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(d.constData() + 2));
            QSharedPointer<QElapsedTimer> since(new QElapsedTimer);
            since->start();
            QTimer::singleShot(holdsMs.value(int(seq), 0), Qt::PreciseTimer, &context,
                               [&, d, from, port, since] {
                                   peer.writeDatagram(d, from, port);
                                   held << double(since->nsecsElapsed()) / 1e6;
                               });
        }
    });
    const Outcome o = runPing(peer.localPort(), 3, 300, 1000);
    QString state = QString::fromUtf8(QJsonDocument(o.data).toJson(QJsonDocument::Compact)) + " held:";
    for (double h : qAsConst(held))
        state += QStringLiteral(" %1").arg(h, 0, 'f', 2);
    QVERIFY2(o.emissions == 1 && o.success && held.size() == 3, qPrintable(state));
    QCOMPARE(o.data.value("received_count").toInt(), 3);
    double mean = 0.0;
    for (double h : qAsConst(held))
        mean += h / 3.0;
    double m2 = 0.0;
    for (double h : qAsConst(held))
        m2 += (h - mean) * (h - mean);
    const double stddev = std::sqrt(m2 / 2.0);
    // Each round trip is the hold plus two hand-overs on loopback, counted in whole milliseconds.
    const double slackMs = 6.0;
    const double minHeld = *std::min_element(held.cbegin(), held.cend());
    const double maxHeld = *std::max_element(held.cbegin(), held.cend());
    const int rttMin = o.data.value("rtt_min").toInt();
    const int rttMax = o.data.value("rtt_max").toInt();
    QVERIFY2(rttMin >= std::floor(minHeld) && rttMin <= minHeld + slackMs, qPrintable(state));
    QVERIFY2(rttMax >= std::floor(maxHeld) && rttMax <= maxHeld + slackMs, qPrintable(state));
    QVERIFY2(qAbs(o.data.value("rtt_avg").toDouble() - mean) <= slackMs, qPrintable(state));
    QVERIFY2(qAbs(o.data.value("rtt_stddev").toDouble() - stddev) <= slackMs, qPrintable(state));
}

QTEST_GUILESS_MAIN(TestUdpPing)
#include "tst_udpping.moc"
