/*
 * Runs one ICMP echo through the shared handle and turns its outcome into either a success with an
 * EchoResult or a bare failure. sendEchoProbe makes the blocking call and emits one of two
 * signals. run uses the same static helpers, so both paths judge and log an outcome the same way.
 * A missing handle becomes an Error outcome, so it is logged and counted as a failure.
 */
#include "icmp/echoworker.h"

#include <QDebug>

namespace ICMP {

EchoWorker::EchoWorker(Handle handle, QHostAddress destination, int ttl, int timeout, QObject* parent)
    : QObject(parent), handle(std::move(handle)), destination(std::move(destination)), ttl(ttl),
      timeout(timeout)
{
    // Both spellings are registered so queued connections can carry EchoResult whichever name a
    // signal signature uses.
    qRegisterMetaType<EchoResult>("EchoResult");
    qRegisterMetaType<EchoResult>("ICMP::EchoWorker::EchoResult");
}

Platform::IcmpEcho::Outcome EchoWorker::noHandle()
{
    Platform::IcmpEcho::Outcome outcome;
    outcome.status = Platform::IcmpEcho::Status::Error;
    outcome.errorCode = -1;
    outcome.errorText = QStringLiteral("no ICMP handle");
    return outcome;
}

EchoWorker::EchoResult EchoWorker::toResult(const Platform::IcmpEcho::Outcome& outcome)
{
    EchoResult result;
    result.address = outcome.responder;
    result.rtt = outcome.rttMs;
    result.rttUs = outcome.rttUs;
    result.echoReply = outcome.status == Platform::IcmpEcho::Status::EchoReply;
    return result;
}

bool EchoWorker::reportOutcome(const QHostAddress& destination, int ttl,
                               const Platform::IcmpEcho::Outcome& outcome)
{
    if (outcome.answered())
        return true;
    if (outcome.status == Platform::IcmpEcho::Status::Error) {
        qWarning().noquote().nospace()
            << "TracerouteWinAPINode::sendProbe: Error sending probe (IcmpSendEcho2 failed with code "
            << outcome.errorCode << "): " << destination.toString() << " " << ttl << " (" << outcome.errorText
            << ")";
    }
    return false;
}

void EchoWorker::sendEchoProbe()
{
    const Platform::IcmpEcho::Outcome outcome = handle ? handle->echo(destination, ttl, timeout) : noHandle();
    if (reportOutcome(destination, ttl, outcome))
        emit probeSucceeded(toResult(outcome));
    else
        emit probeFailed();
}

} // namespace ICMP
