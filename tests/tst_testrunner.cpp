// Every wire code through the controller and its test runner: launch, stop, stop-all (as on
// hibernation), a failing launch, and what the status report shows meanwhile. Test objects are
// stand-ins; the queue, runner, table of kinds and result path are the real ones. A type this build
// has no kind for must be refused when it is enqueued.

#include "core/testcatalogue.h"
#include "core/testrunner.h"
#include "core/zova.h"
#include "support/fakekinds.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Every message logged while the handler is installed, debug ones included. statusReport clears
// this list and reads it.
QStringList messages;
QtMessageHandler previousHandler = nullptr;
// Debug messages are recorded but not passed on, so only other levels reach the previous handler.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    messages.append(message);
    if (previousHandler && type != QtDebugMsg)
        previousHandler(type, context, message);
}

// The status report's lines that differ from an idle report.
QStringList statusReport(Zova& zova)
{
    // Relies on printStatusReport writing its lines through the installed message handler. A line
    // is kept when it has a colon and does not end in ": 0", so "Pending TCP: 1" is kept and
    // "Pending DNS: 0" is dropped.
    messages.clear();
    zova.printStatusReport();
    QStringList busy;
    for (const QString& line : qAsConst(messages)) {
        if (!line.endsWith(QLatin1String(": 0")) && line.contains(QLatin1Char(':')))
            busy.append(line);
    }
    return busy;
}

// True when the wire code has a kind in TestKinds::all(), that is, when this build can run it.
bool builtHere(const QByteArray& code)
{
    for (const TestKind& kind : TestKinds::all()) {
        if (code == kind.wireCode)
            return true;
    }
    return false;
}
} // namespace

class TstTestRunner : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyWireCode_data();
    void everyWireCode();
    void kindsMatchTheCatalogue();

private:
    // Holds one settings file per wire code, so each row starts with an empty store.
    QTemporaryDir dir;
};

void TstTestRunner::initTestCase()
{
    registerOvraMetaTypes();
    QVERIFY(dir.isValid());
    previousHandler = qInstallMessageHandler(capture);
}

// Restores the previous handler, so capturing stops once the tests are done.
void TstTestRunner::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

// Each row gives a wire code, the result key its finish must carry, its cost and its line in the
// status report. A cost of 0 adds no cost line.
void TstTestRunner::everyWireCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("resultKey");
    QTest::addColumn<int>("cost");
    QTest::addColumn<QString>("statusLine");
    QTest::newRow("traceroute") << "TST_TRACEROUTE"
                                << "traceroute" << 2 << "Pending Traceroutes: 1";
    QTest::newRow("netinfo") << "TST_NETINFO"
                             << "netinfo" << 0 << "Pending NetInfo: 1";
    QTest::newRow("icmpping") << "TST_ICMPPING"
                              << "icmpping" << 1 << "Pending ICMP Ping: 1";
    QTest::newRow("udpping") << "TST_UDPPING"
                             << "udpping" << 1 << "Pending UDP Ping: 1";
    QTest::newRow("dns") << "TST_DNS"
                         << "dns" << 1 << "Pending DNS: 1";
    QTest::newRow("natbindingtimeout") << "TST_NATBINDINGTIMEOUT"
                                       << "natbindingtimeout" << 0 << "Pending NAT Binding Timeout: 1";
    QTest::newRow("natbindingstress") << "TST_NATBINDINSTRESS"
                                      << "natbindingstress" << 6 << "Pending NAT Binding Stress: 1";
    QTest::newRow("sipalg") << "TST_SIPALG"
                            << "sipalg" << 1 << "Pending SIP ALG: 1";
    QTest::newRow("udpstream") << "TST_UDPSTREAM"
                               << "udpstream" << 3 << "Pending UDP Stream: 1";
    QTest::newRow("bandwidth") << "TST_BANDWIDTH"
                               << "bandwidth" << 6 << "Pending Bandwidth: 1";
    QTest::newRow("reversetraceroute") << "TST_REVERSETRACEROUTE"
                                       << "reversetraceroute" << 2 << "Pending Reverse Traceroutes: 1";
    QTest::newRow("tcp") << "TST_TCP"
                         << "tcp" << 1 << "Pending TCP: 1";
}

void TstTestRunner::everyWireCode()
{
    QFETCH(QString, code);
    QFETCH(QString, resultKey);
    QFETCH(int, cost);
    QFETCH(QString, statusLine);

    // Stand-ins for exactly the kinds this build has.
    FakeKinds fakes;
    // The fake kinds are made for exactly the wire codes the real table has, so the runner accepts
    // the same codes as this build.
    QList<QByteArray> built;
    for (const TestKind& kind : TestKinds::all())
        built.append(QByteArray(kind.wireCode));
    QSettings settings(dir.filePath(code + QStringLiteral(".ini")), QSettings::IniFormat);
    Zova zova(&settings);
    zova.runner()->setKinds(fakes.rows(built));
    QSignalSpy runs(&zova, &Zova::testRunFinished);
    QSignalSpy failed(&zova, &Zova::testLaunchFailed);
    const QString arguments = QStringLiteral("127.0.0.1 9");

    // A code with no kind must be refused at enqueue: a null id, a log line naming it, and after a
    // short wait nothing looked up, queued, running or launched.
    if (!builtHere(code.toUtf8())) {
        messages.clear();
        QVERIFY(zova.enqueueTestRequest(code, arguments, QString(), QJsonObject(), 4).isNull());
        QVERIFY2(!messages.filter(code + QStringLiteral(" is not available in this build")).isEmpty(),
                 qPrintable(messages.join('\n')));
        QTest::qWait(50);
        QCOMPARE(fakes.launched.size(), 0);
        QCOMPARE(zova.pendingLookupCount() + zova.waitingRequestCount() + zova.runningRequestCount(), 0);
        return;
    }

    // Launch: running, counted under its own line, at its cost.
    const QUuid first = zova.enqueueTestRequest(code, arguments, QString(), QJsonObject(), 2);
    QVERIFY(!first.isNull());
    // The running ids must become exactly the new id, so no other run is live.
    QTRY_COMPARE_WITH_TIMEOUT(zova.runningRunIds(), QList<QUuid>{first}, 5000);
    QCOMPARE(fakes.launched, QStringList{code + QLatin1Char(' ') + arguments});
    QStringList expected{QStringLiteral("Running Tests: 1"), statusLine};
    // The cost line sits between the running count and the kind's own line. Traceroute, for
    // example, gives Running Tests: 1, Running Tests Cost: 2, Pending Traceroutes: 1.
    if (cost > 0)
        expected.insert(1, QStringLiteral("Running Tests Cost: %1").arg(cost));
    QCOMPARE(statusReport(zova), expected);

    // Stop: one finish under the catalogue's result key, and the report is idle again.
    zova.stopRunningTest(first);
    QTRY_COMPARE_WITH_TIMEOUT(runs.size(), 1, 5000);
    QCOMPARE(runs.first().at(0).toUuid(), first);
    QCOMPARE(runs.first().at(1).toString(), resultKey);
    // A stopped run finishes as a failure.
    QCOMPARE(runs.first().at(3).toBool(), false);
    QTRY_COMPARE_WITH_TIMEOUT(zova.runningRequestCount(), 0, 2000);
    QCOMPARE(statusReport(zova), QStringList());

    // Stop-all, as entering hibernation does.
    const QUuid second = zova.enqueueTestRequest(code, arguments, QString(), QJsonObject(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(zova.runningRunIds(), QList<QUuid>{second}, 5000);
    zova.stopAllRunningTests();
    // fakes.stopped builds up over the row, so it holds first from the earlier stop and then
    // second from stopAllRunningTests.
    QTRY_COMPARE_WITH_TIMEOUT(fakes.stopped, (QList<QUuid>{first, second}), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(zova.runningRequestCount(), 0, 2000);
    // Stop-all adds exactly one more finish, for second.
    QCOMPARE(runs.size(), 2);

    // A launch that fails: reported once, holds no capacity, shows nowhere.
    fakes.failingCodes.insert(code);
    // With the code marked as failing, the launch emits testLaunchFailed with the run id and wire
    // code, and no testRunFinished follows.
    const QUuid third = zova.enqueueTestRequest(code, arguments, QString(), QJsonObject(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
    QCOMPARE(failed.first().at(0).toUuid(), third);
    QCOMPARE(failed.first().at(1).toString(), code);
    QCOMPARE(zova.runningRequestCount(), 0);
    QCOMPARE(zova.runningTestsCost(0), 0);
    QCOMPARE(statusReport(zova), QStringList());
    QCOMPARE(runs.size(), 2);
}

void TstTestRunner::kindsMatchTheCatalogue()
{
    // Every row names a catalogue type, once; the real runner runs exactly those.
    TestRunner runner;
    QSet<QByteArray> seen;
    // Each kind's wire code must be known to the catalogue and must appear only once.
    for (const TestKind& kind : TestKinds::all()) {
        QVERIFY2(TestCatalogue::isKnown(kind.wireCode), kind.wireCode);
        QVERIFY2(!seen.contains(kind.wireCode), kind.wireCode);
        seen.insert(kind.wireCode);
    }
    // canRun on a default runner is true exactly for the catalogue types that have a kind.
    for (const TestType& type : TestCatalogue::types())
        QCOMPARE(runner.canRun(type.wireCode), seen.contains(type.wireCode));
}

QTEST_GUILESS_MAIN(TstTestRunner)
#include "tst_testrunner.moc"
