// ICMP echo through the system's ICMP helper (IPHLPAPI): one handle per service, IcmpSendEcho2 per echo.
#include "platform/icmpecho.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <QPointer>
#include <QThread>

#include <atomic>

namespace Platform {

namespace {
constexpr DWORD requestTimedOut = 11010; // IP_REQ_TIMED_OUT

// Turns a Win32 error code into the system's text for it, or "error N" when the system has no
// message for that code. The buffer that FormatMessageW allocates is released with LocalFree
// before returning.
QString systemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // n is the number of characters written, and trimmed strips the whitespace around the system
    // text, such as a trailing line break.
    QString message =
        n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("error %1").arg(code);
    if (text)
        LocalFree(text);
    return message;
}
} // namespace

struct IcmpEcho::Private
{
    // INVALID_HANDLE_VALUE marks a service whose open failed. isValid, methodName, echo and the
    // destructor all test it.
    HANDLE handle = INVALID_HANDLE_VALUE;
    QString error;
    // Set by cancelAll and read from echo threads, so it is atomic. Nothing shown here resets it.
    std::atomic<bool> cancelled{false};
    // Counts echoes started by startEcho whose worker has not yet produced an outcome.
    std::atomic<int> inFlight{0};
};

IcmpEcho::IcmpEcho() : d(new Private)
{
}

IcmpEcho::~IcmpEcho()
{
    if (d->handle != INVALID_HANDLE_VALUE)
        IcmpCloseHandle(d->handle);
}

// The Method argument is ignored. The returned pointer is never null, so callers test isValid and
// read errorString instead of checking the pointer.
QSharedPointer<IcmpEcho> IcmpEcho::open(Method)
{
    QSharedPointer<IcmpEcho> echo(new IcmpEcho);
    echo->d->handle = IcmpCreateFile();
    if (echo->d->handle == INVALID_HANDLE_VALUE)
        echo->d->error =
            QStringLiteral("ICMP echo unavailable: IcmpCreateFile failed: ") + systemMessage(GetLastError());
    return echo;
}

bool IcmpEcho::isValid() const
{
    return d->handle != INVALID_HANDLE_VALUE;
}

QString IcmpEcho::errorString() const
{
    return d->error;
}

QString IcmpEcho::methodName() const
{
    return isValid() ? QStringLiteral("IcmpSendEcho2") : QStringLiteral("none");
}

void IcmpEcho::cancelAll()
{
    // IcmpSendEcho2 cannot be interrupted; later echoes are refused and running ones end by their timeout.
    d->cancelled = true;
}

// Runs one blocking echo on the calling thread. Bad input and failed calls come back as
// Status::Error with a Win32 code and text.
IcmpEcho::Outcome IcmpEcho::echo(const QHostAddress& destination, int ttl, int timeoutMs) const
{
    Outcome out;
    // Fills the error fields and returns a copy of out, so fields that fail does not set keep
    // their defaults.
    auto fail = [&out](int code, const QString& text) {
        out.status = Status::Error;
        out.errorCode = code;
        out.errorText = text;
        return out;
    };
    if (!isValid())
        return fail(ERROR_INVALID_HANDLE, d->error);
    if (d->cancelled) {
        out.status = Status::Cancelled;
        return out;
    }
    bool isV4 = false;
    const quint32 v4 = destination.toIPv4Address(&isV4);
    if (!isV4)
        return fail(ERROR_INVALID_PARAMETER,
                    QStringLiteral("not an IPv4 address: ") + destination.toString());
    // Only the low byte of ttl is used, so 256 is refused like 0 and 257 is sent as 1.
    if ((ttl & 0xff) == 0)
        return fail(ERROR_INVALID_PARAMETER, QStringLiteral("TTL 0"));

    char request = 0;
    IP_OPTION_INFORMATION options{};
    options.Ttl = UCHAR(ttl & 0xff);
    options.Flags = IP_FLAG_DF;
    // One reply record, the echoed byte and room for an ICMP error report.
    alignas(ICMP_ECHO_REPLY) char reply[sizeof(ICMP_ECHO_REPLY) + sizeof request + 8];
    // A zero count means the call failed and GetLastError holds the reason. A negative timeout is
    // clamped, so -5 is sent as 0.
    const DWORD count =
        IcmpSendEcho2(d->handle, nullptr, nullptr, nullptr, htonl(v4), &request, sizeof request, &options,
                      reply, sizeof reply, DWORD(qMax(0, timeoutMs)));
    if (count == 0) {
        const DWORD code = GetLastError();
        if (code == requestTimedOut) {
            out.status = Status::TimedOut;
            return out;
        }
        return fail(int(code), systemMessage(code));
    }
    const auto* record = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
    // Any status other than success, an expired TTL or a timeout is reported as Unreachable, still
    // with the responder and the round-trip time.
    switch (record->Status) {
    case IP_SUCCESS:
        out.status = Status::EchoReply;
        break;
    case IP_TTL_EXPIRED_TRANSIT:
    case IP_TTL_EXPIRED_REASSEM:
        out.status = Status::TimeExceeded;
        break;
    case IP_REQ_TIMED_OUT:
        out.status = Status::TimedOut;
        // Returns before the responder and the time are filled, so they stay at their defaults.
        return out;
    default:
        out.status = Status::Unreachable;
        break;
    }
    out.responder = QHostAddress(ntohl(record->Address));
    out.rttMs = qint64(record->RoundTripTime);
    // A 3 ms reply gives 3000 us, so rttUs has no finer precision than rttMs.
    out.rttUs = out.rttMs * 1000; // the reply record counts whole milliseconds
    return out;
}

int IcmpEcho::inFlight() const
{
    return d->inFlight;
}

// done runs later in the thread of context through a queued call. It is skipped if context is
// destroyed before delivery, which is checked both before posting and when the call arrives.
void IcmpEcho::startEcho(const QHostAddress& destination, int ttl, int timeoutMs, QObject* context, Done done)
{
    // IcmpSendEcho2 blocks: each echo waits on a short-lived thread of its own.
    ++d->inFlight;
    QPointer<QObject> receiver(context);
    QThread* thread = QThread::create([this, destination, ttl, timeoutMs, receiver, done] {
        const Outcome out = echo(destination, ttl, timeoutMs);
        // The count drops before the result is posted, so inFlight can reach zero before done has
        // run.
        --d->inFlight;
        if (receiver)
            QMetaObject::invokeMethod(
                receiver.data(),
                [receiver, done, out] {
                    if (receiver)
                        done(out);
                },
                Qt::QueuedConnection);
    });
    // The QThread deletes itself once its run ends, so startEcho keeps no reference to it.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

} // namespace Platform
