/*
 * Fetches the cloud's command requests, sorts each item into run now, repeat on a timer or stop,
 * and reports execution states back to the Client API. The repeating controlChannelTimer drives
 * checkControlChannelForNewRequests, whose reply reaches handleCommandRequests. That handler
 * passes ready items to enqueueTestRequest and periodic ones to scheduleCommandWithPeriod, which
 * keeps one ScheduledTest per request id in scheduledCommands. Stop items also purge waiting and
 * lookup-pending copies, and any scheduled id missing from a reply is stopped and dropped, so each
 * reply replaces the schedule. constructCore must run before the control-channel methods, since
 * they dereference controlChannelTimer.
 */
#include "core/scheduledtest.h"
#include "core/zova.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>
#include <QUrl>

namespace {
// Text for log lines: objects and arrays as compact JSON, scalars through QVariant, so a JSON null
// prints as an empty string.
QString compactJson(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}
} // namespace

// Wires the runner's finish and network signals to this object and creates the control-channel
// timer without starting it; the interval and the start come later from
// setControlChannelCheckInterval and enableControlChannel.
void Zova::constructCore()
{
    connect(this, &Zova::hostLookupFinished, this, &Zova::onHostLookupFinished);
    testRunner = new TestRunner(this);
    connect(testRunner, &TestRunner::finished, this, &Zova::handleTestFinished);
    connect(testRunner, &TestRunner::networkInformationChanged, this, &Zova::networkInformationChanged);
    controlChannelTimer = new QTimer(this);
    controlChannelTimer->setSingleShot(false);
    connect(controlChannelTimer, &QTimer::timeout, this, &Zova::checkControlChannelForNewRequests);
}

void Zova::enableControlChannel(bool enable)
{
    // The timer starts with whatever interval was last set; the log shows the timer's real state,
    // not the requested one.
    if (enable)
        controlChannelTimer->start();
    else
        controlChannelTimer->stop();
    qDebug() << "Control channel enabled:" << controlChannelTimer->isActive();
}

void Zova::setControlChannelCheckInterval(int seconds)
{
    // Takes seconds and stores milliseconds, e.g. 30 becomes 30000; a QTimer with interval 0 fires
    // on every pass of the event loop.
    controlChannelTimer->setInterval(seconds * 1000);
    qDebug() << "Control channel check interval" << seconds;
}

int Zova::controlChannelCheckInterval() const
{
    // Returns milliseconds, not the seconds the setter takes: after setting 30 this gives 30000.
    return controlChannelTimer->interval();
}

bool Zova::isControlChannelEnabled() const
{
    return controlChannelTimer->isActive();
}

void Zova::checkControlChannelForNewRequests()
{
    // The reply is handled asynchronously by handleCommandRequests; without a cloud client
    // sendToCloud returns false and no handler runs, and that result is not checked here.
    sendToCloud(CloudClient::Method::Get,
                CloudClient::apiBaseUrl() + QStringLiteral("probes/%1/requests").arg(systemTestCode()),
                QJsonObject(), [this](const CloudReply& reply) { handleCommandRequests(reply); });
}

void Zova::acknowledgeCommand(QString requestId, QString ackState)
{
    // The id comes from the cloud: keep it one path segment whatever it contains.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(requestId));
    QJsonObject body;
    body.insert(QStringLiteral("executionState"), ackState);
    // Sends the body {"executionState": state}; only the exchange's outcome is reported, and the
    // reply body is not read.
    sendToCloud(CloudClient::Method::Put,
                CloudClient::apiBaseUrl() +
                    QStringLiteral("probes/%1/requests/%2/execution-state").arg(systemTestCode(), segment),
                body, [this](const CloudReply& reply) { reportClientApiOutcome(reply); });
    qDebug().noquote() << "Acknowledged command" << requestId << ackState;
    // Emitted as soon as the PUT is sent, before any reply and whatever its outcome.
    emit executionStateAcknowledged(requestId, ackState);
}

void Zova::handleCommandRequests(const CloudReply& reply)
{
    // A failed fetch only updates the API status; -1 tells listeners the reply was unusable.
    if (!reply.ok()) {
        reportClientApiOutcome(reply);
        emit commandRequestsProcessed(-1);
        return;
    }
    if (hibernating) {
        // A fetch still in flight when the kill switch engaged: a hibernating agent runs nothing.
        qDebug() << "Hibernating: command requests not processed";
        emit commandRequestsProcessed(-1);
        return;
    }
    // The exchange succeeded, so the API counts as up even when the body fails to parse below.
    emit clientAPIStatusChanged(true, QString());

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qDebug().noquote() << "Error parsing Client API JSON" << parseError.errorString()
                           << int(parseError.error);
        emit commandRequestsProcessed(-1);
        return;
    }

    // A non-object document or a missing "items" key gives an empty array; then no id is seen and
    // every scheduled entry is removed below.
    const QJsonArray items = document.object().value(QLatin1String("items")).toArray();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QSet<QString> seenIds;
    for (const QJsonValue& element : items) {
        const QJsonObject item = element.toObject();
        CommandRequest r = CommandRequest::fromJson(item);
        // An invalid item with an id is acknowledged as Error, so the cloud learns it was refused.
        if (!r.isValid()) {
            qDebug().noquote() << "Invalid command request" << compactJson(element);
            // Without an id there is no resource to report to.
            const QString id = item.value(QLatin1String("id")).toString();
            if (!id.isEmpty())
                acknowledgeCommand(id, ExecutionState::Error);
            continue;
        }

        // Every cloud request is queued at priority 4, whatever it carried.
        r.setPriority(4);
        // Only valid items count as seen; a scheduled id whose item turns invalid is dropped in
        // the sweep below.
        seenIds.insert(r.getId());
        qDebug().noquote() << "Command request" << compactJson(element);
        qDebug() << "Period" << r.getPeriod();

        // Run-now is tested first; an item ready to schedule but already scheduled, or over
        // maxScheduledCommands, falls through to the stop test.
        if (r.isReadyToRun(now)) {
            qDebug() << "Ready to run and acknowledge.";
            enqueueTestRequest(r);
        } else if (r.isReadyToSchedule(now) && !scheduledCommands.contains(r.getId()) &&
                   scheduledCommands.size() < maxScheduledCommands) {
            qDebug().noquote() << "Ready to schedule" << r.getId();
            scheduleCommandWithPeriod(r);
        } else if (r.isReadyToStop(now)) {
            qDebug() << "Ready to stop";
            const auto scheduled = scheduledCommands.find(r.getId());
            if (scheduled != scheduledCommands.end()) {
                (*scheduled)->stop();
                scheduledCommands.erase(scheduled);
                qDebug().noquote() << "Scheduled command finished running" << r.getId();
            }
            // Walks backwards so removeAt does not shift entries not yet visited.
            for (int i = waitingRequests.size() - 1; i >= 0; --i) {
                if (waitingRequests.at(i).sameTest(r))
                    waitingRequests.removeAt(i);
            }
            // erase returns the next iterator, so the loop only advances when nothing was removed.
            for (auto it = lookupPendingRequests.begin(); it != lookupPendingRequests.end();) {
                if (it->sameTest(r))
                    it = lookupPendingRequests.erase(it);
                else
                    ++it;
            }
            // Running copies are withdrawn only for the Cancelled state; other stop cases let them
            // finish.
            if (r.getExecutionState() == ExecutionState::Cancelled)
                withdrawRunningTests(r);
            if (!r.getId().isEmpty())
                acknowledgeCommand(r.getId(), ExecutionState::Acknowledged);
        }
    }

    const QStringList scheduledIds = scheduledCommands.keys();
    for (const QString& id : scheduledIds) {
        if (seenIds.contains(id))
            continue;
        qDebug().noquote() << "Removing test not returned by Client API: " + id;
        scheduledCommands.value(id)->stop();
        scheduledCommands.remove(id);
    }
    // The count includes invalid items, since it is the length of the items array.
    emit commandRequestsProcessed(items.size());
}

// Returns true without scheduling for a period of zero or less or for an id already scheduled;
// false only when the first run is refused, and then nothing is stored.
bool Zova::scheduleCommandWithPeriod(CommandRequest& r)
{
    if (r.getPeriod() <= 0)
        return true;
    if (scheduledCommands.contains(r.getId())) {
        qDebug() << "Test is already running";
        return true;
    }
    if (enqueueTestRequest(r).isNull()) {
        qDebug().noquote() << "Error executing scheduled test" << r.getId() << r.displayText();
        return false;
    }
    // The first run was queued above; the timer only covers repeats, with a floor of 30 (a period
    // of 10 becomes 30).
    const int interval = qMax(r.getPeriod(), 30);
    // The deleteLater deleter means an entry removed while its own signal is being emitted is not
    // destroyed during that emission.
    QSharedPointer<ScheduledTest> scheduled(new ScheduledTest(r), &QObject::deleteLater);
    scheduledCommands.insert(r.getId(), scheduled);
    ScheduledTest* entry = scheduled.data();
    // The lambda holds a raw pointer; runScheduledTest checks that the map still lists that very
    // object.
    connect(entry, &ScheduledTest::timeToRunTest, this, [this, entry]() { runScheduledTest(entry); });
    scheduled->start(interval);
    return true;
}

void Zova::runScheduledTest(ScheduledTest* scheduled)
{
    const CommandRequest& stored = scheduled->getRequest();
    // A tick can still arrive between removal of the entry and the deferred delete.
    const auto entry = scheduledCommands.constFind(stored.getId());
    // Comparing pointers keeps a stale timer from acting for a newer entry stored under the same
    // id.
    const bool listed = entry != scheduledCommands.cend() && entry->data() == scheduled;

    // While hibernating the tick runs nothing but the timer keeps going; the repeat's id is
    // cleared, while the stored request keeps it for the map look-up.
    if (!hibernating && listed) {
        qDebug() << "Timer running";
        CommandRequest repeat = stored;
        repeat.setId(QString());
        if (enqueueTestRequest(repeat).isNull())
            qDebug().noquote() << "Error executing scheduled test" << stored.getId() << stored.displayText();
    }
    // The timer stays on only while the end date is ahead and the entry is listed; a halted entry
    // stays in the map, and scheduledCommandInterval then gives -1.
    if (QDateTime::currentDateTimeUtc() < stored.getDateEnd() && listed)
        return;
    qDebug().noquote() << "Halting test timer for" << stored.getId() << stored.displayText()
                       << stored.getTestCode().toString();
    scheduled->stop();
}

QStringList Zova::scheduledCommandIds() const
{
    return scheduledCommands.keys();
}

int Zova::scheduledCommandInterval(const QString& requestId) const
{
    // value yields a null pointer for an unknown id.
    const auto scheduled = scheduledCommands.value(requestId);
    if (!scheduled || !scheduled->isActive())
        return -1;
    return scheduled->interval();
}

bool Zova::fireScheduledCommand(const QString& requestId)
{
    const auto scheduled = scheduledCommands.value(requestId);
    if (!scheduled)
        return false;
    // Emitting the signal takes the same path as a real tick, including the end-date halt.
    emit scheduled->timeToRunTest();
    return true;
}
