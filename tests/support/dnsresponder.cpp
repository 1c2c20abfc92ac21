/*
 * Serves DNS over one UDP socket: readPending drains each pending datagram, answerFor parses its
 * single question and builds the reply from the aRecords and srvRecords tables, and the mode then
 * sends the reply at once, keeps it in held for releaseHeld, or drops it. Names are lower-cased
 * both when added and when parsed, so lookups and counts ignore case. Questions, including
 * malformed ones (recorded with an empty name and type 0), are recorded up to maxQuestions
 * whatever the mode.
 */
#include "support/dnsresponder.h"

#include <QUdpSocket>
#include <QtEndian>

namespace {
constexpr int typeA = 1;
constexpr int typeSrv = 33;
// A test never needs more than this; the cap keeps a runaway client from growing the log.
constexpr int maxQuestions = 10000;

// Writes value big-endian, as DNS fields require: 0x1234 becomes 0x12, then 0x34.
void appendU16(QByteArray& out, quint16 value)
{
    out.append(char(value >> 8)).append(char(value & 0xff));
}

// Encodes "a.bc" as 1 'a' 2 'b' 'c' 0; empty labels are dropped and long ones are cut to 63 bytes,
// the DNS label limit.
void appendName(QByteArray& out, const QString& name)
{
    const QStringList labels = name.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString& label : labels) {
        const QByteArray bytes = label.toLatin1().left(63);
        out.append(char(bytes.size())).append(bytes);
    }
    out.append('\0');
}
} // namespace

DnsResponder::DnsResponder(QObject* parent) : QObject(parent)
{
}

DnsResponder::~DnsResponder() = default;

bool DnsResponder::start(const QHostAddress& address, quint16 port, QString* why)
{
    socket = new QUdpSocket(this);
    if (!socket->bind(address, port)) {
        if (why)
            *why = QStringLiteral("cannot bind %1:%2: %3")
                       .arg(address.toString())
                       .arg(port)
                       .arg(socket->errorString());
        return false;
    }
    boundAddress = address;
    connect(socket, &QUdpSocket::readyRead, this, &DnsResponder::readPending);
    return true;
}

void DnsResponder::addA(const QString& name, const QHostAddress& address)
{
    aRecords[name.toLower()].append(address);
}

void DnsResponder::addSrv(const QString& name, const QString& target, quint16 priority, quint16 weight,
                          quint16 port)
{
    srvRecords[name.toLower()].append({target, priority, weight, port});
}

// Sends held answers in arrival order, each to the peer it came from, whatever the current mode.
void DnsResponder::releaseHeld()
{
    for (const Held& item : qAsConst(held))
        socket->writeDatagram(item.answer, item.peer, item.peerPort);
    held.clear();
}

int DnsResponder::questions(const QString& name, int type) const
{
    int count = 0;
    for (const auto& question : received) {
        if ((name.isEmpty() || question.first == name.toLower()) && (type == 0 || question.second == type))
            ++count;
    }
    return count;
}

void DnsResponder::readPending()
{
    while (socket->hasPendingDatagrams()) {
        QHostAddress peer;
        quint16 peerPort = 0;
        QByteArray query(int(socket->pendingDatagramSize()), '\0');
        if (socket->readDatagram(query.data(), query.size(), &peer, &peerPort) < 0)
            continue;
        QString name;
        int type = 0;
        const QByteArray answer = answerFor(query, &name, &type);
        // Recorded before the mode check, so Silent and Hold still count questions.
        if (received.size() < maxQuestions) {
            received.append({name, type});
            log << QStringLiteral("%1 %2").arg(name).arg(type);
        }
        if (answer.isEmpty() || currentMode == Mode::Silent)
            continue;
        if (currentMode == Mode::Hold)
            held.append({answer, peer, peerPort});
        else
            socket->writeDatagram(answer, peer, peerPort);
    }
}

QByteArray DnsResponder::answerFor(const QByteArray& query, QString* name, int* type) const
{
    // The 12-byte header must carry a question count (bytes 4 and 5) of at least one.
    if (query.size() < 12 || qFromBigEndian<quint16>(query.constData() + 4) < 1)
        return {};
    // Question: labels up to the root, then type and class.
    int position = 12;
    QStringList labels;
    while (position < query.size()) {
        const int length = quint8(query.at(position));
        // Stops at the root byte, at a length above 63 (so compressed names are rejected), or at a
        // label running past the end.
        if (length == 0 || length > 63 || position + 1 + length > query.size())
            break;
        labels << QString::fromLatin1(query.mid(position + 1, length)).toLower();
        position += 1 + length;
    }
    // The root byte, type and class must follow: for "a.b" the root sits at 16, the type at 17,
    // and questionEnd is 21.
    if (position + 5 > query.size() || query.at(position) != 0)
        return {};
    const int questionEnd = position + 5;
    *name = labels.join(QLatin1Char('.'));
    *type = qFromBigEndian<quint16>(query.constData() + position + 1);

    QByteArray answers;
    int answerCount = 0;
    // Checked across both tables, so a known name asked for a type it has no records of gets a
    // success code with zero answers.
    const bool known = aRecords.contains(*name) || srvRecords.contains(*name);
    if (*type == typeA) {
        for (const QHostAddress& address : aRecords.value(*name)) {
            // The owner name is the pointer 0xc00c back to the question name at offset 12,
            // followed by type, class IN and the TTL field.
            appendU16(answers, 0xc00c);
            appendU16(answers, typeA);
            appendU16(answers, 1);
            answers.append(QByteArray::fromHex("0000003c"));
            appendU16(answers, 4);
            const quint32 value = address.toIPv4Address();
            answers.append(char(value >> 24))
                .append(char(value >> 16))
                .append(char(value >> 8))
                .append(char(value));
            ++answerCount;
        }
    } else if (*type == typeSrv) {
        for (const Srv& srv : srvRecords.value(*name)) {
            QByteArray data;
            appendU16(data, srv.priority);
            appendU16(data, srv.weight);
            appendU16(data, srv.port);
            appendName(data, srv.target);
            appendU16(answers, 0xc00c);
            appendU16(answers, typeSrv);
            appendU16(answers, 1);
            answers.append(QByteArray::fromHex("0000003c"));
            appendU16(answers, quint16(data.size()));
            answers.append(data);
            ++answerCount;
        }
    }

    // Keeps the query's identifier and echoes its question section after the header.
    QByteArray reply = query.left(2);
    // Response, authoritative, recursion desired and available; NXDOMAIN for unknown names.
    appendU16(reply, known ? 0x8580 : 0x8583);
    appendU16(reply, 1);
    appendU16(reply, quint16(answerCount));
    appendU16(reply, 0);
    appendU16(reply, 0);
    reply.append(query.mid(12, questionEnd - 12));
    reply.append(answers);
    return reply;
}
