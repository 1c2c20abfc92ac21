#pragma once

#include "nettests/dnsquery.h"
#include "nettests/testbase.h"

#include <QDnsLookup>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QUuid>

class QTimer;

struct DnsTestParameters
{
    QString aLookupName;   // asked of every configured server; empty = no A look-ups
    QString srvLookupName; // asked of the system resolver; empty = no SRV look-up

    // Empty object: the provider's defaults. Otherwise "name" with "request_type" "A" or "SRV";
    // anything else leaves both names empty, which the test refuses to start with.
    static DnsTestParameters fromJson(const QJsonObject& parameters);
};

// Asks every configured name server for the A records of one name and the system resolver for
// the SRV records of one service name, and reports per server what came back.
class DNS : public TestBase
{
    Q_OBJECT
public:
    DNS(QUuid testCode, const DnsTestParameters& parameters, QObject* parent = nullptr);
    ~DNS() override;

    bool start();
    void stopTest() override;
    QUuid getTestCode() const override { return testCode; }

    // The servers the A look-ups go to: configured ones, each once, without the site-local
    // placeholders some systems list when they have no real server.
    static QList<QHostAddress> nameServersToAsk();

    // Time-out of the whole test; 15 s unless a harness shortens it before start.
    void setTimeoutMs(int ms) { timeoutMs = ms; }
    // Name servers are asked on port 53; a harness without the right to serve there may move it.
    void setNameServerPort(quint16 port) { nameServerPort = port; }

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

public slots:
    // from: the system look-up or the failover query that answered.
    void handleSRVDnsLookupFinished(const QObject* from);
    void handleDNSTestFinished();
    bool isDNSTestFinished();
    QString getGlobalADnsStatus();

private:
    struct SrvResult
    {
        QString status = QStringLiteral("TIMEOUT");
        QList<DnsWire::ServiceRecord> records;
        // The system resolver, or, with an injected server list, its failover over that list.
        QDnsLookup* lookup = nullptr; // null once released
        QSharedPointer<QDnsLookup> owner;
        DnsFailoverQuery* failover = nullptr;
    };
    struct AResult
    {
        QHostAddress nameserver;
        QString status = QStringLiteral("TIMEOUT");
        QList<QHostAddress> records;
        // Each server is asked on its own socket and waited for on its own: a silent server holds
        // neither a thread nor the answer of another server.
        DnsServerQuery* query = nullptr;
    };

    static QString statusOf(const QDnsLookup* lookup);
    void handleAQueryFinished(DnsServerQuery* query);
    void abortLookups();
    // The look-up whose finished signal is being handled, if any.
    const QObject* answering = nullptr;

    QUuid testCode;
    QString aLookupName;
    QString srvLookupName;
    QSharedPointer<SrvResult> srvResult;
    QList<QSharedPointer<AResult>> aResults;
    QTimer* timer;
    int timeoutMs = 15000;
    quint16 nameServerPort = 53;
};
