/*
 * Polls the Client API for this probe's command requests on a repeating timer, sorts each valid
 * item into run now, schedule for repeats or stop, and reports execution states back with PUTs.
 * Every exchange goes through send, which needs a client set by setClient, and each outcome is
 * re-emitted as exchanged. Scheduled repeats live in scheduled by request id, each a ScheduledTest
 * whose ticks come back to runScheduled; entries go when the cloud says stop or stops listing the
 * id. unconfirmedStates carries states the cloud may not have received from one fetch to the next,
 * so a request handed out again is answered again instead of run twice.
 */
#include "cloud/controlchannel.h"

#include "cloud/cloudclient.h"
#include "cloud/resultposter.h"
#include "core/commandqueue.h"
#include "core/scheduledtest.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>
#include <QUrl>

ControlChannel::ControlChannel(CommandQueue* queue, std::function<QString()> systemCode, QObject* parent)
    : QObject(parent), queue(queue), systemCode(std::move(systemCode)), timer(new QTimer(this))
{
    // Repeating: each timeout fetches once; the interval comes from setCheckInterval, and the
    // timer only runs after enable(true).
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, &ControlChannel::check);
}

void ControlChannel::enable(bool enable)
{
    if (enable)
        timer->start();
    else
        timer->stop();
    qDebug() << "Control channel enabled:" << timer->isActive();
}

bool ControlChannel::isEnabled() const
{
    return timer->isActive();
}

void ControlChannel::setCheckInterval(int seconds)
{
    // Seconds to milliseconds, e.g. 60 becomes 60000; checkInterval hands back the millisecond
    // value, not seconds.
    timer->setInterval(seconds * 1000);
    qDebug() << "Control channel check interval" << seconds;
}

int ControlChannel::checkInterval() const
{
    return timer->interval();
}

void ControlChannel::check()
{
    // A default Request is a GET with a JSON content type and the client's own time-out.
    CloudClient::Request request;
    // The path is appended to apiBaseUrl as it stands, so that base has to end with a slash; the
    // system code is read afresh at each check.
    request.url =
        CloudClient::url(CloudClient::apiBaseUrl() + QStringLiteral("probes/%1/requests").arg(systemCode()));
    send(request, [this](const CloudReply& reply) { handleCommandRequests(reply); });
}

void ControlChannel::acknowledge(const QString& requestId, const QString& state)
{
    // The id comes from the cloud: keep it one path segment whatever it contains.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(requestId));
    QJsonObject body;
    body.insert(QStringLiteral("executionState"), state);
    CloudClient::Request request;
    request.method = CloudClient::Method::Put;
    // For the id "a/b" the segment is "a%2Fb", so the URL ends in requests/a%2Fb/execution-state.
    request.url =
        CloudClient::url(CloudClient::apiBaseUrl() +
                         QStringLiteral("probes/%1/requests/%2/execution-state").arg(systemCode(), segment));
    request.body = QJsonDocument(body).toJson(QJsonDocument::Indented);
    // Recorded before sending, so a reply that never comes still leaves the state to resend; past
    // maxUnconfirmedStates new ids are not recorded, but a known id always gets its newest state.
    if (unconfirmedStates.size() < maxUnconfirmedStates || unconfirmedStates.contains(requestId))
        unconfirmedStates.insert(requestId, state);
    // The reply clears the entry only if it still holds this call's state, so an older reply
    // cannot erase a newer state sent for the same id.
    send(request, [this, requestId, state](const CloudReply& reply) {
        // Taken or refused: nothing more to tell. Otherwise it waits for the request to come back.
        if (ResultPoster::judge(reply) != ResultPoster::Verdict::Retry &&
            unconfirmedStates.value(requestId) == state)
            unconfirmedStates.remove(requestId);
        emit exchanged(reply);
    });
    qDebug().noquote() << "Acknowledged command" << requestId << state;
    // Emitted when the PUT is handed on, not when the cloud confirms it; with no client it is
    // emitted although nothing was sent.
    emit executionStateAcknowledged(requestId, state);
}

bool ControlChannel::send(const CloudClient::Request& request, std::function<void(const CloudReply&)> done)
{
    // Without a client the callback never runs, so a state recorded by acknowledge stays
    // unconfirmed.
    if (!cloud) {
        qDebug().noquote() << "Zova: no cloud access in this mode, not sending" << request.url.toString();
        return false;
    }
    // With this as context the callback is dropped if the channel is destroyed first.
    cloud->send(request, this, std::move(done));
    return true;
}

void ControlChannel::handleCommandRequests(const CloudReply& reply)
{
    // Emitted before any check, so the window also sees failed fetches and those arriving while
    // hibernating.
    emit exchanged(reply);
    if (!reply.ok()) {
        emit commandRequestsProcessed(-1);
        return;
    }
    if (hibernating) {
        // A fetch still in flight when the kill switch engaged: a hibernating agent runs nothing.
        qDebug() << "Hibernating: command requests not processed";
        emit commandRequestsProcessed(-1);
        return;
    }

    const CommandRequestList list = CommandRequestList::fromJson(reply.body);
    if (!list.ok) {
        // The cloud sent something other than a list: nothing it would change is believed, and
        // the operator should hear of it without the debug log, once rather than at every poll.
        if (malformedReported) {
            qDebug().noquote() << "Malformed command request list from the Client API:" << list.error;
        } else {
            qWarning().noquote() << "Malformed command request list from the Client API:" << list.error
                                 << "- ignored; asking again at the next check";
            malformedReported = true;
        }
        emit commandRequestsProcessed(-1);
        return;
    }
    // Only a readable list clears the flag, so a later malformed list warns again.
    if (malformedReported) {
        qInfo() << "The Client API sends a readable command request list again.";
        malformedReported = false;
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QSet<QString> seenIds;
    for (const CommandRequestItem& item : list.items) {
        // A copy: the priority set below applies to what is queued or scheduled, not to the parsed
        // list.
        CommandRequest r = item.request;
        if (!r.isValid()) {
            qDebug().noquote() << "Invalid command request" << item.text;
            // Without an id there is no resource to report to.
            if (!item.id.isEmpty())
                acknowledge(item.id, ExecutionState::Error);
            continue;
        }

        r.setPriority(4);
        // Only valid items count as seen; the two clean-up loops at the end drop whatever is not
        // in this set.
        seenIds.insert(r.getId());
        qDebug().noquote() << "Command request" << item.text;
        qDebug() << "Period" << r.getPeriod();

        const QString unconfirmed = unconfirmedStates.value(r.getId());
        if (!unconfirmed.isEmpty()) {
            // The cloud has not heard how this request went (the state was lost or is still on its
            // way) and hands it out again: tell it again rather than run a one-shot test twice.
            qDebug().noquote() << "Execution state" << unconfirmed << "of" << r.getId()
                               << "not confirmed by the cloud; sending it again";
            acknowledge(r.getId(), unconfirmed);
            // A request that would run now and already has a non-Pending state is only told again;
            // a Pending one, or one to schedule or stop, goes on to the branches below.
            if (r.isReadyToRun(now) && unconfirmed != ExecutionState::Pending)
                continue;
        }

        // The branches are tried in this order, so a request ready to run is never scheduled or
        // stopped in the same pass.
        if (r.isReadyToRun(now)) {
            qDebug() << "Ready to run and acknowledge.";
            queue->enqueue(r);
        } else if (r.isReadyToSchedule(now) && !scheduled.contains(r.getId()) &&
                   scheduled.size() < maxScheduled) {
            qDebug().noquote() << "Ready to schedule" << r.getId();
            // Past maxScheduled entries, or with the id already scheduled, a schedulable request
            // falls through to the stop test instead.
            schedule(r);
        } else if (r.isReadyToStop(now)) {
            qDebug() << "Ready to stop";
            // Stopping the ScheduledTest ends its ticks; erasing the map entry lets the shared
            // pointer hand it to deleteLater.
            const auto entry = scheduled.find(r.getId());
            if (entry != scheduled.end()) {
                (*entry)->stop();
                scheduled.erase(entry);
                qDebug().noquote() << "Scheduled command finished running" << r.getId();
            }
            // Withdrawn from the queue whether or not it was scheduled; the second argument is
            // true only for a Cancelled state.
            queue->withdraw(r, r.getExecutionState() == ExecutionState::Cancelled);
            if (!r.getId().isEmpty())
                acknowledge(r.getId(), ExecutionState::Acknowledged);
        }
    }

    // A request the cloud no longer hands out needs no state any more.
    for (auto it = unconfirmedStates.begin(); it != unconfirmedStates.end();)
        it = seenIds.contains(it.key()) ? std::next(it) : unconfirmedStates.erase(it);

    // Keys are copied first because entries are removed inside the loop.
    const QStringList scheduledIds = scheduled.keys();
    for (const QString& id : scheduledIds) {
        if (seenIds.contains(id))
            continue;
        qDebug().noquote() << "Removing test not returned by Client API: " + id;
        // Once removed, the map's shared pointer releases the ScheduledTest through deleteLater.
        scheduled.value(id)->stop();
        scheduled.remove(id);
    }
    // Counts every item of the list, invalid ones included.
    emit commandRequestsProcessed(list.items.size());
}

bool ControlChannel::schedule(CommandRequest& r)
{
    // Without a positive period there is nothing to repeat; true means nothing failed, not that an
    // entry was made.
    if (r.getPeriod() <= 0)
        return true;
    if (scheduled.contains(r.getId())) {
        qDebug() << "Test is already running";
        return true;
    }
    // The first run is queued at once; if the queue refuses it, no repeat timer is created.
    if (queue->enqueue(r).isNull()) {
        qDebug().noquote() << "Error executing scheduled test" << r.getId() << r.displayText();
        return false;
    }
    // Never below 30 in the unit getPeriod uses: a period of 10 gives 30, one of 120 stays 120.
    const int interval = qMax(r.getPeriod(), 30);
    // With deleteLater as deleter the object is destroyed by the event loop, so it outlives any
    // signal delivery in progress when the last pointer goes.
    QSharedPointer<ScheduledTest> entry(new ScheduledTest(r), &QObject::deleteLater);
    scheduled.insert(r.getId(), entry);
    ScheduledTest* raw = entry.data();
    // The raw pointer identifies the entry in runScheduled; the connection goes away with the
    // ScheduledTest as its sender.
    connect(raw, &ScheduledTest::timeToRunTest, this, [this, raw]() { runScheduled(raw); });
    entry->start(interval);
    return true;
}

void ControlChannel::runScheduled(ScheduledTest* entry)
{
    const CommandRequest& stored = entry->getRequest();
    // A tick can still arrive between removal of the entry and the deferred delete.
    const auto found = scheduled.constFind(stored.getId());
    // The id may have been removed, or scheduled again with a new entry; only the entry the map
    // still holds may run.
    const bool listed = found != scheduled.cend() && found->data() == entry;

    // While hibernating a tick queues nothing, but the timer keeps going until the end date.
    if (!hibernating && listed) {
        qDebug() << "Timer running";
        CommandRequest repeat = stored;
        // The repeat is queued with an empty id; the stored request keeps its own.
        repeat.setId(QString());
        if (queue->enqueue(repeat).isNull())
            qDebug().noquote() << "Error executing scheduled test" << stored.getId() << stored.displayText();
    }
    // Ticking goes on only while listed and before the end date; otherwise the timer halts, and a
    // listed entry stays in the map with scheduledInterval reporting -1.
    if (QDateTime::currentDateTimeUtc() < stored.getDateEnd() && listed)
        return;
    qDebug().noquote() << "Halting test timer for" << stored.getId() << stored.displayText()
                       << stored.getTestCode().toString();
    entry->stop();
}

int ControlChannel::scheduledInterval(const QString& requestId) const
{
    const auto entry = scheduled.value(requestId);
    // A halted timer reads as not scheduled, although scheduledCount still counts the entry.
    if (!entry || !entry->isActive())
        return -1;
    return entry->interval();
}

bool ControlChannel::fireScheduled(const QString& requestId)
{
    const auto entry = scheduled.value(requestId);
    if (!entry)
        return false;
    // Emitting the entry's own signal runs runScheduled through the same connection, end-date
    // check and halt included.
    emit entry->timeToRunTest();
    return true;
}
