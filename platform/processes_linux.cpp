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
QString executableNameOf(const QString& pidDir, const QString& startedAs)
{
    QString target = QFile::symLinkTarget(pidDir + QStringLiteral("/exe"));
    if (!target.isEmpty()) {
        const QString deleted = QStringLiteral(" (deleted)");
        if (target.endsWith(deleted))
            target.chop(deleted.size());
        return QFileInfo(target).fileName();
    }
    return startedAs;
}

// The kernel names a process (comm, cut to 15 bytes) after the file it was asked to execute; for a
// script that is the script, while exe and argv[0] are its interpreter and the script's path comes
// later on the command line ("/bin/sh ./name args"). So the command-line word whose file name
// begins with comm is the name the program was started as; failing that, argv[0].
QString startedAsOf(const QString& pidDir)
{
    QFile cmdline(pidDir + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> words = cmdline.read(16384).split('\0');
    QFile commFile(pidDir + QStringLiteral("/comm"));
    const QByteArray comm = commFile.open(QIODevice::ReadOnly) ? commFile.readAll().trimmed() : QByteArray();
    // An interpreter line holds at most one option before the script's path.
    for (int i = 0; i < qMin(3, words.size()); ++i) {
        const QString name = QFileInfo(QString::fromLocal8Bit(words.at(i))).fileName();
        if (!comm.isEmpty() && name.toLocal8Bit().left(15) == comm)
            return name;
    }
    return QFileInfo(QString::fromLocal8Bit(words.value(0))).fileName();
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
        const QString startedAs = startedAsOf(proc.filePath(name));
        const QString executable = executableNameOf(proc.filePath(name), startedAs);
        if (executable.isEmpty())
            continue; // kernel threads and processes that ended meanwhile
        entries.append(Entry{pid, executable, startedAs});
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
