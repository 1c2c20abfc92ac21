/*
 * Checks that the network lab built by Lab::up matches what it announces. It compares the hop list
 * with a real ping and traceroute, and checks the per-namespace resolver files, the NAT source
 * address and conntrack timeout, and a silent address. It also checks teardown when a Lab is
 * destroyed, collection of labs left by dead owner processes, and refusal of bad options. Each
 * test starts a Lab with script options, reads the announced LAB_* values through value() and
 * values(), and runs commands inside the lab's namespaces with run() or startInNamespace().
 */
#include "support/lab.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

// The namespace lab itself: what other lab tests rely on.
class TestLab : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every test and data row; the reason Lab::available fills in becomes the skip
    // message.
    void init()
    {
        QString why;
        if (!Lab::available(&why))
            QSKIP(qPrintable(why));
    }

    void topology_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("hopCount");
        // The expected hop counts are the router count plus one; the NAT row expects one hop more.
        QTest::newRow("direct") << QStringList{"--routers", "0"} << 1;
        QTest::newRow("two routers") << QStringList{"--routers", "2"} << 3;
        QTest::newRow("three routers and NAT")
            << QStringList{"--routers", "3", "--nat", "--sip-helper", "--udp-timeout", "13"} << 5;
    }

    void topology()
    {
        QFETCH(QStringList, options);
        QFETCH(int, hopCount);
        Lab lab;
        QVERIFY2(lab.up(options), qPrintable(lab.lastError()));
        // The announced hop order is later compared with traceroute's, so the first entry must be
        // the gateway and the last the server.
        const QStringList hops = lab.values("LAB_HOPS");
        QCOMPARE(hops.size(), hopCount);
        QCOMPARE(hops.last(), lab.value("LAB_SERVER_IP"));
        QCOMPARE(hops.first(), lab.value("LAB_GATEWAY_IP"));

        const QString client = lab.value("LAB_CLIENT_NS");
        auto ping = lab.run(client, "ping", {"-c", "1", "-W", "2", lab.value("LAB_SERVER_IP")}, 10000);
        QVERIFY2(ping.exitCode == 0, ping.output.constData());

        // What a traceroute from the client lists is what the lab announces.
        auto trace = lab.run(client, "traceroute",
                             {"-I", "-n", "-q", "1", "-w", "2", lab.value("LAB_SERVER_IP")}, 30000);
        QVERIFY2(trace.exitCode == 0, trace.errorText.constData());
        QStringList listed;
        const auto lines = QString::fromUtf8(trace.output).split('\n', Qt::SkipEmptyParts);
        for (const QString& line : lines.mid(1))
            listed << line.simplified().section(' ', 1, 1);
        QCOMPARE(listed, hops);

        // Nothing inside asks the machine's own resolver.
        for (const QString& ns :
             QStringList{client, lab.value("LAB_SERVER_NS")} + lab.values("LAB_ROUTER_NS")) {
            // Every client, server and router namespace needs its own resolv.conf that names
            // loopback and nothing else.
            QFile resolv("/etc/netns/" + ns + "/resolv.conf");
            QVERIFY2(resolv.open(QIODevice::ReadOnly), qPrintable(ns));
            QCOMPARE(resolv.readAll(), QByteArray("nameserver 127.0.0.1\n"));
        }

        // Only the NAT row can check the translated source address and the 13 passed with
        // --udp-timeout.
        if (options.contains("--nat")) {
            // The server sees the NAT router's outer address, not the client.
            QProcess* listener = lab.startInNamespace(lab.value("LAB_SERVER_NS"), "timeout",
                                                      {"5", "python3", "-c",
                                                       "import socket;s=socket.socket(2,2);s.bind(('',9999));"
                                                       "d,a=s.recvfrom(100);print(a[0],flush=True)"});
            QVERIFY(listener);
            // Gives the listener time to bind port 9999 before the datagram goes out; a datagram
            // sent earlier would be lost and the listener would end at its 5 s timeout.
            QTest::qWait(500);
            lab.run(client, "python3",
                    {"-c", "import socket;s=socket.socket(2,2);s.sendto(b'x',('" +
                               lab.value("LAB_SERVER_IP") + "',9999))"});
            // timeout ends the listener after 5 s, so a 6 s wait covers both an answer and no
            // answer.
            QVERIFY(listener->waitForFinished(6000));
            QCOMPARE(QString::fromUtf8(listener->readAllStandardOutput()).trimmed(),
                     lab.value("LAB_NAT_OUTER_IP"));
            auto timeout =
                lab.run(lab.value("LAB_NAT_NS"), "sysctl", {"-n", "net.netfilter.nf_conntrack_udp_timeout"});
            QCOMPARE(timeout.output.trimmed(), QByteArray("13"));
        }
    }

    void silentAddressNeverAnswers()
    {
        Lab lab;
        QVERIFY2(lab.up({"--routers", "1"}), qPrintable(lab.lastError()));
        auto ping = lab.run(lab.value("LAB_CLIENT_NS"), "ping",
                            {"-c", "2", "-i", "0.2", "-W", "1", lab.value("LAB_SILENT_IP")});
        // Zero of the two echo requests may come back, and no router may answer with an ICMP error
        // instead.
        QVERIFY2(ping.output.contains(" 0 received"), ping.output.constData());
        QVERIFY2(!ping.output.contains("Time to live exceeded") && !ping.output.contains("Unreachable"),
                 ping.output.constData());
    }

    void downRemovesEverything()
    {
        QString id, client;
        {
            // The Lab lives only in this block, so its destructor tears the lab down before the
            // checks below; the id and client name are copied out first.
            Lab lab;
            QVERIFY2(lab.up({"--routers", "1", "--rate", "20", "--onlink-reference"}),
                     qPrintable(lab.lastError()));
            id = lab.id();
            client = lab.value("LAB_CLIENT_NS");
            // A process still running in the server namespace shows that teardown succeeds while
            // the namespace is in use.
            QVERIFY(lab.startInNamespace(lab.value("LAB_SERVER_NS"), "sleep", {"60"}));
            auto qdisc = lab.run(client, "tc", {"qdisc", "show", "dev", lab.value("LAB_CLIENT_IF")});
            QVERIFY2(qdisc.output.contains("tbf") && qdisc.output.contains("rate 20Mbit"),
                     qdisc.output.constData());
            // With --onlink-reference the reference address is reached without a gateway, so the
            // route has no via part.
            auto route = lab.run(client, "ip", {"route", "get", lab.value("LAB_REFERENCE_IP")});
            QVERIFY2(!route.output.contains(" via "), route.output.constData());
        }
        QProcess list;
        list.start("ip", {"netns", "list"});
        QVERIFY(list.waitForFinished(5000));
        const QByteArray names = list.readAllStandardOutput();
        QVERIFY2(!names.contains(id.toUtf8()), names.constData());
        QVERIFY(!QFile::exists("/etc/netns/" + client));
        QVERIFY(!QFile::exists("/run/ovra-lab/" + id));
    }

    // A lab whose owning process died (a crashed test) goes at the next Lab::up; one made by hand stays.
    void collectsLabsOfDeadOwners()
    {
        // Starting and reaping true gives the id of a process that has already exited, to pass as
        // a dead owner.
        QProcess gone;
        gone.start("true", QStringList());
        QVERIFY(gone.waitForStarted(5000));
        const qint64 deadPid = gone.processId();
        QVERIFY(gone.waitForFinished(5000));
        // Calls the script directly, so no Lab destructor removes these labs. The id is the text
        // after LAB_ID= up to the line end, and is empty if the script printed none.
        auto upBy = [](const QStringList& extra) {
            QProcess p;
            p.start(Lab::scriptPath(), QStringList{"up", "--routers", "0"} + extra);
            p.waitForFinished(30000);
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            return out.section("LAB_ID=", 1, 1).section('\n', 0, 0);
        };
        const QString orphan = upBy({"--owner-pid", QString::number(deadPid)});
        const QString byHand = upBy({});
        QVERIFY(!orphan.isEmpty() && !byHand.isEmpty());
        {
            Lab lab;
            QVERIFY2(lab.up({"--routers", "0"}), qPrintable(lab.lastError()));
        }
        QProcess list;
        list.start("ip", {"netns", "list"});
        QVERIFY(list.waitForFinished(5000));
        const QByteArray names = list.readAllStandardOutput();
        // The hand-made lab is removed before the assertions, because a failing QVERIFY returns at
        // once and would leave it behind.
        QProcess::execute(Lab::scriptPath(), {"down", byHand});
        QVERIFY2(!names.contains(orphan.toUtf8()), names.constData());
        QVERIFY2(names.contains(byHand.toUtf8()), names.constData());
    }

    void refusesBadOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("too many routers") << QStringList{"--routers", "4"};
        QTest::newRow("helper without NAT") << QStringList{"--sip-helper"};
        QTest::newRow("unknown option") << QStringList{"--bogus"};
    }

    void refusesBadOptions()
    {
        QFETCH(QStringList, options);
        Lab lab;
        QVERIFY(!lab.up(options));
        // The error text must name the script that refused the options.
        QVERIFY2(lab.lastError().contains("lab.sh"), qPrintable(lab.lastError()));
        QVERIFY(!lab.isUp());
    }
};

QTEST_GUILESS_MAIN(TestLab)
#include "tst_lab.moc"
