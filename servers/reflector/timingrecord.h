#pragma once

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QVector>

// The reflector's own send and arrival times, one JSON line per UDP ping echo and per stream
// channel, so that a client's timing can be judged against what the server saw at the same moment
// rather than against fixed bounds (a shared machine can stall either side for 100 ms and more).
//
// echo:   {"service":"echo","peer":A,"port":P,"ident":I,"seq":S,"arrival_us":T,"sent_us":T}
// stream: {"service":"stream","peer":A,"port":P,"received":N,"jitter_us":J,"latency_us":L,
//          "down":[[seq,stamp_ms,sent_us],...]}
// Times are microseconds since the epoch on the system clock (the clock the clients stamp with);
// sent_us is -1 for a datagram the impairments dropped. A stream line is written once the report
// has gone out and every downstream packet has left, and again for each later report.
class TimingRecord
{
public:
    explicit TimingRecord(int streamPackets) : streamPackets(streamPackets) {}

    bool open(const QString& path, QString* error);
    static qint64 nowUs();

    void echo(const QHostAddress& peer, quint16 port, const QByteArray& probe, qint64 arrivalUs,
              qint64 sentUs);
    void streamStart(const QString& key, const QHostAddress& peer, quint16 port);
    void streamPacket(const QString& key, int seq, qint64 stampMs, qint64 sentUs);
    void streamReport(const QString& key, int received, quint32 jitterUs, qint32 latencyUs);
    void streamEnd(const QString& key) { channels.remove(key); }

private:
    struct Channel
    {
        QHostAddress peer;
        quint16 port = 0;
        QVector<qint64> down; // seq, stamp, sent, repeated
        bool reported = false;
        int received = 0;
        quint32 jitterUs = 0;
        qint32 latencyUs = 0;
        bool written = false;
    };
    void writeIfComplete(Channel& channel);
    void writeLine(const QByteArray& line);

    QFile file;
    int streamPackets;
    QHash<QString, Channel> channels;
};
