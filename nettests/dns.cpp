/*
 * Runs one DNS test. A look-ups of one name go straight to each configured name server, and an SRV
 * look-up of one service name goes through QDnsLookup or, when the server list is injected,
 * through a DnsFailoverQuery over that list. start() builds a result record per look-up, each
 * holding "TIMEOUT", then starts them all and arms a single-shot timer. Each finished signal
 * copies status and records into its record. Once no record is left at "TIMEOUT", or the timer
 * fires, handleDNSTestFinished aborts what still runs and emits testFinished with the JSON result.
 * abortLookups is shared by both ends of the test and by the destructor.
 */
#include "nettests/dns.h"

#include "core/deployment.h"
#include "platform/nameservers.h"

#include <QDebug>
#include <QJsonArray>
#include <QScopedValueRollback>
#include <QSet>
#include <QTimer>

// An empty object gives both provider defaults. A non-empty object sets at most one name, picked
// by an exact, case-sensitive "request_type". For example, {"name": "x", "request_type": "SRV"}
// sets only srvLookupName, so no A look-ups run, while "srv" or a missing name leaves both names
// empty.
DnsTestParameters DnsTestParameters::fromJson(const QJsonObject& parameters)
{
    DnsTestParameters result;
    if (parameters.isEmpty()) {
        result.aLookupName = QString::fromUtf8(Deployment::providerDomain);
        // The default SRV question is for the SIP-over-UDP service of the registration domain, not
        // of providerDomain.
        result.srvLookupName =
            QStringLiteral("_sip._udp.") + QString::fromUtf8(Deployment::providerRegistrationDomain);
        return result;
    }
    const QString name = parameters.value(QLatin1String("name")).toString();
    if (name.isEmpty())
        return result;
    const QString type = parameters.value(QLatin1String("request_type")).toString();
    if (type == QLatin1String("SRV"))
        result.srvLookupName = name;
    else if (type == QLatin1String("A"))
        result.aLookupName = name;
    return result;
}

DNS::DNS(QUuid testCode, const DnsTestParameters& parameters, QObject* parent)
    : TestBase(parent), testCode(testCode), aLookupName(parameters.aLookupName),
      srvLookupName(parameters.srvLookupName), timer(new QTimer(this))
{
    timer->setSingleShot(true);
    // A coarse timer may end the 15 s window up to 5 % early.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &DNS::handleDNSTestFinished);
}

DNS::~DNS()
{
    // Look-ups still in flight must not call back into a half-destroyed test.
    abortLookups();
}

// Keeps the configured order, drops null addresses and the placeholders, and removes repeats by
// their text form. For example, a list holding the same address twice plus one placeholder yields
// that address once.
QList<QHostAddress> DNS::nameServersToAsk()
{
    static const QList<QHostAddress> placeholders = {QHostAddress(QStringLiteral("fec0:000:0000:ffff::1")),
                                                     QHostAddress(QStringLiteral("fec0:000:0000:ffff::2")),
                                                     QHostAddress(QStringLiteral("fec0:000:0000:ffff::3"))};
    QList<QHostAddress> servers;
    QSet<QString> seen;
    const QList<QHostAddress> configured = NameServers::configured();
    for (const QHostAddress& server : configured) {
        if (server.isNull() || placeholders.contains(server))
            continue;
        // A server listed on several adapters is asked once.
        if (seen.contains(server.toString()))
            continue;
        seen.insert(server.toString());
        servers.append(server);
    }
    return servers;
}

bool DNS::start()
{
    // With neither name set there is nothing to ask: no record is made and no timer is armed.
    if (aLookupName.isEmpty() && srvLookupName.isEmpty()) {
        qDebug() << "Error: wrong DNS test parameters";
        return false;
    }

    // If the A name is set but no usable server is configured, aResults stays empty, nothing waits
    // on A answers, and the report later gives "FAILED" with an empty "a_lookups".
    const QList<QHostAddress> servers = aLookupName.isEmpty() ? QList<QHostAddress>() : nameServersToAsk();

    if (!srvLookupName.isEmpty()) {
        srvResult.reset(new SrvResult);
        if (NameServers::isInjected()) {
            // The machine's resolver must not be asked: its failover runs over the given list.
            srvResult->failover =
                new DnsFailoverQuery(NameServers::configured(), DnsWire::SRV, srvLookupName, this);
            // The failover passes this port on to each per-server query it creates.
            srvResult->failover->setServerPort(nameServerPort);
            DnsFailoverQuery* failover = srvResult->failover;
            // The lambda carries the sender pointer so the shared handler can tell which look-up
            // answered.
            connect(failover, &DnsFailoverQuery::finished, this,
                    [this, failover] { handleSRVDnsLookupFinished(failover); });
        } else {
            // No server named: the system resolver answers, failing over between its servers.
            srvResult->owner.reset(new QDnsLookup(QDnsLookup::SRV, srvLookupName));
            // lookup is the raw handle the handlers compare against; owner keeps the object alive,
            // and abortLookups clears both together.
            srvResult->lookup = srvResult->owner.data();
            QDnsLookup* lookup = srvResult->lookup;
            connect(lookup, &QDnsLookup::finished, this,
                    [this, lookup] { handleSRVDnsLookupFinished(lookup); });
        }
    }
    // Each server gets its own record and its own query, parented to this test, so one silent
    // server never delays the record of another.
    for (const QHostAddress& server : servers) {
        QSharedPointer<AResult> result(new AResult);
        result->nameserver = server;
        result->query = new DnsServerQuery(server, DnsWire::A, aLookupName, this);
        result->query->setServerPort(nameServerPort);
        DnsServerQuery* query = result->query;
        connect(query, &DnsServerQuery::finished, this, [this, query] { handleAQueryFinished(query); });
        aResults.append(result);
    }

    // Every record exists before the first look-up starts, so an early answer is never unmatched.
    if (srvResult && srvResult->lookup)
        srvResult->lookup->lookup();
    if (srvResult && srvResult->failover)
        srvResult->failover->start();
    for (const auto& result : qAsConst(aResults)) {
        // Once the test has ended, the remaining queries are left unstarted.
        if (!isFinished())
            result->query->start();
    }
    // No timer is armed for a test that already ended during start-up.
    if (isFinished())
        return true;

    // When this fires, handleDNSTestFinished reports whatever arrived; look-ups still pending keep
    // "TIMEOUT" in the report.
    timer->start(timeoutMs);
    return true;
}

// Ends the test on request with an empty result and success false; when claimFinish() refuses,
// nothing is stopped or emitted.
void DNS::stopTest()
{
    if (!claimFinish())
        return;
    timer->stop();
    abortLookups();
    emit testFinished(testCode, QJsonObject(), false);
}

void DNS::abortLookups()
{
    // A system look-up still waiting for its server hands its answer back through a blocking call
    // to its QDnsLookup; as long as that object lives, the worker thread (and with it a program's
    // exit) can hang on it. Unanswered look-ups are therefore deleted at once, not later.
    // Disconnecting first keeps the abort's own "finished" from counting as an answer.
    if (srvResult && srvResult->lookup) {
        srvResult->lookup->disconnect(this);
        // A finished look-up is kept, and so is the one whose signal is being handled, since
        // deleting it from inside its own signal is not allowed; owner keeps those until this test
        // is destroyed.
        if (!srvResult->lookup->isFinished() && srvResult->lookup != answering) {
            srvResult->lookup->abort();
            srvResult->lookup = nullptr;
            srvResult->owner.reset();
        }
    }
    // The failover and the A queries are only aborted, not deleted: they stay children of this
    // test and emit nothing further.
    if (srvResult && srvResult->failover)
        srvResult->failover->abort();
    for (const auto& result : qAsConst(aResults))
        result->query->abort();
}

// Gives "SUCCESS" for NoError and otherwise QDnsLookup's own error text, so both SRV paths produce
// the same kind of status.
QString DNS::statusOf(const QDnsLookup* lookup)
{
    return lookup->error() == QDnsLookup::NoError ? QStringLiteral("SUCCESS") : lookup->errorString();
}

void DNS::handleSRVDnsLookupFinished(const QObject* from)
{
    // Answers that arrive after the end, or before any SRV record exists, are dropped.
    if (isFinished() || !srvResult)
        return;
    // The look-up that is answering must not be aborted from inside its own signal.
    const QScopedValueRollback<const QObject*> during(answering, from);
    // Decides by sender pointer which path answered; a signal from anything else leaves the record
    // untouched.
    if (srvResult->lookup && from == srvResult->lookup) {
        srvResult->status = statusOf(srvResult->lookup);
        // Copies QDnsServiceRecord into DnsWire::ServiceRecord so both paths fill the same record
        // type for the report.
        const QList<QDnsServiceRecord> records = srvResult->lookup->serviceRecords();
        for (const QDnsServiceRecord& record : records) {
            DnsWire::ServiceRecord copy;
            copy.target = record.target();
            copy.priority = record.priority();
            copy.weight = record.weight();
            copy.port = record.port();
            srvResult->records << copy;
        }
    } else if (srvResult->failover && from == srvResult->failover) {
        srvResult->status = srvResult->failover->status();
        srvResult->records = srvResult->failover->serviceRecords();
    } else {
        return;
    }
    // The SRV record no longer reads "TIMEOUT", but the test ends only if every A record has also
    // left it.
    if (isDNSTestFinished())
        handleDNSTestFinished();
}

// Finds the record by query pointer; a query matching no record only triggers the completion
// check.
void DNS::handleAQueryFinished(DnsServerQuery* query)
{
    if (isFinished())
        return;
    for (const auto& result : qAsConst(aResults)) {
        if (result->query != query)
            continue;
        result->status = query->status();
        result->records = query->addresses();
        break;
    }
    if (isDNSTestFinished())
        handleDNSTestFinished();
}

// Pending means a status still equal to "TIMEOUT". For example, with two servers where one gave
// "SUCCESS" and the other is silent, this returns false and the timer decides.
bool DNS::isDNSTestFinished()
{
    if (!srvLookupName.isEmpty() && srvResult && srvResult->status == QLatin1String("TIMEOUT"))
        return false;
    if (!aLookupName.isEmpty()) {
        for (const auto& result : qAsConst(aResults)) {
            if (result->status == QLatin1String("TIMEOUT"))
                return false;
        }
    }
    return true;
}

// One successful server is enough. For example, statuses ["TIMEOUT", "SUCCESS"] give "SUCCESS",
// while an empty list gives "FAILED".
QString DNS::getGlobalADnsStatus()
{
    for (const auto& result : qAsConst(aResults)) {
        if (result->status == QLatin1String("SUCCESS"))
            return QStringLiteral("SUCCESS");
    }
    return QStringLiteral("FAILED");
}

// Reached from the timer and from the answer handlers; the claimFinish() check keeps it to one
// report.
void DNS::handleDNSTestFinished()
{
    if (!claimFinish())
        return;
    timer->stop();
    // Look-ups that did not answer in time keep "TIMEOUT"; their late answers are of no interest.
    abortLookups();

    QJsonObject data;
    QStringList summary;
    // Each A server becomes one "a_lookups" entry with its own status and IP list, under the
    // combined status from getGlobalADnsStatus.
    if (!aLookupName.isEmpty()) {
        const QString globalStatus = getGlobalADnsStatus();
        data.insert(QStringLiteral("a_lookup_name"), aLookupName);
        data.insert(QStringLiteral("a_lookup_status"), globalStatus);
        summary << QStringLiteral("A Lookup Status: ") + globalStatus << QStringLiteral("A Records:");
        QJsonArray lookups;
        for (const auto& result : qAsConst(aResults)) {
            QJsonArray records;
            summary << QStringLiteral("Nameserver: ") + result->nameserver.toString()
                    << QStringLiteral("Lookup Status: ") + result->status;
            for (const QHostAddress& record : qAsConst(result->records)) {
                records.append(QJsonObject{{QStringLiteral("ip"), record.toString()}});
                summary << QStringLiteral("\t") + record.toString();
            }
            lookups.append(QJsonObject{{QStringLiteral("nameserver"), result->nameserver.toString()},
                                       {QStringLiteral("a_lookup_status"), result->status},
                                       {QStringLiteral("records"), records}});
        }
        data.insert(QStringLiteral("a_lookups"), lookups);
    }
    if (!srvLookupName.isEmpty()) {
        // Without an SRV record the SRV look-up is reported as "TIMEOUT".
        const QString status = srvResult ? srvResult->status : QStringLiteral("TIMEOUT");
        data.insert(QStringLiteral("srv_lookup_name"), srvLookupName);
        data.insert(QStringLiteral("srv_lookup_status"), status);
        summary << QStringLiteral("SRV Lookup Status: ") + status << QStringLiteral("SRV Records:");
        QJsonArray records;
        if (srvResult) {
            for (const DnsWire::ServiceRecord& record : qAsConst(srvResult->records)) {
                // The text order is target, weight, priority, and the port is not included. For
                // example, weight 10 and priority 5 give "<target> 10 5".
                const QString text =
                    QStringLiteral("%1 %2 %3").arg(record.target).arg(record.weight).arg(record.priority);
                records.append(QJsonObject{{QStringLiteral("srv"), text}});
                summary << text;
            }
        }
        data.insert(QStringLiteral("srv_records"), records);
    }
    qDebug().noquote() << summary.join(QLatin1Char('\n'));
    // Success here only means the test ran to its end; failed look-ups show up in the statuses,
    // not in this flag.
    emit testFinished(testCode, data, true);
}
