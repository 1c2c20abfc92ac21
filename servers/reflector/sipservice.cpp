/*
 * Answers SIP INVITE datagrams so a client can see whether its INVITE or the answer was rewritten
 * on the way. readDatagrams drains the socket in bounded batches and passes each datagram to the
 * static answer(), which parses it with parseInvite, rebuilds the top Via with answerVia and
 * returns three replies or a drop reason. Before anything is sent, readDatagrams checks the size
 * of the answer against the INVITE and takes a token from a per-address bucket in takeAnswer;
 * every refusal is reported through noteDropped. bind must succeed before any datagram is read,
 * and port() reports 0 until a socket exists.
 */
#include "sipservice.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

namespace {
// Datagrams read per notification, so one flooding source cannot starve the other services.
constexpr int readBudget = 256;
// The port the SDP answer names; no media is ever exchanged.
constexpr int answerMediaPort = 5004;

struct Header
{
    QByteArray name; // lower case, compact forms expanded
    QByteArray value;
};

// One parsed INVITE head: headers in arrival order with canonical names, and the Via values split
// out of every Via header.
struct Invite
{
    QList<Header> headers;
    QList<QByteArray> vias; // every Via value, top first
};

QByteArray canonicalName(const QByteArray& name)
{
    // Only these four compact forms are expanded; any other name is just trimmed and lower-cased,
    // so " V " becomes "via" and "Call-ID" becomes "call-id".
    const QByteArray lower = name.trimmed().toLower();
    // RFC 3261 compact forms.
    if (lower == "v")
        return "via";
    if (lower == "f")
        return "from";
    if (lower == "t")
        return "to";
    if (lower == "i")
        return "call-id";
    return lower;
}

// Linear search by canonical name, first match wins. An absent header and one with an empty value
// both give an empty array, and callers treat both as missing.
QByteArray firstValue(const Invite& invite, const char* name)
{
    for (const Header& h : invite.headers) {
        if (h.name == name)
            return h.value;
    }
    return QByteArray();
}

// Null reason when datagram is an INVITE with the headers a response needs.
const char* parseInvite(const QByteArray& datagram, Invite* invite)
{
    // The head ends at the first blank line, CRLF form first, then bare LF; without either, the
    // whole datagram is scanned as head.
    int headEnd = datagram.indexOf("\r\n\r\n");
    if (headEnd < 0)
        headEnd = datagram.indexOf("\n\n");
    const QByteArray head = headEnd < 0 ? datagram : datagram.left(headEnd);
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // The request line must be exactly three tokens split on single spaces, so "INVITE  sip:x
    // SIP/2.0" with a double space is refused.
    const QList<QByteArray> requestLine = lines.first().split(' ');
    if (requestLine.size() != 3 || requestLine.at(0) != "INVITE" || requestLine.at(2) != "SIP/2.0")
        return "sip: not an INVITE";
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        // A line starting with whitespace continues the previous header and is joined with one
        // space; before any header it falls through to the colon check.
        if ((line.startsWith(' ') || line.startsWith('\t')) && !invite->headers.isEmpty()) {
            invite->headers.last().value += ' ' + line.trimmed(); // folded continuation
            continue;
        }
        const int colon = line.indexOf(':');
        // Lines without a colon, or with an empty name before it, are skipped.
        if (colon <= 0)
            continue;
        invite->headers.append({canonicalName(line.left(colon)), line.mid(colon + 1).trimmed()});
    }
    for (const Header& h : qAsConst(invite->headers)) {
        if (h.name != "via")
            continue;
        // A Via header can hold several comma-separated values; "Via: a, b" followed by "Via: c"
        // gives vias a, b, c in that order.
        for (const QByteArray& via : h.value.split(',')) {
            if (!via.trimmed().isEmpty())
                invite->vias.append(via.trimmed());
        }
    }
    if (invite->vias.isEmpty())
        return "sip: no Via";
    // Checked through firstValue, so a required header present with an empty value also makes the
    // INVITE incomplete.
    for (const char* name : {"from", "to", "call-id", "cseq"}) {
        if (firstValue(*invite, name).isEmpty())
            return "sip: incomplete INVITE";
    }
    return nullptr;
}

// The top Via as a server returns it: where the request really came from as "received" and
// "rport" (RFC 3581), the branch kept and followed by ";" (clients look for the branch up to
// the next semicolon).
QByteArray answerVia(const QByteArray& via, const QHostAddress& source, quint16 sourcePort,
                     QByteArray* branch)
{
    const QList<QByteArray> parts = via.split(';');
    QByteArray out = parts.first().trimmed();
    QByteArray branchParameter;
    for (int i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        // For a parameter without '=', indexOf gives -1 and left(-1) keeps the whole text, so a
        // bare "rport" still yields the key "rport".
        const QByteArray key = parameter.left(parameter.indexOf('=')).trimmed().toLower();
        if (parameter.isEmpty() || key == "received" || key == "rport")
            continue;
        if (key == "branch") {
            branchParameter = parameter;
            continue;
        }
        out += ';' + parameter;
    }
    out += ";received=" + source.toString().toLatin1();
    // Without a branch parameter none is written and branch stays empty.
    if (!branchParameter.isEmpty()) {
        out += ';' + branchParameter;
        *branch = branchParameter.mid(branchParameter.indexOf('=') + 1).trimmed();
    }
    out += ";rport=" + QByteArray::number(sourcePort);
    return out;
}

bool hasTag(const QByteArray& nameAddr)
{
    // Parameters of the header follow the closing '>' of a name-addr, or the URI itself.
    const int close = nameAddr.lastIndexOf('>');
    // A tag inside the angle brackets is a URI parameter and does not count: "<sip:b@x;tag=1>"
    // gives false, "sip:b@x;tag=9" gives true. Lower-casing lets "TAG=" match as well.
    const QByteArray parameters = (close < 0 ? nameAddr : nameAddr.mid(close + 1)).toLower();
    for (const QByteArray& p : parameters.split(';').mid(1)) {
        if (p.trimmed().startsWith("tag="))
            return true;
    }
    return false;
}

QByteArray line(const char* name, const QByteArray& value)
{
    return QByteArray(name) + ": " + value + "\r\n";
}
} // namespace

SipService::SipService(Send send, NoteDropped noteDropped, MayLog mayLog, QObject* parent)
    : QObject(parent), send(std::move(send)), noteDropped(std::move(noteDropped)), mayLog(std::move(mayLog))
{
    // takeAnswer measures its refill against this clock, so bucket times count from construction.
    clock.start();
}

bool SipService::takeAnswer(const QHostAddress& peer)
{
    // Token bucket per address text: tokens grow by answersPerSecond per second up to answerBurst,
    // and each answer costs one. Example: a bucket at 0 tokens gets 400 ms × 5 / 1000 = 2 tokens
    // back.
    const qint64 now = clock.elapsed();
    const QString key = peer.toString();
    auto it = buckets.find(key);
    if (it == buckets.end()) {
        if (buckets.size() >= maxTrackedAddresses) {
            // Addresses whose burst has grown back are as good as new.
            const qint64 refillMs = qint64(answerBurst / answersPerSecond * 1000.0);
            for (auto b = buckets.begin(); b != buckets.end();)
                b = now - b->atMs >= refillMs ? buckets.erase(b) : std::next(b);
            // When the table is still full after pruning, a new address gets no answer; addresses
            // already tracked keep being served.
            if (buckets.size() >= maxTrackedAddresses)
                return false;
        }
        // A new address starts with the full burst; the token taken below leaves it 19.
        it = buckets.insert(key, Bucket{answerBurst, now});
    }
    it->tokens = qMin(answerBurst, it->tokens + double(now - it->atMs) * answersPerSecond / 1000.0);
    it->atMs = now;
    if (it->tokens < 1.0)
        return false;
    it->tokens -= 1.0;
    return true;
}

bool SipService::bind(const QHostAddress& address, quint16 port, QString* error)
{
    // Kept so readDatagrams can tell whether the socket is bound to a wildcard address.
    boundAddress = address;
    socket = new QUdpSocket(this);
    if (!socket->bind(address, port)) {
        *error = QStringLiteral("cannot bind sip service to %1:%2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(socket->errorString());
        return false;
    }
    connect(socket, &QUdpSocket::readyRead, this, &SipService::readDatagrams);
    return true;
}

quint16 SipService::port() const
{
    return socket ? socket->localPort() : 0;
}

SipAnswer SipService::answer(const QByteArray& datagram, const QHostAddress& source, quint16 sourcePort,
                             const QHostAddress& local, quint16 localPort)
{
    // Static and without member state: the whole reply can be built and checked without a socket.
    // The size check comes before any parsing.
    SipAnswer answer;
    if (datagram.size() > maxDatagram) {
        answer.ignored = "sip: oversized";
        return answer;
    }
    Invite invite;
    answer.ignored = parseInvite(datagram, &invite);
    if (answer.ignored)
        return answer;

    bool isV4 = false;
    // An IPv4-mapped IPv6 source converts to plain IPv4, so "received" shows the dotted form; any
    // other address is used as it is.
    const QHostAddress from(source.toIPv4Address(&isV4));
    const QHostAddress peer = isV4 ? from : source;
    QByteArray branch;
    // Only the top Via is rewritten; the lower ones are copied verbatim in their order.
    QByteArray vias = line("Via", answerVia(invite.vias.first(), peer, sourcePort, &branch));
    for (int i = 1; i < invite.vias.size(); ++i)
        vias += line("Via", invite.vias.at(i));

    const QByteArray callId = firstValue(invite, "call-id");
    const QByteArray cseq = firstValue(invite, "cseq");
    const QByteArray fromValue = firstValue(invite, "from");
    QByteArray to = firstValue(invite, "to");
    // The same INVITE (a retransmission) gets the same tag, and so the same 200 OK.
    const QByteArray digest =
        QCryptographicHash::hash(callId + '\n' + branch + '\n' + fromValue, QCryptographicHash::Sha1);
    // A tag the client already sent in To is kept; otherwise the first 5 digest bytes become 10
    // hex characters.
    if (!hasTag(to))
        to += ";tag=" + digest.left(5).toHex();

    const bool v6 = local.protocol() == QAbstractSocket::IPv6Protocol;
    const QByteArray localText = local.toString().toLatin1();
    // Digest bytes 5 to 8 read as a big-endian 32-bit number give the SDP session id and version,
    // so a retransmission also gets the same SDP.
    const QByteArray session = QByteArray::number(qFromBigEndian<quint32>(digest.constData() + 5));
    const QByteArray sdp = "v=0\r\no=ovra-reflector " + session + ' ' + session + " IN " +
                           (v6 ? "IP6 " : "IP4 ") + localText + "\r\ns=-\r\nc=IN " + (v6 ? "IP6 " : "IP4 ") +
                           localText + "\r\nt=0 0\r\nm=audio " + QByteArray::number(answerMediaPort) +
                           " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    // An IPv6 host in the Contact URI needs brackets; the SDP and Contact address family follows
    // the local address.
    const QByteArray contactHost = v6 ? '[' + localText + ']' : localText;
    const QByteArray ok =
        "SIP/2.0 200 OK\r\n" + vias + line("From", fromValue) + line("To", to) + line("Call-ID", callId) +
        line("CSeq", cseq) +
        line("Contact", "<sip:vyks-sip-test@" + contactHost + ':' + QByteArray::number(localPort) + '>') +
        line("Content-Type", "application/sdp") + line("Content-Length", QByteArray::number(sdp.size())) +
        "\r\n" + sdp;
    // The reports stay small (no Via, From, To): a client reading a fixed-size buffer gets them
    // whole. A gateway's SIP helper drops responses without a CSeq, so they carry one.
    const QByteArray ids = line("Call-ID", callId) + line("CSeq", cseq);
    answer.replies << "SIP/2.0 101 Request Reflected\r\n" + ids +
                          line("X-Request-Base64", datagram.toBase64()) + line("Content-Length", "0") +
                          "\r\n";
    answer.replies << "SIP/2.0 102 Response Reflected\r\n" + ids + line("X-Response-Base64", ok.toBase64()) +
                          line("Content-Length", "0") + "\r\n";
    answer.replies << ok;
    return answer;
}

void SipService::readDatagrams()
{
    // At least one read per call: the socket only notifies again after a read.
    for (int i = 0; i < readBudget && (i == 0 || socket->hasPendingDatagrams()); ++i) {
        // One byte more than the limit: a longer datagram shows as over it.
        const QNetworkDatagram datagram = socket->receiveDatagram(maxDatagram + 1);
        // No valid datagram left ends the batch.
        if (!datagram.isValid())
            break;
        QHostAddress local = boundAddress;
        // On a wildcard bind the address the datagram was sent to goes into the SDP and Contact;
        // when the platform gives no destination, the socket's own local address is used.
        if (local == QHostAddress::AnyIPv4 || local == QHostAddress::AnyIPv6 || local == QHostAddress::Any)
            local = datagram.destinationAddress().isNull() ? socket->localAddress()
                                                           : datagram.destinationAddress();
        const SipAnswer a =
            answer(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()), local, port());
        if (a.ignored) {
            noteDropped(a.ignored);
            continue;
        }
        // All three replies count. Example: a 300-byte INVITE may get at most 6 × 300 = 1800 bytes
        // back.
        qint64 answerBytes = 0;
        for (const QByteArray& reply : a.replies)
            answerBytes += reply.size();
        if (answerBytes > qint64(maxAnswerFactor) * datagram.data().size()) {
            noteDropped("sip: INVITE too short for its answer");
            continue;
        }
        // The size check comes first, so an INVITE refused for a short request uses no token of
        // its sender.
        if (!takeAnswer(datagram.senderAddress())) {
            noteDropped("sip: answer rate per address");
            continue;
        }
        if (mayLog("sip INVITE"))
            qInfo().noquote() << QStringLiteral("sip INVITE from %1:%2, %3 bytes")
                                     .arg(datagram.senderAddress().toString())
                                     .arg(datagram.senderPort())
                                     .arg(datagram.data().size());
        for (const QByteArray& reply : a.replies)
            send(socket, datagram.senderAddress(), quint16(datagram.senderPort()), reply);
    }
    // Datagrams left after the budget are read on a zero-delay timer, so other events are handled
    // in between.
    if (socket->hasPendingDatagrams())
        QTimer::singleShot(0, this, &SipService::readDatagrams);
}
