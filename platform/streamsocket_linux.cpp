/*
 * Stream-socket calls built on BSD sockets and plain descriptors. Every failing call reads errno
 * at once and records it twice: as the portable Error from fromSystem, which callers judge, and as
 * the raw code, which stays for the log. Callers resolve a numeric endpoint, open a socket, make
 * it non-blocking and connect; once it turns writable they read pendingError, then send and
 * receive, and close ends the descriptor.
 */
#include "platform/streamsocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

namespace StreamSocket {

namespace {
// Reads errno before anything else can change it and always returns false, so callers can write
// return fail(status); a null status is allowed.
bool fail(Status* status)
{
    const int code = errno;
    if (status)
        *status = Status{fromSystem(code), code};
    return false;
}

// Descriptors made by open are ints, so narrowing the qintptr back loses nothing for them.
int fd(Handle handle)
{
    return int(handle);
}
} // namespace

Error fromSystem(int systemCode)
{
    switch (systemCode) {
    case 0:
        return Error::None;
    // The guard avoids a duplicate case label where EWOULDBLOCK and EAGAIN are the same value.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return Error::WouldBlock;
    case EINPROGRESS:
    // EALREADY, a connect repeated while the first is still under way, counts as in progress.
    case EALREADY:
        return Error::InProgress;
    case EINTR:
        return Error::Interrupted;
    case ENOTSOCK:
    // A bad descriptor is grouped with one that is not a socket.
    case EBADF:
        return Error::NotSocket;
    case ECONNREFUSED:
        return Error::ConnectionRefused;
    case ECONNRESET:
    // EPIPE, a send to a peer that has closed, is reported as a reset.
    case EPIPE:
        return Error::ConnectionReset;
    case ECONNABORTED:
        return Error::ConnectionAborted;
    case ENOTCONN:
        return Error::NotConnected;
    case ETIMEDOUT:
        return Error::TimedOut;
    case ENETUNREACH:
    case ENETDOWN:
        return Error::NetworkUnreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return Error::HostUnreachable;
    default:
        return Error::Other;
    }
}

QString systemMessage(int systemCode)
{
    return QString::fromLocal8Bit(std::strerror(systemCode));
}

bool resolveNumeric(const QString& host, quint16 port, Endpoint* out, QString* message)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The numeric flags stop getaddrinfo from looking anything up, so a host name fails with the
    // resolver's message.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = ::getaddrinfo(host.toLatin1().constData(), service.constData(), &hints, &result);
    if (rc != 0 || !result) {
        // EAI_SYSTEM means the detail is in errno, so strerror is used; other codes get
        // gai_strerror's text.
        if (message)
            *message = QString::fromLocal8Bit(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        if (result)
            ::freeaddrinfo(result);
        return false;
    }
    // Only the first result is kept; the sockaddr bytes are copied so the list can be freed, and
    // connect later passes them back with their length.
    out->address = QByteArray(reinterpret_cast<const char*>(result->ai_addr), int(result->ai_addrlen));
    out->family = result->ai_family;
    ::freeaddrinfo(result);
    return true;
}

Handle open(const Endpoint& endpoint, Status* status)
{
    // The socket is blocking until setNonBlocking is called; SOCK_CLOEXEC keeps it out of started
    // child processes.
    const int s = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        fail(status);
        return invalidHandle;
    }
    return Handle(s);
}

bool setNonBlocking(Handle handle, Status* status)
{
    // The flags are read first so O_NONBLOCK is added without clearing the others.
    const int flags = ::fcntl(fd(handle), F_GETFL);
    if (flags < 0 || ::fcntl(fd(handle), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(status);
    return true;
}

bool setSendBufferSize(Handle handle, int bytes, Status* status)
{
    if (::setsockopt(fd(handle), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
        return fail(status);
    return true;
}

Status connect(Handle handle, const Endpoint& endpoint)
{
    // On a non-blocking socket this usually fails with EINPROGRESS, mapped to InProgress; the
    // outcome is read later through pendingError.
    if (::connect(fd(handle), reinterpret_cast<const sockaddr*>(endpoint.address.constData()),
                  socklen_t(endpoint.address.size())) == 0)
        return Status{};
    const int code = errno;
    return Status{fromSystem(code), code};
}

bool pendingError(Handle handle, Status* pending, Status* status)
{
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the connect; 0 maps to None.
    if (::getsockopt(fd(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return fail(status);
    *pending = Status{fromSystem(error), error};
    return true;
}

qint64 send(Handle handle, const char* data, qint64 size, Status* status)
{
    // MSG_NOSIGNAL: a peer that has gone must give an error here, not end the process by SIGPIPE.
    const ssize_t n = ::send(fd(handle), data, size_t(size), MSG_NOSIGNAL);
    if (n < 0) {
        fail(status);
        return -1;
    }
    return qint64(n);
}

qint64 sendRepeated(Handle handle, const char* chunk, qint64 chunkSize, int count, Status* status)
{
    if (count <= 0)
        return 0;
    // One iovec array per thread, reused across calls; every entry points at the same chunk.
    static thread_local std::vector<iovec> vectors;
    // At most IOV_MAX entries go into one sendmsg; with IOV_MAX 1024 and count 5000, up to 1024
    // copies are sent, and the byte count returned tells the caller where sending stopped.
    vectors.assign(size_t(std::min(count, IOV_MAX)), iovec{const_cast<char*>(chunk), size_t(chunkSize)});
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    const ssize_t n = ::sendmsg(fd(handle), &message, MSG_NOSIGNAL);
    if (n < 0) {
        fail(status);
        return -1;
    }
    return qint64(n);
}

bool setReceiveLowWater(Handle handle, int bytes, Status* status)
{
    if (::setsockopt(fd(handle), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0)
        return fail(status);
    return true;
}

qint64 receive(Handle handle, char* data, qint64 size, Status* status)
{
    const ssize_t n = ::recv(fd(handle), data, size_t(size), 0);
    if (n < 0) {
        fail(status);
        return -1;
    }
    return qint64(n);
}

qint64 bytesAvailable(Handle handle, Status* status)
{
    int available = 0;
    // FIONREAD writes the number of queued bytes into an int.
    if (::ioctl(fd(handle), FIONREAD, &available) != 0) {
        fail(status);
        return -1;
    }
    return available;
}

void close(Handle handle)
{
    // invalidHandle is ignored, so closing after a failed open does nothing.
    if (handle != invalidHandle)
        ::close(fd(handle));
}

} // namespace StreamSocket
