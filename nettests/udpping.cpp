/*
 * Measures UDP round trips to an echo server. After start() binds an unconnected socket, the
 * interval timer sends probeCount 6-byte probes, each tracked by a UDPPingProbe that times its own
 * echo. Echoes are matched to probes by identifier and sequence. The run ends once every probe has
 * been sent and answered, when the timeout after the last send fires, or on a non-temporary socket
 * error. handleUDPPingFinished then runs once, turns the times into loss and min/avg/max/stddev
 * figures, and emits them.
 */
#include "nettests/udpping.h"

#include <QDebug>
#include <QTimer>
#include <QtEndian>

#include <cmath>
#include <cstdio>

namespace {
// Two bytes of identifier, then four bytes of sequence number, both little-endian.
constexpr int probeSize = 6;
} // namespace

UDPPingProbe::UDPPingProbe(uint16_t sequence, QObject* parent) : QObject(parent), seq(sequence)
{
}

void UDPPingProbe::start()
{
    timer.start();
    // Restarting clears any earlier answer, so the round trip is measured from this send.
    rttUs = -1;
}

void UDPPingProbe::markAnswered()
{
    // The first echo counts; a duplicate arriving later must not stretch the round trip.
    if (timer.isValid() && rttUs < 0)
        rttUs = timer.nsecsElapsed() / 1000;
}

UDPPing::UDPPing(QUuid testCode, QHostAddress serverAddress, quint16 serverPort, int probeCount,
                 int probeIntervalMs, uint16_t identifier, int timeoutMs, QObject* parent)
    : TestBase(parent), testCode(testCode), serverAddress(serverAddress), serverPort(serverPort),
      intervalTimer(new QTimer(this)), timeoutTimer(new QTimer(this)), probeCount(probeCount),
      probeInterval(probeIntervalMs), identifier(identifier)
{
    intervalTimer->setTimerType(Qt::PreciseTimer);
    intervalTimer->setInterval(probeInterval);
    timeoutTimer->setSingleShot(true);
    timeoutTimer->setInterval(timeoutMs);
    connect(intervalTimer, &QTimer::timeout, this, &UDPPing::sendUDPPingProbe);
    connect(timeoutTimer, &QTimer::timeout, this, &UDPPing::handleUDPPingFinished);
    connect(&socket, &QUdpSocket::readyRead, this, &UDPPing::handleNewData);
    connect(&socket, &QUdpSocket::errorOccurred, this, &UDPPing::handleSocketError);
}

UDPPing::~UDPPing() = default;

bool UDPPing::start()
{
    // The socket is bound, not connected: the kernel reports an ICMP port-unreachable only to a
    // connected UDP socket, and Qt then resets that socket without a signal, so a server restarting
    // for a moment (or coming up late) would turn every later probe into loss. Unconnected, the
    // probes sent while the port was closed are lost and the rest still count.
    const QHostAddress any = serverAddress.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QHostAddress(QHostAddress::AnyIPv6)
                                 : QHostAddress(QHostAddress::AnyIPv4);
    // Binding to port 0 of the server's address family lets the system pick the local port.
    // Success and failure are both delivered queued, after start() has returned.
    if (socket.bind(any, 0))
        QMetaObject::invokeMethod(this, &UDPPing::handleConnected, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(
            this, [this, error = socket.error()] { handleSocketError(error); }, Qt::QueuedConnection);
    return true;
}

void UDPPing::stopTest()
{
    if (!claimFinish())
        return;
    intervalTimer->stop();
    timeoutTimer->stop();
    socket.abort();
    emit testFinished(testCode, identifier, QJsonObject(), false);
}

void UDPPing::handleConnected()
{
    if (isFinished())
        return;
    probes.clear();
    // The first probe goes out one interval after this, not at once. With 3 probes every 200 ms
    // they leave at 200, 400 and 600 ms, and the timeout starts after the third.
    intervalTimer->start();
}

void UDPPing::sendUDPPingProbe()
{
    if (isFinished())
        return;
    // The sequence is the probe's index in probes, which is how an echo finds its probe later.
    const int sequence = probes.size();
    auto probe = QSharedPointer<UDPPingProbe>::create(uint16_t(sequence));
    uchar datagram[probeSize];
    qToLittleEndian<quint16>(identifier, datagram);
    qToLittleEndian<quint32>(quint32(sequence), datagram + 2);
    probes.append(probe);
    // The clock starts just before the write. The probe is kept even if the write fails, and then
    // counts as lost.
    probe->start();
    if (socket.writeDatagram(reinterpret_cast<const char*>(datagram), probeSize, serverAddress, serverPort) <
        0)
        qDebug().noquote()
            << QStringLiteral("Error: sending udp probe [%1, %2] ").arg(identifier).arg(sequence) +
                   socket.errorString();
    // After the last probe no more are sent, and the single-shot timeout bounds the wait for the
    // remaining echoes.
    if (probes.size() >= probeCount) {
        intervalTimer->stop();
        timeoutTimer->start();
    }
}

void UDPPing::handleNewData()
{
    if (isFinished())
        return;
    // The buffer is larger than a probe, so a longer datagram reads as the wrong size instead of
    // being cut to six bytes that might match.
    char buffer[12];
    while (socket.hasPendingDatagrams()) {
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 size = socket.readDatagram(buffer, sizeof buffer, &from, &fromPort);
        if (size <= 0)
            return;
        // Only the server's answers count, as they would on a connected socket.
        if (fromPort != serverPort || !from.isEqual(serverAddress, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        quint16 ident = 0;
        quint32 sequence = 0;
        if (!parseEcho(buffer, size, &ident, &sequence)) {
            qDebug() << "Error: Wrong size datagram received.";
            return;
        }
        if (ident != identifier) {
            qDebug() << "Received wrong identifier";
            continue;
        }
        for (const auto& probe : qAsConst(probes)) {
            if (quint32(probe->sequence()) != sequence)
                continue;
            probe->markAnswered();
            // The finish is queued only when every probe has been sent and answered, so the last
            // echo ends the run without waiting for the timeout.
            if (probes.size() >= probeCount && isUDPPingFinished()) {
                QMetaObject::invokeMethod(this, "handleUDPPingFinished", Qt::QueuedConnection);
                return;
            }
        }
    }
}

bool UDPPing::parseEcho(const char* data, qint64 size, quint16* identifier, quint32* sequence)
{
    // Only an exact six-byte datagram is an echo. Both fields are read little-endian, as
    // sendUDPPingProbe wrote them.
    if (size != probeSize)
        return false;
    *identifier = qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(data));
    *sequence = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(data + 2));
    return true;
}

void UDPPing::handleSocketError(QAbstractSocket::SocketError error)
{
    qDebug() << "Socket Error " << error;
    // A full send buffer loses that one probe; it is no reason to end the run.
    if (error == QAbstractSocket::TemporaryError)
        return;
    // Every other error, including a failed bind, ends the run. claimFinish in the handler keeps a
    // second error from finishing twice.
    handleUDPPingFinished();
}

bool UDPPing::isUDPPingFinished()
{
    if (probes.size() < probeCount)
        return false;
    for (const auto& probe : qAsConst(probes)) {
        if (probe->roundTripTimeUs() < 0)
            return false;
    }
    return true;
}

QVector<qint64> UDPPing::roundTripTimesUs() const
{
    QVector<qint64> out;
    out.reserve(probes.size());
    for (const auto& probe : probes)
        out.append(probe->roundTripTimeUs());
    return out;
}

UDPPingStats UDPPing::statistics(const QVector<qint64>& roundTripTimesUs)
{
    UDPPingStats stats;
    // Welford's running mean and sum of squares over the microsecond times, in double precision.
    double mean = 0.0;
    double m2 = 0.0;
    qint64 minUs = 0;
    qint64 maxUs = 0;
    int n = 0;
    // A lost probe (negative time) is only counted; every other time updates the mean, m2, minimum
    // and maximum. With 1000 and 3000 us, the mean goes 1000 then 2000 and m2 goes 0 then 2000 *
    // 1000 = 2000000. The stddev is then sqrt(2000000 / 1) / 1000 ≈ 1.414 ms and the average 2.0
    // ms.
    for (const qint64 x : roundTripTimesUs) {
        if (x < 0) {
            stats.lost += 1;
            continue;
        }
        ++n;
        const double delta = double(x) - mean;
        mean += delta / double(n);
        m2 += delta * (double(x) - mean);
        if (n == 1 || x < minUs)
            minUs = x;
        if (n == 1 || x > maxUs)
            maxUs = x;
    }
    if (n == 0) {
        stats.minimum = 0;
        stats.maximum = 0;
        return stats;
    }
    // Rounds to the nearest whole millisecond and clamps into the qint32 range: 1499 us gives 1 ms
    // and 1500 us gives 2 ms.
    auto wholeMs = [](qint64 us) { return qint32(qBound<qint64>(0, (us + 500) / 1000, 2147483647)); };
    stats.minimum = wholeMs(minUs);
    stats.maximum = wholeMs(maxUs);
    stats.average = mean / 1000.0;
    // The sample standard deviation divides by n - 1, so it needs at least two answered probes.
    if (n > 1)
        stats.stddev = std::sqrt(m2 / double(n - 1)) / 1000.0;
    return stats;
}

void UDPPing::handleUDPPingFinished()
{
    if (!claimFinish())
        return;
    intervalTimer->stop();
    // The socket may never have been bound when a bind failure ends the run.
    if (socket.isValid())
        socket.close();
    timeoutTimer->stop();

    for (const auto& probe : qAsConst(probes)) {
        if (probe->roundTripTimeUs() < 0)
            qDebug() << " Lost packet, sequence: " << probe->sequence() << " for: " << serverAddress;
    }
    const UDPPingStats stats = statistics(roundTripTimesUs());
    // Every probe in the list was attempted, so received is sent minus lost. For example, 10 sent
    // with 2 lost gives 8 received and a loss ratio of 0.2.
    const int sent = probes.size();
    // Nothing sent (the socket failed first): report total loss rather than dividing zero by zero.
    const double lossRatio = sent > 0 ? double(stats.lost) / double(sent) : 1.0;
    QJsonObject result;
    result.insert(QStringLiteral("destination"), serverAddress.toString());
    result.insert(QStringLiteral("port"), serverPort);
    result.insert(QStringLiteral("transmitted_count"), sent);
    result.insert(QStringLiteral("received_count"), sent - stats.lost);
    result.insert(QStringLiteral("loss_ratio"), lossRatio);
    result.insert(QStringLiteral("rtt_min"), stats.minimum);
    result.insert(QStringLiteral("rtt_avg"), stats.average);
    result.insert(QStringLiteral("rtt_max"), stats.maximum);
    result.insert(QStringLiteral("rtt_stddev"), stats.stddev);

    // %g drops trailing zeros: 20.0 prints as 20 and 1.4142136 as 1.41421.
    auto g = [](double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", v);
        return QString::fromLatin1(text);
    };
    qDebug().noquote() << QStringLiteral("--- %1:%2 ping statistics ---\n%3 packets transmitted, %4 packets "
                                         "received, %5 packet loss\nround-trip min/avg/max/stddev = "
                                         "%6/%7/%8/%9 ms")
                              .arg(serverAddress.toString())
                              .arg(serverPort)
                              .arg(sent)
                              .arg(sent - stats.lost)
                              .arg(g(lossRatio * 100.0))
                              .arg(stats.minimum)
                              .arg(g(stats.average))
                              .arg(stats.maximum)
                              .arg(g(stats.stddev));
    emit testFinished(testCode, identifier, result, true);
}
