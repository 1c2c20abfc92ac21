#pragma once

#include "core/commandrequest.h"

#include <QHash>
#include <QHostInfo>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

class TestRunner;

// The requests between admission and their result: the look-ups still out, the waiting list in
// priority order and the running table. Admission refuses duplicates and types this build cannot
// run; a request that does not fit the capacity waits, and a high-priority one may pre-empt
// lower-priority runs. Execution states for the cloud leave through executionStateChanged.
class CommandQueue : public QObject
{
    Q_OBJECT
public:
    explicit CommandQueue(TestRunner* runner, QObject* parent = nullptr);

    // Null QUuid when refused (duplicate test code, unknown wire code, a type this build cannot run);
    // the test starts later.
    QUuid enqueue(CommandRequest request);
    // Starts the head of the waiting list if the capacity allows; false when nothing started.
    bool dequeueNext();
    // Starts as many waiting requests as the capacity allows.
    void drain();
    // Sum of the costs of the running requests whose priority is at least minimumPriority.
    int runningCost(int minimumPriority = 0) const;
    void stop(const QUuid& runId);
    // Drops every waiting request and every one whose look-up is still pending.
    void clear();
    // Drops the waiting copies and pending look-ups of request's test; when cancelled, its
    // running runs are stopped too and their results are not reported.
    void withdraw(const CommandRequest& request, bool cancelled);
    // The request's test is waiting, being looked up or running.
    bool contains(const CommandRequest& request) const;
    bool containsTest(const QString& wireCode, const QString& arguments) const;

    // A finished run leaves the running table; the freed capacity is used once control returns to
    // the event loop.
    struct Finished
    {
        bool known = false;     // it was in the running table
        bool withdrawn = false; // its request was cancelled while it ran: report nothing
        CommandRequest request;
    };
    Finished takeFinished(const QUuid& runId);

    int waitingCount() const { return waiting.size(); }
    QList<QUuid> waitingRunIds() const;
    QList<QUuid> runningRunIds() const { return running.keys(); }
    int pendingLookupCount() const { return lookupPending.size(); }
    int runningCount() const { return running.size(); }

signals:
    // An execution state the cloud is to be told for requestId.
    void executionStateChanged(QString requestId, QString state);
    void hostLookupFinished(QString destinationString, QHostInfo hostInfo, CommandRequest request);
    // A launch of an admitted request failed (no finish will follow for runId).
    void testLaunchFailed(QUuid runId, QString wireCode);
    void sequenceStatusChanged(QUuid testCode, QString identifier, QString status, QString testNote);

private:
    void onHostLookupFinished(const QString& destinationString, const QHostInfo& hostInfo,
                              CommandRequest request);
    bool execute(CommandRequest request);
    void reportExecutionState(CommandRequest& request, bool launched);

    TestRunner* runner;
    // Requests whose host look-up has not returned yet, by run identifier.
    QHash<QUuid, CommandRequest> lookupPending;
    QList<CommandRequest> waiting;
    QMap<QUuid, CommandRequest> running;
    bool draining = false;
    // Runs stopped because their command request was cancelled: their results are not reported.
    QSet<QUuid> withdrawnRuns;
};
