/*
 * Holds the fixed table of the twelve test types and looks them up by exact wire code with a
 * linear scan. The cost, display-name and result-key accessors all go through find and fall back
 * to 0 or an empty string for a code outside the table.
 */
#include "core/testcatalogue.h"

namespace TestCatalogue {

const QVector<TestType>& types()
{
    // Built once on first call and kept for the program's life, so the pointers find returns stay
    // valid. Bandwidth and NAT binding stress each cost 6, the whole capacity, so beside either
    // one only the cost-0 types (network information, NAT binding timeout) fit.
    static const QVector<TestType> table = {
        {WireCode::Traceroute, "Traceroute", "traceroute", 2, "Pending Traceroutes:"},
        {WireCode::NetInfo, "Network Information", "netinfo", 0, "Pending NetInfo:"},
        {WireCode::ICMPPing, "ICMP Ping", "icmpping", 1, "Pending ICMP Ping:"},
        {WireCode::UDPPing, "UDP Ping", "udpping", 1, "Pending UDP Ping:"},
        {WireCode::DNS, "DNS", "dns", 1, "Pending DNS:"},
        {WireCode::NatBindingTimeout, "NAT Binding Timeout", "natbindingtimeout", 0,
         "Pending NAT Binding Timeout:"},
        {WireCode::NatBindingStress, "NAT Binding Stress", "natbindingstress", 6,
         "Pending NAT Binding Stress:"},
        {WireCode::SipAlg, "SIP ALG", "sipalg", 1, "Pending SIP ALG:"},
        {WireCode::UDPStream, "UDP Stream", "udpstream", 3, "Pending UDP Stream:"},
        {WireCode::Bandwidth, "Bandwidth", "bandwidth", 6, "Pending Bandwidth:"},
        {WireCode::ReverseTraceroute, "Reverse Traceroute", "reversetraceroute", 2,
         "Pending Reverse Traceroutes:"},
        {WireCode::TCP, "TCP", "tcp", 1, "Pending TCP:"},
    };
    return table;
}

const TestType* find(const QByteArray& wireCode)
{
    for (const TestType& t : types()) {
        if (wireCode == t.wireCode)
            return &t;
    }
    return nullptr;
}

bool isKnown(const QByteArray& wireCode)
{
    return find(wireCode) != nullptr;
}

int testCost(const QByteArray& wireCode)
{
    const TestType* t = find(wireCode);
    return t ? t->cost : 0;
}

QString testDisplayName(const QByteArray& wireCode)
{
    const TestType* t = find(wireCode);
    // The table's strings are plain ASCII literals, read as Latin-1.
    return t ? QString::fromLatin1(t->displayName) : QString();
}

QString resultKey(const QByteArray& wireCode)
{
    const TestType* t = find(wireCode);
    return t ? QString::fromLatin1(t->resultKey) : QString();
}

} // namespace TestCatalogue
