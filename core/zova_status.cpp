#include "core/zova.h"

#include <QDebug>

namespace {
// Counts run identifiers: a run with several 16-bit identifiers counts once.
template <typename Table> int runCount(const Table& table)
{
    return table.size();
}
} // namespace

void Zova::printStatusReport()
{
    qDebug() << "***********************";
    qDebug() << "Status Report";
    qDebug() << "Scheduled Tests:" << scheduledCommands.size();
    qDebug() << "Waiting Tests:" << waitingRequests.size();
    qDebug() << "Running Tests:" << runningRequests.size();
    qDebug() << "Running Tests Cost:" << runningTestsCost(0);
    qDebug() << "Pending Traceroutes:" << (tracerouteService ? tracerouteService->pendingCount() : 0);
    qDebug() << "Pending NetInfo:" << runCount(netInfoTests);
    qDebug() << "Pending ICMP Ping:" << (icmpPingService ? icmpPingService->pendingCount() : 0);
    qDebug() << "Pending UDP Ping:" << runCount(udpPingTests);
    qDebug() << "Pending DNS:" << runCount(dnsTests);
    qDebug() << "Pending NAT Binding Timeout:" << runCount(natBindingTimeoutTests);
    qDebug() << "Pending NAT Binding Stress:" << runCount(natBindingStressTests);
    qDebug() << "Pending SIP ALG:" << runCount(sipAlgTests);
    qDebug() << "Pending UDP Stream:" << runCount(udpStreamTests);
    qDebug() << "Pending Bandwidth:" << runCount(bandwidthTests);
    qDebug() << "Pending Reverse Traceroutes:" << runCount(reverseTracerouteTests);
    qDebug() << "Pending TCP:" << runCount(tcpTests);
}
