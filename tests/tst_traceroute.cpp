/*
 * Tests a traceroute service and a single trace object against loopback, using raw ICMP sockets,
 * so every test skips unless the process runs as root. Each QSignalSpy on the service's
 * testFinished records the run's code at index 0, its JSON result at 1 and a success flag at 2,
 * and pendingCount() reports how many traces the service still holds. The cases cover the shape of
 * the JSON result and of the text rendering. They check that a trace is reported exactly once in
 * every order of stop calls, that a second trace to the same destination ends the first, that
 * inputs which cannot be sent are rejected, and that no echo thread outlives its trace.
 */
#include "icmp/traceroute.h"
#include "support/threads.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

// Lets QVariant carry a QHostAddress, which a spy needs to record WinAPITest's testFinished
// argument; initTestCase also registers the type at run time.
Q_DECLARE_METATYPE(QHostAddress)

namespace {
// Renders a result compactly so that a failure message shows the whole JSON object.
QString dump(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
} // namespace

class TestTraceroute : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<QHostAddress>(); }

    // Only 127.0.0.1 here: its reverse look-up is answered by /etc/hosts, never by the machine's resolver.
    void init()
    {
        if (geteuid() != 0)
            QSKIP("traceroute on loopback needs root (raw socket)");
    }

    void loopbackTrace()
    {
        // Counted before the service exists, so the end of the test can check that the echo
        // threads did not stay behind.
        const int threadsBefore = ProcessThreads::count();
        Traceroute::WinAPIService service;
        QVERIFY2(service.isUsable(), qPrintable(service.unusableReason()));
        QSignalSpy finished(&service, &Traceroute::IService::testFinished);
        const QUuid code = QUuid::createUuid();
        QElapsedTimer clock;
        clock.start();
        // The maximum depth is 30, but loopback answers the first probe, so the result should hold
        // exactly one node at depth 1.
        service.traceHost(code, QHostAddress("127.0.0.1"), 30);
        // The trace is counted as pending as soon as traceHost returns, before any event loop has
        // run.
        QCOMPARE(service.pendingCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        // The elapsed time of the whole trace is the upper bound for the node's rtt checked below.
        const qint64 traceMs = clock.elapsed();
        QCOMPARE(finished.at(0).at(0).toUuid(), code);
        QVERIFY(finished.at(0).at(2).toBool());
        const QJsonObject r = finished.at(0).at(1).toJsonObject();
        QCOMPARE(r.value("destination").toString(), QString("127.0.0.1"));
        QCOMPARE(r.value("protocol").toString(), QString("ICMP"));
        QCOMPARE(r.value("nodes_count").toInt(), 1);
        const QJsonObject node = r.value("nodes").toArray().at(0).toObject();
        QCOMPARE(node.value("node_address").toString(), QString("127.0.0.1"));
        QCOMPARE(node.value("attained").toBool(), true);
        QCOMPARE(node.value("depth").toInt(), 1);
        // The echo happened inside the span the test watched.
        QVERIFY2(node.value("rtt").toInt() >= 0 && node.value("rtt").toInt() <= traceMs,
                 qPrintable(dump(r) + QStringLiteral(" within %1 ms").arg(traceMs)));
        QVERIFY(!node.value("node_hostname").toString().isEmpty());
        QCOMPARE(service.pendingCount(), 0);
        // Waits up to 5 s for every thread named after the echo worker to be gone.
        QVERIFY2(ProcessThreads::waitUntilNoneNamed(ICMP::EchoWorker::threadName(), 5000),
                 "an echo thread outlived its echo");
        // Qt's own host-look-up threads may stay pooled a while; echo threads may not.
        QTRY_VERIFY2_WITH_TIMEOUT(ProcessThreads::count() - ProcessThreads::named("Thread (pooled)") <=
                                      threadsBefore,
                                  "thread count did not return", 5000);
    }

    void resultAndTextRendering()
    {
        // Opens a raw ICMP handle directly and drives one WinAPITest without a service around it.
        const ICMP::Handle handle = Platform::IcmpEcho::open(Platform::IcmpEcho::Method::Raw);
        Traceroute::WinAPITest test(handle, QHostAddress("127.0.0.1"), 4, QUuid::createUuid(), 1000);
        QSignalSpy finished(&test, &Traceroute::WinAPITest::testFinished);
        for (int i = 0; i < 6; ++i) // more ticks than depths: the extra ones send nothing
            test.sendNextProbe();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        // Unlike the service's signal, this signal carries the traced address as its first
        // argument.
        QCOMPARE(finished.at(0).at(0).value<QHostAddress>(), QHostAddress("127.0.0.1"));
        const QStringList lines = test.renderText().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4); // every depth, although the destination answered at depth 1
        // The last line belongs to depth 4 ("4 "), names the address in parentheses and ends with
        // a time in ms.
        QVERIFY2(lines.at(3).startsWith("4 ") && lines.at(3).contains("(127.0.0.1)") &&
                     lines.at(3).endsWith(" ms"),
                 qPrintable(lines.join('|')));
        // The JSON result counts only the node that answered, not the four rendered depths.
        QCOMPARE(test.result().value("nodes_count").toInt(), 1);
    }

    // Whatever order ends a trace, the service reports it exactly once.
    void emitsOnce_data()
    {
        // Each step is one action that emitsOnce carries out in order; success is the expected
        // flag of the single emission.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("success");
        QTest::newRow("runs to the end") << QStringList{"waitFinished"} << true;
        QTest::newRow("stopped before the first probe") << QStringList{"stopByCode"} << false;
        // A loopback trace ends as soon as its first echo is answered: "probing" is the moment the first
        // echo is out and its answer not yet read.
        QTest::newRow("stopped while probing") << QStringList{"firstProbeOut", "stopByCode"} << false;
        QTest::newRow("stopped twice") << QStringList{"firstProbeOut", "stopByCode", "stopAll"} << false;
        QTest::newRow("all stopped") << QStringList{"stopAll", "stopAll"} << false;
        // A stop that comes after the natural end leaves the success already reported unchanged.
        QTest::newRow("stopped after the end")
            << QStringList{"waitFinished", "stopByCode", "stopAll"} << true;
        // Stopping a code the service does not hold must not touch the running trace.
        QTest::newRow("another code stopped") << QStringList{"stopOther", "waitFinished"} << true;
        // A finish for an address nobody traces only logs a warning; the real trace still ends
        // normally.
        QTest::newRow("unknown host finished") << QStringList{"finishUnknown", "waitFinished"} << true;
    }

    void emitsOnce()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, success);
        Traceroute::WinAPIService service;
        QSignalSpy finished(&service, &Traceroute::IService::testFinished);
        const QUuid code = QUuid::createUuid();
        service.traceHost(code, QHostAddress("127.0.0.1"), 30);
        for (const QString& step : steps) {
            if (step == "waitFinished") {
                QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
            } else if (step == "firstProbeOut") {
                QCoreApplication::sendPostedEvents(); // runs the first send, reads no socket
            } else if (step == "stopByCode") {
                service.stopTestByCode(code);
            } else if (step == "stopAll") {
                service.stopAllTests();
            } else if (step == "stopOther") {
                service.stopTestByCode(QUuid::createUuid());
            } else if (step == "finishUnknown") {
                QTest::ignoreMessage(QtWarningMsg,
                                     "Trying to stop a traceroute but it is not running:  127.0.0.9");
                // Calls the finish handler directly with an untraced address; the ignored warning
                // must match the logged text exactly, including its two spaces.
                service.handleTracerouteFinished(QHostAddress("127.0.0.9"), true);
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        // Waits a further 200 ms so that a late second emission would show up in the count below.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toUuid(), code);
        QCOMPARE(finished.at(0).at(2).toBool(), success);
        if (!success)
            QVERIFY(finished.at(0).at(1).toJsonObject().isEmpty());
        QCOMPARE(service.pendingCount(), 0);
    }

    // A second trace to a destination already being traced: the earlier run ends (once, as a failure)
    // and the later one runs to its end.
    void sameDestinationTwice()
    {
        Traceroute::WinAPIService service;
        QSignalSpy finished(&service, &Traceroute::IService::testFinished);
        const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
        service.traceHost(first, QHostAddress("127.0.0.1"), 30);
        QCoreApplication::sendPostedEvents(); // the first trace's echo is out, its answer not yet read
        service.traceHost(second, QHostAddress("127.0.0.1"), 30);
        // Still one pending entry: the second trace replaced the first under the same destination.
        QCOMPARE(service.pendingCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        QTest::qWait(200);
        QCOMPARE(finished.size(), 2);
        // The replaced trace is reported first, as a failure, then the second one as a success.
        QCOMPARE(finished.at(0).at(0).toUuid(), first);
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        QCOMPARE(finished.at(1).at(0).toUuid(), second);
        QCOMPARE(finished.at(1).at(2).toBool(), true);
        QCOMPARE(finished.at(1).at(1).toJsonObject().value("nodes_count").toInt(), 1);
        QCOMPARE(service.pendingCount(), 0);
    }

    void unsendableTraceEndsAtOnce_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<int>("maximumDepth");
        QTest::addColumn<QString>("warning");
        QTest::newRow("IPv6") << "::1" << 30 << "Error: cannot trace ::1: not an IPv4 address";
        // Depths are checked against 1..255, the range a one-byte TTL can carry.
        QTest::newRow("depth 0") << "127.0.0.1" << 0
                                 << "Error: cannot trace 127.0.0.1: maximum depth 0 outside 1..255";
        QTest::newRow("negative depth")
            << "127.0.0.1" << -3 << "Error: cannot trace 127.0.0.1: maximum depth -3 outside 1..255";
        QTest::newRow("depth beyond a TTL")
            << "127.0.0.1" << 256 << "Error: cannot trace 127.0.0.1: maximum depth 256 outside 1..255";
    }

    // A trace that cannot send ends once, as a failure, instead of staying in the table for ever.
    void unsendableTraceEndsAtOnce()
    {
        QFETCH(QString, destination);
        QFETCH(int, maximumDepth);
        QFETCH(QString, warning);
        Traceroute::WinAPIService service;
        QSignalSpy finished(&service, &Traceroute::IService::testFinished);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        const QUuid code = QUuid::createUuid();
        service.traceHost(code, QHostAddress(destination), maximumDepth);
        // The failure is reported within 2 s, without waiting for any probe.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 2000);
        QCOMPARE(finished.at(0).at(0).toUuid(), code);
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        QCOMPARE(service.pendingCount(), 0);
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
    }

    void unusableWithoutIcmp()
    {
        // Built for unprivileged datagram ICMP sockets; where the system allows them, the service
        // is usable and the test skips.
        Traceroute::WinAPIService service(nullptr, Platform::IcmpEcho::Method::Datagram);
        if (service.isUsable())
            QSKIP("ICMP datagram sockets are allowed here");
        QSignalSpy finished(&service, &Traceroute::IService::testFinished);
        const QUuid code = QUuid::createUuid();
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Error: cannot trace 127.0.0.1: ICMP echo unavailable"));
        service.traceHost(code, QHostAddress("127.0.0.1"), 30);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 2000);
        QCOMPARE(finished.at(0).at(0).toUuid(), code);
        QCOMPARE(finished.at(0).at(2).toBool(), false);
        QCOMPARE(service.pendingCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTraceroute)
#include "tst_traceroute.moc"
