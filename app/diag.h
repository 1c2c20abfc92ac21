#pragma once

// Small printf-style diagnostics with C linkage. With the console flag set they write to
// standard error; without it (daemon mode) they hand the text to the Qt message log.
// The priority numbers follow syslog (2 critical, 4 warning, 6 informational, 7 debug).
#ifdef __cplusplus
extern "C" {
#endif

void diag_init(int console);
void diag_write(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends ": " and the C library's text for errno; without a format, only that text.
void diag_warn_errno(const char* format, ...) __attribute__((format(printf, 1, 2)));
void diag_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void diag_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Only written when the console flag is set.
void diag_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes "fatal: ..." and aborts the process.
void diag_fatal(const char* text) __attribute__((noreturn));
void diag_fatal_noerr(const char* text) __attribute__((noreturn));
// The part of path after its last '/', newly allocated (free() it); "unknown" for a null path.
char* diag_progname(const char* path);

#ifdef __cplusplus
}
#endif
