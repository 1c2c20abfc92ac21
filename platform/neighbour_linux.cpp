#include "platform/neighbour.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The table as this process's network namespace sees it; only complete entries count.
QByteArray lookUp(const QHostAddress& neighbour)
{
    QFile table(QStringLiteral("/proc/net/arp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    const QString wanted = neighbour.toString();
    const QList<QByteArray> lines = table.read(1024 * 1024).split('\n');
    // Columns: IP address, HW type, Flags, HW address, Mask, Device.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> columns = lines.at(i).simplified().split(' ');
        if (columns.size() < 4 || QString::fromLatin1(columns.at(0)) != wanted)
            continue;
        bool ok = false;
        const uint flags = columns.at(2).toUInt(&ok, 16);
        const uint complete = 0x2;
        if (!ok || !(flags & complete))
            continue;
        const QByteArray bytes = QByteArray::fromHex(QByteArray(columns.at(3)).replace(':', ""));
        if (bytes.size() == 6 && bytes != QByteArray(6, '\0'))
            return bytes;
    }
    return {};
}

// Any datagram towards the neighbour makes the kernel resolve its address; the discard port
// keeps the neighbour from acting on it.
int provokeResolution(const QHostAddress& neighbour)
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        return errno;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = htonl(neighbour.toIPv4Address());
    int result = 0;
    if (::sendto(sock, "", 0, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0)
        result = errno;
    ::close(sock);
    return result;
}

} // namespace

namespace Neighbour {

long hardwareAddress(const QHostAddress& neighbour, QByteArray* address, int waitMs)
{
    if (neighbour.protocol() != QAbstractSocket::IPv4Protocol)
        return EAFNOSUPPORT;
    QByteArray found = lookUp(neighbour);
    if (found.isEmpty()) {
        const int sendError = provokeResolution(neighbour);
        // A full queue still starts resolution; anything else means nothing went out.
        if (sendError != 0 && sendError != EAGAIN && sendError != ENOBUFS)
            return sendError;
        QElapsedTimer waited;
        waited.start();
        while (found.isEmpty() && waited.elapsed() < waitMs) {
            QThread::msleep(20);
            found = lookUp(neighbour);
        }
    }
    if (found.isEmpty())
        return ETIMEDOUT;
    *address = found;
    return 0;
}

} // namespace Neighbour
