// A request to ovra-reflector: the first byte picks the service (echo, nat, stream), the rest is
// the datagram; a stream packet's client timestamp then meets the reflector's clock.
#include "fuzz/fuzzsupport.h"
#include "servers/reflector/reflectorwire.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ReflectorWire;
    FuzzInput in(data, size);
    const uint8_t service = in.byte() % 3;
    const QByteArray datagram = in.rest();
    switch (service) {
    case 0:
        if ((checkEcho(datagram.size()) == nullptr) != (datagram.size() == echoSize))
            __builtin_trap();
        break;
    case 1: {
        NatRequest request;
        if (!parseNat(datagram.constData(), datagram.size(), 600, &request) && request.interval > 600)
            __builtin_trap();
        break;
    }
    default: {
        StreamRequest request;
        if (parseStream(datagram.constData(), datagram.size(), &request))
            break;
        qint64 delayMs = 0;
        for (qint64 now : {qint64(1765584000000), qint64(0), std::numeric_limits<qint64>::max(),
                           std::numeric_limits<qint64>::min()}) {
            if (oneWayDelayMs(now, request.clientTimestamp, &delayMs) &&
                (delayMs > maxClockOffsetMs || delayMs < -maxClockOffsetMs))
                __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
