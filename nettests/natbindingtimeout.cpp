/*
 * Searches, over one connected socket, for the longest silence a UDP mapping through the local NAT
 * survives. Each step sends a burst of three copies naming currentInterval and waits that many
 * seconds plus 5 for the answer. Until the first timeout, each answer doubles the interval, from 0
 * to 1 and on up to maximumInterval. After that, answers and timeouts bisect between lowerBound
 * (answered) and upperBound (unanswered). result ends as the smallest unanswered interval, as
 * maximumInterval if that was answered, or as -1 after a socket error.
 */
#include "nettests/natbindingtimeout.h"

#include "nettests/natbindingpacket.h"

#include <QDebug>
#include <QTimer>

NatBindingTimeout::NatBindingTimeout(QUuid testCode, QHostAddress serverAddress, uint16_t identifier,
                                     int maximumInterval, QObject* parent)
    : TestBase(parent), testCode(testCode), serverAddress(serverAddress), identifier(identifier),
      responseTimer(new QTimer(this)), maximumInterval(maximumInterval)
{
    responseTimer->setSingleShot(true);
    connect(responseTimer, &QTimer::timeout, this, &NatBindingTimeout::handleIntervalTimeout);
    connect(&socket, &QUdpSocket::connected, this, &NatBindingTimeout::handleConnected);
    connect(&socket, &QUdpSocket::readyRead, this, &NatBindingTimeout::handleNewData);
    connect(&socket, &QUdpSocket::errorOccurred, this, &NatBindingTimeout::handleSocketError);
}

NatBindingTimeout::~NatBindingTimeout() = default;

bool NatBindingTimeout::start()
{
    // The first burst starts from handleConnected.
    socket.connectToHost(serverAddress, NatBindingPacket::port, QIODevice::ReadWrite);
    return true;
}

void NatBindingTimeout::stopTest()
{
    if (!claimFinish())
        return;
    responseTimer->stop();
    socket.abort();
    emit testFinished(testCode, identifier, QJsonObject(), false);
}

void NatBindingTimeout::handleConnected()
{
    startBurst();
}

void NatBindingTimeout::startBurst()
{
    if (isFinished() || finishing)
        return;
    const int thisBurst = ++burst;
    copiesSent = 0;
    for (int delay : {0, 20, 40}) {
        QTimer::singleShot(delay, this, [this, thisBurst] {
            if (thisBurst == burst)
                sendNextTestIntervalRequest();
        });
    }
}

void NatBindingTimeout::sendNextTestIntervalRequest()
{
    if (isFinished() || finishing)
        return;
    const QByteArray request = NatBindingPacket::build(identifier, testCode, quint16(currentInterval));
    // Each copy restarts the timer, so the wait runs from the last copy: for interval 8 it is
    // 13000 ms after the copy sent at 40 ms.
    responseTimer->setInterval(currentInterval * 1000 + 5000);
    responseTimer->start();
    // The answers to the three copies are alike, and the first to arrive is normally the first
    // copy's: timed from a later copy it would come out up to 40 ms short. The clock starts
    // just before the write, so that a stall in between lengthens the time instead.
    if (copiesSent++ == 0)
        elapsed.start();
    if (socket.write(request) < 0) {
        qDebug() << "Error: Socket write." << socket.errorString();
        if (socket.state() != QAbstractSocket::ConnectedState) {
            // A socket that has left the connected state ends the test with result -1.
            handleSocketError(socket.error());
            return;
        }
    }
    qDebug() << "Sent packet with interval" << currentInterval;
}

void NatBindingTimeout::handleNewData()
{
    if (isFinished())
        return;
    char buffer[88];
    qint64 size;
    while ((size = socket.read(buffer, sizeof buffer)) >= 1) {
        NatBindingPacket::Fields fields;
        const auto verdict = NatBindingPacket::check(buffer, size, testCode, identifier, fields);
        // A wrong size ends this pass and skips the reset check below.
        if (verdict == NatBindingPacket::Verdict::WrongSize)
            return;
        if (verdict == NatBindingPacket::Verdict::Foreign)
            continue;
        // The answers to the second and third copies repeat an interval already answered.
        if (finishing || answeredIntervals.contains(fields.interval))
            continue;
        // A late answer to an earlier, timed-out interval says nothing about the one now in flight.
        if (fields.interval != currentInterval) {
            qDebug() << "Ignoring late response for interval" << fields.interval << "while waiting for"
                     << currentInterval;
            continue;
        }
        answeredIntervals.insert(fields.interval);
        // Microseconds since the burst's first copy.
        const qint64 responseUs = elapsed.nsecsElapsed() / 1000;
        responseTimes.insert(fields.interval, responseUs);
        qDebug() << "Received response" << fields.interval << "after" << double(responseUs) / 1e6
                 << "seconds.";
        // Stopped so the timeout cannot also count this interval as lost.
        responseTimer->stop();
        const int i = currentInterval;
        // The maximum was answered: the mapping outlives every interval the test may try.
        if (i >= maximumInterval) {
            result = maximumInterval;
            finishQueued();
        } else if (result != 0) {
            lowerBound = i;
            // Adjacent bounds, e.g. 31 answered under an unanswered 32: the search ends with
            // result 32.
            if (upperBound - i <= 1) {
                finishQueued();
            } else {
                // Midpoint rounded down: 24 answered under 32 gives 28.
                currentInterval = i + (upperBound - i) / 2;
                startBurst();
            }
        } else {
            lowerBound = i;
            // Doubling: 0 gives 1, 1 gives 2 and 16 gives 32; with maximumInterval 300, 256 gives
            // 300.
            const int next = qMax(1, qMin(2 * i, maximumInterval));
            upperBound = next;
            currentInterval = next;
            startBurst();
        }
    }
    // An ICMP error (a closed server port) makes Qt reset a connected UDP socket inside read()
    // without signalling it; every later request would fail and the search would end as if the
    // mapping had expired. It is the socket error it is.
    if (size < 0 && socket.state() != QAbstractSocket::ConnectedState)
        handleSocketError(NatBindingPacket::socketErrorAfterReset(socket));
}

void NatBindingTimeout::handleIntervalTimeout()
{
    if (isFinished() || finishing)
        return;
    // A timeout makes this interval the new upperBound and result. With 16 answered and 32 lost,
    // next is 32 - 8 = 24. With 30 answered and 31 lost, 31 - 30 < 2 ends the search at 31.
    const int a = currentInterval;
    result = a;
    upperBound = a;
    currentInterval = a - (a - lowerBound) / 2;
    if (a - lowerBound < 2)
        finishQueued();
    else
        startBurst();
}

void NatBindingTimeout::handleSocketError(QAbstractSocket::SocketError error)
{
    qDebug() << "Socket Error " << error;
    if (isFinished() || finishing)
        return;
    // -1 marks a failed test, not a measured timeout.
    result = -1;
    finishQueued();
}

void NatBindingTimeout::finishQueued()
{
    finishing = true;
    // No interval timeout may fire once a finish is queued.
    responseTimer->stop();
    // Queued so the report goes out after the current handler returns; the slot is found by its
    // name.
    QMetaObject::invokeMethod(this, "handleNatBindingTimeoutTestFinished", Qt::QueuedConnection);
}

bool NatBindingTimeout::isNatBindingTimeoutTestFinished()
{
    // True when the bounds are under 2 apart; they start at 0 and INT_MAX.
    return upperBound - lowerBound < 2;
}

void NatBindingTimeout::handleNatBindingTimeoutTestFinished()
{
    if (!claimFinish())
        return;
    responseTimer->stop();
    socket.close();
    QJsonObject data;
    data.insert(QStringLiteral("destination"), serverAddress.toString());
    data.insert(QStringLiteral("nat_binding_timeout"), result);
    qDebug() << "NAT Binding Timeout for" << serverAddress << "is" << result << ". Test code:" << testCode
             << ". Ident:" << identifier;
    emit testFinished(testCode, identifier, data, true);
}
