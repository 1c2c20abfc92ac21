#pragma once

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

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

public slots:
    void handleSRVDnsLookupFinished();
    void handleADnsLookupFinished();
    void handleDNSTestFinished();
    bool isDNSTestFinished();
    QString getGlobalADnsStatus();

private:
    struct SrvResult
    {
        QString status = QStringLiteral("TIMEOUT");
        QList<QDnsServiceRecord> records;
        QDnsLookup* lookup = nullptr; // null once released
        QSharedPointer<QDnsLookup> owner;
    };
    struct AResult
    {
        QHostAddress nameserver;
        QString status = QStringLiteral("TIMEOUT");
        QList<QDnsHostAddressRecord> records;
        QDnsLookup* lookup = nullptr;
        QSharedPointer<QDnsLookup> owner;
    };

    static QString statusOf(const QDnsLookup* lookup);
    void abortLookups();

    QUuid testCode;
    QString aLookupName;
    QString srvLookupName;
    QSharedPointer<SrvResult> srvResult;
    QList<QSharedPointer<AResult>> aResults;
    QTimer* timer;
    int timeoutMs = 15000;
};
