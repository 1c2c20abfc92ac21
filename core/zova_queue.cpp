#include "core/testcatalogue.h"
#include "core/zova.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaObject>

namespace {
QStringList splitArguments(const QString& arguments)
{
    return arguments.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}
} // namespace

bool Zova::isQueued(const CommandRequest& request) const
{
    for (const CommandRequest& r : waitingRequests) {
        if (r.sameTest(request))
            return true;
    }
    for (const CommandRequest& r : runningRequests) {
        if (r.sameTest(request))
            return true;
    }
    // A request whose look-up is still out counts too, or one fetch could start the same test many times.
    for (const CommandRequest& r : lookupPendingRequests) {
        if (r.sameTest(request))
            return true;
    }
    return false;
}

QUuid Zova::enqueueTestRequest(CommandRequest request)
{
    if (isQueued(request)) {
        qDebug().noquote() << "Test" << request.getTestCode().toString()
                           << "already enqueued or already running";
        return QUuid();
    }
    if (!TestCatalogue::isKnown(request.getRequest().toUtf8())) {
        qDebug().noquote() << "Zova::enqueueTestRequest: Error - Unknown test request -"
                           << request.displayText();
        if (!request.getId().isEmpty())
            acknowledgeCommand(request.getId(), ExecutionState::Error);
        return QUuid();
    }
    // Refused here, before it could pre-empt anything: its launch could only fail.
    if (!testRunner->canRun(request.getRequest().toUtf8())) {
        qWarning().noquote() << QStringLiteral("Error: %1 is not available in this build - TestCode:%2")
                                    .arg(request.getRequest(), request.getTestCode().toString());
        if (!request.getId().isEmpty())
            acknowledgeCommand(request.getId(), ExecutionState::Error);
        return QUuid();
    }

    const QUuid runId = QUuid::createUuid();
    request.setRunId(runId);
    const QString destination = splitArguments(request.getArguments()).first();
    lookupPendingRequests.insert(runId, request);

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

QUuid Zova::enqueueTestRequest(const QString& request, const QString& arguments, const QString& testNote,
                               const QJsonObject& parameters, int priority)
{
    CommandRequest r(request, arguments, testNote);
    r.setParameters(parameters);
    r.setTestCode(QUuid::createUuid());
    r.setPriority(priority);
    return enqueueTestRequest(r);
}

QList<QUuid> Zova::waitingRunIds() const
{
    QList<QUuid> ids;
    for (const CommandRequest& r : waitingRequests)
        ids.append(r.getRunId());
    return ids;
}

void Zova::clearTestQueue()
{
    waitingRequests.clear();
    lookupPendingRequests.clear();
}

void Zova::onHostLookupFinished(QString destinationString, QHostInfo hostInfo, CommandRequest request)
{
    // Withdrawn (cancelled, or the agent went to sleep) while the look-up was out.
    if (lookupPendingRequests.remove(request.getRunId()) == 0)
        return;

    if (!destinationString.isEmpty()) {
        request.setHostInfo(hostInfo);
        if (hostInfo.error() != QHostInfo::NoError) {
            qWarning().noquote() << "Error: Could not look up host: " + destinationString +
                                        ", test type: " + request.getRequest();
        }
    }

    const int cost = TestCatalogue::testCost(request.getRequest().toUtf8());
    if (runningTestsCost(0) + cost <= TestCatalogue::capacity) {
        const bool launched = executeTestRequest(request);
        reportExecutionState(request, launched);
        return;
    }

    int position = 0;
    while (position < waitingRequests.size() &&
           waitingRequests.at(position).getPriority() >= request.getPriority())
        ++position;
    reportExecutionState(request, true);
    request.setEnqueuedAt(QDateTime::currentDateTimeUtc());
    waitingRequests.insert(position, request);

    if (runningTestsCost(request.getPriority()) + cost <= TestCatalogue::capacity &&
        request.getPriority() > 3) {
        QList<QUuid> preempted;
        for (auto it = runningRequests.cbegin(); it != runningRequests.cend(); ++it) {
            if (it->getPriority() < request.getPriority())
                preempted.append(it.key());
        }
        for (const QUuid& runId : preempted)
            stopRunningTest(runId);
    }
}

void Zova::reportExecutionState(CommandRequest& request, bool launched)
{
    if (request.getId().isEmpty())
        return;
    QString state = (request.getRequestType() == RequestType::Scheduled && request.getPeriod() > 0)
                        ? ExecutionState::Pending
                        : ExecutionState::Acknowledged;
    if (!launched)
        state = ExecutionState::Error;
    acknowledgeCommand(request.getId(), state);
    request.setExecutionState(state);
    auto running = runningRequests.find(request.getRunId());
    if (running != runningRequests.end())
        running->setExecutionState(state);
}

bool Zova::dequeueNextTestRequest()
{
    if (waitingRequests.isEmpty())
        return false;
    const int cost = TestCatalogue::testCost(waitingRequests.first().getRequest().toUtf8());
    if (runningTestsCost(0) + cost > TestCatalogue::capacity)
        return false;
    const CommandRequest head = waitingRequests.takeFirst();
    if (!executeTestRequest(head) && !head.getId().isEmpty())
        acknowledgeCommand(head.getId(), ExecutionState::Error);
    return true;
}

bool Zova::executeTestRequest(CommandRequest request)
{
    if (request.getRequest().isEmpty()) {
        qDebug() << "Error - Invalid request.";
        return false;
    }
    const QUuid runId = request.getRunId();
    // Stamped before the launch: a test that finishes inside its launcher (network information)
    // is reported before the launcher returns, and its result still needs its timings.
    request.setStartedAt(QDateTime::currentDateTimeUtc());
    runningRequests.insert(runId, request);

    if (testRunner->launch(request, request.getHostInfo())) {
        emit sequenceStatusChanged(
            runId,
            QStringLiteral("%1 %2").arg(TestCatalogue::testDisplayName(request.getRequest().toUtf8()),
                                        request.getArguments()),
            tr("Started"), request.getRequestTestNote());
        return true;
    }

    runningRequests.remove(runId);
    emit testLaunchFailed(runId, request.getRequest());
    // Capacity this request held back may let others start. One drain at a time: a failure inside
    // the drain returns to the loop below instead of nesting another one.
    if (!drainingQueue) {
        drainingQueue = true;
        while (dequeueNextTestRequest()) {
        }
        drainingQueue = false;
    }
    return false;
}

int Zova::runningTestsCost(int minimumPriority) const
{
    int cost = 0;
    for (const CommandRequest& r : runningRequests) {
        if (r.getPriority() >= minimumPriority)
            cost += TestCatalogue::testCost(r.getRequest().toUtf8());
    }
    return cost;
}

void Zova::stopAllRunningTests()
{
    testRunner->stopAll();
}

void Zova::stopRunningTest(const QUuid& runId)
{
    testRunner->stop(runId);
}

void Zova::withdrawRunningTests(const CommandRequest& cancelled)
{
    QList<QUuid> runIds;
    for (auto it = runningRequests.cbegin(); it != runningRequests.cend(); ++it) {
        if (it->sameTest(cancelled))
            runIds.append(it.key());
    }
    for (const QUuid& runId : qAsConst(runIds)) {
        qDebug().noquote() << "Stopping cancelled test" << runId.toString();
        withdrawnRuns.insert(runId);
        testRunner->stop(runId);
    }
}
