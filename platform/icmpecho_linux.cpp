#include "platform/icmpecho.h"

#include <QFile>
#include <QHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace Platform {

namespace {

constexpr int payloadSize = 8; // a random cookie: tells our echo from anyone else's with the same id/seq
constexpr uint8_t typeEchoReply = 0;
constexpr uint8_t typeUnreachable = 3;
constexpr uint8_t typeEchoRequest = 8;
constexpr uint8_t typeTimeExceeded = 11;

// Random numbers come from Qt's generators: constructing a std::random_device queries the processor
// (CPUID) every time, which is slow in a virtual machine, and these are needed at every start.
quint16 randomNumber16()
{
    return quint16(QRandomGenerator::system()->generate());
}

// Sequence numbers of the blocking echoes, shared by every thread; first used at the first echo
// rather than at process start.
uint16_t nextBlockingSequence()
{
    static std::atomic<uint32_t> counter{QRandomGenerator::system()->generate()};
    return uint16_t(counter.fetch_add(1));
}

quint64 randomCookie()
{
    return QRandomGenerator::global()->generate64();
}

uint16_t checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (length & 1)
        sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

uint16_t read16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

QString pingGroupRange()
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(f.readAll()).simplified();
}

// What we sent, to recognise the answer.
struct Probe
{
    uint32_t destination = 0; // network order
    uint16_t identifier = 0;  // host order; datagram sockets: the one the kernel chose
    uint16_t sequence = 0;
    quint64 cookie = 0;
    bool datagram = false;
};

bool cookieMatches(const Probe& probe, const uint8_t* payload, size_t available)
{
    if (available < size_t(payloadSize))
        return true; // a router that quotes only the first 8 bytes: id and sequence must do
    return std::memcmp(payload, &probe.cookie, payloadSize) == 0;
}

// An ICMP message received on a raw socket (IP header first) or a datagram socket (ICMP first).
// Returns the status it means for this probe, or TimedOut when it is not about this probe.
IcmpEcho::Status classify(const Probe& probe, const uint8_t* data, size_t length, uint32_t source)
{
    if (!probe.datagram) {
        if (length < 20 || (data[0] >> 4) != 4)
            return IcmpEcho::Status::TimedOut;
        const size_t ihl = size_t(data[0] & 0x0f) * 4;
        if (ihl < 20 || length < ihl)
            return IcmpEcho::Status::TimedOut;
        data += ihl;
        length -= ihl;
    }
    if (length < 8)
        return IcmpEcho::Status::TimedOut;
    const uint8_t type = data[0];
    if (type == typeEchoReply) {
        if (source != probe.destination || read16(data + 6) != probe.sequence)
            return IcmpEcho::Status::TimedOut;
        if (!probe.datagram && read16(data + 4) != probe.identifier)
            return IcmpEcho::Status::TimedOut;
        if (length < 8 + size_t(payloadSize) || !cookieMatches(probe, data + 8, length - 8))
            return IcmpEcho::Status::TimedOut;
        return IcmpEcho::Status::EchoReply;
    }
    if (type != typeTimeExceeded && type != typeUnreachable)
        return IcmpEcho::Status::TimedOut;
    // The router quotes our datagram: IP header, then at least the first 8 bytes of our ICMP header.
    const uint8_t* quoted = data + 8;
    size_t quotedLength = length - 8;
    if (quotedLength < 20 || (quoted[0] >> 4) != 4)
        return IcmpEcho::Status::TimedOut;
    const size_t innerIhl = size_t(quoted[0] & 0x0f) * 4;
    if (innerIhl < 20 || quotedLength < innerIhl + 8 || quoted[9] != IPPROTO_ICMP)
        return IcmpEcho::Status::TimedOut;
    uint32_t innerDestination;
    std::memcpy(&innerDestination, quoted + 16, 4);
    const uint8_t* inner = quoted + innerIhl;
    if (innerDestination != probe.destination || inner[0] != typeEchoRequest ||
        read16(inner + 4) != probe.identifier || read16(inner + 6) != probe.sequence ||
        !cookieMatches(probe, inner + 8, quotedLength - innerIhl - 8))
        return IcmpEcho::Status::TimedOut;
    return type == typeTimeExceeded ? IcmpEcho::Status::TimeExceeded : IcmpEcho::Status::Unreachable;
}

// Our echo request: header with identifier and sequence, the cookie as payload, checksum set.
void buildRequest(const Probe& probe, uint8_t (&packet)[8 + payloadSize])
{
    std::memset(packet, 0, sizeof packet);
    packet[0] = typeEchoRequest;
    packet[4] = uint8_t(probe.identifier >> 8);
    packet[5] = uint8_t(probe.identifier);
    packet[6] = uint8_t(probe.sequence >> 8);
    packet[7] = uint8_t(probe.sequence);
    std::memcpy(packet + 8, &probe.cookie, payloadSize);
    const uint16_t sum = checksum(packet, sizeof packet);
    packet[2] = uint8_t(sum >> 8);
    packet[3] = uint8_t(sum);
}

qint64 realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel's arrival stamp (SO_TIMESTAMPNS, wall clock) in a received message's control data; 0 when
// there is none.
qint64 arrivalNs(msghdr& msg)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
    }
    return 0;
}

// A non-blocking receive with the sender's address and room for control data (the kernel's arrival
// stamp, an error-queue record). The message header points into the object, which is not copied.
struct Reception
{
    uint8_t buffer[1500];
    // Read through CMSG_* as cmsghdr records, so aligned like one.
    alignas(cmsghdr) char control[512];
    sockaddr_in from{};
    iovec iov{};
    msghdr msg{};

    Reception() = default;
    Reception(const Reception&) = delete;
    Reception& operator=(const Reception&) = delete;

    // Bytes received, or -1 when nothing is waiting.
    ssize_t receive(int fd, int flags)
    {
        from = sockaddr_in{};
        iov = iovec{buffer, sizeof buffer};
        msg = msghdr{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        return ::recvmsg(fd, &msg, flags | MSG_DONTWAIT);
    }
};

// What an error-queue record of a datagram ICMP socket says about the echo request it returns: a
// router's time-exceeded or unreachable report (responder set) or a local error. False when the
// message holds no such record.
bool errorQueueOutcome(msghdr& msg, IcmpEcho::Outcome* out)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
            continue;
        const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        const auto* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(ee));
        *out = IcmpEcho::Outcome();
        out->responder = QHostAddress(
            ntohl(offender->sin_family == AF_INET ? offender->sin_addr.s_addr : htonl(INADDR_ANY)));
        if (ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == typeTimeExceeded) {
            out->status = IcmpEcho::Status::TimeExceeded;
        } else if (ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == typeUnreachable) {
            out->status = IcmpEcho::Status::Unreachable;
        } else if (ee->ee_origin == SO_EE_ORIGIN_LOCAL) {
            out->status = IcmpEcho::Status::Error;
            out->errorCode = int(ee->ee_errno);
            out->errorText =
                QStringLiteral("local error: ") + QString::fromLocal8Bit(std::strerror(ee->ee_errno));
            out->responder = QHostAddress();
        } else {
            continue;
        }
        return true;
    }
    return false;
}

// Send-to-arrival time in microseconds. The arrival stamp is taken by the kernel when the answer came
// in, so a late wake-up of this process does not count; it is on the wall clock, so it is used only
// while it agrees with the monotonic clock (a clock step falls back to the monotonic reading).
qint64 roundTripUs(qint64 sentRealNs, std::chrono::steady_clock::time_point sentSteady, qint64 arrivedRealNs)
{
    const qint64 steadyNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sentSteady)
            .count();
    qint64 ns = steadyNs;
    if (arrivedRealNs > 0) {
        const qint64 kernelNs = arrivedRealNs - sentRealNs;
        if (kernelNs >= 0 && kernelNs <= steadyNs + 1000000)
            ns = kernelNs;
    }
    return qMax<qint64>(0, ns / 1000);
}

void setMilliseconds(IcmpEcho::Outcome& out, qint64 us)
{
    out.rttUs = us;
    out.rttMs = us / 1000;
}

} // namespace

struct IcmpEcho::Private
{
    int socketType = 0; // SOCK_DGRAM or SOCK_RAW; 0 when neither may be opened
    QString error;
    uint16_t rawIdentifier = 0;
    int cancelFd = -1;
    std::atomic<bool> cancelled{false};

    // The event-loop side: one non-blocking socket for every echo started with startEcho.
    struct Pending
    {
        Probe probe;
        qint64 sentRealNs = 0;
        std::chrono::steady_clock::time_point sentSteady;
        std::chrono::steady_clock::time_point deadline;
        QPointer<QObject> context;
        Done done;
    };
    int asyncFd = -1;
    uint16_t asyncIdentifier = 0; // datagram socket: the identifier the kernel gave the socket
    uint16_t nextSequence = 0;
    QHash<uint16_t, Pending> pending; // by sequence number
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> deadlineTimer;
    std::unique_ptr<QObject> deliveryContext;

    ~Private()
    {
        notifier.reset();
        if (asyncFd >= 0)
            ::close(asyncFd);
    }
    QString openAsync();
    void readAll();
    void expire();
    void armDeadline();
    void complete(uint16_t sequence, const Outcome& outcome, qint64 arrivedRealNs);
    static void deliver(QPointer<QObject> context, const Done& done, const Outcome& outcome);
};

void IcmpEcho::Private::deliver(QPointer<QObject> context, const Done& done, const Outcome& outcome)
{
    if (context && done)
        done(outcome);
}

QString IcmpEcho::Private::openAsync()
{
    if (asyncFd >= 0)
        return QString();
    const int fd = ::socket(AF_INET, socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0)
        return QStringLiteral("socket: ") + QString::fromLocal8Bit(std::strerror(errno));
    const int dontFragment = IP_PMTUDISC_DO;
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dontFragment, sizeof dontFragment) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 ||
        (socketType == SOCK_DGRAM && ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0)) {
        const QString text = QStringLiteral("setsockopt: ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return text;
    }
    if (socketType == SOCK_RAW) {
        icmp_filter filter;
        filter.data = ~((1u << typeEchoReply) | (1u << typeUnreachable) | (1u << typeTimeExceeded));
        ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    } else {
        // Bind now so the identifier (the socket's number) is known before the first send.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
            const QString text = QStringLiteral("bind: ") + QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return text;
        }
        asyncIdentifier = ntohs(local.sin_port);
    }
    asyncFd = fd;
    nextSequence = randomNumber16();
    deliveryContext.reset(new QObject);
    notifier.reset(new QSocketNotifier(fd, QSocketNotifier::Read));
    QObject::connect(notifier.get(), &QSocketNotifier::activated, deliveryContext.get(),
                     [this] { readAll(); });
    deadlineTimer.reset(new QTimer);
    deadlineTimer->setSingleShot(true);
    deadlineTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(deadlineTimer.get(), &QTimer::timeout, deliveryContext.get(), [this] { expire(); });
    return QString();
}

void IcmpEcho::Private::armDeadline()
{
    if (pending.isEmpty()) {
        deadlineTimer->stop();
        return;
    }
    auto earliest = pending.cbegin()->deadline;
    for (const Pending& p : qAsConst(pending))
        earliest = qMin(earliest, p.deadline);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now())
            .count();
    deadlineTimer->start(int(qBound<qint64>(0, left + 1, 24 * 3600 * 1000)));
}

void IcmpEcho::Private::complete(uint16_t sequence, const Outcome& outcome, qint64 arrivedRealNs)
{
    const auto it = pending.find(sequence);
    if (it == pending.end())
        return;
    Pending done = std::move(it.value());
    pending.erase(it);
    Outcome out = outcome;
    if (out.answered())
        setMilliseconds(out, roundTripUs(done.sentRealNs, done.sentSteady, arrivedRealNs));
    deliver(done.context, done.done, out);
}

void IcmpEcho::Private::expire()
{
    const auto now = std::chrono::steady_clock::now();
    QVector<uint16_t> due;
    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
        if (it->deadline <= now)
            due.append(it.key());
    Outcome timedOut;
    timedOut.status = Status::TimedOut;
    for (const uint16_t sequence : qAsConst(due))
        complete(sequence, timedOut, 0);
    armDeadline();
}

void IcmpEcho::Private::readAll()
{
    // The answers first, then the callbacks: a callback may start or end echoes.
    struct Answer
    {
        uint16_t sequence;
        Outcome outcome;
        qint64 arrivedNs;
    };
    QVector<Answer> answers;
    Reception r;
    const bool datagram = socketType == SOCK_DGRAM;
    if (datagram) {
        ssize_t n;
        while ((n = r.receive(asyncFd, MSG_ERRQUEUE)) >= 0) {
            // The queued datagram is our echo request as sent, msg_name its destination.
            if (size_t(n) < 8 || r.buffer[0] != typeEchoRequest)
                continue;
            const uint16_t sequence = read16(r.buffer + 6);
            const auto it = pending.constFind(sequence);
            if (it == pending.cend() || r.from.sin_addr.s_addr != it->probe.destination)
                continue;
            Outcome out;
            if (errorQueueOutcome(r.msg, &out))
                answers.append({sequence, out, arrivalNs(r.msg)});
        }
        // A pending socket error would keep the socket readable with nothing left to read.
        int pendingError = 0;
        socklen_t pendingLength = sizeof pendingError;
        ::getsockopt(asyncFd, SOL_SOCKET, SO_ERROR, &pendingError, &pendingLength);
    }
    ssize_t n;
    while ((n = r.receive(asyncFd, 0)) >= 0) {
        // The sequence number sits in our echo request's header: in a reply's own header, or in the
        // datagram a router quotes.
        const uint8_t* icmp = r.buffer;
        size_t length = size_t(n);
        if (!datagram) {
            if (length < 20)
                continue;
            const size_t ihl = size_t(r.buffer[0] & 0x0f) * 4;
            if (ihl < 20 || length < ihl + 8)
                continue;
            icmp += ihl;
            length -= ihl;
        }
        if (length < 8)
            continue;
        uint16_t sequence = read16(icmp + 6);
        if (icmp[0] != typeEchoReply) {
            if (length < 8 + 20)
                continue;
            const size_t innerIhl = size_t(icmp[8] & 0x0f) * 4;
            if (innerIhl < 20 || length < 8 + innerIhl + 8)
                continue;
            sequence = read16(icmp + 8 + innerIhl + 6);
        }
        const auto it = pending.constFind(sequence);
        if (it == pending.cend())
            continue;
        const Status status = classify(it->probe, r.buffer, size_t(n), r.from.sin_addr.s_addr);
        if (status == Status::TimedOut)
            continue;
        Outcome out;
        out.status = status;
        out.responder = QHostAddress(ntohl(r.from.sin_addr.s_addr));
        answers.append({sequence, out, arrivalNs(r.msg)});
    }
    for (const Answer& answer : qAsConst(answers))
        complete(answer.sequence, answer.outcome, answer.arrivedNs);
    armDeadline();
}

IcmpEcho::IcmpEcho() : d(new Private)
{
}

IcmpEcho::~IcmpEcho()
{
    if (d->cancelFd >= 0)
        ::close(d->cancelFd);
}

QSharedPointer<IcmpEcho> IcmpEcho::open(Method method)
{
    QSharedPointer<IcmpEcho> echo(new IcmpEcho);
    Private& p = *echo->d;
    int datagramErrno = 0, rawErrno = 0;
    if (method != Method::Raw) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            p.socketType = SOCK_DGRAM;
        } else {
            datagramErrno = errno;
        }
    }
    if (!p.socketType && method != Method::Datagram) {
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            p.socketType = SOCK_RAW;
        } else {
            rawErrno = errno;
        }
    }
    if (!p.socketType) {
        QStringList reasons;
        if (method != Method::Raw)
            reasons << QStringLiteral("no ICMP datagram socket (%1; group %2 is outside "
                                      "net.ipv4.ping_group_range \"%3\")")
                           .arg(QString::fromLocal8Bit(std::strerror(datagramErrno)))
                           .arg(getgid())
                           .arg(pingGroupRange());
        if (method != Method::Datagram)
            reasons << QStringLiteral("no raw ICMP socket (%1; needs root or CAP_NET_RAW)")
                           .arg(QString::fromLocal8Bit(std::strerror(rawErrno)));
        p.error = QStringLiteral("ICMP echo unavailable: ") + reasons.join(QStringLiteral(", "));
        return echo;
    }
    p.cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p.cancelFd < 0) {
        p.socketType = 0;
        p.error =
            QStringLiteral("ICMP echo unavailable: eventfd: ") + QString::fromLocal8Bit(std::strerror(errno));
        return echo;
    }
    do {
        p.rawIdentifier = randomNumber16();
    } while (p.rawIdentifier == 0);
    return echo;
}

bool IcmpEcho::isValid() const
{
    return d->socketType != 0;
}

QString IcmpEcho::errorString() const
{
    return d->error;
}

QString IcmpEcho::methodName() const
{
    switch (d->socketType) {
    case SOCK_DGRAM:
        return QStringLiteral("ICMP datagram socket");
    case SOCK_RAW:
        return QStringLiteral("raw ICMP socket");
    default:
        return QStringLiteral("none");
    }
}

void IcmpEcho::cancelAll()
{
    d->cancelled = true;
    if (d->cancelFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(d->cancelFd, &one, sizeof one);
    }
    // Started echoes end as Cancelled, later and only where their context still exists: the owner is
    // usually on its way out.
    const auto started = std::move(d->pending);
    d->pending.clear();
    if (d->deadlineTimer)
        d->deadlineTimer->stop();
    Outcome cancelled;
    cancelled.status = Status::Cancelled;
    for (const auto& p : started) {
        if (p.context)
            QTimer::singleShot(0, p.context.data(), [done = p.done, cancelled] { done(cancelled); });
    }
}

int IcmpEcho::inFlight() const
{
    return d->pending.size();
}

void IcmpEcho::startEcho(const QHostAddress& destination, int ttl, int timeoutMs, QObject* context, Done done)
{
    Outcome out;
    auto failLater = [&](Status status, int code, const QString& text) {
        out.status = status;
        out.errorCode = code;
        out.errorText = text;
        QTimer::singleShot(0, context, [done, out] { done(out); });
    };
    if (!isValid())
        return failLater(Status::Error, EPERM, d->error);
    if (d->cancelled)
        return failLater(Status::Cancelled, 0, QString());
    bool isV4 = false;
    const quint32 v4 = destination.toIPv4Address(&isV4);
    if (!isV4)
        return failLater(Status::Error, EAFNOSUPPORT,
                         QStringLiteral("not an IPv4 address: ") + destination.toString());
    const int hopLimit = ttl & 0xff;
    if (hopLimit == 0)
        return failLater(Status::Error, EINVAL, QStringLiteral("TTL 0"));
    const QString openError = d->openAsync();
    if (!openError.isEmpty())
        return failLater(Status::Error, errno, openError);
    if (d->pending.size() >= 0xffff)
        return failLater(Status::Error, ENOBUFS, QStringLiteral("too many echoes in flight"));
    // Every echo of this socket goes out from this thread, one at a time: the TTL set here is the one
    // the next send uses.
    if (::setsockopt(d->asyncFd, IPPROTO_IP, IP_TTL, &hopLimit, sizeof hopLimit) < 0)
        return failLater(Status::Error, errno,
                         QStringLiteral("setsockopt: ") + QString::fromLocal8Bit(std::strerror(errno)));

    Private::Pending p;
    p.probe.destination = htonl(v4);
    p.probe.datagram = d->socketType == SOCK_DGRAM;
    p.probe.identifier = p.probe.datagram ? d->asyncIdentifier : d->rawIdentifier;
    do {
        p.probe.sequence = d->nextSequence++;
    } while (d->pending.contains(p.probe.sequence));
    p.probe.cookie = randomCookie();
    p.context = context;
    p.done = std::move(done);
    uint8_t packet[8 + payloadSize];
    buildRequest(p.probe, packet);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = p.probe.destination;

    // The clocks are read immediately before the send: anything slower in between would shorten the
    // round trip.
    p.sentSteady = std::chrono::steady_clock::now();
    p.sentRealNs = realtimeNs();
    if (::sendto(d->asyncFd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
        const int code = errno;
        done = std::move(p.done);
        return failLater(Status::Error, code,
                         QStringLiteral("sendto: ") + QString::fromLocal8Bit(std::strerror(code)));
    }
    p.deadline = p.sentSteady + std::chrono::milliseconds(qMax(0, timeoutMs));
    d->pending.insert(p.probe.sequence, std::move(p));
    d->armDeadline();
}

IcmpEcho::Outcome IcmpEcho::echo(const QHostAddress& destination, int ttl, int timeoutMs) const
{
    using Clock = std::chrono::steady_clock;
    Outcome out;
    auto fail = [&out](int code, const QString& text) {
        out.status = Status::Error;
        out.errorCode = code;
        out.errorText = text;
        return out;
    };
    if (!isValid())
        return fail(EPERM, d->error);
    if (d->cancelled) {
        out.status = Status::Cancelled;
        return out;
    }
    bool isV4 = false;
    const quint32 v4 = destination.toIPv4Address(&isV4);
    if (!isV4)
        return fail(EAFNOSUPPORT, QStringLiteral("not an IPv4 address: ") + destination.toString());
    const int hopLimit = ttl & 0xff;
    if (hopLimit == 0)
        return fail(EINVAL, QStringLiteral("TTL 0"));

    const bool datagram = d->socketType == SOCK_DGRAM;
    FileDescriptor sock(::socket(AF_INET, d->socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
    if (sock.get() < 0)
        return fail(errno, QStringLiteral("socket: ") + QString::fromLocal8Bit(std::strerror(errno)));
    const int dontFragment = IP_PMTUDISC_DO;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &hopLimit, sizeof hopLimit) < 0 ||
        ::setsockopt(sock.get(), IPPROTO_IP, IP_MTU_DISCOVER, &dontFragment, sizeof dontFragment) < 0)
        return fail(errno, QStringLiteral("setsockopt: ") + QString::fromLocal8Bit(std::strerror(errno)));
    if (datagram) {
        // Routers' reports come back through the error queue of a datagram socket.
        const int on = 1;
        if (::setsockopt(sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0)
            return fail(errno, QStringLiteral("IP_RECVERR: ") + QString::fromLocal8Bit(std::strerror(errno)));
    } else {
        // Wake only for the three kinds of message that can answer an echo.
        icmp_filter filter;
        filter.data = ~((1u << typeEchoReply) | (1u << typeUnreachable) | (1u << typeTimeExceeded));
        ::setsockopt(sock.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }

    Probe probe;
    probe.destination = htonl(v4);
    probe.sequence = nextBlockingSequence();
    probe.identifier = d->rawIdentifier;
    probe.cookie = randomCookie();
    probe.datagram = datagram;

    uint8_t packet[8 + payloadSize];
    buildRequest(probe, packet);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = probe.destination;
    const auto sentAt = Clock::now();
    const auto deadline = sentAt + std::chrono::milliseconds(qMax(0, timeoutMs));
    if (::sendto(sock.get(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return fail(errno, QStringLiteral("sendto: ") + QString::fromLocal8Bit(std::strerror(errno)));
    if (datagram) {
        // The kernel puts the socket's own number into the identifier field.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
            probe.identifier = ntohs(local.sin_port);
    }

    auto answered = [&](Status status, uint32_t from) {
        out.status = status;
        out.responder = QHostAddress(ntohl(from));
        setMilliseconds(out,
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt).count());
        return out;
    };

    uint8_t buffer[1500];
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            out.status = Status::TimedOut;
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        pollfd fds[2] = {{sock.get(), POLLIN, 0}, {d->cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, int((left + 999) / 1000));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno, QStringLiteral("poll: ") + QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (fds[1].revents & POLLIN) {
            out.status = Status::Cancelled;
            return out;
        }
        if (datagram && (fds[0].revents & POLLERR)) {
            Reception r;
            ssize_t n;
            while ((n = r.receive(sock.get(), MSG_ERRQUEUE)) >= 0) {
                // The queued datagram is our echo request as sent.
                if (size_t(n) < 8 || r.buffer[0] != typeEchoRequest || read16(r.buffer + 6) != probe.sequence)
                    continue;
                Outcome report;
                if (!errorQueueOutcome(r.msg, &report))
                    continue;
                if (report.status == Status::Error)
                    return fail(report.errorCode, report.errorText);
                bool isV4 = false;
                return answered(report.status, htonl(report.responder.toIPv4Address(&isV4)));
            }
            // A pending socket error would keep poll() reporting POLLERR with nothing left to read.
            int pending = 0;
            socklen_t pendingLength = sizeof pending;
            ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &pendingLength);
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0)
                    break;
                const Status status = classify(probe, buffer, size_t(n), from.sin_addr.s_addr);
                if (status != Status::TimedOut)
                    return answered(status, from.sin_addr.s_addr);
            }
        }
    }
}

} // namespace Platform
