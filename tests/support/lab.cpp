/*
 * Drives lab.sh as a child process. up tears down any earlier lab, collects leftovers with gc,
 * builds a new lab and parses its KEY=value output into keys. down kills the programs started in
 * namespaces before asking the script to remove the lab. Programs reach a namespace by being
 * wrapped in ip netns exec, and a child that overruns its bounded wait is killed.
 */
#include "support/lab.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace {
// An empty ns runs program directly; otherwise the call becomes ip netns exec NS PROGRAM ARGS.
QStringList inNamespace(const QString& ns, const QString& program, const QStringList& args,
                        QString* executable)
{
    if (ns.isEmpty()) {
        *executable = program;
        return args;
    }
    *executable = QStringLiteral("ip");
    return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, program} + args;
}
} // namespace

Lab::~Lab()
{
    down();
}

QString Lab::scriptPath()
{
    return QStringLiteral(OVRA_SOURCE_DIR "/lab/lab.sh");
}

bool Lab::available(QString* why)
{
    QString reason;
    // Checks run in order, so only the first missing requirement is reported; ip is looked up in
    // PATH, then in the two usual sbin paths.
    if (geteuid() != 0)
        reason = QStringLiteral("network-namespace lab needs root");
    else if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty() &&
             !QFileInfo::exists(QStringLiteral("/usr/sbin/ip")) &&
             !QFileInfo::exists(QStringLiteral("/sbin/ip")))
        reason = QStringLiteral("network-namespace lab needs the ip command (iproute2)");
    else if (!QFileInfo(scriptPath()).isExecutable())
        reason = QStringLiteral("lab script missing or not executable: ") + scriptPath();
    if (why)
        *why = reason;
    return reason.isEmpty();
}

bool Lab::up(const QStringList& options)
{
    down();
    error.clear();
    {
        // Labs left behind by test processes that crashed.
        QProcess gc;
        gc.start(scriptPath(), {QStringLiteral("gc")});
        if (!gc.waitForFinished(30000))
            gc.kill();
        gc.waitForFinished(1000);
    }
    QProcess proc;
    QStringList args{QStringLiteral("up")};
    args << options << QStringLiteral("--owner-pid") << QString::number(QCoreApplication::applicationPid());
    proc.start(scriptPath(), args);
    if (!proc.waitForFinished(60000)) {
        proc.kill();
        proc.waitForFinished(5000);
        error = QStringLiteral("lab.sh up did not finish: ") + proc.errorString();
    }
    // Output is parsed even after a time-out or failed exit, so labId holds whatever was printed
    // and the down below can remove a partly built lab.
    const QString out = QString::fromUtf8(proc.readAllStandardOutput());
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int eq = line.indexOf(QLatin1Char('='));
        // Lines without "=", or starting with it, are skipped.
        if (eq <= 0)
            continue;
        QString v = line.mid(eq + 1);
        // One pair of surrounding single quotes is stripped: LAB_ID='x1' stores x1.
        if (v.size() >= 2 && v.startsWith(QLatin1Char('\'')) && v.endsWith(QLatin1Char('\'')))
            v = v.mid(1, v.size() - 2);
        keys.insert(line.left(eq), v);
    }
    labId = keys.value(QStringLiteral("LAB_ID"));
    if (error.isEmpty() && (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0))
        error = QStringLiteral("lab.sh up failed (exit %1): %2")
                    .arg(proc.exitCode())
                    .arg(QString::fromUtf8(proc.readAllStandardError()).trimmed());
    if (!error.isEmpty()) {
        down();
        return false;
    }
    // No id reached labId, so there is nothing for down to remove.
    if (labId.isEmpty()) {
        error = QStringLiteral("lab.sh up printed no LAB_ID");
        return false;
    }
    return true;
}

void Lab::down()
{
    for (QProcess* p : qAsConst(processes)) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            // Terminate first; kill only after 3 s without exit.
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
        delete p;
    }
    processes.clear();
    // With no id, as after a failed up or a second call, only the owned processes are handled,
    // which keeps down idempotent.
    if (!labId.isEmpty()) {
        QProcess proc;
        proc.start(scriptPath(), {QStringLiteral("down"), labId});
        if (!proc.waitForFinished(30000)) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
    labId.clear();
    keys.clear();
}

QString Lab::value(const QString& key) const
{
    return keys.value(key);
}

QStringList Lab::values(const QString& key) const
{
    // "r1 r2" gives {"r1", "r2"}; a missing key gives an empty list.
    return keys.value(key).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

Lab::RunResult Lab::run(const QString& ns, const QString& program, const QStringList& args, int timeoutMs)
{
    RunResult result;
    QString executable;
    const QStringList fullArgs = inNamespace(ns, program, args, &executable);
    QProcess proc;
    proc.start(executable, fullArgs);
    if (!proc.waitForStarted(10000)) {
        result.errorText = proc.errorString().toUtf8();
        return result;
    }
    // exitCode keeps -1 on time-out or a crash; stdout and stderr are still read afterwards, so
    // partial output survives a time-out.
    if (!proc.waitForFinished(timeoutMs)) {
        result.timedOut = true;
        proc.kill();
        proc.waitForFinished(5000);
    } else if (proc.exitStatus() == QProcess::NormalExit) {
        result.exitCode = proc.exitCode();
    }
    result.output = proc.readAllStandardOutput();
    result.errorText = proc.readAllStandardError();
    return result;
}

QProcess* Lab::startInNamespace(const QString& ns, const QString& program, const QStringList& args)
{
    QString executable;
    const QStringList fullArgs = inNamespace(ns, program, args, &executable);
    auto* proc = new QProcess;
    proc->start(executable, fullArgs);
    // On failure the process is deleted and not recorded; on success it joins processes, which
    // down terminates and deletes.
    if (!proc->waitForStarted(10000)) {
        error = QStringLiteral("could not start %1 in %2: %3").arg(program, ns, proc->errorString());
        delete proc;
        return nullptr;
    }
    processes.append(proc);
    return proc;
}
