/*
 * Asks the kernel over a netlink routing socket which route it would use now to reach one
 * destination. bestRoute packs the destination into a single RTM_GETROUTE request, sends it, and
 * reads replies until one carrying the request's sequence number is either an error or a route.
 * That route's attributes fill a BestRoute, with the destination as next hop when no gateway is
 * named. Fd closes the socket on every return path, and addressFrom turns attribute bytes into a
 * QHostAddress.
 */
#include "platform/route.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Owns one descriptor and closes it when the scope ends, so each early return in bestRoute still
// releases the netlink socket; copying is deleted so only one owner ever closes it.
class Fd
{
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Reads address bytes in network order: IPv4 needs at least 4 bytes, converted to host order; IPv6
// needs 16 bytes taken as they are. A wrong family or a short payload gives a null address, which
// the RTA_GATEWAY case treats as no gateway.
QHostAddress addressFrom(int family, const void* data, size_t length)
{
    if (family == AF_INET && length >= 4) {
        quint32 value;
        std::memcpy(&value, data, 4);
        return QHostAddress(ntohl(value));
    }
    if (family == AF_INET6 && length >= 16)
        return QHostAddress(static_cast<const quint8*>(data));
    return {};
}

} // namespace

namespace Route {

long bestRoute(const QHostAddress& destination, BestRoute* route)
{
    int family;
    unsigned char raw[16];
    size_t rawLength;
    if (destination.protocol() == QAbstractSocket::IPv4Protocol) {
        family = AF_INET;
        const quint32 value = htonl(destination.toIPv4Address());
        std::memcpy(raw, &value, 4);
        rawLength = 4;
    } else if (destination.protocol() == QAbstractSocket::IPv6Protocol) {
        family = AF_INET6;
        const Q_IPV6ADDR value = destination.toIPv6Address();
        std::memcpy(raw, value.c, 16);
        rawLength = 16;
    } else {
        return EAFNOSUPPORT;
    }

    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0)
        return errno;
    // The kernel answers at once; the bound only guards against a wedged socket.
    timeval timeout{2, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Header, route message and room for one RTA_DST attribute; 64 bytes holds a 16-byte IPv6
    // address with its attribute header and alignment.
    struct
    {
        nlmsghdr header;
        rtmsg message;
        char attributes[64];
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = static_cast<unsigned char>(family);
    // A full-length prefix, 32 or 128 bits, asks for the route to this single address.
    request.message.rtm_dst_len = static_cast<unsigned char>(rawLength * 8);
    // The attribute starts at the aligned end of header plus rtmsg; nlmsg_len is then grown by the
    // aligned attribute length so the kernel reads it.
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(rawLength));
    std::memcpy(RTA_DATA(attribute), raw, rawLength);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return errno;

    // Up to eight reads of 16 KiB each; when none of them holds a reply matching the request, the
    // result is EPROTO.
    QByteArray buffer(16384, Qt::Uninitialized);
    for (int reads = 0; reads < 8; ++reads) {
        const ssize_t received = ::recv(sock.get(), buffer.data(), static_cast<size_t>(buffer.size()), 0);
        if (received < 0)
            return errno;
        int remaining = static_cast<int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            // Messages with another sequence number belong to no request of this call and are
            // skipped.
            if (header->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // An acknowledgement with error 0 but no route counts as no route; otherwise the
                // kernel's negative errno is returned as a positive code.
                return error->error == 0 ? ENOENT : -error->error;
            }
            if (header->nlmsg_type != RTM_NEWROUTE)
                continue;
            const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
            BestRoute found;
            // RTM_PAYLOAD gives the bytes after rtmsg, which RTA_OK and RTA_NEXT count down while
            // walking the attributes.
            int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
            for (auto* item = RTM_RTA(message); RTA_OK(item, attributesLength);
                 item = RTA_NEXT(item, attributesLength)) {
                const size_t length = RTA_PAYLOAD(item);
                switch (item->rta_type) {
                case RTA_GATEWAY:
                    found.nextHop = addressFrom(family, RTA_DATA(item), length);
                    // The route is indirect only when the gateway bytes decode to a real address.
                    found.indirect = !found.nextHop.isNull();
                    break;
                case RTA_PREFSRC:
                    found.source = addressFrom(family, RTA_DATA(item), length);
                    break;
                case RTA_OIF:
                    if (length >= sizeof(int)) {
                        int index;
                        std::memcpy(&index, RTA_DATA(item), sizeof index);
                        char name[IF_NAMESIZE] = {};
                        // When the index names no interface, if_indextoname fails and
                        // interfaceName stays empty.
                        if (::if_indextoname(static_cast<unsigned>(index), name))
                            found.interfaceName = QString::fromLocal8Bit(name);
                    }
                    break;
                default:
                    break;
                }
            }
            // Unreachable, blackhole and prohibit routes arrive as answers rather than errors, so
            // they are turned into ENETUNREACH here.
            if (message->rtm_type == RTN_UNREACHABLE || message->rtm_type == RTN_BLACKHOLE ||
                message->rtm_type == RTN_PROHIBIT)
                return ENETUNREACH;
            // On-link: the destination is its own next hop.
            if (!found.indirect)
                found.nextHop = destination;
            found.forwardType = found.indirect ? forwardTypeIndirect : forwardTypeDirect;
            *route = found;
            return 0;
        }
    }
    return EPROTO;
}

} // namespace Route
