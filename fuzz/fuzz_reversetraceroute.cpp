// What a reverse traceroute connection delivers: whatever the server sends before it closes.
#include "fuzz/fuzzsupport.h"
#include "nettests/reversetraceroute.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    ReverseTracerouteWire::Report report;
    const bool parsed = ReverseTracerouteWire::parseReport(bytes, &report);
    if (parsed != (size == size_t(ReverseTracerouteWire::reportSize)))
        __builtin_trap();
    if (!parsed)
        return 0;
    // Both addresses are IPv4, whatever the bytes; the result shows them as text.
    if (report.node.protocol() != QAbstractSocket::IPv4Protocol ||
        report.target.protocol() != QAbstractSocket::IPv4Protocol || report.node.toString().isEmpty() ||
        report.target.toString().isEmpty())
        __builtin_trap();
    return 0;
}
