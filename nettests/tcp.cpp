/*
 * Checks whether a TCP connection to one host and port opens within the time limit. startTest
 * starts the timer and connects either to the first resolved address or, when there is none, by
 * host name. The socket's signals reach the handlers queued, and every outcome ends in
 * handleTCPFinished, which claimFinish lets run only once. A refused, failed or timed-out attempt
 * still reports success with status ERROR; only stopTest reports failure, with empty data.
 */
#include "nettests/tcp.h"

#include <QDebug>
#include <QMetaObject>
#include <QTcpSocket>
#include <QTimer>

TCP::TCP(QUuid testCode, QHostInfo destination, uint16_t port, QObject* parent)
    : TestBase(parent), testCode(testCode), destination(destination), port(port), timer(new QTimer(this)),
      socket(new QTcpSocket(this)), status(QStringLiteral("ERROR"))
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    timer->setSingleShot(true);
    timer->setInterval(timeLimitMs);
    // A coarse timer may fire up to 5 % early, cutting a slow connection short.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &TCP::handleTimeout, Qt::DirectConnection);
    // Stamped as the socket reports the connection, before the queued handler runs.
    connect(
        socket, &QTcpSocket::connected, this,
        [this] {
            if (connectClock.isValid() && connectUs < 0)
                connectUs = connectClock.nsecsElapsed() / 1000;
        },
        Qt::DirectConnection);
    connect(socket, &QTcpSocket::connected, this, &TCP::handleConnected, Qt::QueuedConnection);
    connect(socket, &QTcpSocket::disconnected, this, &TCP::handleTCPFinished, Qt::QueuedConnection);
    connect(socket, &QAbstractSocket::errorOccurred, this, &TCP::handleSocketError, Qt::QueuedConnection);
}

TCP::~TCP() = default;

bool TCP::startTest()
{
    // The timer starts first, so the limit covers every path, including the queued finish after a
    // failed look-up.
    timer->start();
    if (destination.error() != QHostInfo::NoError) {
        // Queued, so the launcher has registered the test before its result arrives.
        QMetaObject::invokeMethod(this, &TCP::handleTCPFinished, Qt::QueuedConnection);
        return true;
    }
    if (destination.addresses().isEmpty()) {
        connectClock.start(); // includes the name look-up
        socket->connectToHost(destination.hostName(), port, QIODevice::ReadWrite,
                              QAbstractSocket::AnyIPProtocol);
    } else {
        const QHostAddress address = destination.addresses().first();
        connectClock.start(); // immediately before the SYN goes out
        socket->connectToHost(address, port, QIODevice::ReadWrite);
    }
    return true;
}

void TCP::stopTest()
{
    if (isFinished())
        return;
    stopped = true;
    socket->abort();
    // An aborted connect attempt emits nothing, so finish without waiting for the time limit.
    QMetaObject::invokeMethod(this, &TCP::handleTCPFinished, Qt::QueuedConnection);
}

void TCP::handleConnected()
{
    if (isFinished())
        return;
    status = QStringLiteral("SUCCESS");
    qDebug().noquote() << "TCP connected to" << destination.hostName() + ':' + QString::number(port) << "in"
                       << QString::number(connectUs / 1000.0, 'f', 3) << "ms";
    // Closing the established connection leads to the disconnected signal, whose queued handler
    // finishes the test with status SUCCESS.
    socket->close();
}

void TCP::handleSocketError(QAbstractSocket::SocketError error)
{
    if (isFinished())
        return;
    qDebug().noquote() << "Error: Socket Error " + QString::number(int(error));
    socket->abort();
    // Finishes at once with the status still ERROR. For example, a refused connection gives
    // destination, port and status ERROR, with success true.
    handleTCPFinished();
}

void TCP::handleTimeout()
{
    if (isFinished())
        return;
    qDebug() << "Error: Timeout reached";
    socket->abort();
    handleTCPFinished();
}

void TCP::handleTCPFinished()
{
    timer->stop();
    if (!claimFinish())
        return;
    // Only a stop gives empty data and false. Every other way here reports the connection outcome
    // as a success.
    const QJsonObject result = stopped ? QJsonObject() : buildResult();
    emit testFinished(testCode, result, !stopped);
}

QJsonObject TCP::buildResult() const
{
    QJsonObject result;
    const QList<QHostAddress> addresses = destination.addresses();
    // The destination is the first resolved address, or the host name when the look-up gave none
    // or failed.
    result.insert(QStringLiteral("destination"),
                  addresses.isEmpty() ? destination.hostName() : addresses.first().toString());
    result.insert(QStringLiteral("port"), int(port));
    result.insert(QStringLiteral("status"), status);
    return result;
}
