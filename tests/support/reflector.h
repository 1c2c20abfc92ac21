#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs ovra-reflector from OVRA_BIN_DIR for one test and stops it in the destructor.
class ReflectorProcess
{
public:
    ReflectorProcess() = default;
    ~ReflectorProcess();
    ReflectorProcess(const ReflectorProcess&) = delete;
    ReflectorProcess& operator=(const ReflectorProcess&) = delete;

    // Starts on ADDRESS with the extra options; waits (bounded) for the listening line.
    bool start(const QString& address, const QStringList& options = QStringList(), int timeoutMs = 5000);
    void stop();
    quint16 echoPort() const { return echo; }
    quint16 natPort() const { return nat; }
    quint16 streamPort() const { return stream; }
    quint16 sipPort() const { return sip; }
    quint16 revtracePort() const { return revtrace; }
    // The port of any service by its name in the listening line ("bandwidth", ...); 0 when absent.
    quint16 port(const QString& service) const;
    QHostAddress address() const { return addr; }
    // Everything it logged so far (standard error).
    QString log();
    QString startError() const { return error; }
    // The running process's id (0 when not running), for looking at it from outside.
    qint64 processId() const { return process.processId(); }
    // The reflector's own timing record (its --record lines) for one service, "echo" or "stream",
    // as far as written: the reference a client's figures are judged against.
    QList<QJsonObject> records(const QString& service) const;
    // The reflector's own counts (its status line, asked for with SIGUSR1); empty when no line came
    // within timeoutMs.
    QJsonObject status(int timeoutMs = 3000);

private:
    QProcess process;
    QTemporaryDir recordDir;
    QHostAddress addr;
    quint16 echo = 0;
    quint16 nat = 0;
    quint16 stream = 0;
    quint16 sip = 0;
    quint16 revtrace = 0;
    QString error;
    QString logText;
    QString listeningLine;
};
