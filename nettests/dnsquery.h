#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;
class QUdpSocket;

// DNS over UDP without the C library resolver: no worker thread, no process-wide options, and a
// wait that belongs to one server only. The wire format (RFC 1035) is built and read here.
namespace DnsWire {

enum Type : quint16 { A = 1, SRV = 33 };

enum Rcode : quint8 { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4, Refused = 5 };

struct ServiceRecord
{
    QString target;
    quint16 priority = 0;
    quint16 weight = 0;
    quint16 port = 0;
};

struct Reply
{
    quint16 id = 0;
    quint8 rcode = 0;
    QString questionName; // lower case, without the final dot
    quint16 questionType = 0;
    QList<QHostAddress> addresses;
    QList<ServiceRecord> services;
};

// A recursive question for name (in its ASCII form) and type; empty when the name cannot be encoded.
QByteArray buildQuery(quint16 id, const QString& name, quint16 type);
// False for anything that is not a well-formed reply.
bool parseReply(const QByteArray& message, Reply& reply);

} // namespace DnsWire

// One question to one name server, asked again while it stays unanswered, until an answer comes
// or abort() is called. The owner bounds the whole wait.
class DnsServerQuery : public QObject
{
    Q_OBJECT
public:
    DnsServerQuery(const QHostAddress& server, quint16 type, const QString& name, QObject* parent = nullptr);
    ~DnsServerQuery() override;

    // Name servers are asked on the standard port; tests may point a query elsewhere before start.
    void setServerPort(quint16 port) { serverPort = port; }
    void start();
    void abort();

    QHostAddress server() const { return serverAddress; }
    bool isFinished() const { return finishedFlag; }
    // "SUCCESS", or the reason the server gave no records (texts as QDnsLookup words them).
    QString status() const { return statusText; }
    // An answer the resolver would not ask another server about: records, or "no such name".
    bool isConclusive() const { return conclusive; }
    QList<QHostAddress> addresses() const { return reply.addresses; }
    QList<DnsWire::ServiceRecord> serviceRecords() const { return reply.services; }
    // Datagrams sent so far (the first question and its repetitions).
    int sent() const { return sends; }

signals:
    void finished();

private:
    void send();
    void readPending();
    void finish(const QString& status, bool isConclusive);

    QHostAddress serverAddress;
    quint16 serverPort = 53;
    quint16 type;
    QString name;
    QString askedName; // as it comes back in the reply's question: ASCII, lower case
    quint16 id = 0;
    QByteArray query;
    QUdpSocket* socket;
    QTimer* resendTimer;
    int sends = 0;
    bool finishedFlag = false;
    bool conclusive = false;
    QString statusText;
    DnsWire::Reply reply;
};

// The resolver's failover over an ordered server list: the first server is asked at once, the next
// one when the earlier ones have failed or stayed silent for a while (they keep their chance to
// answer). The first conclusive answer wins; when every server failed, the last failure stands.
class DnsFailoverQuery : public QObject
{
    Q_OBJECT
public:
    DnsFailoverQuery(const QList<QHostAddress>& servers, quint16 type, const QString& name,
                     QObject* parent = nullptr);
    void setServerPort(quint16 port) { serverPort = port; }
    void setFailoverDelayMs(int ms) { failoverDelayMs = ms; }
    void start();
    void abort();

    bool isFinished() const { return finishedFlag; }
    QString status() const { return statusText; }
    QList<DnsWire::ServiceRecord> serviceRecords() const { return services; }
    QList<QHostAddress> addresses() const { return hostAddresses; }

signals:
    void finished();

private:
    void askNext();
    void handleQueryFinished(DnsServerQuery* query);

    QList<QHostAddress> servers;
    quint16 type;
    QString name;
    quint16 serverPort = 53;
    int failoverDelayMs = 2000;
    int next = 0;
    QList<DnsServerQuery*> queries;
    QTimer* failoverTimer;
    bool finishedFlag = false;
    QString statusText;
    QList<DnsWire::ServiceRecord> services;
    QList<QHostAddress> hostAddresses;
};
