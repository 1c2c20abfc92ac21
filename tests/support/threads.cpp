/*
 * Counts this process's threads by listing the task directories under /proc/self/task and reading
 * each one's comm name. waitUntilNoneNamed polls that name count, and between polls it runs
 * deferred deletes and pending events, so objects whose destruction ends a thread get the chance
 * to do it before the count is taken again.
 */
#include "support/threads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QThread>

namespace ProcessThreads {

int count()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

int named(const QString& name)
{
    int n = 0;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // comm holds at most 15 characters plus a trailing newline, so the read is trimmed and the
        // wanted name is cut to 15 to match; a task that exits between the listing and the open
        // fails to open and is not counted.
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name.left(15))
            ++n;
    }
    return n;
}

bool waitUntilNoneNamed(const QString& name, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (named(name) == 0)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

} // namespace ProcessThreads
