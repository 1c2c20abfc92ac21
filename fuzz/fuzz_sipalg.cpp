// A datagram the SIP ALG test receives from the server (101, 102 or 200 OK): four bytes of the
// branch number our INVITE carried (little-endian), then the datagram.
#include "fuzz/fuzzsupport.h"
#include "nettests/sipalg.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint branch = uint(in.u16()) | (uint(in.u16()) << 16);
    const QByteArray datagram = in.rest();
    const SipReply reply = SipAlg::parseReply(datagram, branch);
    // A 200 OK is kept exactly as it arrived, and only a 200 OK counts as one.
    if (reply.kind == SipReply::Kind::ArrivedOk &&
        (!datagram.startsWith("SIP/2.0 200 OK") || reply.text != QString::fromLatin1(datagram)))
        __builtin_trap();
    if (reply.kind == SipReply::Kind::ReceivedInvite && !datagram.startsWith("SIP/2.0 101"))
        __builtin_trap();
    if (reply.kind == SipReply::Kind::SentOk && !datagram.startsWith("SIP/2.0 102"))
        __builtin_trap();
    return 0;
}
