#include "core/scheduledtest.h"

#include <QDebug>
#include <QTimer>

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
    timer->setInterval(interval_s * 1000);
    timer->setSingleShot(false);
    timer->start();
}

void ScheduledTest::stop()
{
    qDebug() << "Stopping test";
    timer->stop();
}
