// ovra-reflector: the test-server side of UDP ping (echo), NAT binding, UDP stream and SIP ALG,
// with optional delay, jitter and loss on what it sends so that measurements have a ground truth,
// of reverse traceroute (revtraceservice.h) and of the TCP bandwidth test (bandwidthservice.h).
#include "bandwidthservice.h"
#include "options.h"
#include "reflector.h"
#include "revtraceservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Every setup error goes through here, so each one prints one prefixed line on stderr and the
// process exits with code 2.
int fail(const QString& message)
{
    QTextStream(stderr) << "ovra-reflector: " << message << '\n';
    return 2;
}

bool allowedAddress(const QHostAddress& address)
{
    if (address.isLoopback())
        return true;
    return address.protocol() == QAbstractSocket::IPv4Protocol &&
           address.isInSubnet(QHostAddress(QStringLiteral("198.18.0.0")), 15);
}

// toUInt rejects signs and non-digits; 0 is accepted and means any free port.
bool parsePort(const QString& text, quint16* port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

using ReflectorOptions::parseInt;

// SIGINT and SIGTERM only end the event loop, so main still prints the final status line.
void quit(int)
{
    QCoreApplication::quit();
}

// SIGUSR1 asks for the status line; the handler only wakes the event loop through this pipe.
int statusPipe[2] = {-1, -1};

// A single byte is written and the result ignored: the pipe is non-blocking, so a full pipe just
// loses the byte while the bytes already queued still wake the notifier.
void requestStatus(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(statusPipe[1], &byte, 1);
}

// One line for every service that runs: the UDP services' counts, and the reverse traceroute
// service's beside them when it runs.
void printStatus(const Reflector& reflector, const RevtraceService* revtrace)
{
    // The reflector's own status is the base; revtrace adds a "revtrace" entry under services, and
    // its session entries are appended after the reflector's.
    QJsonObject status = reflector.status();
    if (revtrace) {
        QJsonObject services = status.value(QLatin1String("services")).toObject();
        services.insert(QStringLiteral("revtrace"), revtrace->serviceCounts());
        QJsonArray sessions = status.value(QLatin1String("sessions")).toArray();
        const QJsonArray more = revtrace->sessionCounts();
        for (const QJsonValue& session : more)
            sessions.append(session);
        status.insert(QStringLiteral("services"), services);
        status.insert(QStringLiteral("sessions"), sessions);
    }
    // The JSON is compact so the status fits on one line; the flush makes it visible at once when
    // stdout is a pipe.
    std::printf("ovra-reflector status %s\n",
                QJsonDocument(status).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ovra-reflector"));
    // Every qInfo line on stderr gets a millisecond timestamp and the program name.
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddTHH:mm:ss.zzz} ovra-reflector: %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Test server for the UDP tests: echo (UDP ping), NAT binding (timeout and stress), UDP stream\n"
        "and SIP ALG (each INVITE is answered with a 101 that carries it as received, a 102 that carries\n"
        "the 200 OK as sent, and that 200 OK), and for the TCP bandwidth test (service 'bandwidth', not\n"
        "started unless listed).\n"
        "Prints one line 'ovra-reflector listening on ADDR SERVICE=PORT ...' on stdout\n"
        "when ready; logs go to stderr. Impairments apply to every datagram it sends.\n"
        "The reverse traceroute service (revtrace, TCP) probes back towards each client with ICMP echo\n"
        "and reports round-trip times in milliseconds."));
    parser.addHelpOption();
    const QCommandLineOption addressOpt(QStringLiteral("address"),
                                        QStringLiteral("Address to bind (default 127.0.0.1)."),
                                        QStringLiteral("ADDR"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption allowAnyOpt(
        QStringLiteral("allow-any-address"),
        QStringLiteral("Allow an address outside loopback and 198.18.0.0/15."));
    const QCommandLineOption echoPortOpt(QStringLiteral("echo-port"),
                                         QStringLiteral("UDP echo port (default 5061, 0 = any free)."),
                                         QStringLiteral("N"), QStringLiteral("5061"));
    const QCommandLineOption natPortOpt(QStringLiteral("nat-port"),
                                        QStringLiteral("NAT binding port (default 9989, 0 = any free)."),
                                        QStringLiteral("N"), QStringLiteral("9989"));
    const QCommandLineOption streamPortOpt(QStringLiteral("stream-port"),
                                           QStringLiteral("UDP stream port (default 10011, 0 = any free)."),
                                           QStringLiteral("N"), QStringLiteral("10011"));
    const QCommandLineOption sipPortOpt(QStringLiteral("sip-port"),
                                        QStringLiteral("SIP port (default 5060, 0 = any free)."),
                                        QStringLiteral("N"), QStringLiteral("5060"));
    const QCommandLineOption servicesOpt(
        QStringLiteral("services"),
        QStringLiteral("Comma-separated services to run: echo, nat, stream, sip, bandwidth, "
                       "revtrace (default echo,nat,stream,sip)."),
        QStringLiteral("LIST"), QStringLiteral("echo,nat,stream,sip"));
    const QCommandLineOption delayOpt(QStringLiteral("delay"),
                                      QStringLiteral("Fixed delay on every datagram sent, ms (default 0)."),
                                      QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption jitterOpt(
        QStringLiteral("jitter"),
        QStringLiteral("Extra delay drawn uniformly from 0..MS for every datagram sent (default 0)."),
        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption lossOpt(
        QStringLiteral("loss"), QStringLiteral("Percentage of sent datagrams dropped, 0-100 (default 0)."),
        QStringLiteral("PERCENT"), QStringLiteral("0"));
    const QCommandLineOption upLossOpt(
        QStringLiteral("upstream-loss"),
        QStringLiteral("Percentage of arriving UDP stream packets ignored, 0-100 (default 0)."),
        QStringLiteral("PERCENT"), QStringLiteral("0"));
    const QCommandLineOption seedOpt(QStringLiteral("seed"),
                                     QStringLiteral("Seed of the impairment generator (default: clock)."),
                                     QStringLiteral("N"));
    const QCommandLineOption maxIntervalOpt(
        QStringLiteral("nat-max-interval"),
        QStringLiteral("Longest silence a NAT request may ask for, s (default 600)."), QStringLiteral("S"),
        QStringLiteral("600"));
    const QCommandLineOption maxSessionsOpt(QStringLiteral("max-sessions"),
                                            QStringLiteral("Most concurrent stream channels (default 256)."),
                                            QStringLiteral("N"), QStringLiteral("256"));
    const QCommandLineOption verboseOpt(QStringLiteral("verbose"), QStringLiteral("Log every echo."));
    const QCommandLineOption recordOpt(
        QStringLiteral("record"),
        QStringLiteral("Append the reflector's own send and arrival times to FILE as JSON lines: one per "
                       "echo, one per finished stream channel (for tests that judge a client's timing)."),
        QStringLiteral("FILE"));
    parser.addOptions({addressOpt, allowAnyOpt, echoPortOpt, natPortOpt, streamPortOpt, sipPortOpt,
                       servicesOpt, delayOpt, jitterOpt, lossOpt, upLossOpt, seedOpt, maxIntervalOpt,
                       maxSessionsOpt, verboseOpt, recordOpt});
    // Revtrace and bandwidth options are registered even when those services are not listed, so
    // their flags always parse.
    parser.addOptions(RevtraceService::options());
    // Kept alive past parsing, because read later looks values up through these same option
    // objects.
    const BandwidthOptions bandwidthOptions;
    parser.addOptions(bandwidthOptions.all());
    // parse rather than process, so errors exit through fail with code 2 and help is printed here.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    ReflectorConfig config;
    // setAddress accepts only literal addresses, not host names.
    if (!config.address.setAddress(parser.value(addressOpt)))
        return fail(QStringLiteral("not an IP address: '%1'").arg(parser.value(addressOpt)));
    if (!parser.isSet(allowAnyOpt) && !allowedAddress(config.address))
        return fail(QStringLiteral("refusing to bind %1: only loopback or 198.18.0.0/15 without "
                                   "--allow-any-address")
                        .arg(config.address.toString()));
    // The checks short-circuit: the first bad port stops the rest, and the same message covers all
    // four.
    if (!parsePort(parser.value(echoPortOpt), &config.echoPort) ||
        !parsePort(parser.value(natPortOpt), &config.natPort) ||
        !parsePort(parser.value(streamPortOpt), &config.streamPort) ||
        !parsePort(parser.value(sipPortOpt), &config.sipPort))
        return fail(QStringLiteral("ports must be numbers from 0 to 65535"));
    // All UDP services are cleared first, so only those listed run; empty entries such as in
    // "echo,,nat" are skipped.
    config.echo = config.nat = config.stream = config.sip = false;
    bool revtrace = false;
    bool bandwidth = false;
    const QStringList services = parser.value(servicesOpt).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& s : services) {
        if (s == QLatin1String("echo"))
            config.echo = true;
        else if (s == QLatin1String("nat"))
            config.nat = true;
        else if (s == QLatin1String("stream"))
            config.stream = true;
        else if (s == QLatin1String("sip"))
            config.sip = true;
        else if (s == QLatin1String("revtrace"))
            revtrace = true;
        else if (s == QLatin1String("bandwidth"))
            bandwidth = true;
        else
            return fail(
                QStringLiteral("unknown service '%1' (echo, nat, stream, sip, revtrace, bandwidth)").arg(s));
    }
    // Reached only when --services is given an empty list, since the default names four services.
    if (!config.echo && !config.nat && !config.stream && !config.sip && !revtrace && !bandwidth)
        return fail(QStringLiteral("no service selected"));
    // Both bounds are inclusive: up to 600 s of fixed delay plus up to 600 s of jitter.
    if (!parseInt(parser.value(delayOpt), 0, 600000, &config.delayMs))
        return fail(QStringLiteral("--delay must be 0..600000 ms"));
    if (!parseInt(parser.value(jitterOpt), 0, 600000, &config.jitterMs))
        return fail(QStringLiteral("--jitter must be 0..600000 ms"));
    bool ok = false;
    const double lossPercent = parser.value(lossOpt).toDouble(&ok);
    // The negated test also rejects NaN; 50 becomes a loss fraction of 0.5.
    if (!ok || !(lossPercent >= 0.0 && lossPercent <= 100.0))
        return fail(QStringLiteral("--loss must be a percentage from 0 to 100"));
    config.loss = lossPercent / 100.0;
    const double upLossPercent = parser.value(upLossOpt).toDouble(&ok);
    if (!ok || !(upLossPercent >= 0.0 && upLossPercent <= 100.0))
        return fail(QStringLiteral("--upstream-loss must be a percentage from 0 to 100"));
    config.upstreamLoss = upLossPercent / 100.0;
    if (!parseInt(parser.value(maxIntervalOpt), 0, 65535, &config.natMaxInterval))
        return fail(QStringLiteral("--nat-max-interval must be 0..65535 s"));
    if (!parseInt(parser.value(maxSessionsOpt), 1, 100000, &config.maxSessions))
        return fail(QStringLiteral("--max-sessions must be 1..100000"));
    // A given seed makes the impairments repeatable; otherwise the clock's milliseconds, truncated
    // to 32 bits, are used, and the seed is logged below so the run can be repeated.
    if (parser.isSet(seedOpt)) {
        const uint seed = parser.value(seedOpt).toUInt(&ok);
        if (!ok)
            return fail(QStringLiteral("--seed must be an unsigned 32-bit number"));
        config.seed = seed;
    } else {
        config.seed = quint32(QDateTime::currentMSecsSinceEpoch());
    }
    config.verbose = parser.isSet(verboseOpt);
    config.recordPath = parser.value(recordOpt);
    // Revtrace options are read and checked even when revtrace is not listed, so a bad value fails
    // the run anyway; the service binds the same address and follows --verbose.
    RevtraceConfig revtraceConfig;
    QString optionError;
    if (!RevtraceService::readOptions(parser, &revtraceConfig, &optionError))
        return fail(optionError);
    revtraceConfig.address = config.address;
    revtraceConfig.verbose = config.verbose;
    // Likewise checked in every run; the bandwidth service always binds the reflector's address.
    BandwidthConfig bandwidthConfig;
    bandwidthConfig.address = config.address;
    if (!bandwidthOptions.read(parser, &bandwidthConfig, &optionError))
        return fail(optionError);

    // The reflector is started in every run; both TCP services are built always but started only
    // when listed.
    Reflector reflector(config);
    QString error;
    if (!reflector.start(&error))
        return fail(error);
    RevtraceService revtraceService(revtraceConfig);
    if (revtrace && !revtraceService.start(&error))
        return fail(error);
    BandwidthService bandwidthService(bandwidthConfig);
    if (bandwidth && !bandwidthService.start(&error))
        return fail(error);

    // Signal handlers are installed only after every service has bound, so an early signal ends
    // the process the default way.
    std::signal(SIGINT, quit);
    std::signal(SIGTERM, quit);
    // O_NONBLOCK keeps the handler from ever blocking and lets the drain loop stop when the pipe
    // is empty.
    if (::pipe2(statusPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno)));
    QSocketNotifier statusNotifier(statusPipe[0], QSocketNotifier::Read);
    const RevtraceService* countedRevtrace = revtrace ? &revtraceService : nullptr;
    // All queued bytes are drained before printing, so several signals that arrive together give
    // one status line.
    QObject::connect(&statusNotifier, &QSocketNotifier::activated, &reflector, [&reflector, countedRevtrace] {
        char drain[64];
        while (::read(statusPipe[0], drain, sizeof drain) > 0) {
        }
        printStatus(reflector, countedRevtrace);
    });
    // Installed after the pipe and notifier exist, so the handler never writes to the pipe's
    // initial -1 descriptor.
    std::signal(SIGUSR1, requestStatus);

    // The ports printed are the ones actually bound, so a port given as 0 shows the one the system
    // chose.
    QStringList ports;
    if (config.echo)
        ports << QStringLiteral("echo=%1").arg(reflector.echoPort());
    if (config.nat)
        ports << QStringLiteral("nat=%1").arg(reflector.natPort());
    if (config.stream)
        ports << QStringLiteral("stream=%1").arg(reflector.streamPort());
    if (config.sip)
        ports << QStringLiteral("sip=%1").arg(reflector.sipPort());
    if (revtrace)
        ports << QStringLiteral("revtrace=%1").arg(revtraceService.port());
    if (bandwidth)
        ports << QStringLiteral("bandwidth=%1").arg(bandwidthService.port());
    std::printf("ovra-reflector listening on %s %s\n", qPrintable(config.address.toString()),
                qPrintable(ports.join(QLatin1Char(' '))));
    std::fflush(stdout);
    // .arg fills the lowest-numbered marker first, so the calls in order fill %1 to %5: delay,
    // jitter, loss, seed, then upstream loss, even though %5 comes before %4 in the text.
    qInfo().noquote()
        << QStringLiteral("impairments: delay %1 ms, jitter 0..%2 ms, loss %3 %, upstream loss %5 %, seed %4")
               .arg(config.delayMs)
               .arg(config.jitterMs)
               .arg(lossPercent)
               .arg(config.seed)
               .arg(upLossPercent);
    const int code = app.exec();
    // Printed once more after the loop ends, so every run finishes with a status line.
    printStatus(reflector, countedRevtrace);
    return code;
}
