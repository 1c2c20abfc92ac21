/*
 * Reads one process's resident memory and thread count from /proc/PID/status and counts the
 * entries of /proc/PID/fd; text formats the three for messages.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QString>

// Resident memory, threads and open files of a process, read from /proc/PID.
struct ProcStats
{
    // -1 marks a figure that could not be read.
    qint64 rssKb = -1;
    int threads = -1;
    int fds = -1;

    static ProcStats of(qint64 pid)
    {
        ProcStats s;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n')) {
                // simplified collapses runs of spaces and tabs, so "VmRSS:   1234 kB" splits into
                // VmRSS:, 1234 and kB.
                const QList<QByteArray> f = line.simplified().split(' ');
                if (f.size() >= 2 && f[0] == "VmRSS:")
                    s.rssKb = f[1].toLongLong();
                if (f.size() >= 2 && f[0] == "Threads:")
                    s.threads = f[1].toInt();
            }
        }
        // A directory that cannot be listed gives an empty list, so fds reads 0, not -1, for a
        // vanished process.
        s.fds = int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                        .size());
        return s;
    }

    QString text() const
    {
        return QStringLiteral("rss %1 kB, %2 threads, %3 fds").arg(rssKb).arg(threads).arg(fds);
    }
};
