// The reflector's reverse traceroute service on loopback: its wire format, its bounds, and the
// agent's test against it. Probing needs raw ICMP (root) here.
#include "nettests/reversetraceroute.h"
#include "support/reflector.h"
#include "support/revtracewire.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <unistd.h>

namespace {

// Outcome of one client connection to the service, filled in by exchange(); when the connection
// fails within 3 s only connected is set, and every other field keeps its default.
struct Exchange
{
    bool connected = false;
    bool closed = false; // the server closed the connection
    // Every byte the server sent, including any that arrived together with the close.
    QByteArray received;
    // Measured from before connecting until after the last read, so it covers connecting, sending,
    // any pauses and the wait; reportOnLoopback uses it as the upper bound for the reported rtt.
    qint64 elapsedMs = 0;
};

// Sends the pieces (pauseMs apart) and reads until the server closes or waitMs pass.
Exchange exchange(quint16 port, const QList<QByteArray>& pieces, int waitMs = 5000, int pauseMs = 0)
{
    Exchange e;
    QTcpSocket socket;
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Three seconds to connect; on failure the exchange ends here and connected is false.
    e.connected = socket.waitForConnected(3000);
    if (!e.connected)
        return e;
    // Each piece is written and flushed on its own, in order, so with a pause between them the
    // server sees the request arrive in separate reads; the pause also follows the last piece.
    for (const QByteArray& piece : pieces) {
        socket.write(piece);
        socket.flush();
        if (pauseMs > 0)
            QTest::qWait(pauseMs);
    }
    // This timer starts only after the last piece is sent, so waitMs bounds the wait for the
    // answer and not the sending.
    QElapsedTimer wait;
    wait.start();
    // Polls in 100 ms steps, collecting data as it comes, until the server closes the connection
    // or waitMs has passed.
    while (socket.state() == QAbstractSocket::ConnectedState && wait.elapsed() < waitMs) {
        socket.waitForReadyRead(100);
        e.received += socket.readAll();
    }
    // A last read picks up bytes delivered together with the close, which the loop may have
    // stopped before reading.
    e.received += socket.readAll();
    // Judged by socket state: if waitMs ran out while the server kept the connection open, closed
    // stays false.
    e.closed = socket.state() != QAbstractSocket::ConnectedState;
    e.elapsedMs = clock.elapsed();
    return e;
}

// The number of threads the process runs now, from the system's view of it; -1 when unknown.
int threadCount(qint64 pid)
{
    // Reads the Linux per-process status file; it cannot be opened once the process is gone, or on
    // systems without /proc.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // "Threads:" is 8 characters long, so mid(8) is the count after the label; if the rest
        // does not parse, toInt gives 0 rather than -1.
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// Arguments that run only the revtrace service, on port 0, after which the tests read the port in
// use back from the reflector; extra options follow these, so a row can give --revtrace-port
// again.
QStringList revtraceOnly(const QStringList& more = {})
{
    return QStringList{"--services", "revtrace", "--revtrace-port", "0"} + more;
}

} // namespace

// Most slots skip unless the effective user id is 0, since the service needs raw ICMP; needRoot()
// reports whether that is so.
class TestRevtraceService : public QObject
{
    Q_OBJECT

    static bool needRoot() { return geteuid() == 0; }

private slots:
    // Each row is one invalid option value and a fragment that the single error line must contain.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("output");
        // 65536 is one past the largest 16-bit port number.
        QTest::newRow("port out of range") << QStringList{"--revtrace-port", "65536"} << "ports must be";
        QTest::newRow("no connections")
            << QStringList{"--revtrace-max-connections", "0"} << "--revtrace-max-connections must be";
        QTest::newRow("rate 0") << QStringList{"--revtrace-rate", "0"} << "--revtrace-rate must be";
        // The value is taken in milliseconds (helpNamesTheUnit checks that the help says so); 99
        // must be refused.
        QTest::newRow("timeout too short")
            << QStringList{"--revtrace-timeout", "99"} << "--revtrace-timeout must be";
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, output);
        QProcess p;
        // Runs the built reflector from the build tree, with only the revtrace service and the
        // row's options.
        p.start(QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"), revtraceOnly(args));
        QVERIFY(p.waitForFinished(5000));
        const QString all = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        // Exit code 2 is the usage error these checks expect; the output is printed when the text
        // check fails.
        QCOMPARE(p.exitCode(), 2);
        QVERIFY2(all.contains(output), qPrintable(all));
        // No newline left after trimming means the complaint is exactly one line.
        QCOMPARE(all.trimmed().count('\n'), 0);
    }

    void helpNamesTheUnit()
    {
        QProcess p;
        p.start(QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"), {"--help"});
        QVERIFY(p.waitForFinished(5000));
        // simplified() folds line breaks and runs of spaces into single spaces, so phrases still
        // match when the help wraps them across lines.
        const QString help = QString::fromUtf8(p.readAllStandardOutput()).simplified();
        // The help must name the option, give its unit, and list revtrace among the services while
        // the default set shown leaves it out.
        QVERIFY2(help.contains("--revtrace-port") && help.contains("milliseconds") &&
                     help.contains("revtrace (default echo,nat,stream,sip)"),
                 qPrintable(help));
    }

    // Without any way to send ICMP the service refuses to start, saying why in one line.
    void withoutPrivilege()
    {
        // Switching to another user with setpriv is only possible as root.
        if (!needRoot())
            QSKIP("dropping the privilege needs root");
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            QSKIP("setpriv (util-linux) is missing");
        // This file holds the range of group ids allowed to open unprivileged ICMP datagram
        // sockets.
        QFile range("/proc/sys/net/ipv4/ping_group_range");
        QVERIFY(range.open(QIODevice::ReadOnly));
        const QStringList bounds = QString::fromLatin1(range.readAll()).simplified().split(' ');
        // If group 65534 falls inside that range, the dropped process could still send ICMP and no
        // refusal would be seen, so the test skips; a file that does not split into two values
        // does not cause a skip.
        if (bounds.size() == 2 && bounds.at(0).toLongLong() <= 65534 && bounds.at(1).toLongLong() >= 65534)
            QSKIP("nogroup may open ICMP datagram sockets here");
        QProcess p;
        // Runs the reflector as user and group 65534 with no supplementary groups and empty
        // inheritable and bounding capability sets, so it cannot hold CAP_NET_RAW.
        p.start(setpriv,
                QStringList{"--reuid", "65534", "--regid", "65534", "--clear-groups", "--inh-caps=-all",
                            "--bounding-set=-all", OVRA_BIN_DIR "/ovra-reflector"} +
                    revtraceOnly());
        QVERIFY(p.waitForFinished(5000));
        const QString all = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        QCOMPARE(p.exitCode(), 2);
        // The one line must say the service cannot run and name both ways to get ICMP: the
        // capability and the ping group range.
        QVERIFY2(all.contains("cannot run the revtrace service") && all.contains("CAP_NET_RAW") &&
                     all.contains("ping_group_range"),
                 qPrintable(all));
        QCOMPARE(all.trimmed().count('\n'), 0);
    }

    // Depth 1 towards 127.0.0.1: the echo reply, laid out as the literal report.
    void reportOnLoopback()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        ReflectorProcess reflector;
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly()), qPrintable(reflector.startError()));
        // A non-zero port shows the reflector reported the port it actually bound, since port 0
        // was asked for.
        QVERIFY(reflector.revtracePort() != 0);
        const Exchange e = exchange(reflector.revtracePort(), {RevtraceWire::requestDepth1()});
        // The server closes the connection after the report; the reflector's log is printed when
        // it does not.
        QVERIFY2(e.closed, qPrintable(reflector.log()));
        QCOMPARE(e.received.size(), 64);
        // withoutRtt() blanks the round-trip time, the one part that varies, so every other byte
        // must equal the expected report; hex gives a readable difference on failure.
        QCOMPARE(RevtraceWire::withoutRtt(e.received).toHex(),
                 RevtraceWire::withoutRtt(RevtraceWire::reportEchoReplyLoopback()).toHex());
        // The rtt is a little-endian 64-bit value at offset 56, the last 8 of the 64 bytes.
        const qint64 rtt =
            qFromLittleEndian<qint64>(reinterpret_cast<const uchar*>(e.received.constData()) + 56);
        // Within what the client saw of the whole exchange.
        QVERIFY2(rtt >= 0 && rtt <= e.elapsedMs,
                 qPrintable(QString("rtt %1 ms, exchange %2 ms").arg(rtt).arg(e.elapsedMs)));
    }

    // Rows alter single bytes of a valid request: byte 1 lies in the magic and byte 2 is the
    // depth. An expected size of 0 means the server closes without any report.
    void requests_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<int>("expectedSize");
        const QByteArray good = RevtraceWire::requestDepth1();
        QByteArray badMagic = good;
        badMagic[1] = 0x34;
        QByteArray depth0 = good;
        depth0[2] = 0;
        QByteArray depth31 = good;
        depth31[2] = 31;
        QTest::newRow("bad magic") << QList<QByteArray>{badMagic} << 0 << 0;
        // Depth 0 and depth 31 are both refused, so an accepted depth is at least 1 and below 31.
        QTest::newRow("depth 0") << QList<QByteArray>{depth0} << 0 << 0;
        QTest::newRow("depth 31") << QList<QByteArray>{depth31} << 0 << 0;
        // The first 3 bytes, then the rest 300 ms later: the server must keep the partial request
        // and wait for the remainder.
        QTest::newRow("request in two pieces") << QList<QByteArray>{good.left(3), good.mid(3)} << 300 << 64;
        // Two requests in one write still get a single 64-byte report before the close.
        QTest::newRow("two requests, one report") << QList<QByteArray>{good + good} << 0 << 64;
        // Garbage after a complete request does not stop its report from being sent.
        QTest::newRow("request and garbage") << QList<QByteArray>{good + QByteArray(4000, 'x')} << 0 << 64;
    }

    void requests()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, pauseMs);
        QFETCH(int, expectedSize);
        ReflectorProcess reflector;
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly()), qPrintable(reflector.startError()));
        // Waits up to 5 s for the close, with the row's pause between pieces.
        const Exchange e = exchange(reflector.revtracePort(), pieces, 5000, pauseMs);
        QVERIFY(e.connected);
        // Both the close and the byte count are required; the failure message carries the
        // reflector's log.
        QVERIFY2(e.closed && e.received.size() == expectedSize, qPrintable(QString("closed %1, %2 bytes; %3")
                                                                               .arg(e.closed)
                                                                               .arg(e.received.size())
                                                                               .arg(reflector.log())));
    }

    // A connection that never completes its request is closed after the request time (5 s).
    void silentClientClosed()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        ReflectorProcess reflector;
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly()), qPrintable(reflector.startError()));
        // Only 3 bytes of the request are sent, and the client is willing to wait 15 s.
        const Exchange e = exchange(reflector.revtracePort(), {RevtraceWire::requestDepth1().left(3)}, 15000);
        // Closing with nothing sent, before the client's own 15 s wait ran out, shows the server's
        // request timer ended the connection.
        QVERIFY2(e.closed && e.received.isEmpty() && e.elapsedMs < 15000,
                 qPrintable(QString("closed %1 after %2 ms").arg(e.closed).arg(e.elapsedMs)));
    }

    // Connections beyond the limit are closed at once; those within it are served.
    void connectionLimit()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        ReflectorProcess reflector;
        // A limit of 2 open connections.
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly({"--revtrace-max-connections", "2"})),
                 qPrintable(reflector.startError()));
        QTcpSocket first, second, third;
        for (QTcpSocket* s : {&first, &second}) {
            s->connectToHost(QHostAddress::LocalHost, reflector.revtracePort());
            QVERIFY(s->waitForConnected(3000));
        }
        QTest::qWait(200); // both accepted before the third arrives
        third.connectToHost(QHostAddress::LocalHost, reflector.revtracePort());
        // The kernel completes the third connection, then the server closes it, so its state drops
        // to unconnected; the macro keeps the event loop running while it polls.
        QTRY_VERIFY_WITH_TIMEOUT(third.state() == QAbstractSocket::UnconnectedState, 3000);
        QCOMPARE(first.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
        // Only after the third is refused do the first two send requests, showing the held
        // connections are still served.
        for (QTcpSocket* s : {&first, &second})
            s->write(RevtraceWire::requestDepth1());
        QTRY_VERIFY_WITH_TIMEOUT(first.bytesAvailable() == 64 && second.bytesAvailable() == 64, 5000);
        // The reflector's log must count the one refused connection under this label.
        QTRY_VERIFY_WITH_TIMEOUT(reflector.log().contains("connection limit=1"), 5000);
    }

    // Probes beyond the rate are refused: ten requests at once against five per second.
    void rateLimit()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        ReflectorProcess reflector;
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly({"--revtrace-rate", "5"})),
                 qPrintable(reflector.startError()));
        QList<QTcpSocket*> sockets;
        // All ten connections are open before any request is written, so the requests arrive as
        // one burst.
        for (int i = 0; i < 10; ++i) {
            auto* s = new QTcpSocket(this);
            s->connectToHost(QHostAddress::LocalHost, reflector.revtracePort());
            QVERIFY(s->waitForConnected(3000));
            sockets << s;
        }
        // Timing starts just before the requests are written and ends when every connection is
        // closed.
        QElapsedTimer clock;
        clock.start();
        for (QTcpSocket* s : qAsConst(sockets))
            s->write(RevtraceWire::requestDepth1());
        // The server closes each connection whether it sent a report or refused the probe, so all
        // closed means all ten were decided.
        auto allClosed = [&] {
            for (QTcpSocket* s : qAsConst(sockets))
                if (s->state() != QAbstractSocket::UnconnectedState)
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allClosed(), 10000);
        const qint64 spentMs = clock.elapsed();
        int reports = 0;
        for (QTcpSocket* s : qAsConst(sockets))
            reports += s->readAll().size() == 64 ? 1 : 0;
        // Five at once, plus what the bucket refilled while the requests were arriving.
        const int allowed = 5 + int(spentMs * 5 / 1000);
        // Example: if all ten closed within 200 ms, allowed is 5 + 200 * 5 / 1000 = 6; after 1400
        // ms it is 5 + 7 = 12, more than the ten requests, so the upper bound no longer limits
        // anything.
        QVERIFY2(reports >= 5 && reports <= allowed,
                 qPrintable(QString("%1 reports within %2 ms").arg(reports).arg(spentMs)));
        // The sockets are parented to the test object, so they are deleted here rather than kept
        // until it is destroyed.
        qDeleteAll(sockets);
    }

    // Many clients at once are served by the reflector's one thread: no thread is started for a
    // probe (a pool would keep its idle threads for half a minute after such a burst).
    void burstNeedsNoThreads()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        ReflectorProcess reflector;
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly()), qPrintable(reflector.startError()));
        // Baseline taken once the reflector is up; a positive count also shows its status file was
        // readable.
        const int before = threadCount(reflector.processId());
        QVERIFY(before > 0);
        QList<QTcpSocket*> sockets;
        // Twenty connections, all open before any request is written, so the probes run at the
        // same time.
        for (int i = 0; i < 20; ++i) {
            auto* s = new QTcpSocket(this);
            s->connectToHost(QHostAddress::LocalHost, reflector.revtracePort());
            QVERIFY(s->waitForConnected(3000));
            sockets << s;
        }
        for (QTcpSocket* s : qAsConst(sockets))
            s->write(RevtraceWire::requestDepth1());
        // Done when each socket holds at least a whole 64-byte report.
        auto allReported = [&] {
            for (QTcpSocket* s : qAsConst(sockets))
                if (s->bytesAvailable() < 64)
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allReported(), 10000);
        const int after = threadCount(reflector.processId());
        // Any thread started for the burst and still alive afterwards would raise the count.
        QVERIFY2(after == before, qPrintable(QString("%1 threads before, %2 after").arg(before).arg(after)));
        qDeleteAll(sockets);
    }

    // The status line counts the service's own work like the UDP services': requests in, reports
    // out, refusals, probes, and one entry per client.
    void countsOnStatusLine()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        ReflectorProcess reflector;
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly()), qPrintable(reflector.startError()));
        QByteArray badMagic = RevtraceWire::requestDepth1();
        badMagic[1] = 0x34;
        // Three separate connections, one after another; exchange() waits for each to close before
        // the next starts.
        const Exchange good1 = exchange(reflector.revtracePort(), {RevtraceWire::requestDepth1()});
        const Exchange good2 = exchange(reflector.revtracePort(), {RevtraceWire::requestDepth1()});
        const Exchange bad = exchange(reflector.revtracePort(), {badMagic});
        QVERIFY(good1.received.size() == 64 && good2.received.size() == 64 && bad.received.isEmpty());
        const QJsonObject status = reflector.status();
        const QString text = QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
        // The service's counters sit under services.revtrace in the status object.
        const QJsonObject counts = status.value("services").toObject().value("revtrace").toObject();
        // Three requests came in (two good, one with a bad magic); two reports went out; the bad
        // one is the single refusal; each depth-1 request sent one probe; on loopback every probe
        // is answered and none is left pending.
        QVERIFY2(counts.value("received").toInt() == 3 && counts.value("sent").toInt() == 2 &&
                     counts.value("refused").toInt() == 1 && counts.value("probes").toInt() == 2 &&
                     counts.value("unanswered").toInt() == 0 && counts.value("pending").toInt() == 0,
                 qPrintable(text));
        int revtraceSessions = 0;
        // The sessions list may hold other services' entries too; only revtrace ones are checked.
        for (const QJsonValue& v : status.value("sessions").toArray()) {
            const QJsonObject session = v.toObject();
            if (session.value("service").toString() != "revtrace")
                continue;
            ++revtraceSessions;
            // Each session's peer is a loopback client, and each connection carried one request.
            QVERIFY2(session.value("peer").toString().startsWith("127.0.0.1:") &&
                         session.value("received").toInt() == 1,
                     qPrintable(text));
        }
        // One session per connection, the refused one included.
        QCOMPARE(revtraceSessions, 3);
    }

    // The agent's test against the real service: 127.0.0.1 is the target at depth 1.
    void agentOnLoopback()
    {
        if (!needRoot())
            QSKIP("the revtrace service needs raw ICMP (root) here");
        ReflectorProcess reflector;
        QVERIFY2(reflector.start("127.0.0.1", revtraceOnly()), qPrintable(reflector.startError()));
        // A fresh code for this run; its value has no bearing on the result checked.
        const QUuid code = QUuid::createUuid();
        // 127.0.0.1's name comes from /etc/hosts, never from the machine's resolver.
        ReverseTraceroute test(code, QHostAddress::LocalHost, reflector.revtracePort());
        // The spy records testFinished; argument 1 is the result object and argument 2 the success
        // flag.
        QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(test.start());
        // Exactly one emission must arrive within 15 s.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        const qint64 finishedMs = clock.elapsed();
        QVERIFY(finished.at(0).at(2).toBool());
        const QJsonObject r = finished.at(0).at(1).toJsonObject();
        const QString text = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
        // One node, since the depth is 1; target and destination are both the loopback address.
        QVERIFY2(r.value("nodes_count").toInt() == 1 && r.value("target").toString() == "127.0.0.1" &&
                     r.value("destination").toString() == "127.0.0.1",
                 qPrintable(text));
        const QJsonObject node = r.value("nodes").toArray().at(0).toObject();
        // The only node is the target itself: reached at depth 1 with a non-negative rtt and the
        // hostname localhost.
        QVERIFY2(node.value("node_address").toString() == "127.0.0.1" && node.value("attained").toBool() &&
                     node.value("rtt").toInt() >= 0 && node.value("depth").toInt() == 1 &&
                     node.value("node_hostname").toString() == "localhost",
                 qPrintable(text));
        // The whole test must end within the class's own time limit.
        QVERIFY2(finishedMs < ReverseTraceroute::timeLimitMs, qPrintable(QString::number(finishedMs)));
        // A further 300 ms with still one emission shows the test does not report twice.
        QTest::qWait(300);
        QCOMPARE(finished.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestRevtraceService)
#include "tst_revtraceservice.moc"
