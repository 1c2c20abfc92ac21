// SIP ALG detection: the agent's INVITE on the wire, its handling of scripted replies, the
// reflector's SIP service on its own and against the agent, the runner and ovra-run, and a real
// gateway (the kernel's SIP helper on a NAT router in a lab).
#include "core/commandrequest.h"
#include "core/deployment.h"
#include "core/testrunner.h"
#include "nettests/sipalg.h"
#include "support/cloudsim.h"
#include "support/cloudzova.h"
#include "support/fakekinds.h"
#include "support/lab.h"
#include "support/reflector.h"
#include "support/sipwire.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {
// Every message sent through Qt's logging, debug ones included, so tests can look for the agent's
// log lines.
QStringList capturedLog;
QtMessageHandler previousHandler = nullptr;
// Debug messages are only recorded; other kinds are recorded and also passed to the handler that
// was installed before.
void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    capturedLog << msg;
    if (type != QtDebugMsg)
        previousHandler(type, context, msg);
}

// What one SipAlg run emitted, next to the code and branch it was created with, so a test can
// compare them.
struct Outcome
{
    // Counted 100 ms after the first emission, so a late second one is included.
    int emissions = 0;
    QUuid testCode;
    QUuid branchID;
    QUuid emittedCode;
    QUuid emittedBranch;
    QJsonObject data;
    bool success = false;
    qint64 elapsedMs = 0;
    // One line summing up the outcome, for failure messages.
    QString state() const
    {
        return QStringLiteral("%1 emission(s), success %2, %3 ms: %4")
            .arg(emissions)
            .arg(success)
            .arg(elapsedMs)
            .arg(QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)));
    }
};

// Runs one SipAlg to its end (bounded) and returns what it emitted.
Outcome runSipAlg(const QHostAddress& address, quint16 port)
{
    Outcome o;
    o.testCode = QUuid::createUuid();
    o.branchID = QUuid::createUuid();
    // The constructor takes the test code, target address, branch id and port, in that order.
    SipAlg test(o.testCode, address, o.branchID, port);
    QSignalSpy spy(&test, &SipAlg::testFinished);
    QElapsedTimer timer;
    timer.start();
    test.start();
    // Returns as soon as the test finishes, or after its time-out plus 5 s.
    spy.wait(SipAlg::timeoutMs + 5000);
    o.elapsedMs = timer.elapsed();
    QTest::qWait(100); // a late second emission would show up here
    o.emissions = spy.count();
    // Only the first emission is read: its arguments are code, branch, result object and success
    // flag, in that order.
    if (!spy.isEmpty()) {
        o.emittedCode = spy.first().at(0).toUuid();
        o.emittedBranch = spy.first().at(1).toUuid();
        o.data = spy.first().at(2).toJsonObject();
        o.success = spy.first().at(3).toBool();
    }
    return o;
}

// A SIP peer that answers each INVITE with the datagrams a test row lists, in that order.
class ScriptedPeer : public QObject
{
public:
    // Bound to a loopback port the system chooses; the test reads it back through localPort().
    QUdpSocket socket;
    QStringList script;
    // The last INVITE and where it came from, so a test can compare it and send more replies
    // later.
    QByteArray lastInvite;
    QHostAddress lastSender;
    quint16 lastSenderPort = 0;
    // Counts only datagrams that start with "INVITE "; anything else is ignored.
    int invites = 0;

    bool bind()
    {
        // Drains every pending datagram on each readyRead, sizing each buffer from the datagram
        // about to be read.
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                QByteArray d(int(socket.pendingDatagramSize()), '\0');
                d.resize(int(socket.readDatagram(d.data(), d.size(), &lastSender, &lastSenderPort)));
                if (!d.startsWith("INVITE "))
                    continue;
                ++invites;
                lastInvite = d;
                // Each INVITE gets every scripted reply, in script order, sent back to its sender;
                // an empty script answers nothing.
                for (const QString& step : qAsConst(script))
                    socket.writeDatagram(reply(step, d), lastSender, lastSenderPort);
            }
        });
        return socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
    }

    // Builds a minimal 200 OK whose Via host and port are copied from the INVITE's Via, with the
    // given branch; the test uses the same function to predict the exact text the agent should
    // keep.
    static QByteArray okFor(const QByteArray& invite, const QByteArray& branch)
    {
        const QRegularExpression via(QStringLiteral("Via: SIP/2.0/UDP ([^;\r\n]+);branch=z9hG4bK\\d+"));
        const QString host = via.match(QString::fromLatin1(invite)).captured(1);
        return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + host.toLatin1() + ";branch=" + branch +
               ";rport=1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    }

    // Turns one script step into a datagram; any step name not listed here, such as "180", gives a
    // 180 Ringing.
    static QByteArray reply(const QString& step, const QByteArray& invite)
    {
        // The branch is taken from the INVITE as sent, so a plain 200 OK matches the agent's own
        // transaction.
        const QRegularExpression branchRe(QStringLiteral("branch=(z9hG4bK\\d+)"));
        const QByteArray branch = branchRe.match(QString::fromLatin1(invite)).captured(1).toLatin1();
        const QByteArray ok = okFor(invite, branch);
        if (step == QLatin1String("101"))
            return "SIP/2.0 101 Reflected\r\nX-Request-Base64: " + invite.toBase64() + "\r\n\r\n";
        if (step == QLatin1String("101 without header"))
            return "SIP/2.0 101 Reflected\r\nX-Other: " + invite.toBase64() + "\r\n\r\n";
        // Replaces the loopback address throughout the echoed INVITE, so it no longer matches what
        // the agent sent.
        if (step == QLatin1String("101 altered")) {
            QByteArray altered = invite;
            altered.replace("127.0.0.1", "198.18.9.9");
            return "SIP/2.0 101 Reflected\r\nX-Request-Base64: " + altered.toBase64() + "\r\n\r\n";
        }
        // 900 bytes of padding take the 101 past 1024 bytes, so the agent must read the whole
        // datagram to find the INVITE.
        if (step == QLatin1String("101 over 1024 bytes"))
            return "SIP/2.0 101 Reflected\r\nX-Padding: " + QByteArray(900, 'p') +
                   "\r\nX-Request-Base64: " + invite.toBase64() + "\r\n\r\n";
        // A 102 carries the peer's own 200 OK, base64-encoded in X-Response-Base64.
        if (step == QLatin1String("102"))
            return "SIP/2.0 102 Reflected\r\nX-Response-Base64: " + ok.toBase64() + "\r\n\r\n";
        // The same 200 OK, but under the header name the agent does not look for in a 102.
        if (step == QLatin1String("102 without header"))
            return "SIP/2.0 102 Reflected\r\nX-Request-Base64: " + ok.toBase64() + "\r\n\r\n";
        if (step == QLatin1String("200"))
            return ok;
        // mid(7) drops the 7-character prefix and the new prefix adds a 1, so z9hG4bK42 becomes
        // z9hG4bK142: a different branch.
        if (step == QLatin1String("200 other branch"))
            return okFor(invite, "z9hG4bK1" + branch.mid(7));
        // Renaming the field leaves the 200 OK with no branch= at all.
        if (step == QLatin1String("200 without branch"))
            return QByteArray(ok).replace("branch=", "brunch=");
        return QByteArray("SIP/2.0 180 Ringing\r\n\r\n");
    }
};

bool startSipReflector(ReflectorProcess& reflector, const QString& address, const QStringList& options = {})
{
    // Runs only the SIP service; the options follow the service list.
    return reflector.start(address, QStringList{"--services", "sip"} + options);
}

// Every datagram that reaches socket within waitMs (stops early once count have come).
QList<QByteArray> collect(QUdpSocket& socket, int count, int waitMs)
{
    // Stops once count datagrams have come or waitMs has passed, waiting in 50 ms slices; it reads
    // everything pending each time, so it can return more than count.
    QList<QByteArray> out;
    QElapsedTimer timer;
    timer.start();
    while (out.size() < count && timer.elapsed() < waitMs) {
        if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(50))
            continue;
        while (socket.hasPendingDatagrams()) {
            QByteArray d(int(socket.pendingDatagramSize()), '\0');
            d.resize(int(socket.readDatagram(d.data(), d.size())));
            out << d;
        }
    }
    return out;
}

// Joins datagrams with a separator line, for failure messages.
QString show(const QList<QByteArray>& datagrams)
{
    QStringList parts;
    for (const QByteArray& d : datagrams)
        parts << QString::fromLatin1(d);
    return parts.join(QStringLiteral("\n----\n"));
}

// Polls the reflector's log every 100 ms; returns the last log read even if the text never
// appeared, so callers check it themselves.
QString waitForLog(ReflectorProcess& reflector, const QString& text, int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    QString log = reflector.log();
    while (!log.contains(text) && timer.elapsed() < waitMs) {
        QTest::qWait(100);
        log = reflector.log();
    }
    return log;
}
} // namespace

class TestSipAlg : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void inviteOnTheWire();
    void scriptedReplies_data();
    void scriptedReplies();
    void stopWhileWaiting();
    void nobodyListening();
    void reflectorAnswer();
    void reflectorIgnores_data();
    void reflectorIgnores();
    void reflectorImpairments();
    void againstReflector();
    void runnerAndTool();
    void controlChannel();
    void throughGateway_data();
    void throughGateway();
};

// Installed once for the whole run; tests clear capturedLog themselves before the part they
// inspect.
void TestSipAlg::initTestCase()
{
    registerOvraMetaTypes();
    previousHandler = qInstallMessageHandler(captureHandler);
}

void TestSipAlg::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

void TestSipAlg::inviteOnTheWire()
{
    capturedLog.clear();
    ScriptedPeer peer;
    QVERIFY(peer.bind());
    // The send time lies between before and after, which bounds the two clock readings in the
    // INVITE.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QUuid code = QUuid::createUuid();
    const QUuid branch = QUuid::createUuid();
    SipAlg test(code, QHostAddress(QHostAddress::LocalHost), branch, peer.socket.localPort());
    QSignalSpy spy(&test, &SipAlg::testFinished);
    QVERIFY(test.start());
    // Waits until the peer has the INVITE, so lastInvite and lastSenderPort are set.
    QTRY_VERIFY_WITH_TIMEOUT(peer.invites == 1, 5000);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QString wire = QString::fromLatin1(peer.lastInvite);
    // The session time and version are the clock at sending, read twice.
    const QRegularExpression origin(QStringLiteral("o=vykc-sip-test (\\d+) (\\d+) IN IP4"));
    const auto m = origin.match(wire);
    QVERIFY2(m.hasMatch(), qPrintable(wire));
    const qint64 t1 = m.captured(1).toLongLong();
    const qint64 t2 = m.captured(2).toLongLong();
    QVERIFY2(before <= t1 && t1 <= t2 && t2 <= after, qPrintable(wire));
    // The expected INVITE: the peer's address and port, the agent's address and source port as the
    // peer saw them, branch and Call-ID as qHash of the two UUIDs with seed 0, the deployment's
    // domain, and the two clock readings.
    const QByteArray expected =
        SipWire::fill(SipWire::invite, {{"S", "127.0.0.1"},
                                        {"SP", QString::number(peer.socket.localPort())},
                                        {"L", "127.0.0.1"},
                                        {"P", QString::number(peer.lastSenderPort)},
                                        {"BRANCH", QString::number(qHash(branch, 0))},
                                        {"CALL", QString::number(qHash(code, 0))},
                                        {"DOMAIN", QString::fromUtf8(Deployment::providerDomain)},
                                        {"T1", QString::number(t1)},
                                        {"T2", QString::number(t2)}});
    QCOMPARE(peer.lastInvite, expected);
    // In a lab deployment the domain is fixed, so the literal is known.
    if (Deployment::isLab)
        QCOMPARE(QByteArray(Deployment::providerDomain), QByteArray("provider.lab.example"));
    // The result keeps the INVITE as sent, and the log has it too.
    test.stopTest();
    // Stopping ends the test with a single emission.
    QCOMPARE(spy.count(), 1);
    // The whole INVITE was logged as one message.
    QVERIFY(capturedLog.contains(QString::fromLatin1(expected)));
}

// One row per reply sequence from the peer. invite_altered and ok_altered are what the result must
// say; early means all three replies were accepted; logLine, when not empty, must appear as one
// log message.
void TestSipAlg::scriptedReplies_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("inviteAltered");
    QTest::addColumn<bool>("okAltered");
    QTest::addColumn<bool>("early"); // all three replies accepted: ends before the time-out
    QTest::addColumn<QString>("logLine");
    // original_200OK is the peer's 200 OK when a 102 came; received_200OK when the 200 OK came.

    QTest::newRow("101, 102, 200 OK") << QStringList{"101", "102", "200"} << false << false << true << "";
    QTest::newRow("200 OK, 102, 101") << QStringList{"200", "102", "101"} << false << false << true << "";
    QTest::newRow("every reply twice")
        << QStringList{"101", "101", "102", "200", "102", "200"} << false << false << true << "";
    // The 200 OK with the wrong branch is not accepted: ok_altered is set and the test runs to its
    // time-out.
    QTest::newRow("200 OK with another branch") << QStringList{"101", "102", "200 other branch"} << false
                                                << true << false << "Received wrong branch ID.";
    QTest::newRow("200 OK without a branch") << QStringList{"101", "102", "200 without branch"} << false
                                             << true << false << "Could not find branch: field.";
    // Without its header the 101 gives no received INVITE, so invite_altered stays true.
    QTest::newRow("101 without its header")
        << QStringList{"101 without header", "102", "200"} << true << false << false
        << "Could not find X-Request-Base64 header field.";
    // A correct 101 later still counts, so the run ends early and unaltered, yet the complaint
    // about the first one is logged.
    QTest::newRow("101 without its header, then the real one")
        << QStringList{"101 without header", "200", "102", "101"} << false << false << true
        << "Could not find X-Request-Base64 header field.";
    QTest::newRow("102 without its header")
        << QStringList{"101", "102 without header", "200"} << false << true << false
        << "Could not find X-Response-Base64 header field.";
    QTest::newRow("INVITE altered on the way")
        << QStringList{"101 altered", "102", "200"} << true << false << true << "INVITE has been altered.";
    QTest::newRow("101 over 1024 bytes, read whole")
        << QStringList{"101 over 1024 bytes", "102", "200"} << false << false << true
        << "INVITE has not beed altered.";
    // Nothing usable comes back: the INVITE counts as altered and the test waits for its time-out.
    QTest::newRow("other responses only") << QStringList{"180"} << true << false << false << "";
    QTest::newRow("no answer") << QStringList{} << true << false << false << "";
}

void TestSipAlg::scriptedReplies()
{
    QFETCH(QStringList, script);
    QFETCH(bool, inviteAltered);
    QFETCH(bool, okAltered);
    QFETCH(bool, early);
    QFETCH(QString, logLine);
    ScriptedPeer peer;
    peer.script = script;
    QVERIFY(peer.bind());
    capturedLog.clear();
    // The peer is bound and scripted before the run starts.
    const Outcome o = runSipAlg(QHostAddress(QHostAddress::LocalHost), peer.socket.localPort());
    const QString state = o.state() + "\n" + capturedLog.join('\n');
    // The run reports success even when nothing or only wrong replies came back: success means the
    // test completed.
    QVERIFY2(o.emissions == 1 && o.success, qPrintable(state));
    QCOMPARE(peer.invites, 1);
    const QString sent = QString::fromLatin1(peer.lastInvite);
    QCOMPARE(o.data.value("destination").toString(), QString("127.0.0.1"));
    QCOMPARE(o.data.value("original_invite").toString(), sent);
    QVERIFY2(o.data.value("invite_altered").toBool() == inviteAltered, qPrintable(state));
    QCOMPARE(o.emittedCode, o.testCode);
    QCOMPARE(o.emittedBranch, o.branchID);
    QVERIFY2(o.data.value("ok_altered").toBool() == okAltered, qPrintable(state));
    // The 200 OK the agent should have kept is the one the peer builds for the agent's own branch,
    // the prefix followed by SipAlg::branchHash of the branch id.
    const QString ok = QString::fromLatin1(
        ScriptedPeer::okFor(peer.lastInvite, "z9hG4bK" + QByteArray::number(SipAlg::branchHash(o.branchID))));
    // contains() matches whole step names, so "102 without header" and "200 other branch" count as
    // neither; those rows expect empty fields.
    QCOMPARE(o.data.value("original_200OK").toString(), script.contains("102") ? ok : QString());
    QCOMPARE(o.data.value("received_200OK").toString(), script.contains("200") ? ok : QString());
    if (!inviteAltered)
        QCOMPARE(o.data.value("received_invite").toString(), sent);
    // Ends on the replies, or on the time-out (its timer may fire up to 5 % early).
    if (early)
        QVERIFY2(o.elapsedMs < SipAlg::timeoutMs * 9 / 10, qPrintable(state));
    else
        QVERIFY2(o.elapsedMs >= SipAlg::timeoutMs * 9 / 10, qPrintable(state));
    if (!logLine.isEmpty())
        QVERIFY2(capturedLog.contains(logLine), qPrintable(state));
    // When altered, the log holds a marker, the INVITE as sent, a second marker and the INVITE as
    // received, as consecutive messages.
    if (inviteAltered) {
        const int original = capturedLog.indexOf("==== ORIGINAL ====");
        QVERIFY2(original >= 0 && capturedLog.value(original + 1) == sent &&
                     capturedLog.value(original + 2) == "==== RECEIVED ====" &&
                     capturedLog.value(original + 3) == o.data.value("received_invite").toString(),
                 qPrintable(state));
    }
}

void TestSipAlg::stopWhileWaiting()
{
    ScriptedPeer peer;
    QVERIFY(peer.bind());
    SipAlg test(QUuid::createUuid(), QHostAddress(QHostAddress::LocalHost), QUuid::createUuid(),
                peer.socket.localPort());
    QSignalSpy spy(&test, &SipAlg::testFinished);
    QVERIFY(test.start());
    QTRY_VERIFY_WITH_TIMEOUT(peer.invites == 1, 5000);
    // The second call must not emit again.
    test.stopTest();
    test.stopTest();
    QCOMPARE(spy.count(), 1);
    // A stopped test emits an empty result and no success.
    QCOMPARE(spy.first().at(2).toJsonObject(), QJsonObject());
    QCOMPARE(spy.first().at(3).toBool(), false);
    // Replies after the stop, and the time-out, change nothing.
    for (const char* step : {"101", "102", "200"})
        peer.socket.writeDatagram(ScriptedPeer::reply(step, peer.lastInvite), peer.lastSender,
                                  peer.lastSenderPort);
    // Waits past the time-out, so a late emission from the timer would be counted.
    QTest::qWait(SipAlg::timeoutMs + 300);
    QCOMPARE(spy.count(), 1);
}

void TestSipAlg::nobodyListening()
{
    // The port-unreachable answer ends the test at once, as a socket error; nothing came back.
    QUdpSocket probe;
    // Binding and closing gives a loopback port that nothing listens on.
    QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 closed = probe.localPort();
    probe.close();
    capturedLog.clear();
    const Outcome o = runSipAlg(QHostAddress(QHostAddress::LocalHost), closed);
    const QString state = o.state() + "\n" + capturedLog.join('\n');
    // Still one emission with success, ending well before the time-out.
    QVERIFY2(o.emissions == 1 && o.success, qPrintable(state));
    QVERIFY2(o.elapsedMs < SipAlg::timeoutMs * 9 / 10, qPrintable(state));
    QVERIFY2(!capturedLog.filter("Socket Error").isEmpty(), qPrintable(state));
    QVERIFY(!o.data.value("original_invite").toString().isEmpty());
    QCOMPARE(o.data.value("received_invite").toString(), QString());
    // With nothing received, the INVITE counts as altered.
    QCOMPARE(o.data.value("invite_altered").toBool(), true);
}

void TestSipAlg::reflectorAnswer()
{
    ReflectorProcess reflector;
    QVERIFY2(startSipReflector(reflector, "127.0.0.1", {"--sip-port", "0"}),
             qPrintable(reflector.startError()));
    QVERIFY(reflector.sipPort() != 0);
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
    // L and P in the INVITE name an address and port other than the real source, given by SRC and
    // SRCPORT, so the reflector's answers show which of them it uses.
    const QHash<QString, QString> values{{"S", "127.0.0.1"},
                                         {"SP", QString::number(reflector.sipPort())},
                                         {"L", "198.18.1.2"},
                                         {"P", "40000"},
                                         {"BRANCH", "3141592653"},
                                         {"CALL", "2718281828"},
                                         {"DOMAIN", "provider.lab.example"},
                                         {"T1", "1700000000000"},
                                         {"T2", "1700000000001"},
                                         {"SRC", "127.0.0.1"},
                                         {"SRCPORT", QString::number(client.localPort())}};
    const QByteArray invite = SipWire::fill(SipWire::invite, values);
    client.writeDatagram(invite, QHostAddress(QHostAddress::LocalHost), reflector.sipPort());
    // Three replies are expected, in this order: the 101 report, the 102 report, then the 200 OK.
    const QList<QByteArray> replies = collect(client, 3, 5000);
    QVERIFY2(replies.size() == 3, qPrintable(show(replies) + reflector.log()));

    // The 200 OK: the literal, with the server's own tag and session number.
    const QRegularExpression variable(
        QStringLiteral(";tag=([0-9a-f]{10})\r\n.*o=ovra-reflector (\\d+) \\2 IN"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto m = variable.match(QString::fromLatin1(replies.at(2)));
    QVERIFY2(m.hasMatch(), qPrintable(show(replies)));
    QHash<QString, QString> okValues = values;
    okValues.insert("TAG", m.captured(1));
    okValues.insert("SESSION", m.captured(2));
    const QByteArray ok = SipWire::fill(SipWire::ok, okValues);
    // With the tag and session number filled in, the 200 OK must match the template byte for byte.
    QCOMPARE(replies.at(2), ok);
    // The reports carry the INVITE as it arrived and the 200 OK as it was sent.
    QHash<QString, QString> reportValues = values;
    reportValues.insert("B64", QString::fromLatin1(invite.toBase64()));
    QCOMPARE(replies.at(0), SipWire::fill(SipWire::report101, reportValues));
    reportValues.insert("B64", QString::fromLatin1(ok.toBase64()));
    QCOMPARE(replies.at(1), SipWire::fill(SipWire::report102, reportValues));

    // A retransmission gets the same answer; another call another tag.
    client.writeDatagram(invite, QHostAddress(QHostAddress::LocalHost), reflector.sipPort());
    const QList<QByteArray> again = collect(client, 3, 5000);
    // The same INVITE again gets identical replies, tag included.
    QCOMPARE(again, replies);
    QHash<QString, QString> otherValues = values;
    // A different Call-ID is another call, whose 200 OK must carry a different tag.
    otherValues.insert("CALL", "1618033988");
    client.writeDatagram(SipWire::fill(SipWire::invite, otherValues), QHostAddress(QHostAddress::LocalHost),
                         reflector.sipPort());
    const QList<QByteArray> other = collect(client, 3, 5000);
    QVERIFY2(other.size() == 3 && !other.at(2).contains(";tag=" + m.captured(1).toLatin1()),
             qPrintable(show(other)));
    // The reflector logs each INVITE with the sender's address and port.
    QVERIFY2(waitForLog(reflector, "sip INVITE from 127.0.0.1:", 2000).contains("sip INVITE from 127.0.0.1:"),
             qPrintable(reflector.log()));
}

// Each row is a datagram the reflector must not answer, and the counter name it is counted under
// in the log's summary lines.
void TestSipAlg::reflectorIgnores_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("reason");
    const QHash<QString, QString> values{{"S", "127.0.0.1"},      {"SP", "5060"},  {"L", "127.0.0.1"},
                                         {"P", "40000"},          {"BRANCH", "1"}, {"CALL", "2"},
                                         {"DOMAIN", "x.example"}, {"T1", "1"},     {"T2", "2"}};
    const QByteArray invite = SipWire::fill(SipWire::invite, values);
    QByteArray noVia = invite;
    // Removes from the first "Via:" up to "Max-Forwards", which drops the Via header as long as it
    // comes before Max-Forwards in the template.
    noVia.remove(noVia.indexOf("Via:"), noVia.indexOf("Max-Forwards") - noVia.indexOf("Via:"));
    QByteArray noCallId = invite;
    noCallId.replace("Call-ID:", "X-Call:");
    QByteArray options = invite;
    // The first 6 bytes are the method; OPTIONS takes their place.
    options.replace(0, 6, "OPTIONS");
    QByteArray lowerCase = invite;
    // The method is matched case by case, so a lower-case invite is not an INVITE.
    lowerCase.replace(0, 6, "invite");
    QByteArray oversized = invite;
    // A 1000-byte header takes the INVITE past 1300 bytes.
    oversized.insert(oversized.indexOf("Max-Forwards"), "X-Padding: " + QByteArray(1000, 'p') + "\r\n");
    QTest::newRow("OPTIONS") << options << "sip: not an INVITE";
    QTest::newRow("method in lower case") << lowerCase << "sip: not an INVITE";
    QTest::newRow("a response") << QByteArray("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n\r\n")
                                << "sip: not an INVITE";
    QTest::newRow("empty datagram") << QByteArray() << "sip: not an INVITE";
    QTest::newRow("binary") << QByteArray(200, '\0') << "sip: not an INVITE";
    QTest::newRow("INVITE without a Via") << noVia << "sip: no Via";
    QTest::newRow("INVITE without a Call-ID") << noCallId << "sip: incomplete INVITE";
    QTest::newRow("INVITE over 1300 bytes") << oversized << "sip: oversized";
    QTest::newRow("largest datagram") << QByteArray(65000, 'I') << "sip: oversized";
}

void TestSipAlg::reflectorIgnores()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, reason);
    ReflectorProcess reflector;
    QVERIFY2(startSipReflector(reflector, "127.0.0.1", {"--sip-port", "0"}),
             qPrintable(reflector.startError()));
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
    // The same datagram three times, so the counter must reach 3.
    for (int i = 0; i < 3; ++i)
        client.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), reflector.sipPort());
    // Counted in the summary lines, and nothing answered.
    const QRegularExpression counter(QRegularExpression::escape(reason) + QStringLiteral("=(\\d+)"));
    QString log;
    int counted = 0;
    QElapsedTimer timer;
    timer.start();
    // Sums every match each pass, since the counts may be spread over several summary lines; the
    // sum starts again each time because the whole log is read again.
    while (counted < 3 && timer.elapsed() < 5000) {
        QTest::qWait(100);
        log = reflector.log();
        counted = 0;
        for (auto it = counter.globalMatch(log); it.hasNext();)
            counted += it.next().captured(1).toInt();
    }
    QVERIFY2(counted == 3, qPrintable(log));
    // Nothing may be waiting for the client; any datagram found is shown on failure.
    QVERIFY2(!client.hasPendingDatagrams(), qPrintable(show(collect(client, 1, 10))));
    // Still serving.
    SipAlg test(QUuid::createUuid(), QHostAddress(QHostAddress::LocalHost), QUuid::createUuid(),
                reflector.sipPort());
    QSignalSpy spy(&test, &SipAlg::testFinished);
    test.start();
    QVERIFY(spy.wait(SipAlg::timeoutMs + 2000));
    // A full run afterwards still comes back unaltered; a default of true makes a missing field
    // fail.
    QCOMPARE(spy.first().at(2).toJsonObject().value("invite_altered").toBool(true), false);
}

void TestSipAlg::reflectorImpairments()
{
    // The reflector's impairments stand for the network here too: a full loss answers nothing, a
    // delay holds every reply back.
    ReflectorProcess lossy;
    // One reflector drops everything and the other delays each reply by 300 ms.
    QVERIFY2(startSipReflector(lossy, "127.0.0.1", {"--sip-port", "0", "--loss", "100"}),
             qPrintable(lossy.startError()));
    ReflectorProcess slow;
    QVERIFY2(startSipReflector(slow, "127.0.0.1", {"--sip-port", "0", "--delay", "300"}),
             qPrintable(slow.startError()));
    const QByteArray invite = SipWire::fill(SipWire::invite, {{"S", "127.0.0.1"},
                                                              {"SP", "5060"},
                                                              {"L", "127.0.0.1"},
                                                              {"P", "1"},
                                                              {"BRANCH", "1"},
                                                              {"CALL", "1"},
                                                              {"DOMAIN", "x.example"},
                                                              {"T1", "1"},
                                                              {"T2", "1"}});
    QUdpSocket toLossy;
    QUdpSocket toSlow;
    QVERIFY(toLossy.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QVERIFY(toSlow.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QElapsedTimer timer;
    timer.start();
    toLossy.writeDatagram(invite, QHostAddress(QHostAddress::LocalHost), lossy.sipPort());
    toSlow.writeDatagram(invite, QHostAddress(QHostAddress::LocalHost), slow.sipPort());
    // Collecting from the slow reflector takes at least 300 ms, time in which the lossy one would
    // also have answered.
    const QList<QByteArray> delayed = collect(toSlow, 3, 5000);
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(delayed.size() == 3, qPrintable(show(delayed)));
    QVERIFY2(elapsed >= 300, qPrintable(QString::number(elapsed)));
    // A further 200 ms with nothing from the lossy reflector.
    QVERIFY2(collect(toLossy, 1, 200).isEmpty(), qPrintable(lossy.log()));
    // The INVITE was still received and logged; the loss applied only to the answers.
    QVERIFY2(waitForLog(lossy, "sip INVITE from", 2000).contains("sip INVITE from"), qPrintable(lossy.log()));
}

void TestSipAlg::againstReflector()
{
    ReflectorProcess reflector;
    QVERIFY2(startSipReflector(reflector, "127.0.0.1", {"--sip-port", "0"}),
             qPrintable(reflector.startError()));
    capturedLog.clear();
    const Outcome o = runSipAlg(QHostAddress(QHostAddress::LocalHost), reflector.sipPort());
    const QString state = o.state() + "\n" + reflector.log();
    QVERIFY2(o.emissions == 1 && o.success, qPrintable(state));
    QCOMPARE(o.data.value("invite_altered").toBool(true), false);
    QCOMPARE(o.data.value("ok_altered").toBool(true), false);
    QCOMPARE(o.data.value("received_invite").toString(), o.data.value("original_invite").toString());
    QVERIFY2(o.data.value("received_200OK").toString().startsWith("SIP/2.0 200 OK\r\n"), qPrintable(state));
    QCOMPARE(o.data.value("received_200OK").toString(), o.data.value("original_200OK").toString());
    // keys() returns names in sorted order, so this list is the exact set of fields and no more.
    QCOMPARE(o.data.keys(), (QStringList{"destination", "invite_altered", "ok_altered", "original_200OK",
                                         "original_invite", "received_200OK", "received_invite"}));
    // All three replies in: the test ends on them, not on its 5 s timer.
    QVERIFY2(o.elapsedMs < SipAlg::timeoutMs, qPrintable(state));
    QVERIFY(capturedLog.contains("INVITE has not beed altered."));
    QVERIFY(capturedLog.contains("200/OK has not beed altered."));
}

void TestSipAlg::runnerAndTool()
{
    // The agent's own port, 5060, on loopback addresses of their own.
    ReflectorProcess reflector;
    // Without --sip-port the service uses 5060, the agent's own port.
    QVERIFY2(startSipReflector(reflector, "127.0.0.61"), qPrintable(reflector.startError()));
    QCOMPARE(reflector.sipPort(), quint16(5060));

    TestRunner runner;
    // The host info is built by hand, so no name lookup happens.
    QHostInfo info;
    info.setHostName("127.0.0.61");
    info.setAddresses({QHostAddress("127.0.0.61")});
    const CommandRequest request = runRequest("TST_SIPALG", "127.0.0.61");
    QSignalSpy spy(&runner, &TestRunner::finished);
    QVERIFY(runner.launch(request, info));
    // While running, the runner counts one live test of this type.
    QCOMPARE(runner.liveByType().value("TST_SIPALG"), 1);
    QVERIFY(spy.wait(SipAlg::timeoutMs + 2000));
    // finished carries the run id, the result name, the data and the success flag.
    QCOMPARE(spy.first().at(0).toUuid(), request.getRunId());
    QCOMPARE(spy.first().at(1).toString(), QString("sipalg"));
    const QJsonObject data = spy.first().at(2).toJsonObject();
    QVERIFY2(spy.first().at(3).toBool() && !data.value("invite_altered").toBool(true) &&
                 !data.value("ok_altered").toBool(true),
             qPrintable(QJsonDocument(data).toJson()));
    QCOMPARE(data.value("destination").toString(), QString("127.0.0.61"));
    // Once finished, the run is no longer live.
    QVERIFY(!runner.isLive(request.getRunId()));

    // A host without an address is refused at launch.
    QHostInfo none;
    none.setHostName("nowhere.invalid");
    capturedLog.clear();
    // A host info with no address is refused before any test starts, and the reason is logged.
    QVERIFY(!runner.launch(runRequest("TST_SIPALG", "nowhere.invalid"), none));
    QVERIFY2(!capturedLog.filter("Invalid target 'nowhere.invalid' (No IP address found)").isEmpty(),
             qPrintable(capturedLog.join('\n')));

    QProcess tool;
    // The tool runs the same test on its own and prints the result as JSON on stdout.
    tool.start(QStringLiteral(OVRA_BIN_DIR "/ovra-run"), {"TST_SIPALG", "127.0.0.61"});
    QVERIFY(tool.waitForFinished(SipAlg::timeoutMs + 10000));
    const QByteArray out = tool.readAllStandardOutput();
    const QJsonObject printed = QJsonDocument::fromJson(out).object();
    QVERIFY2(tool.exitCode() == 0 && printed.value("invite_altered") == QJsonValue(false) &&
                 printed.value("ok_altered") == QJsonValue(false),
             qPrintable(out + tool.readAllStandardError()));
}

void TestSipAlg::controlChannel()
{
    // A request from the cloud runs against the reflector and its result is posted as "sipalg".
    ReflectorProcess reflector;
    QVERIFY2(startSipReflector(reflector, "127.0.0.62"), qPrintable(reflector.startError()));
    CloudSim sim;
    QVERIFY2(sim.start(0), qPrintable(sim.errorString()));
    // Exported so that the agent in this process talks to the simulator.
    sim.exportEnvironment();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Settings kept in a temporary directory, so the run leaves nothing behind.
    QSettings settings(dir.filePath("zova.ini"), QSettings::IniFormat);
    Zova zova(&settings);
    QVERIFY(CloudOnly::init(zova));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString testCode = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // An immediate request whose window began a minute ago and lasts an hour, with period 0.
    sim.queueRequest(QJsonObject{{"id", "sip-1"},
                                 {"testCode", testCode},
                                 {"requestType", "IMMEDIATE"},
                                 {"executionState", "REQUESTED"},
                                 {"timestamp", now.toString(Qt::ISODate)},
                                 {"dateStart", now.addSecs(-60).toString(Qt::ISODate)},
                                 {"dateEnd", now.addSecs(3600).toString(Qt::ISODate)},
                                 {"request", "TST_SIPALG"},
                                 {"arguments", "127.0.0.62"},
                                 {"period", 0}},
                     false);
    // Fetches the queued request, runs it and posts the result.
    zova.checkControlChannelForNewRequests();
    const QJsonArray posts = sim.waitForLog(
        [](const QJsonObject& e) {
            // The first POST is challenged (401); the one that counts is accepted.
            return e.value("method").toString() == "POST" &&
                   e.value("path").toString() == "/viredudo/sipalg/" && e.value("status").toInt() == 200;
        },
        SipAlg::timeoutMs + 10000);
    // Exactly one accepted POST to the result path.
    QVERIFY2(posts.size() == 1, qPrintable(QJsonDocument(sim.log()).toJson()));
    const QJsonObject body =
        QJsonDocument::fromJson(posts.first().toObject().value("body").toString().toUtf8()).object();
    QVERIFY2(body.value("test_code").toString() == testCode && body.value("destination") == "127.0.0.62" &&
                 body.value("invite_altered") == QJsonValue(false) &&
                 body.value("ok_altered") == QJsonValue(false),
             qPrintable(QJsonDocument(body).toJson()));
}

void TestSipAlg::throughGateway_data()
{
    QTest::addColumn<bool>("helper");
    QTest::newRow("NAT with the kernel's SIP helper") << true;
    QTest::newRow("NAT without it") << false;
}

void TestSipAlg::throughGateway()
{
    QFETCH(bool, helper);
    QString why;
    // Without the lab the test skips, giving the reason returned.
    if (!Lab::available(&why))
        QSKIP(qPrintable(why));
    Lab lab;
    // Both rows use NAT; only the first turns on the kernel's SIP helper.
    QStringList options{"--nat"};
    if (helper)
        options << "--sip-helper";
    QVERIFY2(lab.up(options), qPrintable(lab.lastError()));
    // The reflector runs in the server's namespace on the server's address.
    QProcess* reflector =
        lab.startInNamespace(lab.value("LAB_SERVER_NS"), QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"),
                             {"--address", lab.value("LAB_SERVER_IP"), "--services", "sip"});
    QVERIFY2(reflector, qPrintable(lab.lastError()));
    QByteArray listening;
    QElapsedTimer timer;
    timer.start();
    // Waits up to 5 s for the first line the reflector prints, stopping early if it exits.
    while (!listening.contains('\n') && timer.elapsed() < 5000 && reflector->state() == QProcess::Running) {
        reflector->waitForReadyRead(100);
        listening += reflector->readAllStandardOutput();
    }
    QVERIFY2(listening.startsWith("ovra-reflector listening on"),
             qPrintable(listening + reflector->readAllStandardError()));

    // The tool runs in the client's namespace with --verbose, and its standard error is read as
    // the log.
    const Lab::RunResult run = lab.run(lab.value("LAB_CLIENT_NS"), QStringLiteral(OVRA_BIN_DIR "/ovra-run"),
                                       {"--verbose", "TST_SIPALG", lab.value("LAB_SERVER_IP")}, 30000);
    const QJsonObject data = QJsonDocument::fromJson(run.output).object();
    const QString log = QString::fromUtf8(run.errorText);
    const QString state = QString::fromUtf8(run.output) + "\n" + log;
    // The result of each row is printed, whatever the checks find.
    qInfo().noquote() << "SIP ALG through the lab NAT" << (helper ? "with" : "without") << "the helper:"
                      << QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
    QVERIFY2(run.exitCode == 0, qPrintable(state));
    const QString client = lab.value("LAB_CLIENT_IP");
    const QString outer = lab.value("LAB_NAT_OUTER_IP");
    const QString original = data.value("original_invite").toString();
    const QString received = data.value("received_invite").toString();
    // The INVITE as sent names the client's own address in its Via.
    QVERIFY2(original.contains("Via: SIP/2.0/UDP " + client + ":"), qPrintable(state));
    QVERIFY2(!received.isEmpty() && !data.value("received_200OK").toString().isEmpty(), qPrintable(state));
    if (helper) {
        // The gateway put its own address into the Via and the SDP.
        QCOMPARE(data.value("invite_altered").toBool(), true);
        // With the helper, the INVITE that arrived carries the gateway's outer address in both the
        // Via and the SDP connection line.
        QVERIFY2(received.contains("Via: SIP/2.0/UDP " + outer + ":") &&
                     received.contains("c=IN IP4 " + outer + "\r\n"),
                 qPrintable(state));
        // Here the log is the tool's standard error as one text, so the markers and both INVITEs
        // are matched joined by newlines.
        QVERIFY2(log.contains("INVITE has been altered.\n==== ORIGINAL ====\n" + original +
                              "\n==== RECEIVED ====\n" + received),
                 qPrintable(state));
    } else {
        // Without the helper, neither message changed on the way.
        QCOMPARE(data.value("invite_altered").toBool(true), false);
        QCOMPARE(data.value("ok_altered").toBool(true), false);
        QVERIFY2(log.contains("INVITE has not beed altered."), qPrintable(state));
        QCOMPARE(received, original);
    }
}

QTEST_GUILESS_MAIN(TestSipAlg)
#include "tst_sipalg.moc"
