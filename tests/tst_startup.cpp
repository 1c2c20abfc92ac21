/*
 * Runs the zova executable as a child process against a fresh temporary home directory, so its
 * configuration comes from a file the test writes rather than from the user's own settings. Before
 * each test function, init replaces that directory and writes default settings with verbose on.
 * The data-driven runModes test starts zova with each argument list and checks whether it exits or
 * keeps running, and what it prints to stderr. missingTranslationWarns replaces the settings with
 * an unknown language and expects a translation warning but no debug lines.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Runs the real zova executable with a private settings location.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void runModes_data();
    void runModes();
    void missingTranslationWarns();

private:
    // Copies the system environment and points HOME and XDG_CONFIG_HOME into the temporary
    // directory; the offscreen platform lets zova start without a display.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home->path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home->filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
    // QIODevice::WriteOnly truncates the file, so a later call replaces the settings written by
    // init.
    void writeSettings(const QString& body)
    {
        QDir().mkpath(home->filePath(QStringLiteral("config/CalvexInc")));
        QFile f(home->filePath(QStringLiteral("config/CalvexInc/Ovra Network Test.conf")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(body.toUtf8());
    }
    // Owns the temporary directory, which is deleted when the pointer is reset or destroyed.
    QScopedPointer<QTemporaryDir> home;
    const QString zova = QStringLiteral(OVRA_BIN_DIR "/zova");
};

void TestStartup::init()
{
    // Resetting deletes the previous test's directory before the new one takes its place.
    home.reset(new QTemporaryDir);
    QVERIFY(home->isValid());
    writeSettings(QStringLiteral("[General]\nverbose=true\n"));
}

void TestStartup::runModes_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("keepsRunning");
    QTest::addColumn<QString>("expected");

    // These rows must exit within 10 s with code 0 and print nothing at all.
    QTest::newRow("-x exits at once") << QStringList{"-x"} << false << QString();
    QTest::newRow("-dx is not -d") << QStringList{"-dx"} << false << QString();
    QTest::newRow("-d is a daemon") << QStringList{"-d"} << true
                                    << "Ovra Network Test v. 2.7.3 initializing as a daemon.";
    QTest::newRow("-d -x is interactive")
        << QStringList{"-d", "-x"} << true
        << "Ovra Network Test v. 2.7.3 initializing as an interactive application.";
    QTest::newRow("no argument is interactive")
        << QStringList{} << true << "Ovra Network Test v. 2.7.3 initializing as an interactive application.";
}

void TestStartup::runModes()
{
    QFETCH(QStringList, args);
    QFETCH(bool, keepsRunning);
    QFETCH(QString, expected);
    QVERIFY2(QFile::exists(zova), qPrintable(zova));

    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(zova, args);
    QVERIFY(p.waitForStarted());
    // Staying alive for 1500 ms counts as running. For example, with -d the wait times out, so
    // ended is false and !ended matches keepsRunning.
    const bool ended = p.waitForFinished(keepsRunning ? 1500 : 10000);
    QCOMPARE(!ended, keepsRunning);
    if (!ended) {
        // Terminate is tried first and kill only as a fallback; either way the process has ended
        // before its output is read.
        p.terminate();
        if (!p.waitForFinished(3000)) {
            p.kill();
            p.waitForFinished(3000);
        }
    }
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    if (!keepsRunning) {
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(out.isEmpty() && err.isEmpty(), qPrintable(out + err));
        return;
    }
    // The start-up banner is expected on stderr, not on stdout.
    QVERIFY2(err.contains(expected), qPrintable(err));
    // Start-up sets up every timer with a usable interval.
    QVERIFY2(!err.contains(QLatin1String("Timers cannot have negative intervals")), qPrintable(err));
    // Without a "language" key the interactive agent loads lang/zova_en beside the executable.
    QVERIFY2(!err.contains(QLatin1String("Failed to load translation file")), qPrintable(err));
}

void TestStartup::missingTranslationWarns()
{
    writeSettings(QStringLiteral("[General]\nverbose=false\nlanguage=xx\n"));
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(zova, QStringList());
    QVERIFY(p.waitForStarted());
    // Still running after 1.5 s means start-up did not abort, so a plain kill is enough.
    QVERIFY(!p.waitForFinished(1500));
    p.kill();
    p.waitForFinished(3000);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("Warning: Failed to load translation file: \"%1/lang/zova_xx\"")
                              .arg(QStringLiteral(OVRA_BIN_DIR))),
             qPrintable(err));
    // With verbose=false, no debug lines may appear.
    QVERIFY2(!err.contains(QLatin1String("Debug:")), qPrintable(err));
}

// Qt's GUI-less test main runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
