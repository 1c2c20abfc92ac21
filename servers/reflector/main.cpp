// ovra-reflector: the test-server side of UDP ping (echo), NAT binding and UDP stream, with
// optional delay, jitter and loss on what it sends so that measurements have a ground truth, and
// of reverse traceroute (revtraceservice.h).
#include "reflector.h"
#include "revtraceservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>

#include <csignal>
#include <cstdio>

namespace {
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

bool parsePort(const QString& text, quint16* port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

bool parseInt(const QString& text, int low, int high, int* out)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high)
        return false;
    *out = value;
    return true;
}

void quit(int)
{
    QCoreApplication::quit();
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ovra-reflector"));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddTHH:mm:ss.zzz} ovra-reflector: %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Test server for the UDP tests: echo (UDP ping), NAT binding (timeout and stress) and UDP stream.\n"
        "Prints one line 'ovra-reflector listening on ADDR echo=PORT nat=PORT stream=PORT' on stdout\n"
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
    const QCommandLineOption servicesOpt(
        QStringLiteral("services"),
        QStringLiteral(
            "Comma-separated services to run: echo, nat, stream, revtrace (default echo,nat,stream)."),
        QStringLiteral("LIST"), QStringLiteral("echo,nat,stream"));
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
    parser.addOptions({addressOpt, allowAnyOpt, echoPortOpt, natPortOpt, streamPortOpt, servicesOpt, delayOpt,
                       jitterOpt, lossOpt, upLossOpt, seedOpt, maxIntervalOpt, maxSessionsOpt, verboseOpt});
    parser.addOptions(RevtraceService::options());
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    ReflectorConfig config;
    if (!config.address.setAddress(parser.value(addressOpt)))
        return fail(QStringLiteral("not an IP address: '%1'").arg(parser.value(addressOpt)));
    if (!parser.isSet(allowAnyOpt) && !allowedAddress(config.address))
        return fail(QStringLiteral("refusing to bind %1: only loopback or 198.18.0.0/15 without "
                                   "--allow-any-address")
                        .arg(config.address.toString()));
    if (!parsePort(parser.value(echoPortOpt), &config.echoPort) ||
        !parsePort(parser.value(natPortOpt), &config.natPort) ||
        !parsePort(parser.value(streamPortOpt), &config.streamPort))
        return fail(QStringLiteral("ports must be numbers from 0 to 65535"));
    config.echo = config.nat = config.stream = false;
    bool revtrace = false;
    const QStringList services = parser.value(servicesOpt).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& s : services) {
        if (s == QLatin1String("echo"))
            config.echo = true;
        else if (s == QLatin1String("nat"))
            config.nat = true;
        else if (s == QLatin1String("stream"))
            config.stream = true;
        else if (s == QLatin1String("revtrace"))
            revtrace = true;
        else
            return fail(QStringLiteral("unknown service '%1' (echo, nat, stream, revtrace)").arg(s));
    }
    if (!config.echo && !config.nat && !config.stream && !revtrace)
        return fail(QStringLiteral("no service selected"));
    if (!parseInt(parser.value(delayOpt), 0, 600000, &config.delayMs))
        return fail(QStringLiteral("--delay must be 0..600000 ms"));
    if (!parseInt(parser.value(jitterOpt), 0, 600000, &config.jitterMs))
        return fail(QStringLiteral("--jitter must be 0..600000 ms"));
    bool ok = false;
    const double lossPercent = parser.value(lossOpt).toDouble(&ok);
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
    if (parser.isSet(seedOpt)) {
        const uint seed = parser.value(seedOpt).toUInt(&ok);
        if (!ok)
            return fail(QStringLiteral("--seed must be an unsigned 32-bit number"));
        config.seed = seed;
    } else {
        config.seed = quint32(QDateTime::currentMSecsSinceEpoch());
    }
    config.verbose = parser.isSet(verboseOpt);
    RevtraceConfig revtraceConfig;
    QString optionError;
    if (!RevtraceService::readOptions(parser, &revtraceConfig, &optionError))
        return fail(optionError);
    revtraceConfig.address = config.address;
    revtraceConfig.verbose = config.verbose;

    Reflector reflector(config);
    QString error;
    if (!reflector.start(&error))
        return fail(error);
    RevtraceService revtraceService(revtraceConfig);
    if (revtrace && !revtraceService.start(&error))
        return fail(error);

    std::signal(SIGINT, quit);
    std::signal(SIGTERM, quit);

    QStringList ports;
    if (config.echo)
        ports << QStringLiteral("echo=%1").arg(reflector.echoPort());
    if (config.nat)
        ports << QStringLiteral("nat=%1").arg(reflector.natPort());
    if (config.stream)
        ports << QStringLiteral("stream=%1").arg(reflector.streamPort());
    if (revtrace)
        ports << QStringLiteral("revtrace=%1").arg(revtraceService.port());
    std::printf("ovra-reflector listening on %s %s\n", qPrintable(config.address.toString()),
                qPrintable(ports.join(QLatin1Char(' '))));
    std::fflush(stdout);
    qInfo().noquote()
        << QStringLiteral("impairments: delay %1 ms, jitter 0..%2 ms, loss %3 %, upstream loss %5 %, seed %4")
               .arg(config.delayMs)
               .arg(config.jitterMs)
               .arg(lossPercent)
               .arg(config.seed)
               .arg(upLossPercent);
    return app.exec();
}
