#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Non-blocking TCP sockets of the operating system, for tests that drive a socket themselves and
// watch it with QSocketNotifier instead of going through Qt's socket classes. System error codes are
// turned into portable numbers before anything judges them; the system's own code stays for the log.
namespace StreamSocket {

// A file descriptor, or a SOCKET handle where the system has those; fits a QSocketNotifier.
using Handle = qintptr;
constexpr Handle invalidHandle = -1;

enum class Error {
    None,
    WouldBlock,
    InProgress,
    Interrupted,
    NotSocket,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    TimedOut,
    NetworkUnreachable,
    HostUnreachable,
    Other,
};

struct Status
{
    Error error = Error::None;
    int systemCode = 0; // the system's own number, 0 when there was none
};

// A resolved numeric address and port, in the system's socket-address form.
struct Endpoint
{
    QByteArray address;
    int family = 0;
};

// Resolves a numeric host text (no name look-up ever) and a port for a TCP stream socket. False
// with the resolver's message when the text is not an address.
bool resolveNumeric(const QString& host, quint16 port, Endpoint* out, QString* message);

// A new stream socket for the endpoint's family; invalidHandle (status set) when none is made.
Handle open(const Endpoint& endpoint, Status* status);
bool setNonBlocking(Handle handle, Status* status);
bool setSendBufferSize(Handle handle, int bytes, Status* status);
// Starts connecting; None when connected at once, InProgress or WouldBlock while under way.
Status connect(Handle handle, const Endpoint& endpoint);
// The outcome of a connection that was under way, read once the socket turns writable. False
// when it cannot be read (status then holds why); otherwise *pending holds the outcome.
bool pendingError(Handle handle, Status* pending, Status* status);
// Bytes sent (never raises a signal on a closed peer), or -1 with status set.
qint64 send(Handle handle, const char* data, qint64 size, Status* status);
// Sends `count` copies of the same `chunkSize` bytes in one system call, as that many sends one
// after the other would: stops where the socket takes no more. Bytes sent, or -1 with status set.
qint64 sendRepeated(Handle handle, const char* chunk, qint64 chunkSize, int count, Status* status);
// Readiness for reading only once this many bytes are waiting (or the peer has closed); false
// where the system cannot do that, which only costs more wake-ups.
bool setReceiveLowWater(Handle handle, int bytes, Status* status);
// Bytes received, 0 when the peer has closed, or -1 with status set.
qint64 receive(Handle handle, char* data, qint64 size, Status* status);
// Bytes that can be received without waiting, or -1 with status set.
qint64 bytesAvailable(Handle handle, Status* status);
void close(Handle handle);

// The system's text for its own error code.
QString systemMessage(int systemCode);
// Maps one of the system's error codes to the portable number.
Error fromSystem(int systemCode);

// Would-block and in-progress only say "not yet": they are never failures.
bool isPending(Error error);
// A short name of the portable number, for log lines.
const char* errorName(Error error);
// "name (system message)" for log lines.
QString describe(const Status& status);

} // namespace StreamSocket
