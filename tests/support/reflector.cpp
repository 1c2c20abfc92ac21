/*
 * Starts ovra-reflector, waits for its listening line on standard output and takes the service
 * ports from it; stop terminates the process, and log gathers its standard error.
 */
#include "support/reflector.h"

#include <QElapsedTimer>
#include <QRegularExpression>

ReflectorProcess::~ReflectorProcess()
{
    stop();
}

bool ReflectorProcess::start(const QString& address, const QStringList& options, int timeoutMs)
{
    addr = QHostAddress(address);
    process.setProgram(QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"));
    process.setArguments(QStringList{QStringLiteral("--address"), address} + options);
    process.start();
    if (!process.waitForStarted(timeoutMs)) {
        error = process.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    // Reads until a newline arrives, the timeout passes or the process exits, polling every 100
    // ms.
    while (!out.contains('\n') && timer.elapsed() < timeoutMs) {
        if (process.state() == QProcess::NotRunning)
            break;
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    const QString line = QString::fromUtf8(out).trimmed();
    if (!line.startsWith(QLatin1String("ovra-reflector listening on"))) {
        error = QStringLiteral("no listening line: '%1' %2")
                    .arg(line, QString::fromUtf8(process.readAllStandardError()));
        stop();
        return false;
    }
    // Matches name=digits as a whole word: "echo=7000 nat=7001" gives 7000 for echo; a service
    // absent from the line gets 0.
    auto portOf = [&line](const char* name) {
        const QRegularExpression re(QStringLiteral("\\b%1=(\\d+)").arg(QLatin1String(name)));
        const auto m = re.match(line);
        return m.hasMatch() ? quint16(m.captured(1).toUInt()) : quint16(0);
    };
    echo = portOf("echo");
    nat = portOf("nat");
    stream = portOf("stream");
    revtrace = portOf("revtrace");
    return true;
}

void ReflectorProcess::stop()
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
}

QString ReflectorProcess::log()
{
    // Reading drains the process's stderr buffer, so the text is kept in logText and each call
    // returns everything logged so far.
    logText += QString::fromUtf8(process.readAllStandardError());
    return logText;
}
