/*
 * Tests the ICMP ping service in two ways: the statistics that buildResult computes from scripted
 * probe outcomes, and live echoes to loopback through the service and through one test object on
 * its own. Live tests need root for raw sockets and skip without it. Each live test checks that
 * testFinished reports its code, identifier, result and success exactly once per ping, and that
 * pendingCount returns to zero. Thread helpers check that no echo worker thread outlives its ping.
 */
#include "core/commandrequest.h"
#include "icmp/icmpping.h"
#include "support/threads.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

using ICMPPing::ProbeOutcome;

namespace {
// "10 20.5 -" : replies of 10 and 20.5 ms, then a lost probe.
QVector<ProbeOutcome> outcomes(const QString& text)
{
    // A "-" becomes a lost probe with time 0. Any other item is its millisecond value times 1000,
    // rounded, so "20.5" gives 20500.
    QVector<ProbeOutcome> list;
    for (const QString& item : text.split(' ', Qt::SkipEmptyParts)) {
        if (item == "-")
            list.append({false, 0});
        else
            list.append({true, qRound64(item.toDouble() * 1000)});
    }
    return list;
}

QString dump(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}
} // namespace

class TestIcmpPing : public QObject
{
    Q_OBJECT

    bool root() const { return geteuid() == 0; }

private slots:
    void initTestCase() { registerOvraMetaTypes(); }

    void statistics_data()
    {
        QTest::addColumn<QString>("probes");
        QTest::addColumn<int>("received");
        QTest::addColumn<double>("loss");
        QTest::addColumn<int>("min");
        QTest::addColumn<double>("avg");
        QTest::addColumn<int>("max");
        QTest::addColumn<double>("stddev");
        // The standard deviation divides by n - 1: deviations of -10, 0 and 10 give (100 + 0 +
        // 100) / 2 = 100, so 10.
        QTest::newRow("10 20 30 ms") << "10 20 30" << 3 << 0.0 << 10 << 20.0 << 30 << 10.0;
        // The loss ratio is lost over sent, 3 / 4 = 0.75. A single reply has no spread, so its
        // standard deviation is 0.
        QTest::newRow("exactly one reply") << "- - 7 -" << 1 << 0.75 << 7 << 7.0 << 7 << 0.0;
        QTest::newRow("no reply at all") << "- - - -" << 0 << 1.0 << 0 << 0.0 << 0 << 0.0;
        // A LAN answers within the same millisecond: those are replies, not losses.
        QTest::newRow("LAN, every reply 0 ms")
            << QString("0 ").repeated(150) << 150 << 0.0 << 0 << 0.0 << 0 << 0.0;
        // The mean is 1, and four squared deviations of 1 divided by 3 give 4/3, whose square root
        // is 1.1547005.
        QTest::newRow("0 ms replies take part") << "0 0 2 2" << 4 << 0.0 << 0 << 1.0 << 2 << 1.1547005;
        // Mean (5 + 15) / 2 = 10 and variance (25 + 25) / 1 = 50 give a standard deviation of
        // 7.0710678. The losses affect only the loss ratio.
        QTest::newRow("losses between replies") << "- 5 - 15" << 2 << 0.5 << 5 << 10.0 << 15 << 7.0710678;
        QTest::newRow("single 0 ms reply") << "0 - -" << 1 << 2.0 / 3 << 0 << 0.0 << 0 << 0.0;
        // Microsecond times: the averages keep the fraction, the integer keys round to whole ms.
        QTest::newRow("LAN, 0.08 ms")
            << QString("0.08 ").repeated(150) << 150 << 0.0 << 0 << 0.08 << 0 << 0.0;
        // Mean 0.2 and a standard deviation of sqrt((0.01 + 0 + 0.01) / 2) = 0.1, while min and
        // max round down to 0.
        QTest::newRow("sub-ms spread") << "0.1 0.2 0.3" << 3 << 0.0 << 0 << 0.2 << 0 << 0.1;
        // Replies of 20.31, 20.35 and 20.6 average 61.26 / 3 = 20.42. rtt_min rounds 20.31 to 20
        // and rtt_max rounds 20.6 to 21, and one loss in four gives 0.25.
        QTest::newRow("20 ms path") << "20.31 20.35 - 20.6" << 3 << 0.25 << 20 << 20.42 << 21 << 0.1571623;
    }

    void statistics()
    {
        QFETCH(QString, probes);
        QFETCH(int, received);
        QFETCH(double, loss);
        QFETCH(int, min);
        QFETCH(double, avg);
        QFETCH(int, max);
        QFETCH(double, stddev);
        const QVector<ProbeOutcome> list = outcomes(probes);
        const QJsonObject r = ICMPPing::buildResult(list, QHostAddress("198.18.3.1"));
        // QJsonObject returns its keys sorted, so this checks for exactly these eight keys and no
        // others.
        QCOMPARE(r.keys(), (QStringList{"destination", "loss_ratio", "received_count", "rtt_avg", "rtt_max",
                                        "rtt_min", "rtt_stddev", "transmitted_count"}));
        QCOMPARE(r.value("destination").toString(), QString("198.18.3.1"));
        QCOMPARE(r.value("transmitted_count").toInt(), list.size());
        QCOMPARE(r.value("received_count").toInt(), received);
        QVERIFY2(qAbs(r.value("loss_ratio").toDouble() - loss) < 1e-9, qPrintable(dump(r)));
        QCOMPARE(r.value("rtt_min").toInt(), min);
        QCOMPARE(r.value("rtt_max").toInt(), max);
        QVERIFY2(qAbs(r.value("rtt_avg").toDouble() - avg) < 1e-4, qPrintable(dump(r)));
        QVERIFY2(qAbs(r.value("rtt_stddev").toDouble() - stddev) < 1e-4, qPrintable(dump(r)));
        // Both are stored as JSON numbers. The text check below then makes sure the integer keys
        // carry no fraction.
        QVERIFY(r.value("rtt_min").isDouble() && r.value("rtt_avg").isDouble());
        // What the cloud reads: the integer keys are written without a fraction.
        const QString text = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
        for (const char* key : {"transmitted_count", "received_count", "rtt_min", "rtt_max"})
            QVERIFY2(QRegularExpression(QString("\"%1\":-?\\d+[,}]").arg(key)).match(text).hasMatch(),
                     qPrintable(text));
    }

    void loopbackPing()
    {
        if (!root())
            QSKIP("ICMP ping on loopback needs root (raw socket)");
        // Baseline for the final check that the ping left no extra threads behind.
        const int threadsBefore = ProcessThreads::count();
        ICMPPing::WinAPIService service;
        QVERIFY2(service.isUsable(), qPrintable(service.unusableReason()));
        // 20 echoes 10 ms apart with a 2000 ms timeout, the same order of values that runChild
        // passes.
        service.setPacing(20, 10, 2000);
        QSignalSpy finished(&service, &ICMPPing::IService::testFinished);
        const QUuid code = QUuid::createUuid();
        QVERIFY(service.startPing(code, QHostAddress("127.0.0.1"), 4242));
        QCOMPARE(service.pendingCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        // The testFinished arguments come in the order code, identifier, result, success.
        const QList<QVariant> args = finished.at(0);
        QCOMPARE(args.at(0).toUuid(), code);
        QCOMPARE(args.at(1).value<uint16_t>(), uint16_t(4242));
        QVERIFY(args.at(3).toBool());
        const QJsonObject r = args.at(2).toJsonObject();
        QCOMPARE(r.value("transmitted_count").toInt(), 20);
        // Loopback answers in well under a millisecond: every probe still counts as received.
        QVERIFY2(r.value("received_count").toInt() == 20 && r.value("loss_ratio").toDouble() == 0,
                 qPrintable(dump(r)));
        QCOMPARE(service.pendingCount(), 0);
        QVERIFY2(ProcessThreads::waitUntilNoneNamed(ICMP::EchoWorker::threadName(), 5000),
                 "an echo thread outlived its echo");
        // Polls for up to 5 s, as exiting threads may still be counted for a short time.
        QTRY_VERIFY2_WITH_TIMEOUT(
            ProcessThreads::count() <= threadsBefore,
            qPrintable(QString("threads %1 > %2").arg(ProcessThreads::count()).arg(threadsBefore)), 5000);
    }

    void twoIdentifiersOneCode()
    {
        if (!root())
            QSKIP("ICMP ping on loopback needs root (raw socket)");
        ICMPPing::WinAPIService service;
        service.setPacing(10, 10, 2000);
        QSignalSpy finished(&service, &ICMPPing::IService::testFinished);
        const QUuid code = QUuid::createUuid();
        QVERIFY(service.startPing(code, QHostAddress("127.0.0.1"), 7));
        // Both pings share one code but differ in destination and identifier; the service reports
        // them as one pending entry.
        QVERIFY(service.startPing(code, QHostAddress("127.0.0.2"), 8));
        QCOMPARE(service.pendingCount(), 1); // counted by test code
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        QSet<int> identifiers;
        for (const auto& args : qAsConst(finished)) {
            QCOMPARE(args.at(0).toUuid(), code);
            identifiers.insert(args.at(1).value<uint16_t>());
            const QJsonObject r = args.at(2).toJsonObject();
            QVERIFY2(args.at(3).toBool() && r.value("received_count").toInt() == 10, qPrintable(dump(r)));
            const QString expected = args.at(1).value<uint16_t>() == 7 ? "127.0.0.1" : "127.0.0.2";
            QCOMPARE(r.value("destination").toString(), expected);
        }
        QCOMPARE(identifiers, (QSet<int>{7, 8}));
        QCOMPARE(service.pendingCount(), 0);
    }

    void samePairTwice()
    {
        if (!root())
            QSKIP("ICMP ping on loopback needs root (raw socket)");
        ICMPPing::WinAPIService service;
        // Same code, destination and identifier twice. One of the two reports failure at once,
        // before any event loop runs, and the other completes with all 5 replies. The 100 ms wait
        // checks that no third report comes.
        service.setPacing(5, 10, 1000);
        QSignalSpy finished(&service, &ICMPPing::IService::testFinished);
        const QUuid code = QUuid::createUuid();
        QVERIFY(service.startPing(code, QHostAddress("127.0.0.1"), 5));
        QVERIFY(service.startPing(code, QHostAddress("127.0.0.1"), 5));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(3).toBool(), false);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 5000);
        QCOMPARE(finished.at(1).at(3).toBool(), true);
        QCOMPARE(finished.at(1).at(2).toJsonObject().value("received_count").toInt(), 5);
        QTest::qWait(100);
        QCOMPARE(finished.size(), 2);
        QCOMPARE(service.pendingCount(), 0);
    }

    // Whatever order ends a ping, the service reports it exactly once.
    void emitsOnce_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("success");
        QTest::newRow("runs to the end") << QStringList{"waitFinished"} << true;
        QTest::newRow("stopped before the first echo") << QStringList{"stopByCode"} << false;
        QTest::newRow("stopped while sending") << QStringList{"wait:60", "stopByCode"} << false;
        QTest::newRow("stopped twice") << QStringList{"wait:60", "stopByCode", "stopByCode"} << false;
        QTest::newRow("all stopped while sending") << QStringList{"wait:60", "stopAll", "stopAll"} << false;
        QTest::newRow("stopped after the end")
            << QStringList{"waitFinished", "stopByCode", "stopAll"} << true;
        QTest::newRow("another code stopped") << QStringList{"stopOther", "waitFinished"} << true;
    }

    void emitsOnce()
    {
        if (!root())
            QSKIP("ICMP ping on loopback needs root (raw socket)");
        QFETCH(QStringList, steps);
        QFETCH(bool, success);
        ICMPPing::WinAPIService service;
        // Echoes go 50 ms apart, so "wait:60" stops the ping after about one or two echoes have
        // been sent.
        service.setPacing(10, 50, 1000);
        QSignalSpy finished(&service, &ICMPPing::IService::testFinished);
        const QUuid code = QUuid::createUuid();
        QVERIFY(service.startPing(code, QHostAddress("127.0.0.1"), 1));
        // Each step runs in order: waiting for the report, waiting a fixed time, stopping this
        // code, stopping all tests, or stopping an unknown code, which must leave this ping
        // running.
        for (const QString& step : steps) {
            if (step == "waitFinished")
                QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
            else if (step.startsWith("wait:"))
                QTest::qWait(step.mid(5).toInt());
            else if (step == "stopByCode")
                service.stopTestByCode(code);
            else if (step == "stopAll")
                service.stopAllTests();
            else if (step == "stopOther")
                service.stopTestByCode(QUuid::createUuid());
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QTest::qWait(300); // late echoes and timers
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(3).toBool(), success);
        // A stopped ping reports failure with an empty result object.
        if (!success)
            QVERIFY(finished.at(0).at(2).toJsonObject().isEmpty());
        QCOMPARE(service.pendingCount(), 0);
    }

    // The test object itself: a late timer tick or echo after the end emits nothing more.
    void lateEventsAfterTheEnd()
    {
        if (!root())
            QSKIP("ICMP echo needs root (raw socket)");
        // After the test object has reported, calling its timeout, probe, send and stop handlers
        // directly must not emit a second time.
        const ICMP::Handle handle = Platform::IcmpEcho::open(Platform::IcmpEcho::Method::Raw);
        ICMPPing::WinAPITest test(handle, QHostAddress("127.0.0.1"), QUuid::createUuid(), 3, 2, 10, 1000,
                                  128);
        QSignalSpy finished(&test, &ICMPPing::WinAPITest::testFinished);
        QVERIFY(test.start());
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        test.handleTimeout();
        test.handleProbeFinished();
        test.sendPingProbe();
        test.stopTest();
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
        QVERIFY(finished.at(0).at(3).toBool());
    }

    void refusesIPv6()
    {
        if (!root())
            QSKIP("ICMP echo needs root (raw socket)");
        ICMPPing::WinAPIService service(nullptr, Platform::IcmpEcho::Method::Raw);
        // ignoreMessage also makes the test fail if this critical message is not logged.
        QTest::ignoreMessage(QtCriticalMsg, "Error: ICMP Ping needs an IPv4 destination, not ::1");
        QVERIFY(!service.startPing(QUuid::createUuid(), QHostAddress("::1"), 3));
        QCOMPARE(service.pendingCount(), 0);
    }

    void unusableWithoutIcmp()
    {
        // ping_group_range "1 0" (the default) gives no ICMP datagram socket outside a namespace.
        ICMPPing::WinAPIService service(nullptr, Platform::IcmpEcho::Method::Datagram);
        // The test only means something where datagram sockets are refused, so it is skipped
        // wherever they are allowed.
        if (service.isUsable())
            QSKIP("ICMP datagram sockets are allowed here");
        QSignalSpy finished(&service, &ICMPPing::IService::testFinished);
        // The logged error must name the destination and mention ping_group_range as the reason.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Error: cannot start ICMP Ping to 127.0.0.1: ICMP "
                                                "echo unavailable: .*ping_group_range"));
        QVERIFY(!service.startPing(QUuid::createUuid(), QHostAddress("127.0.0.1"), 3));
        QCOMPARE(service.pendingCount(), 0);
        // A refused start must not emit testFinished later either, so the test waits briefly
        // before checking.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 0);
    }
};

// Runs the suite without a GUI application object, since the tests need only Qt Core.
QTEST_GUILESS_MAIN(TestIcmpPing)
#include "tst_icmpping.moc"
