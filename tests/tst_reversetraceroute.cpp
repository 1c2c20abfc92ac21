/*
 * Runs ReverseTraceroute against ScriptedPeer, a loopback TCP server that answers each 7-byte
 * request as its depth's script line says, and against NameTable, which supplies host lookups from
 * fixed names with chosen delays or no answer at all. Each test builds a peer and a table that
 * share one QElapsedTimer, so the times they record (the last split byte, the last name answer)
 * compare directly with when testFinished arrived. runAgainst connects to testFinished, starts the
 * clock and the test, and spins the event loop until the signal or a bound, then waits a little
 * longer to count a duplicate. The assertions check the JSON result node by node, the requests the
 * peer saw, and whether the test ended before or after its time limit.
 */
#include "nettests/reversetraceroute.h"
#include "support/revtracewire.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

// The agent's reverse traceroute against a scripted server on loopback. Names come from a table in
// the test (never from the machine's resolver).

namespace {

// The address every "T" line reports as its node; the results are expected to name it as "target",
// and to stop listing depths after the first depth that reaches it.
const QString target = QStringLiteral("198.18.1.2");
// Maps script lines to the node a report names; paths_data lists expected nodes by these
// addresses, and NameTable::names maps the same addresses to host names.
const QHash<QString, QString> addresses{{QStringLiteral("T"), target},
                                        {QStringLiteral("r2"), QStringLiteral("198.18.3.2")},
                                        {QStringLiteral("r1"), QStringLiteral("198.18.2.2")}};

// Compact JSON, used in failure messages so a failed check shows the whole node or result.
QString dump(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A report like the literal one, naming another node (and the same target).
QByteArray reportFrom(const QString& node, qint64 rtt)
{
    QByteArray report = RevtraceWire::reportTimeExceeded();
    qToBigEndian<quint32>(QHostAddress(node).toIPv4Address(), reinterpret_cast<uchar*>(report.data()) + 12);
    qToLittleEndian<qint64>(rtt, reinterpret_cast<uchar*>(report.data()) + 56);
    return report;
}

// Answers each connection as its depth's line of the script says:
//   ""            close without a report (no answer at that depth)
//   "hold"        keep the connection open, send nothing
//   "NODE"        the report naming NODE (a key of `addresses`), rtt 10 * depth, then close
//   "split:NODE"  the same, 63 bytes at once and the 64th after splitDelayMs
//   "literal"     the literal time-exceeded report, then close
//   "short"       40 bytes of a report, then close
//   "oversized"   a report and 16 more bytes in one write, then close
class ScriptedPeer : public QObject
{
public:
    // Listens on port 0 so the system picks a free port. The while loop takes every pending
    // connection, since one newConnection signal can stand for several; each socket is answered
    // from its own readyRead.
    ScriptedPeer(QStringList script, QElapsedTimer* clock) : script(std::move(script)), clock(clock)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
        });
    }
    // Zero when listen failed, which paths checks before running.
    quint16 port() const { return server.serverPort(); }

    // Every request answered, in arrival order; the tests sort their depths because the order is
    // not fixed.
    QList<QByteArray> requests;
    // Set by the split timer when it sends the 64th byte, on the shared clock; stays -1 if no
    // split line ran.
    qint64 lastByteSentMs = -1; // of a split report

    // Long enough that, in "reports out of order", the depth 1 report ends after the reports of
    // depths 2 and 3.
    static constexpr int splitDelayMs = 500;

private:
    // readyRead can fire more than once per socket: nothing happens until all 7 request bytes are
    // there, and the "answered" property makes sure each connection gets at most one answer.
    void answer(QTcpSocket* socket)
    {
        if (socket->property("answered").toBool() || socket->bytesAvailable() < 7)
            return;
        socket->setProperty("answered", true);
        const QByteArray request = socket->read(7);
        requests.append(request);
        // The depth is the third request byte, read unsigned. script.value gives an empty line for
        // any depth outside 1..size, so such a depth is closed without a report.
        const int depth = uint8_t(request.at(2));
        const QString line = script.value(depth - 1);
        // The socket is left open and silent; the agent has to give up on this depth by itself.
        if (line == QLatin1String("hold"))
            return;
        if (line.isEmpty()) {
            socket->disconnectFromHost();
            return;
        }
        if (line == QLatin1String("literal")) {
            socket->write(RevtraceWire::reportTimeExceeded());
        } else if (line == QLatin1String("short")) {
            // The first 40 bytes of a 64-byte report; paths expects the agent to treat this depth
            // as unanswered.
            socket->write(reportFrom(target, 1).left(40));
        } else if (line == QLatin1String("oversized")) {
            // 64 + 16 = 80 bytes in one write; paths expects this depth to count as unanswered
            // too.
            socket->write(reportFrom(target, 1) + QByteArray(16, '\0'));
        } else if (line.startsWith(QLatin1String("split:"))) {
            // mid(6) drops the "split:" prefix, so "split:r2" names r2's address, with rtt 10 *
            // depth.
            const QByteArray report = reportFrom(addresses.value(line.mid(6)), 10 * depth);
            // The first 63 bytes are flushed at once. The timer uses the socket as its context, so
            // the last byte and the close are dropped if the socket is gone first.
            socket->write(report.left(63));
            socket->flush();
            QTimer::singleShot(splitDelayMs, socket, [this, socket, report] {
                lastByteSentMs = clock->elapsed();
                socket->write(report.right(1));
                socket->disconnectFromHost();
            });
            return;
        } else {
            socket->write(reportFrom(addresses.value(line), 10 * depth));
        }
        // disconnectFromHost lets pending written data go out before the connection closes, so the
        // report arrives whole and is followed by the close.
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QStringList script;
    // Not owned; the test that creates the peer also owns this clock and starts it.
    QElapsedTimer* clock;
};

// Names from a table, answered after a delay (or never), counted.
struct NameTable
{
    // Reverse names by address text. An address missing from this table is answered with its own
    // text as the name.
    QHash<QString, QString> names{{QStringLiteral("198.18.1.2"), QStringLiteral("client.lab.test")},
                                  {QStringLiteral("198.18.3.2"), QStringLiteral("r2.lab.test")},
                                  {QStringLiteral("198.18.2.2"), QStringLiteral("r1.lab.test")}};
    // Per-address answer delay in ms; an absent address is answered after 0 ms, which is still
    // later, from the event loop.
    QHash<QString, int> delayMs;
    // Addresses whose lookup never calls done.
    QSet<QString> never;
    // Every address the agent asked about, including those in never.
    QStringList asked;
    // Shared-clock time of the most recent answer, or -1 if none was given.
    qint64 lastAnswerMs = -1;
    // Must be set before any lookup is answered, because the answer timer reads it.
    QElapsedTimer* clock = nullptr;

    // The returned function captures this, so the table has to outlive the ReverseTraceroute that
    // uses it. The answer timer runs on the agent's context object, so no answer arrives once that
    // object is gone.
    ReverseTraceroute::HostLookup lookup()
    {
        return [this](const QHostAddress& address, QObject* context, std::function<void(QHostInfo)> done) {
            const QString text = address.toString();
            asked << text;
            if (never.contains(text))
                return;
            QHostInfo info;
            info.setHostName(names.value(text, text));
            info.setAddresses({address});
            QTimer::singleShot(delayMs.value(text, 0), context, [this, done, info] {
                lastAnswerMs = clock->elapsed();
                done(info);
            });
        };
    }
};

// Script lines for depths 1..30: the given ones, then `rest` for every deeper depth.
QStringList script(const QStringList& first, const QString& rest = QString())
{
    // Pads first with rest up to maximumDepth lines. For example, script({"r2", "r1", "T"}, "T")
    // gives r2, r1, then T for depths 3 to 30; script({}) gives only empty lines, so no depth gets
    // a report. A longer first is kept as is.
    QStringList lines = first;
    while (lines.size() < ReverseTraceroute::maximumDepth)
        lines << rest;
    return lines;
}

// Node addresses in array order, which is depth order in these results; an unanswered depth shows
// as "*".
QStringList nodeAddresses(const QJsonObject& result)
{
    QStringList listed;
    for (const QJsonValue& node : result.value("nodes").toArray())
        listed << node.toObject().value("node_address").toString();
    return listed;
}

} // namespace

// Each slot builds its own peer, name table and clock; nothing is shared between slots.
class TestReverseTraceroute : public QObject
{
    Q_OBJECT

    struct Run
    {
        QJsonObject result;
        bool success = false;
        // Counts only emissions carrying this run's code; anything other than 1 means a missed or
        // repeated end.
        int emitted = 0;
        // Shared-clock time of the latest emission; -1 if none came.
        qint64 finishedMs = -1;
    };

    // Runs one test against peer with the names of table; waits (bounded) for its end and a
    // little longer, to catch a second testFinished.
    Run runAgainst(ScriptedPeer& peer, NameTable& table, QElapsedTimer& clock, int timeLimitMs)
    {
        // A fresh code per run, so the slot can tell this run's signal from any other.
        const QUuid code = QUuid::createUuid();
        ReverseTraceroute test(code, QHostAddress::LocalHost, peer.port());
        test.setHostLookup(table.lookup());
        // A limit of zero or less keeps the class's default limit
        // (ReverseTraceroute::timeLimitMs).
        if (timeLimitMs > 0)
            test.setTimeLimit(timeLimitMs);
        Run run;
        // The lambda captures run and clock by reference. This is sound because the connection
        // ends with test, which is destroyed when this function returns.
        connect(&test, &ReverseTraceroute::testFinished, this, [&](QUuid c, QJsonObject data, bool success) {
            if (c != code)
                return;
            ++run.emitted;
            run.result = data;
            run.success = success;
            run.finishedMs = clock.elapsed();
        });
        // Started just before start(), so finishedMs, lastByteSentMs and lastAnswerMs share an
        // origin with the test's own start.
        clock.start();
        // If start fails, run comes back with emitted 0 and the caller's check on emitted fails.
        if (!test.start())
            return run;
        QElapsedTimer guard;
        guard.start();
        // The bound is the default limit plus 10 s, whatever the run's limit, so a test that never
        // ends fails without blocking the suite.
        while (run.emitted == 0 && guard.elapsed() < ReverseTraceroute::timeLimitMs + 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // A second testFinished in these 300 ms would raise emitted to 2.
        QTest::qWait(300);
        return run;
    }

private slots:
    void paths_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("expectedNodes");
        // early says whether the run must end before its limit (true) or at or after it (false).
        QTest::addColumn<bool>("early");

        // Depths 4 to 30 also report the target, but only the first three are expected, and the
        // complete path allows an early end.
        QTest::newRow("three nodes, deeper depths reach the target too")
            << script({"r2", "r1", "T"}, "T") << QStringList{"198.18.3.2", "198.18.2.2", target} << true;
        QTest::newRow("target at depth 1") << script({"T"}, "T") << QStringList{target} << true;
        // A depth that has no report leaves a gap, so the run waits for its limit.
        QTest::newRow("depth 2 silent")
            << script({"r2", "", "T"}, "T") << QStringList{"198.18.3.2", "*", target} << false;
        QTest::newRow("depth 2 held open")
            << script({"r2", "hold", "T"}, "T") << QStringList{"198.18.3.2", "*", target} << false;
        QTest::newRow("short report at depth 2 ignored")
            << script({"r2", "short", "T"}, "T") << QStringList{"198.18.3.2", "*", target} << false;
        QTest::newRow("oversized report at depth 1 ignored")
            << script({"oversized", "r1", "T"}, "T") << QStringList{"*", "198.18.2.2", target} << false;
        // The depth 1 report ends after the later depths' reports; the nodes stay in depth order
        // and the run still ends early.
        QTest::newRow("reports out of order") << script({"split:r2", "r1", "T"}, "T")
                                              << QStringList{"198.18.3.2", "198.18.2.2", target} << true;
        // Only two routers answer: the expected list has all 30 depths, the rest "*".
        QStringList beyond = script({"r2", "r1"});
        QStringList stars;
        for (int i = 0; i < ReverseTraceroute::maximumDepth; ++i)
            stars << (i == 0 ? "198.18.3.2" : i == 1 ? "198.18.2.2" : "*");
        QTest::newRow("target never reached") << beyond << stars << false;
    }

    void paths()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, expectedNodes);
        QFETCH(bool, early);
        // Shorter than the default limit; early and late ends are judged against this value.
        const int limitMs = 3000;
        QElapsedTimer clock;
        ScriptedPeer peer(script, &clock);
        QVERIFY(peer.port() != 0);
        NameTable names;
        names.clock = &clock;
        const Run run = runAgainst(peer, names, clock, limitMs);
        QVERIFY2(run.emitted == 1, qPrintable(QString("testFinished emitted %1 times").arg(run.emitted)));
        QVERIFY(run.success);
        const QJsonObject& r = run.result;
        QCOMPARE(nodeAddresses(r), expectedNodes);
        QCOMPARE(r.value("nodes_count").toInt(), expectedNodes.size());
        // destination is expected to be the address the agent connected to, here loopback.
        QCOMPARE(r.value("destination").toString(), QString("127.0.0.1"));
        QCOMPARE(r.value("target").toString(), target);
        if (early)
            QVERIFY2(run.finishedMs < limitMs, qPrintable(QString("finished at %1 ms").arg(run.finishedMs)));
        else
            QVERIFY2(run.finishedMs >= limitMs, qPrintable(QString("finished at %1 ms").arg(run.finishedMs)));
        const QJsonArray nodes = r.value("nodes").toArray();
        for (int i = 0; i < nodes.size(); ++i) {
            const QJsonObject node = nodes.at(i).toObject();
            QCOMPARE(node.value("depth").toInt(), i + 1);
            const bool answered = expectedNodes.at(i) != "*";
            QCOMPARE(node.value("attained").toBool(), answered);
            // Answered depths carry the 10 * depth rtt that ScriptedPeer wrote; unanswered ones
            // are expected to show -1.
            QCOMPARE(node.value("rtt").toInt(), answered ? 10 * (i + 1) : -1);
            // "*" is not a key of names, so an unanswered depth is expected to have the host name
            // "*"; the target maps to client.lab.test.
            const QString name = names.names.value(expectedNodes.at(i), QStringLiteral("*"));
            QVERIFY2(node.value("node_hostname").toString() == name, qPrintable(dump(node)));
        }
        // One request per depth, 1 to 30.
        QList<int> depths;
        // Even when the run ends early, every depth from 1 to 30 has to have been requested
        // exactly once.
        for (const QByteArray& request : qAsConst(peer.requests))
            depths << uint8_t(request.at(2));
        std::sort(depths.begin(), depths.end());
        QList<int> all;
        for (int d = 1; d <= ReverseTraceroute::maximumDepth; ++d)
            all << d;
        QCOMPARE(depths, all);
    }

    void requestBytes()
    {
        QElapsedTimer clock;
        ScriptedPeer peer(script({"r2", "r1", "T"}, "T"), &clock);
        NameTable names;
        names.clock = &clock;
        runAgainst(peer, names, clock, 3000);
        QByteArray third;
        // If no depth 3 request arrived, third stays empty and the comparison below fails.
        for (const QByteArray& request : qAsConst(peer.requests)) {
            if (uint8_t(request.at(2)) == 3)
                third = request;
        }
        QCOMPARE(third.toHex(), RevtraceWire::requestDepth3().toHex());
    }

    // The literal report, its 64th byte late: the depth waits for it and then reads it whole.
    void reportInTwoPieces()
    {
        QElapsedTimer clock;
        ScriptedPeer splitPeer(script({"split:r2", "T"}, "T"), &clock);
        NameTable names;
        names.clock = &clock;
        const Run run = runAgainst(splitPeer, names, clock, 5000);
        QCOMPARE(run.emitted, 1);
        // The finish must not come before the 64th byte was sent, which shows the 63-byte piece
        // was not taken as a report.
        QVERIFY2(splitPeer.lastByteSentMs >= 0 && run.finishedMs >= splitPeer.lastByteSentMs,
                 qPrintable(QString("last byte at %1 ms, finished at %2 ms")
                                .arg(splitPeer.lastByteSentMs)
                                .arg(run.finishedMs)));
        QVERIFY2(run.finishedMs < 5000, qPrintable(QString::number(run.finishedMs)));
        QCOMPARE(nodeAddresses(run.result), (QStringList{"198.18.3.2", target}));
        // Depth 1, so 10 * 1 from reportFrom.
        QCOMPARE(run.result.value("nodes").toArray().at(0).toObject().value("rtt").toInt(), 10);
    }

    // The literal report decodes to its node, target and little-endian rtt.
    void literalReport()
    {
        QElapsedTimer clock;
        // Only depth 1 gets the literal report; every other depth closes without one.
        ScriptedPeer peer(script({"literal"}), &clock);
        NameTable names;
        names.clock = &clock;
        const Run run = runAgainst(peer, names, clock, 1500);
        QCOMPARE(run.emitted, 1);
        const QJsonObject node = run.result.value("nodes").toArray().at(0).toObject();
        QVERIFY2(node.value("node_address").toString() == "198.18.3.2" && node.value("rtt").toInt() == 258 &&
                     node.value("attained").toBool(),
                 qPrintable(dump(run.result)));
        QCOMPARE(run.result.value("target").toString(), QString("198.18.1.2"));
        // The target is read from the report, but no depth's node equals it, so all 30 depths are
        // expected in the result.
        QCOMPARE(run.result.value("nodes_count").toInt(), 30);

        ReverseTracerouteWire::Report report;
        // The same literal checked directly with the parser: node, target and rtt, as the run
        // above expects.
        QVERIFY(ReverseTracerouteWire::parseReport(RevtraceWire::reportTimeExceeded(), &report));
        QCOMPARE(report.node, QHostAddress("198.18.3.2"));
        QCOMPARE(report.target, QHostAddress("198.18.1.2"));
        QCOMPARE(report.rtt, qint64(258));
        QCOMPARE(ReverseTracerouteWire::request(3), RevtraceWire::requestDepth3());
        // One byte short of a whole report is rejected.
        QVERIFY(!ReverseTracerouteWire::parseReport(RevtraceWire::reportTimeExceeded().left(63), &report));
    }

    // No report at all: the full 10 s, then 30 unanswered depths and no target.
    void noReports()
    {
        QElapsedTimer clock;
        ScriptedPeer peer(script({}), &clock);
        NameTable names;
        names.clock = &clock;
        // 0 keeps the default limit, so this run lasts the full default time.
        const Run run = runAgainst(peer, names, clock, 0);
        QCOMPARE(run.emitted, 1);
        QVERIFY(run.success);
        QVERIFY2(run.finishedMs >= ReverseTraceroute::timeLimitMs,
                 qPrintable(QString("finished at %1 ms").arg(run.finishedMs)));
        const QJsonObject& r = run.result;
        QCOMPARE(r.value("nodes_count").toInt(), 30);
        QCOMPARE(r.value("target").toString(), QString());
        const QJsonArray nodes = r.value("nodes").toArray();
        QCOMPARE(nodes.size(), 30);
        for (int i = 0; i < nodes.size(); ++i) {
            const QJsonObject node = nodes.at(i).toObject();
            QVERIFY2(node.value("node_address").toString() == "*" &&
                         node.value("node_hostname").toString() == "*" && !node.value("attained").toBool() &&
                         node.value("rtt").toInt() == -1 && node.value("depth").toInt() == i + 1,
                     qPrintable(dump(node)));
        }
        // No depth answered, so no name is looked up, not even for an empty target.
        QVERIFY(names.asked.isEmpty());
    }

    void names_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("answers");
        // 700 ms delays only r1's name; "never" leaves r1's lookup without an answer.
        QTest::newRow("late name") << 700 << true;
        QTest::newRow("name never answers") << 0 << false;
    }

    // The result carries names: an early finish waits for the path's names, and a name that never
    // comes holds the test to its time limit, reported as "*".
    void names()
    {
        QFETCH(int, delayMs);
        QFETCH(bool, answers);
        const int limitMs = 3000;
        QElapsedTimer clock;
        ScriptedPeer peer(script({"r2", "r1", "T"}, "T"), &clock);
        NameTable names;
        names.clock = &clock;
        // Only r1's address is slowed or silenced; r2 and the target are answered at once.
        if (answers)
            names.delayMs.insert("198.18.2.2", delayMs);
        else
            names.never.insert("198.18.2.2");
        const Run run = runAgainst(peer, names, clock, limitMs);
        QCOMPARE(run.emitted, 1);
        const QJsonArray nodes = run.result.value("nodes").toArray();
        QCOMPARE(nodes.size(), 3);
        const QString secondName = nodes.at(1).toObject().value("node_hostname").toString();
        if (answers) {
            // The path is complete early, but the result has to wait for the last name, and still
            // ends before the limit.
            QVERIFY2(run.finishedMs >= names.lastAnswerMs && run.finishedMs < limitMs,
                     qPrintable(QString("names answered at %1 ms, finished at %2 ms")
                                    .arg(names.lastAnswerMs)
                                    .arg(run.finishedMs)));
            QCOMPARE(secondName, QString("r1.lab.test"));
        } else {
            // A name that never comes keeps the run going to its limit, and that node's name is
            // expected as "*".
            QVERIFY2(run.finishedMs >= limitMs, qPrintable(QString::number(run.finishedMs)));
            QCOMPARE(secondName, QString("*"));
        }
        QCOMPARE(nodes.at(0).toObject().value("node_hostname").toString(), QString("r2.lab.test"));
        QCOMPARE(nodes.at(2).toObject().value("node_hostname").toString(), QString("client.lab.test"));
    }

    // Stopping ends the test once, with nothing; reports and the time limit afterwards change nothing.
    void stopEndsOnce()
    {
        QElapsedTimer clock;
        // Started here because runAgainst is not used; the split timer reads this clock.
        clock.start();
        // Depth 1 is split, so its report is still incomplete when stopTest runs.
        ScriptedPeer peer(script({"split:r2", "r1", "T"}, "T"), &clock);
        NameTable names;
        names.clock = &clock;
        const QUuid code = QUuid::createUuid();
        ReverseTraceroute test(code, QHostAddress::LocalHost, peer.port());
        test.setHostLookup(names.lookup());
        test.setTimeLimit(1000);
        QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
        QVERIFY(test.start());
        // All 30 requests are in before the stop.
        QTRY_VERIFY_WITH_TIMEOUT(peer.requests.size() == 30, 5000);
        test.stopTest();
        // Checked without waiting: stopTest is expected to emit testFinished itself, with an empty
        // object and success false.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toUuid(), code);
        QCOMPARE(finished.at(0).at(1).toJsonObject(), QJsonObject());
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        test.stopTest();
        // Longer than both the 1000 ms limit and the 500 ms split delay, so a late report or the
        // limit would have a chance to emit again.
        QTest::qWait(1500);
        QCOMPARE(finished.size(), 1);
    }

    // Nothing listens: every connection fails, the test still ends once, at its time limit.
    void serverAbsent()
    {
        // Listening on port 0 and closing again gives a port that nothing listens on any more.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        // No host lookup is set here, so the class's own lookup is used; no depth answers, so
        // there is nothing to look up.
        ReverseTraceroute test(QUuid::createUuid(), QHostAddress::LocalHost, closedPort);
        test.setTimeLimit(1000);
        QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
        QVERIFY(test.start());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        // Failed connections still count as a completed run: success true, with all 30 depths
        // listed.
        QVERIFY(finished.at(0).at(2).toBool());
        QCOMPARE(finished.at(0).at(1).toJsonObject().value("nodes_count").toInt(), 30);
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
    }
};

// A QCoreApplication main, since the tests need an event loop but no GUI.
QTEST_GUILESS_MAIN(TestReverseTraceroute)
#include "tst_reversetraceroute.moc"
