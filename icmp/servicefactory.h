#pragma once

#include "icmp/icmpservices.h"
#include "platform/icmpecho.h"

class QObject;

namespace ICMP {

// Builds the two ICMP services the controller owns, both children of parent.
class ServiceFactory
{
public:
    struct Services
    {
        Traceroute::IService* traceroute = nullptr;
        ICMPPing::IService* ping = nullptr;
    };

    static Services createServices(QObject* parent,
                                   Platform::IcmpEcho::Method method = Platform::IcmpEcho::Method::Automatic);
};

} // namespace ICMP
