/*
 * Tests how Zova plans periodic and in-depth test sets, how it sends them to its queue, and how it
 * reports its status. The static set builders are checked by rendering each planned test as
 * request|arguments|priority. Queueing is checked through the hostLookupFinished signal, whose
 * third argument is the CommandRequest. Log output is caught by a message handler that init
 * installs and cleanup removes, and it is stored in a shared list that tests clear before the
 * lines they compare. Each test has its own INI settings file, and the runs use fake kinds or a
 * reflector process on a loopback address.
 */
#include "core/zova.h"
#include "support/fakekinds.h"
#include "support/reflector.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {
// The list is global because a Qt message handler is a plain function with no context; init clears
// it and cleanup restores the previous handler, so later tests log normally.
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    capturedMessages.append(message);
    // Each message is passed on to whatever handler was installed before, so output still appears.
    if (previousHandler)
        previousHandler(type, context, message);
}

using Destinations = QList<Zova::TestDestination>;

// Priority goes in with a second arg() call, because a single call takes either strings or one
// number; empty arguments give lines such as "TST_DNS||2".
QStringList render(const QVector<Zova::PlannedTest>& set)
{
    QStringList lines;
    for (const Zova::PlannedTest& t : set)
        lines.append(QStringLiteral("%1|%2|%3").arg(t.request, t.arguments).arg(t.priority));
    return lines;
}
// Requests in the order the queue received them (literal and empty destinations keep that order).
QStringList enqueued(const QSignalSpy& spy)
{
    QStringList lines;
    for (const QList<QVariant>& args : spy) {
        // hostLookupFinished carries the request at argument index 2; the other arguments are not
        // used. The test note is added as a fourth field.
        const CommandRequest r = args.at(2).value<CommandRequest>();
        lines.append(QStringLiteral("%1|%2|%3|%4")
                         .arg(r.getRequest(), r.getArguments())
                         .arg(r.getPriority())
                         .arg(r.getRequestTestNote()));
    }
    return lines;
}
} // namespace

// Without this metatype declaration, addColumn and QFETCH could not carry a list of destinations
// as a data column.
Q_DECLARE_METATYPE(Destinations)

// Periodic and in-depth scheduling, and the status report.
class TestPeriodic : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void periodicSet_data();
    void periodicSet();
    void periodicPassEnqueues_data();
    void periodicPassEnqueues();
    void inDepthSet();
    void inDepthEnqueues_data();
    void inDepthEnqueues();
    void intervalAndNextRun();
    void enableDisable();
    void statusReport_data();
    void statusReport();
    void statusReportWithRunningBandwidth();

private:
    QScopedPointer<QTemporaryDir> dir;
    QScopedPointer<QSettings> settings;
};

void TestPeriodic::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // Each test gets its own INI file in a fresh folder, so values such as test_note or
    // last_success do not carry over between tests.
    settings.reset(new QSettings(dir->filePath(QStringLiteral("settings.conf")), QSettings::IniFormat));
    capturedMessages.clear();
    previousHandler = qInstallMessageHandler(capture);
}

void TestPeriodic::cleanup()
{
    qInstallMessageHandler(previousHandler);
    // The QSettings object is released before the folder that holds its file is deleted.
    settings.reset();
    dir.reset();
}

void TestPeriodic::periodicSet_data()
{
    QTest::addColumn<Destinations>("destinations");
    QTest::addColumn<QStringList>("expected");
    // With no destinations only the two tests that need none are planned; each destination adds a
    // UDP stream and a UDP ping at priority 3 and a traceroute at 2, and with two destinations the
    // lines are grouped by test kind, not by destination.
    QTest::newRow("no destinations") << Destinations() << QStringList{"TST_NETINFO||2", "TST_DNS||2"};
    QTest::newRow("one") << Destinations{{"a", "127.0.0.2"}}
                         << QStringList{"TST_NETINFO||2", "TST_DNS||2", "TST_UDPSTREAM|127.0.0.2 1|3",
                                        "TST_UDPPING|127.0.0.2 5061|3", "TST_TRACEROUTE|127.0.0.2|2"};
    QTest::newRow("two") << Destinations{{"a", "127.0.0.2"}, {"b", "127.0.0.3"}}
                         << QStringList{"TST_NETINFO||2",
                                        "TST_DNS||2",
                                        "TST_UDPSTREAM|127.0.0.2 1|3",
                                        "TST_UDPSTREAM|127.0.0.3 1|3",
                                        "TST_UDPPING|127.0.0.2 5061|3",
                                        "TST_UDPPING|127.0.0.3 5061|3",
                                        "TST_TRACEROUTE|127.0.0.2|2",
                                        "TST_TRACEROUTE|127.0.0.3|2"};
}

void TestPeriodic::periodicSet()
{
    QFETCH(Destinations, destinations);
    QFETCH(QStringList, expected);
    QCOMPARE(render(Zova::periodicTestSet(destinations)), expected);
}

void TestPeriodic::periodicPassEnqueues_data()
{
    // Uses the same rows so that what is queued is checked against exactly the set periodicTestSet
    // returns.
    periodicSet_data();
}

void TestPeriodic::periodicPassEnqueues()
{
    QFETCH(Destinations, destinations);
    QFETCH(QStringList, expected);
    // The test note from settings is expected on every periodic request, hence the "|from
    // settings" suffix added below.
    settings->setValue(QStringLiteral("test_note"), QStringLiteral("from settings"));
    FakeKinds fakes;
    Zova zova(settings.data());
    zova.runner()->setKinds(fakes.rows());
    zova.setTestDestinations(destinations);
    QSignalSpy spy(&zova, &Zova::hostLookupFinished);
    QSignalSpy scheduled(&zova, &Zova::periodicTestingScheduled);
    // One call must schedule once and queue one request per planned test; after QTRY has seen them
    // all, qWait(100) lets any extra late request arrive, so an overcount fails the comparison.
    zova.runPeriodicTests();
    QCOMPARE(scheduled.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), expected.size(), 5000);
    QTest::qWait(100);
    QStringList withNote;
    for (const QString& line : qAsConst(expected))
        withNote.append(line + QStringLiteral("|from settings"));
    QCOMPARE(enqueued(spy), withNote);
}

void TestPeriodic::inDepthSet()
{
    // Without destinations the in-depth set is DNS then NetInfo, the reverse of the periodic
    // order; the two numbers only decide which destination each NAT test gets.
    QCOMPARE(render(Zova::inDepthTestSet({}, 7, 8)), (QStringList{"TST_DNS||2", "TST_NETINFO||2"}));

    const Destinations two{{"a", "127.0.0.2"}, {"b", "127.0.0.3"}};
    const QStringList expected{
        "TST_DNS||2",
        "TST_NETINFO||2",
        "TST_UDPPING|127.0.0.2 5061|2",
        "TST_UDPPING|127.0.0.2 69|2",
        "TST_ICMPPING|127.0.0.2|2",
        "TST_UDPPING|127.0.0.3 5061|2",
        "TST_UDPPING|127.0.0.3 69|2",
        "TST_ICMPPING|127.0.0.3|2",
        "TST_TRACEROUTE|127.0.0.2|2",
        "TST_SIPALG|127.0.0.2|2",
        "TST_TCP|127.0.0.2 80|2",
        "TST_TCP|127.0.0.2 443|2",
        "TST_TCP|127.0.0.2 1443|2",
        "TST_TRACEROUTE|127.0.0.3|2",
        "TST_SIPALG|127.0.0.3|2",
        "TST_TCP|127.0.0.3 80|2",
        "TST_TCP|127.0.0.3 443|2",
        "TST_TCP|127.0.0.3 1443|2",
        // Clock 7 picks the second destination, clock 8 the first.
        "TST_NATBINDINSTRESS|127.0.0.3|2",
        "TST_NATBINDINGTIMEOUT|127.0.0.2|2",
        "TST_UDPSTREAM|127.0.0.2 5|2",
        "TST_BANDWIDTH|127.0.0.2|2",
        "TST_UDPSTREAM|127.0.0.3 5|2",
        "TST_BANDWIDTH|127.0.0.3|2",
    };
    QCOMPARE(render(Zova::inDepthTestSet(two, 7, 8)), expected);
}

void TestPeriodic::inDepthEnqueues_data()
{
    // Every row uses TST_TCP with the same arguments; only the last-success age and a duplicate
    // already in the queue change.
    QTest::addColumn<int>("daysAgo"); // -1: never succeeded
    QTest::addColumn<bool>("alreadyQueued");
    QTest::addColumn<bool>("expectEnqueued");
    // A success 10 days ago blocks a new run, 31 days ago allows one, so the limit lies between
    // the two; with no record the request runs unless the same request is already queued.
    QTest::newRow("10 days ago") << 10 << false << false;
    QTest::newRow("31 days ago") << 31 << false << true;
    QTest::newRow("never") << -1 << false << true;
    QTest::newRow("never, same request already queued") << -1 << true << false;
}

void TestPeriodic::inDepthEnqueues()
{
    QFETCH(int, daysAgo);
    QFETCH(bool, alreadyQueued);
    QFETCH(bool, expectEnqueued);
    const QString args = QStringLiteral("127.0.0.1 9");
    if (daysAgo >= 0)
        settings->setValue(QStringLiteral("internal_use/last_success/TST_TCP %1").arg(args),
                           QDateTime::currentDateTime().addDays(-daysAgo));
    FakeKinds fakes;
    Zova zova(settings.data());
    zova.runner()->setKinds(fakes.rows());
    QSignalSpy spy(&zova, &Zova::hostLookupFinished);
    if (alreadyQueued) {
        // Waiting until the fake has launched the first request makes sure it is under way before
        // the duplicate arrives; clearing the spy drops its signal, so only the second call is
        // counted.
        zova.tryInDepthTest(QStringLiteral("TST_TCP"), args, QStringLiteral("first"));
        QTRY_COMPARE_WITH_TIMEOUT(fakes.launched.size(), 1, 5000);
        spy.clear();
    }
    zova.tryInDepthTest(QStringLiteral("TST_TCP"), args, QStringLiteral("note"));
    // A fixed wait, because in two rows the check is that nothing gets queued.
    QTest::qWait(200);
    if (expectEnqueued) {
        // The in-depth request keeps priority 2 and carries the caller's note as its test note.
        QCOMPARE(enqueued(spy), QStringList{QStringLiteral("TST_TCP|127.0.0.1 9|2|note")});
    } else {
        QCOMPARE(spy.count(), 0);
        // A refusal shows only as this log line, caught by the installed handler.
        QVERIFY(capturedMessages.contains(QStringLiteral("Already enqueued or not time yet.")));
    }
}

void TestPeriodic::intervalAndNextRun()
{
    Zova zova(settings.data());
    QSignalSpy scheduled(&zova, &Zova::periodicTestingScheduled);
    const QDateTime before = QDateTime::currentDateTime();
    // The interval is set in seconds and read back in milliseconds (1200 becomes 1200000); the
    // next run must be 1200 to 1202 seconds after before, which allows for the call's own time and
    // whole-second rounding.
    zova.setPeriodicTestingInterval(1200);
    QCOMPARE(zova.periodicTestingInterval(), 1200000);
    QCOMPARE(scheduled.count(), 1);
    const QDateTime next = zova.nextPeriodicTestingDateTime();
    const qint64 seconds = before.secsTo(next);
    QVERIFY2(seconds >= 1200 && seconds <= 1202, qPrintable(QString::number(seconds)));
    QVERIFY(capturedMessages.contains(QStringLiteral("New periodic testing interval 1200")));
}

void TestPeriodic::enableDisable()
{
    Zova zova(settings.data());
    // The interval is set before the spies exist, so the scheduling it causes is not counted
    // below.
    zova.setPeriodicTestingInterval(1200);
    QSignalSpy enabled(&zova, &Zova::periodicTestingEnabledChanged);
    QSignalSpy scheduled(&zova, &Zova::periodicTestingScheduled);
    // Enabling starts the timer, signals true and schedules once; disabling stops the timer and
    // signals false without scheduling again, so the count stays 1.
    zova.enablePeriodicTesting(true);
    QVERIFY(zova.getPeriodicTestingTimer()->isActive());
    QCOMPARE(enabled.count(), 1);
    QCOMPARE(enabled.at(0).at(0).toBool(), true);
    QCOMPARE(scheduled.count(), 1);
    QVERIFY(capturedMessages.contains(QStringLiteral("Periodic testing enabled: true")));
    zova.enablePeriodicTesting(false);
    QVERIFY(!zova.getPeriodicTestingTimer()->isActive());
    QCOMPARE(enabled.count(), 2);
    QCOMPARE(enabled.at(1).at(0).toBool(), false);
    QCOMPARE(scheduled.count(), 1);
    QVERIFY(capturedMessages.contains(QStringLiteral("Periodic testing enabled: false")));
}

void TestPeriodic::statusReport_data()
{
    // initialised decides whether init() is called; withRuns adds three fake runs, one UDP ping
    // and two TCP.
    QTest::addColumn<bool>("initialised");
    QTest::addColumn<bool>("withRuns");
    QTest::newRow("idle, no services yet") << false << false;
    QTest::newRow("idle, services created") << true << false;
    QTest::newRow("a UDP ping run and two TCP runs") << false << true;
}

void TestPeriodic::statusReport()
{
    QFETCH(bool, initialised);
    QFETCH(bool, withRuns);
    FakeKinds fakes;
    Zova zova(settings.data());
    // Two results left unsent by an earlier run.
    QTemporaryDir outboxDir;
    QVERIFY(outboxDir.isValid());
    {
        Outbox earlier(outboxDir.path());
        QVERIFY(earlier.add(QStringLiteral("tcp"), "{}") && earlier.add(QStringLiteral("dns"), "{}"));
    }
    zova.setOutboxDirectory(outboxDir.path());
    // init() fails where the ICMP services cannot be created, so these rows are skipped there and
    // not failed.
    if (initialised && !zova.init())
        QSKIP("the ICMP services cannot be created here (raw sockets need root)");
    if (withRuns) {
        zova.runner()->setKinds(fakes.rows());
        for (const char* request : {"TST_UDPPING", "TST_TCP", "TST_TCP"})
            zova.enqueueTestRequest(QLatin1String(request), QStringLiteral("127.0.0.1 9"), QString(),
                                    QJsonObject(), 2);
        // The report is taken only after all three requests are running; the expected cost of 3
        // means each of these runs is counted as 1.
        QTRY_COMPARE_WITH_TIMEOUT(zova.runningRequestCount(), 3, 5000);
    }
    // Clearing just before the report makes the comparison cover exactly the report's lines, in
    // order.
    capturedMessages.clear();
    zova.printStatusReport();
    const QStringList expected{"***********************",
                               "Status Report",
                               "Scheduled Tests: 0",
                               "Waiting Tests: 0",
                               QStringLiteral("Running Tests: %1").arg(withRuns ? 3 : 0),
                               QStringLiteral("Running Tests Cost: %1").arg(withRuns ? 3 : 0),
                               "Pending Traceroutes: 0",
                               "Pending NetInfo: 0",
                               "Pending ICMP Ping: 0",
                               QStringLiteral("Pending UDP Ping: %1").arg(withRuns ? 1 : 0),
                               "Pending DNS: 0",
                               "Pending NAT Binding Timeout: 0",
                               "Pending NAT Binding Stress: 0",
                               "Pending SIP ALG: 0",
                               "Pending UDP Stream: 0",
                               "Pending Bandwidth: 0",
                               "Pending Reverse Traceroutes: 0",
                               QStringLiteral("Pending TCP: %1").arg(withRuns ? 2 : 0),
                               QStringLiteral("Unsent Results: %1").arg(initialised ? 2 : 0)};
    QCOMPARE(capturedMessages, expected);
}

void TestPeriodic::statusReportWithRunningBandwidth()
{
    // A real bandwidth test against the reflector on its own port, counted at its catalogue cost.
    ReflectorProcess reflector;
    // The reflector serves only bandwidth, for 30 seconds, so the test is still measuring when the
    // report is taken.
    QVERIFY2(reflector.start("127.0.0.67", {"--services", "bandwidth", "--bandwidth-duration", "30"}),
             qPrintable(reflector.startError()));
    Zova zova(settings.data());
    QTemporaryDir outboxDir;
    QVERIFY(outboxDir.isValid());
    zova.setOutboxDirectory(outboxDir.path());
    QSignalSpy finished(&zova, &Zova::testRunFinished);
    // A null return would mean the request was not queued.
    QVERIFY(!zova.enqueueTestRequest(QStringLiteral("TST_BANDWIDTH"), QStringLiteral("127.0.0.67"), QString(),
                                     QJsonObject(), 2)
                 .isNull());
    QTRY_COMPARE_WITH_TIMEOUT(zova.runningRequestCount(), 1, 5000);
    // Once the server has a session the test is measuring, not merely launched.
    QTRY_VERIFY2_WITH_TIMEOUT(reflector.log().contains(QLatin1String("bandwidth session 1: connection from")),
                              qPrintable(reflector.log()), 10000);
    capturedMessages.clear();
    zova.printStatusReport();
    // A single bandwidth run is expected to cost 6, against 1 for each ping or TCP run in
    // statusReport.
    QVERIFY2(capturedMessages.contains(QStringLiteral("Running Tests: 1")) &&
                 capturedMessages.contains(QStringLiteral("Running Tests Cost: 6")) &&
                 capturedMessages.contains(QStringLiteral("Pending Bandwidth: 1")),
             qPrintable(capturedMessages.join(QLatin1Char('\n'))));
    // No finished signal yet shows that the report was taken while the test was still running.
    QCOMPARE(finished.count(), 0);

    // Stopped, it ends once and the report is back to idle.
    zova.stopAllRunningTests();
    // Stopping must end the run with exactly one testRunFinished; the running count then has to
    // reach zero before the idle report.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(zova.runningRequestCount(), 0, 5000);
    capturedMessages.clear();
    zova.printStatusReport();
    QVERIFY2(capturedMessages.contains(QStringLiteral("Running Tests Cost: 0")) &&
                 capturedMessages.contains(QStringLiteral("Pending Bandwidth: 0")),
             qPrintable(capturedMessages.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestPeriodic)
#include "tst_periodic.moc"
