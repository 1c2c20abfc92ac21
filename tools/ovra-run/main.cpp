// ovra-run: runs one test once through the agent's own test runner and test classes and prints
// the test's result object. Exit 0 = the test reported success, 1 = it ran and reported failure,
// 2 = bad input or the launch was refused.

#include "core/appinfo.h"
#include "core/testcatalogue.h"
#include "core/testrunner.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {
// Set from --verbose only after parsing. Until then, log lines are recorded but not printed.
bool verbose = false;
// The latest log line of any level, and the latest one above info level. Refusal texts prefer the
// warning and fall back to the message. Both are cleared just before launch, so only that launch's
// lines count.
QString lastMessage;
QString lastWarning;

// Installed for the whole process. Every line is recorded for the refusal texts, written to stderr
// only when verbose, and a fatal message ends the process with abort.
void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    lastMessage = message;
    if (type != QtDebugMsg && type != QtInfoMsg)
        lastWarning = message;
    if (verbose) {
        const QByteArray line = message.toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
    }
    if (type == QtFatalMsg)
        std::abort();
}

// Prints one prefixed line to stderr and returns the given code, so callers can write return
// fail(...). simplified() turns newlines into spaces, so a multi-line log text still prints as one
// line.
int fail(int code, const QString& reason)
{
    // One line, whatever the log text looked like.
    QString line = reason.simplified();
    const QByteArray text = line.toLocal8Bit();
    std::fprintf(stderr, "ovra-run: %s\n", text.constData());
    return code;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ovra-run"));
    QCoreApplication::setApplicationVersion(QLatin1String(AppInfo::version));
    qInstallMessageHandler(messageHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs one network test once through the agent's test runner and prints its result as JSON.\n"
        "Exit status: 0 the test reported success, 1 it ran and reported failure, "
        "2 bad input or launch refused.\n"
        "Example: ovra-run TST_TCP \"127.0.0.1 8080\""));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption parametersOption(QStringLiteral("parameters"),
                                              QStringLiteral("Test parameters as a JSON object (DNS)."),
                                              QStringLiteral("JSON"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"), QStringLiteral("Stop the test after this many seconds (default 600)."),
        QStringLiteral("SECONDS"), QStringLiteral("600"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Write the agent's log lines to standard error."));
    parser.addOption(parametersOption);
    parser.addOption(timeoutOption);
    parser.addOption(verboseOption);
    parser.addPositionalArgument(QStringLiteral("WIRECODE"), QStringLiteral("Test type, e.g. TST_TCP."));
    parser.addPositionalArgument(
        QStringLiteral("ARGUMENTS"),
        QStringLiteral("Test arguments, destination first, e.g. \"127.0.0.1 8080\"."),
        QStringLiteral("[\"ARGUMENTS\"]"));
    // Parse errors exit 2, like any bad input. showHelp and showVersion end the process
    // themselves.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(2, parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    verbose = parser.isSet(verboseOption);

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return fail(2, QStringLiteral("missing WIRECODE (see --help)"));
    const QString wireCode = positional.first();
    const QString arguments = positional.mid(1).join(QLatin1Char(' '));
    if (!TestCatalogue::isKnown(wireCode.toUtf8()))
        return fail(2, QStringLiteral("unknown wire code %1").arg(wireCode));

    QJsonObject parameters;
    if (parser.isSet(parametersOption)) {
        QJsonParseError error;
        const QJsonDocument document =
            QJsonDocument::fromJson(parser.value(parametersOption).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return fail(2, QStringLiteral("--parameters is not a JSON object"));
        parameters = document.object();
    }

    bool timeoutOk = false;
    const double timeoutSeconds = parser.value(timeoutOption).toDouble(&timeoutOk);
    // Fractions are accepted: --timeout 0.5 gives a 500 ms timer below. Zero, negative,
    // non-numeric values and anything above one day are rejected.
    if (!timeoutOk || timeoutSeconds <= 0 || timeoutSeconds > 86400)
        return fail(2, QStringLiteral("--timeout must be a number of seconds between 0 and 86400"));

    TestRunner runner;
    if (!runner.canRun(wireCode.toUtf8()))
        return fail(2, QStringLiteral("%1 is not available in this build").arg(wireCode));

    QHostInfo destinationInfo;
    // Only tests whose target is not None need a destination, taken from the first space-separated
    // argument.
    if (runner.target(wireCode.toUtf8()) != TestKind::Target::None) {
        const QString destination = arguments.section(QLatin1Char(' '), 0, 0);
        if (destination.isEmpty())
            return fail(2, QStringLiteral("%1 needs a destination as its first argument").arg(wireCode));
        QHostAddress literal;
        // A literal address is used as is, with no lookup. Otherwise a blocking lookup must
        // succeed and return at least one address.
        if (literal.setAddress(destination)) {
            destinationInfo.setHostName(destination);
            destinationInfo.setAddresses({literal});
        } else {
            destinationInfo = QHostInfo::fromName(destination);
            if (destinationInfo.error() != QHostInfo::NoError || destinationInfo.addresses().isEmpty())
                return fail(2, QStringLiteral("cannot resolve destination %1").arg(destination));
        }
    }

    // init reports why it failed only through the log, so the last warning, or else the last
    // message, becomes the reason.
    if (!runner.init())
        return fail(
            2, QStringLiteral("launch refused: %1").arg(lastWarning.isEmpty() ? lastMessage : lastWarning));

    int exitCode = -1;
    QString reason;
    bool timedOut = false;
    QUuid runId;

    // Connected before launch because a test may finish inside launch itself. Finishes for other
    // runs, and any second finish once an exit code is set, are ignored. Otherwise the handler
    // prints the result JSON to stdout, maps success to 0 and failure to 1, and picks a timeout or
    // failure reason.
    QObject::connect(
        &runner, &TestRunner::finished, &app,
        [&](QUuid finishedRun, QString, QJsonObject data, bool success) {
            if (finishedRun != runId || exitCode >= 0)
                return;
            const QByteArray json = QJsonDocument(data).toJson(QJsonDocument::Indented);
            std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
            std::fflush(stdout);
            exitCode = success ? 0 : 1;
            if (!success) {
                if (timedOut)
                    reason = QStringLiteral("timed out after %1 s").arg(timeoutSeconds);
                else
                    reason = QStringLiteral("test reported failure%1")
                                 .arg(lastWarning.isEmpty() ? QString() : QStringLiteral(": ") + lastWarning);
            }
            // When this runs inside launch no event loop is running yet, so the exit request has
            // no effect; the check after launch handles that case.
            QCoreApplication::exit(exitCode);
        });

    // The test code and the run id are fresh UUIDs, and finished events are matched against runId.
    CommandRequest request(wireCode, arguments, QString());
    request.setParameters(parameters);
    request.setTestCode(QUuid::createUuid());
    runId = QUuid::createUuid();
    request.setRunId(runId);
    lastMessage.clear();
    lastWarning.clear();
    if (!runner.launch(request, destinationInfo)) {
        const QString why = lastWarning.isEmpty() ? lastMessage : lastWarning;
        return fail(
            2,
            QStringLiteral("launch refused: %1").arg(why.isEmpty() ? QStringLiteral("unknown reason") : why));
    }
    // A test that finished inside its launch has set the exit code already.
    if (exitCode >= 0)
        return exitCode == 0 ? 0 : fail(exitCode, reason);

    QTimer timeout;
    timeout.setSingleShot(true);
    // On timeout the run is asked to stop, and timedOut makes its finish report a timeout. A 5 s
    // grace timer ends the program with exit 1 if no finish arrives by then.
    QObject::connect(&timeout, &QTimer::timeout, &app, [&]() {
        timedOut = true;
        runner.stop(runId);
        // A test that does not answer its stop within 5 s is given up.
        QTimer::singleShot(5000, &app, [&]() {
            if (exitCode >= 0)
                return;
            exitCode = 1;
            reason = QStringLiteral("timed out after %1 s; the test did not stop").arg(timeoutSeconds);
            QCoreApplication::exit(exitCode);
        });
    });
    // Converts to milliseconds: the default 600 s becomes 600000.
    timeout.start(int(timeoutSeconds * 1000));

    app.exec();
    // An exitCode still at -1 means the loop ended without a finish or a timeout setting it, and
    // that is reported as exit 1.
    if (exitCode != 0)
        return fail(exitCode < 0 ? 1 : exitCode, reason);
    return 0;
}
