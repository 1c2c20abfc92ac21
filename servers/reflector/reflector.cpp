/*
 * Runs a UDP reflector with echo, NAT, stream and optional SIP services, and applies configurable
 * loss, delay and jitter to what it sends back. Each service socket is drained in bounded batches,
 * and every reply goes through send, which drops it, writes it at once, or queues it in the
 * pending map by due time; a single-shot precise timer flushes that map. Stream channels open with
 * a stateless HMAC cookie challenge. Accepted sessions get downstream packets paced by a 2 ms
 * timer, and their upstream arrivals feed loss, jitter and latency figures returned in reports.
 * Housekeeping every 250 ms sends overdue reports, expires sessions and writes the rate-limited
 * summary, while per-service and per-peer counters feed status().
 */
#include "reflector.h"

#include "reflectorwire.h"
#include "sipservice.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {
using namespace ReflectorWire;
// A report goes out once the last upstream packet is in, or after this much silence past the
// stream's expected end.
constexpr qint64 reportQuietMs = 2000;
// A session ends once it has been quiet this long past the later of its last upstream packet and
// the end of its downstream stream.
constexpr qint64 sessionIdleMs = 10000;
// Hard limit on a session's life, however active it still is.
constexpr qint64 sessionMaxAgeMs = 180000;
// Datagrams read per notification, so one flooding source cannot starve the other services.
constexpr int readBudget = 256;
// Sessions counted one by one in the status; beyond that they are summed.
constexpr int maxCountedSessions = 4096;
// Lines per second of each kind that tell about single requests (NAT requests, stream sessions);
// beyond that a flood shows only in the summary line.
constexpr int linesPerSecond = 20;
// Checked from housekeeping, so summaries come at least this far apart, in steps of the 250 ms
// housekeeping interval.
constexpr qint64 summaryIntervalMs = 1000;

// "address:port" text, used as the key for stream sessions, per-peer counters and NAT source
// shares.
QString peerKey(const QHostAddress& peer, quint16 port)
{
    return peer.toString() + QLatin1Char(':') + QString::number(port);
}
} // namespace

// rng is seeded from the configuration, so a given seed repeats the same loss and jitter
// decisions. Of the three timers, only housekeeping is started, in start(); the stream timer
// starts with the first session, and the flush timer is armed by schedule.
Reflector::Reflector(const ReflectorConfig& cfg, QObject* parent)
    : QObject(parent), config(cfg), rng(cfg.seed)
{
    // Stream arrival times for jitter are measured from this clock.
    clock.start();
    // Not from the impairment seed: a repeatable run must not make the cookies predictable.
    cookieSecret.resize(32);
    // Eight 32-bit words fill the 32 secret bytes.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(cookieSecret.data()), 8);
    flushTimer = new QTimer(this);
    flushTimer->setSingleShot(true);
    flushTimer->setTimerType(Qt::PreciseTimer);
    connect(flushTimer, &QTimer::timeout, this, &Reflector::flushPending);
    streamTimer = new QTimer(this);
    // Downstream packets that are due are sent in a catch-up loop, so this interval sets the
    // pacing granularity.
    streamTimer->setInterval(2);
    streamTimer->setTimerType(Qt::PreciseTimer);
    connect(streamTimer, &QTimer::timeout, this, &Reflector::tickStreams);
    housekeepingTimer = new QTimer(this);
    housekeepingTimer->setInterval(250);
    connect(housekeepingTimer, &QTimer::timeout, this, &Reflector::housekeeping);
}

// Opens the timing record before any socket, so a bad record path fails before a port is taken.
// Only enabled services are bound. The first failure fills *error and returns false, and sockets
// bound before it stay as children of this object.
bool Reflector::start(QString* error)
{
    // Creates the socket, binds it to the configured address, raises its buffers and connects its
    // read slot; returns false with *error set if binding fails.
    auto bindOne = [&](QUdpSocket*& socket, quint16 port, const char* name, void (Reflector::*slot)()) {
        socket = new QUdpSocket(this);
        if (!socket->bind(config.address, port)) {
            *error = QStringLiteral("cannot bind %1 service to %2:%3: %4")
                         .arg(QLatin1String(name), config.address.toString())
                         .arg(port)
                         .arg(socket->errorString());
            return false;
        }
        // Large buffers: 25 stream channels or 100 NAT sockets arrive in bursts.
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 1 << 20);
        // Connected only after a successful bind, so a failed socket never calls its slot.
        connect(socket, &QUdpSocket::readyRead, this, slot);
        return true;
    };
    if (!config.recordPath.isEmpty()) {
        record = std::make_unique<TimingRecord>(config.streamPackets);
        if (!record->open(config.recordPath, error))
            return false;
    }
    if (config.echo && !bindOne(echoSocket, config.echoPort, "echo", &Reflector::readEcho))
        return false;
    if (config.nat && !bindOne(natSocket, config.natPort, "nat", &Reflector::readNat))
        return false;
    if (config.stream && !bindOne(streamSocket, config.streamPort, "stream", &Reflector::readStream))
        return false;
    if (config.sip) {
        // SIP traffic goes through the same send, so the same impairment applies to it; it also
        // shares the dropped-input counts and the per-kind log limits.
        sipService = new SipService([this](QUdpSocket* socket, const QHostAddress& peer, quint16 port,
                                           const QByteArray& payload) { send(socket, peer, port, payload); },
                                    [this](const char* reason) { noteDropped(reason); },
                                    [this](const char* kind) { return mayLog(kind); }, this);
        if (!sipService->bind(config.address, config.sipPort, error))
            return false;
    }
    // Started only after every enabled service is bound, so a failed start leaves no periodic work
    // running.
    housekeepingTimer->start();
    return true;
}

// The bound port, which differs from the configured one when that was 0; 0 when the service is
// disabled.
quint16 Reflector::echoPort() const
{
    return echoSocket ? echoSocket->localPort() : 0;
}

quint16 Reflector::natPort() const
{
    return natSocket ? natSocket->localPort() : 0;
}

quint16 Reflector::streamPort() const
{
    return streamSocket ? streamSocket->localPort() : 0;
}

quint16 Reflector::sipPort() const
{
    return sipService ? sipService->port() : 0;
}

// Counted per reason text, then written out and cleared by logSummary.
void Reflector::noteDropped(const char* reason)
{
    droppedCounts[QByteArray(reason)] += 1;
}

// Allows linesPerSecond lines of each kind per clock second; the counts reset when the second
// changes. Example: 25 NAT requests within one second log 20 lines, and the summary reports "nat
// request=5".
bool Reflector::mayLog(const char* kind)
{
    const qint64 second = nowMs() / 1000;
    if (second != lineSecond) {
        lineSecond = second;
        linesThisSecond.clear();
    }
    const QByteArray key(kind);
    if (++linesThisSecond[key] <= linesPerSecond)
        return true;
    linesHeldBack[key] += 1;
    return false;
}

// Sorted so each summary lists the reasons in a stable order. Both maps are cleared, so each
// summary covers only the time since the last one. lastSummaryMs is set even when there is nothing
// to report.
void Reflector::logSummary()
{
    lastSummaryMs = nowMs();
    if (!droppedCounts.isEmpty()) {
        QStringList parts;
        for (auto it = droppedCounts.cbegin(); it != droppedCounts.cend(); ++it)
            parts << QStringLiteral("%1=%2").arg(QString::fromLatin1(it.key())).arg(it.value());
        parts.sort();
        qWarning().noquote() << "dropped input:" << parts.join(QStringLiteral(", "));
        droppedCounts.clear();
    }
    if (!linesHeldBack.isEmpty()) {
        QStringList parts;
        for (auto it = linesHeldBack.cbegin(); it != linesHeldBack.cend(); ++it)
            parts << QStringLiteral("%1=%2").arg(QString::fromLatin1(it.key())).arg(it.value());
        parts.sort();
        qInfo().noquote() << "lines not logged:" << parts.join(QStringLiteral(", "));
        linesHeldBack.clear();
    }
}

// Message of 26 bytes: the address in 16-byte IPv6 form, the port in 2 bytes and the issue time in
// 8, all little-endian, signed with HMAC-SHA256 under the process secret. Only the first 8 MAC
// bytes are kept. A client can echo a valid cookie only if it received the challenge at that
// address and port.
quint64 Reflector::streamCookie(const QHostAddress& peer, quint16 port, qint64 issuedMs) const
{
    QByteArray message(26, '\0');
    const Q_IPV6ADDR a = peer.toIPv6Address();
    std::memcpy(message.data(), &a, 16);
    qToLittleEndian<quint16>(port, message.data() + 16);
    qToLittleEndian<qint64>(issuedMs, message.data() + 18);
    const QByteArray mac =
        QMessageAuthenticationCode::hash(message, cookieSecret, QCryptographicHash::Sha256);
    // Never 0: a zero cookie is a client opening a channel.
    return qFromLittleEndian<quint64>(mac.constData()) | 1;
}

// Any other socket, including null, counts as "stream".
const char* Reflector::serviceOf(const QUdpSocket* socket) const
{
    if (socket && socket == echoSocket)
        return "echo";
    if (socket && socket == natSocket)
        return "nat";
    return "stream";
}

// Each event is added to the service total and to that peer's entry. Once maxCountedSessions peers
// are known, new peers share one "<service> other" entry, while known peers keep their own.
// Pending and PendingDone raise and lower the number of datagrams queued right now.
void Reflector::count(const char* service, const QHostAddress& peer, quint16 port, Count what)
{
    const QString name = QLatin1String(service);
    QString session = name + QLatin1Char(' ') + peerKey(peer, port);
    if (!sessionCounts.contains(session) && sessionCounts.size() >= maxCountedSessions)
        session = name + QStringLiteral(" other");
    // The operator[] calls create zeroed entries for a first event.
    for (Counts* c : {&serviceCounts[name], &sessionCounts[session]}) {
        switch (what) {
        case Count::Received:
            ++c->received;
            break;
        case Count::Sent:
            ++c->sent;
            break;
        case Count::Impaired:
            ++c->impaired;
            break;
        case Count::Refused:
            ++c->refused;
            break;
        case Count::Pending:
            ++c->pending;
            break;
        case Count::PendingDone:
            --c->pending;
            break;
        }
    }
}

// All three services are always listed, with zeros when unused. Session keys are split at the
// first space into service and peer, which keeps IPv6 colons inside the peer text.
QJsonObject Reflector::status() const
{
    auto toJson = [](const Counts& c) {
        return QJsonObject{{QStringLiteral("received"), c.received},
                           {QStringLiteral("sent"), c.sent},
                           {QStringLiteral("impaired"), c.impaired},
                           {QStringLiteral("refused"), c.refused},
                           {QStringLiteral("pending"), c.pending}};
    };
    QJsonObject services;
    for (const char* name : {"echo", "nat", "stream"})
        services.insert(QLatin1String(name), toJson(serviceCounts.value(QLatin1String(name))));
    QStringList keys = sessionCounts.keys();
    keys.sort();
    QJsonArray sessionList;
    for (const QString& key : qAsConst(keys)) {
        QJsonObject o = toJson(sessionCounts.value(key));
        o.insert(QStringLiteral("service"), key.section(QLatin1Char(' '), 0, 0));
        o.insert(QStringLiteral("peer"), key.section(QLatin1Char(' '), 1));
        sessionList.append(o);
    }
    return QJsonObject{{QStringLiteral("services"), services}, {QStringLiteral("sessions"), sessionList}};
}

// Replies to each valid probe. After readBudget datagrams, a zero-time single shot continues the
// read, so the other sockets get their turn first.
void Reflector::readEcho()
{
    char buf[2048];
    // At least one read per call: the socket only notifies again after a read.
    for (int i = 0; i < readBudget && (i == 0 || echoSocket->hasPendingDatagrams()); ++i) {
        QHostAddress peer;
        quint16 port = 0;
        const qint64 n = echoSocket->readDatagram(buf, sizeof buf, &peer, &port);
        if (n < 0)
            break;
        // The arrival time is read only when a record will use it.
        const qint64 arrivalUs = record ? TimingRecord::nowUs() : 0;
        count("echo", peer, port, Count::Received);
        if (const char* reason = checkEcho(n)) {
            noteDropped(reason);
            count("echo", peer, port, Count::Refused);
            continue;
        }
        ++echoed;
        if (config.verbose)
            qInfo().noquote() << "echo" << peerKey(peer, port) << "seq"
                              << qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(buf + 2));
        // Only the first echoSize bytes go back; checkEcho has already accepted the length.
        const QByteArray probe(buf, echoSize);
        send(echoSocket, peer, port, probe, 0, echoSentHook(peer, port, probe, arrivalUs));
    }
    if (echoSocket->hasPendingDatagrams())
        QTimer::singleShot(0, this, &Reflector::readEcho);
}

// Answers each valid request after the silence it asked for, in seconds. Only delayed requests
// count against the per-source share, so a request with no silence is answered even when the share
// is full.
void Reflector::readNat()
{
    char buf[2048];
    // At least one read per call: the socket only notifies again after a read.
    for (int i = 0; i < readBudget && (i == 0 || natSocket->hasPendingDatagrams()); ++i) {
        QHostAddress peer;
        quint16 port = 0;
        const qint64 n = natSocket->readDatagram(buf, sizeof buf, &peer, &port);
        if (n < 0)
            break;
        count("nat", peer, port, Count::Received);
        NatRequest request;
        if (const char* reason = parseNat(buf, n, config.natMaxInterval, &request)) {
            noteDropped(reason);
            count("nat", peer, port, Count::Refused);
            continue;
        }
        const QString source = peerKey(peer, port);
        if (request.interval > 0 && natPendingPerSource.value(source) >= config.maxNatPendingPerSource) {
            noteDropped("nat: source share full");
            count("nat", peer, port, Count::Refused);
            continue;
        }
        ++natRequests;
        if (mayLog("nat request"))
            qInfo().noquote() << "nat request from" << source << "ident" << request.identifier << "silence"
                              << request.interval << "s";
        // The source key lets schedule and unschedule keep the per-source share counts.
        send(natSocket, peer, port, QByteArray(buf, natSize), qint64(request.interval) * 1000, {}, false,
             source);
    }
    if (natSocket->hasPendingDatagrams())
        QTimer::singleShot(0, this, &Reflector::readNat);
}

// Only datagrams of exactly streamSize bytes reach parsing.
void Reflector::readStream()
{
    char buf[2048];
    // At least one read per call: the socket only notifies again after a read.
    for (int i = 0; i < readBudget && (i == 0 || streamSocket->hasPendingDatagrams()); ++i) {
        QHostAddress peer;
        quint16 port = 0;
        const qint64 n = streamSocket->readDatagram(buf, sizeof buf, &peer, &port);
        if (n < 0)
            break;
        count("stream", peer, port, Count::Received);
        if (n != streamSize) {
            noteDropped("stream: wrong size");
            count("stream", peer, port, Count::Refused);
            continue;
        }
        handleStreamDatagram(QByteArray(buf, streamSize), peer, port);
    }
    if (streamSocket->hasPendingDatagrams())
        QTimer::singleShot(0, this, &Reflector::readStream);
}

// A control packet with cookie 0 gets a challenge back, and no state is kept. A control packet
// with a valid, fresh cookie opens a session. Stream packets update the statistics of an existing
// session.
void Reflector::handleStreamDatagram(const QByteArray& data, const QHostAddress& peer, quint16 port)
{
    StreamRequest request;
    if (const char* reason = parseStream(data.constData(), data.size(), &request)) {
        noteDropped(reason);
        count("stream", peer, port, Count::Refused);
        return;
    }
    const quint16 type = request.type;
    const QString key = peerKey(peer, port);
    if (type == typeControl) {
        if (request.cookie == 0) {
            if (request.reflected)
                return; // our own control packet without a cookie: nothing to answer
            // A client opening a channel, or a forged sender: one packet back, no state kept.
            const qint64 issued = nowMs();
            // The challenge is the request itself, with the reflected mark set and the cookie and
            // its issue time written in.
            uchar challenge[streamSize];
            std::memcpy(challenge, data.constData(), streamSize);
            challenge[reflectedMarkOffset] = 1;
            qToLittleEndian<quint64>(streamCookie(peer, port, issued), challenge + cookieOffset);
            qToLittleEndian<qint64>(issued, challenge + cookieIssuedOffset);
            // Kept from the configured loss: losing it would fail the run rather than measure it.
            send(streamSocket, peer, port, QByteArray(reinterpret_cast<const char*>(challenge), streamSize),
                 0, {}, true);
            return;
        }
        // The client's echo of a challenge: the sender receives at this address and port.
        if (!cookieFresh(nowMs(), request.cookieIssued) ||
            request.cookie != streamCookie(peer, port, request.cookieIssued)) {
            noteDropped("stream: bad cookie");
            count("stream", peer, port, Count::Refused);
            return;
        }
        // Repeated echoes of one challenge are ignored without counting them as refused.
        if (sessions.contains(key))
            return; // the other copies of the echo
        if (sessions.size() >= config.maxSessions) {
            noteDropped("stream: session limit");
            count("stream", peer, port, Count::Refused);
            return;
        }
        // startMs is the base for downstream pacing in tickStreams and for expiry in housekeeping.
        auto it = sessions.insert(key, StreamSession());
        it->peer = peer;
        it->peerPort = port;
        it->startMs = nowMs();
        if (mayLog("stream session start"))
            qInfo().noquote() << "stream session start" << key << "sessions" << sessions.size();
        if (record)
            record->streamStart(key, peer, port);
        if (!streamTimer->isActive())
            streamTimer->start();
        return;
    }
    if (type != typeStream) {
        noteDropped("stream: unexpected type");
        count("stream", peer, port, Count::Refused);
        return;
    }
    auto it = sessions.find(key);
    if (it == sessions.end()) {
        noteDropped("stream: packet without session");
        count("stream", peer, port, Count::Refused);
        return;
    }
    StreamSession& s = *it;
    // Dropped before any statistics, so from the report's point of view this looks like network
    // loss.
    if (config.upstreamLoss > 0.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(rng) < config.upstreamLoss) {
        count("stream", peer, port, Count::Impaired);
        return;
    }
    const quint16 seq = request.sequence;
    ++s.arrivals;
    const qint64 arrivalUs = clock.nsecsElapsed() / 1000;
    s.lastUpstreamMs = nowMs();
    if (s.firstUpstreamMs < 0)
        s.firstUpstreamMs = s.lastUpstreamMs;
    // received counts distinct sequence numbers only; arrivals also counts duplicates.
    if (!s.seen.testBit(seq)) {
        s.seen.setBit(seq);
        ++s.received;
        // One-way delay on the same millisecond scale as the client's timestamp.
        qint64 delayMs = 0;
        if (oneWayDelayMs(QDateTime::currentMSecsSinceEpoch(), request.clientTimestamp, &delayMs)) {
            ++s.latencyN;
            // Running mean: mean += (x - mean) / n. Delays of 10 ms and then 20 ms give 10000 and
            // then 15000 µs.
            s.latencyMeanUs += (double(delayMs) * 1000.0 - s.latencyMeanUs) / double(s.latencyN);
        }
    }
    // Jitter uses only packets that move the highest sequence forward. The time between arrivals
    // is divided by the sequence step, and Welford's method gathers mean and M2. Example: seq 5 at
    // 1000 µs and seq 7 at 41000 µs give d = 20000 µs.
    if (!s.haveLast || seq > s.lastSeq) {
        if (s.haveLast) {
            const double d = double(arrivalUs - s.lastArrivalUs) / double(seq - s.lastSeq);
            ++s.jitterN;
            const double delta = d - s.jitterMean;
            s.jitterMean += delta / double(s.jitterN);
            s.jitterM2 += delta * (d - s.jitterMean);
        }
        s.haveLast = true;
        s.lastSeq = seq;
        s.lastArrivalUs = arrivalUs;
    }
    // The last sequence number triggers a report only when the count has changed since the
    // previous one, so its duplicates send nothing new.
    if (seq == config.streamPackets - 1 && s.received != s.reportedReceived)
        sendReport(s);
}

// Report layout: magic at 0, report number at 2, type at 4, received count at 30, jitter at 34,
// mean latency at 54, all little-endian. Jitter is the sample standard deviation of the per-packet
// gaps in µs, and 0 with fewer than two gaps.
void Reflector::sendReport(StreamSession& s)
{
    QByteArray report(streamSize, '\0');
    uchar* p = reinterpret_cast<uchar*>(report.data());
    qToLittleEndian<quint16>(streamMagic, p);
    qToLittleEndian<quint16>(quint16(s.reportsSent), p + 2);
    qToLittleEndian<quint16>(typeReport, p + 4);
    const double jitterUs = s.jitterN > 1 ? std::sqrt(s.jitterM2 / double(s.jitterN - 1)) : 0.0;
    qToLittleEndian<qint32>(qint32(s.received), p + 30);
    qToLittleEndian<quint32>(quint32(std::lround(jitterUs)), p + 34);
    qToLittleEndian<qint32>(qint32(std::lround(s.latencyMeanUs)), p + 54);
    // Lets the last-packet check and housekeeping skip reports that would repeat this count.
    s.reportedReceived = s.received;
    if (record)
        record->streamReport(peerKey(s.peer, s.peerPort), s.received, quint32(std::lround(jitterUs)),
                             qint32(std::lround(s.latencyMeanUs)));
    ++s.reportsSent;
    if (mayLog("stream report"))
        qInfo().noquote() << "stream report" << peerKey(s.peer, s.peerPort) << "received" << s.received
                          << "arrivals" << s.arrivals << "last" << s.lastSeq << "jitter_us"
                          << quint32(std::lround(jitterUs)) << "latency_us"
                          << qint32(std::lround(s.latencyMeanUs));
    // Three copies: a report lost to the configured loss would otherwise leave the channel open.
    for (int i = 0; i < 3; ++i)
        send(streamSocket, s.peer, s.peerPort, report);
}

// For each unfinished session, sends every packet whose time startMs + n * streamIntervalMs has
// passed. With a 20 ms interval and 45 ms elapsed, packets 0, 1 and 2 go out. The timer stops when
// no session has packets left and restarts with the next session.
void Reflector::tickStreams()
{
    bool anyActive = false;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        StreamSession& s = *it;
        if (s.downstreamSent >= config.streamPackets)
            continue;
        anyActive = true;
        const qint64 elapsed = nowMs() - s.startMs;
        while (s.downstreamSent < config.streamPackets &&
               elapsed >= qint64(s.downstreamSent) * config.streamIntervalMs) {
            QByteArray packet(streamSize, '\0');
            uchar* p = reinterpret_cast<uchar*>(packet.data());
            qToLittleEndian<quint16>(streamMagic, p);
            qToLittleEndian<quint16>(quint16(s.downstreamSent), p + 2);
            qToLittleEndian<quint16>(typeStream, p + 4);
            // Stamped before the impairment, which stands for the network.
            const qint64 stampMs = QDateTime::currentMSecsSinceEpoch();
            qToLittleEndian<qint64>(stampMs, p + 46);
            // The sequence sent is the count before the increment.
            const int seq = s.downstreamSent++;
            send(streamSocket, s.peer, s.peerPort, packet, 0, streamSentHook(it.key(), seq, stampMs));
        }
    }
    if (!anyActive)
        streamTimer->stop();
}

// Sends reports whose last packet never came, removes old or idle sessions and writes the summary
// when one is due. erase returns the next iterator, so removing sessions does not break the loop.
void Reflector::housekeeping()
{
    const qint64 now = nowMs();
    const qint64 streamDurationMs = qint64(config.streamPackets) * config.streamIntervalMs;
    for (auto it = sessions.begin(); it != sessions.end();) {
        StreamSession& s = *it;
        // Without the last packet, report once the upstream should be over and has gone quiet; an
        // earlier report would let a client that merely stalled finish with a stale count.
        const qint64 upstreamEndMs =
            s.firstUpstreamMs + qint64(config.streamPackets - 1) * config.streamIntervalMs;
        if (s.firstUpstreamMs >= 0 && now - s.lastUpstreamMs > reportQuietMs &&
            now > upstreamEndMs + reportQuietMs && s.received != s.reportedReceived)
            sendReport(s);
        const qint64 age = now - s.startMs;
        // Before any upstream packet comes in, the idle time counts from the end of the downstream
        // stream.
        const qint64 lastActivity = qMax(s.lastUpstreamMs, s.startMs + streamDurationMs);
        if (age > sessionMaxAgeMs || now - lastActivity > sessionIdleMs) {
            if (mayLog("stream session end"))
                qInfo().noquote() << "stream session end" << it.key() << "upstream received" << s.received;
            if (record)
                record->streamEnd(it.key());
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    if (now - lastSummaryMs >= summaryIntervalMs)
        logSummary();
}

// Drops the datagram under the configured loss unless lossless is set, writes it at once when the
// total delay is 0 or less, and otherwise queues it. onSent receives -1 on loss, refusal or a
// failed write, and the send time in µs on success.
void Reflector::send(QUdpSocket* socket, const QHostAddress& peer, quint16 port, const QByteArray& payload,
                     qint64 waitMs, SentHook onSent, bool lossless, const QString& natSource)
{
    const char* service = serviceOf(socket);
    if (!lossless && config.loss > 0.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(rng) < config.loss) {
        ++lostDatagrams;
        count(service, peer, port, Count::Impaired);
        if (onSent)
            onSent(-1);
        return;
    }
    // Delay = requested wait + base delay + uniform jitter in [0, jitterMs]; with 50 and 10 it
    // lies in 50..60 ms.
    qint64 delay = waitMs + config.delayMs;
    if (config.jitterMs > 0)
        delay += std::uniform_int_distribution<int>(0, config.jitterMs)(rng);
    if (delay <= 0) {
        const bool sent = socket->writeDatagram(payload, peer, port) >= 0;
        if (!sent) {
            if (mayLog("send failed"))
                qWarning().noquote() << "send to" << peerKey(peer, port)
                                     << "failed:" << socket->errorString();
        } else {
            ++sentDatagrams;
            count(service, peer, port, Count::Sent);
        }
        if (onSent)
            onSent(sent ? TimingRecord::nowUs() : -1);
        return;
    }
    const QString addressKey = peer.toString();
    const qint64 dueUs = nowUs() + delay * 1000;
    // The per-address limit is keyed on the address alone, across all ports. It is checked first,
    // so a refused datagram never pushes another one out of the queue.
    if (pendingPerAddress.value(addressKey) >= config.maxPendingPerAddress || !makeRoom(dueUs)) {
        noteDropped("pending limit");
        count(service, peer, port, Count::Refused);
        if (onSent)
            onSent(-1);
        return;
    }
    count(service, peer, port, Count::Pending);
    schedule(dueUs, Pending{socket, peer, port, payload, std::move(onSent), natSource});
}

// While the queue has room, nothing else happens. When full, the entry due last is given up only
// if the new datagram is due strictly earlier: a new 5 s wait pushes out a queued 30 s one, but
// not a 3 s one.
bool Reflector::makeRoom(qint64 dueUs)
{
    if (int(pending.size()) < config.maxPending)
        return true;
    // Full: the datagram due last gives way to one due earlier. Clients ask for short silences
    // (the NAT tests for at most 32 s), so a flood of long ones cannot hold the queue against them.
    auto last = std::prev(pending.end());
    if (last->first <= dueUs)
        return false;
    Pending p = std::move(last->second);
    pending.erase(last);
    unschedule(p);
    noteDropped("pending limit: later datagram given up");
    // Counters are adjusted only for entries that have a socket.
    if (p.socket) {
        const char* service = serviceOf(p.socket);
        count(service, p.peer, p.port, Count::PendingDone);
        count(service, p.peer, p.port, Count::Refused);
    }
    if (p.onSent)
        p.onSent(-1);
    return true;
}

// Updates the per-address and per-source counts that send and readNat check, then re-arms the
// flush timer for a possibly earlier head.
void Reflector::schedule(qint64 dueUs, Pending p)
{
    pendingPerAddress[p.peer.toString()] += 1;
    if (!p.natSource.isEmpty())
        natPendingPerSource[p.natSource] += 1;
    pending.emplace(dueUs, std::move(p));
    armFlushTimer();
}

// Reverses schedule's counts; keys that reach zero are removed, so the maps hold only peers with
// datagrams still queued.
void Reflector::unschedule(const Pending& p)
{
    const QString addressKey = p.peer.toString();
    if (--pendingPerAddress[addressKey] <= 0)
        pendingPerAddress.remove(addressKey);
    if (!p.natSource.isEmpty() && --natPendingPerSource[p.natSource] <= 0)
        natPendingPerSource.remove(p.natSource);
}

// The timer is restarted only when it is stopped or the new wait is shorter, so a later entry
// never delays an earlier one. Example: a head due in 1500 µs gives (1500 + 999) / 1000 = 2 ms.
// The cap of one hour keeps the wait within int.
void Reflector::armFlushTimer()
{
    if (pending.empty()) {
        flushTimer->stop();
        return;
    }
    // Rounded up: a datagram must never leave before its delay is over.
    const qint64 wait = qMax<qint64>(0, (pending.begin()->first - nowUs() + 999) / 1000);
    if (!flushTimer->isActive() || flushTimer->remainingTime() > wait)
        flushTimer->start(int(qMin<qint64>(wait, 3600000)));
}

// Sends every entry that is due; an entry with no socket only reports failure to its hook.
void Reflector::flushPending()
{
    const qint64 now = nowUs();
    while (!pending.empty() && pending.begin()->first <= now) {
        Pending p = std::move(pending.begin()->second);
        pending.erase(pending.begin());
        unschedule(p);
        if (!p.socket) {
            if (p.onSent)
                p.onSent(-1);
            continue;
        }
        const char* service = serviceOf(p.socket);
        count(service, p.peer, p.port, Count::PendingDone);
        const bool sent = p.socket->writeDatagram(p.payload, p.peer, p.port) >= 0;
        if (!sent) {
            if (mayLog("send failed"))
                qWarning().noquote() << "send to" << peerKey(p.peer, p.port)
                                     << "failed:" << p.socket->errorString();
        } else {
            ++sentDatagrams;
            count(service, p.peer, p.port, Count::Sent);
        }
        if (p.onSent)
            p.onSent(sent ? TimingRecord::nowUs() : -1);
    }
    // armFlushTimer only ever shortens a running timer, so it is stopped first and the timer is
    // then set from the new head.
    flushTimer->stop();
    armFlushTimer();
}

// With no record, the hook is empty and send makes no callback. The lambda copies the peer, probe
// and arrival time it needs.
Reflector::SentHook Reflector::echoSentHook(const QHostAddress& peer, quint16 port, const QByteArray& probe,
                                            qint64 arrivalUs)
{
    if (!record)
        return {};
    return [this, peer, port, probe, arrivalUs](qint64 sentUs) {
        record->echo(peer, port, probe, arrivalUs, sentUs);
    };
}

// Records the downstream packet's sequence, its stamp and its actual send time, or -1 if it was
// lost.
Reflector::SentHook Reflector::streamSentHook(const QString& key, int seq, qint64 stampMs)
{
    if (!record)
        return {};
    return [this, key, seq, stampMs](qint64 sentUs) { record->streamPacket(key, seq, stampMs, sentUs); };
}
