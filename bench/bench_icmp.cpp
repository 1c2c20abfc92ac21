// Runs one agent ICMP ping or traceroute (the same services the agent uses) and prints its result as
// JSON; bench/icmp_bench.sh measures it against the system's ping and traceroute.
#include "core/commandrequest.h"
#include "icmp/icmpping.h"
#include "icmp/traceroute.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>
#include <cstring>

// Returns 2 on bad usage or a non-IPv4 address, and 0 on success. It returns 1 when the test
// fails, cannot start or gives no result within 60 s. Only "--help" given alone prints the usage
// to standard output and returns 0.
int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "ping") != 0 && std::strcmp(argv[1], "trace") != 0)) {
        std::fputs("usage: bench_icmp ping|trace IPV4-ADDRESS   (prints the result object as JSON)\n",
                   argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
        return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    // Set before the application exists, so the debug output of the services stays off while the
    // test is measured.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QCoreApplication app(argc, argv);
    registerOvraMetaTypes();
    const QHostAddress destination(QString::fromLocal8Bit(argv[2]));
    if (destination.protocol() != QAbstractSocket::IPv4Protocol) {
        std::fprintf(stderr, "bench_icmp: not an IPv4 address: %s\n", argv[2]);
        return 2;
    }
    int exitCode = 1;
    QElapsedTimer clock;
    // Both services finish through this lambda. It prints the result, sets the exit code from
    // success and stops the loop.
    auto print = [&](const QJsonObject& data, bool success) {
        // The test's own duration, without the process start: on standard error for the bench.
        std::fprintf(stderr, "bench_icmp: test took %.3f ms\n", clock.nsecsElapsed() / 1e6);
        std::fputs(QJsonDocument(data).toJson(QJsonDocument::Indented).constData(), stdout);
        exitCode = success ? 0 : 1;
        app.quit();
    };
    ICMPPing::WinAPIService ping;
    Traceroute::WinAPIService trace;
    QObject::connect(&ping, &ICMPPing::IService::testFinished,
                     [&](QUuid, uint16_t, QJsonObject data, bool success) { print(data, success); });
    QObject::connect(&trace, &Traceroute::IService::testFinished,
                     [&](QUuid, QJsonObject data, bool success) { print(data, success); });
    clock.start();
    if (std::strcmp(argv[1], "ping") == 0) {
        // A ping that cannot start returns before the loop runs. A trace has no such check and
        // reports only through its signal.
        if (!ping.startPing(QUuid::createUuid(), destination, 1)) {
            std::fprintf(stderr, "bench_icmp: %s\n", qPrintable(ping.unusableReason()));
            return 1;
        }
    } else {
        trace.traceHost(QUuid::createUuid(), destination, 30);
    }
    // Armed after the test starts. app.exit makes exec return, and exitCode keeps its starting
    // value of 1.
    QTimer::singleShot(60000, &app, [&] {
        std::fputs("bench_icmp: no result within 60 s\n", stderr);
        app.exit(1);
    });
    app.exec();
    return exitCode;
}
