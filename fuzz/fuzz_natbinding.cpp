// A datagram arriving on a NAT binding test's socket.
#include "fuzz/fuzzsupport.h"
#include "nettests/natbindingpacket.h"

// Fixed for every run: check compares each datagram with this test code and identifier 7.
OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QUuid testCode(QStringLiteral("{6f1c2a52-8a35-4d7e-9b0c-2f4e5d6a7b8c}"));
    NatBindingPacket::Fields fields{};
    const auto verdict =
        NatBindingPacket::check(reinterpret_cast<const char*>(data), qint64(size), testCode, 7, fields);
    // A datagram judged Ours must report the magic, this code and 7 in fields; any other verdict
    // is accepted as it is.
    if (verdict == NatBindingPacket::Verdict::Ours &&
        (fields.magic != NatBindingPacket::magic || fields.testCode != testCode || fields.identifier != 7))
        __builtin_trap();
    return 0;
}
