/*
 * Measures TCP throughput against a bandwidth server in three phases run one after another: up,
 * down, then both at once, each over a fresh non-blocking connection. A phase connects, sends a
 * 16-byte request with that phase's rates, and gathers the 16-byte answer. Once the answer is
 * accepted, the read notifier is switched from the control handler to the data handler, data is
 * sent on a 20 ms timer if upstream was granted, and the phase ends when its timer fires or the
 * server closes. Byte totals and per-second rate samples go into one record per phase, and a 105 s
 * guard bounds the whole test.
 */
#include "nettests/bandwidth.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

// Writes the four fields at offsets 0, 4, 8 and 12 in big-endian order, the layout fromBytes reads
// back.
QByteArray BandwidthMessage::toBytes() const
{
    QByteArray bytes(size, '\0');
    uchar* p = reinterpret_cast<uchar*>(bytes.data());
    qToBigEndian<quint32>(magic, p);
    qToBigEndian<quint32>(upstreamRate, p + 4);
    qToBigEndian<quint32>(downstreamRate, p + 8);
    qToBigEndian<quint32>(duration, p + 12);
    return bytes;
}

BandwidthMessage BandwidthMessage::fromBytes(const char* data)
{
    // Reads 16 bytes from data, so the caller must supply at least BandwidthMessage::size bytes.
    const uchar* p = reinterpret_cast<const uchar*>(data);
    BandwidthMessage message;
    message.magic = qFromBigEndian<quint32>(p);
    message.upstreamRate = qFromBigEndian<quint32>(p + 4);
    message.downstreamRate = qFromBigEndian<quint32>(p + 8);
    message.duration = qFromBigEndian<quint32>(p + 12);
    return message;
}

const char* Bandwidth::sendBlock()
{
    // Filled once, on first use; only ever read afterwards.
    static const QByteArray block(sendBlockSize, '\xDD');
    return block.constData();
}

BandwidthGrant Bandwidth::readAnswer(const char* data)
{
    const BandwidthMessage reply = BandwidthMessage::fromBytes(data);
    BandwidthGrant grant;
    if (reply.magic != BandwidthMessage::acceptMagic)
        return grant;
    grant.accepted = true;
    // The guard ends the whole test anyway; the bound keeps a huge grant from overflowing the timer.
    grant.durationMs = std::min<qint64>(qint64(reply.duration) * 1000, testTimeLimitMs);
    // The answer's downstream rate is not read; only whether its upstream rate is non-zero
    // matters.
    grant.upstream = reply.upstreamRate != 0;
    return grant;
}

// The rate is clamped, so 500000 becomes 1000000 and 200000000 becomes 100000000. All three timers
// are children of the test.
Bandwidth::Bandwidth(QUuid testCode, QHostAddress serverAddress, int rate, QObject* parent, quint16 port)
    : TestBase(parent), testCode(testCode), serverAddress(serverAddress), port(port),
      bitsPerSecond(std::clamp(rate, minRate, maxRate)), testTimer(new QTimer(this)),
      sendTimer(new QTimer(this)), phaseTimer(new QTimer(this))
{
    testTimer->setSingleShot(true);
    testTimer->setInterval(testTimeLimitMs);
    connect(testTimer, &QTimer::timeout, this, &Bandwidth::handleBandwidthTimeout);
    sendTimer->setInterval(sendIntervalMs);
    // A precise timer keeps the ticks close to 20 ms, which the per-tick byte budget in
    // sendDataChunk assumes.
    sendTimer->setTimerType(Qt::PreciseTimer);
    connect(sendTimer, &QTimer::timeout, this, &Bandwidth::sendDataChunk);
    phaseTimer->setSingleShot(true);
    phaseTimer->setTimerType(Qt::PreciseTimer);
    connect(phaseTimer, &QTimer::timeout, this, &Bandwidth::handlePhaseFinished);
}

Bandwidth::~Bandwidth()
{
    closeSocket();
}

bool Bandwidth::start()
{
    // The guard runs from the start of the first phase across all three; when it fires, the test
    // ends with whatever was measured.
    testTimer->start();
    phase = BandwidthPhase::Up;
    clearCounters();
    connectToTestServer();
    return true;
}

void Bandwidth::stopTest()
{
    if (isFinished())
        return;
    endPhaseClock();
    closeSocket();
    handleBandwidthFinished(false);
}

void Bandwidth::clearCounters()
{
    // Only the since-sample counters are reset; the phase's totals live in its record.
    upstreamBytesSinceSample = 0;
    downstreamBytesSinceSample = 0;
}

void Bandwidth::closeSocket()
{
    // The notifiers go before the descriptor: the next phase's socket may get the same number.
    if (readNotifier) {
        // Disabled before the deferred delete so no more activations arrive. deleteLater also lets
        // a close triggered from the notifier's own signal run without deleting the sender under
        // it.
        readNotifier->setEnabled(false);
        readNotifier->deleteLater();
        readNotifier = nullptr;
    }
    if (writeNotifier) {
        writeNotifier->setEnabled(false);
        writeNotifier->deleteLater();
        writeNotifier = nullptr;
    }
    StreamSocket::close(socket);
    socket = StreamSocket::invalidHandle;
    // A partly received control answer belongs to the closed connection and must not be joined to
    // the next one.
    answer.clear();
}

void Bandwidth::endPhaseClock()
{
    auto it = phaseStatistics.find(phase);
    // Records only the first end of an accepted phase: phaseClock is valid only after acceptance,
    // and invalidating it makes later calls for the same phase do nothing. find adds no record for
    // a phase never accepted.
    if (it != phaseStatistics.end() && it->second.ranMs < 0 && phaseClock.isValid())
        it->second.ranMs = phaseClock.elapsed();
    phaseClock.invalidate();
}

void Bandwidth::runPhase(BandwidthPhase next)
{
    if (isFinished())
        return;
    clearCounters();
    phase = next;
    connectToTestServer();
}

void Bandwidth::connectToTestServer()
{
    if (isFinished())
        return;
    StreamSocket::Endpoint endpoint;
    QString message;
    // Setup failures call handleBandwidthFinished(true), which reports failure only if no earlier
    // phase was accepted. For example, a refused connection in the down phase still reports the up
    // phase's figures.
    if (!StreamSocket::resolveNumeric(serverAddress.toString(), port, &endpoint, &message)) {
        qDebug().noquote() << QStringLiteral("getaddrinfo: %1").arg(message);
        handleBandwidthFinished(true);
        return;
    }
    StreamSocket::Status status;
    socket = StreamSocket::open(endpoint, &status);
    if (socket == StreamSocket::invalidHandle) {
        qDebug().noquote() << QStringLiteral("socket: %1").arg(StreamSocket::describe(status));
        handleBandwidthFinished(true);
        return;
    }
    if (!StreamSocket::setNonBlocking(socket, &status)) {
        qDebug().noquote() << QStringLiteral("ioctlsocket=%1").arg(status.systemCode);
        closeSocket();
        handleBandwidthFinished(true);
        return;
    }
    // Asks for a send buffer of sendBlockSize bytes; if that fails, it is logged and the phase
    // goes on.
    if (!StreamSocket::setSendBufferSize(socket, sendBlockSize, &status))
        qDebug().noquote() << QStringLiteral("setsockopt: %1").arg(StreamSocket::describe(status));

    // readConnection holds the read handler so it can later be swapped for the data handler. The
    // write notifier signals that the non-blocking connect has completed, successfully or not.
    readNotifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    readConnection =
        connect(readNotifier, &QSocketNotifier::activated, this, [this] { handleControlData(int(socket)); });
    writeNotifier = new QSocketNotifier(socket, QSocketNotifier::Write, this);
    connect(writeNotifier, &QSocketNotifier::activated, this, [this] { handleConnected(int(socket)); });

    // On a non-blocking socket, connect normally reports a pending state. Only another error ends
    // the test here; otherwise the outcome arrives through the notifiers.
    status = StreamSocket::connect(socket, endpoint);
    if (status.error != StreamSocket::Error::None && !StreamSocket::isPending(status.error)) {
        qDebug().noquote() << QStringLiteral("connect: %1").arg(StreamSocket::describe(status));
        closeSocket();
        handleBandwidthFinished(true);
    }
}

void Bandwidth::handleConnected(int)
{
    if (isFinished() || !writeNotifier)
        return;
    // Disabled at once so this runs a single time per connection. handleControlData also reads
    // this state to tell whether the connection's outcome is still to be judged.
    writeNotifier->setEnabled(false);
    StreamSocket::Status pending;
    StreamSocket::Status status;
    if (!StreamSocket::pendingError(socket, &pending, &status) ||
        pending.error != StreamSocket::Error::None) {
        // The logged code is the failure of the query itself, if any; otherwise it is the
        // connection's pending error.
        const int code = status.systemCode != 0 ? status.systemCode : pending.systemCode;
        qDebug().noquote() << "Connection to" << serverAddress.toString() << "failed. (" << code << ")";
        closeSocket();
        handleBandwidthFinished(true);
        return;
    }
    BandwidthMessage request;
    request.magic = BandwidthMessage::requestMagic;
    // Up asks only to send, Down only to receive, Simultaneous both at the same rate. For example,
    // at 10000000 bps the Down request carries 0 and 10000000.
    request.upstreamRate = phase == BandwidthPhase::Down ? 0 : quint32(bitsPerSecond);
    request.downstreamRate = phase == BandwidthPhase::Up ? 0 : quint32(bitsPerSecond);
    request.duration = requestedDurationS;
    const QByteArray bytes = request.toBytes();
    if (StreamSocket::send(socket, bytes.constData(), bytes.size(), &status) < 0 &&
        status.error != StreamSocket::Error::NotSocket) {
        qDebug().noquote() << QStringLiteral("write: %1").arg(StreamSocket::describe(status));
        closeSocket();
        handleBandwidthFinished(true);
    }
}

void Bandwidth::handleControlData(int fd)
{
    if (isFinished() || !readNotifier)
        return;
    // A failed connection attempt makes the socket readable as well as writable: its outcome is
    // judged where the connection is, whichever notifier fires first.
    if (writeNotifier && writeNotifier->isEnabled()) {
        handleConnected(fd);
        return;
    }
    StreamSocket::Status status;
    if (StreamSocket::bytesAvailable(socket, &status) < 0) {
        qDebug().noquote() << QStringLiteral("ioctl: %1").arg(StreamSocket::describe(status));
        closeSocket();
        handleBandwidthFinished(true);
        return;
    }
    // The answer is gathered as it arrives rather than waited for in one piece: a server that
    // closes after part of it keeps the socket readable, and must end the test, not spin it.
    char buffer[BandwidthMessage::size];
    // Asks only for what the answer still lacks. For example, after 10 bytes it asks for at most
    // 6, so bytes that follow the answer are left for the data handler.
    const qint64 n = StreamSocket::receive(socket, buffer, BandwidthMessage::size - answer.size(), &status);
    if (n < 0) {
        if (status.error == StreamSocket::Error::Interrupted ||
            status.error == StreamSocket::Error::WouldBlock)
            return;
        qDebug().noquote() << QStringLiteral("recv: %1").arg(StreamSocket::describe(status));
        closeSocket();
        handleBandwidthFinished(true);
        return;
    }
    // The server closed before the full answer arrived. The test ends, counting as a failure
    // unless an earlier phase was accepted.
    if (n == 0) {
        closeSocket();
        handleBandwidthFinished(true);
        return;
    }
    answer.append(buffer, int(n));
    if (answer.size() < BandwidthMessage::size)
        return;
    const BandwidthGrant grant = readAnswer(answer.constData());
    answer.clear();
    if (!grant.accepted) {
        qDebug() << "Server rejected bandwidth request.";
        // A refusal fails the whole test, even when earlier phases were measured.
        handleBandwidthFinished(false);
        return;
    }

    // From here on, readable means measurement data, which handleBandwidthData consumes.
    disconnect(readConnection);
    readConnection = connect(readNotifier, &QSocketNotifier::activated, this,
                             [this] { handleBandwidthData(int(socket)); });
    if (receiveBuffer.isEmpty())
        receiveBuffer.resize(sendBlockSize);
    // Waking for every arriving segment would cost more than the measurement itself; a peer that
    // closes still wakes the reader at once. Where the system has no such mark, nothing is lost
    // but wake-ups.
    StreamSocket::setReceiveLowWater(socket, receiveLowWater, nullptr);
    const qint64 grantedMs = grant.durationMs;
    PhaseRecord& stats = record();
    stats.grantedMs = grantedMs;
    // Only the first accepted phase sets the reported duration; for example, a grant of 30000 ms
    // gives 30.
    if (!anyPhaseAccepted)
        reportedDurationS = int(grantedMs / 1000);
    anyPhaseAccepted = true;
    // The phase timer ends the phase when the grant runs out, and phaseClock measures from
    // acceptance. Both sample clocks start here, so the first sample covers the phase's first
    // second.
    phaseTimer->setInterval(int(grantedMs));
    phaseTimer->start();
    phaseClock.start();
    // Data is pushed only when the answer grants upstream; otherwise the phase only drains what
    // the server sends.
    if (grant.upstream)
        sendTimer->start();
    upstreamSampleClock.start();
    downstreamSampleClock.start();
}

void Bandwidth::takeSample(quint64 bytes, qint64 elapsedMs, quint32* minimum, quint32* maximum)
{
    // Bytes over the sampled time become bytes per second, capped at the quint32 maximum. For
    // example, 2600000 bytes over 1040 ms give 2500000. A non-positive time records nothing.
    const double t = double(elapsedMs) / 1000.0;
    if (t <= 0)
        return;
    const double perSecond = double(bytes) / t;
    const quint32 value = perSecond >= double(std::numeric_limits<quint32>::max())
                              ? std::numeric_limits<quint32>::max()
                              : quint32(perSecond);
    *minimum = std::min(*minimum, value);
    *maximum = std::max(*maximum, value);
}

void Bandwidth::sendDataChunk()
{
    if (isFinished() || socket == StreamSocket::invalidHandle)
        return;
    // Bytes per 20 ms tick. For example, 10000000 bps gives 1250000 bytes/s times 0.02, which is
    // 25000 bytes, sent as 10 chunks of 2500. 3000000 bps gives 7500 bytes, or 3 chunks. The
    // 1000000 floor gives a single chunk.
    const qint64 budget = qint64(double(bitsPerSecond / 8) * 0.02);
    PhaseRecord& stats = record();
    // The tick's chunks go in one system call, which takes them as that many sends one after the
    // other would, up to where the send buffer is full; a failed send just ends the tick.
    const int chunks = int((budget + chunkSize - 1) / chunkSize);
    StreamSocket::Status status;
    // Every chunk is read from the shared 0xDD block; only the bytes the call reports as sent are
    // counted.
    const qint64 sent = StreamSocket::sendRepeated(socket, sendBlock(), chunkSize, chunks, &status);
    if (sent > 0) {
        stats.upstreamBytes += sent;
        upstreamBytesSinceSample += quint64(sent);
    }
    // A sample is taken on the first tick at or after one second, and the rate is divided by the
    // real elapsed time, not by 1000 ms.
    const qint64 elapsed = upstreamSampleClock.elapsed();
    if (elapsed >= 1000) {
        takeSample(upstreamBytesSinceSample, elapsed, &stats.upstreamMin, &stats.upstreamMax);
        upstreamBytesSinceSample = 0;
        upstreamSampleClock.restart();
    }
}

void Bandwidth::handleBandwidthData(int)
{
    if (isFinished() || !readNotifier)
        return;
    StreamSocket::Status status;
    const qint64 n = StreamSocket::receive(socket, receiveBuffer.data(), receiveBuffer.size(), &status);
    // The server closing the data connection ends this phase normally and moves on to the next
    // one. An error, by contrast, ends the whole test.
    if (n == 0) {
        handlePhaseFinished();
        return;
    }
    if (n < 0) {
        if (status.error == StreamSocket::Error::Interrupted ||
            status.error == StreamSocket::Error::WouldBlock)
            return;
        qDebug().noquote() << QStringLiteral("recv: %1").arg(StreamSocket::describe(status));
        endPhaseClock();
        closeSocket();
        handleBandwidthFinished(true);
        return;
    }
    PhaseRecord& stats = record();
    stats.downstreamBytes += n;
    downstreamBytesSinceSample += quint64(n);
    const qint64 elapsed = downstreamSampleClock.elapsed();
    if (elapsed >= 1000) {
        takeSample(downstreamBytesSinceSample, elapsed, &stats.downstreamMin, &stats.downstreamMax);
        downstreamBytesSinceSample = 0;
        downstreamSampleClock.restart();
    }
}

void Bandwidth::handlePhaseFinished()
{
    if (isFinished())
        return;
    // Reached from the phase timer or from the server closing. The socket is closed before the
    // next phase opens its own connection.
    endPhaseClock();
    phaseTimer->stop();
    sendTimer->stop();
    closeSocket();
    // Phases run in the fixed order Up, Down, Simultaneous; after the last one, the test ends.
    switch (phase) {
    case BandwidthPhase::Up:
        runPhase(BandwidthPhase::Down);
        break;
    case BandwidthPhase::Down:
        runPhase(BandwidthPhase::Simultaneous);
        break;
    case BandwidthPhase::Simultaneous:
        handleBandwidthFinished(true);
        break;
    }
}

// Handles the 105 s guard. It records how long the current phase ran, so that phase's average
// covers only that time, then ends the test with what was measured.
void Bandwidth::handleBandwidthTimeout()
{
    if (isFinished())
        return;
    endPhaseClock();
    closeSocket();
    handleBandwidthFinished(true);
}

// A parameterless overload for connections that carry no success flag; it counts as success.
void Bandwidth::handleBandwidthFinished()
{
    handleBandwidthFinished(true);
}

void Bandwidth::handleBandwidthFinished(bool success)
{
    // claimFinish gates the ending; when it returns false, nothing is stopped or emitted.
    if (!claimFinish())
        return;
    endPhaseClock();
    testTimer->stop();
    phaseTimer->stop();
    sendTimer->stop();
    closeSocket();
    QJsonObject data;
    if (success) {
        // The result is built whenever the end counts as success, even when the flag then turns
        // false because no phase was accepted.
        data = buildResult();
        // Without a single accepted phase nothing was measured: the zeros are no result.
        success = anyPhaseAccepted;
    }
    emit testFinished(testCode, data, success);
    qDebug() << "Test Finished";
}

QJsonObject Bandwidth::buildResult() const
{
    QJsonObject result;
    result.insert(QStringLiteral("destination"), serverAddress.toString());
    result.insert(QStringLiteral("phase_duration"), reportedDurationS);

    // For example, 1250000 bytes/s gives 10.0.
    auto megabits = [](quint32 bytesPerSecond) {
        // 64 bits: above 536870911 bytes/s the product overflows 32 bits.
        return float(quint64(bytesPerSecond) * 8) / 1000000.0f;
    };
    auto insertDirection = [&](const QString& prefix, const PhaseRecord* stats, bool upstream) {
        const QString minKey = prefix + QStringLiteral("_bandwidth_min");
        const QString maxKey = prefix + QStringLiteral("_bandwidth_max");
        const QString avgKey = prefix + QStringLiteral("_bandwidth_avg");
        if (!stats) {
            result.insert(minKey, 0);
            result.insert(maxKey, 0);
            result.insert(avgKey, 0);
            return;
        }
        const quint32 minimum = upstream ? stats->upstreamMin : stats->downstreamMin;
        const quint32 maximum = upstream ? stats->upstreamMax : stats->downstreamMax;
        const qint64 bytes = upstream ? stats->upstreamBytes : stats->downstreamBytes;
        // A direction that never completed a one-second sample has no minimum to report.
        result.insert(minKey, minimum == 0xFFFFFFFF ? 0.0f : megabits(minimum));
        result.insert(maxKey, megabits(maximum));
        // Over the granted duration, or over the time the phase really ran when the server or the
        // guard ended it early.
        double seconds = double(stats->grantedMs / 1000);
        if (stats->ranMs >= 0 && stats->ranMs < stats->grantedMs)
            seconds = double(stats->ranMs) / 1000.0;
        result.insert(avgKey, seconds > 0 ? (double(bytes) * 8.0 / 1000000.0) / seconds : 0.0);
    };
    // Uses find rather than record(), so a phase never accepted yields null and reports zeros, and
    // this const method adds no entry.
    auto phaseRecord = [this](BandwidthPhase p) -> const PhaseRecord* {
        auto it = phaseStatistics.find(p);
        return it == phaseStatistics.end() ? nullptr : &it->second;
    };
    // The up phase reports only its upstream figures, the down phase only its downstream figures,
    // and the simultaneous phase both.
    insertDirection(QStringLiteral("up_upstream"), phaseRecord(BandwidthPhase::Up), true);
    insertDirection(QStringLiteral("down_downstream"), phaseRecord(BandwidthPhase::Down), false);
    insertDirection(QStringLiteral("simultaneous_upstream"), phaseRecord(BandwidthPhase::Simultaneous), true);
    insertDirection(QStringLiteral("simultaneous_downstream"), phaseRecord(BandwidthPhase::Simultaneous),
                    false);
    return result;
}
