// ovra-reflector itself: its command line, and that malformed, oversized or flooding input
// neither stops it nor grows it without bound.
#include "core/commandrequest.h"
#include "nettests/natbindingpacket.h"
#include "nettests/udpping.h"
#include "nettests/udpstream.h"
#include "support/reflector.h"
#include "support/sipwire.h"
#include "support/streamwire.h"
#include "support/wirelayouts.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <limits>

namespace {
// Waits (bounded) for the next datagram on client; empty when none came.
QByteArray nextDatagram(QUdpSocket& client, int boundMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!client.hasPendingDatagrams() && waited.elapsed() < boundMs)
        client.waitForReadyRead(20);
    return client.hasPendingDatagrams() ? client.receiveDatagram().data() : QByteArray();
}

quint16 typeOf(const QByteArray& d)
{
    return d.size() == StreamPacket::size ? StreamPacket::fromBytes(d.constData()).type : 0;
}

// Opens a stream channel as the agent does: a control packet, then the reflector's control packet
// echoed back field by field. Returns that control packet (empty when none came).
QByteArray openStream(QUdpSocket& client, const QHostAddress& host, quint16 port)
{
    client.writeDatagram(WireLayouts::streamControl(), host, port);
    const QByteArray challenge = nextDatagram(client, 3000);
    if (typeOf(challenge) != StreamPacket::Control)
        return QByteArray();
    client.writeDatagram(StreamPacket::fromBytes(challenge.constData()).toBytes(), host, port);
    return challenge;
}

// Datagrams and bytes that arrive on client within ms.
QPair<int, qint64> drain(QUdpSocket& client, int ms)
{
    int packets = 0;
    qint64 bytes = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        client.waitForReadyRead(20);
        while (client.hasPendingDatagrams()) {
            bytes += client.receiveDatagram().data().size();
            ++packets;
        }
    }
    return {packets, bytes};
}
} // namespace

class TestReflector : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { registerOvraMetaTypes(); }
    void commandLine_data();
    void commandLine();
    void hostileInput();
    void echoRecord_data();
    void echoRecord();
    void pinnedLayouts();
    void ownCounts_data();
    void ownCounts();
    void untrustedClientTimestamp_data();
    void untrustedClientTimestamp();
    void streamNeedsEchoedCookie_data();
    void streamNeedsEchoedCookie();
    void natShares_data();
    void natShares();
    void sipAnswerBounds_data();
    void sipAnswerBounds();
};

void TestReflector::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "--upstream-loss";
    QTest::newRow("address outside the lab")
        << QStringList{"--address", "10.1.2.3"} << 2 << "refusing to bind 10.1.2.3";
    QTest::newRow("any address") << QStringList{"--address", "0.0.0.0"} << 2 << "refusing to bind 0.0.0.0";
    QTest::newRow("not an address") << QStringList{"--address", "example"} << 2 << "not an IP address";
    QTest::newRow("unknown service") << QStringList{"--services", "echo,dns"} << 2 << "unknown service 'dns'";
    QTest::newRow("loss above 100") << QStringList{"--loss", "101"} << 2 << "--loss must be";
    QTest::newRow("negative delay") << QStringList{"--delay", "-1"} << 2 << "--delay must be";
    QTest::newRow("port out of range") << QStringList{"--echo-port", "65536"} << 2 << "ports must be";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "bogus";
    QTest::newRow("record file in no directory")
        << QStringList{"--echo-port",   "0", "--nat-port", "0",
                       "--stream-port", "0", "--record",   "/nonexistent-ovra-dir/record.jsonl"}
        << 2 << "cannot open record file /nonexistent-ovra-dir/record.jsonl";
}

void TestReflector::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QProcess p;
    p.start(QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"), args);
    QVERIFY(p.waitForFinished(5000));
    const QString all = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(all.contains(output), qPrintable(all));
    if (exitCode != 0)
        QCOMPARE(all.trimmed().count('\n'), 0); // one line of error
}

void TestReflector::hostileInput()
{
    ReflectorProcess reflector;
    QVERIFY2(
        reflector.start("127.0.0.1", {"--echo-port", "0", "--nat-port", "0", "--stream-port", "0",
                                      "--sip-port", "0", "--max-sessions", "4", "--nat-max-interval", "60"}),
        qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QUdpSocket attacker;
    QVERIFY(attacker.bind(host, 0));
    // Every size around the valid ones, up to the largest datagram, to every service.
    for (quint16 port :
         {reflector.echoPort(), reflector.natPort(), reflector.streamPort(), reflector.sipPort()}) {
        for (int size : {0, 1, 5, 7, 43, 45, 171, 173, 1500, 65000})
            attacker.writeDatagram(QByteArray(size, '\x22'), host, port);
    }
    // Right sizes, wrong contents: bad magic, a silence beyond the limit, a stream packet for no session.
    QByteArray badMagic = NatBindingPacket::build(1, QUuid::createUuid(), 0);
    badMagic[0] = 0;
    attacker.writeDatagram(badMagic, host, reflector.natPort());
    attacker.writeDatagram(NatBindingPacket::build(1, QUuid::createUuid(), 3600), host, reflector.natPort());
    StreamPacket orphan;
    orphan.type = StreamPacket::Stream;
    attacker.writeDatagram(orphan.toBytes(), host, reflector.streamPort());
    // A flood of NAT requests asking for a long silence: one socket fills only its own share.
    for (int i = 0; i < 3000; ++i) {
        attacker.writeDatagram(NatBindingPacket::build(2, QUuid::createUuid(), 60), host,
                               reflector.natPort());
        // Paced so that the kernel's receive buffer, not the reflector's cap, is never what drops them.
        if (i % 50 == 49)
            QTest::qWait(10);
    }
    // More stream clients than the session limit.
    QList<QUdpSocket*> clients;
    for (int i = 0; i < 8; ++i) {
        auto* s = new QUdpSocket(this);
        QVERIFY(s->bind(host, 0));
        QVERIFY2(!openStream(*s, host, reflector.streamPort()).isEmpty(), "no control packet back");
        clients << s;
    }
    QTest::qWait(1500);
    int streaming = 0;
    for (QUdpSocket* s : qAsConst(clients)) {
        bool streamed = false;
        while (s->hasPendingDatagrams())
            streamed = typeOf(s->receiveDatagram().data()) == StreamPacket::Stream || streamed;
        streaming += streamed ? 1 : 0;
        delete s;
    }
    QCOMPARE(streaming, 4);

    // Still serving: a short UDP ping is answered in full.
    UDPPing ping(QUuid::createUuid(), host, reflector.echoPort(), 20, 10, 99, 1000);
    QSignalSpy spy(&ping, &UDPPing::testFinished);
    ping.start();
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.first().at(2).toJsonObject().value("received_count").toInt(), 20);

    const QString log = reflector.log();
    for (const char* reason :
         {"echo: wrong size", "nat: wrong size", "stream: wrong size", "nat: wrong magic",
          "nat: interval too long", "stream: packet without session", "stream: session limit",
          "nat: source share full", "sip: not an INVITE", "sip: oversized"})
        QVERIFY2(log.contains(QLatin1String(reason)),
                 qPrintable(QStringLiteral("%1 missing in: %2").arg(QLatin1String(reason), log.right(1500))));
}

void TestReflector::echoRecord_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("answered");
    QTest::newRow("held 50 ms") << QStringList{"--delay", "50"} << true;
    QTest::newRow("all dropped") << QStringList{"--loss", "100"} << false;
}

void TestReflector::echoRecord()
{
    // The record is what the timing tests trust: each probe's arrival and send time must lie where
    // the client saw them happen, and a dropped echo must say so.
    QFETCH(QStringList, options);
    QFETCH(bool, answered);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", QStringList{"--services", "echo", "--echo-port", "0"} + options),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QUdpSocket client;
    QVERIFY(client.bind(host, 0));
    const QByteArray probe = QByteArray::fromHex("3412"
                                                 "07000000"); // identifier 0x1234, sequence 7
    const qint64 beforeUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    QCOMPARE(client.writeDatagram(probe, host, reflector.echoPort()), qint64(probe.size()));
    if (answered) {
        QTRY_VERIFY_WITH_TIMEOUT(client.hasPendingDatagrams(), 5000);
        QCOMPARE(client.receiveDatagram().data(), probe);
    }
    QTRY_COMPARE_WITH_TIMEOUT(reflector.records("echo").size(), 1, 5000);
    // Taken once the record is there: a dropped probe gives no reply to wait for, and a slow
    // reflector may take it in only after the client has moved on.
    const qint64 afterUs = (QDateTime::currentMSecsSinceEpoch() + 1) * 1000;
    const QJsonObject r = reflector.records("echo").first();
    const QString state = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact)) +
                          QStringLiteral(" client %1..%2 us").arg(beforeUs).arg(afterUs);
    QCOMPARE(r.value("peer").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(r.value("port").toInt(), int(client.localPort()));
    QCOMPARE(r.value("ident").toInt(), 0x1234);
    QCOMPARE(r.value("seq").toInt(), 7);
    const double arrival = r.value("arrival_us").toDouble();
    const double sent = r.value("sent_us").toDouble();
    QVERIFY2(arrival >= beforeUs && arrival <= afterUs, qPrintable(state));
    if (answered)
        // Held its 50 ms (timed on the monotonic clock; the system clock may be slewed a little).
        QVERIFY2(sent - arrival >= 49900 && sent <= afterUs, qPrintable(state));
    else
        QVERIFY2(sent == -1, qPrintable(state));
}

void TestReflector::pinnedLayouts()
{
    // The reflector against the same literal datagrams the agent's tests pin.
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", {"--echo-port", "0", "--nat-port", "0", "--stream-port", "0"}),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QUdpSocket client;
    QVERIFY(client.bind(host, 0));
    auto next = [&client](int boundMs) {
        QElapsedTimer waited;
        waited.start();
        while (!client.hasPendingDatagrams() && waited.elapsed() < boundMs)
            client.waitForReadyRead(50);
        QByteArray d(int(qMax<qint64>(client.pendingDatagramSize(), 0)), '\0');
        if (client.hasPendingDatagrams())
            d.resize(int(client.readDatagram(d.data(), d.size())));
        return d;
    };

    // Echo and NAT (a zero-second silence) send the request back byte for byte.
    client.writeDatagram(WireLayouts::udpPingProbeSeq1(), host, reflector.echoPort());
    QCOMPARE(next(3000).toHex(' '), WireLayouts::udpPingProbeSeq1().toHex(' '));
    client.writeDatagram(WireLayouts::natRequestInterval0(), host, reflector.natPort());
    QCOMPARE(next(3000).toHex(' '), WireLayouts::natRequestInterval0().toHex(' '));

    // The pinned control packet comes back with the cookie in fields the agent echoes (offsets 30
    // and 46), marked at offset 6; echoed back, it opens a stream whose packets carry the pinned fields.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QByteArray challenge = openStream(client, host, reflector.streamPort());
    QCOMPARE(challenge.size(), 172);
    QVERIFY2(challenge.mid(30, 8) != QByteArray(8, '\0'), qPrintable(challenge.toHex(' ')));
    // The pinned answer but for the cookie and its issue time, which only this reflector knows.
    QByteArray pinned = WireLayouts::streamControlChallenge();
    pinned.replace(30, 8, challenge.mid(30, 8));
    pinned.replace(46, 8, challenge.mid(46, 8));
    QCOMPARE(challenge.toHex(' '), pinned.toHex(' '));
    QByteArray streamed;
    for (int i = 0; i < 10 && streamed.isEmpty(); ++i) {
        const QByteArray d = next(2000);
        if (d.size() == 172 && qFromLittleEndian<quint16>(d.constData() + 4) == 30)
            streamed = d;
    }
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY2(streamed.size() == 172, "no stream packet");
    QCOMPARE(qFromLittleEndian<quint16>(streamed.constData()), quint16(0x2222));
    const qint64 serverStamp = qFromLittleEndian<qint64>(streamed.constData() + 46);
    QVERIFY2(serverStamp >= before - 1000 && serverStamp <= after + 1000,
             qPrintable(QString::number(serverStamp - before)));

    // The pinned last upstream packet makes it report: one packet received.
    client.writeDatagram(WireLayouts::streamClientPacket999(), host, reflector.streamPort());
    QByteArray report;
    for (int i = 0; i < 200 && report.isEmpty(); ++i) {
        const QByteArray d = next(2000);
        if (d.size() == 172 && qFromLittleEndian<quint16>(d.constData() + 4) == 32)
            report = d;
    }
    QVERIFY2(report.size() == 172, "no report");
    QCOMPARE(qFromLittleEndian<quint16>(report.constData()), quint16(0x2222));
    QCOMPARE(qFromLittleEndian<qint32>(report.constData() + 30), 1);
}

void TestReflector::ownCounts_data()
{
    QTest::addColumn<QString>("loss");
    QTest::newRow("no loss") << "0";
    QTest::newRow("20 % loss") << "20";
}

// The status line counts what the reflector itself did; on loopback nothing else loses datagrams,
// so a UDP ping's losses are exactly the reflector's impairment drops.
void TestReflector::ownCounts()
{
    QFETCH(QString, loss);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", {"--echo-port", "0", "--nat-port", "0", "--stream-port", "0",
                                           "--loss", loss, "--seed", "7"}),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QUdpSocket stray;
    QVERIFY(stray.bind(host, 0));
    stray.writeDatagram(QByteArray(3, 'x'), host, reflector.echoPort());
    UDPPing ping(QUuid::createUuid(), host, reflector.echoPort(), 50, 10, 77, 1000);
    QSignalSpy spy(&ping, &UDPPing::testFinished);
    ping.start();
    QVERIFY(spy.wait(10000));
    const QJsonObject result = spy.first().at(2).toJsonObject();
    const QJsonObject status = reflector.status();
    const QString text = QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
    const QJsonObject echo = status.value("services").toObject().value("echo").toObject();
    QVERIFY2(echo.value("received").toInt() == 51 && echo.value("refused").toInt() == 1 &&
                 echo.value("sent").toInt() + echo.value("impaired").toInt() == 50 &&
                 echo.value("pending").toInt() == 0,
             qPrintable(text));
    QVERIFY2(loss == "0" ? echo.value("impaired").toInt() == 0 : echo.value("impaired").toInt() > 0,
             qPrintable(text));
    QCOMPARE(result.value("received_count").toInt(), echo.value("sent").toInt());
    // One session per client socket: the ping's and the stray sender's.
    const QJsonArray sessions = status.value("sessions").toArray();
    QCOMPARE(sessions.size(), 2);
    for (const QJsonValue& v : sessions) {
        const QJsonObject session = v.toObject();
        QCOMPARE(session.value("service").toString(), QString("echo"));
        const bool isStray = session.value("peer").toString().endsWith(QString(":%1").arg(stray.localPort()));
        QVERIFY2(session.value("received").toInt() == (isStray ? 1 : 50), qPrintable(text));
    }
    // The same line once more at exit.
    reflector.stop();
}

void TestReflector::untrustedClientTimestamp_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<qint64>("clientTimestamp");
    QTest::newRow("0x8000000000000000")
        << streamDatagram("0500", "1e00", "0000000000000080", "0000000000000000")
        << std::numeric_limits<qint64>::min();
    QTest::newRow("0x7fffffffffffffff")
        << streamDatagram("0500", "1e00", "ffffffffffffff7f", "0000000000000000")
        << std::numeric_limits<qint64>::max();
    QTest::newRow("a client clock at the epoch")
        << streamDatagram("0500", "1e00", "0000000000000000", "0000000000000000") << qint64(0);
}

// A stream packet's client timestamp is whatever the client wrote: one far from the reflector's
// clock counts as received but stays out of the reported one-way delay.
void TestReflector::untrustedClientTimestamp()
{
    QFETCH(QByteArray, datagram);
    QFETCH(qint64, clientTimestamp);
    StreamPacket expected;
    expected.sequence = 5;
    expected.type = StreamPacket::Stream;
    expected.clientTimestamp = clientTimestamp;
    QCOMPARE(datagram.toHex(), expected.toBytes().toHex());

    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", {"--services", "stream", "--stream-port", "0"}),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QUdpSocket client;
    QVERIFY(client.bind(host, 0));
    QElapsedTimer exchange;
    exchange.start();
    QVERIFY(!openStream(client, host, reflector.streamPort()).isEmpty());
    // The session exists once its first packet comes.
    QByteArray first;
    for (int i = 0; i < 10 && typeOf(first) != StreamPacket::Stream; ++i)
        first = nextDatagram(client, 1000);
    QCOMPARE(typeOf(first), quint16(StreamPacket::Stream));
    auto sendStream = [&](quint16 seq) {
        StreamPacket packet;
        packet.sequence = seq;
        packet.type = StreamPacket::Stream;
        packet.clientTimestamp = QDateTime::currentMSecsSinceEpoch();
        client.writeDatagram(packet.toBytes(), host, reflector.streamPort());
    };
    for (quint16 seq = 0; seq < 5; ++seq)
        sendStream(seq);
    client.writeDatagram(datagram, host, reflector.streamPort());
    sendStream(999); // the last packet makes the reflector report

    QByteArray report;
    QElapsedTimer wait;
    wait.start();
    while (report.isEmpty() && wait.elapsed() < 5000) {
        if (!client.hasPendingDatagrams() && !client.waitForReadyRead(200))
            continue;
        const QByteArray d = client.receiveDatagram().data();
        if (d.size() == StreamPacket::size &&
            StreamPacket::fromBytes(d.constData()).type == StreamPacket::Report)
            report = d;
    }
    const qint64 exchangeMs = exchange.elapsed();
    QVERIFY2(!report.isEmpty(), qPrintable(reflector.log().right(1500)));
    const StreamPacket r = StreamPacket::fromBytes(report.constData());
    const QString state = QStringLiteral("received %1 latency %2 us, exchange took %3 ms")
                              .arg(r.upstreamReceived)
                              .arg(r.upstreamLatencyUs)
                              .arg(exchangeMs);
    QVERIFY2(r.upstreamReceived == 7, qPrintable(state));
    // Every believable delay lies within the exchange; a wrapped difference would not.
    QVERIFY2(qAbs(qint64(r.upstreamLatencyUs)) <= (exchangeMs + 1) * 1000, qPrintable(state));
}

void TestReflector::streamNeedsEchoedCookie_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("streams");
    QTest::addColumn<QString>("logged");
    QTest::newRow("echoed as the agent does") << "echo" << true << "";
    QTest::newRow("no echo (a forged source)") << "none" << false << "";
    QTest::newRow("cookie altered") << "altered" << false << "stream: bad cookie";
    QTest::newRow("echoed from another port") << "other port" << false << "stream: bad cookie";
    QTest::newRow("issued at 0x8000000000000000") << "issued min" << false << "stream: bad cookie";
}

// A control packet with a forged source must not start 1000 packets towards whoever owns that
// address: it gets one packet of its own size back, and the stream starts only for the sender
// that echoes the cookie it carries.
void TestReflector::streamNeedsEchoedCookie()
{
    QFETCH(QString, reply);
    QFETCH(bool, streams);
    QFETCH(QString, logged);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", {"--services", "stream", "--stream-port", "0"}),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QUdpSocket victim, other;
    QVERIFY(victim.bind(host, 0));
    QVERIFY(other.bind(host, 0));
    victim.writeDatagram(WireLayouts::streamControl(), host, reflector.streamPort());
    const QByteArray challenge = nextDatagram(victim, 3000);
    QCOMPARE(typeOf(challenge), quint16(StreamPacket::Control));
    QByteArray echo = StreamPacket::fromBytes(challenge.constData()).toBytes();
    if (reply == "echo")
        victim.writeDatagram(echo, host, reflector.streamPort());
    if (reply == "altered") {
        echo[33] = char(echo.at(33) ^ 0x40);
        victim.writeDatagram(echo, host, reflector.streamPort());
    }
    if (reply == "issued min") {
        qToLittleEndian<qint64>(std::numeric_limits<qint64>::min(),
                                reinterpret_cast<uchar*>(echo.data()) + 46);
        victim.writeDatagram(echo, host, reflector.streamPort());
    }
    if (reply == "other port")
        other.writeDatagram(echo, host, reflector.streamPort());
    const QPair<int, qint64> after = drain(victim, 1000);
    const QPair<int, qint64> atOther = drain(other, 50);
    const QString state =
        QStringLiteral("%1 packets, %2 bytes after the control packet; %3 at the other port")
            .arg(after.first)
            .arg(after.second)
            .arg(atOther.first);
    if (streams) {
        // About 50 in the second at one per 20 ms; a stalled machine sends fewer.
        QVERIFY2(after.first >= 10, qPrintable(state));
    } else {
        QVERIFY2(after.first == 0 && atOther.first == 0, qPrintable(state));
        const QJsonObject stream = reflector.status().value("services").toObject().value("stream").toObject();
        QVERIFY2(stream.value("sent").toInt() == 1,
                 qPrintable(QString::fromUtf8(QJsonDocument(stream).toJson(QJsonDocument::Compact))));
    }
    if (!logged.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(reflector.log().contains(logged), 3000);
    }
}

void TestReflector::natShares_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("floodSockets");
    QTest::addColumn<int>("floodEach");
    QTest::addColumn<QString>("logged");
    // The flood comes from the address the clients share, as from agents behind one NAT.
    QTest::newRow("3000 from one socket") << QStringList() << 1 << 3000 << "nat: source share full";
    QTest::newRow("queue full of long silences")
        << QStringList{"--max-pending", "48"} << 3 << 16 << "pending limit: later datagram given up";
}

// Long NAT requests from one socket, or enough of them to fill the whole queue, leave the other
// clients their answers; the flood is refused on its own share.
void TestReflector::natShares()
{
    QFETCH(QStringList, options);
    QFETCH(int, floodSockets);
    QFETCH(int, floodEach);
    QFETCH(QString, logged);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1",
                             QStringList{"--services", "nat", "--nat-port", "0", "--nat-max-interval", "60"} +
                                 options),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QList<QSharedPointer<QUdpSocket>> flood;
    for (int s = 0; s < floodSockets; ++s) {
        flood << QSharedPointer<QUdpSocket>::create();
        QVERIFY(flood.last()->bind(host, 0));
        for (int i = 0; i < floodEach; ++i) {
            flood.last()->writeDatagram(NatBindingPacket::build(2, QUuid::createUuid(), 60), host,
                                        reflector.natPort());
            // Paced so that the kernel's receive buffer is never what drops them.
            if (i % 50 == 49)
                QTest::qWait(10);
        }
    }
    QTest::qWait(300);
    // Twenty clients behind the same address, each asking for one second of silence.
    QList<QSharedPointer<QUdpSocket>> clients;
    const QUuid code = QUuid::createUuid();
    for (int i = 0; i < 20; ++i) {
        clients << QSharedPointer<QUdpSocket>::create();
        QVERIFY(clients.last()->bind(host, 0));
        clients.last()->writeDatagram(NatBindingPacket::build(quint16(i), code, 1), host,
                                      reflector.natPort());
    }
    int answered = 0;
    QElapsedTimer waited;
    waited.start();
    QSet<int> done;
    while (done.size() < clients.size() && waited.elapsed() < 8000) {
        QTest::qWait(50);
        for (int i = 0; i < clients.size(); ++i) {
            while (clients[i]->hasPendingDatagrams()) {
                clients[i]->receiveDatagram();
                done.insert(i);
            }
        }
    }
    answered = done.size();
    const QJsonObject status = reflector.status();
    const QString text = QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact)).left(3000);
    QVERIFY2(answered == 20, qPrintable(QStringLiteral("%1 of 20 answered; %2").arg(answered).arg(text)));
    for (const QSharedPointer<QUdpSocket>& f : qAsConst(flood)) {
        QVERIFY2(!f->hasPendingDatagrams(), "a 60 s answer came early");
        const QString peer = QStringLiteral("127.0.0.1:%1").arg(f->localPort());
        for (const QJsonValue& v : status.value("sessions").toArray()) {
            const QJsonObject session = v.toObject();
            if (session.value("peer").toString() != peer)
                continue;
            // Its own share (16) is all it holds.
            QVERIFY2(session.value("pending").toInt() <= 16 &&
                         session.value("refused").toInt() >= floodEach - 16,
                     qPrintable(text));
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(reflector.log().contains(logged), 3000);
}

void TestReflector::sipAnswerBounds_data()
{
    QTest::addColumn<bool>("agentInvite");
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("leastAnswered");
    QTest::addColumn<int>("mostAnswered");
    QTest::addColumn<QString>("logged");
    QTest::newRow("the agent's INVITE") << true << 1 << 1 << 1 << "";
    QTest::newRow("a minimal INVITE") << false << 1 << 0 << 0 << "sip: INVITE too short for its answer";
    // A burst of 20, then 5 a second: sent within well under a second.
    QTest::newRow("40 INVITEs from one address") << true << 40 << 20 << 24 << "sip: answer rate per address";
}

// Three datagrams answer one INVITE, so what a forged source can draw towards its victim is bounded
// in bytes per INVITE (at most 6 times its size) and in answers per address.
void TestReflector::sipAnswerBounds()
{
    QFETCH(bool, agentInvite);
    QFETCH(int, sends);
    QFETCH(int, leastAnswered);
    QFETCH(int, mostAnswered);
    QFETCH(QString, logged);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", {"--services", "sip", "--sip-port", "0"}),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    QUdpSocket client;
    QVERIFY(client.bind(host, 0));
    const QHash<QString, QString> values{{"S", "127.0.0.1"},      {"SP", "5060"},  {"L", "127.0.0.1"},
                                         {"P", "40000"},          {"BRANCH", "7"}, {"CALL", "8"},
                                         {"DOMAIN", "x.example"}, {"T1", "1"},     {"T2", "2"}};
    const QByteArray invite = agentInvite ? SipWire::fill(SipWire::invite, values)
                                          : QByteArray("INVITE a SIP/2.0\r\nv:a\r\nf:a\r\nt:a\r\ni:a\r\n"
                                                       "CSeq:1 INVITE\r\n\r\n");
    for (int i = 0; i < sends; ++i)
        client.writeDatagram(invite, host, reflector.sipPort());
    const QPair<int, qint64> got = drain(client, 1000);
    const QString state = QStringLiteral("%1 INVITEs of %2 bytes: %3 datagrams, %4 bytes back")
                              .arg(sends)
                              .arg(invite.size())
                              .arg(got.first)
                              .arg(got.second);
    QVERIFY2(got.first % 3 == 0 && got.first / 3 >= leastAnswered && got.first / 3 <= mostAnswered,
             qPrintable(state));
    QVERIFY2(got.second <= qint64(got.first / 3) * 6 * invite.size(), qPrintable(state));
    if (!logged.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(reflector.log().contains(logged), 3000);
    }
}

QTEST_GUILESS_MAIN(TestReflector)
#include "tst_reflector.moc"
