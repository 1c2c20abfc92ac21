#pragma once

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>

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
    quint16 revtracePort() const { return revtrace; }
    QHostAddress address() const { return addr; }
    // Everything it logged so far (standard error).
    QString log();
    QString startError() const { return error; }

private:
    QProcess process;
    QHostAddress addr;
    quint16 echo = 0;
    quint16 nat = 0;
    quint16 stream = 0;
    quint16 revtrace = 0;
    QString error;
    QString logText;
};
