// The Client API plumbing against the real cloud simulator over loopback: base URLs from the
// environment, status codes on every failure path, one offer of credentials per request,
// silence while hibernating, and a cap on what a reply may make us buffer.

#include "core/deployment.h"
#include "support/cloudsim.h"
#include "support/cloudzova.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Turns each clientAPIStatusChanged emission into "up|text" or "down|text" (argument 0 as a bool,
// argument 1 as text) so rows can compare by prefix.
QStringList statusTexts(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& s : spy)
        out.append(QStringLiteral("%1|%2").arg(s.at(0).toBool() ? "up" : "down", s.at(1).toString()));
    return out;
}

// Binds a free ephemeral port and releases it again, leaving a port with no listener so
// connections to it are refused.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Matches on the path suffix only, so the health request is found whatever base URL it was sent
// under.
bool isHealth(const QJsonObject& e)
{
    return e.value(QLatin1String("path")).toString().endsWith(QLatin1String("health"));
}
} // namespace

class TstClientApi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void defaultBases();
    void statusCodes_data();
    void statusCodes();
    void credentialsOfferedOncePerRequest_data();
    void credentialsOfferedOncePerRequest();
    void hibernationSilencesStatus_data();
    void hibernationSilencesStatus();
    void environmentIsReadEveryTime();
    void fetchErrorStatusText();
    void stalledAnswerTimesOut();
    void initPreparesTheCloudClient();

private:
    std::unique_ptr<Zova> makeZova();
    CloudSim sim;
    QTemporaryDir dir;
    int instance = 0;
};

// One simulator on a free port serves every test function in this class.
void TstClientApi::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(sim.start(0), qPrintable(sim.errorString()));
}

// Runs before every test function, so each starts from the simulator's exported environment with
// no behaviour rule and an empty request log.
void TstClientApi::init()
{
    sim.exportEnvironment();
    QVERIFY(sim.setBehaviour(QJsonObject()));
    QVERIFY(sim.clearLog());
}

std::unique_ptr<Zova> TstClientApi::makeZova()
{
    // ++instance gives every Zova a fresh file (s1.ini, s2.ini, …); the heap settings are
    // reparented to the Zova so they are deleted with it.
    auto* settings =
        new QSettings(dir.filePath(QStringLiteral("s%1.ini").arg(++instance)), QSettings::IniFormat);
    auto zova = std::make_unique<Zova>(settings);
    settings->setParent(zova.get());
    CloudOnly::init(*zova);
    return zova;
}

// With the variables unset, all three bases fall back to the Deployment root: the API base adds
// "viredudo/v2/", while the other two share "viredudo/".
void TstClientApi::defaultBases()
{
    const QByteArray saved = qgetenv("VIREDUDO_API_URL");
    qunsetenv("VIREDUDO_API_URL");
    qunsetenv("VIREDUDO_RESULT_INGESTER_URL");
    qunsetenv("VIREDUDO_SYSCODE_HASHMAP_URL");
    const QString root = QLatin1String(Deployment::cloudApiRoot);
    QCOMPARE(CloudClient::apiBaseUrl(), root + QStringLiteral("viredudo/v2/"));
    QCOMPARE(CloudClient::resultIngesterBaseUrl(), root + QStringLiteral("viredudo/"));
    QCOMPARE(CloudClient::sysCodeHashmapBaseUrl(), root + QStringLiteral("viredudo/"));
    // Setting only the hashmap variable changes only that base, and the value is picked up on the
    // next call.
    qputenv("VIREDUDO_SYSCODE_HASHMAP_URL", "http://127.0.0.1:1/map/");
    QCOMPARE(CloudClient::sysCodeHashmapBaseUrl(), QStringLiteral("http://127.0.0.1:1/map/"));
    QVERIFY(!saved.isEmpty());
}

void TstClientApi::statusCodes_data()
{
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<bool>("refused"); // point the API base at a closed port instead
    QTest::addColumn<QStringList>("expected");

    // Success produces a single "up|" with empty text; each failure produces two "down" statuses
    // in order, a 5xxx code followed by a 6xxx code, and the pairs differ by failure.
    QTest::newRow("answered") << QJsonObject() << false << QStringList{"up|"};
    QTest::newRow("connection refused")
        << QJsonObject() << true << QStringList{"down|Error 5001: ", "down|Error 6000: "};
    QTest::newRow("HTTP 500") << QJsonObject{{"status", 500}, {"match", "health"}} << false
                              << QStringList{"down|Error 5401: ", "down|Error 6500: "};
    QTest::newRow("HTTP 404") << QJsonObject{{"status", 404}, {"match", "health"}} << false
                              << QStringList{"down|Error 5203: ", "down|Error 6404: "};
    QTest::newRow("credentials refused") << QJsonObject{{"challenge", "always"}, {"match", "health"}} << false
                                         << QStringList{"down|Error 5204: ", "down|Error 6401: "};
    // A 10 MiB body must not be buffered whole; the client gives up with its own error pair.
    QTest::newRow("10 MB answer is cut off")
        << QJsonObject{{"body", "oversized"}, {"oversized_bytes", 10 * 1024 * 1024}, {"match", "health"}}
        << false << QStringList{"down|Error 5005: ", "down|Error 6200: "};
}

void TstClientApi::statusCodes()
{
    QFETCH(QJsonObject, behaviour);
    QFETCH(bool, refused);
    QFETCH(QStringList, expected);
    QVERIFY(sim.setBehaviour(behaviour));
    // Only the API base is pointed at the closed port; init() exports the simulator's environment
    // again before the next test.
    if (refused)
        qputenv("VIREDUDO_API_URL",
                QStringLiteral("http://127.0.0.1:%1/viredudo/v2/").arg(closedPort()).toUtf8());

    auto zova = makeZova();
    QSignalSpy status(zova.get(), &Zova::clientAPIStatusChanged);
    zova->clientAPIHealthCheck();
    // Waits until enough statuses have arrived, then 100 ms more, so an extra emission would still
    // be caught by the size check.
    QTRY_VERIFY_WITH_TIMEOUT(status.count() >= expected.size(), 10000);
    QTest::qWait(100);
    const QStringList seen = statusTexts(status);
    QVERIFY2(seen.size() == expected.size(), qPrintable(seen.join(QLatin1String(" ; "))));
    for (int i = 0; i < expected.size(); ++i) {
        // Prefix match, because the text after the code varies.
        QVERIFY2(seen.at(i).startsWith(expected.at(i)), qPrintable(seen.join(QLatin1String(" ; "))));
        // The text after the code is the library's error string.
        if (expected.at(i) != QLatin1String("up|"))
            QVERIFY2(seen.at(i).size() > expected.at(i).size(), qPrintable(seen.at(i)));
    }
    // In the refused row nothing reaches the simulator, so its log is not checked.
    if (!refused) {
        const QJsonArray health = sim.waitForLog(isHealth, 2000);
        QVERIFY(!health.isEmpty());
        QCOMPARE(health.first().toObject().value(QLatin1String("method")).toString(), QStringLiteral("GET"));
        QCOMPARE(health.first().toObject().value(QLatin1String("path")).toString(),
                 QStringLiteral("/viredudo/v2/health"));
    }
}

void TstClientApi::credentialsOfferedOncePerRequest_data()
{
    QTest::addColumn<QString>("challenge");
    QTest::addColumn<int>("lastStatus");
    QTest::newRow("accepted") << "normal" << 200;
    QTest::newRow("challenged again") << "always" << 401;
}

void TstClientApi::credentialsOfferedOncePerRequest()
{
    QFETCH(QString, challenge);
    QFETCH(int, lastStatus);
    QVERIFY(sim.setBehaviour(QJsonObject{{"challenge", challenge}, {"match", "health"}}));
    auto zova = makeZova();
    QSignalSpy status(zova.get(), &Zova::clientAPIStatusChanged);
    zova->clientAPIHealthCheck();
    // In the "normal" row a single status is enough; in the "always" row the agent reports two
    // down statuses.
    QTRY_VERIFY_WITH_TIMEOUT(!status.isEmpty() && (lastStatus == 200 || status.count() == 2), 10000);
    // The pause lets any extra credential offer reach the simulator log before it is counted.
    QTest::qWait(300);

    const QJsonArray health = sim.waitForLog(isHealth, 2000);
    QStringList summary;
    for (const QJsonValue& v : health) {
        const QJsonObject e = v.toObject();
        summary.append(QStringLiteral("%1 auth=%2")
                           .arg(e.value(QLatin1String("status")).toInt())
                           .arg(e.value(QLatin1String("headers"))
                                    .toObject()
                                    .value(QLatin1String("authorization"))
                                    .toString()));
    }
    // Exactly two requests in both rows: an unauthenticated one answered with 401, then one with
    // credentials; a second offer after another 401 would make three.
    QVERIFY2(health.size() == 2, qPrintable(summary.join(QLatin1String(" ; "))));
    const QJsonObject first = health.at(0).toObject();
    const QJsonObject second = health.at(1).toObject();
    QCOMPARE(first.value(QLatin1String("status")).toInt(), 401);
    QVERIFY(!first.value(QLatin1String("headers")).toObject().contains(QLatin1String("authorization")));
    QCOMPARE(
        second.value(QLatin1String("headers")).toObject().value(QLatin1String("authorization")).toString(),
        QStringLiteral("Basic ") +
            QString::fromLatin1(QByteArray("vyk:Tk1wZ2VkZ2ZrN2JxcjRzaHc5eTJjdXBh").toBase64()));
    QCOMPARE(second.value(QLatin1String("status")).toInt(), lastStatus);
    // The content type is checked on the authenticated health request.
    QCOMPARE(
        second.value(QLatin1String("headers")).toObject().value(QLatin1String("content-type")).toString(),
        QStringLiteral("application/json"));
}

void TstClientApi::hibernationSilencesStatus_data()
{
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::newRow("success") << QJsonObject();
    QTest::newRow("HTTP 500") << QJsonObject{{"status", 500}, {"match", "health"}};
}

void TstClientApi::hibernationSilencesStatus()
{
    QFETCH(QJsonObject, behaviour);
    QVERIFY(sim.setBehaviour(behaviour));
    auto zova = makeZova();
    // Suspended before the check: the request still goes out, but no status may be emitted.
    zova->suspend();
    QSignalSpy status(zova.get(), &Zova::clientAPIStatusChanged);
    zova->clientAPIHealthCheck();
    // Skips the 401 challenge leg and waits for the answered request, so any status would have
    // been emitted by the time of the check.
    QVERIFY(
        !sim.waitForLog([](const QJsonObject& e) { return isHealth(e) && e.value("status").toInt() != 401; },
                        5000)
             .isEmpty());
    QTest::qWait(300);
    QVERIFY2(status.isEmpty(), qPrintable(statusTexts(status).join(QLatin1String(" ; "))));
}

void TstClientApi::environmentIsReadEveryTime()
{
    auto zova = makeZova();
    // No trailing slash: the path is glued on as it is.
    qputenv("VIREDUDO_API_URL", (sim.root().toString() + QStringLiteral("viredudo/v2")).toUtf8());
    zova->clientAPIHealthCheck();
    // The logged path "/viredudo/v2health" shows plain string concatenation of base and path.
    QVERIFY(
        !sim.waitForLog(
                [](const QJsonObject& e) { return e.value("path").toString() == "/viredudo/v2health"; }, 5000)
             .isEmpty());
    qputenv("VIREDUDO_API_URL", (sim.root().toString() + QStringLiteral("elsewhere/")).toUtf8());
    zova->clientAPIHealthCheck();
    QVERIFY(
        !sim.waitForLog(
                [](const QJsonObject& e) { return e.value("path").toString() == "/elsewhere/health"; }, 5000)
             .isEmpty());
}

void TstClientApi::fetchErrorStatusText()
{
    // Only paths containing "/requests" fail, so just the control-channel poll gets the 500.
    QVERIFY(sim.setBehaviour(QJsonObject{{"status", 500}, {"match", "/requests"}}));
    auto zova = makeZova();
    QSignalSpy status(zova.get(), &Zova::clientAPIStatusChanged);
    QSignalSpy processed(zova.get(), &Zova::commandRequestsProcessed);
    zova->checkControlChannelForNewRequests();
    // commandRequestsProcessed is emitted once even though the fetch failed.
    QTRY_COMPARE_WITH_TIMEOUT(processed.count(), 1, 10000);
    const QStringList seen = statusTexts(status);
    // A poll that fails with 500 reports the same code pair as the health check in the "HTTP 500"
    // row of statusCodes.
    QVERIFY2(seen.size() == 2 && seen.at(0).startsWith(QLatin1String("down|Error 5401: ")) &&
                 seen.at(1).startsWith(QLatin1String("down|Error 6500: ")),
             qPrintable(seen.join(QLatin1String(" ; "))));
    QVERIFY(!sim.waitForLog(
                    [](const QJsonObject& e) {
                        // The poll path includes the probe's system code from CloudOnly.
                        return e.value("path").toString() ==
                               QStringLiteral("/viredudo/v2/probes/%1/requests").arg(CloudOnly::systemCode);
                    },
                    2000)
                 .isEmpty());
}

void TstClientApi::stalledAnswerTimesOut()
{
    // The reply stalls for 20 s, much longer than the 500 ms time-out set below.
    QVERIFY(sim.setBehaviour(QJsonObject{{"stall_ms", 20000}, {"match", "health"}}));
    auto zova = makeZova();
    zova->setClientApiTimeout(500);
    QSignalSpy status(zova.get(), &Zova::clientAPIStatusChanged);
    QElapsedTimer clock;
    clock.start();
    zova->clientAPIHealthCheck();
    QTRY_COMPARE_WITH_TIMEOUT(status.count(), 2, 10000);
    const QStringList seen = statusTexts(status);
    // The first code is the same 5005 as for an oversized answer; the second is only checked to be
    // some 6xxx code.
    QVERIFY2(seen.at(0).startsWith(QLatin1String("down|Error 5005: ")) &&
                 seen.at(1).startsWith(QLatin1String("down|Error 6")),
             qPrintable(seen.join(QLatin1String(" ; "))));
    // Under 5 s shows the 500 ms time-out ended the request, not the 20 s stall.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void TstClientApi::initPreparesTheCloudClient()
{
    // Builds the Zova directly and calls its own init() instead of CloudOnly::init, to see what
    // init() sets up by itself.
    QSettings settings(dir.filePath(QStringLiteral("init.ini")), QSettings::IniFormat);
    Zova zova(&settings);
    QSignalSpy code(&zova, &Zova::systemCodeChanged);
    // init() generates a 36-character system code, stores it under "system_test_code" and emits
    // systemCodeChanged exactly once with that same value.
    QVERIFY(zova.init());
    QCOMPARE(code.count(), 1);
    const QString stored = settings.value(QStringLiteral("system_test_code")).toString();
    QCOMPARE(stored.size(), 36);
    QCOMPARE(code.first().first().toString(), stored);
    // The control channel has its interval but waits for the wake-up to start.
    QCOMPARE(zova.controlChannelCheckInterval(), 30000);
    QVERIFY(!zova.isControlChannelEnabled());
    // The access manager exists and answers challenges.
    zova.clientAPIHealthCheck();
    // A 200 on the health path shows the credential challenge was answered.
    QVERIFY(
        !sim.waitForLog([](const QJsonObject& e) { return isHealth(e) && e.value("status").toInt() == 200; },
                        5000)
             .isEmpty());
}

QTEST_GUILESS_MAIN(TstClientApi)
#include "tst_clientapi.moc"
