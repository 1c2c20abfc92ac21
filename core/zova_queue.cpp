/*
 * Wires the test pipeline together and gives thin entry points into it. TestRunner runs tests and
 * reports each finish to handleTestFinished. CommandQueue holds requests and dispatches them to
 * the runner. ControlChannel feeds cloud commands into the queue and acknowledges the queue's
 * execution-state changes. constructCore must run before any enqueue, stop, clear or cost call,
 * since all of them go through the objects it creates.
 */
#include "core/zova.h"

#include <QSettings>

void Zova::constructCore()
{
    testRunner = new TestRunner(this);
    connect(testRunner, &TestRunner::finished, this, &Zova::handleTestFinished);
    connect(testRunner, &TestRunner::networkInformationChanged, this, &Zova::networkInformationChanged);

    // Built after the runner because it dispatches to it; the channel is built last because it
    // feeds this queue.
    commandQueue = new CommandQueue(testRunner, this);
    connect(commandQueue, &CommandQueue::hostLookupFinished, this, &Zova::hostLookupFinished);
    connect(commandQueue, &CommandQueue::testLaunchFailed, this, &Zova::testLaunchFailed);
    connect(commandQueue, &CommandQueue::sequenceStatusChanged, this, &Zova::sequenceStatusChanged);

    channel = new ControlChannel(
        commandQueue, [this]() { return systemTestCode(); }, this);
    connect(commandQueue, &CommandQueue::executionStateChanged, channel, &ControlChannel::acknowledge);
    connect(channel, &ControlChannel::exchanged, this, &Zova::reportClientApiOutcome);
    connect(channel, &ControlChannel::executionStateAcknowledged, this, &Zova::executionStateAcknowledged);
    connect(channel, &ControlChannel::commandRequestsProcessed, this, &Zova::commandRequestsProcessed);
}

QUuid Zova::enqueueTestRequest(CommandRequest request)
{
    return commandQueue->enqueue(std::move(request));
}

QUuid Zova::enqueueTestRequest(const QString& request, const QString& arguments, const QString& testNote,
                               const QJsonObject& parameters, int priority)
{
    // Every call makes a new random test code, so identical requests enqueued twice are two
    // separate runs.
    CommandRequest r(request, arguments, testNote);
    r.setParameters(parameters);
    r.setTestCode(QUuid::createUuid());
    r.setPriority(priority);
    return commandQueue->enqueue(r);
}

int Zova::runningTestsCost(int minimumPriority) const
{
    return commandQueue->runningCost(minimumPriority);
}

void Zova::stopRunningTest(const QUuid& runId)
{
    commandQueue->stop(runId);
}

void Zova::clearTestQueue()
{
    commandQueue->clear();
}

void Zova::stopAllRunningTests()
{
    // Goes straight to the runner; it does not empty the queue the way clearTestQueue does.
    testRunner->stopAll();
}
