#include "core/testcatalogue.h"

namespace TestCatalogue {

const QVector<TestType>& types()
{
    static const QVector<TestType> table = {
        {WireCode::Traceroute, "Traceroute", "traceroute", 2, false},
        {WireCode::NetInfo, "Network Information", "netinfo", 0, false},
        {WireCode::ICMPPing, "ICMP Ping", "icmpping", 1, true},
        {WireCode::UDPPing, "UDP Ping", "udpping", 1, true},
        {WireCode::DNS, "DNS", "dns", 1, false},
        {WireCode::NatBindingTimeout, "NAT Binding Timeout", "natbindingtimeout", 0, true},
        {WireCode::NatBindingStress, "NAT Binding Stress", "natbindingstress", 6, true},
        {WireCode::SipAlg, "SIP ALG", "sipalg", 1, false},
        {WireCode::UDPStream, "UDP Stream", "udpstream", 3, true},
        {WireCode::Bandwidth, "Bandwidth", "bandwidth", 6, false},
        {WireCode::ReverseTraceroute, "Reverse Traceroute", "reversetraceroute", 2, false},
        {WireCode::TCP, "TCP", "tcp", 1, false},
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
    return t ? QString::fromLatin1(t->displayName) : QString();
}

QString resultKey(const QByteArray& wireCode)
{
    const TestType* t = find(wireCode);
    return t ? QString::fromLatin1(t->resultKey) : QString();
}

} // namespace TestCatalogue
