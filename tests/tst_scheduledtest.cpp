// The repeat timer of a scheduled command request: its interval for short and very long periods,
// and one tick per interval however often it is started.

#include "core/scheduledtest.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <limits>

class TstScheduledTest : public QObject
{
    Q_OBJECT
private slots:
    void interval_data();
    void interval();
    void restartDoesNotDoubleTicks();
};

// Rows map a period in seconds to the timer interval in milliseconds the test expects.
void TstScheduledTest::interval_data()
{
    QTest::addColumn<int>("periodSeconds");
    QTest::addColumn<int>("expectedMs");
    QTest::newRow("30 s") << 30 << 30000;
    QTest::newRow("2 min") << 120 << 120000;
    // 2147483 s is 2147483000 ms, just below the int maximum of 2147483647; one second more would
    // overflow.
    QTest::newRow("largest that fits") << 2147483 << 2147483000;
    // 30 days is 2592000 s, 2592000000 ms, too large for an int, so the interval is held at the
    // int maximum.
    QTest::newRow("30 days is capped") << 30 * 86400 << std::numeric_limits<int>::max();
    QTest::newRow("a year is capped") << 365 * 86400 << std::numeric_limits<int>::max();
}

void TstScheduledTest::interval()
{
    QFETCH(int, periodSeconds);
    QFETCH(int, expectedMs);
    ScheduledTest scheduled{
        CommandRequest(QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 9"), QString())};
    scheduled.start(periodSeconds);
    QVERIFY2(scheduled.isActive(), qPrintable(QStringLiteral("not running for %1 s").arg(periodSeconds)));
    QCOMPARE(scheduled.interval(), expectedMs);
    scheduled.stop();
    QVERIFY(!scheduled.isActive());
}

// Starting twice with the same period must leave one timer: stopped after its first tick, exactly
// one tick has been counted.
void TstScheduledTest::restartDoesNotDoubleTicks()
{
    ScheduledTest scheduled{
        CommandRequest(QStringLiteral("TST_TCP"), QStringLiteral("127.0.0.1 9"), QString())};
    QSignalSpy ticks(&scheduled, &ScheduledTest::timeToRunTest);
    scheduled.start(1);
    scheduled.start(1);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1, 3000);
    scheduled.stop();
    QCOMPARE(ticks.count(), 1);
}

QTEST_GUILESS_MAIN(TstScheduledTest)
#include "tst_scheduledtest.moc"
