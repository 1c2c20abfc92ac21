// What the agent's UDP tests put on the wire and read from it, against the literal layouts that
// the reflector's tests check as well (support/wirelayouts.h).
#include "core/commandrequest.h"
#include "nettests/natbindingpacket.h"
#include "nettests/natbindingtimeout.h"
#include "nettests/udpping.h"
#include "nettests/udpstream.h"
#include "support/wirelayouts.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <functional>

namespace {
// Fixed server ports of the NAT and stream tests: an address of their own.
const char* const natAddress = "127.0.0.65";
const char* const streamAddress = "127.0.0.66";

// A default Captured, with empty data and port 0, means nothing was accepted in time.
struct Captured
{
    QByteArray data;
    QHostAddress from;
    quint16 port = 0;
};

// Reads datagrams from socket until one passes accept or the bound runs out.
Captured captureNext(QUdpSocket& socket, int boundMs, const std::function<bool(const QByteArray&)>& accept)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < boundMs) {
        if (!socket.hasPendingDatagrams()) {
            QTest::qWait(5); // the agent under test runs on this thread's event loop
            continue;
        }
        Captured c;
        // Sizes the buffer from pendingDatagramSize, with qMax keeping a negative size at 0, then
        // trims it to the count readDatagram returns.
        c.data.resize(int(qMax<qint64>(socket.pendingDatagramSize(), 0)));
        c.data.resize(int(socket.readDatagram(c.data.data(), c.data.size(), &c.from, &c.port)));
        // Datagrams that fail accept are dropped, and reading goes on while time remains.
        if (accept(c.data))
            return c;
    }
    return {};
}

QString hexOf(const QByteArray& bytes)
{
    // Space-separated hex makes a failing QCOMPARE show the differing bytes.
    return QString::fromLatin1(bytes.toHex(' '));
}
} // namespace

class TestWireLayouts : public QObject
{
    Q_OBJECT
private slots:
    // Runs once, before any test creates its QSignalSpy objects.
    void initTestCase() { registerOvraMetaTypes(); }
    void udpPingProbesAsSent();
    void natRequestBuiltAndParsed();
    void natRequestAsSent();
    void streamPacketsBuiltAndParsed();
    void streamPacketsAsSent();
};

void TestWireLayouts::udpPingProbesAsSent()
{
    QUdpSocket peer;
    // Port 0 lets the system choose; the agent is given peer.localPort().
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    UDPPing ping(QUuid::createUuid(), QHostAddress::LocalHost, peer.localPort(), 2, 50,
                 WireLayouts::udpPingIdentifier, 200);
    QSignalSpy spy(&ping, &UDPPing::testFinished);
    QVERIFY(ping.start());
    // The two captures take the first two datagrams in arrival order, without filtering.
    const Captured first = captureNext(peer, 3000, [](const QByteArray&) { return true; });
    const Captured second = captureNext(peer, 3000, [](const QByteArray&) { return true; });
    QCOMPARE(hexOf(first.data), hexOf(WireLayouts::udpPingProbeSeq0()));
    QCOMPARE(hexOf(second.data), hexOf(WireLayouts::udpPingProbeSeq1()));
    // The echo of the pinned bytes is what the agent counts as answered.
    peer.writeDatagram(WireLayouts::udpPingProbeSeq0(), first.from, first.port);
    peer.writeDatagram(WireLayouts::udpPingProbeSeq1(), second.from, second.port);
    QVERIFY(spy.wait(3000));
    // The third testFinished argument is a JSON object; two echoed probes give received_count 2.
    QCOMPARE(spy.first().at(2).toJsonObject().value("received_count").toInt(), 2);
}

void TestWireLayouts::natRequestBuiltAndParsed()
{
    // build and parse are checked against the same layout, with interval 8, in both directions.
    QCOMPARE(hexOf(NatBindingPacket::build(WireLayouts::natIdentifier, WireLayouts::natTestCode(), 8)),
             hexOf(WireLayouts::natRequestInterval8()));
    const NatBindingPacket::Fields fields =
        NatBindingPacket::parse(WireLayouts::natRequestInterval8().constData());
    QCOMPARE(fields.magic, quint16(0x1111));
    QCOMPARE(fields.identifier, WireLayouts::natIdentifier);
    QCOMPARE(fields.testCode, WireLayouts::natTestCode());
    QCOMPARE(fields.interval, quint16(8));
}

void TestWireLayouts::natRequestAsSent()
{
    QUdpSocket peer;
    // Binds the fixed NatBindingPacket::port on natAddress so the agent's request arrives at this
    // socket.
    QVERIFY(peer.bind(QHostAddress(QString::fromLatin1(natAddress)), NatBindingPacket::port));
    NatBindingTimeout test(WireLayouts::natTestCode(), QHostAddress(QString::fromLatin1(natAddress)),
                           WireLayouts::natIdentifier, 32);
    QSignalSpy spy(&test, &NatBindingTimeout::testFinished);
    QVERIFY(test.start());
    const Captured request = captureNext(peer, 3000, [](const QByteArray&) { return true; });
    // The request sent on the wire carries interval 0, unlike the interval-8 packet built above.
    QCOMPARE(hexOf(request.data), hexOf(WireLayouts::natRequestInterval0()));
    test.stopTest();
    // Stopping the test emits testFinished exactly once.
    QCOMPARE(spy.count(), 1);
}

void TestWireLayouts::streamPacketsBuiltAndParsed()
{
    StreamPacket control;
    control.type = StreamPacket::Control;
    // A packet with only its type set must equal the pinned control layout byte for byte.
    QCOMPARE(hexOf(control.toBytes()), hexOf(WireLayouts::streamControl()));

    StreamPacket client;
    client.type = StreamPacket::Stream;
    client.sequence = 999;
    client.clientTimestamp = WireLayouts::streamClientTimestamp;
    QCOMPARE(hexOf(client.toBytes()), hexOf(WireLayouts::streamClientPacket999()));

    const StreamPacket report = StreamPacket::fromBytes(WireLayouts::streamReport().constData());
    QCOMPARE(report.magic, quint16(0x2222));
    QCOMPARE(report.type, quint16(StreamPacket::Report));
    QCOMPARE(report.upstreamReceived, 990);
    QCOMPARE(report.upstreamJitterUs, 1500u);
    QCOMPARE(report.upstreamLatencyUs, 2500);

    const StreamPacket server = StreamPacket::fromBytes(WireLayouts::streamServerPacket7().constData());
    QCOMPARE(server.type, quint16(StreamPacket::Stream));
    QCOMPARE(server.sequence, quint16(7));
    // The pinned server packet has a server stamp one above the client stamp and a client stamp of
    // 0.
    QCOMPARE(server.serverTimestamp, WireLayouts::streamClientTimestamp + 1);
    QCOMPARE(server.clientTimestamp, qint64(0));
}

void TestWireLayouts::streamPacketsAsSent()
{
    const QHostAddress address(QString::fromLatin1(streamAddress));
    QUdpSocket peer;
    QVERIFY(peer.bind(address, UdpStream::serverPort));
    UdpStream stream(QUuid::createUuid(), address, 5, 1);
    QSignalSpy spy(&stream, &UdpStream::testFinished);
    QVERIFY(stream.start());
    const Captured control = captureNext(peer, 3000, [](const QByteArray&) { return true; });
    QCOMPARE(hexOf(control.data), hexOf(WireLayouts::streamControl()));

    // The server's control packet comes back with its cookie: the stream starts only for a client
    // that echoes it.
    peer.writeDatagram(WireLayouts::streamControlChallenge(), control.from, control.port);
    const Captured echo = captureNext(peer, 3000, [](const QByteArray& d) {
        // Skips any datagram that is not full size or whose bytes 30 to 37 are all zero.
        return d.size() == StreamPacket::size && d.mid(30, 8) != QByteArray(8, '\0');
    });
    QCOMPARE(hexOf(echo.data), hexOf(WireLayouts::streamControlChallengeEcho()));

    // A pinned server packet starts the channel's upstream; its first packet is sequence 0.
    peer.writeDatagram(WireLayouts::streamServerPacket7(), control.from, control.port);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const Captured upstream = captureNext(peer, 3000, [](const QByteArray& d) {
        // Selects full-size packets whose little-endian 16-bit field at offset 4 equals 30.
        return d.size() == StreamPacket::size && qFromLittleEndian<quint16>(d.constData() + 4) == 30;
    });
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY2(!upstream.data.isEmpty(), "no upstream packet");
    // The 64-bit little-endian stamp at offset 38 must fall between the wall-clock readings taken
    // before and after, with 50 ms of slack on each side.
    const qint64 stamp = qFromLittleEndian<qint64>(upstream.data.constData() + 38);
    QVERIFY2(stamp >= before - 50 && stamp <= after + 50, qPrintable(QString::number(stamp - before)));
    // Everything but the sequence and the time stamp as in the pinned client packet.
    QByteArray expected = WireLayouts::streamClientPacket999();
    // Bytes 2 and 3 become zero, giving sequence 0 in place of 999.
    expected.replace(2, 2, QByteArray(2, '\0'));
    // The live stamp is copied in so that only the other bytes are compared.
    expected.replace(38, 8, upstream.data.mid(38, 8));
    QCOMPARE(hexOf(upstream.data), hexOf(expected));
    stream.stopTest();
    // stopTest ends the stream with a single testFinished.
    QCOMPARE(spy.count(), 1);
}

QTEST_GUILESS_MAIN(TestWireLayouts)
#include "tst_wirelayouts.moc"
