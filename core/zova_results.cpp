/*
 * Completes every test run. It announces the raw finish and takes the matching request back from
 * the queue. For a successful run of a known request that was not withdrawn, it adds destination
 * name, identifiers, timestamp, version, note and timing stats to the log, posts the log to the
 * result ingester, and stores the success time that the in-depth scheduler reads. The "Done"
 * sequence status is emitted for every finish, including failed and unknown ones.
 */
#include "core/appinfo.h"
#include "core/testcatalogue.h"
#include "core/zova.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSettings>

void Zova::handleTestFinished(QUuid testCode, QString type, QJsonObject logData, bool success)
{
    qDebug().noquote() << "Zova::handleTestFinished " + type + " " + testCode.toString() +
                              (success ? " true" : " false");
    emit testRunFinished(testCode, type, logData, success);

    const CommandQueue::Finished finished = commandQueue->takeFinished(testCode);
    const bool known = finished.known;
    if (!known)
        qWarning().noquote() << "Zova::handleTestFinished - no running request for" << testCode.toString();
    // For an unknown code this is whatever takeFinished returned with known false, and its fields
    // still feed the final status line.
    const CommandRequest& request = finished.request;

    // A result that belongs to no request has no test code to report under; a cancelled one is
    // not wanted any more.
    if (success && known && !finished.withdrawn) {
        const QJsonValue destination = logData.value(QLatin1String("destination"));
        if (destination.isString()) {
            for (const TestDestination& d : testDestinations) {
                // Every destination with a matching ip is checked, so when two share an ip the
                // later name wins.
                if (d.ip == destination.toString())
                    logData.insert(QStringLiteral("destination_name"), d.name);
            }
        }

        // Same key pattern as lastSuccessKey in zova_periodic.cpp, stored in local time, which is
        // what succeededRecently compares against.
        settings->setValue(QStringLiteral("internal_use/last_success/%1 %2")
                               .arg(request.getRequest(), request.getArguments()),
                           QDateTime::currentDateTime());

        const QDateTime now = QDateTime::currentDateTimeUtc();
        logData.insert(QStringLiteral("system_test_code"), systemTestCode());
        logData.insert(QStringLiteral("test_code"), request.getTestCode().toString(QUuid::WithoutBraces));
        logData.insert(QStringLiteral("timestamp"), now.toString(Qt::ISODate));
        logData.insert(QStringLiteral("client_version"), QLatin1String(AppInfo::version));
        // A null note becomes an empty string, so the field is always a string.
        logData.insert(QStringLiteral("test_note"), request.getRequestTestNote().isNull()
                                                        ? QStringLiteral("")
                                                        : request.getRequestTestNote());

        QJsonObject stats;
        stats.insert(QStringLiteral("priority"), request.getPriority());
        // Without a start time no timing fields are sent. Without an enqueue time queue_time_ms
        // stays 0. Enqueued at 0 ms, started at 2500 ms and finished at 5000 ms gives a queue time
        // of 2500 and an elapsed time of 2500.
        if (request.getStartedAt().isValid()) {
            stats.insert(QStringLiteral("queue_time_ms"), 0);
            stats.insert(QStringLiteral("elapsed_time_ms"), double(request.getStartedAt().msecsTo(now)));
            if (request.getEnqueuedAt().isValid()) {
                stats.insert(QStringLiteral("queue_time_ms"),
                             double(request.getEnqueuedAt().msecsTo(request.getStartedAt())));
            }
        }
        logData.insert(QStringLiteral("test_stats"), stats);

        // Not awaited: the outcome goes to reportClientApiOutcome when the reply arrives, while
        // the log is printed and testFinished emitted at once.
        postResult(type, logData, [this](const CloudReply& reply) { reportClientApiOutcome(reply); });
        qDebug().noquote() << QString::fromUtf8(QJsonDocument(logData).toJson(QJsonDocument::Indented));
        emit testFinished(type);
    }

    emit sequenceStatusChanged(
        testCode,
        QStringLiteral("%1 %2").arg(TestCatalogue::testDisplayName(request.getRequest().toUtf8()),
                                    request.getArguments()),
        tr("Done"), request.getRequestTestNote());
}

bool Zova::postResult(const QString& resultKey, const QJsonObject& result, CloudClient::Done done)
{
    return sendToCloud(CloudClient::Method::Post,
                       CloudClient::resultIngesterBaseUrl() + QStringLiteral("%1/").arg(resultKey), result,
                       std::move(done));
}
