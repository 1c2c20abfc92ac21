// Every UDP test object emits testFinished exactly once, whatever the order of start, stop,
// time-out, socket error, finish and replies from a real reflector.
#include "core/commandrequest.h"
#include "nettests/natbindingstress.h"
#include "nettests/natbindingtimeout.h"
#include "nettests/udpping.h"
#include "nettests/udpstream.h"
#include "support/reflector.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// The same address is used both to start the reflector and as the destination of every test
// object.
const char* const reflectorAddress = "127.0.0.30";

// Pairs a new test object with the name of the slot that ends it normally; orders() takes
// ownership of the object.
struct Made
{
    TestBase* test;
    const char* finishSlot;
};

// Any kind not named here falls through to NatBindingStress.
Made make(const QString& kind)
{
    const QHostAddress address(QString::fromLatin1(reflectorAddress));
    const QUuid code = QUuid::createUuid();
    if (kind == QLatin1String("UDPPing"))
        return {new UDPPing(code, address, 5061, 20, 20, 901, 300), "handleUDPPingFinished"};
    if (kind == QLatin1String("UdpStream"))
        return {new UdpStream(code, address, 902, 2), "handleUDPStreamFinished"};
    if (kind == QLatin1String("NatBindingTimeout"))
        return {new NatBindingTimeout(code, address, 903, 32), "handleNatBindingTimeoutTestFinished"};
    return {new NatBindingStress(code, address, 904, 5), "handleNatBindingStressTestFinished"};
}

// start() is called on the concrete type, so each known type is tried in turn; anything else is
// taken to be a NatBindingStress.
bool startTest(TestBase* test)
{
    if (auto* t = qobject_cast<UDPPing*>(test))
        return t->start();
    if (auto* t = qobject_cast<UdpStream*>(test))
        return t->start();
    if (auto* t = qobject_cast<NatBindingTimeout*>(test))
        return t->start();
    return qobject_cast<NatBindingStress*>(test)->start();
}
} // namespace

class TestUdpEmitOnce : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void orders_data();
    void orders();

private:
    // One reflector process serves every row, started once in initTestCase.
    ReflectorProcess reflector;
};

void TestUdpEmitOnce::initTestCase()
{
    // Registers the types used in the spied signal's arguments so that QSignalSpy can record them.
    registerOvraMetaTypes();
    QVERIFY2(reflector.start(reflectorAddress), qPrintable(reflector.startError()));
}

void TestUdpEmitOnce::orders_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("success");
    // Each order pairs a row name with its steps and the success flag expected when no queued
    // error intervenes.
    const QList<QPair<const char*, QPair<QStringList, bool>>> orders = {
        {"stop before start", {{"stop", "start", "wait:200"}, false}},
        {"stop right after start", {{"start", "stop", "wait:200"}, false}},
        {"stop twice while replies arrive", {{"start", "wait:150", "stop", "stop", "wait:200"}, false}},
        {"stop, then finish slot", {{"start", "wait:50", "stop", "finish", "wait:100"}, false}},
        {"finish slot, then stop", {{"start", "wait:50", "finish", "stop", "wait:100"}, true}},
        {"finish slot twice", {{"start", "finish", "finish", "wait:100"}, true}},
        {"socket error, then stop", {{"start", "wait:50", "error", "stop", "wait:200"}, true}},
        {"stop, then socket error", {{"start", "wait:50", "stop", "error", "wait:200"}, false}},
        {"socket error twice, then finish", {{"start", "error", "error", "finish", "wait:200"}, true}},
    };
    // Every order is run against each of the four kinds.
    for (const char* kind : {"UDPPing", "UdpStream", "NatBindingTimeout", "NatBindingStress"}) {
        for (const auto& order : orders) {
            // The NAT tests finish after a socket error through a queued call, so a stop made
            // before the event loop runs again wins.
            const bool queuedError =
                QByteArray(kind).startsWith("Nat") && QByteArray(order.first) == "socket error, then stop";
            QTest::addRow("%s: %s", kind, order.first)
                << QString::fromLatin1(kind) << order.second.first << (order.second.second && !queuedError);
        }
    }
    // Natural ends followed by a late stop: all echoes in, and the UDP ping time-out.
    QTest::newRow("UDPPing: all answered, then stop")
        << "UDPPing" << QStringList{"start", "wait:1500", "stop"} << true;
    QTest::newRow("NatBindingStress: all confirmed, then stop")
        << "NatBindingStress" << QStringList{"start", "wait:6000", "stop"} << true;
}

void TestUdpEmitOnce::orders()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, steps);
    QFETCH(bool, success);
    const Made made = make(kind);
    QScopedPointer<TestBase> test(made.test);
    // Spies by signature string on TestBase's signal; the arguments are code, a uint16_t, the JSON
    // result and the success flag.
    QSignalSpy spy(test.data(), SIGNAL(testFinished(QUuid, uint16_t, QJsonObject, bool)));
    QVERIFY(spy.isValid());
    for (const QString& step : qAsConst(steps)) {
        if (step == QLatin1String("start"))
            QVERIFY(startTest(test.data()));
        else if (step == QLatin1String("stop"))
            test->stopTest();
        else if (step == QLatin1String("finish"))
            QVERIFY(QMetaObject::invokeMethod(test.data(), made.finishSlot, Qt::DirectConnection));
        else if (step == QLatin1String("error"))
            QVERIFY(QMetaObject::invokeMethod(
                test.data(), "handleSocketError", Qt::DirectConnection,
                Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::NetworkError)));
        else if (step.startsWith(QLatin1String("wait:")))
            QTest::qWait(step.mid(5).toInt());
    }
    // Gives a late second emission 100 ms to appear before the count is checked.
    QTest::qWait(100);
    QVERIFY2(spy.count() == 1, qPrintable(QStringLiteral("%1 emissions").arg(spy.count())));
    // The success flag is the fourth argument; a failed run must also carry an empty result.
    QCOMPARE(spy.first().at(3).toBool(), success);
    QCOMPARE(spy.first().at(0).toUuid(), test->getTestCode());
    if (!success)
        QVERIFY(spy.first().at(2).toJsonObject().isEmpty());
}

QTEST_GUILESS_MAIN(TestUdpEmitOnce)
#include "tst_udpemitonce.moc"
