// DNS test against name servers this test runs itself on loopback; the machine's own resolver is
// never asked (the name-server list is injected and every look-up names its server).
#include "core/deployment.h"
#include "core/testrunner.h"
#include "nettests/dns.h"
#include "platform/nameservers.h"
#include "support/dnsresponder.h"
#include "support/fakekinds.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <QProcess>
#include <QStandardPaths>
#include <QUdpSocket>

#include <unistd.h>

namespace {
// Fixed names shared by every test: the A name is served with two addresses, and the SRV name with
// two records whose expected texts appear in parameters().
const QString aName = QStringLiteral("www.lab.example");
const QString srvName = QStringLiteral("_sip._udp.lab.example");
// Addresses handed out by the local responders and by dnsmasq; the tests compare reported record
// addresses against their text form.
const QHostAddress answerAddress1(QStringLiteral("198.18.7.1"));
const QHostAddress answerAddress2(QStringLiteral("198.18.7.2"));

// Renders a result object as one compact line so that a failing QVERIFY2 shows the whole result.
QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test suite for the DNS test. The loopback cases use three DnsResponder instances started once
// in initTestCase, with the name-server list injected through NameServers. The namespace cases run
// this same binary as a child inside a private network namespace, where the look-up reads the
// namespace's own resolv.conf.
class TestDns : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void parameters_data();
    void parameters();
    void oneServerAnswersOneStaysSilent();
    void serverConfiguredTwiceIsAskedOnce();
    void placeholderServersAreNeverAsked();
    void failedLookupIsStillASuccessfulTest();
    void noServersConfigured();
    void nameServersFromFile();
    void srvFailsOverPastADeadFirstServer();
    void silentServersDoNotHoldOthersBack();
    void emitsExactlyOnce_data();
    void emitsExactlyOnce();
    void launcher();
    void silentServerInNamespace();
    void machineConfigurationInNamespace_data();
    void machineConfigurationInNamespace();
    void systemResolverFailsOverInNamespace();

private:
    // Builds this run's loopback address; for example, subnet 7 and last 2 give 127.53.7.2.
    QHostAddress loopback(int last) const
    {
        return QHostAddress(QStringLiteral("127.53.%1.%2").arg(subnet).arg(last));
    }
    // Runs one test to its end (bounded) and returns its single emission.
    QList<QVariant> runToEnd(DNS& test, int boundMs, bool* started = nullptr);

    // Third octet of every loopback address used here. initTestCase sets it to getpid() % 250 + 1,
    // so it stays in 1..250; for example, pid 1000 gives 0 + 1 = 1.
    int subnet = 1;
    // Answers from its record table; started first, and its failure skips the whole suite.
    DnsResponder answering;
    // Set to Silent mode and given no records; the tests count its questions to prove it was
    // asked.
    DnsResponder silent;
    // Set to Hold mode and loaded with the same records as answering, so anything it releases
    // matches what answering would give. Tests that switch it to Answer switch it back.
    DnsResponder held;
};

// Starts the three responders on one port of three loopback addresses and loads identical records
// into the two that can answer. All later tests depend on these responders, which live for the
// whole run.
void TestDns::initTestCase()
{
    // Unique per run so that parallel runs on one machine do not meet.
    subnet = int(getpid() % 250) + 1;
    QString why;
    // Only this first start turns into a skip: if the port can be bound here, the other two starts
    // are expected to work and are verified instead.
    if (!answering.start(loopback(1), 53, &why))
        QSKIP(qPrintable("needs root to serve DNS on port 53 (name servers are only asked there): " + why));
    QVERIFY2(silent.start(loopback(2), 53, &why), qPrintable(why));
    QVERIFY2(held.start(loopback(3), 53, &why), qPrintable(why));
    // Modes are set after start; silent keeps its empty record table because it never replies
    // anyway.
    silent.setMode(DnsResponder::Mode::Silent);
    held.setMode(DnsResponder::Mode::Hold);
    // Both the default names (the provider domain and the SIP SRV name under the registration
    // domain) and the lab names are loaded, so every parameter row can be answered.
    for (DnsResponder* responder : {&answering, &held}) {
        responder->addA(aName, answerAddress1);
        responder->addA(aName, answerAddress2);
        responder->addA(QString::fromUtf8(Deployment::providerDomain), answerAddress1);
        responder->addSrv(srvName, QStringLiteral("sip1.lab.example"), 10, 60, 5060);
        responder->addSrv(srvName, QStringLiteral("sip2.lab.example"), 20, 40, 5062);
        responder->addSrv(QStringLiteral("_sip._udp.") +
                              QString::fromUtf8(Deployment::providerRegistrationDomain),
                          QStringLiteral("sip.lab.example"), 5, 7, 5060);
    }
}

// Runs after every test function, so an override or source file set by one test never leaks into
// the next.
void TestDns::cleanup()
{
    NameServers::clearOverride();
    NameServers::setSourceFile(QString());
    // Drops any questions still held, so a later test's Hold-mode run does not meet leftover
    // queries from an earlier one.
    held.releaseHeld();
}

// The spy is attached before start(), so an emission made during start() itself is still captured.
// Returns an empty list when start() refuses or nothing is emitted within boundMs; callers treat
// empty as failure. The emission's arguments are the id, the result object and the success flag,
// in that order.
QList<QVariant> TestDns::runToEnd(DNS& test, int boundMs, bool* started)
{
    QSignalSpy spy(&test, &DNS::testFinished);
    const bool ok = test.start();
    if (started)
        *started = ok;
    if (!ok)
        return {};
    // Waiting only when nothing has been caught yet avoids blocking for the full bound when
    // start() already finished the test.
    if (spy.isEmpty())
        spy.wait(boundMs);
    // Only the first emission is returned; emitsExactlyOnce checks separately that no second one
    // follows.
    return spy.isEmpty() ? QList<QVariant>() : spy.takeFirst();
}

// Rows pair a parameter object with whether start() accepts it and which names must then appear.
// An empty object runs both look-ups on the default names, and a single-type object runs only that
// look-up.
void TestDns::parameters_data()
{
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("expectedA");
    QTest::addColumn<QString>("expectedSrv");

    const QString defaultA = QString::fromUtf8(Deployment::providerDomain);
    const QString defaultSrv =
        QStringLiteral("_sip._udp.") + QString::fromUtf8(Deployment::providerRegistrationDomain);
    // The defaults are built the same way initTestCase loads them, so both default look-ups can
    // succeed against answering.
    QTest::newRow("empty: both default names") << QJsonObject() << true << defaultA << defaultSrv;
    QTest::newRow("A only") << QJsonObject{{"name", aName}, {"request_type", "A"}} << true << aName
                            << QString();
    QTest::newRow("SRV only") << QJsonObject{{"name", srvName}, {"request_type", "SRV"}} << true << QString()
                              << srvName;
    // Refused rows: an unsupported type, the lower-case type "a", a missing or empty name, and a
    // missing type all make start() return false.
    QTest::newRow("MX") << QJsonObject{{"name", aName}, {"request_type", "MX"}} << false << QString()
                        << QString();
    QTest::newRow("lower-case a") << QJsonObject{{"name", aName}, {"request_type", "a"}} << false << QString()
                                  << QString();
    QTest::newRow("no name") << QJsonObject{{"request_type", "A"}} << false << QString() << QString();
    QTest::newRow("empty name") << QJsonObject{{"name", ""}, {"request_type", "SRV"}} << false << QString()
                                << QString();
    QTest::newRow("no type") << QJsonObject{{"name", aName}} << false << QString() << QString();
}

// Checks both acceptance and the shape of the result: the keys of each look-up appear exactly when
// that look-up was asked for.
void TestDns::parameters()
{
    QFETCH(QJsonObject, parameters);
    QFETCH(bool, starts);
    QFETCH(QString, expectedA);
    QFETCH(QString, expectedSrv);

    // Only answering is listed, so each look-up has exactly one entry and it must name that
    // server.
    NameServers::setOverride({answering.address()});
    const QUuid code = QUuid::createUuid();
    DNS test(code, DnsTestParameters::fromJson(parameters));
    test.setTimeoutMs(5000);
    // Registered before start() because the message is printed during it; Qt Test also fails the
    // row if the expected message never arrives.
    if (!starts)
        QTest::ignoreMessage(QtDebugMsg, "Error: wrong DNS test parameters");
    bool started = false;
    const QList<QVariant> emitted = runToEnd(test, 8000, &started);
    QCOMPARE(started, starts);
    if (!starts)
        return;
    // Result layout: argument 0 is the id passed to the constructor, 1 the result object, and 2
    // the success flag.
    QVERIFY2(!emitted.isEmpty(), "no testFinished within 8 s");
    QCOMPARE(emitted.at(0).toUuid(), code);
    QCOMPARE(emitted.at(2).toBool(), true);
    const QJsonObject data = emitted.at(1).toJsonObject();

    // For the "A only" row, the three A keys are required and the three SRV keys must be absent;
    // the "empty" row requires all six.
    QCOMPARE(data.contains("a_lookup_name"), !expectedA.isEmpty());
    QCOMPARE(data.contains("a_lookup_status"), !expectedA.isEmpty());
    QCOMPARE(data.contains("a_lookups"), !expectedA.isEmpty());
    QCOMPARE(data.contains("srv_lookup_name"), !expectedSrv.isEmpty());
    QCOMPARE(data.contains("srv_lookup_status"), !expectedSrv.isEmpty());
    QCOMPARE(data.contains("srv_records"), !expectedSrv.isEmpty());
    if (!expectedA.isEmpty()) {
        QCOMPARE(data.value("a_lookup_name").toString(), expectedA);
        QVERIFY2(data.value("a_lookup_status").toString() == "SUCCESS", qPrintable(json(data)));
        const QJsonArray lookups = data.value("a_lookups").toArray();
        QCOMPARE(lookups.size(), 1);
        QCOMPARE(lookups.at(0).toObject().value("nameserver").toString(), answering.address().toString());
        QCOMPARE(lookups.at(0).toObject().value("records").toArray().at(0).toObject().value("ip").toString(),
                 answerAddress1.toString());
    }
    if (!expectedSrv.isEmpty()) {
        QCOMPARE(data.value("srv_lookup_name").toString(), expectedSrv);
        QVERIFY2(data.value("srv_lookup_status").toString() == "SUCCESS", qPrintable(json(data)));
        QVERIFY2(!data.value("srv_records").toArray().isEmpty(), qPrintable(json(data)));
    }
    if (expectedSrv == srvName) {
        // "target weight priority", the port left out, in the order the server gave them.
        const QJsonArray records = data.value("srv_records").toArray();
        QStringList texts;
        for (const QJsonValue& record : records)
            texts << record.toObject().value("srv").toString();
        texts.sort();
        // Worked example: addSrv(srvName, "sip1.lab.example", 10, 60, 5060) must come back as
        // "sip1.lab.example 60 10", that is target, then 60, then 10, with no port. Sorting first
        // makes the comparison independent of the order of the records.
        QCOMPARE(texts, QStringList({"sip1.lab.example 60 10", "sip2.lab.example 40 20"}));
    }
}

// Uses the default time-out, so the run lasts until the silent server's window ends; the result
// still counts as SUCCESS overall, with one SUCCESS entry and one TIMEOUT entry in list order.
void TestDns::oneServerAnswersOneStaysSilent()
{
    NameServers::setOverride({answering.address(), silent.address()});
    // The silent responder is shared by all tests, so its counter is read before the run and
    // compared after it.
    const int silentBefore = silent.questions(aName, 1);
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson({{"name", aName}, {"request_type", "A"}}));
    QElapsedTimer elapsed;
    elapsed.start();
    const QList<QVariant> emitted = runToEnd(test, 20000);
    QVERIFY2(!emitted.isEmpty(), "no testFinished within 20 s");
    // The full 15 s time-out, since one server never answers.
    QVERIFY2(elapsed.elapsed() >= 14900 && elapsed.elapsed() < 18000,
             qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(emitted.at(2).toBool(), true);
    const QJsonObject data = emitted.at(1).toJsonObject();
    QCOMPARE(data.value("a_lookup_status").toString(), QStringLiteral("SUCCESS"));
    const QJsonArray lookups = data.value("a_lookups").toArray();
    // One entry per listed server, in the order the override gives them.
    QVERIFY2(lookups.size() == 2, qPrintable(json(data)));

    const QJsonObject first = lookups.at(0).toObject();
    QCOMPARE(first.value("nameserver").toString(), answering.address().toString());
    QCOMPARE(first.value("a_lookup_status").toString(), QStringLiteral("SUCCESS"));
    QStringList addresses;
    for (const QJsonValue& record : first.value("records").toArray())
        addresses << record.toObject().value("ip").toString();
    addresses.sort();
    QCOMPARE(addresses, QStringList({answerAddress1.toString(), answerAddress2.toString()}));

    // The silent server's entry records the time-out and carries an empty records array instead of
    // omitting it.
    const QJsonObject second = lookups.at(1).toObject();
    QCOMPARE(second.value("nameserver").toString(), silent.address().toString());
    QCOMPARE(second.value("a_lookup_status").toString(), QStringLiteral("TIMEOUT"));
    QCOMPARE(second.value("records").toArray().size(), 0);
    QVERIFY2(silent.questions(aName, 1) > silentBefore, "the silent server was never asked");
}

// A list with a duplicate must produce one entry per distinct server, keeping the first
// occurrence's position: answering first, then held.
void TestDns::serverConfiguredTwiceIsAskedOnce()
{
    // The same server listed for two adapters, plus a second one.
    NameServers::setOverride({answering.address(), held.address(), answering.address()});
    // held is switched to Answer so that this run does not wait on it, and is switched back before
    // any check can return early, so later tests find it in Hold mode.
    held.setMode(DnsResponder::Mode::Answer);
    const QString name = QStringLiteral("twice.") + aName;
    answering.addA(name, answerAddress1);
    held.addA(name, answerAddress2);
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson({{"name", name}, {"request_type", "A"}}));
    test.setTimeoutMs(5000);
    const QList<QVariant> emitted = runToEnd(test, 8000);
    held.setMode(DnsResponder::Mode::Hold);
    QVERIFY2(!emitted.isEmpty(), "no testFinished within 8 s");
    const QJsonObject data = emitted.at(1).toJsonObject();
    const QJsonArray lookups = data.value("a_lookups").toArray();
    QVERIFY2(lookups.size() == 2, qPrintable(json(data)));
    QCOMPARE(lookups.at(0).toObject().value("nameserver").toString(), answering.address().toString());
    QCOMPARE(lookups.at(1).toObject().value("nameserver").toString(), held.address().toString());
    // Exactly one question per server proves the duplicate entry caused no second query.
    QCOMPARE(answering.questions(name, 1), 1);
    QCOMPARE(held.questions(name, 1), 1);
}

// The filter works on the configured list itself, so no packet is needed to observe it.
void TestDns::placeholderServersAreNeverAsked()
{
    // Checked on the list the look-ups are made from: these addresses route nowhere here, and
    // a test must not send to them even when the code is wrong.
    NameServers::setOverride(
        {QHostAddress("fec0:0:0:ffff::1"), answering.address(), QHostAddress("fec0::ffff:0:0:0:2"),
         QHostAddress("FEC0:0000:0000:FFFF:0000:0000:0000:0003"), QHostAddress("fec0:0:0:ffff::4")});
    const QList<QHostAddress> asked = DNS::nameServersToAsk();
    // Worked example: of five entries, the three placeholders ::1, ::2 and ::3 are dropped even
    // when written in compressed, long or upper-case form, while fec0:0:0:ffff::4 and answering
    // stay in their original order.
    QCOMPARE(asked, QList<QHostAddress>({answering.address(), QHostAddress("fec0:0:0:ffff::4")}));
}

// A name the server does not know is a failed look-up, not a failed test: the success flag stays
// true and the status says FAILED.
void TestDns::failedLookupIsStillASuccessfulTest()
{
    NameServers::setOverride({answering.address()});
    const QString unknown = QStringLiteral("nosuchname.lab.example");
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson({{"name", unknown}, {"request_type", "A"}}));
    test.setTimeoutMs(5000);
    const QList<QVariant> emitted = runToEnd(test, 8000);
    QVERIFY2(!emitted.isEmpty(), "no testFinished within 8 s");
    QCOMPARE(emitted.at(2).toBool(), true);
    const QJsonObject data = emitted.at(1).toJsonObject();
    QCOMPARE(data.value("a_lookup_status").toString(), QStringLiteral("FAILED"));
    const QJsonObject lookup = data.value("a_lookups").toArray().at(0).toObject();
    const QString status = lookup.value("a_lookup_status").toString();
    // The per-server status is only required to be some non-empty value other than SUCCESS or
    // TIMEOUT, so the exact failure wording can change without breaking this test.
    QVERIFY2(status != "SUCCESS" && status != "TIMEOUT" && !status.isEmpty(), qPrintable(json(data)));
    QCOMPARE(lookup.value("records").toArray().size(), 0);
}

// Filtering the only entry leaves nothing to ask; the test must still finish quickly, with FAILED
// and an empty (but present) a_lookups array. The 300 ms time-out and 3 s bound catch a run that
// hangs.
void TestDns::noServersConfigured()
{
    NameServers::setOverride({QHostAddress("fec0:0:0:ffff::1")});
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson({{"name", aName}, {"request_type", "A"}}));
    test.setTimeoutMs(300);
    const QList<QVariant> emitted = runToEnd(test, 3000);
    QVERIFY2(!emitted.isEmpty(), "no testFinished within 3 s");
    QCOMPARE(emitted.at(2).toBool(), true);
    const QJsonObject data = emitted.at(1).toJsonObject();
    QCOMPARE(data.value("a_lookup_status").toString(), QStringLiteral("FAILED"));
    QVERIFY2(data.value("a_lookups").isArray() && data.value("a_lookups").toArray().isEmpty(),
             qPrintable(json(data)));
}

void TestDns::nameServersFromFile()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    // The file mixes a comment line, a search line, indentation, a trailing comment, an entry that
    // is not an address, an options line, and a scoped link-local address.
    file.write("# written by the test\nsearch lab.example\nnameserver " +
               answering.address().toString().toLatin1() + "\n  nameserver   " +
               silent.address().toString().toLatin1() +
               " ; trailing\nnameserver not-an-address\noptions ndots:1\nnameserver fe80::1%lo\n");
    file.close();
    NameServers::setSourceFile(file.fileName());
    const QList<QHostAddress> servers = NameServers::configured();
    // Worked example: five nameserver lines yield three servers; "not-an-address" is dropped, the
    // "; trailing" part is ignored, and the %lo scope of the link-local entry is kept in its text.
    QCOMPARE(servers.size(), 3);
    QCOMPARE(servers.at(0), answering.address());
    QCOMPARE(servers.at(1), silent.address());
    QCOMPARE(servers.at(2).toString(), QStringLiteral("fe80::1%lo"));
    // Look-ups that name no server must follow the file, not the machine's resolver.
    QVERIFY(NameServers::isInjected());

    // A missing file still counts as injected and yields an empty list; only clearing the path
    // with an empty string gives control back to the machine's resolver.
    NameServers::setSourceFile(QStringLiteral("/nonexistent/resolv.conf"));
    QVERIFY(NameServers::configured().isEmpty());
    QVERIFY(NameServers::isInjected());
    NameServers::setSourceFile(QString());
    QVERIFY(!NameServers::isInjected());
}

// The A check above this one asks every server; this one expects an SRV look-up to fall over from
// the silent first server to the second.
void TestDns::srvFailsOverPastADeadFirstServer()
{
    // The resolver's path: the first server never answers, the second does. The answer comes
    // from the second well inside the window instead of the first's "TIMEOUT".
    NameServers::setOverride({silent.address(), answering.address()});
    // Counted before the run because silent is shared; a higher count after the run shows the dead
    // first server really was tried.
    const int silentBefore = silent.questions(srvName, 33);
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson({{"name", srvName}, {"request_type", "SRV"}}));
    QElapsedTimer elapsed;
    elapsed.start();
    const QList<QVariant> emitted = runToEnd(test, 20000);
    QVERIFY2(!emitted.isEmpty(), "no testFinished within 20 s");
    const QJsonObject data = emitted.at(1).toJsonObject();
    const QString state = json(data) + QStringLiteral(" after %1 ms").arg(elapsed.elapsed());
    QVERIFY2(data.value("srv_lookup_status").toString() == "SUCCESS", qPrintable(state));
    QVERIFY2(data.value("srv_records").toArray().size() == 2, qPrintable(state));
    QVERIFY2(silent.questions(srvName, 33) > silentBefore, "the first server was not asked first");
    // Ended by the answer, not by the 15 s window.
    QVERIFY2(elapsed.elapsed() < 12000, qPrintable(state));
}

// Five extra silent responders are kept alive in mute until the function returns, so they are
// listening for the whole run.
void TestDns::silentServersDoNotHoldOthersBack()
{
    // Five silent servers listed first: the sixth answers at once, and its answer is what the
    // result shows for it, however long the others stay silent.
    QList<QSharedPointer<DnsResponder>> mute;
    QList<QHostAddress> servers;
    // Addresses .10 to .14 stay clear of the .1 to .3 used by the shared responders.
    for (int last = 10; last < 15; ++last) {
        QSharedPointer<DnsResponder> responder(new DnsResponder);
        QString why;
        QVERIFY2(responder->start(loopback(last), 53, &why), qPrintable(why));
        responder->setMode(DnsResponder::Mode::Silent);
        servers << responder->address();
        mute << responder;
    }
    servers << answering.address();
    NameServers::setOverride(servers);
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson({{"name", aName}, {"request_type", "A"}}));
    // A short time-out lets the five silent entries end as TIMEOUT within the 10 s bound.
    test.setTimeoutMs(4000);
    const QList<QVariant> emitted = runToEnd(test, 10000);
    QVERIFY2(!emitted.isEmpty(), "no testFinished within 10 s");
    const QJsonObject data = emitted.at(1).toJsonObject();
    const QJsonArray lookups = data.value("a_lookups").toArray();
    // Entries come back in list order, so index i of lookups belongs to mute.at(i), and index 5
    // belongs to answering.
    QVERIFY2(lookups.size() == 6, qPrintable(json(data)));
    for (int i = 0; i < 5; ++i) {
        QVERIFY2(lookups.at(i).toObject().value("a_lookup_status").toString() == "TIMEOUT",
                 qPrintable(json(data)));
        QVERIFY2(mute.at(i)->questions(aName, 1) >= 1, qPrintable(json(data)));
    }
    const QJsonObject last = lookups.at(5).toObject();
    QVERIFY2(last.value("nameserver").toString() == answering.address().toString() &&
                 last.value("a_lookup_status").toString() == "SUCCESS" &&
                 last.value("records").toArray().size() == 2,
             qPrintable(json(data)));
    QCOMPARE(data.value("a_lookup_status").toString(), QStringLiteral("SUCCESS"));
}

// Each row plays three events in a given order against a held SRV question; only the first event
// that ends the test decides the single emission.
void TestDns::emitsExactlyOnce_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("expectedSuccess");
    QTest::addColumn<QString>("expectedStatus");

    // answer: the server releases its answers; stop: stopTest; expire: wait past the time-out.
    QTest::newRow("answers, stop, expire") << QStringList{"answer", "stop", "expire"} << true << "SUCCESS";
    // A stop before any answer ends the test unsuccessfully with an empty result object, whatever
    // comes after.
    QTest::newRow("stop, answers, expire") << QStringList{"stop", "answer", "expire"} << false << "";
    // An expiry before the answer fixes the status at TIMEOUT; the answer released later must not
    // change it or cause a second emission.
    QTest::newRow("expire, answers, stop") << QStringList{"expire", "answer", "stop"} << true << "TIMEOUT";
    QTest::newRow("stop, stop, expire") << QStringList{"stop", "stop", "expire"} << false << "";
    QTest::newRow("expire, stop, answers") << QStringList{"expire", "stop", "answer"} << true << "TIMEOUT";
    QTest::newRow("answers, expire, stop") << QStringList{"answer", "expire", "stop"} << true << "SUCCESS";
}

// Hold mode keeps the question unanswered until releaseHeld, which gives the test control over
// when the answer arrives relative to stop and the time-out.
void TestDns::emitsExactlyOnce()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, expectedSuccess);
    QFETCH(QString, expectedStatus);

    // The 1500 ms time-out keeps each row short while leaving room for the 300 ms pauses.
    const int timeoutMs = 1500;
    NameServers::setOverride({held.address()});
    held.setMode(DnsResponder::Mode::Hold);
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson({{"name", srvName}, {"request_type", "SRV"}}));
    test.setTimeoutMs(timeoutMs);
    QSignalSpy spy(&test, &DNS::testFinished);
    // Counted before start() because questions held by earlier rows are also counted.
    const int askedBefore = held.questions(srvName);
    QVERIFY(test.start());
    // The question must be at the server before the order of events can be played.
    QTRY_VERIFY_WITH_TIMEOUT(held.questions(srvName) > askedBefore, 3000);

    // Started once the question has arrived, so it measures roughly how much of the time-out has
    // already passed.
    QElapsedTimer sinceStart;
    sinceStart.start();
    for (const QString& step : steps) {
        // While the test runs, each event is awaited until it has ended the test (bounded); after
        // the end, it is played and given time to do any harm.
        if (step == "stop") {
            // A stop is not awaited: when it is the first event it ends the test at once, and
            // afterwards it is simply played again.
            test.stopTest();
        } else if (step == "answer") {
            held.releaseHeld();
            // If the answer is the first event, the test must end because of it within 3 s;
            // otherwise the pause gives a wrong second emission time to show up.
            if (spy.isEmpty())
                QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 3000);
            else
                QTest::qWait(300);
        } else if (step == "expire") {
            // Worked example: if expire comes first, up to 1500 + 3000 ms is allowed for the
            // emission. If the test has already ended 400 ms after the question arrived, the wait
            // is max(300, 1500 + 300 - 400) = 1400 ms, so an unstopped timer would still fire
            // inside the wait.
            if (spy.isEmpty())
                QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, timeoutMs + 3000);
            else
                QTest::qWait(qMax(300, timeoutMs + 300 - int(sinceStart.elapsed())));
        }
    }
    // A final pause catches any emission queued by the last event before the count is checked.
    QTest::qWait(200);
    QVERIFY2(spy.size() == 1, qPrintable(QStringLiteral("%1 emissions").arg(spy.size())));
    QCOMPARE(spy.at(0).at(2).toBool(), expectedSuccess);
    const QJsonObject data = spy.at(0).at(1).toJsonObject();
    if (expectedSuccess)
        QVERIFY2(data.value("srv_lookup_status").toString() == expectedStatus, qPrintable(json(data)));
    else
        QVERIFY2(data.isEmpty(), qPrintable(json(data)));
}

// Checks that TestRunner refuses a bad request without keeping it, and drops a good one once it
// has finished.
void TestDns::launcher()
{
    NameServers::setOverride({answering.address()});
    TestRunner runner;

    // The refused launch prints the same parameter error as a direct start().
    QTest::ignoreMessage(QtDebugMsg, "Error: wrong DNS test parameters");
    QCOMPARE(runner.launch(runRequest("TST_DNS", QString(), {{"name", aName}, {"request_type", "MX"}}),
                           QHostInfo()),
             false);
    // A refused launch must leave nothing running.
    QCOMPARE(runner.liveCount(), 0);

    QVERIFY(runner.launch(runRequest("TST_DNS", QString(), {{"name", aName}, {"request_type", "A"}}),
                          QHostInfo()));
    QCOMPARE(runner.liveCount(), 1);
    // The runner drops the run once the only server has answered.
    QTRY_COMPARE_WITH_TIMEOUT(runner.liveCount(), 0, 8000);
}

namespace {
// Outcome of a child program; exitCode stays -1 when the program did not start, crashed, or was
// killed on time-out.
struct Run
{
    int exitCode = -1;
    QByteArray out, err;
};

// Runs a program to completion and captures both output channels separately; the output is read
// only after the exit, in one go.
Run runProgram(const QString& program, const QStringList& args, int timeoutMs = 30000)
{
    QProcess process;
    process.start(program, args);
    Run run;
    if (!process.waitForStarted(5000))
        return run;
    // On time-out the child is killed and reaped, and err is replaced by a fixed note, so callers
    // see -1 and the reason together.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        run.err = "timed out";
        return run;
    }
    // A crash reports -1 rather than whatever exitCode() returns for an abnormal exit.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A namespace with loopback up and a resolv.conf of its own; removed in the destructor.
class ResolverNamespace
{
public:
    // The name carries the pid so that parallel runs do not collide on namespaces or /etc/netns
    // directories.
    ResolverNamespace() : name(QStringLiteral("ovdns%1").arg(getpid())) {}
    // Stops the children first, since they run inside the namespace, then deletes it and its
    // /etc/netns directory. The delete is attempted even if up() failed partway.
    ~ResolverNamespace()
    {
        for (QProcess* process : {&resolver, &silent}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(2000);
        }
        // The exit code is ignored: the namespace may never have been created.
        runProgram("ip", {"netns", "del", name}, 5000);
        QDir(QStringLiteral("/etc/netns/") + name).removeRecursively();
    }
    // Must succeed before the start methods are called; ip netns exec makes the processes it
    // starts see /etc/netns/<name>/resolv.conf as their /etc/resolv.conf.
    bool up(const QByteArray& resolvConf, QString* why)
    {
        // Bringing lo up is needed because a new namespace starts with loopback down, and both
        // dnsmasq and the silent server bind there.
        if (runProgram("ip", {"netns", "add", name}).exitCode != 0 ||
            runProgram("ip", {"-n", name, "link", "set", "lo", "up"}).exitCode != 0) {
            *why = "cannot create namespace " + name;
            return false;
        }
        // A short write counts as failure, so a truncated resolv.conf never reaches a test.
        QDir().mkpath(QStringLiteral("/etc/netns/") + name);
        QFile file(QStringLiteral("/etc/netns/%1/resolv.conf").arg(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(resolvConf) != resolvConf.size()) {
            *why = "cannot write " + file.fileName();
            return false;
        }
        return true;
    }
    // dnsmasq on the namespace's loopback with only the given records: it reads no configuration,
    // no hosts file and no upstream servers.
    bool startResolver(const QStringList& records, QString* why)
    {
        // dnsmasq logs to stderr with --log-facility=-, so merging channels lets one readAll
        // gather both the start-up line and the per-query lines.
        resolver.setProcessChannelMode(QProcess::MergedChannels);
        resolver.start("ip", QStringList{"netns", "exec", name, "dnsmasq", "-k", "--conf-file=/dev/null",
                                         "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                                         "--bind-interfaces", "--user=root",
                                         "--pid-file=", "--log-facility=-", "--log-queries"} +
                                 records);
        QElapsedTimer waited;
        waited.start();
        // Reads until "started" appears, 5 s pass, or a 500 ms wait gets no data; anything read
        // stays in log so resolverLog keeps the start-up lines as well.
        while (!log.contains("started") && waited.elapsed() < 5000 && resolver.waitForReadyRead(500))
            log += resolver.readAll();
        if (!log.contains("started")) {
            *why = "dnsmasq did not start: " + QString::fromLocal8Bit(log + resolver.readAll());
            return false;
        }
        return true;
    }
    // Everything dnsmasq logged so far (it logs each question it receives).
    QByteArray resolverLog()
    {
        // The short wait picks up lines for questions asked just before. Callers count occurrences
        // before and after a run and use the difference.
        resolver.waitForReadyRead(200);
        log += resolver.readAll();
        return log;
    }
    // A server on address:53 in the namespace that reads questions and never answers.
    bool startSilentServer(const QString& address, QString* why)
    {
        // Runs this same binary in its --silent-server mode inside the namespace; main sends that
        // mode to runSilentServer.
        silent.start("ip", {"netns", "exec", name, QCoreApplication::applicationFilePath(), "--silent-server",
                            address});
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        // The child prints "ready" only after its socket is bound, so once this loop sees it the
        // address is already taken.
        while (!out.contains("ready") && waited.elapsed() < 5000 && silent.waitForReadyRead(500))
            out += silent.readAll();
        if (!out.contains("ready")) {
            *why =
                "silent server did not start: " + QString::fromLocal8Bit(out + silent.readAllStandardError());
            return false;
        }
        return true;
    }
    QString name;

private:
    QProcess resolver;
    QProcess silent;
    QByteArray log;
};

// Child mode: a name server that never answers, for at most 60 s.
int runSilentServer(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QUdpSocket socket;
    // Binds UDP port 53 on the given address and never replies; exit code 1 tells the parent that
    // the bind failed.
    if (!socket.bind(QHostAddress(QString::fromLatin1(argv[2])), 53))
        return 1;
    QTextStream(stdout) << "ready" << Qt::endl;
    // The 60 s quit bounds the child's life even if the parent never terminates it.
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}

// Child mode: one DNS test in this process's namespace with the machine's own configuration.
int runChild(int argc, char** argv)
{
    // No override or source file is set in this process, so the look-up uses the configuration of
    // the namespace it was started in.
    QCoreApplication app(argc, argv);
    const QJsonObject parameters = QJsonDocument::fromJson(argv[2]).object();
    DNS test(QUuid::createUuid(), DnsTestParameters::fromJson(parameters));
    QSignalSpy spy(&test, &DNS::testFinished);
    // Exit codes: 2 when start() refuses the parameters, 1 when no emission arrives within 20 s, 0
    // after the JSON line is printed.
    if (!test.start())
        return 2;
    if (spy.isEmpty() && !spy.wait(20000))
        return 1;
    QJsonObject out = spy.first().at(1).toJsonObject();
    // The success flag is merged into the printed object so that the parent can read everything
    // from one JSON line.
    out["success"] = spy.first().at(2).toBool();
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}
} // namespace

// Root and both tools are checked first, so machines without them skip instead of failing.
void TestDns::silentServerInNamespace()
{
    if (geteuid() != 0)
        QSKIP("needs root to build a network namespace");
    if (QStandardPaths::findExecutable("ip").isEmpty() || QStandardPaths::findExecutable("dnsmasq").isEmpty())
        QSKIP("needs ip (iproute2) and dnsmasq (dnsmasq-base)");
    ResolverNamespace ns;
    QString why;
    // The resolv.conf lists dnsmasq first and the silent server second, so each run should show
    // one SUCCESS entry and one TIMEOUT entry.
    QVERIFY2(ns.up("nameserver 127.0.0.1\nnameserver 127.0.0.2\n", &why), qPrintable(why));
    const QString name = QString::fromUtf8(Deployment::providerDomain);
    QVERIFY2(ns.startResolver({"--address=/" + name + "/198.18.7.1"}, &why), qPrintable(why));
    QVERIFY2(ns.startSilentServer("127.0.0.2", &why), qPrintable(why));

    // The test's own child and ovra-run side by side: each must report after the 15 s window and
    // then exit, even though a look-up is still waiting for the silent server.
    const QString parameters = QStringLiteral("{\"name\":\"%1\",\"request_type\":\"A\"}").arg(name);
    QMap<QString, QStringList> commands{
        {"test", {QCoreApplication::applicationFilePath(), "--run-dns-child", parameters}}};
    // OVRA_BIN_DIR comes from the build; the second runner is only exercised when that executable
    // exists.
    const QString ovraRun = QStringLiteral(OVRA_BIN_DIR "/ovra-run");
    if (QFileInfo(ovraRun).isExecutable())
        commands.insert("ovra-run", {ovraRun, "--parameters", parameters, "TST_DNS"});
    QMap<QString, QSharedPointer<QProcess>> processes;
    QElapsedTimer elapsed;
    elapsed.start();
    // Both runners are started before either is waited on, so they overlap in time.
    for (auto it = commands.cbegin(); it != commands.cend(); ++it) {
        QSharedPointer<QProcess> process(new QProcess);
        process->start("ip", QStringList{"netns", "exec", ns.name} + it.value());
        processes.insert(it.key(), process);
    }
    for (auto it = processes.cbegin(); it != processes.cend(); ++it) {
        QProcess& process = *it.value();
        // Worked example: every wait shares one 25 s budget counted from the common start, with at
        // least 1 s each; if the first process took 16000 ms, the second gets 9000 ms.
        const bool exited = process.waitForFinished(qMax(1000, 25000 - int(elapsed.elapsed())));
        if (!exited) {
            process.kill();
            process.waitForFinished(2000);
        }
        const QByteArray out = process.readAllStandardOutput();
        const QString context = QStringLiteral("%1 after %2 ms: exited %3, code %4: %5 %6")
                                    .arg(it.key())
                                    .arg(elapsed.elapsed())
                                    .arg(exited)
                                    .arg(process.exitCode())
                                    .arg(QString::fromLocal8Bit(out),
                                         QString::fromLocal8Bit(process.readAllStandardError().right(1500)));
        // A kill after the budget fails here, since exited stays false.
        QVERIFY2(exited && process.exitCode() == 0, qPrintable(context));
        const QJsonObject data = QJsonDocument::fromJson(out).object();
        const QJsonArray lookups = data.value("a_lookups").toArray();
        QVERIFY2(data.value("a_lookup_status").toString() == "SUCCESS" && lookups.size() == 2,
                 qPrintable(context));
        QVERIFY2(lookups.at(0).toObject().value("a_lookup_status").toString() == "SUCCESS",
                 qPrintable(context));
        QVERIFY2(lookups.at(1).toObject().value("nameserver").toString() == "127.0.0.2" &&
                     lookups.at(1).toObject().value("a_lookup_status").toString() == "TIMEOUT" &&
                     lookups.at(1).toObject().value("records").toArray().isEmpty(),
                 qPrintable(context));
        // Only the first 60 characters of the context are logged on success, to keep the output
        // short.
        qInfo().noquote() << context.left(60);
    }
}

// Rows cover the default names and an explicit A request for the provider domain.
void TestDns::machineConfigurationInNamespace_data()
{
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<QString>("expectedA");
    QTest::addColumn<QString>("expectedSrv");
    const QString defaultA = QString::fromUtf8(Deployment::providerDomain);
    const QString defaultSrv =
        QStringLiteral("_sip._udp.") + QString::fromUtf8(Deployment::providerRegistrationDomain);
    QTest::newRow("default names") << QJsonObject() << defaultA << defaultSrv;
    QTest::newRow("A") << QJsonObject{{"name", defaultA}, {"request_type", "A"}} << defaultA << QString();
}

// The child, and the optional second runner, read the namespace's resolv.conf as the machine
// configuration, with no override.
void TestDns::machineConfigurationInNamespace()
{
    QFETCH(QJsonObject, parameters);
    QFETCH(QString, expectedA);
    QFETCH(QString, expectedSrv);
    if (geteuid() != 0)
        QSKIP("needs root to build a network namespace");
    if (QStandardPaths::findExecutable("ip").isEmpty() || QStandardPaths::findExecutable("dnsmasq").isEmpty())
        QSKIP("needs ip (iproute2) and dnsmasq (dnsmasq-base)");

    // The namespace's resolv.conf is the machine configuration the agent reads there: the same
    // server listed twice is asked once, and the site-local placeholders are not asked (were they,
    // the datagrams could not leave a namespace that has only loopback).
    ResolverNamespace ns;
    QString why;
    QVERIFY2(ns.up("nameserver 127.0.0.1\nnameserver fec0:0:0:ffff::1\nnameserver 127.0.0.1\n"
                   "nameserver fec0:0:0:ffff::2\nnameserver fec0:0:0:ffff::3\n",
                   &why),
             qPrintable(why));
    const QString defaultA = QString::fromUtf8(Deployment::providerDomain);
    const QString defaultSrv =
        QStringLiteral("_sip._udp.") + QString::fromUtf8(Deployment::providerRegistrationDomain);
    // Worked example: in the --srv-host fields name,target,port,priority,weight, priority 10 and
    // weight 20 must come back as "sip.lab.example 20 10".
    QVERIFY2(ns.startResolver({"--address=/" + defaultA + "/198.18.7.1",
                               "--srv-host=" + defaultSrv + ",sip.lab.example,5060,10,20"},
                              &why),
             qPrintable(why));

    QStringList runners{"test"};
    const QString ovraRun = QStringLiteral(OVRA_BIN_DIR "/ovra-run");
    if (QFileInfo(ovraRun).isExecutable())
        runners << "ovra-run";
    for (const QString& runner : runners) {
        const QString parametersText =
            QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact));
        const QStringList command =
            runner == "test"
                ? QStringList{QCoreApplication::applicationFilePath(), "--run-dns-child", parametersText}
                : QStringList{ovraRun, "--parameters", parametersText, "TST_DNS"};
        // The text dnsmasq logs for each A question it receives under --log-queries.
        const QByteArray aQuestion = "query[A] " + defaultA.toLatin1();
        // Counted before each runner, because both runners share one dnsmasq log.
        const int askedBefore = ns.resolverLog().count(aQuestion);
        const Run run = runProgram("ip", QStringList{"netns", "exec", ns.name} + command);
        const QJsonObject data = QJsonDocument::fromJson(run.out).object();
        const QString context =
            QStringLiteral("%1 exit %2: %3 %4")
                .arg(runner)
                .arg(run.exitCode)
                .arg(QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err.right(1500)));
        QVERIFY2(run.exitCode == 0 && !data.isEmpty(), qPrintable(context));
        qInfo().noquote() << runner << json(data);
        QCOMPARE(data.value("a_lookup_name").toString(), expectedA);
        QCOMPARE(data.value("srv_lookup_name").toString(), expectedSrv);
        QCOMPARE(data.contains("srv_records"), !expectedSrv.isEmpty());
        const QJsonArray lookups = data.value("a_lookups").toArray();
        QVERIFY2(lookups.size() == 1, qPrintable(context));
        QCOMPARE(lookups.at(0).toObject().value("nameserver").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(lookups.at(0).toObject().value("records").toArray().at(0).toObject().value("ip").toString(),
                 QStringLiteral("198.18.7.1"));
        QCOMPARE(data.value("a_lookup_status").toString(), QStringLiteral("SUCCESS"));
        // A difference of one proves the duplicate entry did not lead to a second question.
        QCOMPARE(ns.resolverLog().count(aQuestion) - askedBefore, 1);
        if (!expectedSrv.isEmpty()) {
            QCOMPARE(data.value("srv_lookup_status").toString(), QStringLiteral("SUCCESS"));
            QCOMPARE(data.value("srv_records").toArray().at(0).toObject().value("srv").toString(),
                     QStringLiteral("sip.lab.example 20 10"));
        }
    }
}

// Unlike the check above it, only a child is run here, and the namespace lists the silent server
// first.
void TestDns::systemResolverFailsOverInNamespace()
{
    if (geteuid() != 0)
        QSKIP("needs root to build a network namespace");
    if (QStandardPaths::findExecutable("ip").isEmpty() || QStandardPaths::findExecutable("dnsmasq").isEmpty())
        QSKIP("needs ip (iproute2) and dnsmasq (dnsmasq-base)");
    // The machine's configuration as the agent meets it: the first server listed is dead, the
    // second answers. The SRV look-up goes the system resolver's way and gets the answer.
    ResolverNamespace ns;
    QString why;
    QVERIFY2(ns.up("nameserver 127.0.0.2\nnameserver 127.0.0.1\n", &why), qPrintable(why));
    QVERIFY2(ns.startResolver({"--srv-host=" + srvName + ",sip.lab.example,5060,10,20"}, &why),
             qPrintable(why));
    QVERIFY2(ns.startSilentServer("127.0.0.2", &why), qPrintable(why));
    const QString parameters = QStringLiteral("{\"name\":\"%1\",\"request_type\":\"SRV\"}").arg(srvName);
    // runProgram's default 30 s bound covers the child's own 20 s wait for an emission.
    const Run run = runProgram("ip", {"netns", "exec", ns.name, QCoreApplication::applicationFilePath(),
                                      "--run-dns-child", parameters});
    const QJsonObject data = QJsonDocument::fromJson(run.out).object();
    const QString context =
        QStringLiteral("exit %1: %2 %3")
            .arg(run.exitCode)
            .arg(QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err.right(1500)));
    QVERIFY2(run.exitCode == 0, qPrintable(context));
    QVERIFY2(data.value("srv_lookup_status").toString() == "SUCCESS", qPrintable(context));
    QCOMPARE(data.value("srv_records").toArray().at(0).toObject().value("srv").toString(),
             QStringLiteral("sip.lab.example 20 10"));
}

// Child modes are dispatched before any QCoreApplication exists, because each child mode builds
// its own.
int main(int argc, char** argv)
{
    // Exactly three arguments are required: program, flag and payload; any other command line runs
    // the suite.
    if (argc == 3 && qstrcmp(argv[1], "--run-dns-child") == 0)
        return runChild(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--silent-server") == 0)
        return runSilentServer(argc, argv);
    QCoreApplication app(argc, argv);
    TestDns test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_dns.moc"
