#pragma once

#include "cloud/cloudclient.h"
#include "cloud/outbox.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// Posts result envelopes to the result ingester so that none is lost to a passing failure: a
// post that may succeed later (no connection, time-out, 5xx, 401 after the credential exchange,
// 408, 429) goes into the outbox, which is sent oldest first, a few entries at a time, whenever
// an exchange with the cloud has just succeeded, with a growing pause while posts keep failing.
// A refusal (any other 4xx) is final: logged, never sent again. The same bytes are sent every
// time, so the cloud can recognise a repeat by its test code and timestamp.
class ResultPoster : public QObject
{
    Q_OBJECT
public:
    enum class Verdict { Delivered, Refused, Retry };
    static Verdict judge(const CloudReply& reply);

    // Entries sent per successful exchange.
    static constexpr int batchSize = 5;
    static constexpr int firstBackoffMs = 30 * 1000;
    static constexpr int maxBackoffMs = 3600 * 1000;

    // The outbox should be loaded already.
    ResultPoster(CloudClient* cloud, std::unique_ptr<Outbox> outbox, QObject* parent = nullptr);
    ~ResultPoster() override;

    // Posts now (not while paused), keeps it in the outbox when the post fails in a way that may
    // pass. done gets the outcome of this first attempt.
    void post(const QString& resultType, const QByteArray& body, CloudClient::Done done = {});
    // An exchange with the cloud has just succeeded: time to send from the outbox, unless a batch
    // is still out, the pause after failures has not run out, or sending is paused.
    void cloudReachable();
    // While paused nothing is sent; results to post go straight into the outbox.
    void setPaused(bool paused);
    bool isPaused() const { return paused; }

    // Results waiting in the outbox.
    int unsentCount() const { return outbox->size(); }
    Outbox* storage() const { return outbox.get(); }
    // The pause after the first failure and its ceiling (it doubles with every further failure).
    void setBackoff(int firstMs, int maxMs);

signals:
    // A result from the outbox was taken by the cloud (2xx) or refused by it (other 4xx).
    void outboxEntryDone(QString resultType, bool delivered);

private:
    QString ingesterUrl(const QString& resultType) const;
    void sendNextFromBatch();
    void failed();
    void succeeded();

    CloudClient* cloud;
    std::unique_ptr<Outbox> outbox;
    bool paused = false;
    QList<Outbox::Entry> batch;
    bool batchOut = false;
    int backoffFirstMs = firstBackoffMs;
    int backoffMaxMs = maxBackoffMs;
    int backoffMs = 0;
    QDeadlineTimer nextAttempt{0};
};
