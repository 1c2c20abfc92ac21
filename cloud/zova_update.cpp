/*
 * Schedules and launches the background software-update check. Enabling checking arms a timer with
 * a random delay; each check starts the updater's launch copy detached, pointing it at a feed URL
 * that carries the version and, when stored, the system code, and then re-arms the timer. Stale
 * updater processes are killed, and the launch copy is rebuilt from the updater file so that the
 * updater can replace itself.
 */
#include "core/appinfo.h"
#include "core/zova.h"
#include "platform/processes.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <random>

namespace {
const char* const updaterFile = "autoupdater/autoupdate-windows.exe";
const char* const launchCopyFile = "autoupdater/launch-autoupdate-windows.exe";

int drawUpdateDelayMinutes()
{
    std::mt19937 generator(
        static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    // Both bounds are inclusive: from one hour to one day.
    std::uniform_int_distribution<int> distribution(60, 1440);
    return distribution(generator);
}
} // namespace

// The updater is always run from a copy, so that it can replace its own file while it runs.
void Zova::refreshUpdateLauncherCopy()
{
    const QString directory = QDir::currentPath() + QLatin1Char('/');
    // The old copy is removed first because QFile::copy does not overwrite an existing file; when
    // no copy exists yet, the failed removal is only logged.
    if (!QFile::remove(directory + QLatin1String(launchCopyFile)))
        qDebug() << "Error removing launch-autoupdate-windows.exe.";
    if (!QFile::copy(directory + QLatin1String(updaterFile), directory + QLatin1String(launchCopyFile)))
        qDebug() << "Error copying autoupdate-windows.exe to launch-autoupdate-windows.exe";
}

// An updater left running by an earlier start would hold the launch copy open.
void Zova::cleanupUpdateProcessWindows()
{
    const QVector<Processes::Entry> processes = Processes::snapshot();
    for (const Processes::Entry& process : processes) {
        // A script-based updater runs as its interpreter: its started name counts too.
        if (!process.isNamed(QStringLiteral("launch-autoupdate-windows.exe")) &&
            !process.isNamed(QStringLiteral("zuno-autoupdate-windows.exe")))
            continue;
        int systemError = 0;
        // Signal 9 forces the end; a failure only logs the system error, and the scan goes on with
        // the next process.
        if (Processes::terminate(process.pid, 9, &systemError) == Processes::EndResult::Failed)
            qDebug() << systemError;
    }
}

void Zova::enableUpdateChecking(bool enable)
{
    updateCheckingEnabled = enable;
    if (enable)
        startSoftwareUpdateTimer();
    else
        softwareUpdateTimer->stop();
    qDebug() << "Software update checking is enabled" << (enable ? "true" : "false");
}

void Zova::startSoftwareUpdateTimer()
{
    const int minutes = drawUpdateDelayMinutes();
    // The longest delay, 1440 minutes, gives 86,400,000 ms, which still fits the int interval.
    softwareUpdateTimer->start(minutes * 60000);
    qDebug() << "Next software update check scheduled in" << minutes << "minutes";
}

QString Zova::softwareUpdateFeedUrl() const
{
    // With version 2.7.3 and a stored code, the result is the API base, then
    // auto-update.xml?currentVersion=2.7.3&systemCode= followed by the code.
    QString url = QStringLiteral("%1%2?currentVersion=%3")
                      .arg(CloudClient::apiBaseUrl(), QStringLiteral("auto-update.xml"),
                           QLatin1String(AppInfo::version));
    const QString key = QStringLiteral("system_test_code");
    if (settings->contains(key))
        url += QStringLiteral("&systemCode=%1").arg(settings->value(key).toString());
    return url;
}

QStringList Zova::updaterArguments(const QString& feedUrl)
{
    return {
        QStringLiteral("--mode"),   QStringLiteral("unattended"), QStringLiteral("--unattendedmodebehavior"),
        QStringLiteral("download"), QStringLiteral("--url"),      feedUrl};
}

void Zova::checkForSofwareUpdate()
{
    if (!updateCheckingEnabled)
        return;
    const QString program =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(launchCopyFile);
    if (!QProcess::startDetached(program, updaterArguments(softwareUpdateFeedUrl())))
        qDebug() << "Error starting the auto update process";
    // Re-armed whether or not the updater started, so a failed launch is retried after the next
    // random delay.
    startSoftwareUpdateTimer();
}
