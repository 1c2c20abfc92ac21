// Network information: MAC normalisation, and the whole test run inside network namespaces (the
// shared lab, and two topologies it does not offer), compared with what `ip -j` shows there.
#include "core/deployment.h"
#include "core/testrunner.h"
#include "nettests/netinfo.h"
#include "nettests/netutils.h"
#include "support/fakekinds.h"
#include "support/lab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Renders an object as one compact JSON line, for failure messages and the log.
QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Outcome of one external command. exitCode stays -1 when the program did not start, timed out or
// crashed, so a caller that tests for 0 treats all three as failure.
struct Result
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program and blocks until it ends. It allows 5 s to start, then timeoutMs to finish. On a
// timeout it kills the process, waits up to 2 s for it, and returns exitCode -1 with err set to
// "timed out" and no output.
Result runProgram(const QString& program, const QStringList& args, int timeoutMs = 20000)
{
    QProcess process;
    process.start(program, args);
    Result result;
    if (!process.waitForStarted(5000))
        return result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        result.err = "timed out";
        return result;
    }
    // After a crash exitCode() has no meaning, so -1 is used instead. Otherwise a crash could pass
    // as exit 0.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Namespaces of one topology, with a prefix unique to this run; removed in the destructor so that
// a failing test still cleans up.
class Namespaces
{
public:
    // The pid and the tag keep concurrent runs and different topologies apart. For example, pid
    // 4242 with tag "once" gives "ovni4242once", and role "i" then gives "ovni4242oncei".
    explicit Namespaces(const QString& tag) : prefix(QStringLiteral("ovni%1%2").arg(getpid()).arg(tag)) {}
    ~Namespaces()
    {
        // Deletes only the namespaces that add() actually created. It also removes their
        // /etc/netns directory, which `ip netns exec` overlays on /etc inside the namespace.
        for (const QString& ns : qAsConst(created)) {
            runProgram("ip", {"netns", "del", ns}, 5000);
            QDir(QStringLiteral("/etc/netns/") + ns).removeRecursively();
        }
    }
    // A namespace with loopback up and a resolv.conf that names only loopback.
    QString add(const QString& role)
    {
        const QString ns = prefix + role;
        // If creation fails, the result is an empty string and nothing is recorded, so the
        // destructor does not try to delete it.
        if (runProgram("ip", {"netns", "add", ns}).exitCode != 0)
            return {};
        // The namespace is recorded as soon as it exists, so a failure in the steps below still
        // gets it removed.
        created << ns;
        QDir().mkpath(QStringLiteral("/etc/netns/") + ns);
        QFile resolv(QStringLiteral("/etc/netns/%1/resolv.conf").arg(ns));
        // `ip netns exec` shows this file as /etc/resolv.conf inside the namespace, so lookups
        // there go only to loopback.
        if (!resolv.open(QIODevice::WriteOnly) || resolv.write("nameserver 127.0.0.1\n") < 0)
            return {};
        resolv.close();
        // A failure here returns an empty string, but the namespace stays in created and is still
        // cleaned up.
        return ip(ns, {"link", "set", "lo", "up"}) ? ns : QString();
    }
    bool ip(const QString& ns, const QStringList& args)
    {
        const Result result = runProgram("ip", QStringList{"-n", ns} + args);
        // Each failing command is logged with its namespace, arguments and stderr. Callers check
        // failures.isEmpty() once after a series of calls.
        if (result.exitCode != 0)
            failures << QStringLiteral("ip -n %1 %2: %3")
                            .arg(ns, args.join(' '), QString::fromLocal8Bit(result.err));
        return result.exitCode == 0;
    }
    // A veth link between two namespaces, named a0 and b0 inside them, each side up with its address.
    bool link(const QString& a, const QString& aAddress, const QString& b, const QString& bAddress)
    {
        // The veth ends are created with temporary names in the root namespace, from the last 8
        // characters of the prefix, to keep within the kernel's interface name length. They are
        // renamed to the fixed a0 and b0 once inside their namespaces.
        const QString left = prefix.right(8) + "a", right = prefix.right(8) + "b";
        if (runProgram("ip",
                       {"link", "add", left, "netns", a, "type", "veth", "peer", "name", right, "netns", b})
                .exitCode != 0)
            return false;
        // The chain stops at the first failing step, and that step's message is left in failures.
        // A failed `link add` above returns false without any message.
        return ip(a, {"link", "set", left, "name", "a0"}) && ip(b, {"link", "set", right, "name", "b0"}) &&
               ip(a, {"addr", "add", aAddress, "dev", "a0"}) &&
               ip(b, {"addr", "add", bAddress, "dev", "b0"}) && ip(a, {"link", "set", "a0", "up"}) &&
               ip(b, {"link", "set", "b0", "up"});
    }
    QStringList failures;

private:
    QString prefix;
    QStringList created;
};

// Reads the first element of the JSON array that `ip -j` prints. A non-zero exit gives a null
// value, which turns into an empty object for the callers.
QJsonValue ipJson(const QString& ns, const QStringList& args)
{
    const Result result = runProgram("ip", QStringList{"-n", ns, "-j"} + args);
    if (result.exitCode != 0)
        return QJsonValue();
    return QJsonDocument::fromJson(result.out).array().first();
}

// Hardware address of the interface that holds address in namespace ns, as `ip -j addr` shows it.
QString macOwning(const QString& ns, const QString& address)
{
    // Scans every link's addr_info for a matching "local" address. If ip fails or nothing matches,
    // the result is an empty string.
    const Result result = runProgram("ip", {"-n", ns, "-j", "addr", "show"});
    const QJsonArray links = QJsonDocument::fromJson(result.out).array();
    for (const QJsonValue& link : links) {
        for (const QJsonValue& entry : link.toObject().value("addr_info").toArray()) {
            if (entry.toObject().value("local").toString() == address)
                return link.toObject().value("address").toString();
        }
    }
    return {};
}

// What `ip` shows in the namespace, in the result's terms.
QJsonObject expectedFromIp(const QString& ns)
{
    // Each key starts as "error", the value the test reports when it cannot find something. A key
    // is replaced only when ip shows the matching fact.
    QJsonObject expected{
        {"local_ip", "error"}, {"local_mac", "error"}, {"gateway_ip", "error"}, {"gateway_mac", "error"}};
    // The route towards a public address gives the source address (prefsrc) and the outgoing
    // device. In a namespace with loopback only there is no such route, so local_ip and local_mac
    // stay "error".
    const QJsonObject outward = ipJson(ns, {"route", "get", "8.8.8.8"}).toObject();
    if (!outward.isEmpty()) {
        expected["local_ip"] = outward.value("prefsrc").toString();
        const QJsonObject link =
            ipJson(ns, {"addr", "show", "dev", outward.value("dev").toString()}).toObject();
        expected["local_mac"] = link.value("address").toString();
    }
    // An on-link route to the reference host has no "gateway" field. Both gateway keys then stay
    // "error", which is what the on-link lab row expects.
    const QString reference = QString::fromUtf8(Deployment::netInfoReferenceHost);
    const QJsonObject towards = ipJson(ns, {"route", "get", reference}).toObject();
    if (towards.contains("gateway")) {
        const QString gateway = towards.value("gateway").toString();
        expected["gateway_ip"] = gateway;
        // If the neighbour entry has no lladdr, for instance when nobody answers ARP for the next
        // hop, gateway_mac stays "error".
        const QJsonObject neighbour = ipJson(ns, {"neigh", "show", gateway}).toObject();
        if (neighbour.contains("lladdr"))
            expected["gateway_mac"] = neighbour.value("lladdr").toString();
    }
    return expected;
}

// Child mode: runs the test through the runner in whatever namespace this process
// was started in, and prints the result with what the controller did around it.
int runChild(int argc, char** argv)
{
    // Runs inside whatever namespace `ip netns exec` started this process in. The spy is read
    // straight after launch, without an event loop turn, so only emissions made during launch
    // itself are counted.
    QCoreApplication app(argc, argv);
    TestRunner runner;
    QSignalSpy changed(&runner, &TestRunner::networkInformationChanged);
    const bool launched = runner.launch(runRequest("TST_NETINFO"), QHostInfo());
    QJsonObject out;
    if (changed.size() == 1) {
        const QList<QVariant> values = changed.first();
        out = {{"local_ip", values.at(0).toString()},
               {"local_mac", values.at(1).toString()},
               {"gateway_ip", values.at(2).toString()},
               {"gateway_mac", values.at(3).toString()}};
    }
    out["launched"] = launched;
    out["signals"] = changed.size();
    out["entries_left"] = runner.liveCount();
    // Prints a single JSON line. The parent parses all of stdout as one object.
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}

// Child mode: plays start/stop/finish in the given order on one test and reports its emissions.
int runSteps(int argc, char** argv)
{
    // argv[2] is a comma-separated list of steps, played in order. Unknown words are ignored.
    QCoreApplication app(argc, argv);
    const QUuid code = QUuid::createUuid();
    NetInfo test(code);
    QSignalSpy spy(&test, &NetInfo::testFinished);
    const QStringList steps = QString::fromLocal8Bit(argv[2]).split(',');
    for (const QString& step : steps) {
        if (step == "start")
            test.start();
        else if (step == "stop")
            test.stopTest();
        else if (step == "finish")
            test.handleNetworkInformationTestFinished();
    }
    // Lets deferred emissions arrive before they are counted, so a late second emission would
    // still show up.
    QTest::qWait(50);
    QJsonObject out{{"emissions", spy.size()}};
    if (!spy.isEmpty()) {
        // True only when the emitted code and the code the test reports both equal the one it was
        // built with.
        out["same_code"] = spy.first().at(0).toUuid() == code && test.getTestCode() == code;
        out["success"] = spy.first().at(2).toBool();
        // QJsonObject::keys() is sorted, so the parent compares against an alphabetical list.
        out["keys"] = QStringList(spy.first().at(1).toJsonObject().keys()).join(' ');
    }
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}

} // namespace

class TestNetInfo : public QObject
{
    Q_OBJECT
private slots:
    void normaliseMac_data();
    void normaliseMac();
    void formatMac();
    void emitsExactlyOnce_data();
    void emitsExactlyOnce();
    void inNamespace_data();
    void inNamespace();
};

void TestNetInfo::normaliseMac_data()
{
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QString>("expected");
    QTest::newRow("single digits, dashes") << "A-B-C-D-E-F"
                                           << "0a:0b:0c:0d:0e:0f";
    QTest::newRow("upper case, colons") << "02:FC:00:AB:CD:EF"
                                        << "02:fc:00:ab:cd:ef";
    QTest::newRow("dashes, two digits") << "00-1A-2b-3C-4d-5E"
                                        << "00:1a:2b:3c:4d:5e";
    // Each group is padded to two digits and lower-cased, and ':' is used as the separator. For
    // example, "0:1a:b" becomes "00:1a:0b".
    QTest::newRow("mixed widths") << "0:1a:b:22:c:3"
                                  << "00:1a:0b:22:0c:03";
    // Without separators, the hex digits are taken in pairs.
    QTest::newRow("no separators") << "001A2B3C4D5E"
                                   << "00:1a:2b:3c:4d:5e";
    QTest::newRow("empty") << ""
                           << "";
}

void TestNetInfo::normaliseMac()
{
    QFETCH(QString, reported);
    QFETCH(QString, expected);
    QCOMPARE(NetUtils::normaliseMac(reported), expected);
}

void TestNetInfo::formatMac()
{
    // Raw bytes in, lower-case hex out, leading zeros kept. The byte 0xff becomes "ff".
    QCOMPARE(NetUtils::formatMac(QByteArray::fromHex("0a0b0c0d0eff")), QStringLiteral("0a:0b:0c:0d:0e:ff"));
    QCOMPARE(NetUtils::formatMac(QByteArray::fromHex("000000000001")), QStringLiteral("00:00:00:00:00:01"));
}

void TestNetInfo::emitsExactlyOnce_data()
{
    QTest::addColumn<QStringList>("steps");
    // The rows include stop before start and an extra call of the finish slot. Each must still
    // give exactly one emission.
    QTest::newRow("start, stop") << QStringList{"start", "stop"};
    QTest::newRow("stop, start, stop") << QStringList{"stop", "start", "stop"};
    QTest::newRow("start, finish slot again") << QStringList{"start", "finish", "stop"};
}

void TestNetInfo::emitsExactlyOnce()
{
    QFETCH(QStringList, steps);
    if (geteuid() != 0)
        QSKIP("needs root: the test runs in a namespace of its own so that nothing reaches a real gateway");
    Namespaces lab(QStringLiteral("once"));
    const QString isolated = lab.add("i");
    QVERIFY2(!isolated.isEmpty(), qPrintable(lab.failures.join("; ")));
    // Runs this same binary inside the isolated namespace. main() sends "--run-netinfo-steps" with
    // exactly three arguments to runSteps.
    const Result run = runProgram("ip", {"netns", "exec", isolated, QCoreApplication::applicationFilePath(),
                                         "--run-netinfo-steps", steps.join(',')});
    const QJsonObject result = QJsonDocument::fromJson(run.out).object();
    // On failure the message shows stdout and the last 2000 bytes of stderr.
    QVERIFY2(run.exitCode == 0, qPrintable(QString::fromLocal8Bit(run.out + run.err.right(2000))));
    QVERIFY2(result.value("emissions").toInt() == 1, qPrintable(json(result)));
    QVERIFY2(result.value("same_code").toBool() && result.value("success").toBool(),
             qPrintable(json(result)));
    QCOMPARE(result.value("keys").toString(), QStringLiteral("gateway_ip gateway_mac local_ip local_mac"));
}

void TestNetInfo::inNamespace_data()
{
    QTest::addColumn<QString>("topology");
    QTest::addColumn<QStringList>("mustBeError");
    QTest::addColumn<QStringList>("mustBeFound");
    const QStringList all{"local_ip", "local_mac", "gateway_ip", "gateway_mac"};
    // Besides matching ip, mustBeError lists the keys that must read "error" and mustBeFound the
    // keys that must read something else.
    QTest::newRow("client behind two routers (lab)") << "lab-routers" << QStringList() << all;
    QTest::newRow("reference host on-link (lab)")
        << "lab-onlink" << QStringList{"gateway_ip", "gateway_mac"} << QStringList{"local_ip", "local_mac"};
    QTest::newRow("loopback only") << "loopback" << all << QStringList();
    QTest::newRow("gateway does not answer ARP")
        << "deadgateway" << QStringList{"gateway_mac"} << QStringList{"local_ip", "local_mac", "gateway_ip"};
}

void TestNetInfo::inNamespace()
{
    QFETCH(QString, topology);
    QFETCH(QStringList, mustBeError);
    QFETCH(QStringList, mustBeFound);
    if (geteuid() != 0)
        QSKIP("needs root to build network namespaces");
    if (QStandardPaths::findExecutable("ip").isEmpty())
        QSKIP("needs the ip command (iproute2)");
    const QHostAddress reference(QString::fromUtf8(Deployment::netInfoReferenceHost));
    if (reference.isNull() || !QHostAddress(QStringLiteral("198.18.0.0")).isInSubnet(reference, 15))
        QSKIP("needs the lab build: the reference host must be a 198.18.0.0/15 address");
    // Addresses around the lab reference host 198.18.255.254 so that it is on-link, or routed.
    QVERIFY2(reference == QHostAddress(QStringLiteral("198.18.255.254")), qPrintable(reference.toString()));

    // The shared lab for the usual paths; namespaces of this test's own for the two it does not build.
    Lab sharedLab;
    // The tag is the first three letters of the topology, for example "dea" for deadgateway.
    Namespaces lab(topology.left(3));
    QString client;
    QString router;
    if (topology.startsWith("lab-")) {
        QString why;
        if (!Lab::available(&why))
            QSKIP(qPrintable(why));
        // "lab-routers" builds two routers. "lab-onlink" builds one router and places the
        // reference host on the client's link.
        const QStringList options = topology == "lab-routers"
                                        ? QStringList{"--routers", "2"}
                                        : QStringList{"--routers", "1", "--onlink-reference"};
        QVERIFY2(sharedLab.up(options), qPrintable(sharedLab.lastError()));
        client = sharedLab.value("LAB_CLIENT_NS");
        // Only the first router namespace is kept. Its interface supplies the expected gateway
        // MAC.
        router = sharedLab.values("LAB_ROUTER_NS").value(0);
    } else {
        // The loopback topology has lo only, so there is no outward route and every key must be
        // "error".
        client = lab.add("c");
    }
    QVERIFY2(!client.isEmpty(), qPrintable(lab.failures.join("; ")));
    if (topology == "deadgateway") {
        // The next hop is on the link but no host owns it.
        router = lab.add("r");
        QVERIFY(lab.link(client, "198.18.66.2/24", router, "198.18.66.1/24"));
        QVERIFY(lab.ip(client, {"route", "add", "default", "via", "198.18.66.9"}));
    }
    // Any ip failure collected while building the topology ends the test here, before any run.
    QVERIFY2(lab.failures.isEmpty(), qPrintable(lab.failures.join("; ")));

    // The controller path always runs. ovra-run joins it only when that binary has been built.
    QStringList runners{"controller"};
    const QString ovraRun = QStringLiteral(OVRA_BIN_DIR "/ovra-run");
    if (QFileInfo(ovraRun).isExecutable())
        runners << "ovra-run";
    for (const QString& runner : runners) {
        const QStringList command =
            runner == "controller"
                ? QStringList{QCoreApplication::applicationFilePath(), "--run-netinfo-child"}
                : QStringList{ovraRun, "TST_NETINFO"};
        const Result run = runProgram("ip", QStringList{"netns", "exec", client} + command, 30000);
        const QJsonObject result = QJsonDocument::fromJson(run.out).object();
        QVERIFY2(run.exitCode == 0 && !result.isEmpty(),
                 qPrintable(
                     QStringLiteral("%1 exit %2: %3 %4")
                         .arg(runner)
                         .arg(run.exitCode)
                         .arg(QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err.right(2000)))));
        // Only the controller child reports launched, signals and entries_left. ovra-run output is
        // checked for the four keys alone.
        if (runner == "controller") {
            QVERIFY2(result.value("launched").toBool() && result.value("signals").toInt() == 1 &&
                         result.value("entries_left").toInt() == 0,
                     qPrintable(json(result)));
        }
        const QJsonObject expected = expectedFromIp(client);
        qInfo().noquote() << runner << "reported" << json(result) << "ip shows" << json(expected);
        for (const QString& key : {"local_ip", "local_mac", "gateway_ip", "gateway_mac"}) {
            const QString context =
                QStringLiteral("%1, %2: got %3, ip shows %4").arg(runner, key, json(result), json(expected));
            // Exact equality with ip covers both cases: found values must match, and "error" must
            // appear where ip shows nothing.
            QVERIFY2(result.value(key).toString() == expected.value(key).toString(), qPrintable(context));
            if (mustBeError.contains(key))
                QVERIFY2(result.value(key).toString() == "error", qPrintable(context));
            if (mustBeFound.contains(key))
                QVERIFY2(result.value(key).toString() != "error", qPrintable(context));
        }
        // Checks against the lab's own description of the path, independent of `ip route get`. The
        // gateway MAC is looked up on the router interface that holds the gateway address.
        if (topology == "lab-routers") {
            // The first router's own interface, as the lab describes the path.
            QCOMPARE(result.value("gateway_ip").toString(), sharedLab.value("LAB_GATEWAY_IP"));
            QCOMPARE(result.value("local_ip").toString(), sharedLab.value("LAB_CLIENT_IP"));
            QCOMPARE(result.value("gateway_mac").toString(),
                     macOwning(router, sharedLab.value("LAB_GATEWAY_IP")));
        }
    }
}

int main(int argc, char** argv)
{
    // The child modes are chosen before any QCoreApplication exists, because each of them creates
    // its own and a process may hold only one.
    if (argc == 2 && qstrcmp(argv[1], "--run-netinfo-child") == 0)
        return runChild(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--run-netinfo-steps") == 0)
        return runSteps(argc, argv);
    QCoreApplication app(argc, argv);
    TestNetInfo test;
    // Sets the source path that QFINDTESTDATA resolves against, since this main() stands in for
    // the QTest macro.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_netinfo.moc"
