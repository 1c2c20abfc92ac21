/*
 * Builds DNS questions and reads DNS replies in the wire format, then uses them for UDP queries
 * that need no system resolver. DnsServerQuery binds an ephemeral socket and sends the question.
 * It repeats it on a fixed schedule, accepts only a reply that matches server, port, id, name and
 * type, and emits finished once. DnsFailoverQuery creates one DnsServerQuery per server in list
 * order. Each next server starts after failoverDelayMs, or right away when the previous one gives
 * up, and the failover ends on the first conclusive answer or once every query has finished. Both
 * classes guard on finishedFlag, so abort() silences them without emitting finished.
 */
#include "nettests/dnsquery.h"

#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>
#include <QtEndian>

#include <iterator>

namespace DnsWire {

namespace {
// A fixed 12-byte message header: id, flags, and four section counts.
constexpr int headerSize = 12;
constexpr quint16 classIn = 1;

// Reads a possibly compressed name at offset; advances offset past it in the message.
bool readName(const QByteArray& message, int& offset, QString& name)
{
    // jumps caps how many compression pointers are followed, so a pointer loop fails instead of
    // spinning. jumped makes offset stop right after the first pointer, not at the end of the name
    // it leads to. total enforces the 255-byte limit on an encoded name.
    QStringList labels;
    int position = offset;
    int jumps = 0;
    bool jumped = false;
    int total = 0;
    while (true) {
        if (position >= message.size())
            return false;
        const quint8 length = quint8(message.at(position));
        if (length == 0) {
            ++position;
            break;
        }
        // Both top bits set mark a compression pointer with a 14-bit target offset. For example,
        // bytes C0 0C point to offset 12, the first name after the header.
        if ((length & 0xC0) == 0xC0) {
            if (position + 1 >= message.size() || ++jumps > 32)
                return false;
            const int target = ((length & 0x3F) << 8) | quint8(message.at(position + 1));
            if (!jumped)
                offset = position + 2;
            jumped = true;
            position = target;
            continue;
        }
        // A top-bit pattern of 01 or 10 is rejected, as is any label running past the end of the
        // message.
        if ((length & 0xC0) != 0 || position + 1 + length > message.size())
            return false;
        total += length + 1;
        if (total > 255)
            return false;
        labels << QString::fromLatin1(message.mid(position + 1, length));
        position += 1 + length;
    }
    if (!jumped)
        offset = position;
    // Names come back lower-cased and without a final dot, the form askedName is compared in.
    name = labels.join(QLatin1Char('.')).toLower();
    return true;
}

// Reads without a bounds check, so callers must first make sure two bytes exist at offset.
quint16 read16(const QByteArray& message, int offset)
{
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(message.constData() + offset));
}
} // namespace

// The name loses one final dot and is converted to its ASCII form. An empty result, one over 253
// bytes, or any empty or over-63-byte label such as in "a..b" yields an empty message. The header
// carries the id, recursion desired and one question; every other count is zero.
QByteArray buildQuery(quint16 id, const QString& name, quint16 type)
{
    QString trimmed = name;
    if (trimmed.endsWith(QLatin1Char('.')))
        trimmed.chop(1);
    const QByteArray ascii = QUrl::toAce(trimmed);
    if (ascii.isEmpty() || ascii.size() > 253)
        return {};
    QByteArray message(headerSize, '\0');
    uchar* h = reinterpret_cast<uchar*>(message.data());
    qToBigEndian<quint16>(id, h);
    h[2] = 0x01; // recursion desired
    // The question count is 1.
    qToBigEndian<quint16>(1, h + 4);
    for (const QByteArray& label : ascii.split('.')) {
        if (label.isEmpty() || label.size() > 63)
            return {};
        message.append(char(label.size()));
        message.append(label);
    }
    // The zero byte ends the name; the question type and class IN follow.
    message.append('\0');
    uchar tail[4];
    qToBigEndian<quint16>(type, tail);
    qToBigEndian<quint16>(classIn, tail + 2);
    message.append(reinterpret_cast<const char*>(tail), 4);
    return message;
}

// A short message leaves reply untouched, while later failures can leave it partly filled. Only
// the first question is kept. Answer records of other types or classes are skipped by their
// length, and the authority and additional sections are not read.
bool parseReply(const QByteArray& message, Reply& reply)
{
    if (message.size() < headerSize)
        return false;
    reply = Reply();
    reply.id = read16(message, 0);
    const quint8 flags = quint8(message.at(2));
    // The top bit of byte 2 marks a response.
    if (!(flags & 0x80))
        return false; // a question, not a reply
    // The response code is the low four bits of byte 3.
    reply.rcode = quint8(message.at(3)) & 0x0F;
    const int questions = read16(message, 4);
    const int answers = read16(message, 6);
    int offset = headerSize;
    for (int i = 0; i < questions; ++i) {
        QString name;
        if (!readName(message, offset, name) || offset + 4 > message.size())
            return false;
        if (i == 0) {
            reply.questionName = name;
            reply.questionType = read16(message, offset);
        }
        offset += 4;
    }
    for (int i = 0; i < answers; ++i) {
        QString owner;
        if (!readName(message, offset, owner) || offset + 10 > message.size())
            return false;
        const quint16 type = read16(message, offset);
        const quint16 rrClass = read16(message, offset + 2);
        const int length = read16(message, offset + 8);
        offset += 10;
        if (offset + length > message.size())
            return false;
        if (rrClass == classIn && type == A) {
            // An A record must carry exactly four bytes of IPv4 address.
            if (length != 4)
                return false;
            reply.addresses << QHostAddress(qFromBigEndian<quint32>(message.constData() + offset));
        } else if (rrClass == classIn && type == SRV) {
            // An SRV record needs six fixed bytes plus at least one byte of target name, and that
            // name may not end past the record.
            if (length < 7)
                return false;
            ServiceRecord record;
            record.priority = read16(message, offset);
            record.weight = read16(message, offset + 2);
            record.port = read16(message, offset + 4);
            int targetOffset = offset + 6;
            if (!readName(message, targetOffset, record.target) || targetOffset > offset + length)
                return false;
            reply.services << record;
        }
        // Moves by the declared data length, whatever readName consumed, so the next record starts
        // where the header says.
        offset += length;
    }
    return true;
}

} // namespace DnsWire

namespace {
// Repetitions of an unanswered question, after the first: a lost datagram costs seconds, not the
// answer. The owner's window ends the query.
constexpr int resendDelaysMs[] = {2000, 3000, 4000, 5000};

// Status texts for non-zero response codes; NotImp and any code not listed give the generic text.
QString rcodeText(quint8 rcode)
{
    switch (rcode) {
    case DnsWire::FormErr:
        return QStringLiteral("Server could not process query");
    case DnsWire::ServFail:
        return QStringLiteral("Server failure");
    case DnsWire::NxDomain:
        return QStringLiteral("Non existent domain");
    case DnsWire::Refused:
        return QStringLiteral("Server refused to answer");
    default:
        return QStringLiteral("Invalid reply received");
    }
}
} // namespace

DnsServerQuery::DnsServerQuery(const QHostAddress& server, quint16 type, const QString& name, QObject* parent)
    : QObject(parent), serverAddress(server), type(type), name(name), socket(new QUdpSocket(this)),
      resendTimer(new QTimer(this))
{
    resendTimer->setSingleShot(true);
    connect(resendTimer, &QTimer::timeout, this, &DnsServerQuery::send);
    connect(socket, &QUdpSocket::readyRead, this, &DnsServerQuery::readPending);
}

DnsServerQuery::~DnsServerQuery() = default;

// Each start draws a fresh random id, and a reply must echo it.
void DnsServerQuery::start()
{
    id = quint16(QRandomGenerator::global()->generate());
    query = DnsWire::buildQuery(id, name, type);
    // askedName is the name as the reply's question will carry it, so the comparison in
    // readPending matches.
    askedName = QString::fromLatin1(QUrl::toAce(name)).toLower();
    if (askedName.endsWith(QLatin1Char('.')))
        askedName.chop(1);
    // Failures at the start are reported from the event loop, like any answer, never from
    // inside start().
    if (query.isEmpty()) {
        // An unencodable name counts as conclusive: another server could not do better, so a
        // failover stops here.
        QTimer::singleShot(0, this, [this] { finish(QStringLiteral("Invalid domain name"), true); });
        return;
    }
    // Binds port 0 of the address family that matches the server, so the system picks a free local
    // port.
    const QHostAddress any = serverAddress.protocol() == QAbstractSocket::IPv6Protocol
                                 ? QHostAddress(QHostAddress::AnyIPv6)
                                 : QHostAddress(QHostAddress::AnyIPv4);
    if (!socket->bind(any, 0)) {
        // A bind failure is not conclusive, so a failover still moves on to its next server.
        QTimer::singleShot(0, this, [this, why = socket->errorString()] { finish(why, false); });
        return;
    }
    send();
}

void DnsServerQuery::abort()
{
    resendTimer->stop();
    socket->close();
    finishedFlag = true;
}

// The first send comes from start() and the repeats from resendTimer. The timer is armed after
// sends 0 to 3 with 2, 3, 4 and 5 s, so five datagrams go out at 0, 2, 5, 9 and 14 s, after which
// it waits for an answer or abort.
void DnsServerQuery::send()
{
    if (finishedFlag)
        return;
    // A temporary error still arms the resend timer, so the question is sent again later.
    if (socket->writeDatagram(query, serverAddress, serverPort) < 0 &&
        socket->error() != QAbstractSocket::TemporaryError) {
        // No route to this server, for example: it cannot answer, whatever the wait.
        QTimer::singleShot(0, this, [this, why = socket->errorString()] { finish(why, false); });
        return;
    }
    if (sends < int(std::size(resendDelaysMs)))
        resendTimer->start(resendDelaysMs[sends]);
    ++sends;
}

void DnsServerQuery::readPending()
{
    while (!finishedFlag && socket->hasPendingDatagrams()) {
        // A negative pending size becomes an empty buffer rather than a negative length.
        QByteArray datagram(int(qMax<qint64>(socket->pendingDatagramSize(), 0)), '\0');
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 size = socket->readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
        if (size < 0)
            return;
        datagram.resize(int(size));
        // Only the server's reply to this very question counts; anything else is dropped unseen.
        if (fromPort != serverPort || !from.isEqual(serverAddress, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        DnsWire::Reply candidate;
        if (!DnsWire::parseReply(datagram, candidate) || candidate.id != id)
            continue;
        if (candidate.questionType != type || candidate.questionName != askedName)
            continue;
        reply = candidate;
        // NoError is conclusive even with no records, and NXDOMAIN is conclusive too. Any other
        // code, such as SERVFAIL, is not, so a failover keeps trying; finish() also ends this loop
        // through finishedFlag.
        if (reply.rcode == DnsWire::NoError)
            finish(QStringLiteral("SUCCESS"), true);
        else
            finish(rcodeText(reply.rcode), reply.rcode == DnsWire::NxDomain);
    }
}

// Reports only once. State is stored before finished is emitted, so handlers can read status and
// records right away.
void DnsServerQuery::finish(const QString& status, bool isConclusive)
{
    if (finishedFlag)
        return;
    finishedFlag = true;
    resendTimer->stop();
    socket->close();
    statusText = status;
    conclusive = isConclusive;
    emit finished();
}

DnsFailoverQuery::DnsFailoverQuery(const QList<QHostAddress>& servers, quint16 type, const QString& name,
                                   QObject* parent)
    : QObject(parent), servers(servers), type(type), name(name), failoverTimer(new QTimer(this))
{
    failoverTimer->setSingleShot(true);
    connect(failoverTimer, &QTimer::timeout, this, &DnsFailoverQuery::askNext);
}

// The server list must be set before start; an empty one falls back to the local host.
void DnsFailoverQuery::start()
{
    if (servers.isEmpty()) {
        // The C library's resolver with no server configured asks the local host.
        servers << QHostAddress(QHostAddress::LocalHost);
    }
    askNext();
}

// Stops every query asked so far without emitting finished.
void DnsFailoverQuery::abort()
{
    failoverTimer->stop();
    for (DnsServerQuery* query : qAsConst(queries))
        query->abort();
    finishedFlag = true;
}

// The failover timer is armed only while servers remain, and before the query starts. An earlier
// server that stays silent therefore cannot stop the next one from being asked after
// failoverDelayMs.
void DnsFailoverQuery::askNext()
{
    if (finishedFlag || next >= servers.size())
        return;
    auto* query = new DnsServerQuery(servers.at(next++), type, name, this);
    query->setServerPort(serverPort);
    queries << query;
    connect(query, &DnsServerQuery::finished, this, [this, query] { handleQueryFinished(query); });
    if (next < servers.size())
        failoverTimer->start(failoverDelayMs);
    query->start();
}

// With servers [S1, S2], a SERVFAIL from S1 after 300 ms makes S2 be asked at once instead of
// after 2 s. The first conclusive answer is copied and every other query is aborted. If nothing
// was conclusive, finished comes only after every query has finished, carrying the last failure's
// status.
void DnsFailoverQuery::handleQueryFinished(DnsServerQuery* query)
{
    if (finishedFlag)
        return;
    if (query->isConclusive()) {
        finishedFlag = true;
        failoverTimer->stop();
        statusText = query->status();
        services = query->serviceRecords();
        hostAddresses = query->addresses();
        for (DnsServerQuery* other : qAsConst(queries)) {
            if (other != query)
                other->abort();
        }
        emit finished();
        return;
    }
    statusText = query->status();
    // This server gave up: the next one need not wait for the failover delay.
    if (next < servers.size()) {
        failoverTimer->stop();
        // Queued, so the next server is created after this query's finished signal has returned.
        QMetaObject::invokeMethod(this, &DnsFailoverQuery::askNext, Qt::QueuedConnection);
        return;
    }
    // A query still waiting keeps the failover open; only its owner's time limit ends that wait.
    for (DnsServerQuery* other : qAsConst(queries)) {
        if (!other->isFinished())
            return;
    }
    finishedFlag = true;
    emit finished();
}
