/*
 * Runs the SIP ALG check over one connected UDP socket. start() connects and sends a single
 * INVITE, and each datagram that arrives passes through parseReply and takeReply into one of three
 * slots: the INVITE as the server saw it, the 200 OK as the server sent it, and the 200 OK as it
 * arrived. handleSipAlgTestFinished runs once, guarded by claimFinish, when all three slots are
 * filled, a non-temporary socket error occurs or the 5 s timer fires, and it compares each slot
 * with what was sent. stopTest ends the run without a result.
 */
#include "nettests/sipalg.h"

#include "core/deployment.h"

#include <QDateTime>
#include <QDebug>
#include <QHash>
#include <QRegExp>
#include <QTimer>
#include <QUdpSocket>

namespace {
// Fixed From tag, inserted into every INVITE through the %5 placeholder of buildInvite.
const char* const fromTag = "ZoVaFr0MT4G";
// Replies are read whole: a reply cut at a fixed buffer size would lose the end of its base64
// header and make an unaltered message look altered. UDP itself bounds a datagram.
constexpr int largestDatagram = 65535;
// Enough for any burst a server may send; the rest waits for the next notification.
constexpr int datagramsPerNotification = 16;
} // namespace

SipAlg::SipAlg(QUuid testCode, QHostAddress serverAddress, QUuid branchID, QObject* parent)
    : SipAlg(testCode, serverAddress, branchID, defaultPort, parent)
{
}

SipAlg::SipAlg(QUuid testCode, QHostAddress serverAddress, QUuid branchID, quint16 serverPort,
               QObject* parent)
    : TestBase(parent), testCode(testCode), serverAddress(serverAddress), serverPort(serverPort),
      branchID(branchID), timer(new QTimer(this))
{
    // Single shot: the timeout ends the test once with whatever replies have arrived, and every
    // path that finishes stops it.
    timer->setSingleShot(true);
    timer->setInterval(timeoutMs);
    connect(timer, &QTimer::timeout, this, &SipAlg::handleSipAlgTestFinished);
}

uint SipAlg::branchHash(const QUuid& branchID)
{
    // The fixed seed of 0 gives the same number each time for one branch UUID. buildInvite writes
    // that number after "z9hG4bK" and parseReply looks for it there, so both must agree.
    return qHash(branchID, 0);
}

uint SipAlg::callHash(const QUuid& testCode)
{
    return qHash(testCode, 0);
}

QString SipAlg::buildInvite(const QString& server, quint16 serverPort, const QString& local,
                            quint16 localPort, uint branch, uint call, qint64 sessionTime,
                            qint64 sessionVersion)
{
    // The SDP body is built first because its character count fills Content-Length in the head.
    // The local address appears in both the origin line and the connection line.
    const QString body = QStringLiteral("v=0\r\no=vykc-sip-test %1 %2 IN IP4 %3\r\ns=-\r\nc=IN IP4 %3\r\n"
                                        "m=audio 12345 RTP/AVP 8 0 3 101\r\na=rtpmap:8 PCMA/8000\r\n")
                             .arg(QString::number(sessionTime), QString::number(sessionVersion), local);
    // One multi-argument arg(): a value that happens to contain "%n" (an IPv6 scope) is not
    // substituted again.
    const QString head =
        (QStringLiteral("INVITE sip:vykc@%1:%2 SIP/2.0\r\nVia: SIP/2.0/UDP %3:%9;branch=%4\r\n"
                        "Max-Forwards: 70\r\nTo: <sip:vyks-sip-test@%1:%2>\r\nFrom: \"ZOVA\" <sip:vykc@") +
         QString::fromUtf8(Deployment::providerDomain) +
         QStringLiteral(">;tag=%5\r\nCall-ID: %6@%3\r\nCSeq: %7 INVITE\r\nContent-Type: application/sdp\r\n"
                        "Content-Length: %8\r\n"))
            .arg(server, QString::number(serverPort), local, QStringLiteral("z9hG4bK%1").arg(branch),
                 QLatin1String(fromTag), QString::number(call), QStringLiteral("1"),
                 QString::number(body.size()), QString::number(localPort));
    return head + QStringLiteral("\r\n") + body;
}

bool SipAlg::start()
{
    socket = new QUdpSocket(this);
    connect(socket, &QUdpSocket::readyRead, this, &SipAlg::handleNewData);
    connect(socket, &QUdpSocket::errorOccurred, this, &SipAlg::handleSocketError);
    connect(socket, &QUdpSocket::connected, this, &SipAlg::sendInvite);
    socket->connectToHost(serverAddress, serverPort, QIODevice::ReadWrite);
    // Connecting a UDP socket to an address literal completes at once; the signal covers the rest.
    if (socket->state() == QAbstractSocket::ConnectedState)
        sendInvite();
    timer->start();
    return true;
}

void SipAlg::sendInvite()
{
    // Both the direct call in start() and the connected signal can reach here. inviteSent lets
    // only the first of them send, and nothing goes out once the test has ended.
    if (inviteSent || isFinished())
        return;
    inviteSent = true;
    const QString local = socket->localAddress().toString();
    const qint64 sessionTime = QDateTime::currentMSecsSinceEpoch();
    const qint64 sessionVersion = QDateTime::currentMSecsSinceEpoch();
    // sentInvite is what result() compares with the INVITE the server reports as received, so it
    // holds exactly the text that is written.
    sentInvite = buildInvite(serverAddress.toString(), serverPort, local, socket->localPort(),
                             branchHash(branchID), callHash(testCode), sessionTime, sessionVersion);
    qDebug().noquote() << sentInvite;
    // A write failure is only logged, and the run goes on until the timer or a socket error ends
    // it.
    if (socket->write(sentInvite.toLatin1()) < 0)
        qDebug().noquote() << "Error: write: " + socket->errorString();
}

void SipAlg::stopTest()
{
    if (!claimFinish())
        return;
    timer->stop();
    if (socket)
        socket->abort();
    emit testFinished(testCode, branchID, QJsonObject(), false);
}

void SipAlg::handleNewData()
{
    if (isFinished() || !socket)
        return;
    // The first read goes without a peek: a peek would swallow the port-unreachable error that
    // woke us, which the read reports through the error signal.
    for (int i = 0; i < datagramsPerNotification && (i == 0 || socket->hasPendingDatagrams()); ++i) {
        QByteArray datagram(largestDatagram, Qt::Uninitialized);
        // The 65535-byte buffer is cut down to the returned count, so each datagram is kept whole.
        // A negative count, or a test that has already ended, stops this round of reading.
        const qint64 n = socket->readDatagram(datagram.data(), datagram.size());
        if (n < 0 || isFinished())
            return;
        datagram.truncate(int(n));
        takeReply(datagram);
    }
    // The finish is queued, so the socket is aborted only after this handler has returned from
    // reading it.
    if (isSipAlgTestFinished())
        QMetaObject::invokeMethod(this, "handleSipAlgTestFinished", Qt::QueuedConnection);
}

void SipAlg::takeReply(const QByteArray& datagram)
{
    SipReply reply = parseReply(datagram, branchHash(branchID));
    // Each kind has a single slot, so a later datagram of the same kind replaces the earlier text.
    // Unusable datagrams change nothing.
    switch (reply.kind) {
    case SipReply::Kind::ReceivedInvite:
        seenInvite = std::move(reply.text);
        break;
    case SipReply::Kind::SentOk:
        sentOk = std::move(reply.text);
        break;
    case SipReply::Kind::ArrivedOk:
        arrivedOk = std::move(reply.text);
        break;
    case SipReply::Kind::Unusable:
        break;
    }
}

SipReply SipAlg::parseReply(const QByteArray& datagram, uint branch)
{
    SipReply reply;
    const QString text = QString::fromLatin1(datagram);
    // A 200 OK counts only when its Via branch equals ours. For example, with branch 12345 the
    // line must hold "branch=z9hG4bK12345;", and any other number is logged and ignored.
    if (text.startsWith(QLatin1String("SIP/2.0 200 OK"))) {
        QRegExp branchField(QStringLiteral("branch=z9hG4bK([^\r\n]+);"));
        if (branchField.indexIn(text) < 0) {
            qDebug() << "Could not find branch: field.";
        } else if (branchField.cap(1) == QString::number(branch)) {
            reply.kind = SipReply::Kind::ArrivedOk;
            reply.text = text;
        } else {
            qDebug() << "Received wrong branch ID.";
        }
        return reply;
    }
    // Finds the named header and base64-decodes its value. When decoding gives a non-null result,
    // the reply takes that text and the given kind; a missing header leaves it Unusable.
    auto decodeHeader = [&text, &reply](const char* header, const char* missing, SipReply::Kind kind) {
        QRegExp field(QLatin1String(header) + QStringLiteral("([^\r\n]+)"));
        if (field.indexIn(text) < 0) {
            qDebug() << missing;
            return;
        }
        // Characters outside the base64 alphabet (the space after the colon) are skipped.
        const QByteArray decoded = QByteArray::fromBase64(field.cap(1).toLatin1());
        if (!decoded.isNull()) {
            reply.kind = kind;
            reply.text = QString::fromUtf8(decoded.constData());
        }
    };
    // Only statuses 101 and 102 carry base64 copies. Any other reply that is not a matching 200 OK
    // comes back Unusable.
    if (text.startsWith(QLatin1String("SIP/2.0 101")))
        decodeHeader("X-Request-Base64:", "Could not find X-Request-Base64 header field.",
                     SipReply::Kind::ReceivedInvite);
    else if (text.startsWith(QLatin1String("SIP/2.0 102")))
        decodeHeader("X-Response-Base64:", "Could not find X-Response-Base64 header field.",
                     SipReply::Kind::SentOk);
    return reply;
}

void SipAlg::handleSocketError(QAbstractSocket::SocketError e)
{
    // A read that found nothing yet (a wake-up without a datagram) is no failure.
    if (isFinished() || e == QAbstractSocket::TemporaryError)
        return;
    qDebug() << "Socket Error " << e;
    // Any other error ends the test. The call is queued, so the socket is not aborted from inside
    // its own signal.
    QMetaObject::invokeMethod(this, "handleSipAlgTestFinished", Qt::QueuedConnection);
}

bool SipAlg::isSipAlgTestFinished()
{
    return !seenInvite.isEmpty() && !sentOk.isEmpty() && !arrivedOk.isEmpty();
}

void SipAlg::handleSipAlgTestFinished()
{
    // Reached through a full set of replies, a socket error or the timer. All three report success
    // with whatever the slots hold at that moment.
    if (!claimFinish())
        return;
    timer->stop();
    if (socket)
        socket->abort();
    const QJsonObject data = result();
    logComparison();
    emit testFinished(testCode, branchID, data, true);
}

QJsonObject SipAlg::result() const
{
    QJsonObject data;
    data.insert(QStringLiteral("destination"), serverAddress.toString());
    data.insert(QStringLiteral("original_invite"), sentInvite);
    data.insert(QStringLiteral("received_invite"), seenInvite);
    // These are exact text comparisons: a reply that never came leaves its slot empty, which
    // differs from any non-empty message that was sent.
    data.insert(QStringLiteral("invite_altered"), sentInvite != seenInvite);
    data.insert(QStringLiteral("original_200OK"), sentOk);
    data.insert(QStringLiteral("received_200OK"), arrivedOk);
    data.insert(QStringLiteral("ok_altered"), sentOk != arrivedOk);
    return data;
}

void SipAlg::logComparison() const
{
    // Each pair that differs is logged in full, sent text first, so the change can be read off the
    // log.
    if (sentInvite == seenInvite) {
        qDebug() << "INVITE has not beed altered.";
    } else {
        qDebug() << "INVITE has been altered.";
        qDebug() << "==== ORIGINAL ====";
        qDebug().noquote() << sentInvite;
        qDebug() << "==== RECEIVED ====";
        qDebug().noquote() << seenInvite;
    }
    if (sentOk == arrivedOk) {
        qDebug() << "200/OK has not beed altered.";
    } else {
        qDebug() << "200/OK response has been altered.";
        qDebug() << "==== ORIGINAL ====";
        qDebug().noquote() << sentOk;
        qDebug() << "==== RECEIVED ====";
        qDebug().noquote() << arrivedOk;
    }
}
