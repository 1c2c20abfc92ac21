/*
 * Runs a multi-channel UDP stream test against a server. Each channel binds its own socket and
 * trades control packets with the server. It paces 1000 numbered 172-byte packets upstream at 20
 * ms steps, logs the server's downstream packets with their arrival times, and keeps the server's
 * report of what reached it. UdpStream owns the timers (1 ms send pacing, a 30 s overall limit, a
 * 50 ms completion poll) and the event handlers. UdpStreamInfo holds each channel's state and
 * derives jitter, latency and loss from it. Both ends of the test go through claimFinish and
 * return at once when it refuses, and the result merges the channels weighted by packets received.
 */
#include "nettests/udpstream.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <chrono>
#include <cmath>
#include <limits>

namespace {
// NaN stands for "no measurement": isComplete waits while upstreamJitter is NaN, and
// handleUDPStreamFinished drops any non-finite value from the result.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
} // namespace

// Each field is written at a fixed offset into a zero-filled 172-byte buffer, so bytes 6 to 29 and
// everything from 58 on stay zero. For example, sequence 5 gives bytes 2 and 3 as 05 00.
QByteArray StreamPacket::toBytes() const
{
    QByteArray bytes(size, '\0');
    uchar* p = reinterpret_cast<uchar*>(bytes.data());
    qToLittleEndian<quint16>(magic, p);
    qToLittleEndian<quint16>(sequence, p + 2);
    qToLittleEndian<quint16>(type, p + 4);
    qToLittleEndian<qint32>(upstreamReceived, p + 30);
    qToLittleEndian<quint32>(upstreamJitterUs, p + 34);
    qToLittleEndian<qint64>(clientTimestamp, p + 38);
    qToLittleEndian<qint64>(serverTimestamp, p + 46);
    qToLittleEndian<qint32>(upstreamLatencyUs, p + 54);
    return bytes;
}

// Reads the same offsets, up to byte 57, with no length check of its own; takeDatagram calls it
// only after the size matches StreamPacket::size.
StreamPacket StreamPacket::fromBytes(const char* data)
{
    const uchar* p = reinterpret_cast<const uchar*>(data);
    StreamPacket packet;
    packet.magic = qFromLittleEndian<quint16>(p);
    packet.sequence = qFromLittleEndian<quint16>(p + 2);
    packet.type = qFromLittleEndian<quint16>(p + 4);
    packet.upstreamReceived = qFromLittleEndian<qint32>(p + 30);
    packet.upstreamJitterUs = qFromLittleEndian<quint32>(p + 34);
    packet.clientTimestamp = qFromLittleEndian<qint64>(p + 38);
    packet.serverTimestamp = qFromLittleEndian<qint64>(p + 46);
    packet.upstreamLatencyUs = qFromLittleEndian<qint32>(p + 54);
    return packet;
}

// For example, later 1000 and earlier 400 give 600, which is within 1,800,000 ms, so the result is
// true. An offset beyond 30 minutes returns false and leaves *difference unchanged.
bool streamClockDifference(qint64 later, qint64 earlier, qint64* difference)
{
    const qint64 limit = UdpStreamInfo::maxClockOffsetMs;
    // Compared without subtracting first: both values may be anything a datagram can carry.
    if (earlier > 0 ? later < std::numeric_limits<qint64>::min() + earlier
                    : later > std::numeric_limits<qint64>::max() + earlier)
        return false;
    const qint64 d = later - earlier;
    if (d > limit || d < -limit)
        return false;
    *difference = d;
    return true;
}

// upstreamJitter and upstreamLatency start as NaN until a Report packet sets them. The socket's
// parent is the channel, and sendUDPControlPacket relies on that to find the channel.
UdpStreamInfo::UdpStreamInfo(QObject* parent)
    : QObject(parent), socket(new QUdpSocket(this)), upstreamJitter(notANumber), upstreamLatency(notANumber)
{
    connect(socket, &QUdpSocket::readyRead, this, &UdpStreamInfo::readyRead);
    connect(socket, &QUdpSocket::errorOccurred, this, &UdpStreamInfo::error);
}

void UdpStreamInfo::open(const QHostAddress& address, quint16 port)
{
    // Bound, not connected: a connected UDP socket takes an ICMP port-unreachable as a fatal error
    // (Qt resets it without a signal), so one refused packet while the server restarts would end
    // the channel's measurement. Unconnected, only the packets sent while the port was closed are lost.
    peerAddress = address;
    peerPort = port;
    const QHostAddress any = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QHostAddress(QHostAddress::AnyIPv6)
                                 : QHostAddress(QHostAddress::AnyIPv4);
    // Port 0 lets the system pick the local port. The result is always signalled queued, never
    // from inside open, so start has already connected both signals when they arrive.
    if (socket->bind(any, 0))
        QMetaObject::invokeMethod(this, &UdpStreamInfo::connected, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(
            this, [this, e = socket->error()] { emit error(e); }, Qt::QueuedConnection);
}

qint64 UdpStreamInfo::send(const QByteArray& datagram)
{
    return socket->writeDatagram(datagram, peerAddress, peerPort);
}

// Datagrams from any other address or port are read and dropped, one after another, until one from
// the peer turns up. A negative size from readDatagram is passed straight through.
qint64 UdpStreamInfo::receive(char* buffer, qint64 maxSize)
{
    while (socket->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 size = socket->readDatagram(buffer, maxSize, &from, &fromPort);
        if (size < 0)
            return size;
        // ConvertV4MappedToIPv4 lets an IPv4-mapped sender address match an IPv4 peer address.
        if (fromPort == peerPort && from.isEqual(peerAddress, QHostAddress::ConvertV4MappedToIPv4))
            return size;
    }
    return -2;
}

void UdpStreamInfo::logPacket(int seq, qlonglong clientReceivedTimestamp, qlonglong pktTimestamp)
{
    // The key is the 16-bit sequence, so a duplicated packet replaces the earlier entry, and
    // packetLog.size() counts distinct sequences.
    packetLog.insert(uint16_t(seq), qMakePair(qint64(pktTimestamp), qint64(clientReceivedTimestamp)));
}

// Uses the wall clock, not a monotonic one, because the result is compared with the server's
// timestamps.
qint64 UdpStreamInfo::nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool UdpStreamInfo::downstreamOver() const
{
    if (packetLog.size() >= packetsPerChannel)
        return true;
    if (!paceTimer.isValid() || highestSequence < 0)
        return false;
    // A datagram still unread may be the one the silence is waiting for (the loop was busy).
    if (socket->state() == QAbstractSocket::BoundState && socket->hasPendingDatagrams())
        return false;
    // The server paces its packets like the agent: the last one is due (packets after the highest
    // seen) x 20 ms after that one arrived. Measured from the latest arrival, a server that fell
    // behind still gets its full time.
    const qint64 remaining = qMax(0, packetsPerChannel - 1 - highestSequence);
    // For example, with highestSequence 995, remaining is 1000 - 1 - 995 = 4. The downstream is
    // over once 4 * 20 + 500 = 580 ms have passed since that packet arrived.
    return paceTimer.elapsed() - highestArrivalMs >= remaining * 20 + downstreamQuietMs;
}

bool UdpStreamInfo::isComplete() const
{
    // packetsSent > 999 means all 1000 packets went out. upstreamReceived != 0 needs a Report that
    // counted at least one packet.
    return packetsSent > 999 && !std::isnan(upstreamJitter) && upstreamReceived != 0 && downstreamOver();
}

int UdpStreamInfo::downstreamReceived() const
{
    // A server streaming more than its 1000 packets must not push the loss below zero.
    return qMin(packetLog.size(), packetsPerChannel);
}

int UdpStreamInfo::upstreamReceivedClamped() const
{
    return qBound(0, upstreamReceived, packetsPerChannel);
}

// Each step is the receive-time difference in ms divided by the sequence gap. QMap walks in
// sequence order, not arrival order. A running (Welford) mean and variance give the sample
// standard deviation. For example, packets 0, 1 and 3 arriving at 0, 20000 and 61000 µs give steps
// of 20 and 20.5, a mean of 20.25 and a result of about 0.354 ms. Fewer than three logged packets
// give NaN.
double UdpStreamInfo::downstreamJitter() const
{
    long long n = 0;
    double mean = 0.0;
    double m2 = 0.0;
    auto it = packetLog.constBegin();
    if (it == packetLog.constEnd())
        return notANumber;
    auto prev = it++;
    for (; it != packetLog.constEnd(); prev = it++) {
        const double d =
            double(it.value().second - prev.value().second) / 1000.0 / double(it.key() - prev.key());
        ++n;
        const double delta = d - mean;
        mean += delta / double(n);
        m2 += delta * (d - mean);
    }
    if (n < 2)
        return notANumber;
    return std::sqrt(m2 / double(n - 1));
}

// One-way delay is the client receive time minus the server stamp, averaged as a running mean over
// the packets that pass both clock-offset checks. NaN means no packet was usable.
double UdpStreamInfo::downstreamLatency() const
{
    if (packetLog.isEmpty())
        return notANumber;
    long long n = 0;
    double mean = 0.0;
    for (auto it = packetLog.constBegin(); it != packetLog.constEnd(); ++it) {
        const qint64 receivedUs = it.value().second;
        const qint64 stampMs = it.value().first;
        qint64 wholeMs = 0;
        if (!streamClockDifference(receivedUs / 1000, stampMs, &wholeMs))
            continue;
        // The server's stamp names the millisecond the packet left in; its middle is the unbiased
        // reading of the send time (whole milliseconds on both sides would read every sub-ms delay
        // as 0 or 1 ms, depending only on where in the millisecond both ends happen to send).
        const double delay = double(wholeMs) + double(receivedUs % 1000) / 1000.0 - 0.5;
        // For example, a packet received at 1,000,010,250 µs with stamp 1,000,000 ms gives wholeMs
        // 10 and a fraction of 0.25, so the delay is 9.75 ms.
        if (std::fabs(delay) > double(maxClockOffsetMs))
            continue;
        ++n;
        mean += (delay - mean) / double(n);
    }
    return n > 0 ? mean : notANumber;
}

double UdpStreamInfo::roundTripTime() const
{
    // A NaN in either direction fails both comparisons below and is returned as NaN. Small
    // negative sums come from offsets between the two clocks: down to -10 ms they count as 0, and
    // below that they are discarded.
    const double rtt = upstreamLatency + downstreamLatency();
    if (rtt < -10.0) {
        qWarning() << "Average latency measurement discarded because " << rtt << "ms is an invalid value.";
        return notANumber;
    }
    if (rtt < 0.0) {
        qWarning() << "Average latency measurement has been set to zero because " << rtt
                   << "ms is invalid, but within an acceptable tolerance window.";
        return 0.0;
    }
    return rtt;
}

bool UdpStreamInfo::takeDatagram(const char* data, qint64 size, qint64 receivedAtUs)
{
    if (size != StreamPacket::size) {
        qDebug() << "Error: Wrong size datagram received." << size;
        return false;
    }
    const StreamPacket packet = StreamPacket::fromBytes(data);
    if (packet.magic != StreamPacket::magicValue)
        return false;
    // Only a Control packet returns true, so that it is echoed back. Each Report overwrites the
    // previous figures. Packets of unknown type are logged and ignored.
    switch (packet.type) {
    case StreamPacket::Control:
        return true;
    case StreamPacket::Report:
        upstreamJitter = double(packet.upstreamJitterUs) / 1000.0;
        upstreamLatency = double(packet.upstreamLatencyUs) / 1000.0;
        upstreamReceived = packet.upstreamReceived;
        break;
    case StreamPacket::Stream:
        // The first downstream packet starts the pace timer. sendReadyPackets also needs this
        // timer, so no upstream packet leaves before the server's first stream packet arrives.
        if (!paceTimer.isValid())
            paceTimer.start();
        if (int(packet.sequence) > highestSequence) {
            highestSequence = packet.sequence;
            highestArrivalMs = paceTimer.elapsed();
        }
        logPacket(packet.sequence, receivedAtUs, packet.serverTimestamp);
        break;
    default:
        qDebug() << "UNKNOWN REPORT TYPE";
        break;
    }
    return false;
}

UdpStream::UdpStream(QUuid testCode, QHostAddress serverAddress, uint16_t identifier, int channelCount,
                     QObject* parent)
    : TestBase(parent), testCode(testCode), serverAddress(serverAddress), identifier(identifier),
      channelCount(channelCount), testTimer(new QTimer(this)), sendTimer(new QTimer(this)),
      completionTimer(new QTimer(this))
{
    // All three timers have this object as parent. sendTimer is a PreciseTimer at 1 ms, so the 20
    // ms steps are kept close.
    completionTimer->setInterval(completionCheckMs);
    connect(completionTimer, &QTimer::timeout, this, &UdpStream::queueFinishIfDone);
    testTimer->setSingleShot(true);
    testTimer->setInterval(30000);
    connect(testTimer, &QTimer::timeout, this, &UdpStream::handleUDPStreamFinished);
    sendTimer->setInterval(1);
    sendTimer->setTimerType(Qt::PreciseTimer);
    connect(sendTimer, &QTimer::timeout, this, &UdpStream::sendReadyPackets);
}

UdpStream::~UdpStream() = default;

bool UdpStream::start()
{
    // An out-of-range count fails before any socket is opened or any timer started.
    if (channelCount < 1 || channelCount > maxChannels) {
        qDebug() << "Maximum channels:" << maxChannels;
        return false;
    }
    for (int i = 0; i < channelCount; ++i) {
        auto channel = QSharedPointer<UdpStreamInfo>::create();
        connect(channel.data(), &UdpStreamInfo::connected, this, &UdpStream::handleConnected);
        connect(channel.data(), &UdpStreamInfo::error, this, &UdpStream::handleSocketError);
        channels.append(channel);
        channel->open(serverAddress, serverPort);
    }
    testTimer->start();
    completionTimer->start();
    return true;
}

void UdpStream::stopTest()
{
    // When claimFinish refuses, the test has already ended, and nothing is stopped or emitted a
    // second time.
    if (!claimFinish())
        return;
    testTimer->stop();
    sendTimer->stop();
    completionTimer->stop();
    for (const auto& channel : qAsConst(channels))
        channel->socket->abort();
    emit testFinished(testCode, identifier, QJsonObject(), false);
}

void UdpStream::handleConnected()
{
    auto* channel = qobject_cast<UdpStreamInfo*>(sender());
    if (!channel || isFinished())
        return;
    // UniqueConnection keeps a repeated connected signal from doubling the packet handler.
    connect(channel, &UdpStreamInfo::readyRead, this, &UdpStream::handleUDPStreamPacket,
            Qt::UniqueConnection);
    StreamPacket control;
    control.type = StreamPacket::Control;
    sendUDPControlPacket(control, channel->socket);
    // The one send timer serves every channel. Starting it again for a later channel restarts the
    // same timer.
    sendTimer->start();
}

void UdpStream::sendUDPControlPacket(StreamPacket p, QUdpSocket* pSock)
{
    const QByteArray bytes = p.toBytes();
    // The channel is found as the socket's parent. The QPointer stops the delayed sends once the
    // channel is destroyed or the test has finished.
    QPointer<UdpStreamInfo> channel(qobject_cast<UdpStreamInfo*>(pSock ? pSock->parent() : nullptr));
    // Three copies, 20 ms apart, so that a single lost datagram does not lose the control
    // exchange.
    for (int delay : {0, 20, 40}) {
        QTimer::singleShot(delay, this, [this, bytes, channel] {
            if (!channel || isFinished())
                return;
            if (channel->send(bytes) < 0)
                qDebug().noquote() << "Error: writeDatagram: " + channel->socket->errorString();
        });
    }
}

// Packet n is due at n * 20 ms on the channel's pace timer, and each call sends at most one packet
// per channel. For example, at 105 ms with packetsSent 5, 105 >= 100 sends sequence 5; sequence 6
// then waits for 120 ms.
void UdpStream::sendReadyPackets()
{
    if (isFinished())
        return;
    for (const auto& channel : qAsConst(channels)) {
        if (channel->paceTimer.isValid() && channel->packetsSent < UdpStreamInfo::packetsPerChannel &&
            channel->paceTimer.elapsed() >= qint64(channel->packetsSent) * 20)
            sendUDPStreamPacket(channel.data());
    }
}

void UdpStream::sendUDPStreamPacket(UdpStreamInfo* pStream)
{
    StreamPacket packet;
    // packetsSent never exceeds 1000, so the sequence fits in 16 bits.
    packet.sequence = quint16(pStream->packetsSent);
    pStream->packetsSent += 1;
    packet.type = StreamPacket::Stream;
    // Stamped last, just before the send: a stall between the two can only lengthen the one-way
    // delay the server measures from it, never shorten it below what the path takes.
    packet.clientTimestamp = QDateTime::currentMSecsSinceEpoch();
    if (pStream->send(packet.toBytes()) < 0)
        qDebug().noquote() << "Error: writeDatagram: " + pStream->socket->errorString();
}

void UdpStream::handleUDPStreamPacket()
{
    auto* channel = qobject_cast<UdpStreamInfo*>(sender());
    if (!channel || isFinished())
        return;
    // Stamped first: the time spent sending below belongs to no packet's delay.
    const qint64 receivedAtUs = UdpStreamInfo::nowUs();
    // The event loop may demote the 1 ms send timer below a steady stream of socket events; pacing
    // from here as well keeps the upstream on time (it sends only what the pace timer makes due).
    sendReadyPackets();
    char buffer[StreamPacket::size];
    const qint64 size = channel->receive(buffer, sizeof buffer);
    // -2 means only datagrams from other senders were waiting, and none of them is used.
    if (size == -2)
        return;
    if (size < 0) {
        if (!isFinished())
            qWarning() << "Error reading data from socket: " << channel->socket->error()
                       << channel->socket->errorString();
        return;
    }
    if (channel->takeDatagram(buffer, size, receivedAtUs))
        sendUDPControlPacket(StreamPacket::fromBytes(buffer), channel->socket);
    queueFinishIfDone();
}

void UdpStream::queueFinishIfDone()
{
    // finishQueued allows only one queued finish. The finish then runs from the event loop, after
    // the current handler has returned.
    if (finishQueued || isFinished() || !isUDPStreamFinished())
        return;
    finishQueued = true;
    completionTimer->stop();
    QMetaObject::invokeMethod(this, "handleUDPStreamFinished", Qt::QueuedConnection);
}

void UdpStream::handleSocketError(QAbstractSocket::SocketError error)
{
    auto* channel = qobject_cast<UdpStreamInfo*>(sender());
    qDebug() << "Socket Error " << error << (channel ? channel->socket->errorString() : QString());
    // A full send buffer costs one packet, which the loss figures already count.
    if (error == QAbstractSocket::TemporaryError)
        return;
    // Any other socket error ends the whole test at once with the figures gathered so far,
    // reported as a success.
    handleUDPStreamFinished();
}

bool UdpStream::isUDPStreamFinished()
{
    for (const auto& channel : qAsConst(channels)) {
        if (!channel->isComplete())
            return false;
    }
    // An empty channel list never counts as finished, so nothing ends before start has run.
    return !channels.isEmpty();
}

void UdpStream::fillStats(UDPStreamStats& stats)
{
    stats = UDPStreamStats();
    // The expected count is always channelCount * 1000 packets, so a channel that received nothing
    // counts all 1000 as lost.
    const double expected = double(channelCount) * UdpStreamInfo::packetsPerChannel;
    double downJitterSum = 0.0;
    double downLostSum = 0.0;
    double rttSum = 0.0;
    double upJitterSum = 0.0;
    double upLostSum = 0.0;
    long long totalDown = 0;
    long long totalUp = 0;
    for (const auto& channel : qAsConst(channels)) {
        const int dr = channel->downstreamReceived();
        const int ur = channel->upstreamReceivedClamped();
        // Jitter and round trip are weighted by packets received. For example, jitters of 2 ms
        // over 1000 packets and 4 ms over 500 give (2000 + 2000) / 1500 ≈ 2.67 ms. A channel whose
        // value is NaN while it received packets makes the sum NaN, and that figure is then left
        // out.
        downJitterSum += channel->downstreamJitter() * dr;
        downLostSum += UdpStreamInfo::packetsPerChannel - dr;
        rttSum += channel->roundTripTime() * (ur + dr);
        upJitterSum += channel->upstreamJitter * ur;
        upLostSum += UdpStreamInfo::packetsPerChannel - ur;
        totalDown += dr;
        totalUp += ur;
    }
    // Nothing measured in a direction is no measurement, not 0 ms: such values are left out.
    stats.rttAverage = notANumber;
    stats.downstreamJitter = notANumber;
    stats.upstreamJitter = notANumber;
    if (totalDown > 0 || totalUp > 0) {
        stats.rttAverage = rttSum / double(totalDown + totalUp);
        if (totalDown > 0)
            stats.downstreamJitter = downJitterSum / double(totalDown);
        if (totalUp > 0)
            stats.upstreamJitter = upJitterSum / double(totalUp);
    }
    // For example, two channels that lost 0 and 500 packets give 500 / 2000 = 0.25.
    stats.downstreamLoss = downLostSum / expected;
    stats.upstreamLoss = upLostSum / expected;
}

void UdpStream::handleUDPStreamFinished()
{
    if (!claimFinish())
        return;
    testTimer->stop();
    sendTimer->stop();
    completionTimer->stop();
    // The sockets are closed before the statistics are computed. fillStats reads only the stored
    // channel state, not the sockets.
    for (const auto& channel : qAsConst(channels))
        channel->socket->close();
    UDPStreamStats stats;
    fillStats(stats);
    QJsonObject data;
    // JSON cannot hold NaN or infinity, so a non-finite value leaves its key out instead of
    // writing a number.
    auto insertFinite = [&data](const char* key, double value) {
        if (std::isfinite(value))
            data.insert(QLatin1String(key), value);
    };
    data.insert(QStringLiteral("destination"), serverAddress.toString());
    data.insert(QStringLiteral("channel_count"), channelCount);
    insertFinite("downstream_jitter", stats.downstreamJitter);
    insertFinite("downstream_packet_loss_ratio", stats.downstreamLoss);
    insertFinite("upstream_jitter", stats.upstreamJitter);
    insertFinite("rtt_avg", stats.rttAverage);
    insertFinite("upstream_packet_loss_ratio", stats.upstreamLoss);
    qDebug().nospace() << "Downstream: jitter=" << stats.downstreamJitter
                       << "ms, packetLoss=" << stats.downstreamLoss * 100 << "%";
    qDebug().nospace() << "Upstream: jitter=" << stats.upstreamJitter
                       << "ms, packetLoss=" << stats.upstreamLoss * 100 << "%";
    qDebug().nospace() << "Average round trip time=" << stats.rttAverage << "ms";
    emit testFinished(testCode, identifier, data, true);
}
