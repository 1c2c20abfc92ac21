/*
 * Formats printf-style text and sends it either straight to standard error or, when the console
 * flag given to diag_init is clear, through Qt's message logger. Every public function formats
 * through vformat and ends in emitText, which reads consoleOutput to pick the destination, so
 * diag_init should run before the first message. diag_debug alone drops messages, whenever the
 * console flag is clear.
 */
#include "app/diag.h"

#include <QMessageLogger>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {
int consoleOutput = 0;

// A va_list can be walked only once, so the length is measured on a copy first. A zero or negative
// count, from an empty result or a format error, yields an empty string. The buffer gets one extra
// byte for vsnprintf's terminating null, which resize then trims. For example, "id=%d" with 42
// measures 5, allocates 6 and keeps 5.
std::string vformat(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(size_t(n));
    return out;
}

void emitText(int priority, std::string text)
{
    (void)priority;
    if (consoleOutput) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    // Qt's default output adds its own line end.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // Inside the running message handler Qt sends this to its default output, not to the handler.
    QMessageLogger().debug("%s", text.c_str());
}

void vwrite(int priority, const char* format, va_list args)
{
    emitText(priority, vformat(format, args));
}
} // namespace

extern "C" {

void diag_init(int console)
{
    consoleOutput = console;
    tzset();
}

void diag_write(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(priority, format, args);
    va_end(args);
}

void diag_warn_errno(const char* format, ...)
{
    // errno is read before anything else runs, so later calls cannot change the error that gets
    // reported.
    const std::string error = std::strerror(errno);
    if (!format) {
        emitText(2, error);
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    emitText(2, text + ": " + error);
}

void diag_warn(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(4, format, args);
    va_end(args);
}

void diag_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(6, format, args);
    va_end(args);
}

void diag_debug(const char* format, ...)
{
    if (!consoleOutput)
        return;
    va_list args;
    va_start(args, format);
    vwrite(7, format, args);
    va_end(args);
}

void diag_fatal(const char* text)
{
    // errno is saved on entry, so the writes below report the error current at the call. A zero
    // errno leaves only the given text, and a null text leaves only the library's error text.
    const int err = errno;
    if (text && err != 0)
        diag_write(2, "fatal: %s: %s", text, std::strerror(err));
    else if (text)
        diag_write(2, "fatal: %s", text);
    else
        diag_write(2, "fatal: %s", std::strerror(err));
    std::abort();
}

void diag_fatal_noerr(const char* text)
{
    // Clearing errno makes diag_fatal print a non-null text without any library error after it.
    errno = 0;
    diag_fatal(text);
}

char* diag_progname(const char* path)
{
    // strdup returns a heap copy that the caller owns and must free. For example, "/usr/bin/agent"
    // yields "agent", and a path with no '/' is copied whole.
    if (!path)
        return strdup("unknown");
    const char* slash = std::strrchr(path, '/');
    return strdup(slash ? slash + 1 : path);
}
}
