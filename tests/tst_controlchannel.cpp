// The control channel end to end: a real controller polls the real cloud simulator over loopback,
// runs real TCP tests against loopback listeners, acknowledges and uploads results; scheduled
// requests repeat, stop and are capped; bad input from the cloud is survived without wrong answers.

#include "nettests/tcp.h"
#include "support/cloudsim.h"
#include "support/cloudzova.h"
#include "support/fakekinds.h"
#include "support/tcppeers.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Warnings collected only while unusableReplyChangesNothing has captureWarnings installed around
// one fetch.
QStringList capturedWarnings;
QtMessageHandler previousHandler = nullptr;
// Calls previousHandler with no null check, so it is installed only right after
// qInstallMessageHandler has stored the earlier handler in previousHandler.
void captureWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg)
        capturedWarnings << message;
    previousHandler(type, context, message);
}

// The probe's path prefix, built from CloudOnly::systemCode. invalidItems uses it to spell the
// exact acknowledgement path it expects.
const QString probePath = QStringLiteral("/viredudo/v2/probes/%1/").arg(QLatin1String(CloudOnly::systemCode));

// UTC ISO text with a trailing Z, the form every date field below uses.
QString iso(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODate);
}

// A complete item as the Client API sends it.
QJsonObject item(const QString& id, const QString& request, const QString& arguments)
{
    // The window opened a minute ago and closes in an hour, so an immediate item is inside it.
    // Each call makes a fresh random testCode, so items share a test code only when one is copied,
    // as in stormOfDuplicates.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return QJsonObject{{"id", id},
                       {"testCode", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                       {"requestType", "IMMEDIATE"},
                       {"executionState", "REQUESTED"},
                       {"timestamp", iso(now)},
                       {"dateStart", iso(now.addSecs(-60))},
                       {"dateEnd", iso(now.addSecs(3600))},
                       {"request", request},
                       {"arguments", arguments},
                       {"period", 0}};
}

// A TST_TCP item of type SCHEDULED with the given period. The window still starts a minute ago and
// now ends windowSeconds from now, 3600 unless the caller passes a shorter value.
QJsonObject scheduled(const QString& id, const QString& arguments, int period, int windowSeconds = 3600)
{
    QJsonObject o = item(id, QStringLiteral("TST_TCP"), arguments);
    o.insert(QStringLiteral("requestType"), QStringLiteral("SCHEDULED"));
    o.insert(QStringLiteral("period"), period);
    o.insert(QStringLiteral("dateEnd"), iso(QDateTime::currentDateTimeUtc().addSecs(windowSeconds)));
    return o;
}

// A PUT the simulator accepted with 200, which is how acknowledgements appear in the log.
bool isPut(const QJsonObject& e)
{
    return e.value(QLatin1String("method")).toString() == QLatin1String("PUT") &&
           e.value(QLatin1String("status")).toInt() == 200;
}

// A result POST to the TCP result path that the simulator accepted with 200.
bool isResult(const QJsonObject& e)
{
    return e.value(QLatin1String("method")).toString() == QLatin1String("POST") &&
           e.value(QLatin1String("path")).toString() == QLatin1String("/viredudo/tcp/") &&
           e.value(QLatin1String("status")).toInt() == 200;
}

// "id:STATE" for every accepted acknowledgement, in order.
QStringList acks(const QJsonArray& log)
{
    QStringList out;
    // Captures the segment just before /execution-state. It is static, so it is compiled once for
    // all calls.
    static const QRegularExpression path(QStringLiteral("/requests/([^/]*)/execution-state$"));
    for (const QJsonValue& v : log) {
        const QJsonObject e = v.toObject();
        if (!isPut(e))
            continue;
        // The id is read from the logged path and the state from the PUT's JSON body. Entries that
        // are not accepted PUTs never reach this point.
        const QString id = path.match(e.value(QLatin1String("path")).toString()).captured(1);
        const QString state = QJsonDocument::fromJson(e.value(QLatin1String("body")).toString().toUtf8())
                                  .object()
                                  .value(QLatin1String("executionState"))
                                  .toString();
        out.append(id + QLatin1Char(':') + state);
    }
    return out;
}

// The parsed JSON bodies of accepted result posts, in log order.
QList<QJsonObject> results(const QJsonArray& log)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : log) {
        if (isResult(v.toObject()))
            out.append(QJsonDocument::fromJson(v.toObject().value(QLatin1String("body")).toString().toUtf8())
                           .object());
    }
    return out;
}
} // namespace

class TstControlChannel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void immediateResultEnvelope_data();
    void immediateResultEnvelope();
    void scheduledRepeatsUntilCancelled();
    void scheduledRemovedWhenNoLongerListed();
    void scheduledIntervalAndWindow();
    void eleventhRepeatingRequestNotScheduled();
    void invalidItems();
    void cancelledAndExpiredItems();
    void cancelledWhileRunning();
    void unusableReplyChangesNothing_data();
    void unusableReplyChangesNothing();
    void stormOfDuplicates();
    void stormOfDistinctRequests();
    void fetchAnsweredWhileHibernatingChangesNothing();
    void resultOfTestFinishedInsideItsLauncher();

private:
    Zova* makeZova();
    bool fetch(Zova* zova, int timeoutMs = 10000);
    int resultCount();
    // One simulator for the whole case, started once. init() clears it between tests.
    CloudSim sim;
    // Accepts and drops connections, so a TCP test aimed at its port succeeds.
    QTcpServer listener;
    // The port of a listener that was opened and closed right away, so connections to it are
    // refused while nothing else takes it.
    quint16 closedPort = 0;
    QTemporaryDir dir;
    // Owns the Zova that makeZova made. Resetting it deletes that Zova and, through parenting, its
    // settings.
    QScopedPointer<Zova> current;
    // Numbers the settings files, so each Zova starts from an empty file of its own.
    int instance = 0;
};

// Starts the simulator, exports its addresses once for every test, then opens the accepting
// listener and finds a closed port.
void TstControlChannel::initTestCase()
{
    registerOvraMetaTypes();
    QVERIFY(dir.isValid());
    QVERIFY2(sim.start(0), qPrintable(sim.errorString()));
    sim.exportEnvironment();
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    // Accept and drop every connection, so the accept queue never fills.
    connect(&listener, &QTcpServer::newConnection, this, [this]() {
        while (QTcpSocket* s = listener.nextPendingConnection()) {
            s->close();
            s->deleteLater();
        }
    });
    // Port 0 lets the system pick a free port. It is recorded, then closed again.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    closedPort = probe.serverPort();
    probe.close();
}

// The previous Zova is destroyed first. Then the queued requests, any behaviour override and the
// log are cleared, so each test sees only its own traffic.
void TstControlChannel::init()
{
    current.reset();
    QVERIFY(sim.clearRequests());
    QVERIFY(sim.setBehaviour(QJsonObject()));
    QVERIFY(sim.clearLog());
}

// Each call replaces and deletes the previous Zova and gives the new one a fresh settings file,
// c1.ini, c2.ini and so on. Unlike other setups, the result of CloudOnly::init is not checked
// here.
Zova* TstControlChannel::makeZova()
{
    auto* settings =
        new QSettings(dir.filePath(QStringLiteral("c%1.ini").arg(++instance)), QSettings::IniFormat);
    current.reset(new Zova(settings));
    settings->setParent(current.data());
    CloudOnly::init(*current);
    return current.data();
}

// The spy is made before the poll is sent, so a commandRequestsProcessed signal that comes quickly
// is not missed. The result is false if no signal arrives within timeoutMs.
bool TstControlChannel::fetch(Zova* zova, int timeoutMs)
{
    QSignalSpy processed(zova, &Zova::commandRequestsProcessed);
    zova->checkControlChannelForNewRequests();
    return processed.wait(timeoutMs);
}

// Counts over the whole simulator log on every call, so it can be polled with QTRY macros.
int TstControlChannel::resultCount()
{
    return results(sim.log()).size();
}

void TstControlChannel::immediateResultEnvelope_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("status");
    QTest::newRow("listening port") << true << "SUCCESS";
    QTest::newRow("refused port") << false << "ERROR";
}

// The same immediate TCP request goes to the accepting port, expecting SUCCESS, or to the closed
// one, expecting ERROR. Each time exactly one result must be posted, and its JSON envelope is
// checked field by field.
void TstControlChannel::immediateResultEnvelope()
{
    QFETCH(bool, listening);
    QFETCH(QString, status);
    const quint16 port = listening ? listener.serverPort() : closedPort;
    Zova* zova = makeZova();
    // Maps the loopback address to a name, which must come back as destination_name.
    CloudOnly::setDestinations(*zova, {{QStringLiteral("Loopback lab"), QStringLiteral("127.0.0.1")}});
    QJsonObject request =
        item(QStringLiteral("imm-1"), QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 %1").arg(port));
    request.insert(QStringLiteral("requestTestNote"), QStringLiteral("from the lab"));
    const QJsonObject queued = sim.queueRequest(request, false);
    QCOMPARE(queued.value(QLatin1String("id")).toString(), QStringLiteral("imm-1"));

    // Started before the poll, so seenWithin bounds the run's elapsed_time_ms from above.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(fetch(zova));
    const QJsonArray posts = sim.waitForLog(isResult, 10000);
    const qint64 seenWithin = clock.elapsed();
    QVERIFY2(posts.size() == 1, qPrintable(QString::number(posts.size())));
    const QJsonObject post = posts.first().toObject();
    QCOMPARE(post.value(QLatin1String("headers")).toObject().value(QLatin1String("content-type")).toString(),
             QStringLiteral("application/json"));
    const QJsonObject body =
        QJsonDocument::fromJson(post.value(QLatin1String("body")).toString().toUtf8()).object();
    const QString text = QString::fromUtf8(QJsonDocument(body).toJson());

    QCOMPARE(body.value(QLatin1String("status")).toString(), status);
    QCOMPARE(body.value(QLatin1String("destination")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(body.value(QLatin1String("port")).toInt(), int(port));
    QCOMPARE(body.value(QLatin1String("destination_name")).toString(), QStringLiteral("Loopback lab"));
    QCOMPARE(body.value(QLatin1String("system_test_code")).toString(), QLatin1String(CloudOnly::systemCode));
    QCOMPARE(body.value(QLatin1String("test_code")).toString(),
             request.value(QLatin1String("testCode")).toString());
    // 36 characters is a UUID without braces.
    QCOMPARE(body.value(QLatin1String("test_code")).toString().size(), 36);
    // The timestamp is UTC to the second, with no fraction.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                 .match(body.value(QLatin1String("timestamp")).toString())
                 .hasMatch(),
             qPrintable(text));
    QCOMPARE(body.value(QLatin1String("client_version")).toString(), QStringLiteral("2.7.3"));
    QCOMPARE(body.value(QLatin1String("test_note")).toString(), QStringLiteral("from the lab"));
    const QJsonObject stats = body.value(QLatin1String("test_stats")).toObject();
    // Priority 4 and a queue time of exactly 0, because the request started at once.
    QCOMPARE(stats.value(QLatin1String("priority")).toInt(), 4);
    QVERIFY2(stats.value(QLatin1String("queue_time_ms")).isDouble() &&
                 stats.value(QLatin1String("queue_time_ms")).toDouble() == 0,
             qPrintable(text));
    // The run lies inside the span the test watched.
    QVERIFY2(stats.value(QLatin1String("elapsed_time_ms")).toDouble() >= 0 &&
                 stats.value(QLatin1String("elapsed_time_ms")).toDouble() <= seenWithin + 2,
             qPrintable(text + QStringLiteral(" seen within %1 ms").arg(seenWithin)));

    // An immediate request is acknowledged once, as ACKNOWLEDGED.
    const QStringList seen = acks(sim.log());
    QVERIFY2(seen == QStringList{QStringLiteral("imm-1:ACKNOWLEDGED")},
             qPrintable(seen.join(QLatin1Char(' '))));
    // The cloud dropped the delivered request: the next poll runs nothing.
    QVERIFY(fetch(zova));
    // The pause lets a second run show up if there were one. There must still be one result and
    // nothing running.
    QTest::qWait(300);
    QCOMPARE(resultCount(), 1);
    QCOMPARE(zova->runningRequestCount(), 0);
    // The last success of exactly this request is remembered.
    QVERIFY(zova->getSettings()
                ->value(QStringLiteral("internal_use/last_success/TST_TCP 127.0.0.1 %1").arg(port))
                .toDateTime()
                .isValid());
}

// A SCHEDULED request with period 10 is scheduled under its id with a 30000 ms interval and runs
// once at once, acknowledged PENDING. scheduledIntervalAndWindow shows that period 120 keeps its
// own 120000 ms.
void TstControlChannel::scheduledRepeatsUntilCancelled()
{
    Zova* zova = makeZova();
    const QJsonObject request =
        scheduled(QStringLiteral("rep-1"), QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()), 10);
    sim.queueRequest(request, false);
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandIds(), QStringList{QStringLiteral("rep-1")});
    QCOMPARE(zova->scheduledCommandInterval(QStringLiteral("rep-1")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 1, 10000);
    QCOMPARE(acks(sim.log()), QStringList{QStringLiteral("rep-1:PENDING")});

    // Two ticks of the 30 s timer, driven directly: each runs the test again, unacknowledged.
    for (int tick = 2; tick <= 3; ++tick) {
        // Each tick waits until the previous run has ended before firing. fireScheduledCommand
        // returns true while the id is scheduled.
        QTRY_COMPARE_WITH_TIMEOUT(zova->runningRequestCount(), 0, 5000);
        QVERIFY(zova->fireScheduledCommand(QStringLiteral("rep-1")));
        QTRY_COMPARE_WITH_TIMEOUT(resultCount(), tick, 10000);
    }
    // The extra runs add no acknowledgements. Every result carries the request's own testCode.
    QCOMPARE(acks(sim.log()), QStringList{QStringLiteral("rep-1:PENDING")});
    const QList<QJsonObject> bodies = results(sim.log());
    for (const QJsonObject& b : bodies)
        QCOMPARE(b.value(QLatin1String("test_code")).toString(),
                 request.value(QLatin1String("testCode")).toString());

    // A poll that still lists it changes nothing.
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandCount(), 1);

    // Cancelled by the cloud: removed, acknowledged, and no further runs.
    QVERIFY(sim.clearRequests());
    QJsonObject cancelled = request;
    cancelled.insert(QStringLiteral("executionState"), QStringLiteral("CANCELLED"));
    sim.queueRequest(cancelled, false);
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandCount(), 0);
    // Once the id is removed, firing it returns false and runs nothing.
    QVERIFY(!zova->fireScheduledCommand(QStringLiteral("rep-1")));
    QTRY_COMPARE_WITH_TIMEOUT(acks(sim.log()).size(), 2, 5000);
    QCOMPARE(acks(sim.log()).last(), QStringLiteral("rep-1:ACKNOWLEDGED"));
    // The pause would expose a late run. The three results are the first run and the two ticks.
    QTest::qWait(300);
    QCOMPARE(resultCount(), 3);
}

// Two schedules are taken in. The next poll lists only stay-1, which removes gone-1, so firing
// gone-1 returns false.
void TstControlChannel::scheduledRemovedWhenNoLongerListed()
{
    Zova* zova = makeZova();
    sim.queueRequest(
        scheduled(QStringLiteral("gone-1"), QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()), 60),
        false);
    sim.queueRequest(
        scheduled(QStringLiteral("stay-1"), QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()), 60),
        false);
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandCount(), 2);
    QVERIFY(sim.clearRequests());
    sim.queueRequest(
        scheduled(QStringLiteral("stay-1"), QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()), 60),
        false);
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandIds(), QStringList{QStringLiteral("stay-1")});
    QVERIFY(!zova->fireScheduledCommand(QStringLiteral("gone-1")));
    // An empty list removes the rest.
    QVERIFY(sim.clearRequests());
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandCount(), 0);
}

// slow-1 keeps its 120 s as 120000 ms, while short-1 asks for 10 s and gets 30000 ms. short-1's
// window closes 2 s after the request is made. Both run once at the poll, giving two results.
void TstControlChannel::scheduledIntervalAndWindow()
{
    Zova* zova = makeZova();
    const QString args = QStringLiteral("127.0.0.1 %1").arg(listener.serverPort());
    sim.queueRequest(scheduled(QStringLiteral("slow-1"), args, 120), false);
    sim.queueRequest(scheduled(QStringLiteral("short-1"), args, 10, 2), false);
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandInterval(QStringLiteral("slow-1")), 120000);
    QCOMPARE(zova->scheduledCommandInterval(QStringLiteral("short-1")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 2, 10000);
    // A tick after the window has closed halts the timer; the entry stays until a poll drops it.
    QTest::qWait(2500);
    QVERIFY(zova->fireScheduledCommand(QStringLiteral("short-1")));
    QCOMPARE(zova->scheduledCommandInterval(QStringLiteral("short-1")), -1);
    QVERIFY(zova->scheduledCommandIds().contains(QStringLiteral("short-1")));
}

// Eleven repeating requests arrive in one poll, and only the first ten are scheduled, run and
// acknowledged PENDING. The last one listed is left out, and a second poll does not add it.
void TstControlChannel::eleventhRepeatingRequestNotScheduled()
{
    Zova* zova = makeZova();
    const QString args = QStringLiteral("127.0.0.1 %1").arg(listener.serverPort());
    QStringList ids;
    for (int i = 1; i <= 11; ++i) {
        // The two-digit padding makes the sorted ids match their numeric order, which the
        // comparison of sorted acknowledgements below depends on.
        ids.append(QStringLiteral("many-%1").arg(i, 2, 10, QLatin1Char('0')));
        sim.queueRequest(scheduled(ids.last(), args, 10), false);
    }
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandCount(), 10);
    QVERIFY(!zova->scheduledCommandIds().contains(QStringLiteral("many-11")));
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 10, 15000);
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected.append(ids.at(i) + QStringLiteral(":PENDING"));
    QStringList seen = acks(sim.log());
    seen.sort();
    QVERIFY2(seen == expected, qPrintable(seen.join(QLatin1Char(' '))));
    // Still ten on the next poll.
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandCount(), 10);
}

void TstControlChannel::invalidItems()
{
    Zova* zova = makeZova();
    // Five entries that are not usable objects, including an empty object.
    QJsonArray items{1, "text", QJsonValue(), QJsonArray{1, 2}, QJsonObject()};
    // Starts from a valid TST_TCP item aimed at port 9. An undefined value removes the key, and
    // any other value replaces it.
    auto bad = [](const QString& id, const char* key, const QJsonValue& value) {
        QJsonObject o = item(id, QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 9"));
        if (value.isUndefined())
            o.remove(QLatin1String(key));
        else
            o.insert(QLatin1String(key), value);
        return o;
    };
    items.append(bad(QStringLiteral("w-timestamp"), "timestamp", 12));
    items.append(bad(QStringLiteral("w-request"), "request", QJsonArray{"TST_TCP"}));
    items.append(bad(QStringLiteral("w-type"), "requestType", true));
    items.append(bad(QStringLiteral("w-state"), "executionState", QJsonObject{{"a", 1}}));
    items.append(bad(QStringLiteral("w-period"), "period", QJsonValue::Undefined));
    // A dateEnd two days back lies before the dateStart of a minute ago.
    items.append(
        bad(QStringLiteral("w-window"), "dateEnd", iso(QDateTime::currentDateTimeUtc().addDays(-2))));
    // This code parses but is not known, so the item is refused after parsing.
    items.append(bad(QStringLiteral("w-unknown"), "request", QStringLiteral("TST_NATBINDINGSTRESS")));
    // Arguments of the wrong type read as empty: the TCP launch finds no port and fails.
    items.append(bad(QStringLiteral("w-arguments"), "arguments", 42));
    // Ids that are not text, or missing: there is no resource to acknowledge.
    items.append(bad(QStringLiteral("x"), "id", 77));
    items.append(bad(QStringLiteral("x"), "id", QJsonValue::Undefined));
    // An id that is not a plain path segment stays one segment.
    items.append(bad(QStringLiteral("a/../b?c"), "timestamp", QStringLiteral("not a date")));
    // Only the next /requests reply is replaced by this body, as count is 1.
    QVERIFY(sim.setBehaviour(QJsonObject{
        {"match", "/requests"},
        {"content",
         QString::fromUtf8(QJsonDocument(QJsonObject{{"items", items}}).toJson(QJsonDocument::Compact))},
        {"count", 1}}));
    QSignalSpy processed(zova, &Zova::commandRequestsProcessed);
    zova->checkControlChannelForNewRequests();
    QVERIFY(processed.wait(10000));
    // The processed signal's first argument counts every entry in the list, including those that
    // are not objects.
    QCOMPARE(processed.first().first().toInt(), items.size());
    QTest::qWait(500);

    QStringList seen = acks(sim.log());
    seen.sort();
    // Only items with a nonempty text id get an acknowledgement, and each is ERROR. The odd id is
    // checked separately by its path.
    QStringList expected{"w-arguments:ERROR", "w-period:ERROR", "w-request:ERROR", "w-state:ERROR",
                         "w-timestamp:ERROR", "w-type:ERROR",   "w-unknown:ERROR", "w-window:ERROR"};
    expected.sort();
    QVERIFY2(seen == expected, qPrintable(seen.join(QLatin1Char(' '))));
    // No logged path may hold an empty segment, such as an empty id would leave.
    for (const QJsonValue& v : sim.log())
        QVERIFY2(!v.toObject().value(QLatin1String("path")).toString().contains(QLatin1String("//")),
                 qPrintable(v.toObject().value(QLatin1String("path")).toString()));
    // Sent percent-encoded as one segment: raw, the ".." would be folded away and "?" would start a query.
    const QString oddPath = probePath + QStringLiteral("requests/a/../b?c/execution-state");
    // waitForLog returns the matching entries, so a nonempty result means the odd path was seen
    // within 2 s.
    QVERIFY(!sim.waitForLog([&](const QJsonObject& e) { return e.value("path").toString() == oddPath; }, 2000)
                 .isEmpty());
    // The item whose id is a number is otherwise valid: its id reads as empty, so it runs unacknowledged.
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 1, 5000);
    // Afterwards nothing may be left running or waiting.
    QCOMPARE(zova->runningRequestCount(), 0);
    QCOMPARE(zova->waitingRequestCount(), 0);
}

void TstControlChannel::cancelledAndExpiredItems()
{
    // Six tests that wait for their 5 s limit fill the capacity; a seventh request has to wait.
    Zova* zova = makeZova();
    QElapsedTimer clock;
    // Its port must be nonzero before the six requests are aimed at it.
    SilentListener silent;
    QVERIFY(silent.port != 0);
    for (int i = 1; i <= 6; ++i)
        sim.queueRequest(item(QStringLiteral("slow-%1").arg(i), QStringLiteral("TST_TCP"),
                              QStringLiteral("127.0.0.1 %1").arg(silent.port)),
                         false);
    const QJsonObject waiting = item(QStringLiteral("wait-1"), QStringLiteral("TST_TCP"),
                                     QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()));
    sim.queueRequest(waiting, false);
    sim.queueRequest(item(QStringLiteral("wait-2"), QStringLiteral("TST_TCP"),
                          QStringLiteral("127.0.0.1 %1").arg(listener.serverPort())),
                     false);
    clock.start(); // the six start after this
    QVERIFY(fetch(zova));
    // Six run and two wait, and all eight are acknowledged once they are delivered.
    QTRY_COMPARE_WITH_TIMEOUT(zova->waitingRequestCount(), 2, 3000);
    QCOMPARE(zova->runningRequestCount(), 6);
    QTRY_COMPARE_WITH_TIMEOUT(acks(sim.log()).size(), 8, 5000);
    const qint64 enqueuedBy = clock.elapsed(); // acknowledged right as it was queued

    // The cloud withdraws the waiting one, cancels one it never sent, and lists one whose window has passed.
    QJsonObject cancelled = waiting;
    cancelled.insert(QStringLiteral("executionState"), QStringLiteral("CANCELLED"));
    sim.queueRequest(cancelled, false);
    QJsonObject never =
        item(QStringLiteral("never-1"), QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 9"));
    never.insert(QStringLiteral("executionState"), QStringLiteral("CANCELLED"));
    sim.queueRequest(never, false);
    QJsonObject expired = item(QStringLiteral("old-1"), QStringLiteral("TST_TCP"),
                               QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()));
    expired.insert(QStringLiteral("requestType"), QStringLiteral("SCHEDULED"));
    expired.insert(QStringLiteral("dateStart"), iso(QDateTime::currentDateTimeUtc().addSecs(-7200)));
    expired.insert(QStringLiteral("dateEnd"), iso(QDateTime::currentDateTimeUtc().addSecs(-3600)));
    sim.queueRequest(expired, false);
    // Only wait-2 remains waiting. wait-1, never-1 and old-1 are each acknowledged once more.
    QVERIFY(fetch(zova));
    QCOMPARE(zova->waitingRequestCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(acks(sim.log()).size(), 11, 5000);
    // Acknowledgements travel over parallel connections: their order of arrival means nothing.
    QStringList tail = acks(sim.log()).mid(8);
    tail.sort();
    QCOMPARE(tail, (QStringList{"never-1:ACKNOWLEDGED", "old-1:ACKNOWLEDGED", "wait-1:ACKNOWLEDGED"}));

    // The six end at their time limit, then the request left waiting runs; the withdrawn one never does.
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 7, 10000);
    const qint64 resultBy = clock.elapsed();
    QTest::qWait(300);
    const QList<QJsonObject> bodies = results(sim.log());
    QCOMPARE(bodies.size(), 7);
    // Results too are posted over parallel connections; tell them apart by their port.
    QList<QJsonObject> slow;
    QList<QJsonObject> waited;
    for (const QJsonObject& body : bodies)
        (body.value(QLatin1String("port")).toInt() == int(silent.port) ? slow : waited).append(body);
    QCOMPARE(slow.size(), 6);
    QCOMPARE(waited.size(), 1);
    // The six all fail on their time limit and report a queue time of 0, since they started at
    // once.
    for (const QJsonObject& body : qAsConst(slow)) {
        QCOMPARE(body.value(QLatin1String("status")).toString(), QStringLiteral("ERROR"));
        QCOMPARE(body.value(QLatin1String("test_stats"))
                     .toObject()
                     .value(QLatin1String("queue_time_ms"))
                     .toDouble(),
                 0.0);
    }
    const QJsonObject last = waited.first();
    QCOMPARE(last.value(QLatin1String("status")).toString(), QStringLiteral("SUCCESS"));
    // It was queued after the clock started and before the acknowledgements were seen; it started
    // no earlier than 5 s after the six (which started after the clock) and before its result was
    // seen. Stalls only widen this window.
    const double queued =
        last.value(QLatin1String("test_stats")).toObject().value(QLatin1String("queue_time_ms")).toDouble();
    // With the 5 s limit and acknowledgements seen within 120 ms, queued must be at least 4878 ms.
    // If the result was seen at 5300 ms, it must be at most 5302 ms. The 2 ms on each side allows
    // for rounding.
    QVERIFY2(queued >= TCP::timeLimitMs - enqueuedBy - 2 && queued <= resultBy + 2,
             qPrintable(QStringLiteral("queued %1 ms; acknowledged within %2 ms, result within %3 ms")
                            .arg(queued)
                            .arg(enqueuedBy)
                            .arg(resultBy)));
    QCOMPARE(zova->runningRequestCount(), 0);
}

// malformedList says whether one "Malformed command request list" warning is expected. The
// oversized body and HTTP 500 must give none.
void TstControlChannel::unusableReplyChangesNothing_data()
{
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<bool>("malformedList"); // a warning names it
    QTest::newRow("malformed JSON") << QJsonObject{{"body", "malformed"}} << true;
    QTest::newRow("10 MB body") << QJsonObject{{"body", "oversized"}, {"oversized_bytes", 10 * 1024 * 1024}}
                                << false;
    QTest::newRow("not an object") << QJsonObject{{"content", "[1,2,3]"}} << true;
    QTest::newRow("items not an array") << QJsonObject{{"content", "{\"items\":{\"id\":\"i\"}}"}} << true;
    QTest::newRow("no items") << QJsonObject{{"content", "{\"item\":[]}"}} << true;
    QTest::newRow("HTTP 500") << QJsonObject{{"status", 500}} << false;
    QTest::newRow("empty body") << QJsonObject{{"body", "empty"}} << true;
}

void TstControlChannel::unusableReplyChangesNothing()
{
    QFETCH(QJsonObject, behaviour);
    QFETCH(bool, malformedList);
    Zova* zova = makeZova();
    const QString args = QStringLiteral("127.0.0.1 %1").arg(listener.serverPort());
    // Sets up one schedule, with one result and one PENDING acknowledgement, before the bad reply.
    sim.queueRequest(scheduled(QStringLiteral("keep-1"), args, 60), false);
    QVERIFY(fetch(zova));
    QCOMPARE(zova->scheduledCommandCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(acks(sim.log()).size(), 1, 5000);

    // The bad reply replaces only the next /requests answer.
    behaviour.insert(QStringLiteral("match"), QStringLiteral("/requests"));
    behaviour.insert(QStringLiteral("count"), 1);
    QVERIFY(sim.setBehaviour(behaviour));
    capturedWarnings.clear();
    // The handler is installed just around this fetch, and the old one is put back before QVERIFY.
    // A failing check returns at once and would otherwise leave captureWarnings installed. The 20
    // s timeout allows time for the 10 MB body.
    previousHandler = qInstallMessageHandler(captureWarnings);
    const bool fetched = fetch(zova, 20000);
    qInstallMessageHandler(previousHandler);
    QVERIFY(fetched);
    QTest::qWait(300);
    // Whatever the reply, a schedule survives a reply that is not a list.
    QCOMPARE(zova->scheduledCommandCount(), 1);
    // No new acknowledgement and no new run came from the bad reply.
    QCOMPARE(acks(sim.log()), QStringList{QStringLiteral("keep-1:PENDING")});
    QCOMPARE(resultCount(), 1);
    QVERIFY2(capturedWarnings.filter(QStringLiteral("Malformed command request list")).size() ==
                 (malformedList ? 1 : 0),
             qPrintable(capturedWarnings.join(QLatin1Char('\n'))));
    // And the channel still works afterwards.
    QVERIFY(sim.clearRequests());
    sim.queueRequest(item(QStringLiteral("after-1"), QStringLiteral("TST_TCP"), args), false);
    QVERIFY(fetch(zova));
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 2, 10000);
}

void TstControlChannel::stormOfDuplicates()
{
    // One test code in 1,000 items of one fetch: it runs once.
    Zova* zova = makeZova();
    // Every copy keeps this item's testCode and changes only its id.
    QJsonObject first = item(QStringLiteral("dup-0"), QStringLiteral("TST_TCP"),
                             QStringLiteral("127.0.0.1 %1").arg(listener.serverPort()));
    QJsonArray items;
    for (int i = 0; i < 1000; ++i) {
        QJsonObject o = first;
        o.insert(QStringLiteral("id"), QStringLiteral("dup-%1").arg(i));
        items.append(o);
    }
    QVERIFY(sim.setBehaviour(QJsonObject{
        {"match", "/requests"},
        {"content",
         QString::fromUtf8(QJsonDocument(QJsonObject{{"items", items}}).toJson(QJsonDocument::Compact))},
        {"count", 1}}));
    QVERIFY(fetch(zova));
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 1, 10000);
    QTest::qWait(500);
    QCOMPARE(resultCount(), 1);
    // Only the first copy, dup-0, is acknowledged.
    QCOMPARE(acks(sim.log()), QStringList{QStringLiteral("dup-0:ACKNOWLEDGED")});
}

void TstControlChannel::stormOfDistinctRequests()
{
    // 1,000 distinct requests in one fetch: every one is acknowledged once and run once, six at a time.
    Zova* zova = makeZova();
    const QString args = QStringLiteral("127.0.0.1 %1").arg(listener.serverPort());
    QJsonArray items;
    for (int i = 0; i < 1000; ++i)
        items.append(item(QStringLiteral("storm-%1").arg(i), QStringLiteral("TST_TCP"), args));
    QVERIFY(sim.setBehaviour(QJsonObject{
        {"match", "/requests"},
        {"content",
         QString::fromUtf8(QJsonDocument(QJsonObject{{"items", items}}).toJson(QJsonDocument::Compact))},
        {"count", 1}}));
    // The spies count finished runs and acknowledgements as signals, apart from what reaches the
    // simulator.
    QSignalSpy runs(zova, &Zova::testRunFinished);
    QSignalSpy acknowledged(zova, &Zova::executionStateAcknowledged);
    int maxRunning = 0;
    // Samples the running count every millisecond to record its peak, which must never pass six.
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this,
            [&]() { maxRunning = qMax(maxRunning, zova->runningRequestCount()); });
    sampler.start(1);
    QVERIFY(fetch(zova));
    QTRY_VERIFY_WITH_TIMEOUT(runs.count() == 1000, 120000);
    sampler.stop();
    QVERIFY2(maxRunning <= 6, qPrintable(QString::number(maxRunning)));
    QTRY_COMPARE_WITH_TIMEOUT(acknowledged.count(), 1000, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 1000, 60000);
    const QStringList seen = acks(sim.log());
    QCOMPARE(seen.size(), 1000);
    // The set has 1000 members, so no id was acknowledged twice.
    QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), 1000);
    for (const QString& a : seen)
        QVERIFY2(a.endsWith(QLatin1String(":ACKNOWLEDGED")), qPrintable(a));
}

void TstControlChannel::fetchAnsweredWhileHibernatingChangesNothing()
{
    // A poll sent just before the kill switch engaged: its answer must neither start, schedule, stop
    // nor acknowledge anything.
    Zova* zova = makeZova();
    const QString args = QStringLiteral("127.0.0.1 %1").arg(listener.serverPort());
    sim.queueRequest(scheduled(QStringLiteral("keep-1"), args, 60), false);
    QVERIFY(fetch(zova));
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(acks(sim.log()).size(), 1, 5000);

    QVERIFY(sim.clearRequests());
    sim.queueRequest(item(QStringLiteral("late-1"), QStringLiteral("TST_TCP"), args), false);
    sim.queueRequest(scheduled(QStringLiteral("late-2"), args, 60), false);
    // Hibernation starts after the new requests are queued and before the poll is sent. The poll
    // is still answered and signalled.
    zova->controlChannel()->setHibernating(true);
    QVERIFY(fetch(zova));
    QTest::qWait(500);
    QVERIFY2(zova->runningRequestCount() == 0 && zova->waitingRequestCount() == 0,
             qPrintable(QStringLiteral("running %1 waiting %2")
                            .arg(zova->runningRequestCount())
                            .arg(zova->waitingRequestCount())));
    // keep-1 is absent from this list, yet it stays scheduled, because a hibernating answer
    // removes nothing either.
    QCOMPARE(zova->scheduledCommandIds(), QStringList{QStringLiteral("keep-1")});
    QCOMPARE(acks(sim.log()), QStringList{QStringLiteral("keep-1:PENDING")});
    QCOMPARE(resultCount(), 1);

    // Awake again, the next poll acts on the same list.
    zova->controlChannel()->setHibernating(false);
    QVERIFY(fetch(zova));
    // Three results: keep-1's first run, then late-1 and late-2 on this poll. keep-1 is now
    // dropped because it is not listed.
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 3, 10000);
    QStringList seen = acks(sim.log());
    seen.sort();
    QCOMPARE(seen, (QStringList{QStringLiteral("keep-1:PENDING"), QStringLiteral("late-1:ACKNOWLEDGED"),
                                QStringLiteral("late-2:PENDING")}));
    QCOMPARE(zova->scheduledCommandIds(), QStringList{QStringLiteral("late-2")});
}

void TstControlChannel::cancelledWhileRunning()
{
    FakeKinds fakes;
    // Even a result that is ready at the moment of the stop is not wanted any more.
    fakes.succeedOnStop = true;
    Zova* zova = makeZova();
    // The fake kinds take the place of the real tests for this Zova, so the run can be stopped and
    // observed.
    zova->runner()->setKinds(fakes.rows());
    const QJsonObject running =
        item(QStringLiteral("run-1"), QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 9"));
    sim.queueRequest(running, false);
    QVERIFY(fetch(zova));
    QTRY_COMPARE_WITH_TIMEOUT(zova->runningRequestCount(), 1, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(acks(sim.log()), QStringList{QStringLiteral("run-1:ACKNOWLEDGED")}, 5000);
    // The run id of the one request now running, which the stop must name.
    const QUuid runId = zova->runningRunIds().first();

    QJsonObject cancelled = running;
    cancelled.insert(QStringLiteral("executionState"), QStringLiteral("CANCELLED"));
    sim.queueRequest(cancelled, false);
    QVERIFY(fetch(zova));
    // The fake's stop must be called once, for exactly that run.
    QTRY_COMPARE_WITH_TIMEOUT(fakes.stopped, QList<QUuid>{runId}, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(zova->runningRequestCount(), 0, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(acks(sim.log()).size(), 2, 5000);
    // Both the delivery and the cancellation are acknowledged as ACKNOWLEDGED.
    QCOMPARE(acks(sim.log()),
             (QStringList{QStringLiteral("run-1:ACKNOWLEDGED"), QStringLiteral("run-1:ACKNOWLEDGED")}));
    QTest::qWait(300);
    // Even with succeedOnStop set, no result is posted.
    QVERIFY2(resultCount() == 0, qPrintable(QString::number(resultCount())));
    // Deletes the Zova while fakes, whose rows it was given, is still in scope.
    current.reset();
}

void TstControlChannel::resultOfTestFinishedInsideItsLauncher()
{
    // A local Zova, declared after fakes, so C++ destroys it before fakes at the end of the
    // function.
    auto* settings = new QSettings(dir.filePath(QStringLiteral("sync.ini")), QSettings::IniFormat);
    // Every run finishes inside its launcher, the way the network information test does.
    FakeKinds fakes;
    fakes.finishInside = true;
    fakes.insideData = QJsonObject{{QStringLiteral("status"), QStringLiteral("SUCCESS")}};
    Zova zova(settings);
    settings->setParent(&zova);
    zova.runner()->setKinds(fakes.rows());
    QVERIFY(CloudOnly::init(zova));
    sim.queueRequest(item(QStringLiteral("sync-1"), QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 9")),
                     false);

    QSignalSpy processed(&zova, &Zova::commandRequestsProcessed);
    zova.checkControlChannelForNewRequests();
    QVERIFY(processed.wait(10000));
    const QJsonArray posts = sim.waitForLog(isResult, 10000);
    QCOMPARE(posts.size(), 1);
    const QJsonObject body =
        QJsonDocument::fromJson(posts.first().toObject().value(QLatin1String("body")).toString().toUtf8())
            .object();
    const QJsonObject stats = body.value(QLatin1String("test_stats")).toObject();
    // Both timing fields must be numbers, even for a run that finishes inside its launcher.
    QVERIFY2(stats.value(QLatin1String("elapsed_time_ms")).isDouble() &&
                 stats.value(QLatin1String("queue_time_ms")).isDouble(),
             QJsonDocument(body).toJson().constData());
    QCOMPARE(zova.runningRequestCount(), 0);
}

// Runs with a QCoreApplication only, since these tests need no GUI.
QTEST_GUILESS_MAIN(TstControlChannel)
#include "tst_controlchannel.moc"
