#pragma once

#include <QHostAddress>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>

class QObject;

namespace Platform {

// One blocking ICMP echo with a given TTL and timeout, answered by the destination (echo reply) or by
// a router on the way (time exceeded, unreachable). An object is the shared resource behind many
// echoes (the Windows ICMP handle; on Linux the socket kind that works here): open one per service and
// call echo() from as many threads at once as needed. No echo ever takes the answer to another.
class IcmpEcho
{
public:
    // Linux: an ICMP datagram socket needs the process's group in net.ipv4.ping_group_range, a raw
    // socket needs CAP_NET_RAW. Automatic prefers the datagram socket. Other systems ignore it.
    enum class Method { Automatic, Datagram, Raw };

    enum class Status {
        EchoReply,    // the destination answered
        TimeExceeded, // a router on the way answered (the TTL ran out there)
        Unreachable,  // a router (or this host) reported the destination unreachable
        TimedOut,     // nothing arrived within the timeout
        Error,        // the echo could not be sent; errorCode and errorText say why
        Cancelled     // cancelAll() was called while waiting
    };

    struct Outcome
    {
        Status status = Status::Error;
        QHostAddress responder; // destination for an echo reply, the reporting router otherwise
        qint64 rttUs = -1;      // microseconds from just before the send to the answer; -1 without answer
        qint64 rttMs = -1;      // rttUs in whole milliseconds (rounded down); -1 without answer
        int errorCode = 0;      // system error code for Status::Error
        QString errorText;

        bool answered() const
        {
            return status == Status::EchoReply || status == Status::TimeExceeded ||
                   status == Status::Unreachable;
        }
    };

    // Never null; check isValid(). Without the privilege the object is invalid, errorString() says
    // why, and every echo fails at once.
    static QSharedPointer<IcmpEcho> open(Method method = Method::Automatic);
    ~IcmpEcho();
    IcmpEcho(const IcmpEcho&) = delete;
    IcmpEcho& operator=(const IcmpEcho&) = delete;

    bool isValid() const;
    QString errorString() const;
    // What carries the echoes, for log lines: "ICMP datagram socket", "raw ICMP socket", ...
    QString methodName() const;

    // Blocking; thread-safe. Only the low 8 bits of ttl are used (0 is refused); IPv4 only.
    Outcome echo(const QHostAddress& destination, int ttl, int timeoutMs) const;

    // Non-blocking: sends one echo now through the object's one socket, served by the event loop of
    // the thread that started the first such echo (start them all from that thread). done is called
    // exactly once with the outcome, from that event loop and never from inside startEcho, unless
    // context is destroyed first. Replies are told apart by identifier and sequence number, so any
    // number of echoes (any TTLs, any destinations) may be in flight at once.
    using Done = std::function<void(const Outcome&)>;
    void startEcho(const QHostAddress& destination, int ttl, int timeoutMs, QObject* context, Done done);
    // Echoes started with startEcho and not ended yet.
    int inFlight() const;

    // Ends every echo that is waiting (started ones report Cancelled), and refuses later ones (used
    // when the owner goes away).
    void cancelAll();

private:
    IcmpEcho();
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace Platform
