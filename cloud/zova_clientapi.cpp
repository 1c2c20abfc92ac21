#include "core/zova.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QSettings>

#include <memory>

namespace {
QString networkErrorName(QNetworkReply::NetworkError e)
{
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(e);
    return key ? QString::fromLatin1(key) : QString::number(int(e));
}
// The cloud answers again: results kept back can go now.
bool cloudAnswered(const CloudReply& reply)
{
    return reply.ok() && reply.status >= 200 && reply.status < 300;
}

// What a fault belongs to: the host when nothing answered, else the route, so that a route
// that keeps failing while others work is neither forgotten nor repeated at every poll.
QString faultRoute(const QUrl& url, int status)
{
    if (status == 0)
        return QString();
    const QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return segments.isEmpty() ? QStringLiteral("/") : segments.last();
}
} // namespace

QString Zova::systemTestCode() const
{
    return settings->value(QStringLiteral("system_test_code")).toString();
}

void Zova::createCloudClient()
{
    if (cloud)
        return;
    cloud = new CloudClient(this);
    cloud->setTimeout(clientApiTimeoutMs);
    killSwitch->setClient(cloud);
    channel->setClient(cloud);

    auto outbox =
        std::make_unique<Outbox>(outboxDirectory.isEmpty() ? Outbox::defaultDirectory() : outboxDirectory);
    outbox->load();
    poster = new ResultPoster(cloud, std::move(outbox), this);
    poster->setPaused(hibernating);
    connect(channel, &ControlChannel::exchanged, poster, [this](const CloudReply& reply) {
        if (cloudAnswered(reply))
            poster->cloudReachable();
    });
    connect(poster, &ResultPoster::outboxEntryDone, this, [this](const QString& resultType, bool delivered) {
        if (delivered)
            noteCloudSuccess(resultType);
    });
}

bool Zova::initCloudAccess()
{
    createCloudClient();
    return testRunner->init();
}

void Zova::setClientApiTimeout(int ms)
{
    clientApiTimeoutMs = ms;
    if (cloud)
        cloud->setTimeout(ms);
}

bool Zova::sendToCloud(CloudClient::Method method, const QString& url, const QJsonObject& body,
                       CloudClient::Done done)
{
    if (!cloud) {
        qDebug().noquote() << "Zova: no cloud access in this mode, not sending" << url;
        return false;
    }
    CloudClient::Request request;
    request.method = method;
    request.url = CloudClient::url(url);
    if (method != CloudClient::Method::Get)
        request.body = QJsonDocument(body).toJson(QJsonDocument::Indented);
    cloud->send(request, this, [this, done = std::move(done)](const CloudReply& reply) {
        if (done)
            done(reply);
        if (cloudAnswered(reply))
            poster->cloudReachable();
    });
    return true;
}

void Zova::reportClientApiOutcome(const CloudReply& reply)
{
    if (!reply.sslErrors.isEmpty()) {
        qDebug() << "Zova::clientAPISslErrors - SSL error:";
        for (const QSslError& e : reply.sslErrors)
            qDebug().noquote() << e.errorString();
    }
    if (!reply.ok()) {
        qDebug().noquote() << "Zova::clientAPINetworkError - Network error: " + networkErrorName(reply.error);
        // One warning when the cloud starts failing (or fails in a new way), saying what happened
        // and what follows; the same failure again, as every poll would repeat it, only at debug level.
        const QString kind = reply.faultKind();
        const bool newFault = !cloudFaults.values().contains(kind);
        cloudFaults.insert(faultRoute(reply.url, reply.status), kind);
        ++cloudFailures;
        // The body goes into the same line, flattened and cut, so that a fault stays one line.
        QString said = reply.bodyForLog().simplified();
        if (said.size() > 300)
            said = said.left(300) + QStringLiteral("...");
        const QString line =
            QStringLiteral("Database communication error: %1 (%2 at %3)%4; the agent carries on, asks "
                           "again at its next check (every %5 s) and keeps results in the outbox "
                           "until the cloud answers.")
                .arg(reply.errorString, reply.faultText(), reply.url.toString(QUrl::RemoveUserInfo),
                     said.isEmpty() ? QString() : QStringLiteral("; the cloud said: ") + said,
                     QString::number(qMax(1, channel->checkInterval() / 1000)));
        // A refused TLS handshake was named by the cloud client already, in its own words.
        if (newFault && CloudClient::tlsFaultText(reply).isEmpty())
            qWarning().noquote() << line;
        else
            qDebug().noquote() << line;
    } else {
        noteCloudSuccess(faultRoute(reply.url, reply.status));
    }
    if (hibernating)
        return;
    if (reply.ok()) {
        emit clientAPIStatusChanged(true, QString());
        return;
    }
    const QStringList texts = reply.errorTexts();
    for (const QString& text : texts)
        emit clientAPIStatusChanged(false, text);
}

void Zova::noteCloudSuccess(const QString& route)
{
    // Any answer shows the host is there again; a route's own failure ends with its own success.
    const bool had = cloudFaults.remove(QString()) + cloudFaults.remove(route) > 0;
    if (had && cloudFaults.isEmpty()) {
        qInfo().noquote()
            << QStringLiteral("The cloud answers again after %1 failed exchange(s).").arg(cloudFailures);
        cloudFailures = 0;
    }
}

void Zova::clientAPIHealthCheck()
{
    sendToCloud(CloudClient::Method::Get, CloudClient::apiBaseUrl() + QStringLiteral("health"), QJsonObject(),
                [this](const CloudReply& reply) { reportClientApiOutcome(reply); });
}
