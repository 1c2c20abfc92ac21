// What a UDP stream channel receives: a series of datagrams (each a length byte pair then its
// bytes), then the measures the result is made of.
#include "fuzz/fuzzsupport.h"
#include "nettests/udpstream.h"

#include <cmath>

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    UdpStreamInfo channel;
    qint64 receivedAtUs = 1765584000000000;
    for (int i = 0; i < 2000 && !in.atEnd(); ++i) {
        const QByteArray datagram = in.take(in.u16() % 512);
        receivedAtUs += qint64(in.byte()) * 1000;
        channel.takeDatagram(datagram.constData(), datagram.size(), receivedAtUs);
    }
    channel.isComplete();
    if (channel.downstreamReceived() > UdpStreamInfo::packetsPerChannel ||
        channel.upstreamReceivedClamped() < 0)
        __builtin_trap();
    channel.downstreamJitter();
    const double latency = channel.downstreamLatency();
    // A delay from a timestamp the receiver cannot believe never reaches the mean.
    if (std::isfinite(latency) && std::fabs(latency) > double(UdpStreamInfo::maxClockOffsetMs))
        __builtin_trap();
    channel.roundTripTime();
    return 0;
}
