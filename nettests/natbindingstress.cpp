/*
 * Counts how many simultaneous UDP mappings the local NAT keeps. start opens bindingCount sockets
 * to the server's port. As each socket connects, it sends three copies of a request, each binding
 * 30 ms after the one before it. An answer carrying this test's code and identifier adds the
 * socket's local port to confirmedPorts. The test ends when every binding is confirmed, on any
 * socket error, or when testTimer runs out. finishing stops further sends and double queuing, and
 * claimFinish lets only one ending emit.
 */
#include "nettests/natbindingstress.h"

#include "nettests/natbindingpacket.h"

#include <QDebug>
#include <QTimer>
#include <QUdpSocket>

NatBindingStress::NatBindingStress(QUuid testCode, QHostAddress serverAddress, uint16_t identifier,
                                   int bindingCount, QObject* parent)
    : TestBase(parent), testCode(testCode), serverAddress(serverAddress), identifier(identifier),
      bindingCount(bindingCount), testTimer(new QTimer(this))
{
    testTimer->setSingleShot(true);
    // The limit is twice the requested silence: 100 bindings ask for 3 + 5 = 8 s and get (6 + 10)
    // * 1000 = 16000 ms.
    testTimer->setInterval(testDurationMs());
    connect(testTimer, &QTimer::timeout, this, &NatBindingStress::handleNatBindingStressTestFinished);
}

NatBindingStress::~NatBindingStress() = default;

int NatBindingStress::requestedSilence() const
{
    // Truncated towards zero: 50 bindings give 1.5 + 5 = 6.5, so 6 s.
    return int(bindingCount * 0.01 * 3 + 5);
}

int NatBindingStress::testDurationMs() const
{
    return int((bindingCount * 0.01 * 3 * 2 + 5 + 5) * 1000);
}

bool NatBindingStress::start()
{
    for (int i = 0; i < bindingCount; ++i) {
        auto* socket = new QUdpSocket(this);
        connect(socket, &QUdpSocket::connected, this, [this, socket] { handleConnected(socket); });
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { handleNewData(socket); });
        connect(socket, &QUdpSocket::errorOccurred, this,
                [this, socket](QAbstractSocket::SocketError error) { failSocket(socket, error); });
        sockets.append(socket);
        socket->connectToHost(serverAddress, NatBindingPacket::port, QIODevice::ReadWrite);
    }
    testTimer->start();
    return true;
}

void NatBindingStress::stopTest()
{
    if (!claimFinish())
        return;
    testTimer->stop();
    for (QUdpSocket* socket : qAsConst(sockets))
        socket->abort();
    emit testFinished(testCode, identifier, QJsonObject(), false);
}

void NatBindingStress::handleConnected(QUdpSocket* socket)
{
    if (!socket || isFinished())
        return;
    // All three copies of one socket fire together at its sendDelay; each timer deletes itself
    // once fired.
    for (int copy = 0; copy < 3; ++copy) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(sendDelay);
        connect(timer, &QTimer::timeout, this, [this, socket, timer] {
            sendRequest(socket);
            timer->deleteLater();
        });
        timer->start();
    }
    // Staggers bindings in connect order: the first connected socket sends at 0 ms, the second at
    // 30 ms, the hundredth at 2970 ms.
    sendDelay += 30;
}

void NatBindingStress::sendRequest(QUdpSocket* socket)
{
    // Once a finish is queued no requests go out, though timers scheduled earlier still fire.
    if (isFinished() || finishing)
        return;
    const QByteArray request = NatBindingPacket::build(identifier, testCode, quint16(requestedSilence()));
    // A failed write ends the test only if the socket has left the connected state.
    if (socket->write(request) < 0) {
        qDebug().noquote() << "Error: writeDatagram: " + socket->errorString();
        if (socket->state() != QAbstractSocket::ConnectedState)
            failSocket(socket, socket->error());
    }
}

void NatBindingStress::handleNewData(QUdpSocket* socket)
{
    if (!socket || isFinished())
        return;
    // Twice the packet size, so an oversized datagram reads as more than 44 bytes and is rejected
    // instead of passing as a full one.
    char buffer[88];
    qint64 size;
    while ((size = socket->read(buffer, sizeof buffer)) >= 1) {
        NatBindingPacket::Fields fields;
        const auto verdict = NatBindingPacket::check(buffer, size, testCode, identifier, fields);
        // A wrong size stops this pass and also skips the reset check below.
        if (verdict == NatBindingPacket::Verdict::WrongSize)
            return;
        if (verdict == NatBindingPacket::Verdict::Foreign)
            continue;
        // Keyed by local port, so the three answers to one binding count once.
        confirmedPorts.insert(socket->localPort());
        if (isNatBindingStressTestFinished() && !finishing)
            finishQueued();
    }
    // A closed server port: Qt resets the connected socket inside read() on the ICMP error without
    // signalling it. Report it as the socket error it is rather than as a binding the NAT dropped.
    if (size < 0 && socket->state() != QAbstractSocket::ConnectedState)
        failSocket(socket, NatBindingPacket::socketErrorAfterReset(*socket));
}

void NatBindingStress::handleSocketError(QAbstractSocket::SocketError error)
{
    failSocket(nullptr, error);
}

void NatBindingStress::failSocket(QUdpSocket* socket, QAbstractSocket::SocketError error)
{
    qDebug() << "Socket Error " << error << ":" << (socket ? socket->errorString() : QString());
    // One failing socket ends the whole test; the report still counts the bindings confirmed so
    // far.
    if (!isFinished() && !finishing)
        finishQueued();
}

void NatBindingStress::finishQueued()
{
    finishing = true;
    // Queued so the finish runs after the current handler, such as the read loop, has returned;
    // the slot is found by its name.
    QMetaObject::invokeMethod(this, "handleNatBindingStressTestFinished", Qt::QueuedConnection);
}

bool NatBindingStress::isNatBindingStressTestFinished()
{
    return confirmedPorts.size() == bindingCount;
}

void NatBindingStress::handleNatBindingStressTestFinished()
{
    // Reached through finishQueued or through testTimer's timeout.
    if (!claimFinish())
        return;
    testTimer->stop();
    for (QUdpSocket* socket : qAsConst(sockets))
        socket->close();
    QJsonObject data;
    data.insert(QStringLiteral("destination"), serverAddress.toString());
    data.insert(QStringLiteral("nat_bindings_tested"), bindingCount);
    data.insert(QStringLiteral("nat_bindings_confirmed"), confirmedPorts.size());
    qDebug().noquote() << QString::asprintf("(%d) Bindings confirmed: [%d/%d]", int(identifier),
                                            int(confirmedPorts.size()), bindingCount);
    emit testFinished(testCode, identifier, data, true);
}
