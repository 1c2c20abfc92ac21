// ovra-reflector's bandwidth service on its own: the 16-byte exchange against the shared wire
// bytes, its pacing, and its limits (refusals, idle connections, sessions past their time).
#include "support/bandwidthwire.h"
#include "support/reflector.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

namespace {
// Reads exactly n bytes (bounded in time); fewer when the server closes or the time runs out.
QByteArray readExactly(QTcpSocket& socket, int n, int timeoutMs = 5000)
{
    // The timer bounds the whole read, not each wait, so a server that trickles bytes cannot
    // stretch the call past timeoutMs.
    QElapsedTimer timer;
    timer.start();
    QByteArray data;
    while (data.size() < n && timer.elapsed() < timeoutMs) {
        // Waits in 100 ms slices so a closed socket is noticed quickly; a wait that fails while
        // still connected just loops until the overall deadline.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(100)) {
            // Once the peer has closed and nothing is buffered, no more bytes can come, so the
            // partial data is returned instead of spinning until the deadline.
            if (socket.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        // Asks only for the remainder, so bytes past n stay in the socket for the caller; for
        // example, with n = 16 and 5 bytes held, at most 11 are read.
        data += socket.read(n - data.size());
    }
    return data;
}

// Uses the port the reflector reports for its "bandwidth" service, which matters because every
// test starts it with port 0; false if not connected within 3 s.
bool connectTo(QTcpSocket& socket, ReflectorProcess& reflector)
{
    socket.connectToHost(reflector.address(), reflector.port("bandwidth"));
    return socket.waitForConnected(3000);
}

// The reflector's own clock value of the first log line matching pattern (capture 1), or -1.
qint64 loggedMs(ReflectorProcess& reflector, const QString& pattern, int timeoutMs)
{
    // The pattern is run against the whole log on each poll, and capture group 1 must hold the
    // number; the first match in the log wins.
    const QRegularExpression re(pattern);
    QElapsedTimer timer;
    timer.start();
    do {
        const auto m = re.match(reflector.log());
        if (m.hasMatch())
            return m.captured(1).toLongLong();
        // qWait keeps the event loop running between polls so the reflector's output can keep
        // being collected.
        QTest::qWait(50);
    } while (timer.elapsed() < timeoutMs);
    // -1 means no match within timeoutMs; callers test for >= 0.
    return -1;
}
} // namespace

class TestBandwidthService : public QObject
{
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
    void answers_data();
    void answers();
    void pacedDownstream();
    void sessionLimit();
    void boundedConnections();
};

// Each row gives the arguments appended after a fixed --address, the expected exit code, and a
// substring that must appear somewhere in stdout plus stderr.
void TestBandwidthService::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "--bandwidth-duration";
    QTest::newRow("duration 0") << QStringList{"--services", "bandwidth", "--bandwidth-duration", "0"} << 2
                                << "--bandwidth-duration must be";
    // 5000 is more than the option accepts, so startup is rejected with exit code 2.
    QTest::newRow("rate beyond the wire")
        << QStringList{"--services", "bandwidth", "--bandwidth-max-rate", "5000"} << 2
        << "--bandwidth-max-rate must be";
    QTest::newRow("no sessions") << QStringList{"--services", "bandwidth", "--bandwidth-max-sessions", "0"}
                                 << 2 << "--bandwidth-max-sessions must be";
    // 70000 is above the largest TCP port, 65535; the message is the one shared by all port
    // options.
    QTest::newRow("port") << QStringList{"--services", "bandwidth", "--bandwidth-port", "70000"} << 2
                          << "ports must be";
    QTest::newRow("close after negative")
        << QStringList{"--services", "bandwidth", "--bandwidth-close-downstream-after", "-1"} << 2
        << "--bandwidth-close-downstream-after must be";
}

void TestBandwidthService::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QProcess p;
    p.start(QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"), QStringList{"--address", "127.0.0.71"} + args);
    QVERIFY(p.waitForFinished(5000));
    // Both streams are joined so the check does not depend on which one the message went to.
    const QString all = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(all.contains(output), qPrintable(all));
    // A rejected option must yield exactly one line: after trimming, no newline may remain.
    if (exitCode != 0)
        QCOMPARE(all.trimmed().count('\n'), 0);
}

// options are added after the fixed service flags, and answer is the exact 16-byte reply expected
// from the server.
void TestBandwidthService::answers_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    const QStringList twoSeconds{"--bandwidth-duration", "2"};
    QTest::newRow("up") << twoSeconds << BandwidthWire::upRequest << BandwidthWire::acceptUp2s;
    QTest::newRow("down") << twoSeconds << BandwidthWire::downRequest << BandwidthWire::acceptDown2s;
    // Caps the rate at 99, so the up request asks for more than the limit allows and must be
    // refused.
    QTest::newRow("rate above the limit")
        << QStringList{"--bandwidth-max-rate", "99"} << BandwidthWire::upRequest << BandwidthWire::refusal;
    // Only the first byte is spoiled, so the refusal can come only from the corrupted magic.
    QByteArray badMagic = BandwidthWire::upRequest;
    badMagic[0] = 'X';
    QTest::newRow("not a request") << twoSeconds << badMagic << BandwidthWire::refusal;
}

void TestBandwidthService::answers()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    ReflectorProcess reflector;
    // Port 0 lets the reflector choose a free port, which connectTo then looks up.
    QVERIFY2(reflector.start("127.0.0.72",
                             QStringList{"--services", "bandwidth", "--bandwidth-port", "0"} + options),
             qPrintable(reflector.startError()));
    QTcpSocket client;
    QVERIFY(connectTo(client, reflector));
    // In two pieces: the server must gather the request, not take the first segment for all of it.
    client.write(request.left(5));
    client.flush();
    // The 100 ms pause makes it likely that the first 5 bytes reach the server as a segment of
    // their own.
    QTest::qWait(100);
    client.write(request.mid(5));
    // Compared as hex so that a mismatch prints readably.
    QCOMPARE(readExactly(client, 16).toHex(), answer.toHex());
    if (answer == BandwidthWire::refusal) {
        // A refusal ends the connection.
        QVERIFY2(client.state() == QAbstractSocket::UnconnectedState || client.waitForDisconnected(3000),
                 qPrintable(reflector.log()));
    }
}

void TestBandwidthService::pacedDownstream()
{
    // 8 Mbit/s both ways for 2 s: the server drains what arrives and pushes 1 MB/s, not the
    // gigabits loopback could carry.
    ReflectorProcess reflector;
    // A duration of 2 gives the 2 s session that the client loop below mirrors.
    QVERIFY2(reflector.start("127.0.0.73", {"--services", "bandwidth", "--bandwidth-port", "0",
                                            "--bandwidth-duration", "2"}),
             qPrintable(reflector.startError()));
    QTcpSocket client;
    QVERIFY(connectTo(client, reflector));
    client.write(BandwidthWire::request8Mbit);
    const QByteArray answer = readExactly(client, 16);
    // Only the first four bytes are checked here; the exact accept bytes are covered by answers().
    QCOMPARE(answer.left(4), QByteArray("ACCE"));
    QElapsedTimer timer;
    timer.start();
    qint64 received = 0;
    qint64 sentUp = 0;
    const QByteArray chunk(10000, 'u');
    while (timer.elapsed() < 2000) {
        // The upstream budget grows by 1000 bytes per elapsed millisecond, that is 1 MB/s. At 500
        // ms with 500000 bytes sent, nothing is written; from 501 ms the next 10000-byte chunk
        // goes.
        if (sentUp < timer.elapsed() * 1000) { // 1 MB/s upstream as well
            client.write(chunk);
            sentUp += chunk.size();
        }
        // Waiting at most 10 ms keeps the loop turning often enough to hold the upstream pace.
        client.waitForReadyRead(10);
        received += client.readAll().size();
    }
    // The client closes after its own 2 s, which makes the server log the end of the session.
    client.disconnectFromHost();
    if (client.state() != QAbstractSocket::UnconnectedState)
        client.waitForDisconnected(3000);
    // This is session 1 because it is the only connection to this reflector; the captures are run
    // time, bytes received and bytes sent.
    const QRegularExpression end(QStringLiteral(
        "bandwidth session 1 end: .* ran (\\d+) ms, received (\\d+) bytes, sent (\\d+) bytes"));
    QElapsedTimer wait;
    wait.start();
    QRegularExpressionMatch m;
    while (!(m = end.match(reflector.log())).hasMatch() && wait.elapsed() < 5000)
        QTest::qWait(50);
    const QString state =
        QStringLiteral("client received %1, sent %2\n").arg(received).arg(sentUp) + reflector.log();
    QVERIFY2(m.hasMatch(), qPrintable(state));
    const qint64 ranMs = m.captured(1).toLongLong();
    // Every byte sent up was drained and counted.
    QCOMPARE(m.captured(2).toLongLong(), sentUp);
    // Pushed at the requested pace over the time the server itself measured.
    const double serverRate = m.captured(3).toDouble() / double(ranMs) * 1000.0;
    QVERIFY2(serverRate > 0.8e6 && serverRate < 1.25e6,
             qPrintable(QString::number(serverRate) + " " + state));
    // The client cannot get more than the server sent; the 70% floor allows for bytes still in
    // flight when the client closed.
    QVERIFY2(received <= m.captured(3).toLongLong() && received > 0.7 * m.captured(3).toDouble(),
             qPrintable(state));
}

void TestBandwidthService::sessionLimit()
{
    ReflectorProcess reflector;
    // With max-sessions 1, a second session that overlaps the first must be refused.
    QVERIFY2(reflector.start("127.0.0.74", {"--services", "bandwidth", "--bandwidth-port", "0",
                                            "--bandwidth-duration", "2", "--bandwidth-max-sessions", "1"}),
             qPrintable(reflector.startError()));
    QTcpSocket first;
    QVERIFY(connectTo(first, reflector));
    first.write(BandwidthWire::upRequest);
    QCOMPARE(readExactly(first, 16).toHex(), BandwidthWire::acceptUp2s.toHex());
    QTcpSocket second;
    QVERIFY(connectTo(second, reflector));
    second.write(BandwidthWire::upRequest);
    // The TCP connection itself is accepted; the refusal comes as the 16-byte answer.
    QCOMPARE(readExactly(second, 16).toHex(), BandwidthWire::refusal.toHex());
    // Once the first session has gone, the next is accepted again.
    first.disconnectFromHost();
    // Waits for the server's own end-of-session line so the third request is not sent while the
    // first session still holds the only slot.
    QVERIFY(loggedMs(reflector, "bandwidth session 1 end: closed by client at (\\d+)", 5000) >= 0);
    QTcpSocket third;
    QVERIFY(connectTo(third, reflector));
    third.write(BandwidthWire::upRequest);
    QCOMPARE(readExactly(third, 16).toHex(), BandwidthWire::acceptUp2s.toHex());
}

void TestBandwidthService::boundedConnections()
{
    // A connection that never asks, and a granted session whose client never closes: both are
    // ended by the server, the second at its duration (1 s) plus the grace (5 s).
    ReflectorProcess reflector;
    // Duration 1 puts the expected forced end at 1 s plus 5 s grace, that is 6 s after acceptance.
    QVERIFY2(reflector.start("127.0.0.75", {"--services", "bandwidth", "--bandwidth-port", "0",
                                            "--bandwidth-duration", "1"}),
             qPrintable(reflector.startError()));
    QTcpSocket idle;
    // Connects first and never sends anything, so it is session 1 and lingering becomes session 2.
    QVERIFY(connectTo(idle, reflector));
    QTcpSocket lingering;
    QVERIFY(connectTo(lingering, reflector));
    lingering.write(BandwidthWire::downRequest);
    QCOMPARE(readExactly(lingering, 16).left(4), QByteArray("ACCE"));
    const qint64 accepted = loggedMs(reflector, "bandwidth session 2: accepted, .* at (\\d+) ms", 3000);
    // The 15 s wait leaves room beyond the expected 6 s.
    const qint64 ended =
        loggedMs(reflector, "bandwidth session 2 end: duration and grace over at (\\d+) ms", 15000);
    QVERIFY2(accepted >= 0 && ended >= 0, qPrintable(reflector.log()));
    // Both times come from the reflector's own clock, so delays on the test side do not count; the
    // gap must fall in [6000, 8000) ms.
    QVERIFY2(ended - accepted >= 6000 && ended - accepted < 8000, qPrintable(reflector.log()));
    QVERIFY2(reflector.log().contains("bandwidth session 1 end: no request in time"),
             qPrintable(reflector.log()));
    QVERIFY(idle.state() == QAbstractSocket::UnconnectedState || idle.waitForDisconnected(3000));
}

QTEST_GUILESS_MAIN(TestBandwidthService)
#include "tst_bandwidthservice.moc"
