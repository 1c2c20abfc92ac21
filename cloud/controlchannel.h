#pragma once

#include "cloud/cloudclient.h"
#include "core/commandrequest.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class CommandQueue;
class QTimer;
class ScheduledTest;

// The cloud's command requests: fetched on a timer, admitted to the queue, scheduled for repeats,
// stopped or cancelled as the cloud says, and each one's execution state sent back.
class ControlChannel : public QObject
{
    Q_OBJECT
public:
    // systemCode gives the code the requests are fetched for, read at each exchange.
    ControlChannel(CommandQueue* queue, std::function<QString()> systemCode, QObject* parent = nullptr);

    // Nothing is sent until the cloud client is set.
    void setClient(CloudClient* client) { cloud = client; }

    void enable(bool enable);
    bool isEnabled() const;
    void setCheckInterval(int seconds);
    int checkInterval() const;
    // While hibernating a fetch still in flight is not processed and scheduled repeats start
    // nothing.
    void setHibernating(bool on) { hibernating = on; }

    // Fetches the command requests now.
    void check();
    void acknowledge(const QString& requestId, const QString& state);

    int scheduledCount() const { return scheduled.size(); }
    QStringList scheduledIds() const { return scheduled.keys(); }
    // Interval in ms of the repeat timer of a scheduled request; -1 when not scheduled or halted.
    int scheduledInterval(const QString& requestId) const;
    // Makes the repeat timer of requestId tick now; false when there is no such entry.
    bool fireScheduled(const QString& requestId);

    static constexpr int maxScheduled = 10;

signals:
    // Every exchange's outcome, for the cloud status the window shows (a failed fetch included).
    void exchanged(const CloudReply& reply);
    // An execution state was sent for requestId.
    void executionStateAcknowledged(QString requestId, QString state);
    // A fetch was handled: the number of items, or -1 when the reply was unusable.
    void commandRequestsProcessed(int itemCount);

private:
    void handleCommandRequests(const CloudReply& reply);
    bool schedule(CommandRequest& r);
    void runScheduled(ScheduledTest* entry);
    bool send(const CloudClient::Request& request, std::function<void(const CloudReply&)> done);

    CloudClient* cloud = nullptr;
    CommandQueue* queue;
    std::function<QString()> systemCode;
    QTimer* timer;
    QMap<QString, QSharedPointer<ScheduledTest>> scheduled;
    bool hibernating = false;
    // The last fetched list was not readable: said once, until a readable one arrives.
    bool malformedReported = false;
    // Execution states the cloud has not confirmed yet (still on their way, or failed in a way
    // that may pass), by request id. The cloud hands such a request out again; it is told the
    // state again then, and a one-shot request that already ran is not run a second time.
    QHash<QString, QString> unconfirmedStates;
    static constexpr int maxUnconfirmedStates = 1000;
};
