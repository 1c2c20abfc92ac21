#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback listener whose accept queue is full: further connection attempts get no answer, so
// a connecting client waits for its own time limit.
class SilentListener
{
public:
    SilentListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 0) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
        // Backlog 0 holds one connection; this one fills it.
        filler.connectToHost(QHostAddress::LocalHost, port);
        if (!filler.waitForConnected(2000))
            port = 0;
    }
    ~SilentListener()
    {
        filler.abort();
        if (fd >= 0)
            ::close(fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    quint16 port = 0;

private:
    int fd = -1;
    QTcpSocket filler;
};

// A loopback port with nothing listening on it (connections are refused).
inline quint16 closedTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}
