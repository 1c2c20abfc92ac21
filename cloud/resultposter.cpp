/*
 * Sends results to the ingester and keeps those that may go through later in an Outbox it owns.
 * judge() sorts each reply into delivered, refused or retry. post() makes the first attempt, or
 * stores the result at once while paused. cloudReachable() starts sending up to five stored
 * entries, one at a time, through sendNextFromBatch. failed() and succeeded() keep a shared
 * backoff: each retry-type failure doubles the pause and moves nextAttempt, and each delivery
 * clears it. The batch and batchOut fields ensure that only one chain of outbox posts runs at a
 * time.
 */
#include "cloud/resultposter.h"

#include <QDebug>

#include <algorithm>

namespace {
QString describe(const CloudReply& reply)
{
    // A positive status means an HTTP answer arrived; otherwise the transport error text is used,
    // or "no answer" when there is none.
    if (reply.status > 0)
        return QStringLiteral("HTTP %1").arg(reply.status);
    return reply.errorString.isEmpty() ? QStringLiteral("no answer") : reply.errorString;
}
} // namespace

ResultPoster::Verdict ResultPoster::judge(const CloudReply& reply)
{
    const int status = reply.status;
    // A 2xx status means the ingester took the result, even if the rest of its answer got lost.
    if (status >= 200 && status < 300)
        return Verdict::Delivered;
    // 401 arrives only after the credentials were offered and refused: a passing fault on the
    // cloud's side as far as this result is concerned. 408 and 429 ask for a later attempt.
    if (status >= 400 && status < 500 && status != 401 && status != 408 && status != 429)
        return Verdict::Refused;
    // Everything left lands here: no answer at all (status 0), any 5xx, a 3xx such as 301, and
    // 401, 408 or 429; a 404, for example, was refused above.
    return Verdict::Retry;
}

ResultPoster::ResultPoster(CloudClient* cloud, std::unique_ptr<Outbox> outbox, QObject* parent)
    : QObject(parent), cloud(cloud), outbox(std::move(outbox))
{
}

ResultPoster::~ResultPoster() = default;

void ResultPoster::setBackoff(int firstMs, int maxMs)
{
    // Only the next failed() uses these; a pause already set is not shortened or clamped.
    backoffFirstMs = firstMs;
    backoffMaxMs = maxMs;
}

void ResultPoster::setPaused(bool on)
{
    // Clearing the pause sends nothing by itself; stored results wait for the next
    // cloudReachable().
    paused = on;
}

QString ResultPoster::ingesterUrl(const QString& resultType) const
{
    return CloudClient::resultIngesterBaseUrl() + QStringLiteral("%1/").arg(resultType);
}

void ResultPoster::post(const QString& resultType, const QByteArray& body, CloudClient::Done done)
{
    if (paused) {
        // No attempt is made here, so done is not called on this path; a failed write is logged by
        // the Outbox itself.
        if (outbox->add(resultType, body))
            qInfo().noquote() << QStringLiteral("Result %1 kept in the outbox while paused (%2 waiting).")
                                     .arg(resultType)
                                     .arg(outbox->size());
        return;
    }
    CloudClient::Request request;
    request.method = CloudClient::Method::Post;
    request.url = CloudClient::url(ingesterUrl(resultType));
    request.body = body;
    // body and resultType are captured by value so the result can still be stored when the reply
    // comes back.
    cloud->send(request, this, [this, resultType, body, done = std::move(done)](const CloudReply& reply) {
        const Verdict verdict = judge(reply);
        switch (verdict) {
        case Verdict::Delivered:
            succeeded();
            break;
        // A refused result is neither stored nor counted as a failure, so the backoff stays as it
        // was.
        case Verdict::Refused:
            qWarning().noquote() << QStringLiteral("Result %1 refused by the cloud (%2), not sent again: %3")
                                        .arg(resultType, describe(reply), reply.bodyForLog());
            break;
        case Verdict::Retry:
            failed();
            if (outbox->add(resultType, body))
                qWarning().noquote() << QStringLiteral(
                                            "Result %1 not delivered (%2), kept in the outbox (%3 waiting).")
                                            .arg(resultType, describe(reply))
                                            .arg(outbox->size());
            break;
        }
        // done runs before any outbox sending starts, so the caller sees this result's outcome
        // first; succeeded() has already cleared the pause, so cloudReachable() can proceed.
        if (done)
            done(reply);
        if (verdict == Verdict::Delivered)
            cloudReachable();
    });
}

void ResultPoster::cloudReachable()
{
    // batchOut keeps a second trigger from starting a parallel chain while entries are still in
    // flight.
    if (paused || batchOut || outbox->isEmpty() || !nextAttempt.hasExpired())
        return;
    batch = outbox->oldest(batchSize);
    // oldest() may return nothing even though the index is not empty, because unreadable files are
    // set aside and skipped.
    if (batch.isEmpty())
        return;
    const QString line =
        QStringLiteral("Outbox: sending %1 of %2 unsent result(s).").arg(batch.size()).arg(outbox->size());
    // While tries keep failing this would repeat at every one of them.
    if (backoffMs == 0)
        qInfo().noquote() << line;
    else
        qDebug().noquote() << line;
    batchOut = true;
    sendNextFromBatch();
}

void ResultPoster::sendNextFromBatch()
{
    // One at a time, so that they arrive oldest first and a failure stops the rest.
    if (batch.isEmpty() || paused) {
        batch.clear();
        batchOut = false;
        return;
    }
    // The entry leaves the outbox only once a reply has judged it, so an unanswered post is never
    // lost.
    const Outbox::Entry entry = batch.takeFirst();
    CloudClient::Request request;
    request.method = CloudClient::Method::Post;
    request.url = CloudClient::url(ingesterUrl(entry.resultType));
    request.body = entry.body;
    cloud->send(request, this, [this, entry](const CloudReply& reply) {
        switch (judge(reply)) {
        case Verdict::Delivered:
            outbox->remove(entry.name);
            succeeded();
            qInfo().noquote() << QStringLiteral("Outbox: %1 result stored at %2 delivered (%3 left).")
                                     .arg(entry.resultType, entry.storedAt.toString(Qt::ISODate))
                                     .arg(outbox->size());
            emit outboxEntryDone(entry.resultType, true);
            // The next entry goes out only after this reply, which keeps the order oldest first;
            // once the batch is empty, more waits for another successful exchange.
            sendNextFromBatch();
            break;
        case Verdict::Refused:
            outbox->remove(entry.name);
            qWarning().noquote()
                << QStringLiteral(
                       "Outbox: %1 result stored at %2 refused by the cloud (%3), not sent again: %4")
                       .arg(entry.resultType, entry.storedAt.toString(Qt::ISODate), describe(reply),
                            reply.bodyForLog());
            emit outboxEntryDone(entry.resultType, false);
            sendNextFromBatch();
            break;
        case Verdict::Retry: {
            // Said once per run of failures (a failed first post already said it); while the
            // cloud keeps refusing, each further try only at debug level.
            const bool firstFailure = backoffMs == 0;
            // firstFailure is read before this call, because failed() makes backoffMs non-zero.
            failed();
            const QString line = QStringLiteral("Outbox: sending failed (%1); next try in %2 s or later "
                                                "(%3 waiting).")
                                     .arg(describe(reply))
                                     .arg(backoffMs / 1000)
                                     .arg(outbox->size());
            if (firstFailure)
                qWarning().noquote() << line;
            else
                qDebug().noquote() << line;
            // The failed entry and the rest of the batch stay on disk and are read again in a
            // later batch.
            batch.clear();
            batchOut = false;
            break;
        }
        }
    });
}

void ResultPoster::failed()
{
    // With the defaults the pause runs 30 s, 60 s, 120 s and so on; the eighth failure would give
    // 3840 s and is capped at 3600 s.
    backoffMs = backoffMs == 0 ? backoffFirstMs : std::min(backoffMs * 2, backoffMaxMs);
    nextAttempt.setRemainingTime(backoffMs);
}

void ResultPoster::succeeded()
{
    backoffMs = 0;
    // A zero remaining time makes the deadline count as expired at once, so cloudReachable() is
    // not held back.
    nextAttempt.setRemainingTime(0);
}
