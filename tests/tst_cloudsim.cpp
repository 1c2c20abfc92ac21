// The cloud simulator itself, over real HTTP on loopback.
#include "support/cloudsim.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {
// Exercises the CloudSim helper over loopback HTTP. init() starts a fresh simulator for each test
// on an ephemeral port. Tests then talk to it in one of two ways: through QNetworkAccessManager
// via send(), which answers Basic challenges the way the agent does, or through a bare socket via
// rawExchange() for byte-level framing cases. Outcomes are checked against the returned status and
// against the simulator's request log, read with log(), waitForLog() and waitForRequest().
// Behaviours, queued command requests, targets and kill switches are installed through the
// CloudSim API before requests go out, and the last tests launch the simulator executable as a
// separate process.
const QString kUser = QStringLiteral("vyk");
// Paired with kUser when send() answers a challenge with Creds::Right, and base64-encoded into the
// hand-written Authorization headers in keepAliveAndPipelining; the tests expect the simulator to
// accept this pair and no other.
const QString kPassword = QStringLiteral("Tk8aE7FfS8SkD5GxpnSliMt1mNTrqJOt");
// Probe identifier placed in the request-queue, execution-state and kill-switch paths and in the
// auto-update query string.
const QString kProbe = QStringLiteral("0b7a2c1e-5d4f-4a3b-9c8d-7e6f5a4b3c2d");

// None offers no credentials, Right offers kUser with kPassword, Wrong offers kUser with the
// password "x"; data rows carry it as int and convert back with Creds(int).
enum class Creds { None, Right, Wrong };

// Outcome of one send() call, copied out of the reply after it finished or was aborted.
struct Exchange
{
    // Stays 0 when no HTTP status line arrived, as with a dropped connection or an aborted reply.
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray wwwAuthenticate;
    // Counts every authenticationRequired emission for the request, including the ones
    // deliberately left unanswered.
    int challenges = 0;
    qint64 elapsedMs = 0;
    // True when the guard timer ended the wait before the reply reported finished.
    bool timedOut = false;

    // One-line summary for failure messages; the body is cut to its first 200 bytes so a 10 MiB
    // reply does not flood the test output.
    QString describe() const
    {
        return QStringLiteral("status %1, error %2, %3 challenge(s), %4 ms, body %5")
            .arg(status)
            .arg(int(error))
            .arg(challenges)
            .arg(elapsedMs)
            .arg(QString::fromUtf8(body.left(200)));
    }
};

// One request the way the agent issues it: credentials offered at most once per reply.
Exchange send(QNetworkAccessManager& nam, const QByteArray& method, const QString& url, Creds creds,
              const QByteArray& body = QByteArray(), int timeoutMs = 20000)
{
    Exchange out;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The transfer time-out lets Qt abort a stalled transfer by itself; the guard timer below, set
    // 5 s longer, is only a backstop for a reply that never emits finished.
    request.setTransferTimeout(timeoutMs);
    QElapsedTimer clock;
    clock.start();
    // The handler is connected after the request is issued; this still catches the first challenge
    // because reply signals are delivered from the event loop, which first runs at loop.exec().
    QNetworkReply* reply = nam.sendCustomRequest(request, method, body);
    // Connected to the manager, so it would see challenges for any reply of this manager; the
    // disconnect after the wait stops handlers from piling up when callers reuse one manager. The
    // credentialsSent property limits each reply to a single answer. Example with Creds::Wrong:
    // the first challenge is answered with "x", the server answers 401 again, and the second
    // challenge is ignored, so Qt delivers status 401 with challenges 2 and a log of [401, 401].
    const auto auth =
        QObject::connect(&nam, &QNetworkAccessManager::authenticationRequired,
                         [&out, creds](QNetworkReply* r, QAuthenticator* a) {
                             ++out.challenges;
                             // Leaving the authenticator empty makes Qt give up and deliver the
                             // 401 to the caller instead of retrying.
                             if (creds == Creds::None || r->property("credentialsSent").isValid())
                                 return;
                             a->setUser(kUser);
                             a->setPassword(creds == Creds::Right ? kPassword : QStringLiteral("x"));
                             r->setProperty("credentialsSent", true);
                         });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(timeoutMs + 5000);
    // A reply that is already finished would never emit finished again, so without this check the
    // loop would sit until the guard fired.
    if (!reply->isFinished())
        loop.exec();
    QObject::disconnect(auth);
    // On a time-out the reply is aborted before its attributes are read, so status typically stays
    // 0 and error reports the abort.
    out.timedOut = !reply->isFinished();
    if (out.timedOut)
        reply->abort();
    out.elapsedMs = clock.elapsed();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.error = reply->error();
    out.body = reply->readAll();
    out.wwwAuthenticate = reply->rawHeader("WWW-Authenticate");
    // The caller of sendCustomRequest owns the reply; it is freed here once every field has been
    // copied into out.
    delete reply;
    return out;
}

// Minimal command-request object; queueRequest() is expected to fill in id, period, type, state
// and end date, as commandRequestsServedAndConsumed checks.
QJsonObject item(const QString& request, const QString& arguments)
{
    return QJsonObject{{"request", request}, {"arguments", arguments}};
}

// Writes raw bytes on one connection (optionally in pieces) and collects the answer until close or time-out.
QByteArray rawExchange(quint16 port, const QList<QByteArray>& pieces, int timeoutMs = 5000)
{
    QTcpSocket socket;
    // Returns an empty array when no connection is made within the time-out, which makes every
    // status assertion of the caller fail.
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return QByteArray();
    // Each piece gets its own write, flush and 30 ms pause, so the server most likely sees it in a
    // separate read and must join request heads and bodies split across reads. Once the server has
    // closed the socket, the flush wait is skipped.
    for (const QByteArray& piece : pieces) {
        socket.write(piece);
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(timeoutMs);
        QTest::qWait(30);
    }
    QByteArray answer;
    QDeadlineTimer deadline(timeoutMs);
    // Reading ends when the server closes the connection, when the deadline expires, or through
    // the early exit below.
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        // Each wait lasts at most 200 ms and at least 1 ms, so the deadline is rechecked often.
        // Example: with 50 ms left it waits 50 ms; with 0 left qMax still gives 1 ms rather than
        // an invalid 0 or negative wait.
        if (socket.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(200, deadline.remainingTime())))))
            answer += socket.readAll();
        else if (answer.count("HTTP/1.1 ") >= pieces.join().count("HTTP/1.1\r\n") && !answer.isEmpty())
            break;
    }
    // Picks up bytes that arrived together with the close.
    return answer + socket.readAll();
}
} // namespace

// QtTest runs init() and cleanup() around every test function and every data row, so no row sees
// another row's log, queue or behaviour.
class TestCloudSim : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void authentication_data();
    void authentication();
    void commandRequestsServedAndConsumed();
    void uploadsRecorded();
    void killSwitch();
    void behaviour_data();
    void behaviour();
    void invalidBehaviourRefused_data();
    void invalidBehaviourRefused();
    void keepAliveAndPipelining();
    void oversizedRequests_data();
    void oversizedRequests();
    void oversizedUploadThroughAccessManager();
    void largeCannedReply();
    void timeouts();
    void commandLine_data();
    void commandLine();
    void listensOnLabAddresses_data();
    void listensOnLabAddresses();

private:
    // Owned by the test object: created in init(), deleted and reset in cleanup().
    CloudSim* sim = nullptr;
};

void TestCloudSim::init()
{
    sim = new CloudSim;
    // Port 0 asks for an ephemeral port; a failed start aborts the test with the simulator's error
    // text.
    QVERIFY2(sim->start(0), qPrintable(sim->errorString()));
}

void TestCloudSim::cleanup()
{
    delete sim;
    sim = nullptr;
}

void TestCloudSim::authentication_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("creds");
    QTest::addColumn<int>("finalStatus");
    // The expected status of every logged round trip, in order, for the single send() call.
    QTest::addColumn<QList<int>>("loggedStatuses");

    // Qt first sends without credentials, receives the 401 challenge and then retries with them,
    // so a served request logs two entries.
    const QList<int> challengedThenServed{401, 200};
    QTest::newRow("health, no answer")
        << QByteArray("GET") << "viredudo/v2/health" << int(Creds::None) << 401 << QList<int>{401};
    QTest::newRow("health, credentials")
        << QByteArray("GET") << "viredudo/v2/health" << int(Creds::Right) << 200 << challengedThenServed;
    QTest::newRow("health, wrong password")
        << QByteArray("GET") << "viredudo/v2/health" << int(Creds::Wrong) << 401 << QList<int>{401, 401};
    QTest::newRow("targets, credentials")
        << QByteArray("GET") << "viredudo/v2/targets" << int(Creds::Right) << 200 << challengedThenServed;
    // A kill switch that was never engaged answers 404 even to an authorised retry.
    QTest::newRow("kill switch, credentials")
        << QByteArray("GET") << "vykkillswitch/killall" << int(Creds::Right) << 404 << QList<int>{401, 404};
    // The prequalification route is served without credentials, so there is no challenge and only
    // one log entry.
    QTest::newRow("prequalification is open") << QByteArray("POST") << "viredudo/prequal/v1/probes/c/prequals"
                                              << int(Creds::None) << 201 << QList<int>{201};
}

void TestCloudSim::authentication()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, creds);
    QFETCH(int, finalStatus);
    QFETCH(QList<int>, loggedStatuses);

    QNetworkAccessManager nam;
    const Exchange x = send(nam, method, sim->root().toString() + path, Creds(creds));
    QVERIFY2(x.status == finalStatus, qPrintable(x.describe()));
    // Only rows that end in 401 check the exact challenge header.
    if (finalStatus == 401)
        QCOMPARE(x.wwwAuthenticate, QByteArray("Basic realm=\"viredudo\""));

    const QJsonArray entries = sim->log();
    QList<int> statuses;
    for (const QJsonValue& v : entries)
        statuses.append(v.toObject().value("status").toInt());
    QVERIFY2(statuses == loggedStatuses,
             qPrintable(QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))));
    // The last entry is the authorised retry, or the only request; the row's path is relative to
    // root(), so the log shows it with one leading slash.
    const QJsonObject last = entries.last().toObject();
    QCOMPARE(last.value("path").toString(), "/" + path);
    QCOMPARE(last.value("method").toString(), QString::fromLatin1(method));
    // Only Right is logged as authorised; both None and Wrong appear unauthorised.
    QCOMPARE(last.value("authorized").toBool(), creds == int(Creds::Right));
    QVERIFY(!last.value("time").toString().isEmpty());
}

void TestCloudSim::commandRequestsServedAndConsumed()
{
    QNetworkAccessManager nam;
    // The returned object is the completed item exactly as the fetch serves it, compared whole
    // below.
    const QJsonObject once = sim->queueRequest(item("TST_TCP", "127.0.0.1 80"));
    QVERIFY2(!once.value("id").toString().isEmpty() && once.value("period").toInt() == 0 &&
                 once.value("requestType").toString() == "IMMEDIATE" &&
                 once.value("executionState").toString() == "REQUESTED" &&
                 QDateTime::fromString(once.value("dateEnd").toString(), Qt::ISODate).isValid(),
             qPrintable(QString::fromUtf8(QJsonDocument(once).toJson(QJsonDocument::Compact))));
    QJsonObject repeating = item("TST_UDPPING", "127.0.0.1 5061");
    repeating.insert("id", "rep-1");
    repeating.insert("requestType", "SCHEDULED");
    repeating.insert("period", 60);
    sim->queueRequest(repeating);
    // With false the object is queued as given, so it keeps only the two keys passed in.
    const QJsonObject raw = sim->queueRequest(QJsonObject{{"request", "TST_DNS"}, {"id", "raw-1"}}, false);
    QCOMPARE(raw.keys(), QStringList({"id", "request"}));

    const QString fetchUrl = sim->apiBase() + "probes/" + kProbe + "/requests";
    Exchange x = send(nam, "GET", fetchUrl, Creds::Right);
    QVERIFY2(x.status == 200, qPrintable(x.describe()));
    QJsonArray items = QJsonDocument::fromJson(x.body).object().value("items").toArray();
    // All three queued items are served, in queue order, so the first is the completed one-shot
    // item.
    QCOMPARE(items.size(), 3);
    QCOMPARE(items.at(0).toObject(), once);

    const QString ackBase = sim->apiBase() + "probes/" + kProbe + "/requests/";
    const QByteArray acknowledged = QJsonDocument(QJsonObject{{"executionState", "ACKNOWLEDGED"}}).toJson();
    // Acknowledging the one-shot item removes it from later fetches.
    x = send(nam, "PUT", ackBase + once.value("id").toString() + "/execution-state", Creds::Right,
             acknowledged);
    QVERIFY2(x.status == 200, qPrintable(x.describe()));
    // A PENDING state keeps the scheduled item queued, with its state updated.
    x = send(nam, "PUT", ackBase + "rep-1/execution-state", Creds::Right,
             QJsonDocument(QJsonObject{{"executionState", "PENDING"}}).toJson());
    QVERIFY2(x.status == 200, qPrintable(x.describe()));
    // DONE is refused with 400 and raw-1 stays queued, which is why the next fetch still holds two
    // items.
    x = send(nam, "PUT", ackBase + "raw-1/execution-state", Creds::Right, "{\"executionState\": \"DONE\"}");
    QVERIFY2(x.status == 400, qPrintable(x.describe()));

    x = send(nam, "GET", fetchUrl, Creds::Right);
    items = QJsonDocument::fromJson(x.body).object().value("items").toArray();
    QVERIFY2(items.size() == 2 && items.at(0).toObject().value("id").toString() == "rep-1" &&
                 items.at(0).toObject().value("executionState").toString() == "PENDING",
             qPrintable(QString::fromUtf8(x.body)));

    // Only the two accepted PUTs match; the refused one logged 400. Entries come back in log
    // order, so the acknowledgement is first.
    const QJsonArray puts = sim->waitForLog(
        [](const QJsonObject& e) {
            return e.value("method").toString() == "PUT" && e.value("status").toInt() == 200;
        },
        5000);
    QCOMPARE(puts.size(), 2);
    const QJsonObject ackBody =
        QJsonDocument::fromJson(puts.at(0).toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(ackBody.value("executionState").toString(), QStringLiteral("ACKNOWLEDGED"));
    // Logged header names are lower-case.
    QCOMPARE(puts.at(0).toObject().value("headers").toObject().value("content-type").toString(),
             QStringLiteral("application/json"));

    // An encoded slash is decoded before routing (like servers that refuse encoded slashes): no such
    // resource. The log keeps the target as sent.
    x = send(nam, "PUT", ackBase + "a%2Fb/execution-state", Creds::Right, acknowledged);
    QVERIFY2(x.status == 404, qPrintable(x.describe()));
    // The routed path shows the decoded a/b, while target keeps the raw request target.
    const QJsonArray encoded = sim->waitForLog(
        [](const QJsonObject& e) {
            return e.value("path").toString().endsWith("/requests/a/b/execution-state");
        },
        5000);
    QVERIFY(!encoded.isEmpty());
    QVERIFY2(encoded.last().toObject().value("target").toString().endsWith("/requests/a%2Fb/execution-state"),
             qPrintable(encoded.last().toObject().value("target").toString()));

    // After clearRequests() the fetch returns an empty items array, not an error.
    QVERIFY(sim->clearRequests());
    x = send(nam, "GET", fetchUrl, Creds::Right);
    QCOMPARE(QJsonDocument::fromJson(x.body).object().value("items").toArray().size(), 0);
}

void TestCloudSim::uploadsRecorded()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString recordPath = dir.filePath("record.jsonl");
    // The second start on the instance from init() adds --record; the end of the test expects
    // exactly one JSON object per line in that file for each log entry.
    QVERIFY2(sim->start(0, {"--record", recordPath}), qPrintable(sim->errorString()));
    // Replaces the target list served at the targets route, whose first item's name is checked
    // below.
    QVERIFY(sim->setTargets(QJsonArray{QJsonObject{{"name", "lab-a"}, {"ip", "127.0.0.1"}}}));

    QNetworkAccessManager nam;
    const QByteArray result = QJsonDocument(QJsonObject{{"test_code", "t-1"}, {"success", true}}).toJson();
    Exchange x = send(nam, "POST", sim->ingesterBase() + "udpping/", Creds::Right, result);
    QVERIFY2(x.status == 200, qPrintable(x.describe()));
    x = send(nam, "POST", sim->ingesterBase() + "syscodehashmap/", Creds::Right,
             "{\"system_test_code\": \"c\"}");
    QVERIFY2(x.status == 200, qPrintable(x.describe()));
    // A body that is not JSON is refused with 400 but still logged as an authorised POST, so two
    // udpping entries match further down.
    x = send(nam, "POST", sim->ingesterBase() + "udpping/", Creds::Right, "not json");
    QVERIFY2(x.status == 400, qPrintable(x.describe()));
    x = send(nam, "GET", sim->apiBase() + "targets", Creds::Right);
    QCOMPARE(QJsonDocument::fromJson(x.body)
                 .object()
                 .value("items")
                 .toArray()
                 .at(0)
                 .toObject()
                 .value("name")
                 .toString(),
             QStringLiteral("lab-a"));
    // The feed is expected to mention the currentVersion passed in its body.
    x = send(nam, "GET", sim->apiBase() + "auto-update.xml?currentVersion=2.7.3&systemCode=" + kProbe,
             Creds::Right);
    QVERIFY2(x.status == 200 && x.body.contains("2.7.3"), qPrintable(x.describe()));

    const QJsonArray posts = sim->waitForLog(
        [](const QJsonObject& e) {
            // Matches the accepted and the refused upload; the accepted one is first and carries
            // the posted JSON.
            return e.value("path").toString() == "/viredudo/udpping/" && e.value("authorized").toBool();
        },
        5000);
    QCOMPARE(posts.size(), 2);
    QCOMPARE(QJsonDocument::fromJson(posts.at(0).toObject().value("body").toString().toUtf8()).object(),
             QJsonDocument::fromJson(result).object());
    // waitForRequest matches on method and a path fragment; bodyJson parses the body recorded in
    // that entry.
    const QJsonObject mapping = sim->waitForRequest("POST", "/syscodehashmap/", 5000);
    QCOMPARE(CloudSim::bodyJson(mapping).object().value("system_test_code").toString(), QStringLiteral("c"));
    const QJsonObject feed = sim->waitForRequest("GET", "auto-update.xml", 5000);
    // The query string is logged apart from the path, without its leading "?".
    QCOMPARE(feed.value("query").toString(), "currentVersion=2.7.3&systemCode=" + kProbe);

    QFile file(recordPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // trimmed() drops the final newline so the split yields no empty last line that would
    // miscount.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), sim->log().size());
    for (const QByteArray& line : lines)
        QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
    // clearLog() empties the in-memory log checked right after.
    QVERIFY(sim->clearLog());
    QCOMPARE(sim->log().size(), 0);
}

void TestCloudSim::killSwitch()
{
    QNetworkAccessManager nam;
    // Each check is a full authorised exchange, challenge included; only the final status is kept.
    const auto status = [&](const QString& name) {
        return send(nam, "GET", sim->killSwitchBase() + name, Creds::Right).status;
    };
    QCOMPARE(status("killall"), 404);
    QCOMPARE(status(kProbe), 404);
    QVERIFY(sim->engageKillSwitch(kProbe));
    QCOMPARE(status(kProbe), 200);
    // Switches are independent: engaging the probe's switch leaves killall unengaged.
    QCOMPARE(status("killall"), 404);
    QVERIFY(sim->engageKillSwitch("killall"));
    QCOMPARE(status("killall"), 200);
    QVERIFY(sim->releaseKillSwitch("killall"));
    // After both releases every name answers 404 again.
    QVERIFY(sim->releaseKillSwitch(kProbe));
    QCOMPARE(status("killall"), 404);
    QCOMPARE(status(kProbe), 404);
}

void TestCloudSim::behaviour_data()
{
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("firstStatus");
    QTest::addColumn<int>("secondStatus");
    // check selects one extra assertion on the first exchange; an empty string means none.
    QTest::addColumn<QString>("check");

    const QString health = QStringLiteral("viredudo/v2/health");
    QTest::newRow("status 500") << QJsonObject{{"status", 500}} << health << 500 << 500 << "";
    // A 204 carries no body, and the second request on the same manager must still be answered.
    QTest::newRow("status 204 keeps the connection usable")
        << QJsonObject{{"status", 204}, {"match", "health"}} << health << 204 << 204 << "";
    // count 1 applies the behaviour to one matching request; the second gets the normal 200.
    QTest::newRow("status once") << QJsonObject{{"status", 503}, {"count", 1}} << health << 503 << 200 << "";
    // A match on "targets" leaves health requests unaffected.
    QTest::newRow("match elsewhere") << QJsonObject{{"status", 500}, {"match", "targets"}} << health << 200
                                     << 200 << "";
    QTest::newRow("match here") << QJsonObject{{"status", 500}, {"match", "health"}} << health << 500 << 500
                                << "";
    // With challenge always even correct credentials get 401.
    QTest::newRow("challenge always") << QJsonObject{{"challenge", "always"}} << health << 401 << 401 << "";
    // no-auth makes behaviour() send no credentials and expect zero challenges.
    QTest::newRow("challenge none") << QJsonObject{{"challenge", "none"}} << health << 200 << 200
                                    << "no-auth";
    QTest::newRow("malformed") << QJsonObject{{"body", "malformed"}} << "viredudo/v2/targets" << 200 << 200
                               << "malformed";
    // The oversized body must be exactly 10 MiB and still parse as one JSON object.
    QTest::newRow("oversized 10 MB") << QJsonObject{{"body", "oversized"}, {"match", "/requests"}}
                                     << "viredudo/v2/probes/c/requests" << 200 << 200 << "oversized";
    QTest::newRow("stall") << QJsonObject{{"stall_ms", 400}} << health << 200 << 200 << "stall";
    QTest::newRow("truncated") << QJsonObject{{"body", "truncated"}} << health << 200 << 200 << "truncated";
    QTest::newRow("custom content") << QJsonObject{{"content", "{\"id\": 42}"}}
                                    << "viredudo/prequal/v1/probes/c/prequals" << 201 << 201 << "content";
    // drop closes the connection without an answer: status 0 and RemoteHostClosedError.
    QTest::newRow("drop") << QJsonObject{{"drop", true}} << health << 0 << 0 << "";
    // An empty object must clear the earlier behaviour; behaviour() installs one first, so this
    // row proves the reset.
    QTest::newRow("reset") << QJsonObject{} << health << 200 << 200 << "";
}

void TestCloudSim::behaviour()
{
    QFETCH(QJsonObject, behaviour);
    QFETCH(QString, path);
    QFETCH(int, firstStatus);
    QFETCH(int, secondStatus);
    QFETCH(QString, check);

    // A behaviour that matches nothing is installed first, so every row also shows that the next
    // setBehaviour replaces it.
    QVERIFY(sim->setBehaviour(QJsonObject{{"status", 418}, {"match", "nothing-matches-this"}}));
    QVERIFY(sim->setBehaviour(behaviour));
    QNetworkAccessManager nam;
    // The prequalification route is used with POST and answers 201; every other path is fetched
    // with GET.
    const QByteArray method = path.endsWith("prequals") ? "POST" : "GET";
    const Creds creds = check == "no-auth" ? Creds::None : Creds::Right;
    const Exchange first = send(nam, method, sim->root().toString() + path, creds);
    // Only the first exchange is required not to time out; a stall must still be answered within
    // the transfer time-out.
    QVERIFY2(first.status == firstStatus && !first.timedOut, qPrintable(first.describe()));
    const Exchange second = send(nam, method, sim->root().toString() + path, creds);
    QVERIFY2(second.status == secondStatus, qPrintable(second.describe()));

    if (check == "malformed") {
        QJsonParseError error{};
        QJsonDocument::fromJson(first.body, &error);
        QVERIFY2(error.error != QJsonParseError::NoError, first.body.constData());
    } else if (check == "oversized") {
        // Exactly 10 * 1024 * 1024 = 10485760 bytes are expected.
        QCOMPARE(first.body.size(), 10 * 1024 * 1024);
        QVERIFY(QJsonDocument::fromJson(first.body).isObject());
    } else if (check == "truncated") {
        // Content-Length promised more than came before the close: an error, and no usable JSON.
        QVERIFY2(first.error != QNetworkReply::NoError, qPrintable(first.describe()));
        QVERIFY2(QJsonDocument::fromJson(first.body).isNull(), qPrintable(first.describe()));
    } else if (check == "stall") {
        // The elapsed time includes the full 400 ms stall before the answer.
        QVERIFY2(first.elapsedMs >= 400, qPrintable(first.describe()));
    } else if (check == "content") {
        QCOMPARE(QJsonDocument::fromJson(first.body).object().value("id").toInt(), 42);
    } else if (check == "no-auth") {
        QCOMPARE(first.challenges, 0);
    }
    if (firstStatus == 0)
        QVERIFY2(first.error == QNetworkReply::RemoteHostClosedError, qPrintable(first.describe()));
    if (firstStatus == 401 && behaviour.value("challenge").toString() == "always")
        QVERIFY2(first.challenges >= 1, qPrintable(first.describe()));
}

void TestCloudSim::invalidBehaviourRefused_data()
{
    // Each row breaks one rule: a misspelled key, status 99, a number too large for an integer, an
    // unknown body mode, a zero count, or a non-text match.
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::newRow("unknown key") << QJsonObject{{"stauts", 500}};
    QTest::newRow("status out of range") << QJsonObject{{"status", 99}};
    QTest::newRow("huge number") << QJsonObject{{"stall_ms", 1e300}};
    QTest::newRow("unknown body") << QJsonObject{{"body", "huge"}};
    QTest::newRow("zero count") << QJsonObject{{"status", 500}, {"count", 0}};
    QTest::newRow("match not text") << QJsonObject{{"status", 500}, {"match", 3}};
}

void TestCloudSim::invalidBehaviourRefused()
{
    QFETCH(QJsonObject, behaviour);
    // control() talks to the control route directly and returns its status and body, bypassing
    // setBehaviour's boolean result.
    const CloudSim::Reply r =
        sim->control("POST", "/_sim/behaviour", QJsonDocument(behaviour).toJson(QJsonDocument::Compact));
    QVERIFY2(r.status == 400, r.body.constData());
    // Nothing was installed: the cloud answers normally.
    QNetworkAccessManager nam;
    QCOMPARE(send(nam, "GET", sim->apiBase() + "health", Creds::Right).status, 200);
}

void TestCloudSim::keepAliveAndPipelining()
{
    QNetworkAccessManager nam;
    // One manager is reused for three sends, each a challenge plus an authorised retry.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(send(nam, "GET", sim->apiBase() + "targets", Creds::Right).status, 200);
    const QJsonArray entries = sim->log();
    // Every entry is expected to share one peer port, meaning all six round trips used a single
    // kept-alive TCP connection.
    QSet<int> ports;
    for (const QJsonValue& v : entries)
        ports.insert(v.toObject().value("peer_port").toInt());
    QVERIFY2(ports.size() == 1,
             qPrintable(QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))));

    const QByteArray auth =
        "Authorization: Basic " + QByteArray("vyk:" + kPassword.toLatin1()).toBase64() + "\r\n";
    const QByteArray health = "GET /viredudo/v2/health HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    // The extra spaces must survive: the logged body is compared byte for byte at the end.
    const QByteArray json = "{\"k\": \"v\"  }";
    const QByteArray post = "POST /viredudo/tcp/ HTTP/1.1\r\nHost: x\r\n" + auth +
                            "Content-Length: " + QByteArray::number(json.size()) +
                            "\r\nContent-Type: application/json\r\n\r\n" + json;
    // Connection: close makes the server close after the third answer, which ends the read in
    // rawExchange.
    const QByteArray last =
        "GET /vykkillswitch/killall HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n";
    // Two requests in one write, then one split inside its head and inside its body.
    const QByteArray answer =
        rawExchange(sim->port(), {health + post.left(40), post.mid(40, 100), post.mid(140) + last});
    const QList<QByteArray> statusLines = [&] {
        QList<QByteArray> out;
        for (const QByteArray& line : answer.split('\n'))
            if (line.startsWith("HTTP/1.1 "))
                out.append(line.trimmed());
        return out;
    }();
    // Exactly three status lines in request order; killall answers 404 because no switch is
    // engaged.
    QVERIFY2(statusLines ==
                 QList<QByteArray>({"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}),
             answer.constData());
    const QJsonArray posts = sim->waitForLog(
        [](const QJsonObject& e) { return e.value("path").toString() == "/viredudo/tcp/"; }, 5000);
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts.at(0).toObject().value("body").toString(), QString::fromUtf8(json));
}

void TestCloudSim::oversizedRequests_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("status");

    // A 2 MiB filler, sent as a body in one row and as one endless header value in another.
    const QByteArray big(2 * 1024 * 1024, 'a');
    QTest::newRow("body over the limit")
        << QList<QByteArray>{"POST /viredudo/tcp/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
                             big}
        << 413;
    // Only the announced length is sent, with no body bytes, so the refusal must come from the
    // head alone.
    QTest::newRow("announced length only")
        << QList<QByteArray>{"POST /viredudo/tcp/ HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n"}
        << 413;
    // The head never ends with a blank line, so the header-size limit must trigger instead of a
    // wait.
    QTest::newRow("endless head") << QList<QByteArray>{"GET /viredudo/v2/health HTTP/1.1\r\nX-Fill: " + big}
                                  << 431;
    QTest::newRow("garbage") << QList<QByteArray>{"HELLO\r\n\r\n"} << 400;
    // A chunked upload is refused with 501 as soon as the head arrives.
    QTest::newRow("chunked upload")
        << QList<QByteArray>{"POST /viredudo/tcp/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"}
        << 501;
}

void TestCloudSim::oversizedRequests()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, status);

    const QByteArray answer = rawExchange(sim->port(), pieces);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), answer.left(300).constData());
    // Every refusal also closes the connection.
    QVERIFY2(answer.contains("Connection: close"), answer.left(300).constData());
    QNetworkAccessManager nam;
    // A fresh connection afterwards must be served normally, so one bad client does not break the
    // server.
    const Exchange after = send(nam, "GET", sim->apiBase() + "health", Creds::Right);
    QVERIFY2(after.status == 200, qPrintable(after.describe()));
}

void TestCloudSim::oversizedUploadThroughAccessManager()
{
    QNetworkAccessManager nam;
    // A valid JSON object a little over 3 MiB, sent through the manager to an ingester route.
    const QByteArray big = "{\"padding\": \"" + QByteArray(3 * 1024 * 1024, 'a') + "\"}";
    const Exchange x = send(nam, "POST", sim->ingesterBase() + "bandwidth/", Creds::Right, big);
    QVERIFY2(x.status == 413, qPrintable(x.describe()));
    const QJsonArray rejected =
        sim->waitForLog([](const QJsonObject& e) { return e.value("status").toInt() == 413; }, 5000);
    QVERIFY(!rejected.isEmpty());
    // The refused entry records the full upload size in body_bytes.
    QCOMPARE(rejected.last().toObject().value("body_bytes").toInt(), big.size());
}

void TestCloudSim::largeCannedReply()
{
    // Control routes take bodies beyond the cloud routes' limit, e.g. a canned list of many requests.
    const QString content = "{\"items\": [], \"pad\": \"" + QString(3 * 1024 * 1024, 'p') + "\"}";
    // A canned body over 3 MiB is installed through the control route and served for paths
    // matching "/requests".
    QVERIFY(sim->setBehaviour(QJsonObject{{"content", content}, {"match", "/requests"}}));
    QNetworkAccessManager nam;
    const Exchange x = send(nam, "GET", sim->apiBase() + "probes/c/requests", Creds::Right);
    // The reply must be byte-identical to the canned text.
    QVERIFY2(x.status == 200 && x.body == content.toUtf8(), qPrintable(x.describe()));
}

void TestCloudSim::timeouts()
{
    // The test's own bounds of 3 s show that both 300 values are milliseconds.
    QVERIFY2(sim->start(0, {"--request-timeout", "300", "--idle-timeout", "300"}),
             qPrintable(sim->errorString()));

    QElapsedTimer clock;
    clock.start();
    // The head is never finished, so the request time-out answers 408, well within 3 s.
    const QByteArray partial = rawExchange(sim->port(), {"GET /viredudo/v2/health HTTP/1.1\r\nHost: x\r\n"});
    QVERIFY2(partial.startsWith("HTTP/1.1 408 "), partial.constData());
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));

    // A connection that sends nothing is closed by the idle time-out without any bytes being
    // written.
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, sim->port());
    QVERIFY(idle.waitForConnected(3000));
    clock.restart();
    QVERIFY2(idle.waitForDisconnected(3000), qPrintable(idle.errorString()));
    QCOMPARE(idle.readAll(), QByteArray());

    // A stall longer than the idle time-out is still answered.
    QVERIFY(sim->setBehaviour(QJsonObject{{"stall_ms", 800}, {"challenge", "none"}}));
    QNetworkAccessManager nam;
    // challenge none means no credentials are needed, so a single 800 ms round trip is measured.
    const Exchange stalled = send(nam, "GET", sim->apiBase() + "health", Creds::None);
    QVERIFY2(stalled.status == 200 && stalled.elapsedMs >= 800, qPrintable(stalled.describe()));
}

void TestCloudSim::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Expected substring of the combined stdout and stderr; exit code 0 is help, 2 a usage error,
    // 1 a failure after parsing.
    QTest::addColumn<QString>("output");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: ovra-cloudsim";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "ovra-cloudsim:";
    QTest::newRow("bad port") << QStringList{"--port", "70000"} << 2 << "invalid port";
    // Every listed address is off loopback, including both wildcards, and each must be refused.
    for (const char* address : {"0.0.0.0", "10.0.0.1", "192.168.1.10", "8.8.8.8", "::", "198.20.0.1"})
        QTest::newRow(address) << QStringList{"--listen", address} << 2 << "refusing to listen";
    QTest::newRow("help names TLS") << QStringList{"--help"} << 0 << "--tls-cert FILE";
    QTest::newRow("certificate without key")
        << QStringList{"--tls-cert", "/nonexistent/cert.pem"} << 2 << "--tls-cert and --tls-key go together";
    // Both files are named but cannot be read: a runtime failure with code 1 rather than a usage
    // error.
    QTest::newRow("unreadable certificate") << QStringList{"--port",     "0",
                                                           "--tls-cert", "/nonexistent/cert.pem",
                                                           "--tls-key",  "/nonexistent/key.pem"}
                                            << 1 << "ovra-cloudsim: cannot read /nonexistent/cert.pem";
}

void TestCloudSim::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcess p;
    // OVRA_BIN_DIR must be defined at build time as the directory that holds the simulator
    // executable.
    p.start(QStringLiteral(OVRA_BIN_DIR "/ovra-cloudsim"), arguments);
    QVERIFY(p.waitForFinished(5000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == exitCode, qPrintable(out));
    QVERIFY2(out.contains(output), qPrintable(out));
    // Usage errors must print exactly one line.
    if (exitCode == 2)
        QCOMPARE(out.trimmed().count('\n'), 0);
}

void TestCloudSim::listensOnLabAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("root");
    QTest::newRow("127.0.0.2") << "127.0.0.2"
                               << "http://127.0.0.2:";
    // localhost is announced as its resolved IPv4 address; IPv6 is shown in brackets.
    QTest::newRow("localhost") << "localhost"
                               << "http://127.0.0.1:";
    QTest::newRow("::1") << "::1"
                         << "http://[::1]:";
}

void TestCloudSim::listensOnLabAddresses()
{
    QFETCH(QString, address);
    QFETCH(QString, root);
    // A throwaway QTcpServer probes for IPv6 loopback; without it the row is skipped instead of
    // failing.
    if (address == "::1" && !QTcpServer().listen(QHostAddress::LocalHostIPv6))
        QSKIP("no IPv6 loopback on this machine");

    QProcess p;
    // Port 0 and --quiet are used, and the first output line is expected to announce the bound
    // address.
    p.start(QStringLiteral(OVRA_BIN_DIR "/ovra-cloudsim"), {"--listen", address, "--port", "0", "--quiet"});
    QVERIFY(p.waitForStarted(5000));
    QDeadlineTimer deadline(10000);
    // Polls in 200 ms steps until a whole line is available, the process exits, or 10 s pass.
    while (!p.canReadLine() && p.state() == QProcess::Running && !deadline.hasExpired())
        p.waitForReadyRead(200);
    const QString line = QString::fromUtf8(p.readLine());
    // The process is stopped and awaited so it does not outlive the test.
    p.terminate();
    p.waitForFinished(3000);
    QVERIFY2(line.startsWith("ovra-cloudsim listening on " + root), qPrintable(line));
}

// Runs the tests under a QCoreApplication; the moc include is needed because this Q_OBJECT class
// is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCloudSim)
#include "tst_cloudsim.moc"
