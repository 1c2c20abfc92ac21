#pragma once

#include <QHostAddress>
#include <QString>

// What the routing table says about reaching one destination.
namespace Route {

// Numbering of the forward type as the IP helper reports it.
inline constexpr quint32 forwardTypeDirect = 3;
inline constexpr quint32 forwardTypeIndirect = 4;

struct BestRoute
{
    QHostAddress nextHop;    // the router for an indirect route; the destination itself when on-link
    bool indirect = false;   // traffic leaves through a router
    quint32 forwardType = 0; // forwardTypeDirect or forwardTypeIndirect
    QString interfaceName;   // outgoing interface, empty when unknown
    QHostAddress source;     // preferred local address, null when the table names none
};

// Looks up the route the system would use now. Returns 0 and fills route, or a non-zero system
// error code (for example when the destination is unreachable).
long bestRoute(const QHostAddress& destination, BestRoute* route);

} // namespace Route
