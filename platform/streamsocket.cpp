/*
 * Judges and names the portable error numbers for log lines. describe joins errorName's short name
 * with the backend's systemMessage text for the same failure.
 */
#include "platform/streamsocket.h"

namespace StreamSocket {

// Only these two mean the operation is still under way; Interrupted and every other value are left
// to the caller to judge.
bool isPending(Error error)
{
    return error == Error::WouldBlock || error == Error::InProgress;
}

const char* errorName(Error error)
{
    switch (error) {
    case Error::None:
        return "no error";
    case Error::WouldBlock:
        return "would block";
    case Error::InProgress:
        return "in progress";
    case Error::Interrupted:
        return "interrupted";
    case Error::NotSocket:
        return "not a socket";
    case Error::ConnectionRefused:
        return "connection refused";
    case Error::ConnectionReset:
        return "connection reset";
    case Error::ConnectionAborted:
        return "connection aborted";
    case Error::NotConnected:
        return "not connected";
    case Error::TimedOut:
        return "timed out";
    case Error::NetworkUnreachable:
        return "network unreachable";
    case Error::HostUnreachable:
        return "host unreachable";
    // Other, and any value outside the enum, fall through to the generic "error".
    case Error::Other:
        break;
    }
    return "error";
}

QString describe(const Status& status)
{
    // Without a system code only the portable name is shown, e.g. "timed out"; otherwise the
    // system's text follows in parentheses, e.g. "connection refused (…)".
    if (status.systemCode == 0)
        return QLatin1String(errorName(status.error));
    return QStringLiteral("%1 (%2)").arg(QLatin1String(errorName(status.error)),
                                         systemMessage(status.systemCode));
}

} // namespace StreamSocket
