#include "icmp/echoworker.h"

#include <QDebug>

namespace ICMP {

EchoWorker::EchoWorker(Handle handle, QHostAddress destination, int ttl, int timeout, QObject* parent)
    : QObject(parent), handle(std::move(handle)), destination(std::move(destination)), ttl(ttl),
      timeout(timeout)
{
    qRegisterMetaType<EchoResult>("EchoResult");
    qRegisterMetaType<EchoResult>("ICMP::EchoWorker::EchoResult");
}

void EchoWorker::sendEchoProbe()
{
    if (!handle) {
        qWarning().noquote().nospace()
            << "TracerouteWinAPINode::sendProbe: Error sending probe (IcmpSendEcho2 failed with code " << -1
            << "): " << destination.toString() << " " << ttl << " no ICMP handle";
        emit probeFailed();
        return;
    }
    const Platform::IcmpEcho::Outcome outcome = handle->echo(destination, ttl, timeout);
    if (outcome.answered()) {
        EchoResult result;
        result.address = outcome.responder;
        result.rtt = outcome.rttMs;
        result.echoReply = outcome.status == Platform::IcmpEcho::Status::EchoReply;
        emit probeSucceeded(result);
        return;
    }
    if (outcome.status == Platform::IcmpEcho::Status::Error) {
        qWarning().noquote().nospace()
            << "TracerouteWinAPINode::sendProbe: Error sending probe (IcmpSendEcho2 failed with code "
            << outcome.errorCode << "): " << destination.toString() << " " << ttl << " (" << outcome.errorText
            << ")";
    }
    emit probeFailed();
}

} // namespace ICMP
