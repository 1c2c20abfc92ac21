#include "core/scheduledtest.h"

#include <QDebug>
#include <QTimer>

#include <limits>

ScheduledTest::ScheduledTest(const CommandRequest& request, QObject* parent)
    : QObject(parent), request(request), timer(new QTimer(this))
{
}

ScheduledTest::~ScheduledTest() = default;

bool ScheduledTest::isActive() const
{
    return timer->isActive();
}

int ScheduledTest::interval() const
{
    return timer->interval();
}

void ScheduledTest::start(int interval_s)
{
    // Unique, so that starting again does not tick twice per interval.
    connect(timer, &QTimer::timeout, this, &ScheduledTest::timeToRunTest, Qt::UniqueConnection);
    // A period of more than about 24.8 days does not fit a timer's int milliseconds: cap it, or the
    // product overflows and the timer refuses to start.
    const qint64 intervalMs = qBound<qint64>(0, qint64(interval_s) * 1000, std::numeric_limits<int>::max());
    timer->setInterval(int(intervalMs));
    timer->setSingleShot(false);
    timer->start();
}

void ScheduledTest::stop()
{
    qDebug() << "Stopping test";
    timer->stop();
}
