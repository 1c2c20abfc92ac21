/*
 * Writes the reflector's timings as compact JSON lines to an append-only file. echo writes one
 * line at once; stream channels collect downstream packets per key between streamStart and
 * streamEnd, and writeIfComplete writes a line once a report has arrived and at least
 * streamPackets packets are recorded. open must succeed before any line is written.
 */
#include "timingrecord.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <chrono>

bool TimingRecord::open(const QString& path, QString* error)
{
    file.setFileName(path);
    // Unbuffered with Append: each line goes to the file when written, after whatever the file
    // already holds.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot open record file %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

qint64 TimingRecord::nowUs()
{
    using namespace std::chrono;
    // The system clock, not a monotonic one, so the values compare with client stamps and can jump
    // if the clock is set.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void TimingRecord::writeLine(const QByteArray& line)
{
    // One write per line, so a reader never sees half a record.
    file.write(line + '\n');
}

void TimingRecord::echo(const QHostAddress& peer, quint16 port, const QByteArray& probe, qint64 arrivalUs,
                        qint64 sentUs)
{
    // The probe must hold at least 6 bytes: ident is little-endian 16-bit at offset 0, seq
    // little-endian 32-bit at offset 2. Large numbers become double for JSON, which holds every
    // 32-bit value exactly.
    const uchar* p = reinterpret_cast<const uchar*>(probe.constData());
    const QJsonObject line{{"service", "echo"},
                           {"peer", peer.toString()},
                           {"port", port},
                           {"ident", qFromLittleEndian<quint16>(p)},
                           {"seq", double(qFromLittleEndian<quint32>(p + 2))},
                           {"arrival_us", double(arrivalUs)},
                           {"sent_us", double(sentUs)}};
    writeLine(QJsonDocument(line).toJson(QJsonDocument::Compact));
}

void TimingRecord::streamStart(const QString& key, const QHostAddress& peer, quint16 port)
{
    // Starting a key that is already known discards its earlier packets and report.
    Channel& c = channels[key];
    c = Channel();
    c.peer = peer;
    c.port = port;
}

void TimingRecord::streamPacket(const QString& key, int seq, qint64 stampMs, qint64 sentUs)
{
    auto it = channels.find(key);
    // Packets and reports for a key that was never started, or already ended, are ignored.
    if (it == channels.end())
        return;
    it->down << seq << stampMs << sentUs;
    writeIfComplete(*it);
}

void TimingRecord::streamReport(const QString& key, int received, quint32 jitterUs, qint32 latencyUs)
{
    auto it = channels.find(key);
    if (it == channels.end())
        return;
    it->reported = true;
    it->received = received;
    it->jitterUs = jitterUs;
    it->latencyUs = latencyUs;
    // Clearing written lets each later report produce a new line with every packet recorded so
    // far.
    it->written = false;
    writeIfComplete(*it);
}

void TimingRecord::writeIfComplete(Channel& c)
{
    // Packets count in triples; packets beyond streamPackets still go into the line.
    if (c.written || !c.reported || c.down.size() / 3 < streamPackets)
        return;
    QJsonArray down;
    for (int i = 0; i + 2 < c.down.size(); i += 3)
        down.append(QJsonArray{double(c.down[i]), double(c.down[i + 1]), double(c.down[i + 2])});
    const QJsonObject line{{"service", "stream"},
                           {"peer", c.peer.toString()},
                           {"port", c.port},
                           {"received", c.received},
                           {"jitter_us", double(c.jitterUs)},
                           {"latency_us", c.latencyUs},
                           {"down", down}};
    writeLine(QJsonDocument(line).toJson(QJsonDocument::Compact));
    c.written = true;
}
