// The bandwidth server's 16-byte answer to a phase request, as the agent reads it.
#include "fuzz/fuzzsupport.h"
#include "nettests/bandwidth.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    QByteArray answer = in.take(BandwidthMessage::size);
    answer.append(QByteArray(BandwidthMessage::size - answer.size(), '\0'));
    const BandwidthGrant grant = Bandwidth::readAnswer(answer.constData());
    const BandwidthMessage message = BandwidthMessage::fromBytes(answer.constData());
    if (grant.accepted != (message.magic == BandwidthMessage::acceptMagic))
        __builtin_trap();
    // Whatever the server grants, the phase timer gets a length it can hold and the test's own
    // limit is never exceeded.
    if (grant.durationMs < 0 || grant.durationMs > Bandwidth::testTimeLimitMs)
        __builtin_trap();
    if (!grant.accepted && (grant.upstream || grant.durationMs != 0))
        __builtin_trap();
    // The message reads back as the same bytes.
    if (message.toBytes() != answer)
        __builtin_trap();
    return 0;
}
