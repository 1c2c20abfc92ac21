/*
 * Exercises the test runner's ICMP ping and traceroute paths. Each test gets a fresh TestRunner in
 * init and drops it in cleanup, so the identifier pool counts start at the figures the checks
 * expect. Requests are built by the local helpers from a wire code and a run id, with a
 * hand-filled QHostInfo so no name lookup runs. The cases cover refusal without an address or a
 * free identifier, and the identifier coming back when the ping service cannot start. They also
 * cover full runs on loopback, which need root, and the ovra-run binary run under setpriv as an
 * unprivileged user.
 */
#include "core/testrunner.h"
#include "icmp/icmpping.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {
QHostInfo hostInfo(const QString& address, const QString& alsoAddress = QString())
{
    QHostInfo info;
    info.setHostName(address);
    QList<QHostAddress> addresses;
    for (const QString& a : {address, alsoAddress})
        if (!a.isEmpty())
            addresses.append(QHostAddress(a));
    info.setAddresses(addresses);
    return info;
}

// A request carrying only a wire code and a run id, with the other two fields empty; the target
// reaches launch through the separate QHostInfo argument.
CommandRequest request(const char* wireCode, const QUuid& runId)
{
    CommandRequest r{QLatin1String(wireCode), QString(), QString()};
    r.setRunId(runId);
    return r;
}
} // namespace

class TestZovaIcmp : public QObject
{
    Q_OBJECT

    QScopedPointer<TestRunner> runner;
    // The pool the checks read identifier counts from. It belongs to the runner, so it is only
    // valid between init and cleanup.
    PortPool* pool() { return &runner->pool(TestKind::Pool::Identifier); }

private slots:
    void init()
    {
        runner.reset(new TestRunner);
        QVERIFY(runner->init());
    }

    void cleanup() { runner.reset(); }

    // Calling init a second time must keep the same service objects. Both are parented to the
    // runner, so they are destroyed with it.
    void servicesCreatedOnce()
    {
        QVERIFY(runner->tracerouteService() && runner->pingService());
        QCOMPARE(runner->tracerouteService()->parent(), runner.data());
        QCOMPARE(runner->pingService()->parent(), runner.data());
        auto* trace = runner->tracerouteService();
        QVERIFY(runner->init());
        QCOMPARE(runner->tracerouteService(), trace);
    }

    void refusesWithoutAddress_data()
    {
        QTest::addColumn<QString>("wireCode");
        QTest::newRow("ICMP ping") << "TST_ICMPPING";
        QTest::newRow("traceroute") << "TST_TRACEROUTE";
    }

    void refusesWithoutAddress()
    {
        QFETCH(QString, wireCode);
        const QUuid code = QUuid::createUuid();
        // Declares the exact debug line the refused launch is expected to log, including the test
        // code, so it is matched rather than printed.
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable("Invalid target 'nowhere.invalid' (No IP address found) - TestCode:" +
                                        code.toString()));
        QHostInfo none;
        none.setHostName("nowhere.invalid");
        const bool launched = runner->launch(request(qPrintable(wireCode), code), none);
        QVERIFY(!launched);
        // Nothing was taken from the pool: 65535 free is the count a fresh runner starts with
        // here.
        QCOMPARE(pool()->freeCount(), 65535);
        QCOMPARE(runner->pingService()->pendingCount() + runner->tracerouteService()->pendingCount(), 0);
    }

    void refusesWithoutFreeIdentifier()
    {
        // Shrinks the pool to the single identifier 9 and takes it, so the launch below finds none
        // free.
        runner->resetPool(TestKind::Pool::Identifier, 9, 9);
        QCOMPARE(pool()->getPort(), quint16(9));
        const QUuid code = QUuid::createUuid();
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable("No more free identifiers - TestCode:" + code.toString()));
        QVERIFY(!runner->launch(request("TST_ICMPPING", code), hostInfo("127.0.0.1")));
        QCOMPARE(runner->pingService()->pendingCount(), 0);
    }

    void refusedPingGivesItsIdentifierBack()
    {
        // A ping service on the datagram echo method. It is only unusable where the system forbids
        // such sockets, which is the case this test needs.
        auto* unusable = new ICMPPing::WinAPIService(runner.data(), Platform::IcmpEcho::Method::Datagram);
        if (unusable->isUsable())
            QSKIP("ICMP datagram sockets are allowed here");
        runner->replacePingService(unusable);
        const QUuid code = QUuid::createUuid();
        QTest::ignoreMessage(
            QtDebugMsg,
            qPrintable("failed to start ICMP Ping to host 127.0.0.1 - TestCode:" + code.toString()));
        QVERIFY(!runner->launch(request("TST_ICMPPING", code), hostInfo("127.0.0.1")));
        // The identifier may come back either free or still cooling, so only the two counts
        // together must make up the whole pool.
        QCOMPARE(pool()->freeCount() + pool()->coolingCount(), 65535);
    }

    void pingLaunchAndFinish()
    {
        if (geteuid() != 0)
            QSKIP("ICMP ping on loopback needs root (raw socket)");
        QSignalSpy finished(runner->pingService(), &ICMPPing::IService::testFinished);
        QSignalSpy reported(runner.data(), &TestRunner::finished);
        const QUuid code = QUuid::createUuid();
        QVERIFY(runner->launch(request("TST_ICMPPING", code), hostInfo("127.0.0.1")));
        QCOMPARE(runner->pingService()->pendingCount(), 1);
        QCOMPARE(pool()->freeCount(), 65534);
        // Lets echoes run for a while first. stopTestByCode ends the run before it returns, so the
        // spies are read straight after it with no wait.
        QTest::qWait(350);
        runner->pingService()->stopTestByCode(code);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toUuid(), code);
        // The fourth argument of testFinished is false for this run, which a stop ended.
        QCOMPARE(finished.at(0).at(3).toBool(), false);
        // The runner gave the identifier back (it cools before reuse).
        QCOMPARE(pool()->coolingCount(), 1);
        QCOMPARE(runner->pingService()->pendingCount(), 0);
        QCOMPARE(reported.size(), 1);
        QCOMPARE(reported.at(0).at(0).toUuid(), code);
        // The runner's own finished signal names the test type in its second argument.
        QCOMPARE(reported.at(0).at(1).toString(), QString("icmpping"));
    }

    void tracerouteLaunchAndFinish()
    {
        if (geteuid() != 0)
            QSKIP("traceroute on loopback needs root (raw socket)");
        QSignalSpy finished(runner->tracerouteService(), &Traceroute::IService::testFinished);
        QSignalSpy reported(runner.data(), &TestRunner::finished);
        const QUuid code = QUuid::createUuid();
        // A name that resolves to IPv6 first: the IPv4 address is traced.
        QVERIFY(runner->launch(request("TST_TRACEROUTE", code), hostInfo("::1", "127.0.0.1")));
        QCOMPARE(runner->tracerouteService()->pendingCount(), 1);
        // Polls the spy while running the event loop, for up to 10 s, until the traceroute ends on
        // its own.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(finished.at(0).at(0).toUuid(), code);
        QVERIFY(finished.at(0).at(2).toBool());
        // Loopback is one hop away, so the result holds a single node and the IPv4 destination.
        QCOMPARE(finished.at(0).at(1).toJsonObject().value("nodes_count").toInt(), 1);
        QCOMPARE(finished.at(0).at(1).toJsonObject().value("destination").toString(), QString("127.0.0.1"));
        QCOMPARE(reported.size(), 1);
        QCOMPARE(reported.at(0).at(1).toString(), QString("traceroute"));
        QVERIFY(reported.at(0).at(3).toBool());
    }

    // The one-shot runner without the privilege to send ICMP: one clear line, at once.
    void unprivilegedRunnerFailsClearly_data()
    {
        QTest::addColumn<QString>("wireCode");
        QTest::addColumn<int>("exitCode");
        // Ping is refused at launch and exits 2; traceroute launches, then fails and exits 1.
        // These are ovra-run's exit codes.
        QTest::newRow("ICMP ping: launch refused") << "TST_ICMPPING" << 2;
        QTest::newRow("traceroute: ran and failed") << "TST_TRACEROUTE" << 1;
    }

    void unprivilegedRunnerFailsClearly()
    {
        QFETCH(QString, wireCode);
        QFETCH(int, exitCode);
        // The path to ovra-run is fixed at build time from OVRA_BIN_DIR.
        const QString runner = QStringLiteral(OVRA_BIN_DIR "/ovra-run");
        if (geteuid() != 0 || !QFileInfo(runner).isExecutable() ||
            QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root, setpriv and ovra-run to run the runner as an unprivileged user");
        QProcess proc;
        QElapsedTimer timer;
        timer.start();
        // setpriv switches to an unprivileged user and group id and clears supplementary groups,
        // then runs ovra-run with the wire code and the loopback target.
        proc.start("setpriv",
                   {"--reuid=65534", "--regid=65534", "--clear-groups", runner, wireCode, "127.0.0.1"});
        QVERIFY(proc.waitForFinished(10000));
        const QString error = QString::fromUtf8(proc.readAllStandardError());
        // Exit 0 means this system lets the unprivileged user send echoes, so there is no failure
        // to check.
        if (proc.exitCode() == 0)
            QSKIP("unprivileged users may send ICMP echoes on this machine");
        QCOMPARE(proc.exitCode(), exitCode);
        // The error must name both ways of granting the privilege and be exactly one line. The
        // text is printed if the check fails.
        QVERIFY2(error.contains("ping_group_range") && error.contains("CAP_NET_RAW") &&
                     error.count('\n') == 1,
                 qPrintable(error));
        QVERIFY2(timer.elapsed() < 5000, "must not wait for echo timeouts");
    }
};

QTEST_GUILESS_MAIN(TestZovaIcmp)
#include "tst_zovaicmp.moc"
