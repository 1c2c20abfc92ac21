// Reverse traceroute across a routed lab (client - r1 - r2 - server): the reflector's service in the
// server namespace, the agent's one-shot runner in the client namespace, compared with the system's
// `traceroute -I -n` run from the server towards the client. Names come from dnsmasq inside the
// client namespace (its resolv.conf names 127.0.0.1), never from the machine's resolver.
#include "support/lab.h"
#include "support/revtracewire.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Child mode, run inside the client namespace: one request, and what came back before the close.
int runExchange(const QString& host, int depth)
{
    // 10012 is the reflector's revtrace port, the one initTestCase checks in the reflector's first
    // output line.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(host), 10012);
    if (!socket.waitForConnected(5000)) {
        fprintf(stderr, "connect: %s\n", qPrintable(socket.errorString()));
        // Exit code 2 marks a failed connect; the parent then gets no JSON and exchangeFromClient
        // returns an empty object.
        return 2;
    }
    QByteArray request = RevtraceWire::requestDepth1();
    // Only the depth byte (byte 2) changes from the literal depth 1 request.
    request[2] = char(depth);
    socket.write(request);
    QByteArray received;
    QElapsedTimer wait;
    wait.start();
    // Reads until the peer closes or 10 s pass; the readAll after the loop takes what arrived
    // together with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && wait.elapsed() < 10000) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    received += socket.readAll();
    // closed false means the 10 s ran out with the connection still open.
    const QJsonObject out{{"hex", QString::fromLatin1(received.toHex())},
                          {"closed", socket.state() != QAbstractSocket::ConnectedState}};
    fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// Compact JSON for failure messages.
QString dump(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Node addresses in array order, which is depth order in these results.
QStringList nodeAddresses(const QJsonObject& result)
{
    QStringList listed;
    for (const QJsonValue& node : result.value("nodes").toArray())
        listed << node.toObject().value("node_address").toString();
    return listed;
}

} // namespace

class TestRevtraceLab : public QObject
{
    Q_OBJECT

    Lab lab;
    QString clientNs, serverNs, clientIp, serverIp;
    QStringList routerNs;
    // Taken in initTestCase while every router still answers; silentRouter uses its first hop
    // after silencing r1.
    QStringList path; // traceroute's list with every router answering
    // True only after dnsmasq answered in the client namespace; hostname checks run only then.
    bool names = false;

    // What `traceroute -I -n` from the server lists towards the client, "*" for a silent depth.
    QStringList systemTraceroute()
    {
        // ICMP probes, numeric output, one probe per depth (-q 1) with a 2 s wait (-w 2), so a
        // silent depth costs about 2 s and shows as "*".
        const auto r = lab.run(serverNs, "traceroute", {"-I", "-n", "-q", "1", "-w", "2", clientIp}, 60000);
        QStringList hops;
        const auto lines = QString::fromUtf8(r.output).split('\n', Qt::SkipEmptyParts);
        // Skips traceroute's header line; after simplified, the second field of each line is the
        // address or "*", e.g. " 2  *" gives "*".
        for (const QString& line : lines.mid(1))
            hops << line.simplified().section(' ', 1, 1);
        return hops;
    }

    struct AgentRun
    {
        QJsonObject result;
        int exitCode = -1;
        QString log;
        qint64 elapsedMs = 0;
    };

    // Runs the agent's runner in the client namespace against the server. The result JSON is read
    // from stdout and the verbose log from stderr; elapsedMs covers the whole process, start-up
    // included.
    AgentRun runAgent()
    {
        AgentRun run;
        QElapsedTimer clock;
        clock.start();
        const auto r = lab.run(clientNs, OVRA_BIN_DIR "/ovra-run",
                               {"--verbose", "TST_REVERSETRACEROUTE", serverIp}, 60000);
        run.elapsedMs = clock.elapsed();
        run.exitCode = r.exitCode;
        run.log = QString::fromUtf8(r.errorText);
        run.result = QJsonDocument::fromJson(r.output).object();
        return run;
    }

    // Runs this same binary in the client namespace in the child mode that main handles; output
    // that is not JSON gives an empty object.
    QJsonObject exchangeFromClient(int depth)
    {
        const auto r = lab.run(clientNs, QCoreApplication::applicationFilePath(),
                               {"--exchange", serverIp, QString::number(depth)}, 30000);
        return QJsonDocument::fromJson(r.output).object();
    }

private slots:
    void initTestCase()
    {
        QString why;
        if (!Lab::available(&why))
            QSKIP(qPrintable(why));
        // traceroute is looked up on PATH and, failing that, in /usr/sbin.
        if (QStandardPaths::findExecutable("traceroute").isEmpty() &&
            !QFileInfo::exists("/usr/sbin/traceroute"))
            QSKIP("traceroute is missing (scripts/deps.sh installs it)");
        QVERIFY2(lab.up({"--routers", "2"}), qPrintable(lab.lastError()));
        clientNs = lab.value("LAB_CLIENT_NS");
        serverNs = lab.value("LAB_SERVER_NS");
        clientIp = lab.value("LAB_CLIENT_IP");
        serverIp = lab.value("LAB_SERVER_IP");
        routerNs = lab.values("LAB_ROUTER_NS");
        QCOMPARE(routerNs.size(), 2);

        QProcess* reflector = lab.startInNamespace(serverNs, OVRA_BIN_DIR "/ovra-reflector",
                                                   {"--address", serverIp, "--services", "revtrace"});
        QVERIFY2(reflector, qPrintable(lab.lastError()));
        QByteArray line;
        QElapsedTimer wait;
        wait.start();
        // Waits up to 10 s for the reflector's first full stdout line, stopping early if the
        // process exits.
        while (!line.contains('\n') && wait.elapsed() < 10000 && reflector->state() == QProcess::Running) {
            reflector->waitForReadyRead(100);
            line += reflector->readAllStandardOutput();
        }
        QVERIFY2(line.startsWith("ovra-reflector listening on") && line.contains("revtrace=10012"),
                 qPrintable(line + reflector->readAllStandardError()));

        // Names for the path, answered inside the client namespace.
        const QStringList hops = systemTraceroute();
        // Two routers and the client.
        QCOMPARE(hops.size(), 3);
        path = hops;
        const QString dnsmasq = QFileInfo::exists("/usr/sbin/dnsmasq")
                                    ? "/usr/sbin/dnsmasq"
                                    : QStandardPaths::findExecutable("dnsmasq");
        // Without dnsmasq, names stays false and the runs below skip the hostname checks.
        if (!dnsmasq.isEmpty()) {
            QStringList args{"--keep-in-foreground",
                             "--conf-file=/dev/null",
                             "--no-resolv",
                             "--no-hosts",
                             "--no-poll",
                             "--listen-address=127.0.0.1",
                             "--bind-interfaces",
                             "--port=53",
                             "--user=root",
                             "--pid-file"};
            // One host record per depth, hop1 for the first address traceroute listed; dnsmasq
            // answers reverse lookups for host records too, which gives the agent the hopN names.
            for (int i = 0; i < hops.size(); ++i)
                args << QStringLiteral("--host-record=hop%1.revtrace.test,%2").arg(i + 1).arg(hops.at(i));
            QVERIFY(lab.startInNamespace(clientNs, dnsmasq, args));
            // Ready once it answers; a name server that is not up yet would make the names "*".
            QElapsedTimer ready;
            ready.start();
            // Polls getent for the first hop's name until it comes or 10 s pass.
            while (!names && ready.elapsed() < 10000) {
                const auto r = lab.run(clientNs, "getent", {"hosts", hops.first()}, 5000);
                names = r.exitCode == 0 && r.output.contains("hop1.revtrace.test");
                if (!names)
                    QTest::qWait(100);
            }
            QVERIFY2(names, "dnsmasq in the client namespace does not answer");
        }
    }

    // The path from the server back to the client, as the system's traceroute sees it from there.
    void pathMatchesSystemTraceroute()
    {
        const QStringList expected = systemTraceroute();
        QCOMPARE(expected.size(), 3);
        QCOMPARE(expected.last(), clientIp);
        // The agent is compared with a path on which every router answered.
        QVERIFY2(!expected.contains("*"), qPrintable(expected.join(' ')));

        const AgentRun run = runAgent();
        QVERIFY2(run.exitCode == 0, qPrintable(QString("exit %1: %2").arg(run.exitCode).arg(run.log)));
        const QJsonObject& r = run.result;
        QCOMPARE(nodeAddresses(r), expected);
        QCOMPARE(r.value("nodes_count").toInt(), 3);
        QCOMPARE(r.value("target").toString(), clientIp);
        QCOMPARE(r.value("destination").toString(), serverIp);
        // Finished as soon as the path was complete, not by its 10 s guard.
        QVERIFY2(run.log.contains("Reverse traceroute can finish early"), qPrintable(run.log));
        QVERIFY2(run.elapsedMs < 10000, qPrintable(QString::number(run.elapsedMs)));
        const QJsonArray nodes = r.value("nodes").toArray();
        for (int i = 0; i < nodes.size(); ++i) {
            const QJsonObject node = nodes.at(i).toObject();
            // Loose bounds: every rtt is expected to be non-negative and under a second on this
            // local lab.
            QVERIFY2(node.value("attained").toBool() && node.value("depth").toInt() == i + 1 &&
                         node.value("rtt").toInt() >= 0 && node.value("rtt").toInt() < 1000,
                     qPrintable(dump(r)));
            if (names)
                QCOMPARE(node.value("node_hostname").toString(),
                         QStringLiteral("hop%1.revtrace.test").arg(i + 1));
        }
    }

    // The bytes of one report from the lab: the first router's time-exceeded answer, laid out as
    // the literal report (the rtt aside).
    void reportBytesFromTheLab()
    {
        // Depth 1 seen from the server is its first router, the one next to it.
        const QJsonObject out = exchangeFromClient(1);
        // The reflector is expected to have closed after the report, so the bytes are complete.
        QVERIFY2(out.value("closed").toBool(), qPrintable(dump(out)));
        const QByteArray report = QByteArray::fromHex(out.value("hex").toString().toLatin1());
        // The rtt is removed from both sides because a real round trip time varies from run to
        // run.
        QCOMPARE(RevtraceWire::withoutRtt(report).toHex(),
                 RevtraceWire::withoutRtt(RevtraceWire::reportTimeExceeded()).toHex());
    }

    // r1 (depth 2 seen from the server) drops its time-exceeded messages: that depth has no report,
    // the path cannot finish early, and after 10 s the result still ends at the client.
    void silentRouter()
    {
        // The first router namespace is r1, which the server sees at depth 2.
        const QString r1 = routerNs.first();
        // Drops outgoing ICMP time-exceeded in r1, so both traceroute and the reflector get no
        // answer at that depth.
        const QString rules = "table ip silent {\n"
                              "  chain out {\n"
                              "    type filter hook output priority 0; policy accept;\n"
                              "    icmp type time-exceeded drop\n"
                              "  }\n"
                              "}\n";
        // The lab id keeps the file names of concurrent labs apart; the file is removed as soon as
        // nft has loaded it.
        QFile file(QDir::temp().filePath(QStringLiteral("revtracelab-%1.nft").arg(lab.id())));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(rules.toUtf8());
        file.close();
        const auto added = lab.run(r1, "nft", {"-f", file.fileName()}, 10000);
        file.remove();
        QVERIFY2(added.exitCode == 0, added.errorText.constData());

        const QStringList expected = systemTraceroute();
        // The first hop is the address traceroute found before r1 was silenced.
        QCOMPARE(expected, (QStringList{path.value(0), "*", clientIp}));

        // At depth 2 the reflector is expected to close without sending anything.
        const QJsonObject silent = exchangeFromClient(2);
        QVERIFY2(silent.value("closed").toBool() && silent.value("hex").toString().isEmpty(),
                 qPrintable(dump(silent)));

        const AgentRun run = runAgent();
        // The rule is removed before any check, because a failing check returns from the slot and
        // would leave r1 silent.
        lab.run(r1, "nft", {"delete", "table", "ip", "silent"}, 10000);
        QVERIFY2(run.exitCode == 0, qPrintable(QString("exit %1: %2").arg(run.exitCode).arg(run.log)));
        const QJsonObject& r = run.result;
        QCOMPARE(nodeAddresses(r), expected);
        QCOMPARE(r.value("nodes_count").toInt(), 3);
        QCOMPARE(r.value("target").toString(), clientIp);
        QVERIFY2(!run.log.contains("Reverse traceroute can finish early"), qPrintable(run.log));
        // A gap in the path means no early end: the run lasts at least the 10 s default limit.
        QVERIFY2(run.elapsedMs >= 10000, qPrintable(QString::number(run.elapsedMs)));
        const QJsonObject second = r.value("nodes").toArray().at(1).toObject();
        QVERIFY2(second.value("node_address").toString() == "*" && second.value("rtt").toInt() == -1 &&
                     !second.value("attained").toBool() && second.value("node_hostname").toString() == "*",
                 qPrintable(dump(r)));
    }

    void cleanupTestCase() { lab.down(); }
};

// "--exchange host depth" makes argc 4 and runs the child mode; any other arguments run the test
// class.
int main(int argc, char** argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--exchange") == 0) {
        QCoreApplication app(argc, argv);
        return runExchange(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    QCoreApplication app(argc, argv);
    TestRevtraceLab test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_revtracelab.moc"
