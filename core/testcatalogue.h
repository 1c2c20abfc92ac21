#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Wire codes as the cloud sends them. The NAT binding stress code really has no G after BINDIN.
namespace WireCode {
inline constexpr const char* Traceroute = "TST_TRACEROUTE";
inline constexpr const char* NetInfo = "TST_NETINFO";
inline constexpr const char* ICMPPing = "TST_ICMPPING";
inline constexpr const char* UDPPing = "TST_UDPPING";
inline constexpr const char* DNS = "TST_DNS";
inline constexpr const char* NatBindingTimeout = "TST_NATBINDINGTIMEOUT";
inline constexpr const char* NatBindingStress = "TST_NATBINDINSTRESS";
inline constexpr const char* SipAlg = "TST_SIPALG";
inline constexpr const char* UDPStream = "TST_UDPSTREAM";
inline constexpr const char* Bandwidth = "TST_BANDWIDTH";
inline constexpr const char* ReverseTraceroute = "TST_REVERSETRACEROUTE";
inline constexpr const char* TCP = "TST_TCP";
} // namespace WireCode

struct TestType
{
    const char* wireCode;
    const char* displayName;
    const char* resultKey;
    int cost;
    // Its line in the status report.
    const char* statusLabel;
};

namespace TestCatalogue {
// The twelve types in catalogue order.
const QVector<TestType>& types();
// Exact, case-sensitive match; nullptr for a code outside the catalogue.
const TestType* find(const QByteArray& wireCode);
bool isKnown(const QByteArray& wireCode);
// 0 for a code outside the catalogue.
int testCost(const QByteArray& wireCode);
// Empty for a code outside the catalogue.
QString testDisplayName(const QByteArray& wireCode);
QString resultKey(const QByteArray& wireCode);
// Capacity: the costs of the running tests may add up to at most this.
inline constexpr int capacity = 6;
} // namespace TestCatalogue
