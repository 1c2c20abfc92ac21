/*
 * Checks the application's Qt message handler, its log file rotation, the operating system name
 * helper and one settings read. Because the handler is installed process-wide, each logging case
 * runs in a copy of this same program started through QProcess. The parent passes the scenario
 * name, a log path inside a temporary directory and a verbose flag. It then matches the child's
 * standard error, standard output, exit status and log file against anchored regular expressions.
 * Daemon scenarios switch on daemon mode and call diag_init first, and those runs must leave no
 * file behind even though a path is passed.
 */
#include "app/diag.h"
#include "app/logging.h"
#include "app/osname.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// The message handler is process-wide state, so each case runs in a child copy of this program
// (argument "--child CASE LOGFILE VERBOSE") and the parent checks its output and the file.
static int runChild(QString scenario, const QString& logFile, bool verbose)
{
    // "daemon-CASE": the same case with the handler set up as daemon start-up sets it up.
    if (scenario.startsWith(QLatin1String("daemon-"))) {
        // mid(7) strips the seven characters of "daemon-", so "daemon-fatal" becomes "fatal" and
        // reaches the same branches below.
        scenario = scenario.mid(7);
        // Daemon mode is set before the log path and verbosity below, and daemonLines then
        // requires that the path passed in is never created.
        Logging::setDaemon(true);
        diag_init(0);
    }
    Logging::setLogFilePath(logFile);
    Logging::setVerbose(verbose);
    // The handler is installed only after path and verbosity are set, so the very first message is
    // handled with both already in place.
    qInstallMessageHandler(Logging::messageHandler);
    if (scenario == QLatin1String("hello")) {
        // Debug output is expected only in the verbose rows, so this line tests the filter in both
        // directions.
        qDebug("hidden unless verbose");
        qInfo("hello");
    } else if (scenario == QLatin1String("warning")) {
        qWarning("careful");
    } else if (scenario == QLatin1String("fatal")) {
        // qFatal aborts the process, so the return below is never reached and the parent sees
        // QProcess::CrashExit.
        qFatal("the end");
    }
    // An unrecognised scenario logs nothing and exits with 0.
    return 0;
}

class TestLogging : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void daemonLines_data();
    void daemonLines();
    void unwritableDirectory();
    void rotation_data();
    void rotation();
    void osName_data();
    void osName();
    void verboseStoredAsText();

private:
    // Everything the parent inspects about one child run; out and err are decoded with the local
    // 8-bit codec.
    struct ChildResult
    {
        int exitCode;
        QProcess::ExitStatus status;
        QString out;
        QString err;
    };
    // Starts this same executable in child mode and waits up to ten seconds; the verbose flag
    // travels as "1" or "0", and main looks only at its first character.
    ChildResult child(const QString& scenario, const QString& logFile, bool verbose)
    {
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), scenario, logFile,
                 verbose ? QStringLiteral("1") : QStringLiteral("0")});
        p.waitForFinished(10000);
        return {p.exitCode(), p.exitStatus(), QString::fromLocal8Bit(p.readAllStandardOutput()),
                QString::fromLocal8Bit(p.readAllStandardError())};
    }
    // Returns an empty string when the file cannot be opened, so a missing log simply fails any
    // pattern that expects text.
    static QString readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }
};

void TestLogging::lines_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QString>("stderrPattern");
    QTest::addColumn<QString>("filePattern");
    QTest::addColumn<bool>("crashes");

    // The file stamp is a bracketed date and time joined by a T and followed by one space: 22
    // characters before the level.
    const QString stamp = QStringLiteral(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] )");
    QTest::newRow("info, quiet") << "hello" << false << R"(^Info: hello\n$)"
                                 << "^" + stamp + R"(Info: hello\n$)" << false;
    // In verbose mode each line ends with the source file, a line number and the function in
    // parentheses; the pattern allows any path before the file name and any text around runChild,
    // such as its signature.
    const QString suffix = QStringLiteral(R"( \(.*tst_logging\.cpp:\d+, .*runChild.*\))");
    QTest::newRow("verbose adds debug and the source")
        << "hello" << true << "^Debug: hidden unless verbose" + suffix + "\nInfo: hello" + suffix + "\n$"
        << "^" + stamp + "Debug: hidden unless verbose" + suffix + "\n" + stamp + "Info: hello" + suffix +
               "\n$"
        << false;
    QTest::newRow("warning") << "warning" << false << R"(^Warning: careful\n$)"
                             << "^" + stamp + R"(Warning: careful\n$)" << false;
    // The fatal text must be on standard error and in the file before the abort ends the process.
    QTest::newRow("fatal is written, then aborts") << "fatal" << false << R"(^Fatal: the end\n$)"
                                                   << "^" + stamp + R"(Fatal: the end\n$)" << true;
}

// Both patterns are anchored with ^ and $, so any extra or missing line fails the row; standard
// output must stay empty because it only carries the log-open failure notice.
void TestLogging::lines()
{
    QFETCH(QString, scenario);
    QFETCH(bool, verbose);
    QFETCH(QString, stderrPattern);
    QFETCH(QString, filePattern);
    QFETCH(bool, crashes);
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("zova.log"));
    const ChildResult r = child(scenario, log, verbose);
    // Comparing booleans checks both ways: ordinary rows must exit normally and the fatal row must
    // crash.
    QCOMPARE(r.status == QProcess::CrashExit, crashes);
    QVERIFY2(QRegularExpression(stderrPattern).match(r.err).hasMatch(), qPrintable(r.err));
    const QString file = readFile(log);
    QVERIFY2(QRegularExpression(filePattern).match(file).hasMatch(), qPrintable(file));
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
}

void TestLogging::daemonLines_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QString>("stderrPattern");
    QTest::addColumn<bool>("crashes");
    // The text alone, as Qt's default output writes it: no level prefix, no time stamp.
    QTest::newRow("info, quiet") << "daemon-hello" << false << R"(^hello\n+$)" << false;
    const QString suffix = QStringLiteral(R"( \(.*tst_logging\.cpp:\d+, .*runChild.*\))");
    // Unlike the file-logging rows, "\n+" accepts blank lines between and after the daemon
    // messages.
    QTest::newRow("verbose adds debug and the source")
        << "daemon-hello" << true << "^hidden unless verbose" + suffix + "\n+hello" + suffix + "\n+$"
        << false;
    QTest::newRow("warning") << "daemon-warning" << false << R"(^careful\n+$)" << false;
    // The lowercase "fatal: " prefix is the only level marker a daemon run may print.
    QTest::newRow("fatal reports and aborts") << "daemon-fatal" << false << R"(^fatal: the end\n+$)" << true;
}

void TestLogging::daemonLines()
{
    QFETCH(QString, scenario);
    QFETCH(bool, verbose);
    QFETCH(QString, stderrPattern);
    QFETCH(bool, crashes);
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("zova.log"));
    const ChildResult r = child(scenario, log, verbose);
    QCOMPARE(r.status == QProcess::CrashExit, crashes);
    QVERIFY2(QRegularExpression(stderrPattern).match(r.err).hasMatch(), qPrintable(r.err));
    // The capitalised prefixes of the file-logging format must not appear anywhere in daemon
    // output.
    QVERIFY2(!r.err.contains(QLatin1String("Info: ")) && !r.err.contains(QLatin1String("Warning: ")) &&
                 !r.err.contains(QLatin1String("Debug: ")),
             qPrintable(r.err));
    // Standard error only: no log file, nothing on standard output.
    QVERIFY2(!QFile::exists(log), qPrintable(readFile(log)));
    // Besides the named log, no other file, such as a rotated copy, may appear in the directory.
    QVERIFY2(QDir(dir.path()).entryList(QDir::Files).isEmpty(),
             qPrintable(QDir(dir.path()).entryList(QDir::Files).join(' ')));
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
}

// When the log cannot be opened, the notice with the path goes to standard output, the message
// still reaches standard error with its prefix, and the exit code stays 0.
void TestLogging::unwritableDirectory()
{
    QTemporaryDir dir;
    // A log path inside a directory that does not exist cannot be opened, even by root.
    const QString log = dir.filePath(QStringLiteral("missing/zova.log"));
    const ChildResult r = child(QStringLiteral("hello"), log, false);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral(
                        "Failure opening the log file %1.\n\nMake sure the current user has write access.\n")
                        .arg(log));
    QCOMPARE(r.err, QStringLiteral("Info: hello\n"));
    QVERIFY(!QFile::exists(log));
}

void TestLogging::rotation_data()
{
    QTest::addColumn<bool>("olderCopy");
    QTest::newRow("first rotation") << false;
    QTest::newRow("older zova.log.1 is replaced") << true;
}

// A log sized just under Logging::rotationThreshold is grown past it by one message, which moves
// the whole file to ".1"; a second child must then start a fresh log.
void TestLogging::rotation()
{
    QFETCH(bool, olderCopy);
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("zova.log"));
    const QString rotated = log + QStringLiteral(".1");
    if (olderCopy) {
        // In the second row a short ".1" already exists; the size check after the first child
        // shows that it was replaced by the full log.
        QFile old(rotated);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old rotated content\n");
    }
    {
        QFile f(log);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Just under the threshold: the next message takes the file over it.
        QVERIFY(f.resize(Logging::rotationThreshold - 10));
    }
    ChildResult r = child(QStringLiteral("hello"), log, false);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(!QFile::exists(log), "the full file should have been moved away");
    QVERIFY(QFileInfo(rotated).size() >= Logging::rotationThreshold);
    QFile full(rotated);
    QVERIFY(full.open(QIODevice::ReadOnly));
    // The line written is the 22-character stamp plus "Info: hello\n", 34 bytes, so the copy is
    // threshold - 10 + 34 = threshold + 24 bytes; its last 12 bytes prove the message was appended
    // before the move.
    QVERIFY(full.seek(full.size() - 12));
    QCOMPARE(full.readAll(), QByteArray("Info: hello\n"));

    r = child(QStringLiteral("warning"), log, false);
    QCOMPARE(r.exitCode, 0);
    // A stamped "Warning: careful\n" line is 39 bytes, so under 100 means the fresh log holds only
    // the new line.
    QVERIFY(QFileInfo(log).size() < 100);
    QVERIFY(readFile(log).contains(QLatin1String("Warning: careful")));
    // The fresh log stays far below the threshold, so the second run leaves the rotated copy as it
    // was.
    QVERIFY(QFileInfo(rotated).size() >= Logging::rotationThreshold);
}

// Rows expect "Windows 10" to become "Windows 11" for builds 22631 and 22000 only; build 19045, a
// two-part kernel version, another system with the same build number and a lowercase "windows"
// keep the name unchanged.
void TestLogging::osName_data()
{
    QTest::addColumn<QString>("pretty");
    QTest::addColumn<QString>("kernel");
    QTest::addColumn<QString>("expected");
    QTest::newRow("build 22631") << "Windows 10 Pro"
                                 << "10.0.22631"
                                 << "Windows 11 Pro";
    QTest::newRow("build 22000") << "Windows 10 Home"
                                 << "10.0.22000"
                                 << "Windows 11 Home";
    QTest::newRow("build 19045") << "Windows 10 Pro"
                                 << "10.0.19045"
                                 << "Windows 10 Pro";
    QTest::newRow("two segments") << "Windows 10 Pro"
                                  << "10.0"
                                  << "Windows 10 Pro";
    QTest::newRow("other system") << "Debian GNU/Linux 12 (bookworm)"
                                  << "6.1.22631"
                                  << "Debian GNU/Linux 12 (bookworm)";
    QTest::newRow("case-sensitive prefix") << "windows 10 Pro"
                                           << "10.0.22631"
                                           << "windows 10 Pro";
}

void TestLogging::osName()
{
    QFETCH(QString, pretty);
    QFETCH(QString, kernel);
    QTEST(osNameFrom(pretty, kernel), "expected");
}

// An INI value written as the text "true" reads back as true through QVariant::toBool;
// selectedLanguage gives "en" with no language key and the stored value once one is set.
void TestLogging::verboseStoredAsText()
{
    QTemporaryDir dir;
    QSettings s(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    s.setValue(QStringLiteral("verbose"), QStringLiteral("true"));
    QVERIFY(s.value(QStringLiteral("verbose")).toBool());
    QCOMPARE(selectedLanguage(s), QStringLiteral("en"));
    s.setValue(QStringLiteral("language"), QStringLiteral("de"));
    QCOMPARE(selectedLanguage(s), QStringLiteral("de"));
}

int main(int argc, char* argv[])
{
    // Only exactly five arguments with "--child" first select child mode; any other command line
    // runs the test object, so QtTest options keep working.
    if (argc == 5 && qstrcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return runChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), argv[4][0] == '1');
    }
    QCoreApplication app(argc, argv);
    TestLogging t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_logging.moc"
