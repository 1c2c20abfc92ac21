// Process table through the tool-help snapshot; termination through a handle with terminate access.
#include "platform/processes.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

namespace Processes {

QVector<Entry> snapshot()
{
    QVector<Entry> entries;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return entries;
    PROCESSENTRY32W entry;
    // The tool-help calls need dwSize set to the structure's size before the first call; the same
    // entry is then refilled on each step.
    entry.dwSize = sizeof(entry);
    // The snapshot gives only the executable's file name, so startedAs stays empty and isNamed
    // matches on executableName alone.
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
        entries.append(
            Entry{qint64(entry.th32ProcessID), QString::fromWCharArray(entry.szExeFile), QString()});
    CloseHandle(snap);
    return entries;
}

EndResult terminate(qint64 pid, unsigned exitCode, int* systemError)
{
    // Pids of zero or below and the calling process itself are reported as NoAccess before any
    // handle is opened, so a clean-up cannot end its own process.
    if (pid <= 0 || DWORD(pid) == GetCurrentProcessId())
        return EndResult::NoAccess;
    // A process that is gone or cannot be opened with terminate access is skipped as NoAccess
    // rather than Failed.
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!process)
        return EndResult::NoAccess;
    EndResult result = EndResult::Ended;
    // exitCode becomes the process's exit code unchanged; GetLastError is read before CloseHandle
    // so the close cannot overwrite it.
    if (!TerminateProcess(process, exitCode)) {
        if (systemError)
            *systemError = int(GetLastError());
        result = EndResult::Failed;
    }
    CloseHandle(process);
    return result;
}

} // namespace Processes
