/*
 * Drives Zova against CloudSim on port 18080 and checks start-up, kill-switch checks, hibernation,
 * wake-up, mapping publication, destination fetches and command requests, judged by the signals
 * Zova emits and the requests the simulator logs. init gives each test a fresh temporary directory
 * as the current directory, an INI settings file in it, a new simulator and a message handler that
 * collects log texts into capturedMessages; cleanup undoes these. Most tests hand FakeKinds rows
 * to zova.runner(), so queued requests are recorded by the fakes rather than measured. Each test
 * shapes the simulator's answers with setTargets, setBehaviour and engageKillSwitch before acting.
 * answered() filters the simulator's request log and paths() prints it.
 */
#include "cloud/cloudclient.h"
#include "cloud/killswitch.h"
#include "cloud/systemcode.h"
#include "core/testcatalogue.h"
#include "core/zova.h"
#include "support/fakekinds.h"

#include "support/cloudsim.h"

#if __has_include("platform/nameservers.h")
#include "platform/nameservers.h"
// Defined only when the platform header exists, so initTestCase can point name lookups at loopback
// without requiring that header.
#define OVRA_HAVE_NAMESERVER_OVERRIDE 1
#endif

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {
// Texts of every message logged since init; tests search it for warnings and status lines.
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;
// Appends first, then forwards to the handler installed before, so messages still reach the normal
// output.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    capturedMessages.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// Cloud requests that got past the authentication challenge.
QJsonArray answered(const QJsonArray& log, const QString& method, const QString& path)
{
    // Entries keep the log's order. Dropping the 401 answers means a request that was challenged
    // and then repeated counts once.
    QJsonArray matching;
    for (const QJsonValue& v : log) {
        const QJsonObject e = v.toObject();
        if (e.value("method").toString() == method && e.value("path").toString() == path &&
            e.value("status").toInt() != 401)
            matching.append(e);
    }
    return matching;
}

// One line per entry, such as "GET /viredudo/v2/targets 200", used as the failure text when a wait
// on the log gives up.
QString paths(const QJsonArray& log)
{
    QStringList lines;
    for (const QJsonValue& v : log)
        lines.append(v.toObject().value("method").toString() + " " + v.toObject().value("path").toString() +
                     " " + QString::number(v.toObject().value("status").toInt()));
    return lines.join(QLatin1Char('\n'));
}
} // namespace

// The controller's life against the local cloud simulator on the lab's fixed port: start-up,
// wake-up, mapping publication, hibernation and waking up again.
class TestLifecycle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void wakesUpAndPublishesOnce_data();
    void wakesUpAndPublishesOnce();
    void mappingOutcomeReported_data();
    void mappingOutcomeReported();
    void runsQueuedCommandRequest();
    void destinationsReply_data();
    void destinationsReply();
    void hibernatesAndWakesUp();
    void destinationsArrivingWhileHibernatingStartNothing();
    void oversizedKillSwitchReplyBounded_data();
    void oversizedKillSwitchReplyBounded();
    void killSwitchOnItsOwn();
    void killSwitchOutcomes_data();
    void killSwitchOutcomes();
    void engagedAtStartKeepsStarting();
    void firstAnswerAloneDoesNotWake();
    void suspendAndResume();
    void systemCodeCreatedOnceAndKept();

private:
    // init(), then waits for the first pair of 404s to wake the agent.
    bool startAwake(Zova& zova);
    // Empty until the controller or a test stores a code under system_test_code.
    QString storedCode() const { return settings->value(QStringLiteral("system_test_code")).toString(); }

    // Each of these is recreated by init and released by cleanup, so no state crosses tests.
    QScopedPointer<QTemporaryDir> dir;
    QScopedPointer<QSettings> settings;
    QScopedPointer<CloudSim> sim;
    // The working directory before the first test, restored in cleanup because init changes into
    // the temporary directory.
    QString originalDir;
};

void TestLifecycle::initTestCase()
{
    originalDir = QDir::currentPath();
#ifdef OVRA_HAVE_NAMESERVER_OVERRIDE
    // The periodic DNS test must not reach the machine's resolver.
    NameServers::setOverride({QHostAddress(QHostAddress::LocalHost)});
#endif
}

void TestLifecycle::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    // Relative paths resolve inside the temporary directory for the rest of the test.
    QDir::setCurrent(dir->path());
    settings.reset(new QSettings(dir->filePath(QStringLiteral("settings.conf")), QSettings::IniFormat));
    // Clears the variables that wakesUpAndPublishesOnce sets with qputenv, so they do not carry
    // into later tests or rows.
    for (const char* name :
         {"VIREDUDO_API_URL", "VIREDUDO_RESULT_INGESTER_URL", "VIREDUDO_SYSCODE_HASHMAP_URL", "VIREDUDO_HOST",
          "VIREDUDO_SITE", "VIREDUDO_SERVICE", "VIREDUDO_PROVIDER"})
        qunsetenv(name);
    sim.reset(new CloudSim);
    // The port is fixed, so start fails if another process holds 18080; errorString then says why.
    QVERIFY2(sim->start(18080), qPrintable(sim->errorString()));
    capturedMessages.clear();
    // The earlier handler is saved so that cleanup can put it back.
    previousHandler = qInstallMessageHandler(capture);
}

void TestLifecycle::cleanup()
{
    // The handler is restored first. The settings are released before the directory, so the
    // settings file is written while the directory still exists and is no longer current.
    qInstallMessageHandler(previousHandler);
    sim.reset();
    QDir::setCurrent(originalDir);
    settings.reset();
    dir.reset();
}

bool TestLifecycle::startAwake(Zova& zova)
{
    // The spy exists before init, so an emission during init is not missed. The first emission
    // must say awake (false); a first true means the kill switch held the agent.
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    if (!zova.init())
        return false;
    return hibernation.wait(10000) && hibernation.first().first().toBool() == false;
}

void TestLifecycle::wakesUpAndPublishesOnce_data()
{
    QTest::addColumn<bool>("providerVariables");
    // Without the provider variables the body has six keys; the four variables add host, j_site,
    // j_service and j_provider.
    QTest::newRow("no provider variables: six keys") << false;
    QTest::newRow("all four variables: ten keys") << true;
}

void TestLifecycle::wakesUpAndPublishesOnce()
{
    QFETCH(bool, providerVariables);
    if (providerVariables) {
        qputenv("VIREDUDO_HOST", "host-a");
        qputenv("VIREDUDO_SITE", "site-b");
        // An empty value still counts: the body must carry j_service as an empty string.
        qputenv("VIREDUDO_SERVICE", "");
        qputenv("VIREDUDO_PROVIDER", "provider-d");
    }
    QVERIFY(sim->setTargets(QJsonArray{QJsonObject{{"name", "loopback"}, {"ip", "127.0.0.1"}}}));

    FakeKinds fakes;
    Zova zova(settings.data());
    // The periodic set goes through the real queue; only the measurements themselves are left out
    // (network information would look at the machine's own gateway).
    zova.runner()->setKinds(fakes.rows());
    QSignalSpy codes(&zova, &Zova::systemCodeChanged);
    QSignalSpy killSwitch(&zova, &Zova::killswitchStatusChanged);
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    QSignalSpy destinations(&zova, &Zova::testDestinationsUpdated);
    QSignalSpy enqueued(&zova, &Zova::hostLookupFinished);
    QVERIFY(zova.init());
    // The code is announced during init itself, before any event loop runs, and only once.
    QCOMPARE(codes.count(), 1);
    QCOMPARE(codes.first().first().toString(), storedCode());
    QVERIFY(!zova.isHibernating());
    // Both kill-switch files count as active until their first answers arrive.
    QCOMPARE(zova.getActiveKillSwitchUrls().size(), 2);

    // Waking needs both files' 404s; the status that comes with it is (0, 0).
    QVERIFY2(hibernation.wait(10000), qPrintable(paths(sim->log())));
    QCOMPARE(hibernation.first().first().toBool(), false);
    QCOMPARE(killSwitch.count(), 1);
    QCOMPARE(killSwitch.first().at(0).toInt(), 0);
    QCOMPARE(killSwitch.first().at(1).toInt(), 0);
    QVERIFY(zova.getActiveKillSwitchUrls().isEmpty());
    // 60000 ms is the awake check period; hibernation replaces it with the engaged duration.
    QCOMPARE(zova.getKillSwitchTimer()->interval(), 60000);

    QVERIFY2(destinations.wait(10000), qPrintable(paths(sim->log())));
    QCOMPARE(zova.getTestDestinations().size(), 1);
    QVERIFY(zova.getPeriodicTestingTimer()->isActive());
    QVERIFY(zova.getInDepthTimer()->isActive());
    const int inDepth = zova.getInDepthTimer()->interval();
    // The in-depth period must lie between 30 min (1800000 ms) and 2 h (7200000 ms).
    QVERIFY2(inDepth >= 1800000 && inDepth <= 7200000, qPrintable(QString::number(inDepth)));
    QVERIFY(zova.isUpdateCheckingEnabled());

    // The first non-empty list starts the periodic set at once.
    QTRY_VERIFY_WITH_TIMEOUT(enqueued.count() >= 5, 5000);
    QStringList periodic;
    for (int i = 0; i < 5; ++i)
        periodic.append(enqueued.at(i).at(2).value<CommandRequest>().displayText());
    QCOMPARE(periodic, (QStringList{"TST_NETINFO", "TST_DNS", "TST_UDPSTREAM 127.0.0.1 1",
                                    "TST_UDPPING 127.0.0.1 5061", "TST_TRACEROUTE 127.0.0.1"}));
    // Costs 0 + 1 + 3 + 1 fit the capacity of 6; the traceroute (2) waits for one of them.
    QTRY_COMPARE_WITH_TIMEOUT(fakes.launched, periodic.mid(0, 4), 5000);
    // The traceroute is the only request still waiting.
    QCOMPARE(zova.waitingRequestCount(), 1);

    const QJsonArray log = sim->waitForLog(
        [](const QJsonObject& e) {
            return e.value("path").toString() == QLatin1String("/viredudo/v2/health") &&
                   e.value("status").toInt() == 200;
        },
        10000);
    QVERIFY2(!log.isEmpty(), qPrintable(paths(sim->log())));

    // A later check with both files still absent publishes nothing more.
    killSwitch.clear();
    zova.checkKillSwitch();
    QTest::qWait(500);
    QCOMPARE(killSwitch.count(), 0);

    const QJsonArray all = sim->log();
    const QString code = storedCode();
    // Two answers per file: one from start-up and one from the explicit checkKillSwitch call
    // above.
    QCOMPARE(answered(all, "GET", "/vykkillswitch/killall").size(), 2);
    QCOMPARE(answered(all, "GET", "/vykkillswitch/" + code).size(), 2);
    QVERIFY(!answered(all, "GET", "/viredudo/v2/targets").isEmpty());
    const QJsonArray mappings = answered(all, "POST", "/viredudo/syscodehashmap/");
    // Exactly one mapping POST, despite the second check.
    QVERIFY2(mappings.size() == 1, qPrintable(paths(all)));

    const QJsonObject mapping = mappings.first().toObject();
    QVERIFY2(
        mapping.value("headers").toObject().value("content-type").toString().contains("application/json") ||
            mapping.value("headers").toObject().value("Content-Type").toString().contains("application/json"),
        qPrintable(QJsonDocument(mapping).toJson()));
    // The log holds the body as text, so it is parsed back into an object.
    const QJsonObject body = QJsonDocument::fromJson(mapping.value("body").toString().toUtf8()).object();
    QCOMPARE(body.size(), providerVariables ? 10 : 6);
    QCOMPARE(body.value("system_test_code").toString(), code);
    // The hash and the word list must equal what SystemCode derives from the same code.
    QCOMPARE(body.value("system_test_code_hash").toString(), SystemCode::hashTextOf(code));
    QCOMPARE(body.value("system_test_code_hash_word_list").toString(), SystemCode::wordListOf(code));
    QCOMPARE(body.value("client_version").toString(), QStringLiteral("2.7.3"));
    QVERIFY(QDateTime::fromString(body.value("timestamp").toString(), Qt::ISODate).isValid());
    // The timestamp must be ISO 8601 in UTC, marked by the trailing Z.
    QVERIFY(body.value("timestamp").toString().endsWith(QLatin1Char('Z')));
    if (providerVariables) {
        QCOMPARE(body.value("host").toString(), QStringLiteral("host-a"));
        QCOMPARE(body.value("j_site").toString(), QStringLiteral("site-b"));
        QVERIFY(body.contains("j_service"));
        QCOMPARE(body.value("j_service").toString(), QString());
        QCOMPARE(body.value("j_provider").toString(), QStringLiteral("provider-d"));
    }

    // The mapping follows the second 404, never the first.
    int firstMappingSeq = mapping.value("seq").toInt();
    int kill404s = 0;
    for (const QJsonValue& v : all) {
        const QJsonObject e = v.toObject();
        if (e.value("path").toString().startsWith("/vykkillswitch/") && e.value("status").toInt() == 404 &&
            e.value("seq").toInt() < firstMappingSeq)
            ++kill404s;
    }
    QVERIFY2(kill404s >= 2, qPrintable(paths(all)));
}

void TestLifecycle::mappingOutcomeReported_data()
{
    QTest::addColumn<int>("status"); // 0: the service answers normally
    QTest::newRow("accepted") << 0;
    QTest::newRow("server error") << 500;
    QTest::newRow("not found") << 404;
}

void TestLifecycle::mappingOutcomeReported()
{
    QFETCH(int, status);
    // A status of 0 leaves the simulator's normal answer; any other status is returned on the
    // mapping path only.
    if (status)
        QVERIFY(sim->setBehaviour(QJsonObject{{"status", status}, {"match", "/viredudo/syscodehashmap/"}}));
    FakeKinds fakes;
    Zova zova(settings.data());
    zova.runner()->setKinds(fakes.rows());
    QSignalSpy apiStatus(&zova, &Zova::clientAPIStatusChanged);
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));
    // For 500 the expected prefix is "Error 6500: ", and for 404 it is "Error 6404: ".
    const QString expected = QStringLiteral("Error %1: ").arg(6000 + status);
    QTRY_VERIFY_WITH_TIMEOUT(answered(sim->log(), "POST", "/viredudo/syscodehashmap/").size() == 1, 10000);
    // Lets the status signal that follows the reply reach the spy.
    QTest::qWait(300);
    bool reported = false;
    QStringList texts;
    for (const QList<QVariant>& args : qAsConst(apiStatus)) {
        texts.append(args.at(0).toString() + " " + args.at(1).toString());
        // A failure report is a false first argument whose text has the prefix; texts collects
        // every emission for the failure message.
        if (status && !args.at(0).toBool() && args.at(1).toString().startsWith(expected))
            reported = true;
    }
    if (status) {
        QVERIFY2(reported, qPrintable(texts.join('\n')));
        // The failure must also be logged, where the message handler catches it.
        QVERIFY(capturedMessages.filter(QStringLiteral("Database communication error: ")).size() >= 1);
    } else {
        // On success, every status emission must be true.
        for (const QList<QVariant>& args : qAsConst(apiStatus))
            QVERIFY2(args.at(0).toBool(), qPrintable(texts.join('\n')));
    }
    // Not retried in this run.
    zova.suspend();
    zova.resume();
    QTest::qWait(300);
    QCOMPARE(answered(sim->log(), "POST", "/viredudo/syscodehashmap/").size(), 1);
}

void TestLifecycle::runsQueuedCommandRequest()
{
    QTcpServer listener;
    // Port 0 picks a free port, and the TST_TCP request is pointed at it so the connection finds a
    // listener.
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    FakeKinds fakes;
    Zova zova(settings.data());
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));

    const QJsonObject item = sim->queueRequest(QJsonObject{
        {"request", "TST_TCP"}, {"arguments", QStringLiteral("127.0.0.1 %1").arg(listener.serverPort())}});
    const QString id = item.value("id").toString();
    // Calls the slot by name to poll the control channel now instead of waiting for its timer.
    QVERIFY(QMetaObject::invokeMethod(&zova, "checkControlChannelForNewRequests"));

    // The result path comes from the catalogue's result key for the kind.
    const QString resultPath = "/viredudo/" + TestCatalogue::resultKey("TST_TCP") + "/";
    const QJsonArray results = sim->waitForLog(
        [&](const QJsonObject& e) {
            return e.value("method").toString() == QLatin1String("POST") &&
                   e.value("path").toString() == resultPath && e.value("status").toInt() != 401;
        },
        20000);
    QVERIFY2(!results.isEmpty(), qPrintable(paths(sim->log())));
    const QJsonObject envelope =
        QJsonDocument::fromJson(results.first().toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(envelope.value("system_test_code").toString(), storedCode());
    // The queued item's testCode has braces; the envelope must carry it without them.
    QCOMPARE(envelope.value("test_code").toString(),
             item.value("testCode").toString().remove('{').remove('}'));
    // The request's execution state must have been reported under this probe's code and the
    // request id.
    QVERIFY(!answered(sim->log(), "PUT",
                      "/viredudo/v2/probes/" + storedCode() + "/requests/" + id + "/execution-state")
                 .isEmpty());
}

void TestLifecycle::destinationsReply_data()
{
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<QString>("warning"); // empty: the list is replaced
    QTest::addColumn<QStringList>("names");
    // A good reply replaces the list in array order, and an extra key does no harm.
    QTest::newRow("new list in array order") << QJsonObject() << QString() << QStringList{"second", "third"};
    QTest::newRow("server error keeps the list")
        << QJsonObject{{"status", 500}, {"match", "/viredudo/v2/targets"}}
        << "Error while getting the list of test destinations: InternalServerError" << QStringList{"first"};
    QTest::newRow("malformed body keeps the list")
        << QJsonObject{{"body", "malformed"}, {"match", "/viredudo/v2/targets"}}
        << "JSON parsing error. Aborting test destinations update." << QStringList{"first"};
    QTest::newRow("items not an array keeps the list")
        << QJsonObject{{"content", R"({"items": {"name": "x"}})"}, {"match", "/viredudo/v2/targets"}}
        << "Malformed JSON for 'items'. Aborting test destinations update." << QStringList{"first"};
    // Ends at the transfer time-out (1 s here) instead of waiting for ever, and is retried.
    QTest::newRow("stalled fetch keeps the list")
        << QJsonObject{{"stall_ms", 60000}, {"match", "/viredudo/v2/targets"}}
        << "Error while getting the list of test destinations: OperationCanceledError"
        << QStringList{"first"};
    // An item without a name gives an empty name, and unknown keys are ignored.
    QTest::newRow("missing keys read as empty")
        << QJsonObject{{"content", R"({"items": [{"ip": "127.0.0.9"}, {"name": "n", "other": 1}]})"},
                       {"match", "/viredudo/v2/targets"}}
        << QString() << QStringList{"", "n"};
}

void TestLifecycle::destinationsReply()
{
    QFETCH(QJsonObject, behaviour);
    QFETCH(QString, warning);
    QFETCH(QStringList, names);
    FakeKinds fakes;
    Zova zova(settings.data());
    zova.runner()->setKinds(fakes.rows()); // periodic passes are not the point here
    QVERIFY(sim->setTargets(QJsonArray{QJsonObject{{"name", "first"}, {"ip", "127.0.0.2"}}}));
    QSignalSpy updated(&zova, &Zova::testDestinationsUpdated);
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));
    QVERIFY(updated.wait(10000));
    QCOMPARE(zova.getTestDestinations().size(), 1);
    // One hour is the refresh period once a list is held; every row checks that the timer still
    // runs at that period afterwards.
    QCOMPARE(zova.getTestDestinationsTimer()->interval(), 3600000);

    // The simulator's list changes here, so a list that was kept still shows "first".
    QVERIFY(sim->setTargets(QJsonArray{QJsonObject{{"name", "second"}, {"ip", "127.0.0.3"}, {"extra", true}},
                                       QJsonObject{{"name", "third"}, {"ip", "127.0.0.4"}}}));
    if (!behaviour.isEmpty())
        QVERIFY(sim->setBehaviour(behaviour));
    // With a 1 s client API timeout, the 60 s stall ends as a cancelled transfer.
    if (behaviour.contains("stall_ms"))
        zova.setClientApiTimeout(1000);
    updated.clear();
    capturedMessages.clear();
    zova.requestTestDestinationsUpdate();
    if (warning.isEmpty()) {
        QVERIFY2(updated.wait(10000), qPrintable(capturedMessages.join('\n')));
    } else {
        // Failure rows wait for the warning text and require that no update signal came.
        QTRY_VERIFY2_WITH_TIMEOUT(capturedMessages.contains(warning), qPrintable(capturedMessages.join('\n')),
                                  10000);
        QCOMPARE(updated.count(), 0);
    }
    QStringList seen;
    for (const Zova::TestDestination& d : zova.getTestDestinations())
        seen.append(d.name);
    QCOMPARE(seen, names);
    QVERIFY(zova.getTestDestinationsTimer()->isActive());
    QCOMPARE(zova.getTestDestinationsTimer()->interval(), 3600000);
}

void TestLifecycle::hibernatesAndWakesUp()
{
    FakeKinds fakes;
    Zova zova(settings.data());
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));
    const QString code = storedCode();

    // One request running and one waiting behind it (each takes the whole capacity); the running
    // one is stopped on entering hibernation.
    zova.runner()->setKinds(fakes.rows());
    // runId identifies the request that starts running, so fakes.stopped can be checked against
    // it.
    const QUuid runId = zova.enqueueTestRequest("TST_BANDWIDTH", "127.0.0.1", QString(), QJsonObject(), 2);
    QVERIFY(!runId.isNull());
    QVERIFY(!zova.enqueueTestRequest("TST_BANDWIDTH", "127.0.0.1", QString(), QJsonObject(), 2).isNull());
    // The second request has to wait behind the first.
    QTRY_COMPARE_WITH_TIMEOUT(zova.waitingRequestCount(), 1, 5000);
    QCOMPARE(zova.runningRequestCount(), 1);

    // Short intervals: if anything kept running while hibernating it would show within seconds.
    zova.setPeriodicTestingInterval(1);
    zova.setControlChannelCheckInterval(1);

    QSignalSpy killSwitch(&zova, &Zova::killswitchStatusChanged);
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    // Only the agent's own file is engaged; the global one still answers 404.
    QVERIFY(sim->engageKillSwitch(code));
    zova.checkKillSwitch();
    QVERIFY(hibernation.wait(10000));
    QTest::qWait(300); // the global file's 404 arrives too
    QCOMPARE(hibernation.count(), 1);
    QCOMPARE(hibernation.first().first().toBool(), true);
    QVERIFY(zova.isHibernating());
    QCOMPARE(killSwitch.count(), 1);
    // 3200 comes with the engaged duration in seconds, and the check timer is rearmed to that
    // duration in ms, so 300 s would give 300000.
    QCOMPARE(killSwitch.first().at(0).toInt(), 3200);
    const int duration = killSwitch.first().at(1).toInt();
    QVERIFY2(duration >= 60 && duration <= 1200, qPrintable(QString::number(duration)));
    QCOMPARE(zova.getKillSwitchTimer()->interval(), duration * 1000);
    QVERIFY(zova.getKillSwitchTimer()->isActive());
    // Entering hibernation empties the waiting queue and stops the running request, which
    // FakeKinds records in stopped.
    QCOMPARE(zova.waitingRequestCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(fakes.stopped, QList<QUuid>{runId}, 2000);
    QCOMPARE(zova.runningRequestCount(), 0);
    QVERIFY(!zova.getPeriodicTestingTimer()->isActive());
    QVERIFY(!zova.getInDepthTimer()->isActive());
    QVERIFY(!zova.getSoftwareUpdateTimer()->isActive());
    QVERIFY(capturedMessages.contains(QStringLiteral("Entering into hibernation...")));

    // Polls nothing but the two kill-switch files.
    QVERIFY(sim->clearLog());
    zova.requestTestDestinationsUpdate();
    // 2.5 s covers more than two of the 1 s intervals set above, so a stray poll would show in the
    // log.
    QTest::qWait(2500);
    zova.checkKillSwitch();
    // Waits for the global file's answer to the explicit check, then briefly for the own file.
    QTRY_VERIFY_WITH_TIMEOUT(answered(sim->log(), "GET", "/vykkillswitch/killall").size() == 1, 5000);
    QTest::qWait(300);
    for (const QJsonValue& v : sim->log())
        QVERIFY2(v.toObject().value("path").toString().startsWith("/vykkillswitch/"),
                 qPrintable(paths(sim->log())));
    QVERIFY(zova.isHibernating());

    // The file is gone: the next check wakes the agent, without a second mapping.
    QVERIFY(sim->releaseKillSwitch(code));
    killSwitch.clear();
    hibernation.clear();
    zova.checkKillSwitch();
    QVERIFY(hibernation.wait(10000));
    QCOMPARE(hibernation.first().first().toBool(), false);
    QVERIFY(!zova.isHibernating());
    QCOMPARE(killSwitch.count(), 1);
    QCOMPARE(killSwitch.first().at(0).toInt(), 0);
    // The timer is back at the 60 s awake period.
    QCOMPARE(zova.getKillSwitchTimer()->interval(), 60000);
    QVERIFY(capturedMessages.contains(QStringLiteral("Waking-up from hibernation...")));
    QVERIFY(zova.getInDepthTimer()->isActive());
    QVERIFY(zova.isUpdateCheckingEnabled());
    const QJsonArray health = sim->waitForLog(
        [](const QJsonObject& e) {
            return e.value("path").toString() == QLatin1String("/viredudo/v2/health");
        },
        10000);
    QVERIFY2(!health.isEmpty(), qPrintable(paths(sim->log())));
    // The mapping went out at the first wake-up only.
    QVERIFY(answered(sim->log(), "POST", "/viredudo/syscodehashmap/").isEmpty());

    // Woken, its own timers drive it again: the control channel polls every second (the interval
    // set above) with no call from here, and the next update check is scheduled.
    QVERIFY(zova.getSoftwareUpdateTimer()->isActive());
    QVERIFY(zova.isControlChannelEnabled());
    const QString requests = QStringLiteral("/viredudo/v2/probes/%1/requests").arg(code);
    QVERIFY(sim->clearLog());
    // At least two polls within 15 s show that the 1 s control channel timer is running again.
    QTRY_VERIFY2_WITH_TIMEOUT(answered(sim->log(), "GET", requests).size() >= 2,
                              qPrintable(paths(sim->log())), 15000);
}

void TestLifecycle::destinationsArrivingWhileHibernatingStartNothing()
{
    // Awake with no destinations, so periodic testing waits for the first list.
    QVERIFY(sim->setTargets(QJsonArray()));
    FakeKinds fakes;
    Zova zova(settings.data());
    zova.runner()->setKinds(fakes.rows());
    QSignalSpy updated(&zova, &Zova::testDestinationsUpdated);
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));
    QVERIFY(updated.wait(10000));
    // With an empty list, periodic testing stays stopped.
    QVERIFY(!zova.getPeriodicTestingTimer()->isActive());

    // The list is fetched; the kill switch engages while the answer is still on its way.
    QVERIFY(sim->setTargets(QJsonArray{QJsonObject{{"name", "loopback"}, {"ip", "127.0.0.1"}}}));
    // The new list's reply is held for 2 s, so it arrives after hibernation has begun.
    QVERIFY(sim->setBehaviour(QJsonObject{{"stall_ms", 2000}, {"match", "/viredudo/v2/targets"}}));
    updated.clear();
    zova.requestTestDestinationsUpdate();
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    QVERIFY(sim->engageKillSwitch(storedCode()));
    zova.checkKillSwitch();
    QVERIFY(hibernation.wait(10000));
    QVERIFY(zova.isHibernating());
    // Counts the launches made so far, so any launch after this point shows.
    const int launchedBefore = fakes.launched.size();

    // The list is kept, and nothing starts.
    QVERIFY2(updated.wait(10000), qPrintable(paths(sim->log())));
    QTest::qWait(500);
    QCOMPARE(zova.getTestDestinations().size(), 1);
    QVERIFY(!zova.getPeriodicTestingTimer()->isActive());
    QVERIFY2(fakes.launched.size() == launchedBefore, qPrintable(fakes.launched.join('\n')));
    // No request waits, runs or is pending a host lookup.
    QCOMPARE(zova.waitingRequestCount() + zova.runningRequestCount() + zova.pendingLookupCount(), 0);

    // Waking up starts periodic testing with the list it kept.
    QVERIFY(sim->releaseKillSwitch(storedCode()));
    hibernation.clear();
    zova.checkKillSwitch();
    QVERIFY(hibernation.wait(10000));
    QVERIFY(!zova.isHibernating());
    // Periodic testing starts on waking, using the list kept while hibernating.
    QVERIFY(zova.getPeriodicTestingTimer()->isActive());
}

namespace {
// Resident and peak resident memory of this process in kB, from /proc/self/status.
qint64 statusKb(const QByteArray& key)
{
    // Lines look like "VmRSS:    12345 kB": the text after the key and colon is trimmed, cut at
    // the first space and read as 12345. The function returns -1 if the file cannot be opened or
    // the key is absent.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}
} // namespace

void TestLifecycle::oversizedKillSwitchReplyBounded_data()
{
    QTest::addColumn<bool>("engaged");
    QTest::addColumn<QList<int>>("codes");
    // The status decides, as for any answer; the body is never held in memory.
    QTest::newRow("file present") << true << QList<int>{3200};
    QTest::newRow("file absent") << false << QList<int>{};
}

void TestLifecycle::oversizedKillSwitchReplyBounded()
{
    QFETCH(bool, engaged);
    QFETCH(QList<int>, codes);
    FakeKinds fakes;
    Zova zova(settings.data());
    zova.runner()->setKinds(fakes.rows());
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));
    if (engaged)
        QVERIFY(sim->engageKillSwitch(QStringLiteral("killall")));
    // A 400 MB answer on both files.
    QVERIFY(sim->setBehaviour(
        QJsonObject{{"body", "oversized"}, {"oversized_bytes", 400000000}, {"match", "/vykkillswitch/"}}));
    // Resets the peak, so it shows only what the check itself takes.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Where the reset fails, the test is skipped instead of comparing against an older peak.
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        QSKIP("cannot reset the peak resident size here (/proc/self/clear_refs)");
    clearRefs.close();
    const qint64 before = statusKb("VmRSS");
    QVERIFY(before > 0);
    QSignalSpy killSwitch(&zova, &Zova::killswitchStatusChanged);
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    capturedMessages.clear();
    zova.checkKillSwitch();
    // One "larger than" message per file shows that both replies were cut off; 30 s allows for a
    // slow transfer.
    QTRY_VERIFY_WITH_TIMEOUT(capturedMessages.filter(QStringLiteral("larger than")).size() == 2, 30000);
    QTest::qWait(500);
    const qint64 peak = statusKb("VmHWM");
    // Far below the body's size: only the capped buffer was ever held.
    QVERIFY2(peak - before < 64 * 1024,
             qPrintable(QStringLiteral("resident %1 kB before, peak %2 kB").arg(before).arg(peak)));
    QList<int> seen;
    for (const QList<QVariant>& args : qAsConst(killSwitch))
        seen.append(args.at(0).toInt());
    // A present file gives one 3200 and an absent one no emission.
    QCOMPARE(seen, codes);
    QCOMPARE(zova.isHibernating(), engaged);
    QCOMPARE(hibernation.count(), engaged ? 1 : 0);
}

void TestLifecycle::killSwitchOnItsOwn()
{
    // The kill switch with only a cloud client beside it.
    CloudClient client;
    // The code function fixes the probe name, so the agent's own file ends in /probe-a.
    KillSwitch killSwitch([]() { return QStringLiteral("probe-a"); });
    killSwitch.setClient(&client);
    QSignalSpy released(&killSwitch, &KillSwitch::released);
    QSignalSpy engaged(&killSwitch, &KillSwitch::engaged);
    killSwitch.start();
    QVERIFY(killSwitch.isEngaged()); // until the first answers
    QVERIFY(released.wait(10000));
    QTest::qWait(300);
    QCOMPARE(released.count(), 1);
    QCOMPARE(engaged.count(), 0);
    QVERIFY(!killSwitch.isEngaged());
    // Once released, the timer runs at the class's public check interval.
    QCOMPARE(killSwitch.timer()->interval(), KillSwitch::checkIntervalMs);

    QVERIFY(sim->engageKillSwitch(QStringLiteral("probe-a")));
    killSwitch.check();
    QVERIFY(engaged.wait(10000));
    QTest::qWait(300);
    QCOMPARE(engaged.count(), 1);
    QCOMPARE(engaged.first().at(0).toInt(), 3200);
    QCOMPARE(killSwitch.activeUrls().size(), 1);
    QVERIFY(killSwitch.activeUrls().begin()->path().endsWith(QLatin1String("/probe-a")));
    // Once engaged, the timer period becomes the signal's duration in ms.
    QCOMPARE(killSwitch.timer()->interval(), engaged.first().at(1).toInt() * 1000);
    // The earlier release is not emitted again.
    QCOMPARE(released.count(), 1);
}

void TestLifecycle::killSwitchOutcomes_data()
{
    QTest::addColumn<QString>("engage"); // "own", "killall" or empty
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<QList<int>>("codes"); // sorted
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("own file 200") << "own" << QJsonObject() << QList<int>{3200} << 30000;
    QTest::newRow("global file 200") << "killall" << QJsonObject() << QList<int>{3200} << 30000;
    // An HTTP error first surfaces as a network error, then as the status.
    QTest::newRow("server error on both")
        << QString() << QJsonObject{{"status", 500}, {"match", "/vykkillswitch/"}}
        << QList<int>{2401, 2401, 3500, 3500} << 30000;
    // A host that does not answer in time: cancelled, then no status.
    QTest::newRow("stalled host") << QString()
                                  << QJsonObject{{"stall_ms", 4000}, {"match", "/vykkillswitch/"}}
                                  << QList<int>{2005, 2005, 3000, 3000} << 500;
}

void TestLifecycle::killSwitchOutcomes()
{
    QFETCH(QString, engage);
    QFETCH(QJsonObject, behaviour);
    QFETCH(QList<int>, codes);
    QFETCH(int, timeoutMs);
    FakeKinds fakes;
    Zova zova(settings.data());
    // A per-row timeout; the 500 ms in the stalled row lets the 4 s stall run out.
    zova.setKillSwitchTimeout(timeoutMs);
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));
    if (engage == QLatin1String("own"))
        QVERIFY(sim->engageKillSwitch(storedCode()));
    else if (!engage.isEmpty())
        QVERIFY(sim->engageKillSwitch(engage));
    if (!behaviour.isEmpty())
        QVERIFY(sim->setBehaviour(behaviour));

    QSignalSpy killSwitch(&zova, &Zova::killswitchStatusChanged);
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    zova.checkKillSwitch();
    // Both files report, in no fixed order, so the codes are sorted before the comparison.
    QTRY_VERIFY_WITH_TIMEOUT(killSwitch.count() >= codes.size(), 10000);
    QTest::qWait(300);
    QList<int> seen;
    for (const QList<QVariant>& args : qAsConst(killSwitch)) {
        seen.append(args.at(0).toInt());
        const int duration = args.at(1).toInt();
        // Every emission carries a duration between 60 and 1200 s, errors included.
        QVERIFY2(duration >= 60 && duration <= 1200, qPrintable(QString::number(duration)));
    }
    std::sort(seen.begin(), seen.end());
    QCOMPARE(seen, codes);
    QCOMPARE(hibernation.count(), 1); // entering twice stops things once
    QVERIFY(zova.isHibernating());
}

void TestLifecycle::engagedAtStartKeepsStarting()
{
    FakeKinds fakes;
    Zova zova(settings.data());
    QSignalSpy killSwitch(&zova, &Zova::killswitchStatusChanged);
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    // The code is stored before init, so the simulator can engage the file under that code before
    // the agent first asks.
    settings->setValue(QStringLiteral("system_test_code"), SystemCode::createCode());
    QVERIFY(sim->engageKillSwitch(storedCode()));
    QVERIFY(zova.init());
    QVERIFY(hibernation.wait(10000));
    QTest::qWait(300);
    QCOMPARE(hibernation.first().first().toBool(), true);
    QCOMPARE(killSwitch.count(), 1);
    QCOMPARE(killSwitch.first().at(0).toInt(), 3200);
    // Hibernating from start-up, the agent sends neither the mapping nor a health request.
    QVERIFY(answered(sim->log(), "POST", "/viredudo/syscodehashmap/").isEmpty());
    QVERIFY(answered(sim->log(), "GET", "/viredudo/v2/health").isEmpty());

    // The end of the first hibernation is the first wake-up: the mapping goes out then.
    QVERIFY(sim->releaseKillSwitch(storedCode()));
    hibernation.clear();
    zova.checkKillSwitch();
    QVERIFY(hibernation.wait(10000));
    QCOMPARE(hibernation.first().first().toBool(), false);
    // Exactly one mapping goes out at the first wake.
    const QJsonArray mappings = sim->waitForLog(
        [](const QJsonObject& e) {
            return e.value("path").toString() == QLatin1String("/viredudo/syscodehashmap/") &&
                   e.value("status").toInt() != 401;
        },
        10000);
    QCOMPARE(mappings.size(), 1);
}

void TestLifecycle::firstAnswerAloneDoesNotWake()
{
    settings->setValue(QStringLiteral("system_test_code"), SystemCode::createCode());
    // The agent's own file answers late; the global one at once.
    QVERIFY(sim->setBehaviour(QJsonObject{{"stall_ms", 2000}, {"match", "/vykkillswitch/" + storedCode()}}));
    FakeKinds fakes;
    Zova zova(settings.data());
    QSignalSpy killSwitch(&zova, &Zova::killswitchStatusChanged);
    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    QVERIFY(zova.init());
    // Within 1.5 s, only the delayed own file is still outstanding.
    QTRY_VERIFY_WITH_TIMEOUT(zova.getActiveKillSwitchUrls().size() == 1, 1500);
    QTest::qWait(200);
    // One answer alone neither emits a status nor wakes the agent, and sends neither health nor
    // mapping.
    QCOMPARE(killSwitch.count(), 0);
    QCOMPARE(hibernation.count(), 0);
    QVERIFY(!zova.isHibernating());
    QVERIFY(answered(sim->log(), "GET", "/viredudo/v2/health").isEmpty());
    QVERIFY(answered(sim->log(), "POST", "/viredudo/syscodehashmap/").isEmpty());

    // The delayed answer arrives and the agent wakes with status 0.
    QVERIFY(hibernation.wait(5000));
    QCOMPARE(hibernation.first().first().toBool(), false);
    QCOMPARE(killSwitch.count(), 1);
    QCOMPARE(killSwitch.first().at(0).toInt(), 0);
}

void TestLifecycle::suspendAndResume()
{
    FakeKinds fakes;
    Zova zova(settings.data());
    QVERIFY2(startAwake(zova), qPrintable(paths(sim->log())));
    // No destinations yet: the fetch is retried after a minute.
    QTRY_VERIFY_WITH_TIMEOUT(zova.getTestDestinationsTimer()->isActive(), 10000);
    QCOMPARE(zova.getTestDestinationsTimer()->interval(), 60000);
    QVERIFY(!zova.getPeriodicTestingTimer()->isActive());

    QSignalSpy hibernation(&zova, &Zova::hibernationStatusChanged);
    // suspend enters hibernation at once: the signal has fired before it returns.
    zova.suspend();
    QVERIFY(zova.isHibernating());
    QVERIFY(zova.isSuspended());
    QCOMPARE(hibernation.count(), 1);

    // Kill switches still clear: no wake-up while suspended.
    zova.checkKillSwitch();
    // At least two answered killall requests are expected: one from start-up and one from this
    // check.
    QTRY_VERIFY_WITH_TIMEOUT(answered(sim->log(), "GET", "/vykkillswitch/killall").size() >= 2, 5000);
    QTest::qWait(300);
    QVERIFY(zova.isHibernating());
    QCOMPARE(hibernation.count(), 1);

    // resume wakes synchronously and emits false as the second hibernation signal.
    zova.resume();
    QVERIFY(!zova.isSuspended());
    QVERIFY(!zova.isHibernating());
    QCOMPARE(hibernation.count(), 2);
    QCOMPARE(hibernation.last().first().toBool(), false);
}

void TestLifecycle::systemCodeCreatedOnceAndKept()
{
    QString first;
    {
        // The first controller lives only in this block, so the second one starts from the saved
        // settings alone.
        FakeKinds fakes;
        Zova zova(settings.data());
        QSignalSpy codes(&zova, &Zova::systemCodeChanged);
        QVERIFY(zova.init());
        QCOMPARE(codes.count(), 1);
        first = codes.first().first().toString();
        QCOMPARE(first, storedCode());
        // The code has 36 characters and no braces.
        QCOMPARE(first.size(), 36);
        QVERIFY(!first.contains('{') && !first.contains('}'));
        // Either form is accepted, since the message may print the code with or without quotes.
        QVERIFY(capturedMessages.contains("System Code: \"" + first + "\"") ||
                capturedMessages.contains("System Code: " + first));
    }
    Zova second(settings.data());
    QSignalSpy codes(&second, &Zova::systemCodeChanged);
    QVERIFY(second.init());
    // The second controller announces the stored code instead of creating another.
    QCOMPARE(codes.first().first().toString(), first);
    QCOMPARE(storedCode(), first);
}

QTEST_GUILESS_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
