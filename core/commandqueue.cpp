/*
 * Admits test requests, resolves their destination, then starts each at once if its cost fits the
 * capacity or files it in the waiting list by priority. A request moves from lookupPending to
 * running or waiting when its look-up returns. Runs leave running through takeFinished, which
 * schedules a drain of the waiting list. Withdrawal and clear drop waiting and pending entries,
 * and a look-up that returns after its entry is gone is ignored.
 */
#include "core/commandqueue.h"

#include "core/testcatalogue.h"
#include "core/testrunner.h"

#include <QDebug>
#include <algorithm>
#include <QHostAddress>
#include <QMetaObject>

namespace {
QStringList splitArguments(const QString& arguments)
{
    // Empty parts are kept, so the result always has a first element: empty arguments, or a
    // leading space, give an empty destination.
    return arguments.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}
} // namespace

CommandQueue::CommandQueue(TestRunner* runner, QObject* parent) : QObject(parent), runner(runner)
{
    connect(this, &CommandQueue::hostLookupFinished, this, &CommandQueue::onHostLookupFinished);
}

bool CommandQueue::contains(const CommandRequest& request) const
{
    for (const CommandRequest& r : waiting) {
        if (r.sameTest(request))
            return true;
    }
    for (const CommandRequest& r : running) {
        if (r.sameTest(request))
            return true;
    }
    // A request whose look-up is still out counts too, or one fetch could start the same test many times.
    for (const CommandRequest& r : lookupPending) {
        if (r.sameTest(request))
            return true;
    }
    return false;
}

bool CommandQueue::containsTest(const QString& wireCode, const QString& arguments) const
{
    const auto same = [&](const CommandRequest& r) {
        return r.getRequest() == wireCode && r.getArguments() == arguments;
    };
    return std::any_of(waiting.cbegin(), waiting.cend(), same) ||
           std::any_of(running.cbegin(), running.cend(), same) ||
           std::any_of(lookupPending.cbegin(), lookupPending.cend(), same);
}

QUuid CommandQueue::enqueue(CommandRequest request)
{
    if (contains(request)) {
        qDebug().noquote() << "Test" << request.getTestCode().toString()
                           << "already enqueued or already running";
        return QUuid();
    }
    if (!TestCatalogue::isKnown(request.getRequest().toUtf8())) {
        qDebug().noquote() << "Zova::enqueueTestRequest: Error - Unknown test request -"
                           << request.displayText();
        if (!request.getId().isEmpty())
            emit executionStateChanged(request.getId(), ExecutionState::Error);
        return QUuid();
    }
    // Refused here, before it could pre-empt anything: its launch could only fail.
    if (!runner->canRun(request.getRequest().toUtf8())) {
        qWarning().noquote() << QStringLiteral("Error: %1 is not available in this build - TestCode:%2")
                                    .arg(request.getRequest(), request.getTestCode().toString());
        if (!request.getId().isEmpty())
            emit executionStateChanged(request.getId(), ExecutionState::Error);
        return QUuid();
    }

    const QUuid runId = QUuid::createUuid();
    request.setRunId(runId);
    const QString destination = splitArguments(request.getArguments()).first();
    // Registered before the look-up starts, so that a withdraw or clear in the meantime makes
    // onHostLookupFinished drop the result.
    lookupPending.insert(runId, request);

    QHostAddress literal;
    if (destination.isEmpty() || literal.setAddress(destination)) {
        // Nothing to resolve: no resolver round trip, and no reverse look-up of an address.
        QHostInfo info;
        if (destination.isEmpty()) {
            info.setError(QHostInfo::HostNotFound);
        } else {
            info.setHostName(destination);
            info.setAddresses({literal});
        }
        // Queued, so even a literal address is reported after enqueue has returned, just as a real
        // look-up would be.
        QMetaObject::invokeMethod(
            this,
            [this, destination, info, request]() { emit hostLookupFinished(destination, info, request); },
            Qt::QueuedConnection);
    } else {
        QHostInfo::lookupHost(destination, this, [this, destination, request](const QHostInfo& info) {
            emit hostLookupFinished(destination, info, request);
        });
    }
    return runId;
}

QList<QUuid> CommandQueue::waitingRunIds() const
{
    QList<QUuid> ids;
    for (const CommandRequest& r : waiting)
        ids.append(r.getRunId());
    return ids;
}

void CommandQueue::clear()
{
    waiting.clear();
    lookupPending.clear();
}

void CommandQueue::onHostLookupFinished(const QString& destinationString, const QHostInfo& hostInfo,
                                        CommandRequest request)
{
    // Withdrawn (cancelled, or the agent went to sleep) while the look-up was out.
    if (lookupPending.remove(request.getRunId()) == 0)
        return;

    // With no destination, the host info is not stored and the request keeps its default one.
    if (!destinationString.isEmpty()) {
        request.setHostInfo(hostInfo);
        if (hostInfo.error() != QHostInfo::NoError) {
            qWarning().noquote() << "Error: Could not look up host: " + destinationString +
                                        ", test type: " + request.getRequest();
        }
    }

    const int cost = TestCatalogue::testCost(request.getRequest().toUtf8());
    // A request that fits starts straight away, even while others are in the waiting list.
    if (runningCost(0) + cost <= TestCatalogue::capacity) {
        const bool launched = execute(request);
        reportExecutionState(request, launched);
        return;
    }

    int position = 0;
    // Placed after every waiting request of equal or higher priority: with priorities 5, 3, 3, 1
    // waiting, a new priority-3 request goes to index 3, behind both 3s.
    while (position < waiting.size() && waiting.at(position).getPriority() >= request.getPriority())
        ++position;
    // Reported as launched, so the cloud hears Pending or Acknowledged although the request only
    // waits.
    reportExecutionState(request, true);
    request.setEnqueuedAt(QDateTime::currentDateTimeUtc());
    waiting.insert(position, request);

    // Pre-emption needs a priority above 3 and a fit once the lower-priority runs are gone,
    // because runningCost(priority) counts only runs of at least that priority. For example, with
    // runs of cost 2 at priority 5 and cost 3 at priority 2, a priority-4 request of cost 3 tests
    // 2 + 3 against the capacity. The stopped runs free their capacity through takeFinished, whose
    // drain then starts the waiting head.
    if (runningCost(request.getPriority()) + cost <= TestCatalogue::capacity && request.getPriority() > 3) {
        QList<QUuid> preempted;
        // The identifiers are collected first, so no stop happens while the running table is being
        // iterated.
        for (auto it = running.cbegin(); it != running.cend(); ++it) {
            if (it->getPriority() < request.getPriority())
                preempted.append(it.key());
        }
        for (const QUuid& runId : preempted)
            stop(runId);
    }
}

void CommandQueue::reportExecutionState(CommandRequest& request, bool launched)
{
    if (request.getId().isEmpty())
        return;
    // Periodic scheduled requests are reported as Pending and all others as Acknowledged; a failed
    // launch overrides both with Error, and requests without an id report nothing.
    QString state = (request.getRequestType() == RequestType::Scheduled && request.getPeriod() > 0)
                        ? ExecutionState::Pending
                        : ExecutionState::Acknowledged;
    if (!launched)
        state = ExecutionState::Error;
    emit executionStateChanged(request.getId(), state);
    request.setExecutionState(state);
    // execute stored its own copy in the running table, so that copy is updated as well.
    auto entry = running.find(request.getRunId());
    if (entry != running.end())
        entry->setExecutionState(state);
}

bool CommandQueue::dequeueNext()
{
    if (waiting.isEmpty())
        return false;
    const int cost = TestCatalogue::testCost(waiting.first().getRequest().toUtf8());
    // Only the head is tried: if it does not fit, nothing behind it starts, not even a cheaper
    // request.
    if (runningCost(0) + cost > TestCatalogue::capacity)
        return false;
    const CommandRequest head = waiting.takeFirst();
    // True is returned even when the launch failed, so drain moves on to the next request.
    if (!execute(head) && !head.getId().isEmpty())
        emit executionStateChanged(head.getId(), ExecutionState::Error);
    return true;
}

void CommandQueue::drain()
{
    // One drain at a time: a failed launch inside the drain returns to this loop instead of
    // nesting another one.
    if (draining)
        return;
    draining = true;
    while (dequeueNext()) {
    }
    draining = false;
}

bool CommandQueue::execute(CommandRequest request)
{
    if (request.getRequest().isEmpty()) {
        qDebug() << "Error - Invalid request.";
        return false;
    }
    const QUuid runId = request.getRunId();
    // Stamped before the launch: a test that finishes inside its launcher (network information)
    // is reported before the launcher returns, and its result still needs its timings.
    request.setStartedAt(QDateTime::currentDateTimeUtc());
    running.insert(runId, request);

    if (runner->launch(request, request.getHostInfo())) {
        emit sequenceStatusChanged(
            runId,
            QStringLiteral("%1 %2").arg(TestCatalogue::testDisplayName(request.getRequest().toUtf8()),
                                        request.getArguments()),
            tr("Started"), request.getRequestTestNote());
        return true;
    }

    // Removed so that the failed run holds no capacity and no later finish can find it.
    running.remove(runId);
    emit testLaunchFailed(runId, request.getRequest());
    // Capacity this request held back may let others start.
    drain();
    return false;
}

int CommandQueue::runningCost(int minimumPriority) const
{
    int cost = 0;
    for (const CommandRequest& r : running) {
        if (r.getPriority() >= minimumPriority)
            cost += TestCatalogue::testCost(r.getRequest().toUtf8());
    }
    return cost;
}

void CommandQueue::stop(const QUuid& runId)
{
    runner->stop(runId);
}

void CommandQueue::withdraw(const CommandRequest& request, bool cancelled)
{
    // Walked backwards so that removeAt does not shift the indices still to be visited.
    for (int i = waiting.size() - 1; i >= 0; --i) {
        if (waiting.at(i).sameTest(request))
            waiting.removeAt(i);
    }
    for (auto it = lookupPending.begin(); it != lookupPending.end();) {
        if (it->sameTest(request))
            it = lookupPending.erase(it);
        else
            ++it;
    }
    if (!cancelled)
        return;
    QList<QUuid> runIds;
    for (auto it = running.cbegin(); it != running.cend(); ++it) {
        if (it->sameTest(request))
            runIds.append(it.key());
    }
    for (const QUuid& runId : qAsConst(runIds)) {
        qDebug().noquote() << "Stopping cancelled test" << runId.toString();
        // Marked before the stop, so takeFinished reports the run as withdrawn whenever its finish
        // arrives.
        withdrawnRuns.insert(runId);
        runner->stop(runId);
    }
}

CommandQueue::Finished CommandQueue::takeFinished(const QUuid& runId)
{
    Finished finished;
    const auto entry = running.find(runId);
    finished.known = entry != running.end();
    if (finished.known) {
        // For an unknown run (already taken, or never admitted), request stays default and known
        // stays false.
        finished.request = *entry;
        running.erase(entry);
    }
    finished.withdrawn = withdrawnRuns.remove(runId);
    // Start as many waiting requests as the freed capacity allows, not just one: otherwise a
    // finished cost-6 test would leave five units idle while cheaper requests wait.
    QMetaObject::invokeMethod(
        this, [this]() { drain(); }, Qt::QueuedConnection);
    // The drain is queued, so the caller handles this result before the next waiting tests start.
    return finished;
}
