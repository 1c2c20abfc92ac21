// UDP stream against a real ovra-reflector on its standard port, plus the per-channel measures.
#include "core/commandrequest.h"
#include "core/testrunner.h"
#include "nettests/udpstream.h"
#include "support/fakekinds.h"
#include "support/reflector.h"
#include "support/streamwire.h"
#include "support/timingstats.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>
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
    QTest::addColumn<double>("minReferenceJitter");
    QTest::addColumn<double>("upstreamLoss");
    // Every downstream packet is held back at least this long after the reflector stamped it.
    QTest::addColumn<int>("delayMs");
    QTest::newRow("1 channel") << "127.0.0.22" << 1 << QStringList() << 0.0 << 0.0 << 0;
    QTest::newRow("25 channels") << "127.0.0.23" << 25 << QStringList() << 0.0 << 0.0 << 0;
    // Per-packet extra delay uniform in 0..20 ms: inter-arrival spread sqrt(2 * 440/12) = 8.56 ms at
    // the server already, whatever the machine adds. 1 % of what the reflector sends is dropped, and
    // packets overtake each other: the channel waits for stragglers after the last sequence, but not
    // for the 30 s limit.
    QTest::newRow("jitter 0..20 ms, delay 10 ms, loss 1 %")
        << "127.0.0.24" << 1 << QStringList{"--jitter", "20", "--delay", "10", "--loss", "1", "--seed", "3"}
        << 6.0 << 0.0 << 10;
    // The server ignores 10 % of what arrives; channels whose last packet is among them are
    // reported after the stream's expected end.
    QTest::newRow("upstream loss 10 %, 5 channels")
        << "127.0.0.29" << 5 << QStringList{"--upstream-loss", "10", "--seed", "5"} << 0.0 << 0.10 << 0;
}

namespace {
// What the reflector's own record says the agent should have reported, and how far the agent's
// figures may stray from it given the receive times it logged.
struct StreamReference
{
    double downJitter = 0.0;    // spread of the reflector's send times, weighted as the agent weighs
    double downJitterTol = 0.0; // spread of the agent's per-gap error against those send times
    double rtt = 0.0;           // reported upstream latency + the reflector's own hold of each packet
    double rttTol = 0.0;        // mean |receive time - send time| + half a stamp's millisecond
    double upJitter = 0.0;
    double upLoss = 0.0;
    QVector<double> errors;  // agent receive time - reflector send time, ms, every packet
    QVector<double> holds;   // reflector send time - its stamp, ms, every packet
    int downDropped = 0;     // downstream packets the reflector's impairment dropped
    qint64 firstSentUs = -1; // the reflector's first and last downstream send, every channel
    qint64 lastSentUs = -1;
    QString problem;

    QString describe() const
    {
        return QStringLiteral("reference: down jitter %1 +- %2, rtt %3 +- %4, up jitter %5, up loss %6, "
                              "receive error median %7 max %8 ms over %9 packets")
                   .arg(downJitter)
                   .arg(downJitterTol)
                   .arg(rtt)
                   .arg(rttTol)
                   .arg(upJitter)
                   .arg(upLoss)
                   .arg(TimingStats::median(errors))
                   .arg(TimingStats::maxAbs(errors))
                   .arg(errors.size()) +
               QStringLiteral(", send - stamp mean %3 ms, dropped downstream %1, stream sent over %2 ms")
                   .arg(downDropped)
                   .arg(double(lastSentUs - firstSentUs) / 1000.0)
                   .arg(TimingStats::mean(holds));
    }
};

StreamReference compareWithRecord(const UdpStream& stream, const QList<quint16>& ports,
                                  const QHash<quint16, QJsonObject>& records)
{
    using namespace TimingStats;
    StreamReference ref;
    const auto& channels = stream.streamChannels();
    double jitterSum = 0.0, jitterTolSum = 0.0, rttSum = 0.0, rttTolSum = 0.0, upJitterSum = 0.0;
    double upLost = 0.0;
    long long down = 0, both = 0, up = 0;
    for (int i = 0; i < channels.size(); ++i) {
        const QJsonObject record = records.value(ports.at(i));
        if (record.isEmpty()) {
            ref.problem += QStringLiteral("no record for port %1; ").arg(ports.at(i));
            continue;
        }
        QHash<int, double> sentMs;
        for (const QJsonValue& v : record.value(QLatin1String("down")).toArray()) {
            const QJsonArray d = v.toArray();
            const qint64 sentUs = qint64(d.at(2).toDouble());
            if (sentUs < 0) {
                ++ref.downDropped;
                continue;
            }
            sentMs.insert(d.at(0).toInt(), double(sentUs) / 1000.0);
            if (ref.firstSentUs < 0 || sentUs < ref.firstSentUs)
                ref.firstSentUs = sentUs;
            ref.lastSentUs = qMax(ref.lastSentUs, sentUs);
        }
        const auto& log = channels.at(i)->packetLog;
        QVector<double> errors, holds, refGaps, gapErrors;
        for (auto it = log.constBegin(); it != log.constEnd(); ++it) {
            if (!sentMs.contains(it.key())) {
                ref.problem +=
                    QStringLiteral("port %1 seq %2 arrived but was dropped; ").arg(ports.at(i)).arg(it.key());
                continue;
            }
            const double sent = sentMs.value(it.key());
            errors << double(it.value().second) / 1000.0 - sent;
            holds << sent - double(it.value().first);
            auto next = it + 1;
            if (next == log.constEnd() || !sentMs.contains(next.key()))
                continue;
            const int k = next.key() - it.key();
            const double refGap = (sentMs.value(next.key()) - sent) / k;
            refGaps << refGap;
            gapErrors << double(next.value().second - it.value().second) / 1000.0 / k - refGap;
        }
        ref.errors += errors;
        ref.holds += holds;
        const double jitterTol = sampleSd(gapErrors);
        const int dr = qMin(log.size(), UdpStreamInfo::packetsPerChannel);
        const int ur = qBound(0, record.value(QLatin1String("received")).toInt(), 1000);
        const double upLatency = record.value(QLatin1String("latency_us")).toDouble() / 1000.0;
        jitterSum += sampleSd(refGaps) * dr;
        jitterTolSum += jitterTol * dr;
        rttSum += (upLatency + mean(holds)) * (ur + dr);
        // The agent reads each server stamp as the middle of its millisecond; the hold is counted
        // from its start.
        rttTolSum += (meanAbs(errors) + 0.5) * (ur + dr);
        upJitterSum += record.value(QLatin1String("jitter_us")).toDouble() / 1000.0 * ur;
        upLost += UdpStreamInfo::packetsPerChannel - ur;
        down += dr;
        both += ur + dr;
        up += ur;
    }
    ref.downJitter = jitterSum / double(down);
    ref.downJitterTol = jitterTolSum / double(down);
    ref.rtt = rttSum / double(both);
    ref.rttTol = rttTolSum / double(both);
    ref.upJitter = upJitterSum / double(up);
    ref.upLoss = upLost / double(channels.size() * UdpStreamInfo::packetsPerChannel);
    return ref;
}
} // namespace

void TestUdpStream::againstReflector()
{
    QFETCH(QString, address);
    QFETCH(int, channels);
    QFETCH(QStringList, options);
    QFETCH(double, minReferenceJitter);
    QFETCH(double, upstreamLoss);
    QFETCH(int, delayMs);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start(address, QStringList{"--services", "stream"} + options),
             qPrintable(reflector.startError()));
    UdpStream stream(QUuid::createUuid(), QHostAddress(address), 777, channels);
    QSignalSpy spy(&stream, &UdpStream::testFinished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(stream.start());
    // The reflector knows each channel by the agent's port; a channel's socket forgets it when closed.
    QList<quint16> ports;
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(stream.streamChannels().cbegin(), stream.streamChannels().cend(),
                                         [](const auto& c) { return c->socket->localPort() != 0; }),
                             5000);
    for (const auto& channel : stream.streamChannels())
        ports << channel->socket->localPort();
    qint64 finishedUs = 0;
    QObject context;
    connect(&stream, &UdpStream::testFinished, &context, [&] { finishedUs = UdpStreamInfo::nowUs(); });
    QVERIFY(spy.wait(35000));
    const qint64 elapsed = timer.elapsed();
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QJsonObject status = reflector.status();
    QString state = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)) +
                    QStringLiteral(" elapsed %1 ms\n").arg(elapsed) + reflector.log().right(2000);
    QVERIFY2(spy.first().at(3).toBool(), qPrintable(state));
    // Every channel complete: the test ends on its own, before the 30 s limit.
    QVERIFY2(elapsed < 29500, qPrintable(state));
    // What the cloud reads: these keys, the count written as a whole number.
    QCOMPARE(data.keys(),
             (QStringList{"channel_count", "destination", "downstream_jitter", "downstream_packet_loss_ratio",
                          "rtt_avg", "upstream_jitter", "upstream_packet_loss_ratio"}));
    for (const QString& key : data.keys())
        QVERIFY2(key == "destination" ? data.value(key).isString() : data.value(key).isDouble(),
                 qPrintable(key));
    QVERIFY2(QJsonDocument(data)
                 .toJson(QJsonDocument::Compact)
                 .contains(QStringLiteral("\"channel_count\":%1,").arg(channels).toUtf8()),
             qPrintable(state));
    QCOMPARE(data.value("channel_count").toInt(), channels);
    QCOMPARE(data.value("destination").toString(), address);

    // The reflector writes a channel's record once its report is out and its last packet has left.
    QHash<quint16, QJsonObject> records;
    auto readRecords = [&] {
        records.clear();
        for (const QJsonObject& r : reflector.records("stream"))
            records.insert(quint16(r.value("port").toInt()), r); // a later report supersedes
        return std::all_of(ports.cbegin(), ports.cend(), [&](quint16 p) { return records.contains(p); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(readRecords(), 5000);
    const StreamReference ref = compareWithRecord(stream, ports, records);
    state += QLatin1Char('\n') + ref.describe();
    QVERIFY2(ref.problem.isEmpty(), qPrintable(ref.problem + state));

    // Downstream loss is what the reflector dropped, packet for packet, and no more: the channels
    // waited for every packet still on its way.
    const double downLoss = data.value("downstream_packet_loss_ratio").toDouble(-1);
    QVERIFY2(qAbs(downLoss * channels * UdpStreamInfo::packetsPerChannel - ref.downDropped) < 1e-6,
             qPrintable(state));
    // The reflector's own counts agree: its impairment dropped at least those (the rest are copies
    // of control packets and reports).
    int impaired = 0;
    for (const QJsonValue& v : status.value("sessions").toArray()) {
        const QJsonObject session = v.toObject();
        if (session.value("service").toString() == "stream")
            impaired += session.value("impaired").toInt();
    }
    QVERIFY2(!status.isEmpty() && impaired >= ref.downDropped, qPrintable(state));
    // The test ends when the stream is over, not at the 30 s limit: within the channels' wait for
    // stragglers (and the report) after the reflector sent its last packet.
    const double afterLastMs = double(finishedUs - ref.lastSentUs) / 1000.0;
    state += QStringLiteral("\nfinished %1 ms after the reflector's last downstream packet").arg(afterLastMs);
    QVERIFY2(finishedUs > 0 && afterLastMs < UdpStreamInfo::downstreamQuietMs + 5000, qPrintable(state));

    // Upstream figures are the server's own measurement; the agent passes them on unchanged.
    const double upLoss = data.value("upstream_packet_loss_ratio").toDouble(-1);
    QVERIFY2(qAbs(upLoss - ref.upLoss) < 1e-6, qPrintable(state));
    QVERIFY2(upLoss >= upstreamLoss - 0.03 && upLoss <= upstreamLoss + 0.03, qPrintable(state));
    QVERIFY2(qAbs(data.value("upstream_jitter").toDouble() - ref.upJitter) < 1e-3 * (1.0 + ref.upJitter),
             qPrintable(state));

    // Downstream: each packet stamped when it arrived, so most land within a few ms of the
    // reflector's send time; stalls of either side move only some of them.
    const double medianError = TimingStats::median(ref.errors);
    QVERIFY2(medianError >= -0.1 && medianError <= 5.0, qPrintable(state));
    // No packet's receive time comes before the reflector's stamp plus the delay it applied.
    for (const auto& channel : stream.streamChannels()) {
        for (auto it = channel->packetLog.constBegin(); it != channel->packetLog.constEnd(); ++it)
            QVERIFY2(it.value().second >= (it.value().first + delayMs) * 1000,
                     qPrintable(QStringLiteral("seq %1 received %2 us, stamped %3 ms: ")
                                    .arg(it.key())
                                    .arg(it.value().second)
                                    .arg(it.value().first) +
                                state));
    }
    QVERIFY2(ref.downJitter >= minReferenceJitter, qPrintable(state));
    const double jitter = data.value("downstream_jitter").toDouble();
    QVERIFY2(qAbs(jitter - ref.downJitter) <= ref.downJitterTol + 0.01, qPrintable(state));
    const double rtt = data.value("rtt_avg").toDouble();
    QVERIFY2(qAbs(rtt - ref.rtt) <= ref.rttTol + 0.01, qPrintable(state));
    qInfo().noquote() << state.section(QLatin1Char('\n'), 0, 0) << state.section(QLatin1Char('\n'), -2);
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
    QTest::addColumn<double>("downstreamDelay"); // ms from the middle of the stamp's millisecond
    QTest::addColumn<double>("expected");        // NaN: dropped
    QTest::addColumn<QString>("warning");
    QTest::newRow("positive") << 2.5 << 3.0 << 5.5 << "";
    // Receive times in microseconds: a LAN path keeps its fraction.
    QTest::newRow("LAN, 0.08 ms each way") << 0.08 << 0.08 << 0.16 << "";
    QTest::newRow("-5 ms becomes 0") << -2.0 << -3.0 << 0.0 << "set to zero";
    QTest::newRow("-15 ms is dropped") << -5.0 << -10.0 << qQNaN() << "discarded";
}

void TestUdpStream::roundTripTolerance()
{
    QFETCH(double, upstreamLatency);
    QFETCH(double, downstreamDelay);
    QFETCH(double, expected);
    QFETCH(QString, warning);
    UdpStreamInfo channel;
    channel.upstreamLatency = upstreamLatency;
    for (int seq = 0; seq < 10; ++seq) {
        const qint64 stampMs = 1765584000000 + seq * 20;
        channel.logPacket(seq, qRound64((double(stampMs) + 0.5 + downstreamDelay) * 1000.0), stampMs);
    }
    capturedLog.clear();
    auto previous = qInstallMessageHandler(captureHandler);
    const double rtt = channel.roundTripTime();
    qInstallMessageHandler(previous);
    if (std::isnan(expected))
        QVERIFY2(std::isnan(rtt), qPrintable(QString::number(rtt)));
    else
        QVERIFY2(qAbs(rtt - expected) < 1e-9, qPrintable(QString::number(rtt, 'g', 12)));
    QCOMPARE(capturedLog.filter("Average latency measurement").size(), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QVERIFY2(capturedLog.first().contains(warning), qPrintable(capturedLog.first()));
}

void TestUdpStream::downstreamMeasures()
{
    UdpStreamInfo channel;
    QVERIFY(std::isnan(channel.downstreamJitter()));
    QVERIFY(std::isnan(channel.downstreamLatency()));
    // Arrivals (microseconds) 0, 20.3, 60.5 (seq 3 after a gap of two: 40.2/2 = 20.1), 70.5: spreads
    // 20.3, 20.1, 10.
    channel.logPacket(0, 1000000, 990);
    channel.logPacket(1, 1020300, 1010);
    channel.logPacket(3, 1060500, 1050);
    channel.logPacket(4, 1070500, 1060);
    // A repeat overwrites and counts once.
    channel.logPacket(4, 1070500, 1060);
    QCOMPARE(channel.downstreamReceived(), 4);
    // Each stamp read as the middle of its millisecond: 9.5, 9.8, 10, 10.
    QVERIFY2(qAbs(channel.downstreamLatency() - 9.825) < 1e-9,
             qPrintable(QString::number(channel.downstreamLatency())));
    const double mean = (20.3 + 20.1 + 10.0) / 3.0;
    const double sd =
        std::sqrt((std::pow(20.3 - mean, 2) + std::pow(20.1 - mean, 2) + std::pow(10.0 - mean, 2)) / 2.0);
    QVERIFY2(qAbs(channel.downstreamJitter() - sd) < 1e-9,
             qPrintable(QString::number(channel.downstreamJitter())));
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
    // Half a millisecond in, so that the stamps' midpoints are whole: every delay reads 5 ms.
    const qint64 receivedAtUs = 1765584000000500;
    for (quint16 seq = 0; seq < 4; ++seq) {
        StreamPacket packet;
        packet.sequence = seq;
        packet.type = StreamPacket::Stream;
        packet.serverTimestamp = receivedAtUs / 1000 + seq * 20 - 5;
        QVERIFY(!channel.takeDatagram(packet.toBytes().constData(), StreamPacket::size,
                                      receivedAtUs + seq * 20000));
    }
    QVERIFY(!channel.takeDatagram(datagram.constData(), datagram.size(), receivedAtUs + 80000));
    // It arrived, so it counts against loss, but its delay is no delay: the mean is that of the rest.
    QCOMPARE(channel.downstreamReceived(), 5);
    QCOMPARE(channel.downstreamLatency(), 5.0);

    UdpStreamInfo alone;
    alone.upstreamLatency = 1.0;
    QVERIFY(!alone.takeDatagram(datagram.constData(), datagram.size(), receivedAtUs));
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
