/*
 * Creates the traceroute and ping services with the same echo method, both parented to parent, and
 * returns both pointers.
 */
#include "icmp/servicefactory.h"

#include "icmp/icmpping.h"
#include "icmp/traceroute.h"

namespace ICMP {

ServiceFactory::Services ServiceFactory::createServices(QObject* parent, Platform::IcmpEcho::Method method)
{
    Services services;
    services.traceroute = new Traceroute::WinAPIService(parent, method);
    services.ping = new ICMPPing::WinAPIService(parent, method);
    return services;
}

} // namespace ICMP
