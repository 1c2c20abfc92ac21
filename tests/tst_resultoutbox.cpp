// Results that the cloud does not take at the first attempt, against the real cloud simulator:
// real tests (TCP connect to a loopback listener, UDP ping to the reflector) post their results;
// the simulator fails, stalls, refuses or disappears; the same body must arrive later, once, and
// survive a killed agent.

#include "support/cloudsim.h"
#include "support/cloudzova.h"
#include "support/reflector.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Result posts to one result key that got past the authentication challenge, in arrival order.
QList<QJsonObject> resultPosts(const QJsonArray& log, const QString& key)
{
    // Keeps every POST to the key's path except a 401 that carries a non-empty note; a 401 with an
    // empty note stays, as does any other status.
    QList<QJsonObject> out;
    for (const QJsonValue& v : log) {
        const QJsonObject e = v.toObject();
        if (e.value("method").toString() == "POST" &&
            e.value("path").toString() == "/viredudo/" + key + "/" &&
            !(e.value("status").toInt() == 401 && e.value("note").toString() != QString()))
            out.append(e);
    }
    return out;
}

// Counts only status 200 entries, so a log of 503 then 200 gives 1.
int acceptedCount(const QList<QJsonObject>& posts)
{
    int n = 0;
    for (const QJsonObject& e : posts)
        n += e.value("status").toInt() == 200 ? 1 : 0;
    return n;
}

// Builds the failure message: one "METHOD path status (note)" line per post, joined with " ; ".
QString summary(const QList<QJsonObject>& posts)
{
    QStringList lines;
    for (const QJsonObject& e : posts)
        lines.append(QStringLiteral("%1 %2 %3 (%4)")
                         .arg(e.value("method").toString(), e.value("path").toString())
                         .arg(e.value("status").toInt())
                         .arg(e.value("note").toString()));
    return lines.join(QLatin1String(" ; "));
}

// Lists only .json files directly in the folder, sorted by name; a folder that does not exist
// yields an empty list, which the tests read as "nothing waiting on disk".
QStringList jsonFiles(const QString& dir)
{
    return QDir(dir).entryList({"*.json"}, QDir::Files, QDir::Name);
}
} // namespace

// One simulator and one loopback listener serve the whole test case, while each test function gets
// a fresh temporary folder, outbox path and controller from init() and makeZova().
class TestResultOutbox : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void postedAgainUntilAccepted_data();
    void postedAgainUntilAccepted();
    void refusalNotRetried_data();
    void refusalNotRetried();
    void cloudAwayWhileUdpPingRuns();
    void nothingSentWhileHibernating();
    void paceAndOrder();
    void agentKilledWithThreeUnsent();

private:
    // Each call replaces current, destroying any earlier controller; calling it twice on the same
    // folder is how paceAndOrder mimics a restart that finds the stored outbox.
    Zova* makeZova();
    // Runs one TCP connect test to the listener; true when its result was handed to the poster.
    bool runTcpTest(Zova* zova);
    // Command-request polls (each a successful exchange) every 300 ms until predicate holds or
    // timeoutMs passes.
    bool exchangeUntil(Zova* zova, const std::function<bool()>& predicate, int timeoutMs);

    // Started once in initTestCase and restarted by init if a test left it stopped.
    CloudSim sim;
    // Accepts and at once closes every connection, which is all a TCP connect test needs to
    // succeed.
    QTcpServer listener;
    // Reset in init, which deletes the previous test's folder together with its outbox and
    // settings.
    QScopedPointer<QTemporaryDir> dir;
    // Owns the controller under test; cleanup resets it before the next init swaps the folder.
    QScopedPointer<Zova> current;
    // Only a path; nothing here creates the folder.
    QString outboxDir;
};

void TestResultOutbox::initTestCase()
{
    registerOvraMetaTypes();
    // Port 0 lets the system pick a free port.
    QVERIFY2(sim.start(0), qPrintable(sim.errorString()));
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    connect(&listener, &QTcpServer::newConnection, this, [this]() {
        // Drains every pending connection, since one signal can stand for several.
        while (QTcpSocket* s = listener.nextPendingConnection()) {
            s->close();
            s->deleteLater();
        }
    });
}

void TestResultOutbox::init()
{
    // A test that stops the simulator and fails before restarting it would otherwise leave every
    // later test without a cloud.
    if (!sim.isRunning())
        QVERIFY2(sim.start(0), qPrintable(sim.errorString()));
    // Runs on every init because a restart on port 0 can pick a different port.
    sim.exportEnvironment();
    // An empty behaviour object is what this code uses to put the simulator back to plain answers.
    QVERIFY(sim.setBehaviour(QJsonObject()));
    QVERIFY(sim.clearRequests());
    QVERIFY(sim.clearLog());
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    outboxDir = dir->filePath("outbox");
}

void TestResultOutbox::cleanup()
{
    // Destroys the controller while its folder still exists.
    current.reset();
}

Zova* TestResultOutbox::makeZova()
{
    auto* settings = new QSettings(dir->filePath("settings.ini"), QSettings::IniFormat);
    current.reset(new Zova(settings));
    // The settings object is created without a parent and then handed to the controller, so both
    // go away together on the next reset.
    settings->setParent(current.data());
    current->setOutboxDirectory(outboxDir);
    // On failure the controller stays in current and is destroyed by cleanup.
    if (!CloudOnly::init(*current))
        return nullptr;
    // Short pauses after failures, so that the test need not wait out the real ones.
    current->resultPoster()->setBackoff(200, 400);
    return current.data();
}

bool TestResultOutbox::runTcpTest(Zova* zova)
{
    // The spy exists before the request is queued so that an emit during enqueueTestRequest is
    // still seen.
    QSignalSpy finished(zova, &Zova::testFinished);
    const QUuid run = zova->enqueueTestRequest(
        "TST_TCP", QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()), "outbox", QJsonObject(), 1);
    // Checking count first matters: if the signal already fired, wait would block for a second one
    // and fail after 10 s.
    return !run.isNull() && (finished.count() > 0 || finished.wait(10000));
}

bool TestResultOutbox::exchangeUntil(Zova* zova, const std::function<bool()>& predicate, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The predicate is checked before each poll, so a condition already true returns without any
    // exchange; the time limit is checked only between polls, so the call can run up to one 300 ms
    // wait past timeoutMs.
    while (!predicate()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        zova->checkControlChannelForNewRequests();
        QTest::qWait(300);
    }
    return true;
}

void TestResultOutbox::postedAgainUntilAccepted_data()
{
    // Each row gives a simulator behaviour and how many copies the simulator should end up
    // answering with 200.
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<int>("acceptedCopies");

    // The tests expect only the first post to the tcp path to get the behaviour; the repeat is
    // answered normally.
    const auto once = [](QJsonObject o) {
        o.insert("match", "/viredudo/tcp/");
        o.insert("count", 1);
        return o;
    };
    // These statuses must be treated as passing failures: two posts, one accepted.
    for (int status : {500, 503, 401, 408, 429})
        QTest::addRow("%d once", status) << once({{"status", status}}) << 1;
    // The cloud took the first copy but answered too late: the repeat carries the same test code
    // and timestamp, so the cloud can tell.
    QTest::newRow("stalled past the time-out") << once({{"stall_ms", 2500}}) << 2;
}

void TestResultOutbox::postedAgainUntilAccepted()
{
    QFETCH(QJsonObject, behaviour);
    QFETCH(int, acceptedCopies);
    Zova* zova = makeZova();
    QVERIFY(zova);
    // One second is shorter than the 2500 ms stall, so the first post times out at the client
    // while the simulator still logs it as 200, giving the two accepted copies of that row.
    zova->setClientApiTimeout(1000);
    QVERIFY(sim.setBehaviour(behaviour));

    QVERIFY(runTcpTest(zova));
    // After the first failure the result waits both in memory and as one file on disk.
    QTRY_COMPARE_WITH_TIMEOUT(zova->resultPoster()->unsentCount(), 1, 10000);
    QCOMPARE(jsonFiles(outboxDir).size(), 1);

    QVERIFY2(
        exchangeUntil(
            zova, [&]() { return acceptedCount(resultPosts(sim.log(), "tcp")) >= acceptedCopies; }, 15000),
        qPrintable(summary(resultPosts(sim.log(), "tcp"))));
    QTRY_COMPARE_WITH_TIMEOUT(zova->resultPoster()->unsentCount(), 0, 5000);
    QVERIFY(jsonFiles(outboxDir).isEmpty());

    // Nothing more goes out once it was taken.
    for (int i = 0; i < 3; ++i) {
        // Three more successful exchanges give the poster chances to resend; the counts below must
        // not change.
        zova->clientAPIHealthCheck();
        QTest::qWait(300);
    }
    const QList<QJsonObject> posts = resultPosts(sim.log(), "tcp");
    QVERIFY2(posts.size() == 2, qPrintable(summary(posts)));
    QVERIFY2(acceptedCount(posts) == acceptedCopies, qPrintable(summary(posts)));
    QCOMPARE(posts.at(1).value("status").toInt(), 200);
    // The repeat is compared byte for byte with the first body, not just as parsed JSON.
    QCOMPARE(posts.at(1).value("body").toString(), posts.at(0).value("body").toString());
    const QJsonObject envelope = CloudSim::bodyJson(posts.at(1)).object();
    // 36 is the length of a UUID written without braces.
    QCOMPARE(envelope.value("test_code").toString().size(), 36);
    QVERIFY(envelope.contains("timestamp"));
}

void TestResultOutbox::refusalNotRetried_data()
{
    // These refusals must be dropped after one post, unlike the statuses retried above.
    QTest::addColumn<int>("status");
    for (int status : {400, 404, 409, 422})
        QTest::addRow("%d", status) << status;
}

void TestResultOutbox::refusalNotRetried()
{
    QFETCH(int, status);
    Zova* zova = makeZova();
    QVERIFY(zova);
    // No count here, so every post to the tcp path gets the refusal.
    QVERIFY(sim.setBehaviour(QJsonObject{{"match", "/viredudo/tcp/"}, {"status", status}}));
    // Registered before the test runs, since the warning is logged while the single post is
    // answered.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(
            QStringLiteral("^Result tcp refused by the cloud \\(HTTP %1\\), not sent again").arg(status)));

    QVERIFY(runTcpTest(zova));
    QTRY_COMPARE_WITH_TIMEOUT(resultPosts(sim.log(), "tcp").size(), 1, 10000);
    // Five exchanges over about 1.5 s would show any resend; the post count must stay at one and
    // no file may remain.
    for (int i = 0; i < 5; ++i) {
        zova->clientAPIHealthCheck();
        QTest::qWait(300);
    }
    const QList<QJsonObject> posts = resultPosts(sim.log(), "tcp");
    QVERIFY2(posts.size() == 1, qPrintable(summary(posts)));
    QCOMPARE(posts.first().value("status").toInt(), status);
    QCOMPARE(zova->resultPoster()->unsentCount(), 0);
    QVERIFY(jsonFiles(outboxDir).isEmpty());
}

void TestResultOutbox::cloudAwayWhileUdpPingRuns()
{
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.1"), qPrintable(reflector.startError()));
    Zova* zova = makeZova();
    QVERIFY(zova);
    // Kept so the simulator can come back on the same port, which the controller already uses;
    // exportEnvironment is not called again.
    const quint16 port = sim.port();

    QElapsedTimer away;
    // The 20 s away window counts from the stop, so it includes the time the ping itself takes.
    away.start();
    sim.stop();
    QSignalSpy finished(zova, &Zova::testFinished);
    QVERIFY(!zova->enqueueTestRequest("TST_UDPPING", QStringLiteral("127.0.0.1 %1").arg(reflector.echoPort()),
                                      "outbox", QJsonObject(), 1)
                 .isNull());
    QVERIFY(finished.wait(30000));
    // The first argument of testFinished is the result key, which is also the path segment the
    // post goes to.
    QCOMPARE(finished.first().first().toString(), QStringLiteral("udpping"));
    QTRY_COMPARE_WITH_TIMEOUT(zova->resultPoster()->unsentCount(), 1, 10000);

    // Exchanges while the cloud is away change nothing.
    while (!away.hasExpired(20000)) {
        zova->clientAPIHealthCheck();
        QTest::qWait(500);
    }
    // Health checks against a stopped cloud fail, and the one stored result must stay stored.
    QCOMPARE(zova->resultPoster()->unsentCount(), 1);

    QVERIFY2(sim.start(port), qPrintable(sim.errorString()));
    QVERIFY2(exchangeUntil(
                 zova, [&]() { return acceptedCount(resultPosts(sim.log(), "udpping")) >= 1; }, 15000),
             qPrintable(summary(resultPosts(sim.log(), "udpping"))));
    QTRY_COMPARE_WITH_TIMEOUT(zova->resultPoster()->unsentCount(), 0, 5000);
    const QList<QJsonObject> posts = resultPosts(sim.log(), "udpping");
    QVERIFY2(posts.size() == 1, qPrintable(summary(posts)));
    const QJsonObject envelope = CloudSim::bodyJson(posts.first()).object();
    // "outbox" is the note passed to enqueueTestRequest above, carried into the posted envelope.
    QCOMPARE(envelope.value("test_note").toString(), QStringLiteral("outbox"));
    QVERIFY(envelope.contains("test_stats"));
}

void TestResultOutbox::nothingSentWhileHibernating()
{
    Zova* zova = makeZova();
    QVERIFY(zova);
    // While suspended, postResult stores the result without posting.
    zova->suspend();
    QVERIFY(zova->isHibernating());

    const QJsonObject envelope{{"test_code", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                               {"timestamp", "2026-12-13T03:00:00Z"}};
    QVERIFY(zova->postResult("tcp", envelope, {}));
    QCOMPARE(zova->resultPoster()->unsentCount(), 1);
    // The cloud answers, but nothing is sent while hibernating.
    for (int i = 0; i < 3; ++i) {
        zova->clientAPIHealthCheck();
        QTest::qWait(300);
    }
    QVERIFY2(resultPosts(sim.log(), "tcp").isEmpty(), qPrintable(summary(resultPosts(sim.log(), "tcp"))));
    QCOMPARE(zova->resultPoster()->unsentCount(), 1);

    // Waking up sends a health check; its answer lets the outbox go.
    zova->resume();
    QVERIFY(!zova->isHibernating());
    QTRY_COMPARE_WITH_TIMEOUT(acceptedCount(resultPosts(sim.log(), "tcp")), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(zova->resultPoster()->unsentCount(), 0, 5000);
    // The posted body equals the envelope handed to postResult, so no field is added on the way
    // out.
    QCOMPARE(CloudSim::bodyJson(resultPosts(sim.log(), "tcp").first()).object(), envelope);
}

void TestResultOutbox::paceAndOrder()
{
    // Twelve results kept while hibernating, then a new controller on the same folder (a restart):
    // they go out oldest first, five per successful exchange.
    QStringList codes;
    {
        // Even indices post to dns and odd ones to tcp, so order is checked across keys, not
        // within one.
        Zova* before = makeZova();
        QVERIFY(before);
        before->suspend();
        for (int i = 0; i < 12; ++i) {
            codes.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
            QVERIFY(before->postResult(i % 2 ? "tcp" : "dns",
                                       QJsonObject{{"test_code", codes.last()}, {"n", i}}, {}));
        }
        QCOMPARE(before->resultPoster()->unsentCount(), 12);
    }
    // Replaces and destroys before; the new controller reads the same settings and outbox folder.
    Zova* zova = makeZova();
    QVERIFY(zova);
    QCOMPARE(zova->resultPoster()->unsentCount(), 12);
    // Only the tcp log is checked here; the dns key is not.
    QVERIFY(resultPosts(sim.log(), "tcp").isEmpty());

    zova->clientAPIHealthCheck();
    // One successful exchange releases one batch: with a batch of five, 12 stored become 7.
    QTRY_COMPARE_WITH_TIMEOUT(zova->resultPoster()->unsentCount(), 12 - ResultPoster::batchSize, 10000);
    // A further second with no exchange must release nothing, showing the pace is tied to
    // exchanges rather than a timer.
    QTest::qWait(1000);
    QCOMPARE(zova->resultPoster()->unsentCount(), 12 - ResultPoster::batchSize);
    // The remaining 7 go as 5 then 2, each needing another poll.
    QVERIFY(exchangeUntil(
        zova, [&]() { return zova->resultPoster()->unsentCount() == 0; }, 10000));

    QStringList arrived;
    for (const QJsonValue& v : sim.log()) {
        const QJsonObject e = v.toObject();
        // Collects every accepted POST in log order, over both keys, to compare with creation
        // order.
        if (e.value("method").toString() == "POST" && e.value("status").toInt() == 200)
            arrived.append(CloudSim::bodyJson(e).object().value("test_code").toString());
    }
    QCOMPARE(arrived, codes);
    QVERIFY(jsonFiles(outboxDir).isEmpty());
}

void TestResultOutbox::agentKilledWithThreeUnsent()
{
    // The real agent on the lab's fixed port: its kill-switch and cloud URLs point there.
    CloudSim lab;
    QVERIFY2(lab.start(18080), qPrintable(lab.errorString()));
    QProcessEnvironment env = lab.agentEnvironment();
    // HOME and the XDG folders point into the temporary folder so the agent's settings and outbox
    // land there and nothing outside it is touched.
    env.insert("HOME", dir->filePath("home"));
    env.insert("XDG_CONFIG_HOME", dir->filePath("home/config"));
    env.insert("XDG_DATA_HOME", dir->filePath("home/data"));
    const QString labOutbox = dir->filePath("home/data/CalvexInc/Ovra Network Test/outbox");
    QVERIFY(QDir().mkpath(dir->filePath("home/config/CalvexInc")));
    {
        QFile conf(dir->filePath("home/config/CalvexInc/Ovra Network Test.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // The agent reads this file from its config folder; verbose output feeds the log shown on
        // failure.
        conf.write("[General]\nverbose=true\n");
    }
    const auto startAgent = [&](QProcess& agent) {
        agent.setProcessEnvironment(env);
        agent.setWorkingDirectory(dir->path());
        agent.setProcessChannelMode(QProcess::MergedChannels);
        // Both agent runs append to the same log file.
        agent.setStandardOutputFile(dir->filePath("agent.log"), QIODevice::Append);
        agent.start(QStringLiteral(OVRA_BIN_DIR "/zova"), {"-d"});
        return agent.waitForStarted(5000);
    };
    const auto agentLog = [&]() {
        QFile f(dir->filePath("agent.log"));
        // Only the last 3000 characters go into the failure message.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).right(3000) : QString();
    };

    // With no count every tcp post is refused for as long as the first agent runs.
    QVERIFY(lab.setBehaviour(QJsonObject{{"match", "/viredudo/tcp/"}, {"status", 503}}));
    for (int i = 0; i < 3; ++i)
        lab.queueRequest(
            QJsonObject{{"id", QStringLiteral("kill-%1").arg(i)},
                        {"request", "TST_TCP"},
                        {"arguments", QStringLiteral("127.0.0.1 %1").arg(listener.serverPort())}});
    QProcess first;
    QVERIFY(startAgent(first));
    // The first poll comes one control-channel interval (30 s) after waking up.
    QTRY_VERIFY2_WITH_TIMEOUT(resultPosts(lab.log(), "tcp").size() >= 3 && jsonFiles(labOutbox).size() == 3,
                              qPrintable(summary(resultPosts(lab.log(), "tcp")) + "\n" + agentLog()), 60000);
    // kill ends the agent at once with no shutdown path, so only what is already on disk can
    // survive.
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    QSet<QString> refused;
    for (const QJsonObject& e : resultPosts(lab.log(), "tcp")) {
        QCOMPARE(e.value("status").toInt(), 503);
        // Retries repeat the same body, so the set collapses them; three distinct bodies mean
        // three distinct results.
        refused.insert(e.value("body").toString());
    }
    QCOMPARE(refused.size(), 3);

    QVERIFY(lab.setBehaviour(QJsonObject()));
    // Clearing the log makes the checks below see only the second agent's posts.
    QVERIFY(lab.clearLog());
    QProcess second;
    QVERIFY(startAgent(second));
    QTRY_VERIFY2_WITH_TIMEOUT(acceptedCount(resultPosts(lab.log(), "tcp")) >= 3 &&
                                  jsonFiles(labOutbox).isEmpty(),
                              qPrintable(summary(resultPosts(lab.log(), "tcp")) + "\n" + agentLog()), 30000);
    // terminate asks for a normal exit, unlike the kill of the first run.
    second.terminate();
    QVERIFY(second.waitForFinished(5000));
    QSet<QString> accepted;
    for (const QJsonObject& e : resultPosts(lab.log(), "tcp")) {
        QCOMPARE(e.value("status").toInt(), 200);
        accepted.insert(e.value("body").toString());
    }
    // The accepted bodies must equal the refused ones, proving the stored bodies are sent
    // unchanged after the restart.
    QCOMPARE(accepted, refused);
    // Exactly three posts means each stored result went out once, with no failed attempt and no
    // duplicate.
    QCOMPARE(resultPosts(lab.log(), "tcp").size(), 3);
}

QTEST_GUILESS_MAIN(TestResultOutbox)
#include "tst_resultoutbox.moc"
