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
    QVector<qint64> roundTripTimes;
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
    o.roundTripTimes = ping.roundTripTimes();
    return o;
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
    void againstReflector_data();
    void againstReflector();
    void scriptedPeer_data();
    void scriptedPeer();
    void launcher_data();
    void launcher();
    void launcherRunsAgainstStandardPort();
    void statisticsFromDelayedReplies();
};

void TestUdpPing::againstReflector_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<double>("lossLow");
    QTest::addColumn<double>("lossHigh");
    QTest::addColumn<double>("minReferenceHold");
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
    QFETCH(double, minReferenceHold);
    QFETCH(bool, early);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", QStringList{"--services", "echo", "--echo-port", "0"} + options),
             qPrintable(reflector.startError()));
    const Outcome o = runPing(reflector.echoPort(), 250, 20, 5000);
    QString state = QString::fromUtf8(QJsonDocument(o.data).toJson(QJsonDocument::Compact)) +
                    QStringLiteral(" elapsed %1 ms").arg(o.elapsedMs);
    QVERIFY2(o.emissions == 1 && o.success, qPrintable(state));
    QCOMPARE(o.data.value("transmitted_count").toInt(), 250);
    QCOMPARE(o.roundTripTimes.size(), 250);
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
        const qint64 rtt = o.roundTripTimes.at(seq);
        QVERIFY2((sent < 0) == (rtt < 0),
                 qPrintable(QStringLiteral("probe %1: rtt %2, reflector %3")
                                .arg(seq)
                                .arg(rtt)
                                .arg(QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)))));
        if (rtt < 0)
            continue;
        const double hold = (sent - e.value("arrival_us").toDouble()) / 1000.0;
        holds << hold;
        errors << double(rtt) - hold;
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
    QVERIFY2(sortedHolds.first() >= minReferenceHold, qPrintable(state));
    // Each probe timed from its own send to its own echo: most round trips exceed the reflector's
    // hold by well under a millisecond (whole ms, truncated); stalls move only some of them.
    const double medianError = median(errors);
    QVERIFY2(medianError >= -1.0 && medianError <= 3.0, qPrintable(state));
    // The figures against the same figures of the reflector's holds, within what the per-probe
    // errors allow (see TimingStats).
    QVERIFY2(qAbs(o.data.value("rtt_avg").toDouble() - mean(holds)) <= meanAbs(errors) + 0.01,
             qPrintable(state));
    QVERIFY2(qAbs(o.data.value("rtt_min").toDouble() - sortedHolds.first()) <= maxAbs(errors) + 0.01,
             qPrintable(state));
    QVERIFY2(qAbs(o.data.value("rtt_max").toDouble() - sortedHolds.last()) <= maxAbs(errors) + 0.01,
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
        QCOMPARE(o.data.value("rtt_stddev").toDouble(), 0.0);
        QCOMPARE(o.data.value("rtt_min").toDouble(), o.data.value("rtt_avg").toDouble());
        QCOMPARE(o.data.value("rtt_max").toDouble(), o.data.value("rtt_avg").toDouble());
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
