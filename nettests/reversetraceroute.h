#pragma once

#include "nettests/testbase.h"

#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUuid>

#include <cstdint>
#include <functional>

class QTcpSocket;
class QTimer;

// The reverse traceroute exchange with the test server: one TCP connection per depth, a 7-byte
// request naming the depth, and a 64-byte report about the node that answered the server's probe
// with that TTL.
namespace ReverseTracerouteWire {
constexpr int requestSize = 7;
constexpr int reportSize = 64;
constexpr uint8_t magicByte = 0x33; // both bytes of the 16-bit magic 0x3333
constexpr int nodeOffset = 12;      // source of the answer's IPv4 header
constexpr int targetOffset = 44;    // destination of the quoted IPv4 header, behind the 8-byte ICMP header
constexpr int rttOffset = 56;       // signed 64-bit, little-endian

struct Report
{
    QHostAddress node;
    QHostAddress target;
    qint64 rtt = -1;
};

QByteArray request(uint8_t depth);
// False unless data is exactly one report.
bool parseReport(const QByteArray& data, Report* report);
} // namespace ReverseTracerouteWire

// One depth of a reverse traceroute: its connection and, once the report is in, who answered.
class ReverseTracerouteHop : public QObject
{
    Q_OBJECT
public:
    ReverseTracerouteHop(uint8_t depth, QObject* parent = nullptr);

    QTcpSocket* socket() const { return tcpSocket; }
    uint8_t getDepth() const { return depth; }
    QHostAddress getNodeAddress() const { return nodeAddress; }
    QHostAddress getTargetAddress() const { return targetAddress; }
    QHostInfo getHost() const { return host; }
    qint64 getRtt() const { return rtt; }
    bool hasReport() const { return reported; }
    // Set once the connection has delivered a report or something that is not one; later bytes
    // are discarded.
    bool isDone() const { return done; }

    void setReport(const ReverseTracerouteWire::Report& report);
    void markDone() { done = true; }

signals:
    void connected();
    void readyRead();

public slots:
    void lookedUp(QHostInfo host);

private:
    QTcpSocket* tcpSocket;
    QHostAddress nodeAddress;
    QHostAddress targetAddress;
    // Until the reverse look-up answers, the name is not known (not merely empty).
    QHostInfo host;
    qint64 rtt = -1;
    uint8_t depth;
    bool reported = false;
    bool done = false;
};

// Maps the path from the test server back to this machine: the server probes towards us with
// each TTL from 1 to 30 and reports who answered. Finishes as soon as the path up to the first
// node that is the probe's target is complete (reports and names), at the latest after 10 s.
class ReverseTraceroute : public TestBase
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 10012;
    static constexpr int maximumDepth = 30;
    static constexpr int timeLimitMs = 10000;

    // Starts the reverse look-up of address; done is called with the answer unless context has
    // gone by then.
    using HostLookup = std::function<void(const QHostAddress& address, QObject* context,
                                          std::function<void(QHostInfo)> done)>;

    ReverseTraceroute(QUuid testCode, QHostAddress serverAddress, QObject* parent = nullptr);
    ReverseTraceroute(QUuid testCode, QHostAddress serverAddress, quint16 port, QObject* parent = nullptr);
    ~ReverseTraceroute() override;

    // Always true: every outcome is reported through testFinished.
    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }

    // For tests: where names come from (default: the system resolver through QHostInfo), and a
    // shorter time limit.
    void setHostLookup(HostLookup lookup) { hostLookup = std::move(lookup); }
    void setTimeLimit(int ms);

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

public slots:
    // The hop is named by the connection made in start(), not by the sender.
    void handleProbeConnected(ReverseTracerouteHop* hop);
    void handleProbeResult(ReverseTracerouteHop* hop);
    void handleReverseTracerouteFinished();

private:
    void finishEarlyIfComplete();
    bool canFinishEarly() const;
    QJsonObject buildResult() const;
    void closeConnections();

    QUuid testCode;
    QHostAddress serverAddress;
    quint16 port;
    QTimer* timer;
    QList<ReverseTracerouteHop*> hops;
    HostLookup hostLookup;
};
