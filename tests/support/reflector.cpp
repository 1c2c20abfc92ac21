#include "support/reflector.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include <csignal>

ReflectorProcess::~ReflectorProcess()
{
    stop();
}

bool ReflectorProcess::start(const QString& address, const QStringList& options, int timeoutMs)
{
    addr = QHostAddress(address);
    process.setProgram(QStringLiteral(OVRA_BIN_DIR "/ovra-reflector"));
    QStringList arguments{QStringLiteral("--address"), address};
    if (recordDir.isValid())
        arguments << QStringLiteral("--record") << recordDir.filePath(QStringLiteral("record.jsonl"));
    process.setArguments(arguments + options);
    process.start();
    if (!process.waitForStarted(timeoutMs)) {
        error = process.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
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
    auto portOf = [&line](const char* name) {
        const QRegularExpression re(QStringLiteral("\\b%1=(\\d+)").arg(QLatin1String(name)));
        const auto m = re.match(line);
        return m.hasMatch() ? quint16(m.captured(1).toUInt()) : quint16(0);
    };
    listeningLine = line;
    echo = portOf("echo");
    nat = portOf("nat");
    stream = portOf("stream");
    sip = portOf("sip");
    revtrace = portOf("revtrace");
    return true;
}

quint16 ReflectorProcess::port(const QString& service) const
{
    const QRegularExpression re(QStringLiteral("\\b%1=(\\d+)").arg(QRegularExpression::escape(service)));
    const auto m = re.match(listeningLine);
    return m.hasMatch() ? quint16(m.captured(1).toUInt()) : quint16(0);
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
    logText += QString::fromUtf8(process.readAllStandardError());
    return logText;
}

QList<QJsonObject> ReflectorProcess::records(const QString& service) const
{
    QList<QJsonObject> out;
    QFile file(recordDir.filePath(QStringLiteral("record.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A line still being written has no end yet and does not parse: it is left for the next read.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QLatin1String("service")).toString() == service)
            out.append(o);
    }
    return out;
}

QJsonObject ReflectorProcess::status(int timeoutMs)
{
    static const QByteArray prefix("ovra-reflector status ");
    process.readAllStandardOutput(); // earlier lines are not the answer
    if (process.state() != QProcess::Running || ::kill(pid_t(process.processId()), SIGUSR1) != 0)
        return {};
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    while (timer.elapsed() < timeoutMs) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        const int at = out.indexOf(prefix);
        const int end = at < 0 ? -1 : out.indexOf('\n', at);
        if (end > at)
            return QJsonDocument::fromJson(out.mid(at + prefix.size(), end - at - prefix.size())).object();
    }
    return {};
}
