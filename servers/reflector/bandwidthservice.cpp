/*
 * Runs the server side of the TCP bandwidth test: a listening socket admits connections, a
 * per-socket Session in a hash records each one's request, grant and byte counts, and a 5 ms
 * precise timer paces downstream data and ends sessions whose time is up. A connection's first 16
 * bytes go through judge, which depends only on its arguments; the answer is written back and,
 * once a session is granted, later bytes are drained and counted. Every session leaves the hash
 * only through endSession, which also stops the timer when none remain. BandwidthOptions turns
 * command-line text into a BandwidthConfig, checking ranges before the service is built.
 */
#include "bandwidthservice.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

namespace {
// Period of tick, which both paces pushes and checks timeouts.
constexpr int paceIntervalMs = 5;
// Pushed data waiting in the socket object beyond what the system took; more would only queue.
constexpr qint64 userBufferLimit = 128 * 1024;
// Largest single write, and also the smallest allowance cap, so slow rates can still send a full
// block.
constexpr qint64 writeSize = 64 * 1024;
// Credit a paced session may build up while the link or the process was slow, in seconds of its rate.
constexpr double allowanceCapS = 0.2;

// One shared 64 KiB block of a fixed byte value; every push writes a prefix of it, so nothing is
// allocated per write.
const char* pushBlock()
{
    static const QByteArray block(int(writeSize), '\x5A');
    return block.constData();
}

// Builds one wire message: four 32-bit fields in big-endian order at offsets 0, 4, 8 and 12 of a
// 16-byte buffer.
QByteArray message(quint32 magic, quint32 upstream, quint32 downstream, quint32 duration)
{
    QByteArray bytes(BandwidthService::messageSize, '\0');
    uchar* p = reinterpret_cast<uchar*>(bytes.data());
    qToBigEndian<quint32>(magic, p);
    qToBigEndian<quint32>(upstream, p + 4);
    qToBigEndian<quint32>(downstream, p + 8);
    qToBigEndian<quint32>(duration, p + 12);
    return bytes;
}

// Accepts only whole decimal numbers within low..high, inclusive; on failure *out keeps its old
// value.
bool parseBounded(const QString& text, qint64 low, qint64 high, qint64* out)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < low || value > high)
        return false;
    *out = value;
    return true;
}
} // namespace

// The default strings given here still pass through read, so they must lie within its ranges.
BandwidthOptions::BandwidthOptions()
    : port(QStringLiteral("bandwidth-port"),
           QStringLiteral("Bandwidth TCP port (default 5970, 0 = any free)."), QStringLiteral("N"),
           QStringLiteral("5970")),
      duration(QStringLiteral("bandwidth-duration"),
               QStringLiteral("Phase duration granted to bandwidth clients, s (1..3600, default 30)."),
               QStringLiteral("S"), QStringLiteral("30")),
      maxSessions(QStringLiteral("bandwidth-max-sessions"),
                  QStringLiteral("Most concurrent bandwidth sessions; more are refused (default 16)."),
                  QStringLiteral("N"), QStringLiteral("16")),
      maxRate(QStringLiteral("bandwidth-max-rate"),
              QStringLiteral("Most rate a bandwidth request may ask for in either direction, Mbit/s; "
                             "more is refused (default 1000)."),
              QStringLiteral("MBIT"), QStringLiteral("1000")),
      noUpstream(
          QStringLiteral("bandwidth-no-upstream"),
          QStringLiteral("Accept bandwidth requests but grant upstream rate 0 (clients send nothing).")),
      closeDownstreamAfter(
          QStringLiteral("bandwidth-close-downstream-after"),
          QStringLiteral("Close bandwidth sessions that only push downstream after S seconds, "
                         "before their duration (default: never)."),
          QStringLiteral("S"), QStringLiteral("0"))
{
}

QList<QCommandLineOption> BandwidthOptions::all() const
{
    return {port, duration, maxSessions, maxRate, noUpstream, closeDownstreamAfter};
}

bool BandwidthOptions::read(const QCommandLineParser& parser, BandwidthConfig* config, QString* error) const
{
    qint64 value = 0;
    if (!parseBounded(parser.value(port), 0, 65535, &value)) {
        *error = QStringLiteral("ports must be numbers from 0 to 65535");
        return false;
    }
    config->port = quint16(value);
    if (!parseBounded(parser.value(duration), 1, 3600, &value)) {
        *error = QStringLiteral("--bandwidth-duration must be 1..3600 s");
        return false;
    }
    config->durationS = int(value);
    if (!parseBounded(parser.value(maxSessions), 1, 1000, &value)) {
        *error = QStringLiteral("--bandwidth-max-sessions must be 1..1000");
        return false;
    }
    config->maxSessions = int(value);
    // The wire carries rates as unsigned 32-bit bits per second.
    if (!parseBounded(parser.value(maxRate), 1, 4294, &value)) {
        *error = QStringLiteral("--bandwidth-max-rate must be 1..4294 Mbit/s");
        return false;
    }
    config->maxRate = quint32(value * 1000000);
    config->grantUpstream = !parser.isSet(noUpstream);
    bool ok = false;
    const double closeAfter = parser.value(closeDownstreamAfter).toDouble(&ok);
    // The negated range test also rejects NaN, which fails every comparison.
    if (!ok || !(closeAfter >= 0.0 && closeAfter <= 3600.0)) {
        *error = QStringLiteral("--bandwidth-close-downstream-after must be 0..3600 s");
        return false;
    }
    // Seconds become milliseconds, so 1.5 gives 1500; a value under 0.0005 rounds to 0, which tick
    // treats as never closing.
    config->closeDownstreamAfterMs = qRound(closeAfter * 1000.0);
    return true;
}

BandwidthService::BandwidthService(const BandwidthConfig& cfg, QObject* parent) : QObject(parent), config(cfg)
{
    // Every session time is measured from this clock: milliseconds for deadlines and microseconds
    // for pacing.
    clock.start();
    paceTimer = new QTimer(this);
    paceTimer->setInterval(paceIntervalMs);
    paceTimer->setTimerType(Qt::PreciseTimer);
    connect(paceTimer, &QTimer::timeout, this, &BandwidthService::tick);
}

BandwidthService::~BandwidthService()
{
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        // Disconnecting first keeps the abort from reaching endSession while the service is being
        // destroyed.
        it.key()->disconnect(this);
        it.key()->abort();
    }
}

bool BandwidthService::start(QString* error)
{
    server = new QTcpServer(this);
    // Port 0 lets the system choose a free port; port() then reports the one actually bound.
    if (!server->listen(config.address, config.port)) {
        *error = QStringLiteral("cannot bind bandwidth service to %1:%2: %3")
                     .arg(config.address.toString())
                     .arg(config.port)
                     .arg(server->errorString());
        return false;
    }
    connect(server, &QTcpServer::newConnection, this, &BandwidthService::handleNewConnection);
    qInfo().noquote() << QStringLiteral("bandwidth: duration %1 s, at most %2 sessions and %3 Mbit/s%4%5")
                             .arg(config.durationS)
                             .arg(config.maxSessions)
                             .arg(config.maxRate / 1000000)
                             .arg(config.grantUpstream ? QString() : QStringLiteral(", no upstream"))
                             .arg(config.closeDownstreamAfterMs > 0
                                      ? QStringLiteral(", downstream-only sessions closed after %1 ms")
                                            .arg(config.closeDownstreamAfterMs)
                                      : QString());
    return true;
}

quint16 BandwidthService::port() const
{
    return server ? server->serverPort() : 0;
}

// Counts granted sessions, including those already closing, because they still hold a slot until
// endSession removes them.
int BandwidthService::grantedCount() const
{
    int n = 0;
    for (const Session& s : sessions)
        n += s.granted ? 1 : 0;
    return n;
}

void BandwidthService::handleNewConnection()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // Connections that have not asked yet are bounded too, so idle ones cannot pile up.
        if (sessions.size() >= 2 * config.maxSessions) {
            ++refused;
            qInfo().noquote() << "bandwidth: too many connections, dropping"
                              << socket->peerAddress().toString();
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Session session;
        session.id = nextId++;
        session.peer =
            socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
        session.acceptedMs = nowMs();
        sessions.insert(socket, session);
        qInfo().noquote()
            << QStringLiteral("bandwidth session %1: connection from %2").arg(session.id).arg(session.peer);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleReadyRead(socket); });
        // closing is set only where this service itself began the close, so it tells an own close
        // apart from the client's.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            const auto it = sessions.constFind(socket);
            endSession(socket, it != sessions.cend() && it->closing ? "closed" : "closed by client");
        });
        connect(socket, &QAbstractSocket::errorOccurred, this,
                [this, socket](QAbstractSocket::SocketError e) {
                    // A remote close also emits disconnected, which ends the session there, so it
                    // is skipped here.
                    if (e != QAbstractSocket::RemoteHostClosedError)
                        endSession(socket, "socket error");
                });
        // The timer runs only while sessions exist; endSession stops it when the hash empties.
        if (!paceTimer->isActive())
            paceTimer->start();
    }
}

void BandwidthService::handleReadyRead(QTcpSocket* socket)
{
    auto it = sessions.find(socket);
    if (it == sessions.end())
        return;
    Session& session = *it;
    if (!session.granted && !session.closing) {
        // Reads no more than the bytes the request still lacks, so anything the client sends after
        // its 16 bytes stays in the socket for the upstream drain below.
        const QByteArray part = socket->read(messageSize - session.request.size());
        session.request += part;
        if (session.request.size() < messageSize)
            return;
        handleRequest(socket, session);
        // The refusal path calls disconnectFromHost, which may end the session straight away; the
        // reference to the session must not be used if it is gone.
        if (!sessions.contains(socket))
            return;
    }
    // Everything else is upstream data: counted and dropped.
    static char scratch[64 * 1024];
    for (;;) {
        const qint64 n = socket->read(scratch, sizeof scratch);
        if (n <= 0)
            break;
        session.received += n;
    }
}

// Refusal reasons are checked in a fixed order: the size and magic first, then the rates, then
// capacity, so a malformed request is called that even when the service is full. The fourth field
// is never read; the granted duration always comes from config.
BandwidthService::Verdict BandwidthService::judge(const QByteArray& request, const BandwidthConfig& config,
                                                  int running)
{
    Verdict verdict;
    if (request.size() != messageSize) {
        verdict.refusal = QStringLiteral("not a request");
        return verdict;
    }
    const uchar* p = reinterpret_cast<const uchar*>(request.constData());
    const quint32 magic = qFromBigEndian<quint32>(p);
    const quint32 upstream = qFromBigEndian<quint32>(p + 4);
    const quint32 downstream = qFromBigEndian<quint32>(p + 8);
    if (magic != requestMagic)
        verdict.refusal = QStringLiteral("not a request");
    else if (upstream > config.maxRate || downstream > config.maxRate)
        verdict.refusal = QStringLiteral("rate above %1 Mbit/s").arg(config.maxRate / 1000000);
    else if (running >= config.maxSessions)
        verdict.refusal = QStringLiteral("%1 sessions running").arg(config.maxSessions);
    if (!verdict.refusal.isEmpty())
        return verdict;
    // With grantUpstream off, the request is still accepted but the answer grants upstream 0.
    verdict.upstreamRate = config.grantUpstream ? upstream : 0;
    verdict.downstreamRate = downstream;
    return verdict;
}

void BandwidthService::handleRequest(QTcpSocket* socket, Session& session)
{
    const Verdict verdict = judge(session.request, config, grantedCount());
    if (!verdict.refusal.isEmpty()) {
        ++refused;
        qInfo().noquote()
            << QStringLiteral("bandwidth session %1: refused (%2)").arg(session.id).arg(verdict.refusal);
        socket->write(message(refuseMagic, 0, 0, 0));
        // The session stays in the hash, with closing set, until the client disconnects or tick
        // reports it as refused once requestTimeoutMs has passed since the connection was
        // accepted.
        session.closing = true;
        socket->disconnectFromHost();
        return;
    }
    session.granted = true;
    session.upstreamRate = verdict.upstreamRate;
    session.downstreamRate = verdict.downstreamRate;
    session.grantedMs = nowMs();
    // Pacing starts at the grant, so the first push credits only the time since this point, not
    // the time spent waiting for the request.
    session.lastPaceUs = clock.nsecsElapsed() / 1000;
    // The answer repeats the granted rates, which may differ from those asked for (upstream 0),
    // together with the configured duration.
    socket->write(
        message(acceptMagic, session.upstreamRate, session.downstreamRate, quint32(config.durationS)));
    qInfo().noquote() << QStringLiteral(
                             "bandwidth session %1: accepted, upstream %2 bit/s, downstream %3 bit/s, "
                             "%4 s at %5 ms")
                             .arg(session.id)
                             .arg(session.upstreamRate)
                             .arg(session.downstreamRate)
                             .arg(config.durationS)
                             .arg(session.grantedMs);
}

void BandwidthService::endSession(QTcpSocket* socket, const char* reason)
{
    auto it = sessions.find(socket);
    if (it == sessions.end())
        return;
    // A copy is taken because erasing the entry invalidates the iterator's value, and the log
    // below still needs it.
    const Session session = *it;
    sessions.erase(it);
    // Data that arrived with the close still counts.
    qint64 received = session.received;
    if (session.granted)
        received += socket->bytesAvailable();
    // Signals are detached before abort so that the disconnected signal it may emit cannot call
    // back into this method; deleteLater is used because this may run inside one of the socket's
    // own signals.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (session.granted) {
        qInfo().noquote() << QStringLiteral(
                                 "bandwidth session %1 end: %2 at %3 ms, ran %4 ms, received %5 bytes, "
                                 "sent %6 bytes")
                                 .arg(session.id)
                                 .arg(QLatin1String(reason))
                                 .arg(nowMs())
                                 .arg(nowMs() - session.grantedMs)
                                 .arg(received)
                                 .arg(session.sent);
    } else {
        qInfo().noquote()
            << QStringLiteral("bandwidth session %1 end: %2").arg(session.id).arg(QLatin1String(reason));
    }
    if (sessions.isEmpty())
        paceTimer->stop();
}

// Token-bucket pacing: elapsed time adds rate/8 bytes per second to allowance, which is capped and
// then spent in writes. At 100 Mbit/s and a 5 ms tick, 12.5e6 B/s × 0.005 s adds 62,500 bytes.
void BandwidthService::push(QTcpSocket* socket, Session& session, qint64 nowUs)
{
    const double bytesPerSecond = double(session.downstreamRate) / 8.0;
    session.allowance += bytesPerSecond * double(nowUs - session.lastPaceUs) / 1e6;
    session.lastPaceUs = nowUs;
    // The cap bounds any burst after a stall: at 100 Mbit/s it is 2.5 MB, while at 1 Mbit/s 0.2 s
    // is only 25,000 bytes, so the 65,536-byte floor applies.
    session.allowance =
        std::min(session.allowance, std::max(bytesPerSecond * allowanceCapS, double(writeSize)));
    while (session.allowance >= 1.0) {
        // Stops once 128 KiB is waiting in the socket object, so pacing never piles more data in
        // user space than that.
        const qint64 room = userBufferLimit - socket->bytesToWrite();
        if (room <= 0)
            break;
        const qint64 n = std::min<qint64>({qint64(session.allowance), room, writeSize});
        const qint64 written = socket->write(pushBlock(), n);
        if (written <= 0)
            break;
        // Only bytes actually taken are charged; a fractional remainder below 1 byte carries over
        // to the next tick.
        session.allowance -= double(written);
        session.sent += written;
    }
}

void BandwidthService::tick()
{
    const qint64 now = nowMs();
    const qint64 nowUs = clock.nsecsElapsed() / 1000;
    // A snapshot of the keys is used because endSession erases entries during the loop; each
    // socket is then looked up again in case it is already gone.
    const QList<QTcpSocket*> sockets = sessions.keys();
    for (QTcpSocket* socket : sockets) {
        auto it = sessions.find(socket);
        if (it == sessions.end())
            continue;
        Session& session = *it;
        if (!session.granted) {
            if (now - session.acceptedMs > config.requestTimeoutMs)
                endSession(socket, session.closing ? "refused" : "no request in time");
            continue;
        }
        const qint64 ran = now - session.grantedMs;
        // With 30 s and a 5000 ms grace, a session ends 35,000 ms after its grant whatever the
        // client does.
        if (ran > qint64(config.durationS) * 1000 + config.graceMs) {
            endSession(socket, "duration and grace over");
            continue;
        }
        // A closing session gets no further data but stays until it disconnects or its deadline
        // passes.
        if (session.closing)
            continue;
        // Only downstream-only sessions qualify; one with any granted upstream rate always runs to
        // its duration.
        if (config.closeDownstreamAfterMs > 0 && session.upstreamRate == 0 && session.downstreamRate > 0 &&
            ran >= config.closeDownstreamAfterMs) {
            qInfo().noquote()
                << QStringLiteral("bandwidth session %1: closing early at %2 ms").arg(session.id).arg(now);
            session.closing = true;
            socket->disconnectFromHost();
            continue;
        }
        // Data is pushed until the client closes: it ends the phase on its own clock, which
        // started after this one.
        if (session.downstreamRate > 0)
            push(socket, session, nowUs);
    }
}
