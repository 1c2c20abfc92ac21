/*
 * Serves reverse traceroute over TCP. accept files each connection under a fresh id; read gathers
 * the 7-byte request, checks it, takes a rate token and starts one ICMP echo with the requested
 * TTL towards the peer; probeDone writes the 64-byte report; drop closes the connection. Every
 * step looks the id up again, because the client can leave or be dropped while an echo runs. sweep
 * runs every 250 ms, closing connections past their deadline and logging close reasons at most
 * once a second. count keeps totals and per-client counts, with pending rising when a probe starts
 * and falling when its echo ends.
 */
#include "revtraceservice.h"
#include "options.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace {
// Only the first three bytes are checked (two magic bytes and the depth); the other four are read
// and ignored.
constexpr int requestSize = 7;
constexpr int reportSize = 64;
constexpr char magicByte = 0x33;
// Beyond the echo's own timeout, for the answer to reach the event loop on a busy machine.
constexpr qint64 probeSlackMs = 3000;
// How long a closing connection may take to hand its last bytes to the system.
constexpr int closeGraceMs = 5000;
// Clients counted one by one in the status; beyond that they are summed.
constexpr int maxCountedSessions = 4096;

const QString portName = QStringLiteral("revtrace-port");
const QString maxConnectionsName = QStringLiteral("revtrace-max-connections");
const QString rateName = QStringLiteral("revtrace-rate");
const QString timeoutName = QStringLiteral("revtrace-timeout");

using ReflectorOptions::parseInt;

// Every status other than EchoReply and Unreachable is written as type 11.
uint8_t icmpType(Platform::IcmpEcho::Status answer)
{
    switch (answer) {
    case Platform::IcmpEcho::Status::EchoReply:
        return 0;
    case Platform::IcmpEcho::Status::Unreachable:
        return 3;
    default:
        return 11; // time exceeded
    }
}

// Written big-endian, the byte order of an IPv4 header.
void putIPv4(QByteArray& data, int offset, const QHostAddress& address)
{
    qToBigEndian<quint32>(address.toIPv4Address(), reinterpret_cast<uchar*>(data.data()) + offset);
}
} // namespace

// Defaults are given as strings because readOptions parses every value, defaults included, through
// the same range checks.
QList<QCommandLineOption> RevtraceService::options()
{
    return {
        QCommandLineOption(portName,
                           QStringLiteral("Reverse traceroute TCP port (default 10012, 0 = any free). Each "
                                          "connection asks for one depth; the report carries the "
                                          "round-trip time in milliseconds (measured in microseconds, "
                                          "rounded to the nearest). Needs CAP_NET_RAW or a group in "
                                          "net.ipv4.ping_group_range."),
                           QStringLiteral("N"), QStringLiteral("10012")),
        QCommandLineOption(maxConnectionsName,
                           QStringLiteral("Most open reverse traceroute connections (default 128)."),
                           QStringLiteral("N"), QStringLiteral("128")),
        QCommandLineOption(rateName,
                           QStringLiteral("Most reverse traceroute probes per second (default 100)."),
                           QStringLiteral("N"), QStringLiteral("100")),
        QCommandLineOption(timeoutName,
                           QStringLiteral("How long a reverse traceroute probe waits for its answer, ms "
                                          "(default 2000)."),
                           QStringLiteral("MS"), QStringLiteral("2000")),
    };
}

// Checks run in order and the first failure returns. Port 0 passes and asks for any free port.
// address, requestTimeoutMs and verbose are not touched here.
bool RevtraceService::readOptions(const QCommandLineParser& parser, RevtraceConfig* config, QString* error)
{
    int port = 0;
    if (!parseInt(parser.value(portName), 0, 65535, &port)) {
        *error = QStringLiteral("ports must be numbers from 0 to 65535");
        return false;
    }
    config->port = quint16(port);
    if (!parseInt(parser.value(maxConnectionsName), 1, 10000, &config->maxConnections)) {
        *error = QStringLiteral("--%1 must be 1..10000").arg(maxConnectionsName);
        return false;
    }
    if (!parseInt(parser.value(rateName), 1, 10000, &config->probesPerSecond)) {
        *error = QStringLiteral("--%1 must be 1..10000 probes per second").arg(rateName);
        return false;
    }
    if (!parseInt(parser.value(timeoutName), 100, 10000, &config->probeTimeoutMs)) {
        *error = QStringLiteral("--%1 must be 100..10000 ms").arg(timeoutName);
        return false;
    }
    return true;
}

QByteArray RevtraceService::report(const QHostAddress& node, const QHostAddress& source,
                                   const QHostAddress& target, Platform::IcmpEcho::Status answer,
                                   qint64 rttUs)
{
    // Rounds to the nearest millisecond, for example 1499 µs becomes (1499+500)/1000 = 1 ms and
    // 1500 µs becomes 2 ms; a negative time stays -1.
    const qint64 rttMs = rttUs < 0 ? -1 : (rttUs + 500) / 1000;
    QByteArray data(reportSize, '\0');
    // The answer's IPv4 header (20 bytes): from the node to us.
    data[0] = char(0x45);
    // 56 = 20 + 8 + 28. The remaining 8 of the 64 bytes, from offset 56, carry the round-trip
    // time.
    data[3] = char(56); // total length: this header, the ICMP header and the quoted 28 bytes
    // TTL 64 in the outer header.
    data[8] = char(64);
    data[9] = char(1); // ICMP
    putIPv4(data, 12, node);
    putIPv4(data, 16, source);
    // ICMP header (8 bytes).
    data[20] = char(icmpType(answer));
    // The quoted IPv4 header of our echo request (20 bytes): from us to the target.
    data[28] = char(0x45);
    // The quoted header's total length is 28: its own 20 bytes plus the 8-byte echo request start.
    data[31] = char(28);
    // The quoted TTL is fixed at 1 whatever depth was asked for.
    data[36] = char(1);
    data[37] = char(1); // ICMP
    putIPv4(data, 40, source);
    putIPv4(data, 44, target);
    // The quoted start of the echo request (8 bytes).
    data[48] = char(8);
    // Bytes 56..63 lie past the quoted echo request, so the time overwrites none of the header
    // fields above.
    qToLittleEndian<qint64>(rttMs, reinterpret_cast<uchar*>(data.data()) + 56);
    return data;
}

RevtraceService::RevtraceService(const RevtraceConfig& cfg, QObject* parent) : QObject(parent), config(cfg)
{
    // One clock drives connection deadlines and token refill. tokensAtMs starts at 0, matching
    // this start, and the bucket starts full, so up to probesPerSecond probes can go out at once.
    clock.start();
    tokens = config.probesPerSecond;
    // Created here but started only when start succeeds.
    sweepTimer = new QTimer(this);
    sweepTimer->setInterval(250);
    connect(sweepTimer, &QTimer::timeout, this, &RevtraceService::sweep);
}

RevtraceService::~RevtraceService()
{
    // The echoes end at once; their answers, queued to this object, are discarded with it.
    if (icmp)
        icmp->cancelAll();
}

// ICMP is opened before listening, so no port is bound when echoes cannot be sent.
bool RevtraceService::start(QString* error)
{
    icmp = Platform::IcmpEcho::open();
    if (!icmp->isValid()) {
        *error = QStringLiteral("cannot run the revtrace service: ") + icmp->errorString();
        return false;
    }
    server = new QTcpServer(this);
    connect(server, &QTcpServer::newConnection, this, &RevtraceService::accept);
    if (!server->listen(config.address, config.port)) {
        *error = QStringLiteral("cannot bind revtrace service to %1:%2: %3")
                     .arg(config.address.toString())
                     .arg(config.port)
                     .arg(server->errorString());
        return false;
    }
    sweepTimer->start();
    if (config.verbose)
        qInfo().noquote() << "revtrace: probes through" << icmp->methodName();
    return true;
}

quint16 RevtraceService::port() const
{
    return server ? server->serverPort() : 0;
}

// Drains every waiting connection. One over the limit is aborted at once and never enters
// connections.
void RevtraceService::accept()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        const QString session =
            socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
        if (connections.size() >= config.maxConnections) {
            dropped["connection limit"] += 1;
            count(session, Count::Refused);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Ids only grow and are never reused, so a lookup made for a closed connection misses
        // instead of finding a newer one.
        const quint64 id = nextId++;
        Connection c;
        c.socket = socket;
        c.session = session;
        c.deadlineMs = clock.elapsed() + config.requestTimeoutMs;
        connections.insert(id, c);
        // The slots capture the id, not an iterator or reference, because the hash may rehash as
        // connections come and go.
        connect(socket, &QTcpSocket::readyRead, this, [this, id] { read(id); });
        connect(socket, &QTcpSocket::disconnected, this, [this, id] {
            const auto it = connections.find(id);
            if (it == connections.end())
                return;
            it->socket->deleteLater();
            connections.erase(it);
        });
        // Bytes may already be buffered before readyRead is connected, so the request is read at
        // once.
        read(id);
    }
}

void RevtraceService::read(quint64 id)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return;
    Connection& c = *it;
    // After the probe starts, further bytes are drained and discarded so they do not pile up.
    if (c.probing) {
        // One probe per connection: anything after the request is not read.
        c.socket->readAll();
        return;
    }
    // Reads only what is still missing. For example, 4 bytes and then 3 bytes in two readyRead
    // calls fill the request exactly.
    c.request += c.socket->read(requestSize - c.request.size());
    if (c.request.size() < requestSize)
        return;
    // Anything sent after the 7 bytes is thrown away.
    c.socket->readAll();
    count(c.session, Count::Received);
    // Read as an unsigned byte (0..255) and accepted only from 1 to maximumDepth.
    const int depth = uint8_t(c.request.at(2));
    if (c.request.at(0) != magicByte || c.request.at(1) != magicByte || depth < 1 || depth > maximumDepth) {
        drop(id, "bad request");
        return;
    }
    bool peerIsV4 = false, localIsV4 = false;
    // toIPv4Address also accepts IPv4-mapped IPv6 addresses, so a dual-stack listener still
    // passes. Pure IPv6 is dropped below.
    const QHostAddress target(c.socket->peerAddress().toIPv4Address(&peerIsV4));
    const QHostAddress source(c.socket->localAddress().toIPv4Address(&localIsV4));
    if (!peerIsV4 || !localIsV4) {
        drop(id, "not IPv4");
        return;
    }
    // The token is taken only after validation, so malformed requests never use up the probe rate.
    if (!takeToken()) {
        drop(id, "rate limit");
        return;
    }
    c.probing = true;
    // The new deadline covers the echo timeout plus slack. If the answer is later still, sweep
    // closes the connection as "probe overdue".
    c.deadlineMs = clock.elapsed() + config.probeTimeoutMs + probeSlackMs;
    ++probes;
    // Copied because the Connection can be erased before the echo's callback runs.
    const QString session = c.session;
    count(session, Count::Probe);
    // The echo's clock starts immediately before its send; the answer comes back through the event
    // loop, never inside this call.
    icmp->startEcho(target, depth, config.probeTimeoutMs, this,
                    [this, id, session, source, target, depth](const Platform::IcmpEcho::Outcome& outcome) {
                        probeDone(id, session, outcome, source, target, depth);
                    });
}

void RevtraceService::probeDone(quint64 id, const QString& session,
                                const Platform::IcmpEcho::Outcome& outcome, const QHostAddress& source,
                                const QHostAddress& target, int depth)
{
    // Counted before the connection lookup, so pending falls even when the client has already gone
    // or was dropped as overdue.
    count(session, outcome.answered() ? Count::Answered : Count::Unanswered);
    if (config.verbose) {
        qInfo().noquote() << QStringLiteral("revtrace %1 depth %2: %3")
                                 .arg(target.toString())
                                 .arg(depth)
                                 .arg(outcome.answered() ? QStringLiteral("%1 in %2 ms")
                                                               .arg(outcome.responder.toString())
                                                               .arg(outcome.rttUs / 1000.0, 0, 'f', 3)
                                                         : QStringLiteral("no answer"));
    }
    const auto found = connections.find(id);
    if (found == connections.end())
        return; // the client went away meanwhile
    if (!outcome.answered()) {
        if (outcome.status == Platform::IcmpEcho::Status::Error)
            qWarning().noquote() << "revtrace: echo failed:" << outcome.errorText;
        drop(id, "no answer");
        return;
    }
    // Written before drop, whose disconnectFromHost sends the written bytes before closing.
    found->socket->write(report(outcome.responder, source, target, outcome.status, outcome.rttUs));
    ++reports;
    count(session, Count::Sent);
    drop(id, nullptr);
}

// The entry is erased first, so later signals or echo callbacks for this id find nothing.
void RevtraceService::drop(quint64 id, const char* reason)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return;
    QTcpSocket* socket = it->socket;
    const QString session = it->session;
    connections.erase(it);
    if (reason)
        dropped[QByteArray(reason)] += 1;
    // A probe that went unanswered is counted when its echo ends; anything else closed without a
    // report is a refused request.
    if (reason && qstrcmp(reason, "no answer") != 0 && qstrcmp(reason, "probe overdue") != 0)
        count(session, Count::Refused);
    // Removes the readyRead and disconnected slots that refer to the id. From here the socket
    // deletes itself on disconnect or after the grace time.
    disconnect(socket, nullptr, this, nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The timer's context is the socket, so if the socket is deleted first the timer never fires.
    QTimer::singleShot(closeGraceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    // Sends what is written, then closes.
    socket->disconnectFromHost();
}

// Late ids are collected first and dropped afterwards, because drop erases from the hash being
// iterated.
void RevtraceService::sweep()
{
    const qint64 now = clock.elapsed();
    QList<quint64> late;
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        if (now > it->deadlineMs)
            late.append(it.key());
    }
    for (quint64 id : qAsConst(late))
        drop(id, connections.value(id).probing ? "probe overdue" : "no request");
    // Logs at most once a second and only when something was dropped. dropped is cleared after
    // each log, so its counts cover one interval, while probes and reports run since the start.
    if (now - lastSummaryMs >= 1000 && !dropped.isEmpty()) {
        lastSummaryMs = now;
        QStringList parts;
        for (auto it = dropped.cbegin(); it != dropped.cend(); ++it)
            parts << QStringLiteral("%1=%2").arg(QString::fromLatin1(it.key())).arg(it.value());
        parts.sort();
        qWarning().noquote() << QStringLiteral("revtrace: %1 probes, %2 reports; closed without report:")
                                    .arg(probes)
                                    .arg(reports)
                             << parts.join(QStringLiteral(", "));
        dropped.clear();
    }
}

// Token bucket refilled at probesPerSecond per second and capped there. For example, at 100 per
// second, 250 ms after the last call adds 25 tokens; below 1 token the request is refused.
bool RevtraceService::takeToken()
{
    const qint64 now = clock.elapsed();
    tokens =
        qMin<double>(config.probesPerSecond, tokens + (now - tokensAtMs) * config.probesPerSecond / 1000.0);
    tokensAtMs = now;
    if (tokens < 1.0)
        return false;
    tokens -= 1.0;
    return true;
}

// A client already counted keeps its own key. Once 4096 clients are held, new ones are summed
// under "other". Every event updates both the totals and the client's entry, and sessions[key]
// creates the entry when needed.
void RevtraceService::count(const QString& session, Count what)
{
    QString key = session;
    if (!sessions.contains(key) && sessions.size() >= maxCountedSessions)
        key = QStringLiteral("other");
    for (Counts* c : {&totals, &sessions[key]}) {
        switch (what) {
        case Count::Received:
            ++c->received;
            break;
        case Count::Sent:
            ++c->sent;
            break;
        case Count::Refused:
            ++c->refused;
            break;
        case Count::Probe:
            ++c->probes;
            ++c->pending;
            break;
        case Count::Unanswered:
            ++c->unanswered;
            --c->pending;
            break;
        case Count::Answered:
            --c->pending;
            break;
        }
    }
}

// "impaired" is always 0: this service applies no impairments, and the field keeps the same shape
// as the reflector's counts.
QJsonObject RevtraceService::toJson(const Counts& c)
{
    return QJsonObject{{QStringLiteral("received"), c.received},
                       {QStringLiteral("sent"), c.sent},
                       {QStringLiteral("impaired"), 0},
                       {QStringLiteral("refused"), c.refused},
                       {QStringLiteral("pending"), c.pending},
                       {QStringLiteral("probes"), c.probes},
                       {QStringLiteral("unanswered"), c.unanswered}};
}

QJsonObject RevtraceService::serviceCounts() const
{
    return toJson(totals);
}

QJsonArray RevtraceService::sessionCounts() const
{
    // Sorted so the list comes out in a stable order from one status to the next.
    QStringList keys = sessions.keys();
    keys.sort();
    QJsonArray list;
    for (const QString& key : qAsConst(keys)) {
        QJsonObject o = toJson(sessions.value(key));
        o.insert(QStringLiteral("service"), QStringLiteral("revtrace"));
        o.insert(QStringLiteral("peer"), key);
        list.append(o);
    }
    return list;
}
