#pragma once

#include <QString>
#include <QtGlobal>

// The process-wide message handler: interactive mode writes standard error and a rotating
// zova.log beside the executable; daemon mode hands everything to the C-style diagnostics.
namespace Logging {
inline constexpr qint64 rotationThreshold = 26214400;

void setVerbose(bool verbose);
bool isVerbose();
void setDaemon(bool daemon);
bool isDaemon();

// Program name from the first command-line word, for the diagnostics.
void setProgramName(const char* argv0);
QString programName();

// zova.log in the application's directory unless overridden (tests point it elsewhere).
QString logFilePath();
void setLogFilePath(const QString& path);
bool logFileFailed();
// Lets a test start again after a failed open; the agent itself never clears the flag.
void resetLogFileFailed();

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
} // namespace Logging
