/*
 * Acts as Qt's message handler and routes each message by process-wide flags. In daemon mode the
 * text goes to the C-style diagnostics by severity. Otherwise it gets a level prefix, goes to
 * standard error and is appended, with a timestamp, to a log file. Debug messages pass only in
 * verbose mode, which also appends the source file, line and function. The file is reopened for
 * each line under a mutex, and when it reaches rotationThreshold it is renamed with a ".1" suffix;
 * a failed open stops all file writes until resetLogFileFailed.
 */
#include "app/logging.h"

#include "app/diag.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>

namespace {
bool verboseFlag = false;
bool daemonFlag = false;
// Set by the first failed open. After that writeFile skips the file entirely, so the failure
// notice is printed only once.
bool fileFailed = false;
QString overridePath;
QString progName;
// Qt's look-up and network threads may log too; keep their lines whole in the file.
QMutex fileMutex;

const char* prefixFor(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: ";
    case QtInfoMsg:
        return "Info: ";
    case QtWarningMsg:
        return "Warning: ";
    case QtCriticalMsg:
        return "Critical: ";
    case QtFatalMsg:
        return "Fatal: ";
    }
    return "";
}

// Keeps one older generation. path.1 is removed first because the rename will not overwrite it; if
// that removal fails, the current file stays in place and keeps growing. Notices go directly to
// standard error, because Qt's logger would call back into writeFile while fileMutex is still
// held.
void rotate(const QString& path)
{
    const QString rotated = QStringLiteral("%1.1").arg(path);
    const QByteArray native = path.toLocal8Bit();
    if (QFile::exists(rotated) && !QFile::remove(rotated)) {
        std::fprintf(stderr, "Debug: Log rotation: Could not remove %s.\n", native.constData());
        return;
    }
    if (!QFile::rename(path, rotated))
        std::fprintf(stderr, "Debug: Log rotation: Could not rename %s.\n", native.constData());
}

void writeFile(const QString& text)
{
    QMutexLocker lock(&fileMutex);
    if (fileFailed)
        return;
    // The path is resolved again on each write, so a setLogFilePath call takes effect with the
    // next line.
    const QString path = QFileInfo(Logging::logFilePath()).absoluteFilePath();
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Text)) {
        fileFailed = true;
        std::printf("%s\n", qPrintable(QStringLiteral("Failure opening the log file %1.\n\nMake sure the "
                                                      "current user has write access.")
                                           .arg(path)));
        std::fflush(stdout);
        return;
    }
    const QString line =
        QLatin1Char('[') + QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1String("] ") + text;
    file.write(line.toLocal8Bit());
    file.flush();
    // The size is read after the flush, so it includes this line. The write that brings the file
    // to the threshold triggers the rotation, and the next line starts a new file.
    const bool full = file.size() >= Logging::rotationThreshold;
    file.close();
    if (full)
        rotate(path);
}
} // namespace

namespace Logging {

void setVerbose(bool verbose)
{
    verboseFlag = verbose;
}
bool isVerbose()
{
    return verboseFlag;
}
void setDaemon(bool daemon)
{
    daemonFlag = daemon;
}
bool isDaemon()
{
    return daemonFlag;
}

void setProgramName(const char* argv0)
{
    char* name = diag_progname(argv0);
    progName = QString::fromLocal8Bit(name);
    std::free(name);
}

QString programName()
{
    return progName;
}

QString logFilePath()
{
    if (!overridePath.isEmpty())
        return overridePath;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/zova.log");
}

void setLogFilePath(const QString& path)
{
    overridePath = path;
}

bool logFileFailed()
{
    return fileFailed;
}

void resetLogFileFailed()
{
    QMutexLocker lock(&fileMutex);
    fileFailed = false;
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Debug lines are dropped before any formatting unless verbose mode is on. Null context fields
    // become empty strings, so a release build without file information still formats cleanly.
    if (type == QtDebugMsg && !verboseFlag)
        return;

    QString text = message;
    if (verboseFlag) {
        text += QStringLiteral(" (%1:%2, %3)")
                    .arg(QString::fromLatin1(context.file ? context.file : ""))
                    .arg(context.line)
                    .arg(QString::fromLatin1(context.function ? context.function : ""));
    }
    text += QLatin1Char('\n');

    if (daemonFlag) {
        // In daemon mode the text carries no level prefix. toLatin1 turns characters outside
        // Latin-1 into '?'.
        const QByteArray latin = text.toLatin1();
        switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            diag_info("%s", latin.constData());
            break;
        case QtWarningMsg:
        case QtCriticalMsg:
            diag_warn("%s", latin.constData());
            break;
        case QtFatalMsg:
            // A fatal message ends the process here: diag_fatal_noerr aborts and does not return.
            diag_fatal_noerr(latin.constData());
        }
        return;
    }

    text.prepend(QLatin1String(prefixFor(type)));
    const QByteArray local = text.toLocal8Bit();
    std::fwrite(local.constData(), 1, size_t(local.size()), stderr);
    std::fflush(stderr);

    // The file receives the same prefixed line that went to standard error.
    writeFile(text);

    if (type == QtFatalMsg)
        std::abort();
}

} // namespace Logging
