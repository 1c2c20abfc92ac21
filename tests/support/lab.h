#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

// One network-namespace lab built by lab/lab.sh for the lifetime of this object. The destructor
// removes it, so a test that fails half-way still leaves nothing behind.
class Lab
{
public:
    struct RunResult
    {
        int exitCode = -1; // -1 when the program could not start or timed out
        bool timedOut = false;
        QByteArray output;    // stdout
        QByteArray errorText; // stderr
    };

    Lab() = default;
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Root and the ip command: what building a lab needs. `why` receives a QSKIP-ready reason.
    static bool available(QString* why);
    static QString scriptPath();

    // Options as for `lab.sh up`, e.g. {"--routers", "2", "--nat"}. False (see lastError()) on failure.
    bool up(const QStringList& options = {});
    // Idempotent; kills what startInNamespace started.
    void down();
    bool isUp() const { return !labId.isEmpty(); }

    QString value(const QString& key) const;
    // A space-separated value as a list (LAB_HOPS, LAB_ROUTER_NS).
    QStringList values(const QString& key) const;
    QString id() const { return labId; }
    QString lastError() const { return error; }

    // Runs program inside namespace ns (the host's own when ns is empty) and waits, bounded.
    RunResult run(const QString& ns, const QString& program, const QStringList& args = {},
                  int timeoutMs = 30000);
    // Starts a long-running program (a server) inside ns; the lab owns and stops it. Null on failure.
    QProcess* startInNamespace(const QString& ns, const QString& program, const QStringList& args = {});

private:
    QString labId;
    QHash<QString, QString> keys;
    QString error;
    QList<QProcess*> processes;
};
