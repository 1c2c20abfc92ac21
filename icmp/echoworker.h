#pragma once

#include "platform/icmpecho.h"

#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QThread>

namespace ICMP {

// The ICMP resource a service opens once and shares with every echo of its tests.
using Handle = QSharedPointer<Platform::IcmpEcho>;

// Sends one ICMP echo (a blocking call) and reports its single outcome as a signal, on a thread of
// its own. run() gives a probe the same single outcome without a thread.
class EchoWorker : public QObject
{
    Q_OBJECT
public:
    struct EchoResult
    {
        QHostAddress address;   // the destination for an echo reply, the router for a time-exceeded report
        qint64 rtt = 0;         // milliseconds (rttUs rounded down)
        qint64 rttUs = 0;       // microseconds
        bool echoReply = false; // the destination itself answered (not a router's report)
    };

    EchoWorker(Handle handle, QHostAddress destination, int ttl, int timeout, QObject* parent = nullptr);

    // One echo, answered by exactly one call of succeeded or failed on the receiver's thread (later,
    // never from inside run). The echo goes through the handle's one socket in the event loop, so
    // many probes cost no thread each.
    template <class Receiver>
    static void run(const Handle& handle, const QHostAddress& destination, int ttl, int timeout,
                    Receiver* receiver, void (Receiver::*succeeded)(ICMP::EchoWorker::EchoResult),
                    void (Receiver::*failed)())
    {
        if (!handle) {
            reportOutcome(destination, ttl, noHandle());
            QMetaObject::invokeMethod(receiver, failed, Qt::QueuedConnection);
            return;
        }
        handle->startEcho(destination, ttl, timeout, receiver,
                          [=](const Platform::IcmpEcho::Outcome& outcome) {
                              if (reportOutcome(destination, ttl, outcome))
                                  (receiver->*succeeded)(toResult(outcome));
                              else
                                  (receiver->*failed)();
                          });
    }

    // Name of threads that serve echoes (as the system shows it), so tests can count them.
    // Name of every echo thread (as the system shows it), so tests can count them.
    static QString threadName() { return QStringLiteral("icmp-echo"); }

    // True when the outcome is an answer; logs the warning of a failed send.
    static bool reportOutcome(const QHostAddress& destination, int ttl,
                              const Platform::IcmpEcho::Outcome& outcome);
    static EchoResult toResult(const Platform::IcmpEcho::Outcome& outcome);
    static Platform::IcmpEcho::Outcome noHandle();

public slots:
    void sendEchoProbe();

signals:
    void probeSucceeded(ICMP::EchoWorker::EchoResult result);
    void probeFailed();

private:
    Handle handle;
    QHostAddress destination;
    int ttl;
    int timeout;
};

} // namespace ICMP

Q_DECLARE_METATYPE(ICMP::EchoWorker::EchoResult)
