// UDP tests against peers whose port is closed for a while: a server that restarts during the
// run, one that comes up late, and one that never listens. The kernel answers each datagram sent
// to the closed port with an ICMP port-unreachable (unlimited on loopback).
#include "core/commandrequest.h"
#include "nettests/natbindingpacket.h"
#include "nettests/natbindingstress.h"
#include "nettests/natbindingtimeout.h"
#include "nettests/udpping.h"
#include "nettests/udpstream.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <functional>

namespace {
// Fixed server ports of the stream and NAT tests: each case has a loopback address of its own.
const char* const streamAddress = "127.0.0.61";
const char* const natTimeoutAddress = "127.0.0.62";
const char* const natStressAddress = "127.0.0.63";

// A UDP server on a fixed address and port that can close its port and open it again, as a
// restarting server does. What it received while open is counted.
class ClosablePeer : public QObject
{
public:
    QHostAddress address;
    quint16 port = 0;
    QScopedPointer<QUdpSocket> socket;
    std::function<void(const QByteArray&, const QHostAddress&, quint16)> onDatagram;

    bool open()
    {
        socket.reset(new QUdpSocket);
        connect(socket.data(), &QUdpSocket::readyRead, this, [this] {
            while (socket && socket->hasPendingDatagrams()) {
                QHostAddress from;
                quint16 fromPort = 0;
                QByteArray d(256, '\0');
                const qint64 n = socket->readDatagram(d.data(), d.size(), &from, &fromPort);
                if (n < 0)
                    return;
                d.resize(int(n));
                onDatagram(d, from, fromPort);
            }
        });
        if (!socket->bind(address, port))
            return false;
        port = socket->localPort();
        return true;
    }
    void close() { socket.reset(); }
    bool isOpen() const { return !socket.isNull(); }
    void send(const QByteArray& d, const QHostAddress& to, quint16 toPort)
    {
        if (socket)
            socket->writeDatagram(d, to, toPort);
    }
};

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
} // namespace

class TestUdpRefusal : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { registerOvraMetaTypes(); }
    void udpPingAcrossClosedPort_data();
    void udpPingAcrossClosedPort();
    void udpStreamAcrossServerRestart();
    void natBindingTimeoutClosedPort();
    void natBindingStressClosedPort();
};

void TestUdpRefusal::udpPingAcrossClosedPort_data()
{
    QTest::addColumn<int>("closeAtMs");
    QTest::addColumn<int>("reopenAtMs");
    // 100 probes, one every 20 ms: 2 s of sending.
    QTest::newRow("server restarts for 0.3 s") << 600 << 900;
    QTest::newRow("server comes up 1 s late") << 0 << 1000;
}

void TestUdpRefusal::udpPingAcrossClosedPort()
{
    QFETCH(int, closeAtMs);
    QFETCH(int, reopenAtMs);
    ClosablePeer peer;
    peer.address = QHostAddress::LocalHost;
    int echoed = 0;
    int echoedAfterReopen = 0;
    bool reopened = false;
    peer.onDatagram = [&](const QByteArray& d, const QHostAddress& from, quint16 port) {
        ++echoed;
        if (reopened)
            ++echoedAfterReopen;
        peer.send(d, from, port);
    };
    QVERIFY(peer.open());
    const quint16 port = peer.port;
    if (closeAtMs == 0)
        peer.close();
    else
        QTimer::singleShot(closeAtMs, &peer, [&] { peer.close(); });
    QTimer::singleShot(reopenAtMs, &peer, [&] {
        reopened = true;
        QVERIFY(peer.open());
    });

    UDPPing ping(QUuid::createUuid(), QHostAddress::LocalHost, port, 100, 20, 77, 500);
    QSignalSpy spy(&ping, &UDPPing::testFinished);
    QVERIFY(ping.start());
    QVERIFY(spy.wait(10000));
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QString state =
        compact(data) +
        QStringLiteral(" peer echoed %1 (%2 after reopening)").arg(echoed).arg(echoedAfterReopen);
    QVERIFY2(spy.first().at(3).toBool(), qPrintable(state));
    QVERIFY2(peer.isOpen() && reopened, qPrintable(state));
    QCOMPARE(data.value("transmitted_count").toInt(), 100);
    // The probes sent after the port opened again were answered and counted: only those sent
    // into the closed port are lost.
    QVERIFY2(echoedAfterReopen > 0, qPrintable(state));
    QVERIFY2(data.value("received_count").toInt() == echoed, qPrintable(state));
    QVERIFY2(qFuzzyCompare(data.value("loss_ratio").toDouble(), (100 - echoed) / 100.0), qPrintable(state));
}

void TestUdpRefusal::udpStreamAcrossServerRestart()
{
    // A stream server that keeps its state across a 0.3 s restart: downstream packets due while
    // it is down go out when it is back; the agent's upstream packets sent meanwhile are refused.
    ClosablePeer peer;
    peer.address = QHostAddress(QString::fromLatin1(streamAddress));
    peer.port = UdpStream::serverPort;
    QHostAddress client;
    quint16 clientPort = 0;
    int upstreamReceived = 0;
    int downstreamSent = 0;
    QElapsedTimer clock;
    QTimer pace;
    pace.setInterval(20);
    peer.onDatagram = [&](const QByteArray& d, const QHostAddress& from, quint16 port) {
        if (d.size() != StreamPacket::size)
            return;
        const StreamPacket p = StreamPacket::fromBytes(d.constData());
        if (p.type == StreamPacket::Control && clientPort == 0) {
            client = from;
            clientPort = port;
            clock.start();
            pace.start();
        } else if (p.type == StreamPacket::Stream) {
            ++upstreamReceived;
        }
    };
    QObject::connect(&pace, &QTimer::timeout, &peer, [&] {
        if (!peer.isOpen())
            return;
        while (downstreamSent < 1000 && clock.elapsed() >= downstreamSent * 20LL) {
            StreamPacket p;
            p.type = StreamPacket::Stream;
            p.sequence = quint16(downstreamSent++);
            p.serverTimestamp = QDateTime::currentMSecsSinceEpoch();
            peer.send(p.toBytes(), client, clientPort);
        }
        // The agent's last upstream packet is due 20 s after its first downstream one.
        if (downstreamSent == 1000 && clock.elapsed() > 20500) {
            StreamPacket report;
            report.type = StreamPacket::Report;
            report.upstreamReceived = upstreamReceived;
            report.upstreamJitterUs = 1000;
            peer.send(report.toBytes(), client, clientPort);
        }
    });
    QVERIFY(peer.open());
    QTimer::singleShot(3000, &peer, [&] { peer.close(); });
    QTimer::singleShot(3300, &peer, [&] { QVERIFY(peer.open()); });

    UdpStream stream(QUuid::createUuid(), peer.address, 7, 1);
    QSignalSpy spy(&stream, &UdpStream::testFinished);
    QVERIFY(stream.start());
    QVERIFY(spy.wait(35000));
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QString state = compact(data) + QStringLiteral(" server got %1 upstream, sent %2 downstream")
                                              .arg(upstreamReceived)
                                              .arg(downstreamSent);
    QVERIFY2(spy.first().at(3).toBool(), qPrintable(state));
    // Every downstream packet reached the agent, and the report came in after the restart.
    QVERIFY2(data.value("downstream_packet_loss_ratio").toDouble(-1) == 0.0, qPrintable(state));
    QVERIFY2(data.contains("upstream_jitter"), qPrintable(state));
    // Upstream loss is what the server missed, which is the refused packets only.
    QVERIFY2(upstreamReceived > 500 && upstreamReceived < 1000, qPrintable(state));
    QVERIFY2(qAbs(data.value("upstream_packet_loss_ratio").toDouble() - (1000 - upstreamReceived) / 1000.0) <
                 1e-6,
             qPrintable(state));
}

void TestUdpRefusal::natBindingTimeoutClosedPort()
{
    // Nothing listens on the NAT port of this address: a socket error, reported as -1, and at
    // once rather than after the 5 s wait of the zero-second request.
    NatBindingTimeout test(QUuid::createUuid(), QHostAddress(QString::fromLatin1(natTimeoutAddress)), 31, 32);
    QSignalSpy spy(&test, &NatBindingTimeout::testFinished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(test.start());
    QVERIFY(spy.wait(10000));
    const qint64 elapsed = timer.elapsed();
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QString state = compact(data) + QStringLiteral(" after %1 ms").arg(elapsed);
    QVERIFY2(spy.first().at(3).toBool(), qPrintable(state));
    QVERIFY2(data.value("nat_binding_timeout").toInt(-2) == -1, qPrintable(state));
    QVERIFY2(elapsed < 4000, qPrintable(state));
}

void TestUdpRefusal::natBindingStressClosedPort()
{
    // The socket error of the first refused binding ends the test, long before its 16 s timer.
    NatBindingStress test(QUuid::createUuid(), QHostAddress(QString::fromLatin1(natStressAddress)), 32, 100);
    QSignalSpy spy(&test, &NatBindingStress::testFinished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(test.start());
    QVERIFY(spy.wait(20000));
    const qint64 elapsed = timer.elapsed();
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QString state = compact(data) + QStringLiteral(" after %1 ms").arg(elapsed);
    QVERIFY2(spy.first().at(3).toBool(), qPrintable(state));
    QVERIFY2(data.value("nat_bindings_confirmed").toInt(-1) == 0, qPrintable(state));
    QVERIFY2(elapsed < 8000, qPrintable(state));
}

QTEST_GUILESS_MAIN(TestUdpRefusal)
#include "tst_udprefusal.moc"
