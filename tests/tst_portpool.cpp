#include "core/portpool.h"

#include <QSet>
#include <QtTest>

class TestPortPool : public QObject
{
    Q_OBJECT
private slots:
    void cooling_data();
    void cooling();
    void emptyRange();
    void drawsAreDistinctAndSpread();
    void exhaustion();
};

void TestPortPool::cooling_data()
{
    QTest::addColumn<qint64>("waitMs");
    QTest::addColumn<bool>("reusable");
    QTest::newRow("119 s") << qint64(119000) << false;
    QTest::newRow("exactly 120 s") << qint64(120000) << false;
    QTest::newRow("121 s") << qint64(121000) << true;
}

void TestPortPool::cooling()
{
    QFETCH(qint64, waitMs);
    QFETCH(bool, reusable);
    qint64 now = 0;
    // A one-number pool: the only way to get a number again is for it to finish cooling.
    PortPool pool(7, 7, [&now] { return now; });
    const quint16 port = pool.getPort();
    QCOMPARE(port, quint16(7));
    pool.releasePort(port);
    now += waitMs;
    QCOMPARE(pool.getPort(), reusable ? quint16(7) : quint16(0));
}

void TestPortPool::emptyRange()
{
    PortPool pool(5, 4);
    QCOMPARE(pool.freeCount(), 0);
    QCOMPARE(pool.getPort(), quint16(0));
}

void TestPortPool::drawsAreDistinctAndSpread()
{
    PortPool pool(1, 65535);
    QSet<quint16> seen;
    quint16 lowest = 65535, highest = 1;
    for (int i = 0; i < 2000; ++i) {
        const quint16 p = pool.getPort();
        QVERIFY2(p != 0, qPrintable(QStringLiteral("draw %1 returned 0").arg(i)));
        QVERIFY2(!seen.contains(p), qPrintable(QStringLiteral("draw %1 repeated %2").arg(i).arg(p)));
        seen.insert(p);
        lowest = qMin(lowest, p);
        highest = qMax(highest, p);
    }
    // 2000 uniform draws from 65535 numbers land nowhere near one end only.
    QVERIFY2(lowest < 1000 && highest > 64500,
             qPrintable(QStringLiteral("range %1..%2").arg(lowest).arg(highest)));
    QCOMPARE(pool.freeCount(), 65535 - 2000);
}

void TestPortPool::exhaustion()
{
    qint64 now = 0;
    PortPool pool(10, 12, [&now] { return now; });
    QSet<quint16> got;
    for (int i = 0; i < 3; ++i)
        got.insert(pool.getPort());
    QCOMPARE(got, (QSet<quint16>{10, 11, 12}));
    QCOMPARE(pool.getPort(), quint16(0));
    pool.releasePort(11);
    QCOMPARE(pool.getPort(), quint16(0));
    now = 200000;
    QCOMPARE(pool.getPort(), quint16(11));
    QCOMPARE(pool.coolingCount(), 0);
}

QTEST_GUILESS_MAIN(TestPortPool)
#include "tst_portpool.moc"
