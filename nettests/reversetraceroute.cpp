/*
 * Runs a traceroute from the server back towards this host. start opens one TCP connection per
 * depth from 1 to maximumDepth. Each connection sends its depth and expects one fixed-size report
 * naming the node at that depth, the target and a round-trip time. Each reported node address is
 * then resolved to a name. The test ends at the time limit, or earlier once every hop up to the
 * first that reached the target has a report and a name; only then is the result cut after that
 * hop.
 */
#include "nettests/reversetraceroute.h"

#include <QDebug>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace ReverseTracerouteWire {

QByteArray request(uint8_t depth)
{
    // Zero-filled: only the two magic bytes and the depth are set.
    QByteArray data(requestSize, '\0');
    data[0] = char(magicByte);
    data[1] = char(magicByte);
    data[2] = char(depth);
    return data;
}

bool parseReport(const QByteArray& data, Report* report)
{
    if (data.size() != reportSize)
        return false;
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    // Addresses are read big-endian, the round-trip time little-endian.
    report->node = QHostAddress(qFromBigEndian<quint32>(bytes + nodeOffset));
    report->target = QHostAddress(qFromBigEndian<quint32>(bytes + targetOffset));
    report->rtt = qFromLittleEndian<qint64>(bytes + rttOffset);
    return true;
}

} // namespace ReverseTracerouteWire

namespace {
void systemHostLookup(const QHostAddress& address, QObject* context, std::function<void(QHostInfo)> done)
{
    // context ties the callback to that object: Qt drops the callback if the object is destroyed
    // first.
    QHostInfo::lookupHost(address.toString(), context, [done](const QHostInfo& info) { done(info); });
}
} // namespace

// --- hop

ReverseTracerouteHop::ReverseTracerouteHop(uint8_t depth, QObject* parent)
    : QObject(parent), tcpSocket(new QTcpSocket(this)), depth(depth)
{
    // UnknownError stands for "no look-up answer yet"; lookedUp and canFinishEarly rely on it.
    host.setError(QHostInfo::UnknownError);
    connect(tcpSocket, &QTcpSocket::connected, this, &ReverseTracerouteHop::connected);
    connect(tcpSocket, &QTcpSocket::readyRead, this, &ReverseTracerouteHop::readyRead);
}

void ReverseTracerouteHop::setReport(const ReverseTracerouteWire::Report& report)
{
    nodeAddress = report.node;
    targetAddress = report.target;
    rtt = report.rtt;
    reported = true;
    done = true;
}

void ReverseTracerouteHop::lookedUp(QHostInfo info)
{
    host = info;
    // A failed look-up is still an answer: the hop no longer waits for a name.
    if (host.error() == QHostInfo::UnknownError)
        host.setError(QHostInfo::HostNotFound);
}

// --- test

ReverseTraceroute::ReverseTraceroute(QUuid testCode, QHostAddress serverAddress, QObject* parent)
    : ReverseTraceroute(testCode, std::move(serverAddress), defaultPort, parent)
{
}

ReverseTraceroute::ReverseTraceroute(QUuid testCode, QHostAddress serverAddress, quint16 port,
                                     QObject* parent)
    : TestBase(parent), testCode(testCode), serverAddress(std::move(serverAddress)), port(port),
      timer(new QTimer(this)), hostLookup(systemHostLookup)
{
    timer->setSingleShot(true);
    timer->setInterval(timeLimitMs);
    // A coarse timer may fire up to 5 % early.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &ReverseTraceroute::handleReverseTracerouteFinished);
}

ReverseTraceroute::~ReverseTraceroute() = default;

void ReverseTraceroute::setTimeLimit(int ms)
{
    timer->setInterval(ms);
}

bool ReverseTraceroute::start()
{
    // Hops are children of this object, listed in depth order.
    for (int depth = 1; depth <= maximumDepth; ++depth) {
        auto* hop = new ReverseTracerouteHop(uint8_t(depth), this);
        connect(hop, &ReverseTracerouteHop::connected, this, [this, hop] { handleProbeConnected(hop); });
        connect(hop, &ReverseTracerouteHop::readyRead, this, [this, hop] { handleProbeResult(hop); });
        QTcpSocket* socket = hop->socket();
        connect(socket, &QTcpSocket::disconnected, this, [this, hop] {
            // A report cut short by the server's close never completes.
            if (isFinished() || hop->isDone())
                return;
            // Marked done so that any later data on this connection is discarded.
            hop->markDone();
            // Leftover bytes mean a partial report.
            if (hop->socket()->bytesAvailable() > 0)
                qWarning().noquote() << "Error: Wrong size received.";
        });
        socket->connectToHost(serverAddress, port, QIODevice::ReadWrite);
        hops.append(hop);
    }
    timer->start();
    return true;
}

void ReverseTraceroute::stopTest()
{
    if (!claimFinish())
        return;
    timer->stop();
    closeConnections();
    emit testFinished(testCode, QJsonObject(), false);
}

void ReverseTraceroute::handleProbeConnected(ReverseTracerouteHop* hop)
{
    if (isFinished())
        return;
    QTcpSocket* socket = hop->socket();
    const QByteArray request = ReverseTracerouteWire::request(hop->getDepth());
    // A short or failed write is only logged.
    if (socket->write(request) != request.size())
        qDebug().noquote() << "Error: write: " + socket->errorString();
}

void ReverseTraceroute::handleProbeResult(ReverseTracerouteHop* hop)
{
    QTcpSocket* socket = hop->socket();
    if (isFinished() || hop->isDone()) {
        // One report per connection: whatever follows it is not read.
        socket->readAll();
        return;
    }
    // Waits until a whole report has arrived.
    if (socket->bytesAvailable() < ReverseTracerouteWire::reportSize)
        return;
    // The server closes after its one report, so more than one report's worth is not a report.
    const QByteArray data = socket->readAll();
    // Marked done before the checks, so a failed hop is not read again.
    hop->markDone();
    ReverseTracerouteWire::Report report;
    if (data.isEmpty()) {
        qWarning().noquote().nospace()
            << "Error reading data from socket: " << socket->error() << " " << socket->errorString();
        socket->abort();
        return;
    }
    // Rejects anything but exactly reportSize bytes, e.g. two reports run together.
    if (!ReverseTracerouteWire::parseReport(data, &report)) {
        qWarning().noquote() << "Error: Wrong size received.";
        socket->abort();
        return;
    }
    hop->setReport(report);
    socket->close();
    // The hop is the look-up's context, so a hop deleted at the finish gets no callback; each
    // answer checks again whether the test can end early.
    hostLookup(report.node, hop, [this, hop](QHostInfo info) {
        hop->lookedUp(info);
        finishEarlyIfComplete();
    });
    finishEarlyIfComplete();
}

void ReverseTraceroute::finishEarlyIfComplete()
{
    if (isFinished() || !canFinishEarly())
        return;
    qDebug().noquote() << "Reverse traceroute can finish early";
    handleReverseTracerouteFinished();
}

bool ReverseTraceroute::canFinishEarly() const
{
    // Walks hops in depth order. If hops 1 and 2 are reported and named and hop 2's node equals
    // the target, the answer is true whatever hops 3 onwards hold. A missing report or name before
    // that gives false.
    for (const ReverseTracerouteHop* hop : hops) {
        if (!hop->hasReport())
            return false;
        // The name is part of the result: wait for it.
        if (hop->getHost().error() == QHostInfo::UnknownError)
            return false;
        if (hop->getNodeAddress() == hop->getTargetAddress())
            return true;
    }
    // No hop has reached the target: only the timer ends the test.
    return false;
}

void ReverseTraceroute::handleReverseTracerouteFinished()
{
    if (!claimFinish())
        return;
    timer->stop();
    closeConnections();
    // Drops every hop after the first that reached the target: with 30 hops and the target at
    // depth 7, hops 8 to 30 go.
    for (int i = 0; i < hops.size(); ++i) {
        const ReverseTracerouteHop* hop = hops.at(i);
        if (hop->hasReport() && hop->getNodeAddress() == hop->getTargetAddress()) {
            // Later here: this may run inside a call from one of these hops.
            while (hops.size() > i + 1)
                hops.takeLast()->deleteLater();
            break;
        }
    }
    // Success is true whether the test ended early or at the time limit.
    emit testFinished(testCode, buildResult(), true);
}

void ReverseTraceroute::closeConnections()
{
    for (ReverseTracerouteHop* hop : qAsConst(hops))
        hop->socket()->abort();
}

QJsonObject ReverseTraceroute::buildResult() const
{
    QString target;
    QJsonArray nodes;
    int depth = 0;
    for (const ReverseTracerouteHop* hop : hops) {
        const bool attained = hop->hasReport();
        // target comes from the first reported hop that carries one.
        if (target.isEmpty() && attained && !hop->getTargetAddress().isNull())
            target = hop->getTargetAddress().toString();
        // A name still being looked up when the test ends is as unknown as a missing one.
        const QString hostName = attained ? hop->getHost().hostName() : QString();
        QJsonObject node;
        node.insert(QStringLiteral("node_address"),
                    attained ? hop->getNodeAddress().toString() : QStringLiteral("*"));
        node.insert(QStringLiteral("node_hostname"), hostName.isEmpty() ? QStringLiteral("*") : hostName);
        node.insert(QStringLiteral("attained"), attained);
        // rtt is written for every hop, reported or not.
        node.insert(QStringLiteral("rtt"), hop->getRtt());
        // Counted from list order, which matches each hop's own depth.
        node.insert(QStringLiteral("depth"), ++depth);
        nodes.append(node);
    }
    QJsonObject result;
    result.insert(QStringLiteral("destination"), serverAddress.toString());
    result.insert(QStringLiteral("target"), target);
    result.insert(QStringLiteral("nodes"), nodes);
    result.insert(QStringLiteral("nodes_count"), nodes.size());
    return result;
}
