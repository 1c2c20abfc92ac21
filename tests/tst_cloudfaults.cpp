// The agent against a cloud that misbehaves in one way at a time (the real cloud simulator): it
// keeps running, says once what is wrong and what it does about it, takes work again once the
// cloud is back, and every result made meanwhile reaches the cloud.

#include "support/cloudsim.h"
#include "support/cloudzova.h"
#include "support/reflector.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {
struct Message
{
    QtMsgType type;
    QString text;
};
QList<Message> messages;
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    messages.append({type, text});
    if (previousHandler)
        previousHandler(type, context, text);
}

QStringList messagesSince(int first, const std::function<bool(QtMsgType)>& level)
{
    QStringList out;
    for (int i = first; i < messages.size(); ++i) {
        if (level(messages.at(i).type))
            out.append(messages.at(i).text);
    }
    return out;
}

bool warningOrWorse(QtMsgType t)
{
    return t == QtWarningMsg || t == QtCriticalMsg || t == QtFatalMsg;
}

// Result posts the cloud answered with 2xx, as their envelopes.
QList<QJsonObject> acceptedResults(const QJsonArray& log)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : log) {
        const QJsonObject e = v.toObject();
        const QString path = e.value("path").toString();
        const int status = e.value("status").toInt();
        if (e.value("method").toString() == "POST" && path.startsWith("/viredudo/") &&
            !path.startsWith("/viredudo/v2/") && path != "/viredudo/syscodehashmap/" && status >= 200 &&
            status < 300)
            out.append(CloudSim::bodyJson(e).object());
    }
    return out;
}

int copies(const QList<QJsonObject>& results, const QString& key, const QString& value)
{
    int n = 0;
    for (const QJsonObject& r : results)
        n += r.value(key).toString() == value ? 1 : 0;
    return n;
}

QString requestSummary(const QJsonArray& log)
{
    QStringList lines;
    for (const QJsonValue& v : log) {
        const QJsonObject e = v.toObject();
        lines.append(QStringLiteral("%1 %2 %3 %4")
                         .arg(e.value("method").toString(), e.value("path").toString())
                         .arg(e.value("status").toInt())
                         .arg(e.value("note").toString()));
    }
    return lines.mid(qMax(0, lines.size() - 40)).join('\n');
}

// Every Client API and ingester route unless the row names one.
QJsonObject withMatch(QJsonObject behaviour)
{
    if (!behaviour.contains("match"))
        behaviour.insert("match", "/viredudo/");
    return behaviour;
}

int failedFetches(const QSignalSpy& spy)
{
    int n = 0;
    for (const QList<QVariant>& args : spy)
        n += args.at(0).toInt() < 0 ? 1 : 0;
    return n;
}
} // namespace

class TestCloudFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void faultMatrix_data();
    void faultMatrix();

private:
    Zova* makeZova();

    CloudSim sim;
    QTcpServer listener;
    QScopedPointer<QTemporaryDir> dir;
    QScopedPointer<Zova> current;
};

void TestCloudFaults::initTestCase()
{
    registerOvraMetaTypes();
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    connect(&listener, &QTcpServer::newConnection, this, [this]() {
        while (QTcpSocket* s = listener.nextPendingConnection()) {
            s->close();
            s->deleteLater();
        }
    });
}

void TestCloudFaults::init()
{
    QVERIFY2(sim.start(0), qPrintable(sim.errorString()));
    sim.exportEnvironment();
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    messages.clear();
    previousHandler = qInstallMessageHandler(capture);
}

void TestCloudFaults::cleanup()
{
    current.reset();
    qInstallMessageHandler(previousHandler);
    sim.stop();
}

Zova* TestCloudFaults::makeZova()
{
    auto* settings = new QSettings(dir->filePath("settings.ini"), QSettings::IniFormat);
    current.reset(new Zova(settings));
    settings->setParent(current.data());
    current->setOutboxDirectory(dir->filePath("outbox"));
    if (!CloudOnly::init(*current))
        return nullptr;
    // The agent's own schedule, compressed: a poll every second, a one-second time-out and short
    // pauses after failed posts, so that a fault is seen several times within a few seconds.
    current->setClientApiTimeout(1000);
    current->resultPoster()->setBackoff(200, 400);
    current->setControlChannelCheckInterval(1);
    current->enableControlChannel(true);
    return current.data();
}

void TestCloudFaults::faultMatrix_data()
{
    // mode: "rule" (a simulator behaviour on every Client API and ingester route, or on the one
    // the row names), "refused" (nothing listens), "gone" (the simulator ends while a test runs).
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QJsonObject>("behaviour");
    // The one warning the fault must produce.
    QTest::addColumn<QString>("expected");
    // Copies of the result made during the fault that the simulator may count as taken: a reply
    // that stalls past the time-out was taken before the agent gave up on it, so it is sent again.
    QTest::addColumn<int>("maxCopies");
    // The test run during the fault was asked for by the cloud (else started by the agent itself,
    // as its own schedule would).
    QTest::addColumn<bool>("fromCloud");

    const QString plan = QStringLiteral(".*asks again at its next check.*keeps results in the outbox");
    QTest::newRow("connection refused")
        << "refused" << QJsonObject() << "^Database communication error: Connection refused" + plan << 1
        << false;
    QTest::newRow("401 every time")
        << "rule" << QJsonObject{{"challenge", "always"}}
        << "^Database communication error: .*HTTP 401, the credentials were refused at "
           ".*the cloud said: .*authentication required" +
               plan
        << 1 << false;
    QTest::newRow("500") << "rule" << QJsonObject{{"status", 500}}
                         << "^Database communication error: .*Internal Server Error \\(HTTP 500 at " + plan
                         << 1 << false;
    QTest::newRow("stall") << "rule" << QJsonObject{{"stall_ms", 3000}}
                           << "^Database communication error: .*no answer within 1 s" + plan << 2 << false;
    QTest::newRow("400 MB body")
        << "rule" << QJsonObject{{"body", "oversized"}, {"oversized_bytes", 400000000}}
        << "^Database communication error: .*reply larger than 4194304 bytes, abandoned" + plan << 1 << false;
    QTest::newRow("malformed JSON")
        << "rule" << QJsonObject{{"body", "malformed"}}
        << "^Malformed command request list from the Client API: .* ignored; asking "
           "again at the next check"
        << 1 << false;
    QTest::newRow("truncated body")
        << "rule" << QJsonObject{{"body", "truncated"}}
        << "^Database communication error: .*closed before the whole reply arrived" + plan << 1 << false;
    // Polls succeed, so the outbox is tried again and again and refused each time.
    QTest::newRow("500 on result posts only")
        << "rule" << QJsonObject{{"status", 500}, {"match", "/viredudo/tcp/"}}
        << "^Database communication error: .*Internal Server Error \\(HTTP 500 at .*/viredudo/tcp/" + plan
        << 1 << false;
    // The cloud hands the request out again since it never took its state: the state is sent
    // again, the test is not run again.
    QTest::newRow("503 on execution states")
        << "rule" << QJsonObject{{"status", 503}, {"match", "/execution-state"}}
        << "^Database communication error: .*Service Unavailable \\(HTTP 503 at .*/execution-state" + plan
        << 1 << true;
    QTest::newRow("cloud gone while a test runs")
        << "gone" << QJsonObject() << "^Database communication error: Connection refused" + plan << 1 << true;
}

void TestCloudFaults::faultMatrix()
{
    QFETCH(QString, mode);
    QFETCH(QJsonObject, behaviour);
    QFETCH(QString, expected);
    QFETCH(int, maxCopies);
    QFETCH(bool, fromCloud);

    ReflectorProcess reflector;
    if (mode == "gone")
        QVERIFY2(reflector.start("127.0.0.1"), qPrintable(reflector.startError()));
    Zova* zova = makeZova();
    QVERIFY(zova);
    QSignalSpy fetched(zova, &Zova::commandRequestsProcessed);
    QSignalSpy finished(zova, &Zova::testFinished);
    const quint16 port = sim.port();
    // Working before the fault.
    QVERIFY2(fetched.wait(5000) && fetched.first().first().toInt() >= 0,
             qPrintable(requestSummary(sim.log())));

    const int faultStart = messages.size();
    const QString note = QStringLiteral("during the fault");
    if (mode == "gone") {
        // Asked for by the cloud, which goes while the ping runs.
        sim.queueRequest(QJsonObject{{"request", "TST_UDPPING"},
                                     {"arguments", QStringLiteral("127.0.0.1 %1").arg(reflector.echoPort())},
                                     {"requestTestNote", note}});
        QTRY_COMPARE_WITH_TIMEOUT(zova->runningRequestCount(), 1, 5000);
        sim.stop();
        QVERIFY2(zova->runningRequestCount() == 1 && finished.isEmpty(),
                 "the UDP ping should still run when the cloud goes");
    } else {
        if (mode == "refused")
            sim.stop();
        else
            QVERIFY(sim.setBehaviour(withMatch(behaviour)));
        const QString target = QStringLiteral("127.0.0.1 %1").arg(listener.serverPort());
        if (fromCloud)
            sim.queueRequest(
                QJsonObject{{"request", "TST_TCP"}, {"arguments", target}, {"requestTestNote", note}});
        else
            QVERIFY(!zova->enqueueTestRequest("TST_TCP", target, note, QJsonObject(), 1).isNull());
    }
    QVERIFY(finished.count() > 0 || finished.wait(30000));
    fetched.clear();
    // The agent meets the fault several more times after the result was handed over: at each poll,
    // or, when only result posts fail, at each try of the outbox.
    const QString onlyPath = behaviour.value("match").toString();
    const auto metAgain = [&]() {
        if (onlyPath.isEmpty())
            return failedFetches(fetched);
        int n = 0;
        for (const QJsonValue& v : sim.log())
            n += v.toObject().value("path").toString().contains(onlyPath) &&
                 v.toObject().value("status").toInt() >= 500;
        return n - 1;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(metAgain() >= 4, qPrintable(QStringLiteral("met %1 times").arg(metAgain())),
                              20000);

    const QStringList warnings = messagesSince(faultStart, warningOrWorse);
    QStringList faultLines;
    QStringList resultLines;
    for (const QString& w : warnings) {
        if (w.contains(QRegularExpression("^Result \\w+ not delivered \\(.+\\), kept in the outbox")))
            resultLines.append(w);
        else
            faultLines.append(w);
    }
    // One line for the fault, however often the agent met it; at most one for the result.
    QVERIFY2(
        faultLines.size() == 1 && faultLines.first().contains(QRegularExpression(expected)),
        qPrintable(
            QStringLiteral("expected one line matching %1, got:\n%2").arg(expected, warnings.join('\n'))));
    QVERIFY2(resultLines.size() <= 1, qPrintable(warnings.join('\n')));
    QVERIFY2(messagesSince(faultStart, [](QtMsgType t) { return t == QtCriticalMsg || t == QtFatalMsg; })
                 .isEmpty(),
             qPrintable(warnings.join('\n')));

    // The cloud is back and has new work.
    const int recoveryStart = messages.size();
    if (mode == "rule")
        QVERIFY(sim.setBehaviour(QJsonObject()));
    else
        QVERIFY2(sim.start(port), qPrintable(sim.errorString()));
    const QJsonObject after = sim.queueRequest(QJsonObject{
        {"request", "TST_TCP"}, {"arguments", QStringLiteral("127.0.0.1 %1").arg(listener.serverPort())}});
    const QString afterCode = after.value("testCode").toString();
    QVERIFY(!afterCode.isEmpty());
    QTRY_VERIFY2_WITH_TIMEOUT(copies(acceptedResults(sim.log()), "test_code", afterCode) == 1 &&
                                  copies(acceptedResults(sim.log()), "test_note", note) >= 1 &&
                                  zova->resultPoster()->unsentCount() == 0,
                              qPrintable(requestSummary(sim.log())), 20000);
    // Nothing more goes out for either.
    QTest::qWait(1500);
    const QList<QJsonObject> results = acceptedResults(sim.log());
    QCOMPARE(copies(results, "test_code", afterCode), 1);
    const int during = copies(results, "test_note", note);
    QVERIFY2(during >= 1 && during <= maxCopies,
             qPrintable(QStringLiteral("%1 copies taken\n%2").arg(during).arg(requestSummary(sim.log()))));
    QCOMPARE(zova->resultPoster()->unsentCount(), 0);
    QCOMPARE(finished.count(), 2);
    // The cloud heard how every request it handed out went, so none is left in its queue.
    QTRY_VERIFY2_WITH_TIMEOUT(QJsonDocument::fromJson(sim.control("GET", "/_sim/requests").body)
                                  .object()
                                  .value("items")
                                  .toArray()
                                  .isEmpty(),
                              qPrintable(requestSummary(sim.log())), 5000);

    // And it says that the cloud answers again, without further warnings.
    const QStringList infos = messagesSince(recoveryStart, [](QtMsgType t) { return t == QtInfoMsg; });
    QVERIFY2(
        !infos
             .filter(QRegularExpression("^The cloud answers again after|readable command request list again"))
             .isEmpty(),
        qPrintable(infos.join('\n')));
    QVERIFY2(messagesSince(recoveryStart, warningOrWorse).isEmpty(),
             qPrintable(messagesSince(recoveryStart, warningOrWorse).join('\n')));
}

QTEST_GUILESS_MAIN(TestCloudFaults)
#include "tst_cloudfaults.moc"
