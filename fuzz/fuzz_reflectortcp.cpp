// A request to one of the reflector's TCP services. The first byte picks the service: even for
// bandwidth (then one byte of limits: sessions running, whether upstream is granted, the rate
// cap's step), odd for reverse traceroute; the rest is what the connection sends first.
#include "fuzz/fuzzsupport.h"
#include "servers/reflector/bandwidthservice.h"
#include "servers/reflector/revtraceservice.h"

#include <QtEndian>

OVRA_FUZZ_INIT()

namespace {
void bandwidth(FuzzInput& in)
{
    const uint8_t limits = in.byte();
    BandwidthConfig config;
    config.grantUpstream = limits & 1;
    config.maxRate = quint32(1 + (limits >> 4)) * 250000000u; // up to 4 Gbit/s
    const int running = (limits >> 1) & 7;
    config.maxSessions = 4;
    const QByteArray request = in.take(BandwidthService::messageSize);
    const BandwidthService::Verdict verdict = BandwidthService::judge(request, config, running);
    if (!verdict.refusal.isEmpty()) {
        if (verdict.upstreamRate != 0 || verdict.downstreamRate != 0)
            __builtin_trap();
        return;
    }
    // A grant is a whole request with the magic, within every limit.
    const auto* p = reinterpret_cast<const uchar*>(request.constData());
    if (request.size() != BandwidthService::messageSize ||
        qFromBigEndian<quint32>(p) != BandwidthService::requestMagic || running >= config.maxSessions ||
        verdict.upstreamRate > config.maxRate || verdict.downstreamRate > config.maxRate ||
        (!config.grantUpstream && verdict.upstreamRate != 0))
        __builtin_trap();
}

void revtrace(FuzzInput& in)
{
    const QByteArray request = in.take(7);
    const int depth = RevtraceService::requestedDepth(request);
    if (depth < 0 || depth > RevtraceService::maximumDepth)
        __builtin_trap();
    if (depth != 0 && (request.size() != 7 || request.at(0) != 0x33 || request.at(1) != 0x33 ||
                       uint8_t(request.at(2)) != depth))
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    if (in.byte() % 2 == 0)
        bandwidth(in);
    else
        revtrace(in);
    return 0;
}
