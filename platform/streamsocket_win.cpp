// Windows sockets (started by SocketLayer::start before any test runs).
#include "platform/streamsocket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <vector>

namespace StreamSocket {

namespace {
// Reads the thread's last Winsock error first, before anything can overwrite it, and stores it in
// status when one is given. It returns false so that callers can end with return fail(status).
bool fail(Status* status)
{
    const int code = WSAGetLastError();
    if (status)
        *status = Status{fromSystem(code), code};
    return false;
}

// A Handle carries the SOCKET value unchanged; this turns it back into a SOCKET for Winsock calls.
SOCKET sock(Handle handle)
{
    return SOCKET(handle);
}
} // namespace

// Maps Winsock codes onto the portable Error values, and several codes can share one value:
// WSAEINPROGRESS and WSAEALREADY both give InProgress. Any code not listed gives Other.
Error fromSystem(int systemCode)
{
    switch (systemCode) {
    case 0:
        return Error::None;
    case WSAEWOULDBLOCK:
        return Error::WouldBlock;
    case WSAEINPROGRESS:
    case WSAEALREADY:
        return Error::InProgress;
    case WSAEINTR:
        return Error::Interrupted;
    case WSAENOTSOCK:
        return Error::NotSocket;
    case WSAECONNREFUSED:
        return Error::ConnectionRefused;
    case WSAECONNRESET:
        return Error::ConnectionReset;
    case WSAECONNABORTED:
        return Error::ConnectionAborted;
    case WSAENOTCONN:
        return Error::NotConnected;
    case WSAETIMEDOUT:
        return Error::TimedOut;
    case WSAENETUNREACH:
    case WSAENETDOWN:
        return Error::NetworkUnreachable;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return Error::HostUnreachable;
    default:
        return Error::Other;
    }
}

// Asks the system for the text of a code; FormatMessageW allocates the buffer and LocalFree
// releases it. When no text exists, the message falls back to "error N", e.g. "error 12345".
QString systemMessage(int systemCode)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        DWORD(systemCode), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                                   : QStringLiteral("error %1").arg(systemCode);
    if (text)
        LocalFree(text);
    return message;
}

// Accepts only numeric hosts and ports, so no name lookup is done. Only the first address returned
// is kept, copied as raw sockaddr bytes together with its family. On failure the getaddrinfo code
// is turned into text for message.
bool resolveNumeric(const QString& host, quint16 port, Endpoint* out, QString* message)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = getaddrinfo(host.toLatin1().constData(), service.constData(), &hints, &result);
    if (rc != 0 || !result) {
        if (message)
            *message = systemMessage(rc);
        if (result)
            freeaddrinfo(result);
        return false;
    }
    out->address = QByteArray(reinterpret_cast<const char*>(result->ai_addr), int(result->ai_addrlen));
    out->family = result->ai_family;
    freeaddrinfo(result);
    return true;
}

// Creates a TCP socket of the endpoint's family; the socket blocks until setNonBlocking is called.
Handle open(const Endpoint& endpoint, Status* status)
{
    const SOCKET s = socket(endpoint.family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        fail(status);
        return invalidHandle;
    }
    return Handle(s);
}

bool setNonBlocking(Handle handle, Status* status)
{
    // A nonzero FIONBIO value switches non-blocking mode on.
    u_long on = 1;
    if (ioctlsocket(sock(handle), FIONBIO, &on) != 0)
        return fail(status);
    return true;
}

bool setSendBufferSize(Handle handle, int bytes, Status* status)
{
    if (setsockopt(sock(handle), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0)
        return fail(status);
    return true;
}

// Returns a status rather than a bool. A non-blocking connect that reports WSAEWOULDBLOCK comes
// back as WouldBlock, so the caller can wait and then check the result with pendingError.
Status connect(Handle handle, const Endpoint& endpoint)
{
    if (::connect(sock(handle), reinterpret_cast<const sockaddr*>(endpoint.address.constData()),
                  endpoint.address.size()) == 0)
        return Status{};
    const int code = WSAGetLastError();
    return Status{fromSystem(code), code};
}

// Returns false only when SO_ERROR cannot be read. The socket's own deferred error goes into
// pending; it is 0, and so None, when there is no error.
bool pendingError(Handle handle, Status* pending, Status* status)
{
    int error = 0;
    int length = sizeof error;
    if (getsockopt(sock(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return fail(status);
    *pending = Status{fromSystem(error), error};
    return true;
}

qint64 send(Handle handle, const char* data, qint64 size, Status* status)
{
    const int n = ::send(sock(handle), data, int(size), 0);
    if (n == SOCKET_ERROR) {
        fail(status);
        return -1;
    }
    return qint64(n);
}

// Sends count copies of one chunk with a single gathering WSASend, because every WSABUF points at
// the same bytes: count 4 with chunkSize 1000 offers 4000 bytes. A count of zero or less sends
// nothing and returns 0.
qint64 sendRepeated(Handle handle, const char* chunk, qint64 chunkSize, int count, Status* status)
{
    if (count <= 0)
        return 0;
    std::vector<WSABUF> buffers(size_t(count), WSABUF{ULONG(chunkSize), const_cast<char*>(chunk)});
    DWORD sent = 0;
    if (WSASend(sock(handle), buffers.data(), DWORD(buffers.size()), &sent, 0, nullptr, nullptr) != 0) {
        fail(status);
        return -1;
    }
    return qint64(sent);
}

// Always fails, with WSAENOPROTOOPT as the system code and Other as the error.
bool setReceiveLowWater(Handle, int, Status* status)
{
    // Windows does not support SO_RCVLOWAT.
    if (status)
        *status = Status{Error::Other, WSAENOPROTOOPT};
    return false;
}

qint64 receive(Handle handle, char* data, qint64 size, Status* status)
{
    // Clamps the request to INT_MAX because recv takes an int length. A result of 0 means the peer
    // has closed its side.
    const int n = recv(sock(handle), data, int(std::min<qint64>(size, INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
        fail(status);
        return -1;
    }
    return qint64(n);
}

// FIONREAD reports how many bytes can be read now without blocking.
qint64 bytesAvailable(Handle handle, Status* status)
{
    u_long available = 0;
    if (ioctlsocket(sock(handle), FIONREAD, &available) != 0) {
        fail(status);
        return -1;
    }
    return qint64(available);
}

void close(Handle handle)
{
    // An invalid handle is ignored, so a socket that never opened can still be passed here.
    if (handle != invalidHandle)
        closesocket(sock(handle));
}

} // namespace StreamSocket
