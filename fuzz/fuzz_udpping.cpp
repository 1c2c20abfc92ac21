// A datagram arriving on the UDP ping socket.
#include "fuzz/fuzzsupport.h"
#include "nettests/udpping.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quint16 identifier = 0;
    quint32 sequence = 0;
    const bool ok =
        UDPPing::parseEcho(reinterpret_cast<const char*>(data), qint64(size), &identifier, &sequence);
    if (ok != (size == 6))
        __builtin_trap();
    return 0;
}
