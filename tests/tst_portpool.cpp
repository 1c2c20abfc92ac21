/*
 * Checks PortPool, which hands out numbers from an inclusive range through getPort and takes them
 * back through releasePort, where a released number must cool before it can be drawn again. Most
 * tests pass the pool a clock lambda that returns a local `now` captured by reference, so
 * advancing that variable stands in for waiting. getPort returns 0 whenever it has nothing to
 * give, and the tests use that as the sign of exhaustion. freeCount and coolingCount let the tests
 * check the pool's bookkeeping after draws and releases. The tests also cover repeated releases,
 * releases of 0 and ranges that include 0, and require that no number is ever handed out twice at
 * once.
 */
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
    void neverHandsOutANumberTwice_data();
    void neverHandsOutANumberTwice();
};

// The rows bracket the cooling boundary: at 119000 ms and at exactly 120000 ms the released number
// still yields 0, and only at 121000 ms is it handed out again.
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
    // The release below is stamped at now = 0, so waitMs alone decides whether the number has
    // cooled.
    qint64 now = 0;
    // A one-number pool: the only way to get a number again is for it to finish cooling.
    PortPool pool(7, 7, [&now] { return now; });
    const quint16 port = pool.getPort();
    QCOMPARE(port, quint16(7));
    pool.releasePort(port);
    now += waitMs;
    // With the range 7..7, the expected 0 means the only number is still cooling.
    QCOMPARE(pool.getPort(), reusable ? quint16(7) : quint16(0));
}

void TestPortPool::emptyRange()
{
    // first greater than last makes an empty range: the pool holds nothing, and a draw returns 0
    // instead of failing.
    PortPool pool(5, 4);
    QCOMPARE(pool.freeCount(), 0);
    QCOMPARE(pool.getPort(), quint16(0));
}

void TestPortPool::drawsAreDistinctAndSpread()
{
    // The whole 16-bit range except 0, which is never a valid draw because 0 means "none".
    PortPool pool(1, 65535);
    QSet<quint16> seen;
    // Each bound starts at the opposite extreme, so the first draw sets both.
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
    // Nothing is released, so each draw removes exactly one number: 65535 - 2000 = 63535 remain
    // free.
    QCOMPARE(pool.freeCount(), 65535 - 2000);
}

void TestPortPool::exhaustion()
{
    qint64 now = 0;
    PortPool pool(10, 12, [&now] { return now; });
    QSet<quint16> got;
    for (int i = 0; i < 3; ++i)
        got.insert(pool.getPort());
    // Only the set is compared because the order of draws is not fixed.
    QCOMPARE(got, (QSet<quint16>{10, 11, 12}));
    QCOMPARE(pool.getPort(), quint16(0));
    pool.releasePort(11);
    // 11 was released at now = 0 and is still cooling, so the pool stays empty.
    QCOMPARE(pool.getPort(), quint16(0));
    // 200000 ms is well past the 120 s cooling, so 11 is free again.
    now = 200000;
    QCOMPARE(pool.getPort(), quint16(11));
    QCOMPARE(pool.coolingCount(), 0);
}

void TestPortPool::neverHandsOutANumberTwice_data()
{
    // Releases made after all three numbers of 0..3 (or 1..3) were drawn, then a wait past cooling.
    QTest::addColumn<quint16>("first");
    QTest::addColumn<QList<quint16>>("releases");
    QTest::addColumn<int>("expectedDraws");
    // The range is 0..3, yet only 1, 2 and 3 are ever drawn, and nothing comes back without
    // releases.
    QTest::newRow("range starting at 0") << quint16(0) << QList<quint16>{} << 0;
    // Two releases of 2 make it drawable once, not twice.
    QTest::newRow("released twice") << quint16(1) << QList<quint16>{2, 2} << 1;
    QTest::newRow("released twice after cooling") << quint16(1) << QList<quint16>{3, 3, 3} << 1;
    // 0 was never handed out, so releasing it adds nothing.
    QTest::newRow("0 released") << quint16(1) << QList<quint16>{0} << 0;
    // Each of 1 and 3 is released twice; exactly two draws follow, with no repeats.
    QTest::newRow("two numbers, each twice") << quint16(1) << QList<quint16>{1, 3, 1, 3} << 2;
}

void TestPortPool::neverHandsOutANumberTwice()
{
    QFETCH(quint16, first);
    QFETCH(QList<quint16>, releases);
    QFETCH(int, expectedDraws);
    qint64 now = 0;
    PortPool pool(first, 3, [&now] { return now; });
    QSet<quint16> drawn;
    // Drains the pool until getPort returns 0.
    for (quint16 p = pool.getPort(); p != 0; p = pool.getPort())
        drawn.insert(p);
    // This holds for both first values, so 0 is excluded even when the range contains it.
    QCOMPARE(drawn, (QSet<quint16>{1, 2, 3}));
    // Releases happen in list order, and 121 s pass after the second one; in the row 3, 3, 3 the
    // first release has therefore cooled before the third is made.
    for (int i = 0; i < releases.size(); ++i) {
        pool.releasePort(releases.at(i));
        // The third release of the same number comes after the first has cooled.
        if (i == 1)
            now += 121000;
    }
    // A final wait past cooling frees every number whose release counts.
    now += 121000;
    QList<quint16> again;
    // The cap of 10 keeps a pool that repeats numbers from looping forever.
    for (quint16 p = pool.getPort(); p != 0 && again.size() < 10; p = pool.getPort())
        again.append(p);
    QVERIFY2(again.size() == expectedDraws &&
                 QSet<quint16>(again.begin(), again.end()).size() == again.size(),
             qPrintable(QStringLiteral("drawn again: %1 (free %2, cooling %3)")
                            .arg(QStringList([&] {
                                     // Builds the list of redrawn numbers for the failure message
                                     // only.
                                     QStringList t;
                                     for (quint16 p : again)
                                         t.append(QString::number(p));
                                     return t;
                                 }())
                                     .join(QLatin1Char(' ')))
                            .arg(pool.freeCount())
                            .arg(pool.coolingCount())));
}

QTEST_GUILESS_MAIN(TestPortPool)
#include "tst_portpool.moc"
