// Floods against the servers anyone on the network can reach: ovra-reflector under random and
// well-formed datagrams, ovra-cloudsim under thousands of connections that never finish a request.
// Each stays bounded in memory, threads and open files, keeps answering a valid client during and
// after, and logs counts instead of a line per bad input.
#include "core/commandrequest.h"
#include "nettests/natbindingpacket.h"
#include "nettests/udpping.h"
#include "nettests/udpstream.h"
#include "support/procstats.h"
#include "support/reflector.h"
#include "support/wirelayouts.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <random>

namespace {
// Growth of resident memory a flood may cause: the server's bounded tables and allocator slack;
// under AddressSanitizer also its quarantine of freed memory (kept small for the servers started
// here) and shadow.
#ifdef __SANITIZE_ADDRESS__
constexpr qint64 rssGrowthLimitKb = 192 * 1024;
#else
// The limit is 64 MiB normally and 192 MiB under AddressSanitizer. It is compared against the
// rssKb difference between the snapshots taken before and after each flood.
constexpr qint64 rssGrowthLimitKb = 64 * 1024;
#endif

// Each byte comes from the low 8 bits of one rng() draw, so the payload depends only on the seed
// and on how many draws came before. A size of 0 gives an empty datagram.
QByteArray randomBytes(std::mt19937& rng, int size)
{
    QByteArray d(size, '\0');
    for (int i = 0; i < size; ++i)
        d[i] = char(rng() & 0xff);
    return d;
}

// Counts non-empty lines. With containing empty it counts all of them, otherwise only lines
// holding that substring. For example, "a\n\nb" counts 2.
int lineCount(const QString& text, const QString& containing = QString())
{
    int n = 0;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        n += containing.isEmpty() || line.contains(containing) ? 1 : 0;
    return n;
}

// One HTTP exchange on a fresh connection: the status code, or 0 when none came within boundMs.
int healthStatus(quint16 port, int boundMs)
{
    // One timer bounds both the connect wait and the reply wait, so boundMs caps the whole
    // exchange. Reading stops at the first "\r\n", because only the status line is matched. A
    // timeout, a refused connection or a non-HTTP answer all return 0.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QElapsedTimer t;
    t.start();
    while (socket.state() != QAbstractSocket::ConnectedState && t.elapsed() < boundMs)
        QTest::qWait(10);
    if (socket.state() != QAbstractSocket::ConnectedState)
        return 0;
    socket.write("GET /viredudo/v2/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                 QByteArray("vyk:Tk1wZ2VkZ2ZrN2JxcjRzaHc5eTJjdXBh").toBase64() +
                 "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n") && t.elapsed() < boundMs) {
        QTest::qWait(10);
        answer += socket.readAll();
    }
    const QRegularExpressionMatch m =
        QRegularExpression("^HTTP/1\\.1 (\\d{3}) ").match(QString::fromLatin1(answer));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}
} // namespace

class TestFlood : public QObject
{
    Q_OBJECT
private slots:
    // The meta types are registered before any QSignalSpy reads argument types. Under
    // AddressSanitizer, quarantine_size_mb=32 is appended to ASAN_OPTIONS before any server is
    // started, so the servers inherit it. This keeps their growth within the budget above.
    void initTestCase()
    {
        registerOvraMetaTypes();
#ifdef __SANITIZE_ADDRESS__
        qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=32");
#endif
    }
    void reflector();
    void cloudsim();
};

void TestFlood::reflector()
{
    // Every port is given as 0 so the reflector binds free ones, which are then read back through
    // echoPort() and the related getters. The NAT interval of 60 matches the 60 used when building
    // the flood's NAT requests.
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1", {"--echo-port", "0", "--nat-port", "0", "--stream-port", "0",
                                           "--sip-port", "0", "--nat-max-interval", "60"}),
             qPrintable(reflector.startError()));
    const QHostAddress host(QHostAddress::LocalHost);
    const quint16 ports[] = {reflector.echoPort(), reflector.natPort(), reflector.streamPort(),
                             reflector.sipPort()};
    QUdpSocket valid;
    QVERIFY(valid.bind(host, 0));
    // A probe is 6 bytes: two fixed bytes, then seq little-endian in bytes 2..5. takeAnswers reads
    // seq back from the same offset and keeps only 6-byte datagrams, so each echoed probe is known
    // by its number.
    auto probe = [](quint32 seq) {
        QByteArray p = QByteArray::fromHex("3412") + QByteArray(4, '\0');
        qToLittleEndian<quint32>(seq, reinterpret_cast<uchar*>(p.data()) + 2);
        return p;
    };
    // Warm-up: every code path the flood will take has run once before the first measurement.
    valid.writeDatagram(probe(0), host, reflector.echoPort());
    QTRY_VERIFY_WITH_TIMEOUT(valid.hasPendingDatagrams(), 3000);
    valid.receiveDatagram();
    QTest::qWait(300);
    const ProcStats before = ProcStats::of(reflector.pid());

    constexpr int floodCount = 200000;
    constexpr int senderCount = 32;
    // Sender i % 32 sends datagram i, so the flood arrives from 32 source ports, not one.
    QList<QSharedPointer<QUdpSocket>> senders;
    for (int i = 0; i < senderCount; ++i) {
        senders << QSharedPointer<QUdpSocket>::create();
        QVERIFY(senders.last()->bind(host, 0));
    }
    // A fixed seed makes the choice of kinds and every random payload the same on each run.
    std::mt19937 rng(20261213);
    const QByteArray nat = NatBindingPacket::build(1, QUuid::createUuid(), 60);
    const QByteArray invite = "INVITE sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1\r\n\r\n";
    int probes = 0;
    QSet<quint32> answeredDuring;
    auto takeAnswers = [&](QSet<quint32>* into) {
        while (valid.hasPendingDatagrams()) {
            const QByteArray d = valid.receiveDatagram().data();
            if (d.size() == 6)
                into->insert(qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(d.constData()) + 2));
        }
    };
    QElapsedTimer floodTime;
    floodTime.start();
    for (int i = 0; i < floodCount; ++i) {
        QUdpSocket& s = *senders[i % senderCount];
        const quint32 r = rng();
        // Cases 0–2 each take 1/8 of the datagrams and the default takes 5/8. For example, r =
        // 0x1234 gives 0x1234 % 8 = 4, the default. (r >> 4) % 4 = 291 % 4 = 3 selects ports[3],
        // the SIP port, and (r >> 8) % 700 = 18 gives an 18-byte payload.
        switch (r % 8) {
        case 0: // stream starts from sources that never answer
            s.writeDatagram(WireLayouts::streamControl(), host, reflector.streamPort());
            break;
        case 1: // NAT requests for a long silence
            s.writeDatagram(nat, host, reflector.natPort());
            break;
        case 2: // INVITEs missing their headers
            s.writeDatagram(invite, host, reflector.sipPort());
            break;
        default: // anything, to any service
            s.writeDatagram(randomBytes(rng, int((r >> 8) % 700)), host, ports[(r >> 4) % 4]);
            break;
        }
        // A probe goes out every 500 datagrams, 400 in all. Reading the reflector's log here keeps
        // its stderr pipe drained during the flood.
        if (i % 500 == 499) {
            valid.writeDatagram(probe(quint32(++probes)), host, reflector.echoPort());
            takeAnswers(&answeredDuring);
            reflector.log(); // keeps its standard error pipe from filling
        }
        // Every 5000 datagrams the event loop runs and each sender's incoming datagrams are read
        // and discarded with a 0-byte limit, so replies do not pile up in their buffers.
        if (i % 5000 == 4999) {
            QCoreApplication::processEvents();
            for (const auto& sender : qAsConst(senders)) {
                while (sender->hasPendingDatagrams())
                    sender->receiveDatagram(0);
            }
        }
    }
    // The flood time is taken before the settle waits. The later per-kind log budget adds the
    // total elapsed time on top of it.
    const qint64 floodMs = floodTime.elapsed();
    QTest::qWait(300);
    takeAnswers(&answeredDuring);
    // Waiting one summary interval makes sure the reflector has written at least one summary line
    // before its log is checked.
    QTest::qWait(1500); // one summary interval
    const ProcStats after = ProcStats::of(reflector.pid());

    // Still serving in full: echo, a stream channel and a NAT answer.
    UDPPing ping(QUuid::createUuid(), host, reflector.echoPort(), 20, 10, 99, 1000);
    QSignalSpy spy(&ping, &UDPPing::testFinished);
    ping.start();
    QVERIFY(spy.wait(5000));
    const int answeredAfter = spy.first().at(2).toJsonObject().value("received_count").toInt();
    QUdpSocket streamClient;
    QVERIFY(streamClient.bind(host, 0));
    streamClient.writeDatagram(WireLayouts::streamControl(), host, reflector.streamPort());
    QTRY_VERIFY_WITH_TIMEOUT(streamClient.hasPendingDatagrams(), 3000);
    // The first stream packet the reflector sends is parsed and sent back re-serialized. The loop
    // then waits up to 3 s for a 172-byte packet whose type is 30.
    streamClient.writeDatagram(
        StreamPacket::fromBytes(streamClient.receiveDatagram().data().constData()).toBytes(), host,
        reflector.streamPort());
    bool streamed = false;
    QElapsedTimer waited;
    waited.start();
    while (!streamed && waited.elapsed() < 3000) {
        streamClient.waitForReadyRead(50);
        while (streamClient.hasPendingDatagrams()) {
            const QByteArray d = streamClient.receiveDatagram().data();
            streamed = streamed || (d.size() == 172 && StreamPacket::fromBytes(d.constData()).type == 30);
        }
    }
    QUdpSocket natClient;
    QVERIFY(natClient.bind(host, 0));
    // A NAT request with interval 0 must still get an answer. Only its arrival is checked, not its
    // content.
    natClient.writeDatagram(NatBindingPacket::build(7, QUuid::createUuid(), 0), host, reflector.natPort());
    QTRY_VERIFY_WITH_TIMEOUT(natClient.hasPendingDatagrams(), 3000);

    const QString log = reflector.log();
    const QString state = QStringLiteral("flood of %1 in %2 ms; before: %3; after: %4; echo answers during "
                                         "the flood %5 of %6, after %7 of 20; %8 log lines")
                              .arg(floodCount)
                              .arg(floodMs)
                              .arg(before.text(), after.text())
                              .arg(answeredDuring.size())
                              .arg(probes)
                              .arg(answeredAfter)
                              .arg(lineCount(log));
    qInfo().noquote() << state;
    // At least one of the 400 flood-time probes must be answered. Threads and open descriptors
    // must be back to their exact baseline.
    QVERIFY2(answeredDuring.size() > 0, qPrintable(state));
    QVERIFY2(answeredAfter == 20 && streamed, qPrintable(state));
    QVERIFY2(after.threads == before.threads && after.fds == before.fds, qPrintable(state));
    QVERIFY2(after.rssKb - before.rssKb < rssGrowthLimitKb, qPrintable(state));
    // Counts, not lines: one summary a second, and at most 20 lines a second of each kind that
    // tells about single requests.
    QVERIFY2(log.contains("dropped input:") && log.contains("lines not logged:"),
             qPrintable(log.right(2000)));
    // The per-kind bound is 20 lines per second over this span. For example, a 4000 ms flood with
    // 10000 ms total elapsed gives (4000 + 10000) / 1000 + 2 = 16 seconds, allowing 320 lines of
    // each kind.
    const int seconds = int((floodMs + floodTime.elapsed()) / 1000) + 2;
    for (const char* kind : {"nat request from", "stream session start", "sip INVITE from"})
        QVERIFY2(
            lineCount(log, QLatin1String(kind)) <= 20 * seconds,
            qPrintable(
                QStringLiteral("%1: %2 lines in %3 s").arg(kind).arg(lineCount(log, kind)).arg(seconds)));
    // The whole log must stay under 2000 lines for 200000 datagrams, one line per hundred.
    QVERIFY2(lineCount(log) < floodCount / 100, qPrintable(state));
}

void TestFlood::cloudsim()
{
    // With port 0 the simulator picks a free port and announces it on stdout. The test reads up to
    // 10 s for the first full line and takes the port from the "listening on" address.
    QProcess sim;
    sim.start(QStringLiteral(OVRA_BIN_DIR "/ovra-cloudsim"), {"--port", "0", "--exit-with-parent"});
    QVERIFY(sim.waitForStarted(5000));
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains('\n') && t.elapsed() < 10000) {
        sim.waitForReadyRead(100);
        out += sim.readAllStandardOutput();
    }
    const QRegularExpressionMatch m =
        QRegularExpression("listening on http://127\\.0\\.0\\.1:(\\d+)/").match(QString::fromUtf8(out));
    QVERIFY2(m.hasMatch(), out.constData());
    const quint16 port = quint16(m.captured(1).toUInt());
    // A successful health check first proves the server answers. linesBefore then keeps its
    // startup log out of the flood's line count.
    QCOMPARE(healthStatus(port, 5000), 200);
    QTest::qWait(200);
    QString log = QString::fromUtf8(sim.readAllStandardError());
    const int linesBefore = lineCount(log);
    const ProcStats before = ProcStats::of(sim.processId());

    // 2000 connections at once: silent ones, ones that send half a request head and stop, and ones
    // that send garbage.
    constexpr int floodCount = 2000;
    QList<QSharedPointer<QTcpSocket>> flood;
    // i % 4 picks the kind: 1 sends a request head with no closing blank line, 2 sends non-HTTP
    // bytes, and 0 and 3 send nothing. Half the connections are therefore silent.
    for (int i = 0; i < floodCount; ++i) {
        auto s = QSharedPointer<QTcpSocket>::create();
        QTcpSocket* raw = s.data();
        const int kind = i % 4;
        connect(raw, &QTcpSocket::connected, raw, [raw, kind] {
            if (kind == 1)
                raw->write("GET /viredudo/v2/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            else if (kind == 2)
                raw->write("\x16\x03\x01 not http at all\r\n\r\n");
        });
        s->connectToHost(QHostAddress::LocalHost, port);
        flood << s;
        // Running the event loop every 100 sockets lets connections complete while more are being
        // opened.
        if (i % 100 == 99)
            QCoreApplication::processEvents();
    }
    QTest::qWait(500);
    QElapsedTimer during;
    during.start();
    // This request competes with 2000 idle connections, so it gets a 20 s bound; the request after
    // the flood gets 5 s.
    const int statusDuring = healthStatus(port, 20000);
    const qint64 duringMs = during.elapsed();
    const ProcStats atPeak = ProcStats::of(sim.processId());
    int connected = 0;
    for (const auto& s : qAsConst(flood))
        connected += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    // Clearing the list destroys every flood socket. The following summary interval lets the
    // simulator notice and release them before the after-flood snapshot.
    flood.clear();
    QTest::qWait(2500); // one summary interval
    const int statusAfter = healthStatus(port, 5000);
    QTest::qWait(300);
    const ProcStats after = ProcStats::of(sim.processId());
    log += QString::fromUtf8(sim.readAllStandardError());
    sim.kill();
    sim.waitForFinished(3000);

    const QString state =
        QStringLiteral("%1 connections (%2 still open at the peak); valid request during the "
                       "flood: %3 in %4 ms, after: %5; before: %6; at the peak: %7; after: "
                       "%8; %9 log lines")
            .arg(floodCount)
            .arg(connected)
            .arg(statusDuring)
            .arg(duringMs)
            .arg(statusAfter)
            .arg(before.text(), atPeak.text(), after.text())
            .arg(lineCount(log) - linesBefore);
    qInfo().noquote() << state;
    QVERIFY2(statusDuring == 200 && statusAfter == 200, qPrintable(state));
    // The connection cap (128) plus the listen queue Qt keeps: never one descriptor per client.
    QVERIFY2(atPeak.fds < before.fds + 200, qPrintable(state));
    // After the flood, descriptors may sit at most 2 above the baseline. The log must hold a
    // refusal summary and fewer than 100 new lines in all.
    QVERIFY2(after.fds <= before.fds + 2 && after.threads == before.threads, qPrintable(state));
    QVERIFY2(after.rssKb - before.rssKb < rssGrowthLimitKb, qPrintable(state));
    QVERIFY2(log.contains("refused in the last"), qPrintable(log.right(2000)));
    QVERIFY2(lineCount(log) - linesBefore < 100, qPrintable(log.right(3000)));
}

QTEST_GUILESS_MAIN(TestFlood)
#include "tst_flood.moc"
