// The agent's UDP tests through a real NAT router in a network-namespace lab: ovra-run in the
// client namespace, ovra-reflector in the server namespace.
#include "support/lab.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {
QProcess* startReflector(Lab& lab, const QStringList& services, QString* why)
{
    QProcess* p =
        lab.startInNamespace(lab.value("LAB_SERVER_NS"), QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"),
                             {"--address", lab.value("LAB_SERVER_IP"), "--services", services.join(',')});
    if (!p) {
        *why = lab.lastError();
        return nullptr;
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    while (!out.contains('\n') && timer.elapsed() < 5000 && p->state() == QProcess::Running) {
        p->waitForReadyRead(100);
        out += p->readAllStandardOutput();
    }
    if (!out.startsWith("ovra-reflector listening on")) {
        *why = QString::fromUtf8(out + p->readAllStandardError());
        return nullptr;
    }
    return p;
}

struct RunOutcome
{
    Lab::RunResult run;
    QJsonObject data;
    qint64 elapsedMs;
    QString state;
};

RunOutcome runAgent(Lab& lab, const QString& wireCode, int timeoutMs)
{
    RunOutcome o;
    QElapsedTimer timer;
    timer.start();
    o.run = lab.run(lab.value("LAB_CLIENT_NS"), QStringLiteral(OVRA_BIN_DIR "/ovra-run"),
                    {wireCode, lab.value("LAB_SERVER_IP")}, timeoutMs);
    o.elapsedMs = timer.elapsed();
    o.data = QJsonDocument::fromJson(o.run.output).object();
    o.state = QStringLiteral("exit %1 after %2 ms: %3 %4")
                  .arg(o.run.exitCode)
                  .arg(o.elapsedMs)
                  .arg(QString::fromUtf8(o.run.output).simplified(),
                       QString::fromUtf8(o.run.errorText).simplified());
    return o;
}
} // namespace

class TestUdpLab : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void natBindingTimeout_data();
    void natBindingTimeout();
    void natBindingStress_data();
    void natBindingStress();
};

void TestUdpLab::init()
{
    QString why;
    if (!Lab::available(&why))
        QSKIP(qPrintable(why));
}

void TestUdpLab::natBindingTimeout_data()
{
    QTest::addColumn<int>("lifetime");
    // Search: 0, 1, 2, 4 answered, 8 silent, then 6 and 5: about 40 s.
    QTest::newRow("conntrack lifetime 5 s") << 5;
}

void TestUdpLab::natBindingTimeout()
{
    QFETCH(int, lifetime);
    Lab lab;
    QVERIFY2(lab.up({"--nat", "--udp-timeout", QString::number(lifetime)}), qPrintable(lab.lastError()));
    QString why;
    QProcess* reflector = startReflector(lab, {"nat"}, &why);
    QVERIFY2(reflector, qPrintable(why));
    const RunOutcome o = runAgent(lab, "TST_NATBINDINGTIMEOUT", 120000);
    qInfo().noquote() << "NAT binding timeout through the lab NAT:" << o.state;
    QVERIFY2(o.run.exitCode == 0, qPrintable(o.state));
    // The mapping lives T s after the last copy of a burst, so the first silent interval is T or T + 1.
    const int result = o.data.value("nat_binding_timeout").toInt(-2);
    QVERIFY2(result == lifetime || result == lifetime + 1, qPrintable(o.state));
    QCOMPARE(o.data.value("destination").toString(), lab.value("LAB_SERVER_IP"));
    // The server saw the router's outer address: the path really went through the NAT.
    reflector->setReadChannel(QProcess::StandardError);
    QString log;
    for (int i = 0; i < 10 && !log.contains(QLatin1String("nat request from")); ++i) {
        reflector->waitForReadyRead(200);
        log += QString::fromUtf8(reflector->readAllStandardError());
    }
    QVERIFY2(log.contains("nat request from " + lab.value("LAB_NAT_OUTER_IP") + ":"),
             qPrintable(lab.value("LAB_NAT_OUTER_IP") + ": " + log.right(1000)));
}

void TestUdpLab::natBindingStress_data()
{
    QTest::addColumn<QStringList>("labOptions");
    QTest::addColumn<int>("confirmed");
    QTest::addColumn<int>("highMs");
    // The default lifetime outlives the 8 s silence; a 5 s one lets every mapping expire first.
    QTest::newRow("default conntrack lifetime") << QStringList{"--nat"} << 100 << 13000;
    QTest::newRow("conntrack lifetime 5 s") << QStringList{"--nat", "--udp-timeout", "5"} << 0 << 18000;
}

void TestUdpLab::natBindingStress()
{
    QFETCH(QStringList, labOptions);
    QFETCH(int, confirmed);
    QFETCH(int, highMs);
    Lab lab;
    QVERIFY2(lab.up(labOptions), qPrintable(lab.lastError()));
    QString why;
    QVERIFY2(startReflector(lab, {"nat"}, &why), qPrintable(why));
    const RunOutcome o = runAgent(lab, "TST_NATBINDINSTRESS", 40000);
    qInfo().noquote() << "NAT binding stress through the lab NAT:" << o.state;
    QVERIFY2(o.run.exitCode == 0, qPrintable(o.state));
    QCOMPARE(o.data.value("nat_bindings_tested").toInt(), 100);
    QVERIFY2(o.data.value("nat_bindings_confirmed").toInt(-1) == confirmed, qPrintable(o.state));
    // ovra-run's own start-up is included; the test itself ends well before its 16 s limit when all confirm.
    QVERIFY2(o.elapsedMs <= highMs, qPrintable(o.state));
}

QTEST_GUILESS_MAIN(TestUdpLab)
#include "tst_udplab.moc"
