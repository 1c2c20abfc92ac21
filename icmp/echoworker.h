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

// Sends one ICMP echo (a blocking call) and reports its single outcome as a signal. Lives on a
// thread of its own, see run().
class EchoWorker : public QObject
{
    Q_OBJECT
public:
    struct EchoResult
    {
        QHostAddress address;   // the destination for an echo reply, the router for a time-exceeded report
        qint64 rtt = 0;         // milliseconds
        bool echoReply = false; // the destination itself answered (not a router's report)
    };

    EchoWorker(Handle handle, QHostAddress destination, int ttl, int timeout, QObject* parent = nullptr);

    // One worker on one thread: the thread ends, and both are deleted, right after the outcome is
    // signalled; the receiver's slots run on the receiver's thread.
    template <class Receiver>
    static void run(const Handle& handle, const QHostAddress& destination, int ttl, int timeout,
                    Receiver* receiver, void (Receiver::*succeeded)(ICMP::EchoWorker::EchoResult),
                    void (Receiver::*failed)())
    {
        auto* thread = new QThread;
        thread->setObjectName(threadName());
        auto* worker = new EchoWorker(handle, destination, ttl, timeout);
        worker->moveToThread(thread);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        connect(worker, &EchoWorker::probeFailed, receiver, failed);
        connect(worker, &EchoWorker::probeFailed, thread, &QThread::quit);
        connect(worker, &EchoWorker::probeSucceeded, receiver, succeeded);
        connect(worker, &EchoWorker::probeSucceeded, thread, &QThread::quit);
        thread->start();
        QMetaObject::invokeMethod(worker, "sendEchoProbe", Qt::QueuedConnection);
    }

    // Name of every echo thread (as the system shows it), so tests can count them.
    static QString threadName() { return QStringLiteral("icmp-echo"); }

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
