#pragma once

#include <QString>
#include <QVector>

// The system's process table, as far as the updater clean-up needs it: list processes with the
// file name of their executable, and end one of them.
namespace Processes {

struct Entry
{
    qint64 pid = 0;
    // File name of the executable without its directory, e.g. "launch-autoupdate-windows.exe".
    QString executableName;
    // File name of the program as it was started, from its command line. It differs from the
    // executable for a script (whose executable is its interpreter) and for a program started
    // under another name; empty where the system does not tell.
    QString startedAs;

    bool isNamed(const QString& name) const { return executableName == name || startedAs == name; }
};

// A snapshot of every process of the system that can be seen.
QVector<Entry> snapshot();

enum class EndResult {
    Ended,
    // The process could not be opened for termination (gone, or not ours): skipped.
    NoAccess,
    // Opened but the termination failed; `systemError` holds the system's error number.
    Failed
};

// Ends the process at once. `exitCode` is its exit code where the system lets the caller choose
// one; where processes end by signal it is the signal number.
EndResult terminate(qint64 pid, unsigned exitCode, int* systemError = nullptr);

} // namespace Processes
