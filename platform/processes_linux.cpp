#include "platform/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace Processes {

namespace {
// /proc/PID/comm is cut to 15 bytes, so the name comes from the exe link, then from argv[0].
QString executableNameOf(const QString& pidDir)
{
    QString target = QFile::symLinkTarget(pidDir + QStringLiteral("/exe"));
    if (!target.isEmpty()) {
        const QString deleted = QStringLiteral(" (deleted)");
        if (target.endsWith(deleted))
            target.chop(deleted.size());
        return QFileInfo(target).fileName();
    }
    QFile cmdline(pidDir + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray argv0 = cmdline.read(4096).split('\0').value(0);
    return QFileInfo(QString::fromLocal8Bit(argv0)).fileName();
}
} // namespace

QVector<Entry> snapshot()
{
    QVector<Entry> entries;
    const QDir proc(QStringLiteral("/proc"));
    const QStringList names = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool numeric = false;
        const qint64 pid = name.toLongLong(&numeric);
        if (!numeric || pid <= 0)
            continue;
        const QString executable = executableNameOf(proc.filePath(name));
        if (executable.isEmpty())
            continue; // kernel threads and processes that ended meanwhile
        entries.append(Entry{pid, executable});
    }
    return entries;
}

EndResult terminate(qint64 pid, unsigned exitCode, int* systemError)
{
    if (pid <= 0 || pid == qint64(::getpid()))
        return EndResult::NoAccess;
    // Probe first, like opening a handle with terminate access.
    if (::kill(pid_t(pid), 0) != 0)
        return EndResult::NoAccess;
    const int signalNumber = exitCode > 0 && exitCode < unsigned(NSIG) ? int(exitCode) : SIGKILL;
    if (::kill(pid_t(pid), signalNumber) != 0) {
        if (systemError)
            *systemError = errno;
        return EndResult::Failed;
    }
    return EndResult::Ended;
}

} // namespace Processes
