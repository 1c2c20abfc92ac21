#pragma once

#include <QString>

// Threads of this process as the system lists them (/proc/self/task).
namespace ProcessThreads {
int count();
// Threads whose name (comm, at most 15 characters) equals name.
int named(const QString& name);
// Spins the event loop (deferred deletes included) until named(name) is 0 or timeoutMs passes.
bool waitUntilNoneNamed(const QString& name, int timeoutMs);
} // namespace ProcessThreads
