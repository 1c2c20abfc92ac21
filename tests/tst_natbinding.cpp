// NAT binding timeout and stress against a real ovra-reflector (and a scripted peer) on loopback.
// Their server port is fixed, so each case uses a loopback address of its own.
#include "core/commandrequest.h"
#include "core/testrunner.h"
#include "nettests/natbindingpacket.h"
#include "nettests/natbindingstress.h"
#include "nettests/natbindingtimeout.h"
#include "support/fakekinds.h"
#include "support/reflector.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

namespace {
// Answers at once when the requested silence is below a limit, never otherwise, and first
// sends the datagrams a robust client has to skip.
class ScriptedNatPeer : public QObject
{
public:
    QUdpSocket socket;
    int answerBelow = 0;
    int requests = 0;
    // When set, intervals at or above answerBelow are answered anyway, this long after the
    // client's wait for them (interval + 5 s) ran out.
    int lateByMs = -1;
    QList<int> intervalsAsked; // each distinct interval once, in the order first asked
    bool bind(const QHostAddress& address)
    {
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                QHostAddress from;
                quint16 port;
                QByteArray d(128, '\0');
                d.resize(int(socket.readDatagram(d.data(), d.size(), &from, &port)));
                if (d.size() != NatBindingPacket::size)
                    continue;
                ++requests;
                const auto fields = NatBindingPacket::parse(d.constData());
                if (!intervalsAsked.contains(fields.interval))
                    intervalsAsked << fields.interval;
                if (fields.interval >= answerBelow) {
                    if (lateByMs >= 0)
                        QTimer::singleShot(fields.interval * 1000 + 5000 + lateByMs, this,
                                           [this, d, from, port] { socket.writeDatagram(d, from, port); });
                    continue;
                }
                QByteArray wrongMagic = d;
                wrongMagic[0] = 0x22;
                socket.writeDatagram(wrongMagic, from, port);
                socket.writeDatagram(
                    NatBindingPacket::build(quint16(fields.identifier + 1), fields.testCode, fields.interval),
                    from, port);
                socket.writeDatagram(
                    NatBindingPacket::build(fields.identifier, QUuid::createUuid(), fields.interval), from,
                    port);
                socket.writeDatagram(d, from, port);
            }
        });
        return socket.bind(address, NatBindingPacket::port);
    }
};

QJsonObject runTimeoutLauncher(TestRunner& runner, const QString& address, int waitMs, qint64* elapsed,
                               int* count)
{
    QHostInfo info;
    info.setAddresses({QHostAddress(address)});
    const CommandRequest request = runRequest("TST_NATBINDINGTIMEOUT", address);
    const QUuid code = request.getRunId();
    QSignalSpy spy(&runner, &TestRunner::finished);
    QElapsedTimer timer;
    timer.start();
    if (!runner.launch(request, info))
        return {};
    spy.wait(waitMs);
    *elapsed = timer.elapsed();
    *count = spy.count();
    if (spy.isEmpty() || runner.isLive(code) || spy.first().at(0).toUuid() != code)
        return {};
    return spy.first().at(2).toJsonObject();
}
} // namespace

class TestNatBinding : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { registerOvraMetaTypes(); }
    void init();
    void timeoutEveryIntervalAnswered();
    void timeoutResponseTimes();
    void timeoutSilentServer();
    void timeoutBisection();
    void timeoutSearchWalk();
    void stress_data();
    void stress();
    void launcherWithoutAddress();

private:
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings;
};

void TestNatBinding::init()
{
    settings.reset(new QSettings(dir.filePath("s.ini"), QSettings::IniFormat));
}

void TestNatBinding::timeoutEveryIntervalAnswered()
{
    // Bursts of 0, 1, 2, 4, 8, 16 and 32 s: a little over a minute.
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.26", {"--services", "nat"}), qPrintable(reflector.startError()));
    TestRunner runner;
    qint64 elapsed = 0;
    int count = 0;
    const QJsonObject data = runTimeoutLauncher(runner, "127.0.0.26", 80000, &elapsed, &count);
    const QString state = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)) +
                          QStringLiteral(" after %1 ms").arg(elapsed);
    QVERIFY2(count == 1, qPrintable(state));
    QVERIFY2(data.value("nat_binding_timeout").toInt(-2) == 32, qPrintable(state));
    QCOMPARE(data.value("destination").toString(), QString("127.0.0.26"));
    QVERIFY2(elapsed >= 63000 && elapsed < 66000, qPrintable(state));
    QCOMPARE(runner.pool(TestKind::Pool::Nat).coolingCount(), 1);
}

void TestNatBinding::timeoutResponseTimes()
{
    // The reflector holds every answer 30 ms beyond the requested silence (it never sends early).
    // The second copy of a burst leaves 20 ms after the first, before the answer is back: the
    // response is timed from the first, never coming out shorter than the silence and the hold.
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.76", {"--services", "nat", "--delay", "30"}),
             qPrintable(reflector.startError()));
    NatBindingTimeout test(QUuid::createUuid(), QHostAddress("127.0.0.76"), 5152, 2);
    QSignalSpy spy(&test, &NatBindingTimeout::testFinished);
    QVERIFY(test.start());
    QVERIFY(spy.wait(15000));
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QMap<quint16, qint64> times = test.responseTimesUs();
    QString state = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)) + " response us:";
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        state += QStringLiteral(" %1 s: %2").arg(it.key()).arg(it.value());
    QVERIFY2(spy.first().at(3).toBool(), qPrintable(state));
    // What the cloud reads: the two keys, the timeout written as a whole number.
    QCOMPARE(data.keys(), (QStringList{"destination", "nat_binding_timeout"}));
    QVERIFY(data.value("destination").isString());
    QVERIFY2(QJsonDocument(data).toJson(QJsonDocument::Compact).contains("\"nat_binding_timeout\":2}"),
             qPrintable(state));
    QVERIFY2(times.keys() == QList<quint16>({0, 1, 2}), qPrintable(state));
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        QVERIFY2(it.value() >= qint64(it.key()) * 1000000 + 30000, qPrintable(state));
}

void TestNatBinding::timeoutSilentServer()
{
    ReflectorProcess reflector;
    QVERIFY2(reflector.start("127.0.0.27", {"--services", "nat", "--loss", "100"}),
             qPrintable(reflector.startError()));
    TestRunner runner;
    qint64 elapsed = 0;
    int count = 0;
    const QJsonObject data = runTimeoutLauncher(runner, "127.0.0.27", 10000, &elapsed, &count);
    const QString state = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)) +
                          QStringLiteral(" after %1 ms").arg(elapsed);
    QVERIFY2(count == 1, qPrintable(state));
    QVERIFY2(data.value("nat_binding_timeout").toInt(-2) == 0, qPrintable(state));
    // The response timer is a coarse one: it may fire up to 5 % early.
    QVERIFY2(elapsed >= 4700 && elapsed < 6500, qPrintable(state));
}

void TestNatBinding::timeoutBisection()
{
    // Answers for 0, 1 and 2 s; 4 s goes silent, then the midpoint 3 s: result 3.
    ScriptedNatPeer peer;
    peer.answerBelow = 3;
    QVERIFY(peer.bind(QHostAddress("127.0.0.28")));
    NatBindingTimeout test(QUuid::createUuid(), QHostAddress("127.0.0.28"), 5150, 32);
    QSignalSpy spy(&test, &NatBindingTimeout::testFinished);
    QVERIFY(test.start());
    QVERIFY(spy.wait(25000));
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    QVERIFY2(data.value("nat_binding_timeout").toInt() == 3,
             qPrintable(QJsonDocument(data).toJson(QJsonDocument::Compact)));
    // Bursts 0, 1 and 2 are answered before their second copy is due, which then is not sent;
    // the silent bursts 4 and 3 send all three copies.
    QCOMPARE(peer.requests, 9);
}

void TestNatBinding::timeoutSearchWalk()
{
    // A mapping that lives below 7 s: 0, 1, 2 and 4 answered, 8 silent, then the midpoint 6
    // answered and 7 silent. The result is the smallest interval that went unanswered. Each
    // silent interval is answered after all, half a second after the client stopped waiting for
    // it: such a late answer must not count for the interval then in flight.
    ScriptedNatPeer peer;
    peer.answerBelow = 7;
    peer.lateByMs = 500;
    QVERIFY(peer.bind(QHostAddress("127.0.0.64")));
    NatBindingTimeout test(QUuid::createUuid(), QHostAddress("127.0.0.64"), 5151, 32);
    QSignalSpy spy(&test, &NatBindingTimeout::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(test.start());
    // Silent 8 (13 s) and 7 (12 s); the answered ones come at once.
    QVERIFY(spy.wait(40000));
    QTest::qWait(700); // the late answer to 7 arrives after the end and changes nothing
    QCOMPARE(spy.count(), 1);
    const QJsonObject data = spy.first().at(2).toJsonObject();
    QString asked;
    for (int interval : qAsConst(peer.intervalsAsked))
        asked += QString::number(interval) + QLatin1Char(' ');
    const QString state = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)) +
                          QStringLiteral(" asked: %1after %2 ms").arg(asked).arg(elapsed.elapsed());
    QVERIFY2(data.value("nat_binding_timeout").toInt() == 7, qPrintable(state));
    QVERIFY2(peer.intervalsAsked == QList<int>({0, 1, 2, 4, 8, 6, 7}), qPrintable(state));
}

void TestNatBinding::stress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("confirmed");
    QTest::addColumn<int>("lowMs");
    QTest::addColumn<int>("highMs");
    // The answers come 8 s after each request; requests are staggered over 3 s.
    QTest::newRow("all answered") << "127.0.0.26" << QStringList() << 100 << 8000 << 12500;
    QTest::newRow("no answers") << "127.0.0.27" << QStringList{"--loss", "100"} << 0 << 15000 << 17500;
}

void TestNatBinding::stress()
{
    QFETCH(QString, address);
    QFETCH(QStringList, options);
    QFETCH(int, confirmed);
    QFETCH(int, lowMs);
    QFETCH(int, highMs);
    ReflectorProcess reflector;
    QVERIFY2(reflector.start(address, QStringList{"--services", "nat"} + options),
             qPrintable(reflector.startError()));
    TestRunner runner;
    QHostInfo info;
    info.setAddresses({QHostAddress(address)});
    const CommandRequest request = runRequest("TST_NATBINDINSTRESS", address);
    const QUuid code = request.getRunId();
    QSignalSpy spy(&runner, &TestRunner::finished);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(runner.launch(request, info));
    QVERIFY(spy.wait(20000));
    const qint64 elapsed = timer.elapsed();
    const QJsonObject data = spy.first().at(2).toJsonObject();
    const QString state = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)) +
                          QStringLiteral(" after %1 ms; reflector: ").arg(elapsed) +
                          reflector.log().right(1500);
    QVERIFY2(spy.count() == 1 && spy.first().at(3).toBool(), qPrintable(state));
    // What the cloud reads: these keys, the counts written as whole numbers.
    QCOMPARE(data.keys(), (QStringList{"destination", "nat_bindings_confirmed", "nat_bindings_tested"}));
    QVERIFY2(QJsonDocument(data).toJson(QJsonDocument::Compact).contains("\"nat_bindings_tested\":100}"),
             qPrintable(state));
    QCOMPARE(data.value("nat_bindings_tested").toInt(), 100);
    // Three answers per socket still count as one binding.
    QVERIFY2(data.value("nat_bindings_confirmed").toInt() == confirmed, qPrintable(state));
    QVERIFY2(elapsed >= lowMs && elapsed <= highMs, qPrintable(state));
    QVERIFY(!runner.isLive(code));
}

void TestNatBinding::launcherWithoutAddress()
{
    TestRunner runner;
    QHostInfo info;
    info.setHostName("nowhere.invalid");
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression("Invalid target 'nowhere.invalid' \\(No IP address found\\)"));
    QVERIFY(!runner.launch(runRequest("TST_NATBINDINGTIMEOUT", "nowhere.invalid"), info));
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression("Invalid target 'nowhere.invalid' \\(No IP address found\\)"));
    QVERIFY(!runner.launch(runRequest("TST_NATBINDINSTRESS", "nowhere.invalid"), info));
    QCOMPARE(runner.liveCount(), 0);
}

QTEST_GUILESS_MAIN(TestNatBinding)
#include "tst_natbinding.moc"
