// The test destinations list from the cloud, and the periodic and in-depth test sets made from it.
#include "core/zova.h"
#include "fuzz/fuzzsupport.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const qint64 nowMs = qint64(in.u16()) * 1000;
    QList<Zova::TestDestination> destinations;
    const QString refusal = Zova::parseTestDestinations(in.rest(), &destinations);
    if (!refusal.isEmpty() && !destinations.isEmpty())
        __builtin_trap(); // a refused list leaves nothing behind
    Zova::periodicTestSet(destinations);
    Zova::inDepthTestSet(destinations, nowMs, nowMs + 1);
    return 0;
}
