/*
 * Runs in one of two modes chosen in main: as a test suite driving a lab of network namespaces,
 * or, when started with --child and a JSON request, as a child that runs ICMP pings and
 * traceroutes and prints one JSON object. In suite mode, startChild starts this same executable
 * with --child inside the client namespace, childResult parses what it prints, and findResult
 * picks one entry out of that by type and destination. The entries are checked against the lab's
 * list of hops, the system's traceroute and ping, the server namespace's kernel ICMP counters and
 * the thread counts the child sampled. initTestCase must bring the lab up before any test runs,
 * and cleanupTestCase takes it down.
 */
#include "core/commandrequest.h"
#include "icmp/icmpping.h"
#include "icmp/traceroute.h"
#include "support/lab.h"
#include "support/threads.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// ICMP ping and traceroute from the client namespace of a lab, compared with the system's own tools.
// The agent's services run inside the namespace in a child process (this program with --child),
// so that name look-ups there only see the namespace's resolv.conf.

namespace {

// Maps the request's "method" text to an echo method. Any other text, including an empty or
// missing one, gives Automatic.
Platform::IcmpEcho::Method methodFromName(const QString& name)
{
    if (name == QLatin1String("raw"))
        return Platform::IcmpEcho::Method::Raw;
    if (name == QLatin1String("datagram"))
        return Platform::IcmpEcho::Method::Datagram;
    return Platform::IcmpEcho::Method::Automatic;
}

// Request: {"method", "pings":[addresses], "traces":[addresses], "pacing":[count, interval, timeout]
// (optional)}. Runs them all at once and reports every testFinished and what the threads did.
int runChild(const QJsonObject& request)
{
    // Registers the meta types carried by the services' signals before anything is connected.
    registerOvraMetaTypes();
    // Baseline for threads_before, taken before either service exists. verifyThreads in the parent
    // compares threads_after against it.
    const int threadsBefore = ProcessThreads::count();
    const auto method = methodFromName(request.value("method").toString());
    // Both services use the same method, but only the ping service takes the pacing.
    ICMPPing::WinAPIService ping(nullptr, method);
    Traceroute::WinAPIService trace(nullptr, method);
    const QJsonArray pacing = request.value("pacing").toArray();
    // Pacing applies only when all three values are present, in the order count, interval,
    // timeout. Without it the service keeps its own defaults, which pingServerAndSilentAddress
    // relies on when it expects 150 echoes.
    if (pacing.size() == 3)
        ping.setPacing(pacing.at(0).toInt(), pacing.at(1).toInt(), pacing.at(2).toInt());
    QJsonArray results;
    int expected = 0;
    // One clock, started before the first ping or trace, so each result's elapsed_ms counts from
    // the start of the whole run.
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&ping, &ICMPPing::IService::testFinished,
                     [&](QUuid, uint16_t identifier, QJsonObject data, bool success) {
                         results.append(QJsonObject{{"type", "icmpping"},
                                                    {"identifier", identifier},
                                                    {"data", data},
                                                    {"success", success},
                                                    {"elapsed_ms", clock.elapsed()}});
                     });
    QObject::connect(&trace, &Traceroute::IService::testFinished, [&](QUuid, QJsonObject data, bool success) {
        results.append(QJsonObject{
            {"type", "traceroute"}, {"data", data}, {"success", success}, {"elapsed_ms", clock.elapsed()}});
    });
    // Every ping shares one code and gets its own identifier counting up from 1. Each trace gets a
    // fresh uuid.
    uint16_t identifier = 1;
    const QUuid code = QUuid::createUuid();
    for (const QJsonValue& v : request.value("pings").toArray()) {
        // A refused ping ends the child with status 2 and prints no JSON. The parent's childResult
        // then gets an empty object and logs the stderr text written here.
        if (!ping.startPing(code, QHostAddress(v.toString()), identifier++)) {
            fprintf(stderr, "ping refused: %s\n", qPrintable(ping.unusableReason()));
            return 2;
        }
        ++expected;
    }
    for (const QJsonValue& v : request.value("traces").toArray()) {
        // Each trace adds one expected result; traceHost gives no refusal to check here.
        trace.traceHost(QUuid::createUuid(), QHostAddress(v.toString()), 30);
        ++expected;
    }
    int peakEcho = 0, peakThreads = 0;
    // Waits at most 60 s for all expected results. Events are processed in 10 ms slices with 5 ms
    // sleeps between them, and both thread peaks are sampled on each round, so short-lived echo
    // threads have many chances to be counted.
    QDeadlineTimer deadline(60000);
    while (results.size() < expected && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        peakEcho = qMax(peakEcho, ProcessThreads::named(ICMP::EchoWorker::threadName()));
        peakThreads = qMax(peakThreads, ProcessThreads::count());
        QThread::msleep(5);
    }
    // Gives echo worker threads up to 10 s to exit before the final counts are taken.
    const bool echoThreadsGone = ProcessThreads::waitUntilNoneNamed(ICMP::EchoWorker::threadName(), 10000);
    // threads_after leaves out threads named "Thread (pooled)", so idle pool threads are not held
    // against threads_before. "method" becomes "none" when the ping service is unusable, which
    // lets traceMatchesSystemTraceroute see that the requested method was not available.
    const QJsonObject out{
        {"results", results},
        {"method", ping.isUsable() ? request.value("method").toString() : "none"},
        {"threads_before", threadsBefore},
        {"threads_after", ProcessThreads::count() - ProcessThreads::named("Thread (pooled)")},
        {"echo_threads_after", ProcessThreads::named(ICMP::EchoWorker::threadName())},
        {"echo_threads_gone", echoThreadsGone},
        {"peak_echo_threads", peakEcho},
        {"peak_threads", peakThreads}};
    // The compact JSON on stdout is the only thing the parent parses, so nothing else in the child
    // may print to stdout.
    fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

QString dump(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Runs the system traceroute in ICMP mode with numeric output, one probe per hop and a 2 s wait.
// lines.mid(1) drops the header line. From each hop line, simplified() collapses the spaces and
// section 1 takes the second field, so " 1  <address>  0.512 ms" yields the address. A hop with no
// answer yields "*".
QStringList systemTracerouteHops(Lab& lab, const QString& ns, const QString& destination)
{
    const auto r = lab.run(ns, "traceroute", {"-I", "-n", "-q", "1", "-w", "2", destination}, 60000);
    QStringList hops;
    const auto lines = QString::fromUtf8(r.output).split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines.mid(1))
        hops << line.simplified().section(' ', 1, 1);
    return hops;
}

} // namespace

class TestIcmpLab : public QObject
{
    Q_OBJECT

    Lab lab;

    // Packs the arguments into the request that runChild reads and starts this executable with
    // --child inside the client namespace. An empty pacing array leaves the child on its default
    // pacing.
    QProcess* startChild(const QString& method, const QStringList& pings, const QStringList& traces,
                         const QJsonArray& pacing = {})
    {
        const QJsonObject request{{"method", method},
                                  {"pings", QJsonArray::fromStringList(pings)},
                                  {"traces", QJsonArray::fromStringList(traces)},
                                  {"pacing", pacing}};
        return lab.startInNamespace(
            lab.value("LAB_CLIENT_NS"), QCoreApplication::applicationFilePath(),
            {"--child", QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    }

    // Returns an empty object when the child is still running after timeoutMs or printed no JSON.
    // In the second case it also logs the exit code and stderr, so a failing check shows both the
    // empty dump and the reason.
    static QJsonObject childResult(QProcess* child, int timeoutMs)
    {
        if (!child->waitForFinished(timeoutMs))
            return {};
        const QJsonObject out = QJsonDocument::fromJson(child->readAllStandardOutput()).object();
        if (out.isEmpty())
            qWarning() << "child:" << child->exitCode() << child->readAllStandardError();
        return out;
    }

    // Returns the first entry whose type and data destination both match, or an empty object. With
    // an empty object, later value() calls give defaults, so the checks fail instead of crashing.
    static QJsonObject findResult(const QJsonObject& out, const QString& type, const QString& destination)
    {
        for (const QJsonValue& v : out.value("results").toArray()) {
            const QJsonObject r = v.toObject();
            if (r.value("type").toString() == type &&
                r.value("data").toObject().value("destination").toString() == destination)
                return r;
        }
        return {};
    }

    // Echo requests the namespace's kernel has received so far (its own ICMP counters).
    qint64 echoRequestsReceived(const QString& ns)
    {
        // /proc/net/snmp pairs a header line, such as "Icmp: InMsgs InErrors ...", with a line of
        // values in the same column order. The loop finds the "Icmp: In" header, locates the
        // InEchos column in it and reads that column from the next line. The i + 1 bound makes
        // sure that next line exists. It returns -1 when there is no such header or column.
        const auto r = lab.run(ns, "cat", {"/proc/net/snmp"});
        const QStringList lines = QString::fromUtf8(r.output).split('\n');
        for (int i = 0; i + 1 < lines.size(); ++i) {
            if (!lines.at(i).startsWith("Icmp: In"))
                continue;
            const int column = lines.at(i).split(' ').indexOf("InEchos");
            return column < 0 ? -1 : lines.at(i + 1).split(' ').value(column).toLongLong();
        }
        return -1;
    }

    void verifyThreads(const QJsonObject& out)
    {
        // Fails unless the echo threads disappeared within the child's wait and the child ended
        // with no more threads than it started with, pooled threads left out.
        QVERIFY2(out.value("echo_threads_gone").toBool() && out.value("echo_threads_after").toInt() == 0,
                 qPrintable(dump(out)));
        QVERIFY2(out.value("threads_after").toInt() <= out.value("threads_before").toInt(),
                 qPrintable(dump(out)));
    }

private slots:
    void initTestCase()
    {
        QString why;
        // Without a usable lab, the whole suite is skipped and the reason is reported.
        if (!Lab::available(&why))
            QSKIP(qPrintable(why));
        // The lab has two routers, so the tests expect paths of two routers followed by the
        // server.
        QVERIFY2(lab.up({"--routers", "2"}), qPrintable(lab.lastError()));
    }

    void traceMatchesSystemTraceroute_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("raw socket") << "raw";
        QTest::newRow("ICMP datagram socket") << "datagram";
    }

    void traceMatchesSystemTraceroute()
    {
        QFETCH(QString, method);
        const QString client = lab.value("LAB_CLIENT_NS");
        const QString server = lab.value("LAB_SERVER_IP");
        const QStringList hops = lab.values("LAB_HOPS");
        const QString secondRouter = hops.at(1);
        // The datagram row opens ICMP datagram sockets to every group. The raw row sets the range
        // "1 0", whose lower end is above its upper end, so no group may open them and only the
        // raw socket can work.
        QCOMPARE(lab.run(client, "sysctl",
                         {"-qw", method == "datagram" ? "net.ipv4.ping_group_range=0 2147483647"
                                                      : "net.ipv4.ping_group_range=1 0"})
                     .exitCode,
                 0);
        // The system traceroute must list exactly the lab's hops first. That way a later mismatch
        // points at the agent and not at the lab.
        const QStringList expected = systemTracerouteHops(lab, client, server);
        QCOMPARE(expected, hops);

        // Two destinations traced side by side.
        const QString serverNs = lab.value("LAB_SERVER_NS");
        // Counter snapshot taken before the child starts; the difference afterwards counts only
        // this run's echoes.
        const qint64 echoesBefore = echoRequestsReceived(serverNs);
        // Two traces in one child: one to the server, three hops away, and one to the second
        // router, two hops away.
        QProcess* child = startChild(method, {}, {server, secondRouter});
        QVERIFY(child);
        const QJsonObject out = childResult(child, 60000);
        // Probing stops at the depth where the destination answered: only that probe (and at most
        // one or two sent by the pacing tick before its answer was in) reaches the server.
        const qint64 echoesAtServer = echoRequestsReceived(serverNs) - echoesBefore;
        // echoesBefore >= 0 checks that the counter could be read at all; otherwise the difference
        // would mean nothing.
        QVERIFY2(echoesBefore >= 0 && echoesAtServer >= 1 && echoesAtServer <= 3,
                 qPrintable(QString("%1 echo requests reached the server").arg(echoesAtServer)));
        QCOMPARE(out.value("method").toString(), method);
        const QJsonObject trace = findResult(out, "traceroute", server);
        QVERIFY2(trace.value("success").toBool(), qPrintable(dump(out)));
        const QJsonObject data = trace.value("data").toObject();
        QStringList listed;
        for (const QJsonValue& node : data.value("nodes").toArray())
            listed << node.toObject().value("node_address").toString();
        QCOMPARE(listed, expected);
        // Two routers plus the server make three nodes, and the last one must be the destination,
        // marked attained.
        QCOMPARE(data.value("nodes_count").toInt(), 3);
        const QJsonObject last = data.value("nodes").toArray().last().toObject();
        QVERIFY(last.value("attained").toBool());
        QCOMPARE(last.value("node_address").toString(), data.value("destination").toString());
        QCOMPARE(data.value("protocol").toString(), QString("ICMP"));
        // The node keys keep their types: "rtt" and "depth" are written as integers.
        for (const QJsonValue& node : data.value("nodes").toArray()) {
            const QString text = dump(node.toObject());
            // Checks the JSON text rather than the parsed values, because a parsed double hides
            // whether a fraction was written. rtt may be -1; depth must be a non-negative integer.
            QVERIFY2(QRegularExpression("\"rtt\":(-1|\\d+)[,}]").match(text).hasMatch() &&
                         QRegularExpression("\"depth\":\\d+[,}]").match(text).hasMatch() &&
                         node.toObject().value("attained").isBool(),
                     qPrintable(text));
        }

        // The trace to the second router stops after two nodes, and its last node is that router.
        const QJsonObject toRouter = findResult(out, "traceroute", secondRouter).value("data").toObject();
        QCOMPARE(toRouter.value("nodes_count").toInt(), 2);
        QCOMPARE(toRouter.value("nodes").toArray().last().toObject().value("node_address").toString(),
                 secondRouter);
        verifyThreads(out);
    }

    // 150 echoes 100 ms apart to the server and to an address that never answers, both at once, through
    // both kinds of socket at once.
    void pingServerAndSilentAddress()
    {
        const QString client = lab.value("LAB_CLIENT_NS");
        // Allows datagram sockets in the client namespace so both children below can use their own
        // method.
        QCOMPARE(lab.run(client, "sysctl", {"-qw", "net.ipv4.ping_group_range=0 2147483647"}).exitCode, 0);
        const QString server = lab.value("LAB_SERVER_IP");
        const QString silent = lab.value("LAB_SILENT_IP");
        QElapsedTimer clock;
        clock.start();
        // Both children run at the same time, each pinging the server and the silent address at
        // once.
        QProcess* raw = startChild("raw", {server, silent}, {});
        QProcess* datagram = startChild("datagram", {server, silent}, {});
        QVERIFY(raw && datagram);
        for (QProcess* child : {raw, datagram}) {
            const QJsonObject out = childResult(child, 60000);
            // Exactly one result each for the server and the silent address; anything more would
            // mean a ping reported twice.
            QVERIFY2(out.value("results").toArray().size() == 2, qPrintable(dump(out)));
            const QJsonObject toServer = findResult(out, "icmpping", server);
            QVERIFY2(toServer.value("success").toBool(), qPrintable(dump(out)));
            const QJsonObject s = toServer.value("data").toObject();
            QVERIFY2(s.value("transmitted_count").toInt() == 150 &&
                         s.value("received_count").toInt() == 150 && s.value("loss_ratio").toDouble() == 0.0,
                     qPrintable(dump(s)));
            // Every round trip lies inside the run, which the child timed itself.
            QVERIFY2(s.value("rtt_min").toInt() <= s.value("rtt_max").toInt() &&
                         s.value("rtt_max").toDouble() <= toServer.value("elapsed_ms").toDouble(),
                     qPrintable(dump(toServer)));

            const QJsonObject toSilent = findResult(out, "icmpping", silent);
            QVERIFY2(toSilent.value("success").toBool(), qPrintable(dump(out)));
            const QJsonObject q = toSilent.value("data").toObject();
            QVERIFY2(q.value("transmitted_count").toInt() == 150 && q.value("received_count").toInt() == 0 &&
                         q.value("loss_ratio").toDouble() == 1.0,
                     qPrintable(dump(q)));
            // With nothing received, every round-trip statistic must be zero.
            for (const char* key : {"rtt_min", "rtt_avg", "rtt_max", "rtt_stddev"})
                QVERIFY2(q.value(key).toDouble() == 0.0, qPrintable(dump(q)));
            // 150 ticks of 100 ms, then the 5 s wait.
            const qint64 silentMs = toSilent.value("elapsed_ms").toDouble();
            // 150 ticks of 100 ms take about 15 s, and the 5 s wait brings that to about 20 s;
            // 19500 leaves room for timer slack. Nothing is left waiting at the server, so that
            // run ends after about 15 s: 14500 to 20000.
            QVERIFY2(silentMs >= 19500 && silentMs < 30000, qPrintable(QString::number(silentMs)));
            const qint64 serverMs = toServer.value("elapsed_ms").toDouble();
            QVERIFY2(serverMs >= 14500 && serverMs < 20000, qPrintable(QString::number(serverMs)));
            // About 50 silent echoes wait at once (5 s timeout, one per 100 ms), all on one socket in
            // the event loop: no thread per echo.
            QVERIFY2(out.value("peak_echo_threads").toInt() == 0 &&
                         out.value("peak_threads").toInt() <= out.value("threads_before").toInt() + 1,
                     qPrintable(dump(out)));
            verifyThreads(out);
        }
        // A bound on the whole test, covering both children together.
        QVERIFY(clock.elapsed() < 60000);
    }

    // A responder that answers every echo 20 ms late: no round trip may come out shorter, and the
    // average carries the sub-millisecond part, close to the system's ping measured right after.
    void delayedResponder_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("raw socket") << "raw";
        QTest::newRow("ICMP datagram socket") << "datagram";
    }

    void delayedResponder()
    {
        QFETCH(QString, method);
        const QString client = lab.value("LAB_CLIENT_NS");
        const QString server = lab.value("LAB_SERVER_IP");
        QCOMPARE(lab.run(client, "sysctl", {"-qw", "net.ipv4.ping_group_range=0 2147483647"}).exitCode, 0);
        // Starts the responder script from the lab script's directory inside the server namespace.
        // It delays each reply by 20 ms and runs for 60 s.
        QProcess* responder =
            lab.startInNamespace(lab.value("LAB_SERVER_NS"), "python3",
                                 {QFileInfo(Lab::scriptPath()).path() + "/icmp-responder.py", "--delay-ms",
                                  "20", "--seconds", "60"});
        QVERIFY(responder);
        // Waits until the responder prints "ready", so no echo reaches the server before the
        // responder is answering.
        QVERIFY2(responder->waitForReadyRead(10000) && responder->readLine().trimmed() == "ready",
                 responder->readAllStandardError().constData());
        // Pacing of 40 echoes 25 ms apart with a 2000 ms timeout, the same count and interval as
        // the system ping below.
        QProcess* child = startChild(method, {server}, {}, QJsonArray{40, 25, 2000});
        QVERIFY(child);
        const QJsonObject out = childResult(child, 30000);
        const QJsonObject s = findResult(out, "icmpping", server).value("data").toObject();
        QVERIFY2(s.value("received_count").toInt() == 40, qPrintable(dump(out)));
        // rtt_min is rounded to whole milliseconds, so >= 20 allows no round trip shorter than the
        // delay.
        QVERIFY2(s.value("rtt_min").toInt() >= 20 && s.value("rtt_avg").toDouble() >= 20.0,
                 qPrintable(dump(s)));
        // Runs the system ping with the same count and interval. The regex takes "min/avg/max/"
        // from its summary line, and capture 2 is the average. The agent's average must fall
        // within 2 ms of it.
        const auto ping = lab.run(client, "ping", {"-n", "-q", "-c", "40", "-i", "0.025", server}, 30000);
        const QRegularExpressionMatch m =
            QRegularExpression("= ([\\d.]+)/([\\d.]+)/([\\d.]+)/").match(QString::fromUtf8(ping.output));
        QVERIFY2(m.hasMatch(), ping.output.constData());
        const double pingAvg = m.captured(2).toDouble();
        QVERIFY2(qAbs(s.value("rtt_avg").toDouble() - pingAvg) < 2.0,
                 qPrintable(QString("agent %1, ping %2").arg(dump(s)).arg(pingAvg)));
        verifyThreads(out);
        // The responder runs for 60 s unless it is stopped here.
        responder->terminate();
        QVERIFY(responder->waitForFinished(5000));
    }

    void agentRunnerInNamespace_data()
    {
        QTest::addColumn<QString>("wireCode");
        QTest::newRow("traceroute") << "TST_TRACEROUTE";
        QTest::newRow("ICMP ping") << "TST_ICMPPING";
    }

    // The agent's own one-shot runner inside the client namespace.
    void agentRunnerInNamespace()
    {
        QFETCH(QString, wireCode);
        // The runner's path comes from a build-time directory macro; if that file is not
        // executable, the test is skipped.
        const QString runner = QStringLiteral(OVRA_BIN_DIR "/ovra-run");
        if (!QFileInfo(runner).isExecutable())
            QSKIP("ovra-run is not part of this build");
        const QString client = lab.value("LAB_CLIENT_NS");
        const QString server = lab.value("LAB_SERVER_IP");
        // The runner gets the wire code and the destination and prints the data object as JSON on
        // stdout.
        const auto r = lab.run(client, runner, {wireCode, server}, 60000);
        QVERIFY2(r.exitCode == 0,
                 qPrintable(QString("exit %1: %2").arg(r.exitCode).arg(QString(r.errorText))));
        const QJsonObject data = QJsonDocument::fromJson(r.output).object();
        QCOMPARE(data.value("destination").toString(), server);
        // The traceroute result is compared with the system traceroute run right after. The ping
        // result must match the 150-echo default with no loss.
        if (wireCode == "TST_TRACEROUTE") {
            QStringList listed;
            for (const QJsonValue& node : data.value("nodes").toArray())
                listed << node.toObject().value("node_address").toString();
            QCOMPARE(listed, systemTracerouteHops(lab, client, server));
            QCOMPARE(data.value("nodes_count").toInt(), 3);
            QVERIFY(data.value("nodes").toArray().last().toObject().value("attained").toBool());
        } else {
            QVERIFY2(data.value("transmitted_count").toInt() == 150 &&
                         data.value("received_count").toInt() == 150 &&
                         data.value("loss_ratio").toDouble() == 0.0,
                     qPrintable(dump(data)));
        }
    }

    void cleanupTestCase() { lab.down(); }
};

int main(int argc, char** argv)
{
    // Child mode needs exactly two arguments: "--child" and the request JSON. Every other command
    // line goes to QTest.
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0) {
        // The application object provides the event loop that runChild's processEvents uses.
        QCoreApplication app(argc, argv);
        return runChild(QJsonDocument::fromJson(argv[2]).object());
    }
    QCoreApplication app(argc, argv);
    TestIcmpLab test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_icmplab.moc"
