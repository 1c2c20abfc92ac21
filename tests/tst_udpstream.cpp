// UDP stream against a real ovra-reflector on its standard port, plus the per-channel measures.
#include "core/commandrequest.h"
#include "core/testrunner.h"
#include "nettests/udpstream.h"
#include "support/fakekinds.h"
#include "support/reflector.h"
#include "support/streamwire.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

namespace {
QStringList capturedLog;
void captureHandler(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    capturedLog << msg;
}
} // namespace

class TestUdpStream : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { registerOvraMetaTypes(); }
    void againstReflector_data();
    void againstReflector();
    void serverNeverStreams();
    void roundTripTolerance_data();
    void roundTripTolerance();
    void downstreamMeasures();
    void untrustedServerTimestamp_data();
    void untrustedServerTimestamp();
    void launcherRefuses_data();
    void launcherRefuses();
};

void TestUdpStream::againstReflector_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<double>("downJitterLow");
    QTest::addColumn<double>("downJitterHigh");
    QTest::addColumn<double>("rttLow");
    QTest::addColumn<double>("rttHigh");
    QTest::addColumn<double>("upstreamLoss");
    QTest::newRow("1 channel") << "127.0.0.22" << 1 << QStringList() << 0.0 << 5.0 << 0.0 << 3.0 << 0.0;
    QTest::newRow("25 channels") << "127.0.0.23" << 25 << QStringList() << 0.0 << 5.0 << 0.0 << 3.0 << 0.0;
    // Per-packet extra delay uniform in 0..20 ms: inter-arrival spread sqrt(2 * 440/12) = 8.56 ms,
    // mean one-way delay 10 + 10 ms.
    QTest::newRow("jitter 0..20 ms, delay 10 ms")
        << "127.0.0.24" << 1 << QStringList{"--jitter", "20", "--delay", "10", "--seed", "3"} << 8.56 * 0.8
        << 8.56 * 1.2 << 19.0 << 22.0 << 0.0;
    // The server ignores 10 % of what arrives; channels whose last packet is among them are
    // reported after the stream's expected end.
    QTest::newRow("upstream loss 10 %, 5 channels")
        << "127.0.0.29" << 5 << QStringList{"--upstream-loss", "10", "--seed", "5"} << 0.0 << 5.0 << 0.0
        << 3.0 << 0.10;
}

void TestUdpStream::againstReflector()
{
    QFETCH(QString, address);
    QFETCH(int, channels);
    QFETCH(QStringList, options);
    QFETCH(double, downJitterLow);
    QFETCH(double, downJitterHigh);
    QFETCH(double, rttLow);
    QFETCH(double, rttHigh);
    QFETCH(double, upstreamLoss);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start(address, QStringList{"--services", "stream"} + options),
             qPrintable(reflector.startError()));
    UdpStream stream(QUuid::createUuid(), QHostAddress(address), 777, channels);
    QSignalSpy spy(&stream, &UdpStream::testFinished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(stream.start());
    QVERIFY(spy.wait(35000));
    const qint64 elapsed = timer.elapsed();
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QString state = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)) +
                          QStringLiteral(" elapsed %1 ms\n").arg(elapsed) + reflector.log().right(2000);
    QVERIFY2(spy.first().at(3).toBool(), qPrintable(state));
    // Every channel complete: the test ends on its own, before the 30 s limit.
    QVERIFY2(elapsed < 25000, qPrintable(state));
    QCOMPARE(data.value("channel_count").toInt(), channels);
    QCOMPARE(data.value("destination").toString(), address);
    QVERIFY2(data.value("downstream_packet_loss_ratio").toDouble(-1) == 0.0, qPrintable(state));
    const double upLoss = data.value("upstream_packet_loss_ratio").toDouble(-1);
    QVERIFY2(upLoss >= upstreamLoss - 0.03 && upLoss <= upstreamLoss + 0.03 &&
                 (upstreamLoss > 0 || upLoss == 0.0),
             qPrintable(state));
    for (const char* key : {"rtt_avg", "downstream_jitter", "upstream_jitter"})
        QVERIFY2(data.contains(key), qPrintable(QStringLiteral("%1 missing: %2").arg(key, state)));
    const double jitter = data.value("downstream_jitter").toDouble();
    QVERIFY2(jitter >= downJitterLow && jitter <= downJitterHigh, qPrintable(state));
    QVERIFY2(data.value("upstream_jitter").toDouble() < 5.0, qPrintable(state));
    const double rtt = data.value("rtt_avg").toDouble();
    QVERIFY2(rtt >= rttLow && rtt <= rttHigh, qPrintable(state));
}

void TestUdpStream::serverNeverStreams()
{
    // Nothing answers there: no channel starts streaming, so the 30 s limit ends the test.
    UdpStream stream(QUuid::createUuid(), QHostAddress("127.0.0.25"), 778, 3);
    QSignalSpy spy(&stream, &UdpStream::testFinished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(stream.start());
    QVERIFY(spy.wait(35000));
    QVERIFY2(timer.elapsed() >= 29500, qPrintable(QString::number(timer.elapsed())));
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    QVERIFY(spy.first().at(3).toBool());
    QCOMPARE(data.value("downstream_packet_loss_ratio").toDouble(), 1.0);
    QCOMPARE(data.value("upstream_packet_loss_ratio").toDouble(), 1.0);
    for (const char* key : {"rtt_avg", "upstream_jitter", "downstream_jitter"})
        QVERIFY2(!data.contains(key), key);
}

void TestUdpStream::roundTripTolerance_data()
{
    QTest::addColumn<double>("upstreamLatency");
    QTest::addColumn<qint64>("downstreamDelay");
    QTest::addColumn<double>("expected"); // NaN: dropped
    QTest::addColumn<QString>("warning");
    QTest::newRow("positive") << 2.5 << qint64(3) << 5.5 << "";
    QTest::newRow("-5 ms becomes 0") << -2.0 << qint64(-3) << 0.0 << "set to zero";
    QTest::newRow("-15 ms is dropped") << -5.0 << qint64(-10) << qQNaN() << "discarded";
}

void TestUdpStream::roundTripTolerance()
{
    QFETCH(double, upstreamLatency);
    QFETCH(qint64, downstreamDelay);
    QFETCH(double, expected);
    QFETCH(QString, warning);
    UdpStreamInfo channel;
    channel.upstreamLatency = upstreamLatency;
    for (int seq = 0; seq < 10; ++seq)
        channel.logPacket(seq, 1000 + seq * 20 + downstreamDelay, 1000 + seq * 20);
    capturedLog.clear();
    auto previous = qInstallMessageHandler(captureHandler);
    const double rtt = channel.roundTripTime();
    qInstallMessageHandler(previous);
    if (std::isnan(expected))
        QVERIFY2(std::isnan(rtt), qPrintable(QString::number(rtt)));
    else
        QCOMPARE(rtt, expected);
    QCOMPARE(capturedLog.filter("Average latency measurement").size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QVERIFY2(capturedLog.first().contains(warning), qPrintable(capturedLog.first()));
}

void TestUdpStream::downstreamMeasures()
{
    UdpStreamInfo channel;
    QVERIFY(std::isnan(channel.downstreamJitter()));
    QVERIFY(std::isnan(channel.downstreamLatency()));
    // Arrivals 0, 20, 60 (seq 3 after a gap of two: 40/2 = 20), 70: spreads 20, 20, 10.
    channel.logPacket(0, 1000, 990);
    channel.logPacket(1, 1020, 1010);
    channel.logPacket(3, 1060, 1050);
    channel.logPacket(4, 1070, 1060);
    // A repeat overwrites and counts once.
    channel.logPacket(4, 1070, 1060);
    QCOMPARE(channel.downstreamReceived(), 4);
    QCOMPARE(channel.downstreamLatency(), 10.0);
    QVERIFY(qAbs(channel.downstreamJitter() - std::sqrt(100.0 / 3.0)) < 1e-9);
}

void TestUdpStream::untrustedServerTimestamp_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<qint64>("serverTimestamp");
    QTest::newRow("0x8000000000000000")
        << streamDatagram("0400", "1e00", "0000000000000000", "0000000000000080")
        << std::numeric_limits<qint64>::min();
    QTest::newRow("0x7fffffffffffffff")
        << streamDatagram("0400", "1e00", "0000000000000000", "ffffffffffffff7f")
        << std::numeric_limits<qint64>::max();
    QTest::newRow("a server clock at the epoch")
        << streamDatagram("0400", "1e00", "0000000000000000", "0000000000000000") << qint64(0);
}

void TestUdpStream::untrustedServerTimestamp()
{
    QFETCH(QByteArray, datagram);
    QFETCH(qint64, serverTimestamp);
    // The literal is the layout the agent itself reads.
    StreamPacket expected;
    expected.sequence = 4;
    expected.type = StreamPacket::Stream;
    expected.serverTimestamp = serverTimestamp;
    QCOMPARE(datagram.toHex(), expected.toBytes().toHex());

    UdpStreamInfo channel;
    const qint64 receivedAt = QDateTime::currentMSecsSinceEpoch();
    for (quint16 seq = 0; seq < 4; ++seq) {
        StreamPacket packet;
        packet.sequence = seq;
        packet.type = StreamPacket::Stream;
        packet.serverTimestamp = receivedAt + seq * 20 - 5;
        QVERIFY(
            !channel.takeDatagram(packet.toBytes().constData(), StreamPacket::size, receivedAt + seq * 20));
    }
    QVERIFY(!channel.takeDatagram(datagram.constData(), datagram.size(), receivedAt + 80));
    // It arrived, so it counts against loss, but its delay is no delay: the mean is that of the rest.
    QCOMPARE(channel.downstreamReceived(), 5);
    QCOMPARE(channel.downstreamLatency(), 5.0);

    UdpStreamInfo alone;
    alone.upstreamLatency = 1.0;
    QVERIFY(!alone.takeDatagram(datagram.constData(), datagram.size(), receivedAt));
    QCOMPARE(alone.downstreamReceived(), 1);
    QVERIFY2(std::isnan(alone.downstreamLatency()), qPrintable(QString::number(alone.downstreamLatency())));
    QVERIFY(std::isnan(alone.roundTripTime()));
}

void TestUdpStream::launcherRefuses_data()
{
    QTest::addColumn<QString>("arg");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("0 channels") << "0"
                                << "Maximum channels: 25";
    QTest::newRow("26 channels") << "26"
                                 << "Maximum channels: 25";
    QTest::newRow("huge count") << "4294967295"
                                << "Maximum channels: 25";
    QTest::newRow("not a number") << "abc"
                                  << "Wrong count 'abc";
    QTest::newRow("negative") << "-1"
                              << "Wrong count '-1";
    QTest::newRow("no count") << ""
                              << "Wrong count '";
}

void TestUdpStream::launcherRefuses()
{
    QFETCH(QString, arg);
    QFETCH(QString, logLine);
    TestRunner runner;
    QHostInfo info;
    info.setAddresses({QHostAddress("127.0.0.1")});
    const CommandRequest request = runRequest("TST_UDPSTREAM", "127.0.0.1 " + arg);
    const QUuid code = request.getRunId();
    PortPool& pool = runner.pool(TestKind::Pool::Udp);
    const int freeBefore = pool.freeCount() + pool.coolingCount();
    capturedLog.clear();
    auto previous = qInstallMessageHandler(captureHandler);
    const bool ok = runner.launch(request, info);
    qInstallMessageHandler(previous);
    QVERIFY(!ok);
    QVERIFY2(capturedLog.filter(logLine).size() == 1, qPrintable(capturedLog.join('\n')));
    QVERIFY(!runner.isLive(code));
    // No identifier leaks from a refused launch.
    QCOMPARE(pool.freeCount() + pool.coolingCount(), freeBefore);
}

QTEST_GUILESS_MAIN(TestUdpStream)
#include "tst_udpstream.moc"
