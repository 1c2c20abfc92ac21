// A datagram to the reflector's SIP service: one byte picks the address families of the source
// and of the local address, two bytes each give their ports, the rest is the datagram. Each
// answer is then read as the agent reads it.
#include "fuzz/fuzzsupport.h"
#include "nettests/sipalg.h"
#include "servers/reflector/sipservice.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t families = in.byte();
    const quint16 sourcePort = in.u16();
    const quint16 localPort = in.u16();
    const QHostAddress source(families & 1 ? QStringLiteral("2001:db8::2") : QStringLiteral("198.18.1.2"));
    const QHostAddress local(families & 2 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
    const QByteArray datagram = in.rest();
    const SipAnswer answer = SipService::answer(datagram, source, sourcePort, local, localPort);
    // Either three answers or a reason for none; nothing is answered past the size bound.
    if ((answer.ignored == nullptr) != (answer.replies.size() == 3))
        __builtin_trap();
    if (answer.ignored == nullptr && datagram.size() > SipService::maxDatagram)
        __builtin_trap();
    if (answer.ignored)
        return 0;
    if (!answer.replies.at(0).startsWith("SIP/2.0 101 ") ||
        !answer.replies.at(1).startsWith("SIP/2.0 102 ") ||
        !answer.replies.at(2).startsWith("SIP/2.0 200 OK\r\n"))
        __builtin_trap();
    for (const QByteArray& reply : answer.replies)
        SipAlg::parseReply(reply, 0);
    return 0;
}
