/*
 * Drives Zova against a per-test INI settings file in a temporary directory. It checks the
 * software-update feed URL, the updater's start and command-line arguments, and the single-shot
 * re-check timer. It also checks what init does at start-up with leftover updater processes and
 * with the launch copy under autoupdater. init exports OVRA_UPDATER_RECORD pointing into that
 * directory, installStandInUpdater puts a shell script at standIn that writes its arguments there,
 * and recordedArguments polls for that file. cleanup restores the working directory captured in
 * initTestCase, because the start-up tests move into work, and it removes the script.
 */
#include "core/zova.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

// Software update: feed address, the detached updater start, the launch copy and the clean-up of
// leftover updater processes.
class TestUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void feedUrl_data();
    void feedUrl();
    void updaterStartedWithSixArguments();
    void nothingStartedWhileHibernating();
    void disablingStopsTheTimer();
    void startUpEndsLeftoverUpdaters_data();
    void startUpEndsLeftoverUpdaters();
    void startUpRefreshesLaunchCopy();

private:
    // The path lies inside work, so it differs per test; init must call this only after work has
    // been reset.
    QString recordFile() const { return work->filePath(QStringLiteral("updater-args.txt")); }
    // Waits up to timeoutMs for the stand-in updater to write its arguments.
    QStringList recordedArguments(int timeoutMs);
    // Creates updaterDir and writes an executable shell script at standIn; a failed QVERIFY here
    // returns only from this helper.
    void installStandInUpdater();

    // Recreated in init and dropped in cleanup, so every test and data row starts with an empty
    // directory.
    QScopedPointer<QTemporaryDir> work;
    // Reset before work in cleanup, so any write QSettings makes on destruction happens before its
    // directory is removed.
    QScopedPointer<QSettings> settings;
    // Both paths sit under the build's binary directory, outside work, so cleanup must remove the
    // script and the directory explicitly.
    const QString updaterDir = QStringLiteral(OVRA_BIN_DIR "/autoupdater");
    const QString standIn = QStringLiteral(OVRA_BIN_DIR "/autoupdater/launch-autoupdate-windows.exe");
    QString originalDir;
};

void TestUpdate::initTestCase()
{
    // Captured once, before any test calls QDir::setCurrent on a temporary directory.
    originalDir = QDir::currentPath();
}

void TestUpdate::init()
{
    work.reset(new QTemporaryDir);
    QVERIFY(work->isValid());
    settings.reset(new QSettings(work->filePath(QStringLiteral("settings.conf")), QSettings::IniFormat));
    // The script installed by installStandInUpdater writes to this path and to the same path with
    // .tmp appended.
    qputenv("OVRA_UPDATER_RECORD", recordFile().toLocal8Bit());
    qunsetenv("VIREDUDO_API_URL");
}

void TestUpdate::cleanup()
{
    // Leaves the temporary directory first so that it is not the working directory when work
    // removes it.
    QDir::setCurrent(originalDir);
    QFile::remove(standIn);
    // rmdir removes only an empty directory, so it does nothing if other files remain in
    // updaterDir.
    QDir().rmdir(updaterDir);
    settings.reset();
    work.reset();
}

void TestUpdate::installStandInUpdater()
{
    QVERIFY(QDir().mkpath(updaterDir));
    QFile script(standIn);
    // Truncate replaces any script left from an earlier test.
    QVERIFY2(script.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(script.errorString()));
    // Writes one argument per line, then renames, so a reader never sees half a record.
    script.write("#!/bin/sh\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OVRA_UPDATER_RECORD.tmp\"\n"
                 "mv \"$OVRA_UPDATER_RECORD.tmp\" \"$OVRA_UPDATER_RECORD\"\n");
    script.close();
    // Without the owner execute bit the file could not be started as a program.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QStringList TestUpdate::recordedArguments(int timeoutMs)
{
    QFile file(recordFile());
    QElapsedTimer clock;
    clock.start();
    // qWait keeps the event loop running while polling in 20 ms steps; because the script renames
    // into place, existence means the record is complete.
    while (!file.exists() && clock.elapsed() < timeoutMs)
        QTest::qWait(20);
    // On timeout the file is absent and the open fails, so the empty list means "not started",
    // which nothingStartedWhileHibernating relies on.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // printf ends every argument with a newline, so "a\nb\n" splits into a, b and an empty string;
    // the empty one is dropped.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void TestUpdate::feedUrl_data()
{
    QTest::addColumn<QString>("storedCode");
    QTest::addColumn<QString>("expected");
    // A null QString marks the row that stores no code; feedUrl then leaves the setting unset.
    QTest::newRow("no system code")
        << QString() << "http://127.0.0.1:18080/viredudo/v2/auto-update.xml?currentVersion=2.7.3";
    QTest::newRow("with system code")
        << "0f0e0d0c-0b0a-0908-0706-050403020100"
        << "http://127.0.0.1:18080/viredudo/v2/"
           "auto-update.xml?currentVersion=2.7.3&systemCode=0f0e0d0c-0b0a-0908-0706-050403020100";
    // Taken as stored, without encoding.
    QTest::newRow("code not encoded") << "a b&c"
                                      << "http://127.0.0.1:18080/viredudo/v2/"
                                         "auto-update.xml?currentVersion=2.7.3&systemCode=a b&c";
}

void TestUpdate::feedUrl()
{
    QFETCH(QString, storedCode);
    QFETCH(QString, expected);
    // isNull rather than isEmpty, so only the first row skips the setting.
    if (!storedCode.isNull())
        settings->setValue(QStringLiteral("system_test_code"), storedCode);
    Zova zova(settings.data());
    QCOMPARE(zova.softwareUpdateFeedUrl(), expected);
}

void TestUpdate::updaterStartedWithSixArguments()
{
    installStandInUpdater();
    settings->setValue(QStringLiteral("system_test_code"),
                       QStringLiteral("0f0e0d0c-0b0a-0908-0706-050403020100"));
    Zova zova(settings.data());
    zova.enableUpdateChecking(true);
    // Update checking is enabled first; the hibernation test shows that a check with checking off
    // starts nothing.
    zova.checkForSofwareUpdate();

    // Ten seconds bounds how long the detached start may take.
    const QStringList arguments = recordedArguments(10000);
    const QStringList expected{
        "--mode",
        "unattended",
        "--unattendedmodebehavior",
        "download",
        "--url",
        "http://127.0.0.1:18080/viredudo/v2/"
        "auto-update.xml?currentVersion=2.7.3&systemCode=0f0e0d0c-0b0a-0908-0706-050403020100"};
    QCOMPARE(arguments, expected);

    // The next check comes 60 to 1440 minutes later.
    QTimer* timer = zova.getSoftwareUpdateTimer();
    QVERIFY(timer->isActive());
    QVERIFY(timer->isSingleShot());
    // 60 * 60000 is 3,600,000 ms and 1440 * 60000 is 86,400,000 ms, both within int.
    QVERIFY2(timer->interval() >= 60 * 60000 && timer->interval() <= 1440 * 60000,
             qPrintable(QString::number(timer->interval())));
}

void TestUpdate::nothingStartedWhileHibernating()
{
    installStandInUpdater();
    Zova zova(settings.data());
    zova.enableUpdateChecking(true);
    // suspend both sets hibernation and turns update checking off, which is why the timer is
    // inactive afterwards.
    zova.suspend();
    QVERIFY(zova.isHibernating());
    QVERIFY(!zova.isUpdateCheckingEnabled());
    QVERIFY(!zova.getSoftwareUpdateTimer()->isActive());

    zova.checkForSofwareUpdate();
    // Absence can only be shown by waiting, here 1.5 seconds, for a record that never appears.
    QVERIFY2(recordedArguments(1500).isEmpty(), "the updater was started while hibernating");
    QVERIFY(!zova.getSoftwareUpdateTimer()->isActive());
}

void TestUpdate::disablingStopsTheTimer()
{
    Zova zova(settings.data());
    // With a fresh settings file, checking starts off.
    QVERIFY(!zova.isUpdateCheckingEnabled());
    zova.enableUpdateChecking(true);
    QVERIFY(zova.getSoftwareUpdateTimer()->isActive());
    zova.enableUpdateChecking(false);
    QVERIFY(!zova.getSoftwareUpdateTimer()->isActive());
    // A missing updater is only logged and the next check is still armed.
    zova.enableUpdateChecking(true);
    // No script is installed in this test, so the check runs with no updater file present.
    zova.checkForSofwareUpdate();
    QVERIFY(zova.getSoftwareUpdateTimer()->isActive());
}

void TestUpdate::startUpEndsLeftoverUpdaters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("ended");
    // Only the exact names launch-autoupdate-windows.exe and zuno-autoupdate-windows.exe are
    // ended; a prefix or a different letter case survives, and so does the updater's own name.
    QTest::newRow("launch copy") << "launch-autoupdate-windows.exe"
                                 << "binary" << true;
    QTest::newRow("former product's updater") << "zuno-autoupdate-windows.exe"
                                              << "binary" << true;
    QTest::newRow("updater itself") << "autoupdate-windows.exe"
                                    << "binary" << false;
    QTest::newRow("longer name") << "xlaunch-autoupdate-windows.exe"
                                 << "binary" << false;
    QTest::newRow("case differs") << "Launch-autoupdate-windows.exe"
                                  << "binary" << false;
    // A script runs as its interpreter ("/bin/sh ./launch-autoupdate-windows.exe ...").
    QTest::newRow("script launch copy") << "launch-autoupdate-windows.exe"
                                        << "script" << true;
    QTest::newRow("script former updater") << "zuno-autoupdate-windows.exe"
                                           << "script" << true;
    QTest::newRow("script updater itself") << "autoupdate-windows.exe"
                                           << "script" << false;
    // The name only as an argument of another program (an editor, a shell's $0) is not the program.
    QTest::newRow("name as an argument") << "launch-autoupdate-windows.exe"
                                         << "argument" << false;
}

void TestUpdate::startUpEndsLeftoverUpdaters()
{
    QFETCH(QString, name);
    QFETCH(QString, form);
    QFETCH(bool, ended);
    // init later runs with work as the current directory, next to this program.
    const QString program = work->filePath(name);
    QProcess process;
    if (form == QLatin1String("binary")) {
        const QString sleepBinary = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        if (sleepBinary.isEmpty())
            QSKIP("no sleep executable to run under the updater's name");
        // A copy of sleep is a native process whose executable carries the row's name.
        QVERIFY(QFile::copy(sleepBinary, program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        // Sixty seconds outlasts every wait in the test, so the process ends early only if it is
        // killed.
        process.start(program, {QStringLiteral("60")});
    } else if (form == QLatin1String("script")) {
        // Waits on its standard input, which stays open until the test closes it: no child left.
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nread line\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        // Given the updater's own mode arguments, so the row matches by name, not by arguments.
        process.start(program, {QStringLiteral("--mode"), QStringLiteral("unattended")});
    } else {
        // The name is passed only as $0 after -c, so it appears in the command line while the
        // program is /bin/sh.
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("read line"), name});
    }
    QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
    // The shell has read its script once it waits in read; before that its name may not be settled.
    QTest::qWait(200);

    // Start-up: init runs the clean-up first. No cloud is listening, so the kill-switch check
    // fails and the agent hibernates.
    QDir::setCurrent(work->path());
    Zova zova(settings.data());
    QVERIFY(zova.init());

    // A row expected to survive costs only 700 ms of waiting.
    const bool finished = process.waitForFinished(ended ? 5000 : 700);
    QVERIFY2(
        finished == ended,
        qPrintable(
            QStringLiteral("%1 finished=%2 state=%3").arg(name).arg(finished).arg(int(process.state()))));
    if (ended) {
        // A process killed from outside is reported by QProcess as CrashExit.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    } else {
        // Closing stdin lets read return so the shell exits; sleep ignores stdin and is killed
        // directly.
        if (form != QLatin1String("binary"))
            process.closeWriteChannel();
        if (form == QLatin1String("binary") || !process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

void TestUpdate::startUpRefreshesLaunchCopy()
{
    // The relative autoupdater paths below, and those init uses, resolve inside work.
    QDir::setCurrent(work->path());
    QVERIFY(QDir().mkpath(QStringLiteral("autoupdater")));
    {
        QFile updater(QStringLiteral("autoupdater/autoupdate-windows.exe"));
        QVERIFY(updater.open(QIODevice::WriteOnly));
        updater.write("new updater");
        QFile stale(QStringLiteral("autoupdater/launch-autoupdate-windows.exe"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("stale copy");
    }
    Zova zova(settings.data());
    QVERIFY(zova.init());
    QFile copy(QStringLiteral("autoupdater/launch-autoupdate-windows.exe"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    // init replaced the stale bytes with a copy of autoupdate-windows.exe.
    QCOMPARE(copy.readAll(), QByteArray("new updater"));

    // Without an updater there is no copy afterwards, and start-up still succeeds.
    QVERIFY(QFile::remove(QStringLiteral("autoupdater/autoupdate-windows.exe")));
    // A second Zova on the same settings repeats start-up without the updater file.
    Zova second(settings.data());
    QVERIFY(second.init());
    QVERIFY(!QFile::exists(QStringLiteral("autoupdater/launch-autoupdate-windows.exe")));
}

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
