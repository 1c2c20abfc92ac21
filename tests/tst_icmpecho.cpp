/*
 * Exercises the ICMP echo layer: raw and datagram sockets on loopback, immediate refusals,
 * concurrent echoes, callbacks from the event loop, a worker on its own thread, and echoes through
 * routers in a lab namespace. runEchoes runs a JSON-described batch, one thread per echo, and
 * returns a JSON summary. With "--child <json>", main runs only runEchoes and prints the result.
 * runChild uses this mode to run the same batch inside a namespace or under setpriv, then parses
 * the printed object. Every test needs root and is skipped otherwise.
 */
#include "icmp/echoworker.h"
#include "platform/icmpecho.h"
#include "support/lab.h"
#include "support/threads.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <thread>
#include <unistd.h>
#include <vector>

using Platform::IcmpEcho;

namespace {

// These strings appear in failure messages and are the status values in the child's JSON. The
// tests compare them literally, such as "EchoReply" or "TimedOut". "?" is returned only for a
// value outside the listed cases.
const char* statusName(IcmpEcho::Status s)
{
    switch (s) {
    case IcmpEcho::Status::EchoReply:
        return "EchoReply";
    case IcmpEcho::Status::TimeExceeded:
        return "TimeExceeded";
    case IcmpEcho::Status::Unreachable:
        return "Unreachable";
    case IcmpEcho::Status::TimedOut:
        return "TimedOut";
    case IcmpEcho::Status::Error:
        return "Error";
    case IcmpEcho::Status::Cancelled:
        return "Cancelled";
    }
    return "?";
}

// Any other name maps to Automatic, including the "auto" that unprivilegedFailsClearly sends.
IcmpEcho::Method methodFromName(const QString& name)
{
    if (name == QLatin1String("raw"))
        return IcmpEcho::Method::Raw;
    if (name == QLatin1String("datagram"))
        return IcmpEcho::Method::Datagram;
    return IcmpEcho::Method::Automatic;
}

// Runs echoes at once, one thread each; what a namespace or an unprivileged child reports back.
// Request: {"method":..., "echoes":[{"dest","ttl","timeout"}...], "cancel_after_ms": N}
QJsonObject runEchoes(const QJsonObject& request)
{
    // A single handle is shared by every thread, so the concurrency test measures one IcmpEcho
    // matching replies among many callers.
    const QSharedPointer<IcmpEcho> echo = IcmpEcho::open(methodFromName(request.value("method").toString()));
    const QJsonArray echoes = request.value("echoes").toArray();
    // Both vectors are sized up front and each thread writes only its own index. They are read
    // only after every thread is joined.
    std::vector<IcmpEcho::Outcome> outcomes(size_t(echoes.size()));
    std::vector<qint64> elapsed(size_t(echoes.size()));
    std::vector<std::thread> threads;
    for (int i = 0; i < echoes.size(); ++i) {
        const QJsonObject e = echoes.at(i).toObject();
        // i and e are captured by value for each thread. Everything else is captured by reference,
        // which stays valid because all threads are joined before the function returns.
        threads.emplace_back([&, i, e] {
            QElapsedTimer timer;
            timer.start();
            // A missing "ttl" defaults to 64 and a missing "timeout" to 2000 ms.
            outcomes[size_t(i)] = echo->echo(QHostAddress(e.value("dest").toString()),
                                             e.value("ttl").toInt(64), e.value("timeout").toInt(2000));
            elapsed[size_t(i)] = timer.elapsed();
        });
    }
    // The main thread sleeps while the echoes wait, then calls cancelAll. throughRouters expects
    // the waiting echo to come back Cancelled within 2000 ms of a 10000 ms timeout.
    if (request.contains("cancel_after_ms")) {
        QThread::msleep(ulong(request.value("cancel_after_ms").toInt()));
        echo->cancelAll();
    }
    for (auto& t : threads)
        t.join();
    QJsonArray results;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        results.append(QJsonObject{{"status", statusName(outcomes[i].status)},
                                   {"responder", outcomes[i].responder.toString()},
                                   {"rtt", outcomes[i].rttMs},
                                   {"error", outcomes[i].errorText},
                                   {"elapsed_ms", elapsed[i]}});
    }
    // "valid", "method" and "error" describe the handle itself, not any echo. Tests use them to
    // skip when unprivileged ICMP is allowed, to check the socket kind by name, and to read the
    // permission message.
    return QJsonObject{{"valid", echo->isValid()},
                       {"method", echo->methodName()},
                       {"error", echo->errorString()},
                       {"outcomes", results}};
}

} // namespace

class TestIcmpEcho : public QObject
{
    Q_OBJECT

    QJsonObject runChild(Lab* lab, const QString& ns, const QJsonObject& request,
                         const QStringList& wrapper = {})
    {
        // The child is this same binary with "--child" and the whole request as one compact JSON
        // argument. main recognizes exactly that argument count of three.
        const QStringList args{QCoreApplication::applicationFilePath(), "--child",
                               QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))};
        // With a wrapper, the wrapper program runs first and the child command is appended to its
        // arguments, e.g. setpriv … app --child {json}. Either way the run is bounded at 30000 ms.
        Lab::RunResult r = wrapper.isEmpty() ? lab->run(ns, args.first(), args.mid(1), 30000)
                                             : lab->run(ns, wrapper.first(), wrapper.mid(1) + args, 30000);
        const QJsonObject out = QJsonDocument::fromJson(r.output).object();
        // An empty object means the child printed no JSON object. Its exit code, output and error
        // text are logged so the failing QVERIFY has context.
        if (out.isEmpty())
            qWarning() << "child said:" << r.exitCode << r.output << r.errorText;
        return out;
    }

    // Each pair is a destination and a TTL. All echoes in one request share the same timeout.
    static QJsonObject echoRequest(const QString& method, const QList<QPair<QString, int>>& echoes,
                                   int timeout = 2000)
    {
        QJsonArray list;
        for (const auto& e : echoes)
            list.append(QJsonObject{{"dest", e.first}, {"ttl", e.second}, {"timeout", timeout}});
        return QJsonObject{{"method", method}, {"echoes", list}};
    }

private slots:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("ICMP echo tests need root (raw sockets, namespaces)");
    }

    void loopbackEcho_data()
    {
        QTest::addColumn<int>("method");
        QTest::newRow("raw") << int(IcmpEcho::Method::Raw);
        QTest::newRow("automatic") << int(IcmpEcho::Method::Automatic);
    }

    void loopbackEcho()
    {
        QFETCH(int, method);
        const auto echo = IcmpEcho::open(IcmpEcho::Method(method));
        QVERIFY2(echo->isValid(), qPrintable(echo->errorString()));
        QElapsedTimer clock;
        clock.start();
        // rttMs must lie within the measured call time. This catches a round trip measured from a
        // clock other than the send.
        const IcmpEcho::Outcome out = echo->echo(QHostAddress("127.0.0.1"), 64, 2000);
        const qint64 callMs = clock.elapsed();
        QVERIFY2(out.status == IcmpEcho::Status::EchoReply, statusName(out.status));
        QCOMPARE(out.responder, QHostAddress("127.0.0.1"));
        // The round trip lies inside the call.
        QVERIFY2(out.rttMs >= 0 && out.rttMs <= callMs,
                 qPrintable(QStringLiteral("%1 ms in a call of %2 ms").arg(out.rttMs).arg(callMs)));
    }

    // Every row is something the raw socket cannot send: an IPv6 address, a null address parsed
    // from "", TTL 0, and TTL 256. The test must get Error with a reason in under 1000 ms,
    // although the timeout is 3000 ms.
    void refusesWhatCannotBeSent_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<int>("ttl");
        QTest::newRow("IPv6") << "::1" << 64;
        QTest::newRow("null address") << "" << 64;
        QTest::newRow("TTL 0") << "127.0.0.1" << 0;
        QTest::newRow("TTL 256 (low 8 bits 0)") << "127.0.0.1" << 256;
    }

    void refusesWhatCannotBeSent()
    {
        QFETCH(QString, destination);
        QFETCH(int, ttl);
        const auto echo = IcmpEcho::open(IcmpEcho::Method::Raw);
        QElapsedTimer timer;
        timer.start();
        const IcmpEcho::Outcome out = echo->echo(QHostAddress(destination), ttl, 3000);
        QVERIFY2(out.status == IcmpEcho::Status::Error, statusName(out.status));
        QVERIFY(!out.errorText.isEmpty());
        QVERIFY2(timer.elapsed() < 1000, "refusal must not wait for the timeout");
    }

    // Many echoes at once on loopback, each to its own address: every one gets its own reply,
    // although every raw socket sees every reply.
    void concurrentEchoesKeepTheirOwnReplies()
    {
        QList<QPair<QString, int>> echoes;
        for (int i = 1; i <= 40; ++i)
            echoes.append({QStringLiteral("127.0.0.%1").arg(i), 64});
        const QJsonObject out = runEchoes(echoRequest("raw", echoes));
        const QJsonArray outcomes = out.value("outcomes").toArray();
        QCOMPARE(outcomes.size(), echoes.size());
        for (int i = 0; i < outcomes.size(); ++i) {
            const QJsonObject o = outcomes.at(i).toObject();
            QVERIFY2(o.value("status").toString() == "EchoReply", qPrintable(QJsonDocument(o).toJson()));
            QCOMPARE(o.value("responder").toString(), echoes.at(i).first);
        }
    }

    // Without CAP_NET_RAW and outside ping_group_range: a clear reason at once, never a hang.
    void unprivilegedFailsClearly()
    {
        Lab lab; // only its process runner; no topology
        QElapsedTimer timer;
        timer.start();
        // setpriv runs the child as uid and gid 65534 with no supplementary groups, and the
        // request uses a 5000 ms timeout. The error must name both ways to get permission, and the
        // echo must fail in under 1000 ms, before any waiting.
        const QJsonObject out = runChild(&lab, QString(), echoRequest("auto", {{"127.0.0.1", 64}}, 5000),
                                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        QVERIFY2(!out.isEmpty(), "child gave no answer");
        if (out.value("valid").toBool())
            QSKIP("this machine lets unprivileged users send ICMP echoes (ping_group_range covers them)");
        const QString error = out.value("error").toString();
        QVERIFY2(error.contains("ping_group_range") && error.contains("CAP_NET_RAW"), qPrintable(error));
        const QJsonObject o = out.value("outcomes").toArray().at(0).toObject();
        QCOMPARE(o.value("status").toString(), QString("Error"));
        QVERIFY2(o.value("elapsed_ms").toInt() < 1000, qPrintable(QJsonDocument(o).toJson()));
        QVERIFY(timer.elapsed() < 10000);
    }

    // Echoes started from the event loop share one socket: each ends exactly once, with its own
    // reply, never inside startEcho, and not at all once its context is gone; no thread is started.
    void eventLoopEchoes()
    {
        const auto echo = IcmpEcho::open(IcmpEcho::Method::Raw);
        QVERIFY2(echo->isValid(), qPrintable(echo->errorString()));
        const int threadsBefore = ProcessThreads::count();
        QObject context;
        QHash<int, IcmpEcho::Outcome> outcomes;
        QHash<int, int> calls;
        bool inside = true;
        bool calledInside = false;
        // Destinations cycle through 127.0.0.1..4 and TTLs through 1..40 (i < 40). On loopback
        // even TTL 1 reaches the target, so every echo is expected to reply.
        for (int i = 0; i < 40; ++i) {
            const QHostAddress to(QStringLiteral("127.0.0.%1").arg(1 + i % 4));
            echo->startEcho(to, 1 + i % 64, 2000, &context, [&, i](const IcmpEcho::Outcome& out) {
                // inside is true only while startEcho calls are being made. A callback run
                // synchronously from startEcho would set calledInside, which must stay false.
                calledInside |= inside;
                ++calls[i];
                outcomes.insert(i, out);
            });
        }
        // A context destroyed before its answer is read: its callback never runs.
        bool orphanCalled = false;
        {
            // gone is destroyed at the end of this block, before the event loop runs, so its reply
            // can only be read after its context no longer exists.
            QObject gone;
            echo->startEcho(QHostAddress("127.0.0.1"), 64, 2000, &gone,
                            [&](const IcmpEcho::Outcome&) { orphanCalled = true; });
        }
        inside = false;
        QVERIFY(!calledInside);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 40, 5000);
        // The extra 50 ms gives a late orphan callback time to run if it were going to.
        QTest::qWait(50);
        QVERIFY(!orphanCalled);
        for (int i = 0; i < 40; ++i) {
            const IcmpEcho::Outcome& out = outcomes.value(i);
            QCOMPARE(calls.value(i), 1);
            QVERIFY2(out.status == IcmpEcho::Status::EchoReply, statusName(out.status));
            QCOMPARE(out.responder, QHostAddress(QStringLiteral("127.0.0.%1").arg(1 + i % 4)));
            // rttMs must equal rttUs / 1000 by integer division. For example, 1234 µs must give 1
            // ms.
            QVERIFY2(out.rttUs >= 0 && out.rttMs == out.rttUs / 1000, qPrintable(QString::number(out.rttUs)));
        }
        // inFlight must drop to 0, counting the orphaned echo too. The thread count must not rise
        // above its starting value, since event-loop echoes start no threads.
        QTRY_COMPARE_WITH_TIMEOUT(echo->inFlight(), 0, 5000);
        QVERIFY2(
            ProcessThreads::count() <= threadsBefore,
            qPrintable(QString("%1 threads, %2 before").arg(ProcessThreads::count()).arg(threadsBefore)));
    }

    void workerOnItsOwnThread_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("raw socket, loopback reply") << int(IcmpEcho::Method::Raw) << true;
        // ping_group_range is "1 0" outside a namespace that changed it: no datagram socket.
        QTest::newRow("no ICMP resource") << int(IcmpEcho::Method::Datagram) << false;
    }

    void workerOnItsOwnThread()
    {
        QFETCH(int, method);
        QFETCH(bool, succeeds);
        // When the handle's validity differs from the row's expectation, the machine's
        // configuration decides the outcome, so the row is skipped instead of failed.
        const ICMP::Handle handle = IcmpEcho::open(IcmpEcho::Method(method));
        if (handle->isValid() != succeeds)
            QSKIP("this machine's ping_group_range allows ICMP datagram sockets here");
        const int before = ProcessThreads::count();
        QObject receiver;
        auto* worker = new ICMP::EchoWorker(handle, QHostAddress("127.0.0.1"), 128, 2000);
        auto* thread = new QThread;
        thread->setObjectName(ICMP::EchoWorker::threadName());
        worker->moveToThread(thread);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        connect(worker, &ICMP::EchoWorker::probeSucceeded, thread, &QThread::quit);
        connect(worker, &ICMP::EchoWorker::probeFailed, thread, &QThread::quit);
        QSignalSpy succeeded(worker, &ICMP::EchoWorker::probeSucceeded);
        QSignalSpy failed(worker, &ICMP::EchoWorker::probeFailed);
        // The failing probe must log one warning matching this pattern. QTest fails the test if
        // the expected message never appears.
        if (!succeeds)
            QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression("^TracerouteWinAPINode::sendProbe: Error sending probe "
                                   "\\(IcmpSendEcho2 failed with code \\d+\\): 127\\.0\\.0\\.1 128 "
                                   "\\(ICMP echo unavailable: .*ping_group_range.*\\)$"));
        QElapsedTimer clock;
        clock.start();
        thread->start();
        // A queued call makes sendEchoProbe run on the worker's thread, which must already be
        // started for the event to be delivered.
        QMetaObject::invokeMethod(worker, "sendEchoProbe", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(succeeded.size() + failed.size(), 1, 5000);
        const qint64 probeMs = clock.elapsed();
        QCOMPARE(succeeded.size(), succeeds ? 1 : 0);
        if (succeeds) {
            const auto result = succeeded.at(0).at(0).value<ICMP::EchoWorker::EchoResult>();
            QCOMPARE(result.address, QHostAddress("127.0.0.1"));
            QVERIFY(result.echoReply);
            QVERIFY2(result.rtt >= 0 && result.rtt <= probeMs,
                     qPrintable(QStringLiteral("%1 ms within %2 ms").arg(result.rtt).arg(probeMs)));
        }
        // The named echo thread must be gone within 5 s, proving the quit and deleteLater chain
        // ran to its end.
        QVERIFY2(ProcessThreads::waitUntilNoneNamed(ICMP::EchoWorker::threadName(), 5000),
                 "echo thread outlived its echo");
        QTRY_VERIFY2_WITH_TIMEOUT(ProcessThreads::count() <= before, "thread count did not return", 5000);
    }

    // In a namespace: routers' time-exceeded reports, the destination's reply and silence, through
    // both kinds of socket, many at once.
    void throughRouters_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("raw socket") << "raw";
        QTest::newRow("ICMP datagram socket") << "datagram";
    }

    void throughRouters()
    {
        QFETCH(QString, method);
        QString why;
        if (!Lab::available(&why))
            QSKIP(qPrintable(why));
        Lab lab;
        // With two routers, LAB_HOPS lists three addresses: the two routers, then the server.
        QVERIFY2(lab.up({"--routers", "2"}), qPrintable(lab.lastError()));
        const QString client = lab.value("LAB_CLIENT_NS");
        if (method == "datagram") {
            // Only inside the client namespace, the allowed group range is opened to all gids, so
            // an ICMP datagram socket can be created there.
            auto r = lab.run(client, "sysctl", {"-qw", "net.ipv4.ping_group_range=0 2147483647"});
            QCOMPARE(r.exitCode, 0);
        }
        const QStringList hops = lab.values("LAB_HOPS");
        QCOMPARE(hops.size(), 3);
        const QString server = lab.value("LAB_SERVER_IP");
        QList<QPair<QString, int>> echoes;
        // Five rounds of TTL 1..4 give 20 echoes, plus one to the silent address, 21 in all. TTL 1
        // expects TimeExceeded from hops[0], TTL 2 from hops[1], and TTLs 3 and 4 expect EchoReply
        // from hops[2], the server.
        for (int round = 0; round < 5; ++round)
            for (int ttl = 1; ttl <= 4; ++ttl)
                echoes.append({server, ttl});
        echoes.append({lab.value("LAB_SILENT_IP"), 64});
        const QJsonObject out = runChild(&lab, client, echoRequest(method, echoes, 1500));
        QVERIFY2(out.value("valid").toBool(), qPrintable(out.value("error").toString()));
        QCOMPARE(out.value("method").toString(),
                 method == "raw" ? QString("raw ICMP socket") : QString("ICMP datagram socket"));
        const QJsonArray outcomes = out.value("outcomes").toArray();
        QCOMPARE(outcomes.size(), echoes.size());
        for (int i = 0; i < echoes.size() - 1; ++i) {
            const QJsonObject o = outcomes.at(i).toObject();
            const int ttl = echoes.at(i).second;
            const QString expected = ttl <= 2 ? QString("TimeExceeded") : QString("EchoReply");
            QVERIFY2(
                o.value("status").toString() == expected &&
                    o.value("responder").toString() == hops.at(qMin(ttl, 3) - 1),
                qPrintable(QStringLiteral("ttl %1: %2").arg(ttl).arg(QString(QJsonDocument(o).toJson()))));
        }
        const QJsonObject silent = outcomes.last().toObject();
        QCOMPARE(silent.value("status").toString(), QString("TimedOut"));
        // With a 1500 ms timeout, an elapsed time of at least 1400 ms shows the silent echo waited
        // nearly its full time before giving up.
        QVERIFY2(silent.value("elapsed_ms").toInt() >= 1400, qPrintable(QJsonDocument(silent).toJson()));

        // cancelAll ends a waiting echo at once.
        QJsonObject cancel = echoRequest(method, {{lab.value("LAB_SILENT_IP"), 64}}, 10000);
        cancel.insert("cancel_after_ms", 200);
        const QJsonObject cancelled = runChild(&lab, client, cancel);
        const QJsonObject c = cancelled.value("outcomes").toArray().at(0).toObject();
        QCOMPARE(c.value("status").toString(), QString("Cancelled"));
        QVERIFY2(c.value("elapsed_ms").toInt() < 2000, qPrintable(QJsonDocument(c).toJson()));
    }
};

int main(int argc, char** argv)
{
    // Child mode runs a single request, prints compact JSON on stdout for runChild to parse, and
    // returns 0 without running any test. Any other command line runs the test class.
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        const QJsonObject request = QJsonDocument::fromJson(argv[2]).object();
        fputs(QJsonDocument(runEchoes(request)).toJson(QJsonDocument::Compact).constData(), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestIcmpEcho test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_icmpecho.moc"
