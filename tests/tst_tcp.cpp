// The TCP connect test: outcomes against real loopback peers, exactly one result whatever order
// start, stop, connection, error and time limit come in, the controller's launcher, and ovra-run.

#include "core/zova.h"
#include "nettests/tcp.h"
#include "support/fakekinds.h"
#include "support/tcppeers.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Warnings seen since the last clear. launcherRejectsBadPorts reads them to check the exact text
// the launcher logs.
QStringList capturedWarnings;
QtMessageHandler previousHandler = nullptr;

// Keeps a copy of each warning and still passes every message on to the handler that was installed
// before.
void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg)
        capturedWarnings.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// Builds a host info that already carries the literal address, so the test is given a resolved
// destination rather than a bare name.
QHostInfo addressInfo(const QString& host)
{
    QHostInfo info;
    info.setHostName(host);
    info.setAddresses({QHostAddress(host)});
    return info;
}
} // namespace

class TstTcp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void connectTimeAndResultKeys();
    void exactlyOneResult_data();
    void exactlyOneResult();
    void launcherRejectsBadPorts_data();
    void launcherRejectsBadPorts();
    void launcherRunsThroughController();
    void controllerStopsRunningTest();
    void ovraRun_data();
    void ovraRun();

private:
    // One temporary directory for the whole run. Each controller test keeps its settings in its
    // own file inside it.
    QTemporaryDir settingsDir;
};

// Runs once before all tests. The capture handler stays installed for the rest of the run, and the
// directory must be valid before any test uses it.
void TstTcp::initTestCase()
{
    registerOvraMetaTypes();
    previousHandler = qInstallMessageHandler(captureHandler);
    QVERIFY(settingsDir.isValid());
}

// Each row pairs a peer with what the harness does to the running test, the expected success flag
// and status, and an upper bound in milliseconds on the time to the first result. A silent peer
// must wait out the test's own time limit, so its rows get 7000 ms where the others get 2000 or
// 3000.
void TstTcp::exactlyOneResult_data()
{
    QTest::addColumn<QString>("peer");   // listening, closed, silent, lookup-error, by-name
    QTest::addColumn<QString>("action"); // what the test harness does, and when
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("status"); // "" = empty result object, "*" = stopped or SUCCESS
    QTest::addColumn<int>("maxMs");

    QTest::newRow("listening, left alone") << "listening"
                                           << "none" << true << "SUCCESS" << 2000;
    QTest::newRow("refused, left alone") << "closed"
                                         << "none" << true << "ERROR" << 2000;
    QTest::newRow("no answer, time limit") << "silent"
                                           << "none" << true << "ERROR" << 7000;
    QTest::newRow("look-up error") << "lookup-error"
                                   << "none" << true << "ERROR" << 2000;
    QTest::newRow("no address, connects by name") << "by-name"
                                                  << "none" << true << "SUCCESS" << 3000;
    // Stopping before any outcome gives a failure with an empty result object, whatever the peer
    // would have done.
    QTest::newRow("stop at once, listening") << "listening"
                                             << "stop-at-once" << false << "" << 2000;
    QTest::newRow("stop at once, refused") << "closed"
                                           << "stop-at-once" << false << "" << 2000;
    QTest::newRow("stop while no answer") << "silent"
                                          << "stop-at-once" << false << "" << 2000;
    // The client may or may not have seen its connection yet: either outcome, but only one.
    QTest::newRow("stop after the peer accepted") << "listening"
                                                  << "stop-after-accept" << false << "*" << 2000;
    // A second stop on an already stopped test must not add a result.
    QTest::newRow("stop twice") << "closed"
                                << "stop-twice" << false << "" << 2000;
    // A stop after the result has been reported changes nothing, and the earlier result stands.
    QTest::newRow("stop after the result, listening") << "listening"
                                                      << "stop-after-finish" << true << "SUCCESS" << 2000;
    QTest::newRow("stop after the result, refused") << "closed"
                                                    << "stop-after-finish" << true << "ERROR" << 2000;
    QTest::newRow("stop after the time limit") << "silent"
                                               << "stop-after-finish" << true << "ERROR" << 7000;
    QTest::newRow("look-up error, stop at once") << "lookup-error"
                                                 << "stop-at-once" << false << "" << 2000;
}

// Builds the row's peer and starts a TCP test against it, then applies the row's action. It then
// waits long enough for any late event and checks that exactly one testFinished was emitted, with
// the expected code, flag and data.
void TstTcp::exactlyOneResult()
{
    QFETCH(QString, peer);
    QFETCH(QString, action);
    QFETCH(bool, success);
    QFETCH(QString, status);
    QFETCH(int, maxMs);

    QTcpServer server;
    QScopedPointer<SilentListener> silent;
    QHostInfo destination;
    quint16 port = 0;
    // by-name gives the test a host name with no addresses, so it has to resolve localhost itself.
    // listening gives the literal loopback address.
    if (peer == QLatin1String("listening") || peer == QLatin1String("by-name")) {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        port = server.serverPort();
        if (peer == QLatin1String("by-name"))
            destination.setHostName(QStringLiteral("localhost"));
        else
            destination = addressInfo(QStringLiteral("127.0.0.1"));
    } else if (peer == QLatin1String("closed")) {
        // A port with nothing listening, so the connection is refused.
        port = closedTcpPort();
        destination = addressInfo(QStringLiteral("127.0.0.1"));
    } else if (peer == QLatin1String("silent")) {
        // A listener with a full accept queue, so connections neither complete nor get refused. A
        // port of 0 means it could not be set up.
        silent.reset(new SilentListener);
        QVERIFY2(silent->port != 0, "could not set up a listener with a full accept queue");
        port = silent->port;
        destination = addressInfo(QStringLiteral("127.0.0.1"));
    } else {
        // A look-up that has already failed. Port 80 is given only so it can be checked in the
        // result.
        destination.setHostName(QStringLiteral("no-such-host.invalid"));
        destination.setError(QHostInfo::HostNotFound);
        port = 80;
    }

    const QUuid code = QUuid::createUuid();
    auto* test = new TCP(code, destination, port);
    // The object is held through a TestBase pointer and freed with deleteLater, so deletion waits
    // for the event loop instead of happening at scope exit.
    QSharedPointer<TestBase> holder(test, &QObject::deleteLater);
    // The spy is attached before startTest, so a result emitted straight away cannot be missed.
    QSignalSpy finished(test, &TCP::testFinished);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(test->startTest());
    QCOMPARE(test->getTestCode(), code);

    if (action == QLatin1String("stop-at-once")) {
        test->stopTest();
    } else if (action == QLatin1String("stop-twice")) {
        test->stopTest();
        test->stopTest();
    } else if (action == QLatin1String("stop-after-accept")) {
        // Stops only once the loopback server has a connection queued, which means the peer side
        // has accepted.
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 2000);
        test->stopTest();
    }
    // The clock was started before startTest, so the elapsed-time check further down also counts
    // the time the actions took, not just this wait.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, maxMs);
    const qint64 elapsed = clock.elapsed();
    if (action == QLatin1String("stop-after-finish"))
        test->stopTest();
    // Late socket events and the time limit must not produce a second result.
    QTest::qWait(peer == QLatin1String("silent") ? 5500 - int(qMin<qint64>(elapsed, 5500)) + 200 : 300);

    QVERIFY2(finished.count() == 1, qPrintable(QStringLiteral("%1 results").arg(finished.count())));
    const QList<QVariant> args = finished.first();
    QCOMPARE(args.at(0).toUuid(), code);
    const QJsonObject data = args.at(1).toJsonObject();
    // A "*" row accepts either outcome. If the test reported success it must carry SUCCESS,
    // otherwise it must be a stopped result with an empty object.
    if (status == QLatin1String("*") && args.at(2).toBool()) {
        success = true;
        status = QStringLiteral("SUCCESS");
    } else if (status == QLatin1String("*")) {
        status.clear();
    }
    QCOMPARE(args.at(2).toBool(), success);
    QVERIFY2(elapsed <= maxMs, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
    if (status.isEmpty()) {
        QVERIFY2(data.isEmpty(), QJsonDocument(data).toJson().constData());
        return;
    }
    QCOMPARE(data.value(QLatin1String("status")).toString(), status);
    // The port must be reported as a JSON number equal to the port the test was given, not as
    // text.
    QCOMPARE(data.value(QLatin1String("port")).toInt(), int(port));
    QVERIFY(data.value(QLatin1String("port")).isDouble());
    // The destination is echoed as given: the host name for the by-name and look-up error rows,
    // the literal address otherwise.
    const QString expectedDestination = peer == QLatin1String("by-name") ? QStringLiteral("localhost")
                                        : peer == QLatin1String("lookup-error")
                                            ? QStringLiteral("no-such-host.invalid")
                                            : QStringLiteral("127.0.0.1");
    QCOMPARE(data.value(QLatin1String("destination")).toString(), expectedDestination);
    // A silent peer must not give up before the time limit, with up to 100 ms early allowed.
    if (peer == QLatin1String("silent"))
        QVERIFY2(elapsed >= TCP::timeLimitMs - 100, qPrintable(QString::number(elapsed)));
}

// Each argument follows the address in the request text, and none of them is a plain decimal
// number from 0 to 65535.
void TstTcp::launcherRejectsBadPorts_data()
{
    QTest::addColumn<QString>("arg");
    QTest::newRow("above 65535") << "65536";
    QTest::newRow("not a number") << "http";
    QTest::newRow("missing") << "";
    QTest::newRow("negative") << "-1";
    QTest::newRow("trailing junk") << "80x";
    QTest::newRow("hexadecimal") << "0x50";
}

void TstTcp::launcherRejectsBadPorts()
{
    QFETCH(QString, arg);
    // Uses a runner on its own, with no controller. A refused launch must start nothing and log a
    // warning ending in the port text exactly as given, so for the missing row the expected text
    // ends in a space.
    TestRunner runner;
    capturedWarnings.clear();
    QVERIFY(
        !runner.launch(runRequest("TST_TCP", "127.0.0.1 " + arg), addressInfo(QStringLiteral("127.0.0.1"))));
    QCOMPARE(runner.liveCount(), 0);
    QVERIFY2(capturedWarnings.contains(QStringLiteral("Error: Could not convert port ") + arg),
             qPrintable(capturedWarnings.join(QLatin1String(" | "))));
}

// Sends a TCP request through the controller to a loopback listener and follows it from queue to
// result. It expects one finished run under the result key tcp, two status changes (Started then
// Done) and a single settings key.
void TstTcp::launcherRunsThroughController()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Each controller test uses its own settings file, so keys from one test do not show in
    // another's allKeys.
    QSettings settings(settingsDir.filePath(QStringLiteral("controller.ini")), QSettings::IniFormat);
    Zova zova(&settings);
    QSignalSpy runs(&zova, &Zova::testRunFinished);
    QSignalSpy statuses(&zova, &Zova::sequenceStatusChanged);

    const QUuid runId = zova.enqueueTestRequest(QStringLiteral("TST_TCP"),
                                                QStringLiteral("127.0.0.1 %1").arg(server.serverPort()),
                                                QString(), QJsonObject(), 2);
    QVERIFY(!runId.isNull());
    QTRY_COMPARE_WITH_TIMEOUT(runs.count(), 1, 3000);
    QCOMPARE(runs.first().at(0).toUuid(), runId);
    QCOMPARE(runs.first().at(1).toString(), QStringLiteral("tcp"));
    QCOMPARE(runs.first().at(2).toJsonObject().value(QLatin1String("status")).toString(),
             QStringLiteral("SUCCESS"));
    QCOMPARE(runs.first().at(3).toBool(), true);
    QTRY_COMPARE(zova.runningRequestCount(), 0);

    QCOMPARE(statuses.count(), 2);
    QCOMPARE(statuses.at(0).at(1).toString(), QStringLiteral("TCP 127.0.0.1 %1").arg(server.serverPort()));
    QCOMPARE(statuses.at(0).at(2).toString(), QStringLiteral("Started"));
    QCOMPARE(statuses.at(1).at(2).toString(), QStringLiteral("Done"));
    // The success is remembered for the in-depth schedule, and nothing else is stored.
    QVERIFY2(
        settings.allKeys() ==
            QStringList{
                QStringLiteral("internal_use/last_success/TST_TCP 127.0.0.1 %1").arg(server.serverPort())},
        qPrintable(settings.allKeys().join(QLatin1Char(','))));
}

// A silent peer keeps the test running, so only the stop can end it. The finish must come well
// inside the time limit, as a failure with an empty result.
void TstTcp::controllerStopsRunningTest()
{
    SilentListener silent;
    QVERIFY(silent.port != 0);
    QSettings settings(settingsDir.filePath(QStringLiteral("stop.ini")), QSettings::IniFormat);
    Zova zova(&settings);
    QSignalSpy runs(&zova, &Zova::testRunFinished);
    const QUuid runId =
        zova.enqueueTestRequest(QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 %1").arg(silent.port),
                                QString(), QJsonObject(), 4);
    // Waits until the request is actually running before trying to stop it.
    QTRY_COMPARE_WITH_TIMEOUT(zova.runningRequestCount(), 1, 2000);
    // Unknown run identifiers change nothing.
    zova.stopRunningTest(QUuid::createUuid());
    QTest::qWait(100);
    QCOMPARE(runs.count(), 0);

    QElapsedTimer clock;
    clock.start();
    zova.stopRunningTest(runId);
    QTRY_COMPARE_WITH_TIMEOUT(runs.count(), 1, 2000);
    // Finishing in under 1000 ms shows that the stop ended the test, not the 5 s limit.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(runs.first().at(0).toUuid(), runId);
    QCOMPARE(runs.first().at(2).toJsonObject(), QJsonObject());
    QCOMPARE(runs.first().at(3).toBool(), false);
    QCOMPARE(zova.runningRequestCount(), 0);
    // Waiting past the time limit confirms that the stopped test gives no second finished run.
    QTest::qWait(5500);
    QCOMPARE(runs.count(), 1);
}

// Rows give the ovra-run arguments, its exit code, the status expected in its JSON output and the
// start of its error line. Exit 0 comes with a result, 2 with a refused or malformed command and
// no output, and 1 with a run cut short by --timeout.
void TstTcp::ovraRun_data()
{
    QTest::addColumn<QStringList>("args"); // %PORT% = listening, %CLOSED% = nothing listening
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("status"); // expected "status" in the JSON; "" = no output, "{}" = empty object
    QTest::addColumn<QString>("stderrStart"); // expected start of the one-line reason

    QTest::newRow("listening") << QStringList{"TST_TCP", "127.0.0.1 %PORT%"} << 0 << "SUCCESS"
                               << "";
    QTest::newRow("refused") << QStringList{"TST_TCP", "127.0.0.1 %CLOSED%"} << 0 << "ERROR"
                             << "";
    QTest::newRow("port too large") << QStringList{"TST_TCP", "127.0.0.1 65536"} << 2 << ""
                                    << "ovra-run: launch refused: Error: Could not convert port 65536";
    QTest::newRow("port missing") << QStringList{"TST_TCP", "127.0.0.1"} << 2 << ""
                                  << "ovra-run: launch refused: Error: Could not convert port";
    QTest::newRow("unknown wire code") << QStringList{"TST_NATBINDINGSTRESS", "127.0.0.1"} << 2 << ""
                                       << "ovra-run: unknown wire code";
    // Wire codes are matched case-sensitively, so the lower-case form counts as unknown.
    QTest::newRow("lower-case wire code") << QStringList{"tst_tcp", "127.0.0.1 80"} << 2 << ""
                                          << "ovra-run: unknown wire code";
    QTest::newRow("no destination") << QStringList{"TST_TCP"} << 2 << ""
                                    << "ovra-run: TST_TCP needs a destination";
    QTest::newRow("bad parameters") << QStringList{"--parameters", "[1]", "TST_TCP", "127.0.0.1 80"} << 2
                                    << ""
                                    << "ovra-run: --parameters";
    QTest::newRow("bad timeout") << QStringList{"--timeout", "soon", "TST_TCP", "127.0.0.1 80"} << 2 << ""
                                 << "ovra-run: --timeout";
    QTest::newRow("unknown option") << QStringList{"--frobnicate", "TST_TCP", "127.0.0.1 80"} << 2 << ""
                                    << "ovra-run: Unknown option";
    // Stopped by --timeout before its own 5 s limit: a failed run, with the empty result it reported.
    QTest::newRow("stopped by --timeout")
        << QStringList{"--timeout", "1", "TST_TCP", "127.0.0.1 %SILENT%"} << 1 << "{}"
        << "ovra-run: timed out after 1 s";
}

// Runs the built ovra-run binary as a child process and checks its exit code, standard output and
// standard error against the row.
void TstTcp::ovraRun()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, status);
    QFETCH(QString, stderrStart);

    // All three peers are set up for every row, so any placeholder can be replaced even when the
    // row does not use it.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 closed = closedTcpPort();
    SilentListener silent;
    QVERIFY(silent.port != 0);
    for (QString& a : args) {
        a.replace(QLatin1String("%PORT%"), QString::number(server.serverPort()));
        a.replace(QLatin1String("%CLOSED%"), QString::number(closed));
        a.replace(QLatin1String("%SILENT%"), QString::number(silent.port));
    }

    QProcess process;
    process.start(QStringLiteral(OVRA_BIN_DIR "/ovra-run"), args);
    QVERIFY2(process.waitForFinished(20000), "ovra-run did not finish within 20 s");
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    // A crash fails here, with standard error as the message.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit, err.constData());
    QVERIFY2(
        process.exitCode() == exitCode,
        qPrintable(
            QStringLiteral("exit %1, stderr: %2").arg(process.exitCode()).arg(QString::fromLocal8Bit(err))));

    if (!stderrStart.isEmpty()) {
        QVERIFY2(err.startsWith(stderrStart.toLocal8Bit()), err.constData());
        // The reason must be exactly one line that ends in a newline.
        QVERIFY2(err.count('\n') == 1 && err.endsWith('\n'), err.constData());
    }
    if (status.isEmpty()) {
        QVERIFY2(out.isEmpty(), out.constData());
        return;
    }
    // An empty result object. The isObject check is needed because output that is not JSON also
    // yields an empty object() and would pass the comparison on its own.
    if (status == QLatin1String("{}")) {
        QCOMPARE(QJsonDocument::fromJson(out).object(), QJsonObject());
        QVERIFY(QJsonDocument::fromJson(out).isObject());
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(out, &parseError);
    QVERIFY2(parseError.error == QJsonParseError::NoError && document.isObject(), out.constData());
    QCOMPARE(document.object().value(QLatin1String("status")).toString(), status);
    QCOMPARE(document.object().value(QLatin1String("destination")).toString(), QStringLiteral("127.0.0.1"));
    // A run that produced a result writes nothing to standard error.
    QVERIFY2(err.isEmpty(), err.constData());
}

// The connection time is taken from just before the attempt; it can be no longer than the time a
// second clock, started before the test and stopped once the result is in, saw. The result keeps its
// three keys with their types.
void TstTcp::connectTimeAndResultKeys()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    QElapsedTimer outer;
    outer.start();
    TCP test(QUuid::createUuid(), addressInfo("127.0.0.1"), listener.serverPort());
    QSignalSpy finished(&test, &TCP::testFinished);
    QVERIFY(test.startTest());
    QVERIFY(finished.wait(5000));
    // Nanoseconds divided by 1000 give microseconds, the unit connectMicroseconds uses.
    const qint64 outerUs = outer.nsecsElapsed() / 1000;
    QVERIFY2(test.connectMicroseconds() >= 0 && test.connectMicroseconds() <= outerUs,
             qPrintable(QString("connect %1 us, outer %2 us").arg(test.connectMicroseconds()).arg(outerUs)));
    const QJsonObject r = finished.at(0).at(1).toJsonObject();
    // QJsonObject keeps its keys sorted, so this compares the exact set of three keys.
    QCOMPARE(r.keys(), (QStringList{"destination", "port", "status"}));
    QCOMPARE(r.value("status").toString(), QString("SUCCESS"));
    // In compact JSON the port comes after destination and before status, so "port":N followed by
    // a comma shows it is written as a plain integer.
    const QString text = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
    QVERIFY2(text.contains(QString("\"port\":%1,").arg(listener.serverPort())), qPrintable(text));
}

// Runs without a GUI, since the sockets, timers and child process need only a core event loop.
QTEST_GUILESS_MAIN(TstTcp)
#include "tst_tcp.moc"
