#include "cloud/cloudclient.h"

#include "core/deployment.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>

namespace {
const char* const credentialsSentProperty = "AuthCredentialsSent";

QString baseFromEnvironment(const char* variable, const char* defaultPath)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty())
        return value;
    return QLatin1String(Deployment::cloudApiRoot) + QLatin1String(defaultPath);
}

QString errorText(int code, const QString& text)
{
    return QCoreApplication::translate("Zova", "Error %1: %2").arg(code).arg(text);
}
} // namespace

QStringList CloudReply::errorTexts() const
{
    if (ok())
        return {};
    QStringList texts;
    if (!sslErrors.isEmpty())
        texts.append(QCoreApplication::translate("Zova", "Error %1").arg(4000));
    texts.append(errorText(5000 + int(error), errorString));
    texts.append(errorText(6000 + status, errorString));
    return texts;
}

QString CloudReply::bodyForLog() const
{
    // A cloud answering megabytes must not flood the log.
    constexpr int limit = 4096;
    if (body.size() <= limit)
        return QString::fromUtf8(body);
    return QString::fromUtf8(body.left(limit)) + QStringLiteral(" ... (%1 bytes)").arg(body.size());
}

QString CloudReply::faultText() const
{
    if (ok())
        return {};
    if (tooLarge)
        return QStringLiteral("reply larger than %1 bytes, abandoned").arg(CloudClient::maxReplyBytes);
    if (timedOut)
        return QStringLiteral("no answer within %1 s").arg(qMax(1, (timeoutMs + 999) / 1000));
    if (status > 0 && error == QNetworkReply::RemoteHostClosedError)
        return QStringLiteral("HTTP %1, but the connection closed before the whole reply arrived")
            .arg(status);
    if (status == 401)
        return QStringLiteral("HTTP 401, the credentials were refused");
    if (status > 0)
        return QStringLiteral("HTTP %1").arg(status);
    if (!sslErrors.isEmpty())
        return QStringLiteral("TLS error: %1").arg(sslErrors.first().errorString());
    return errorString.isEmpty() ? QStringLiteral("no answer") : errorString;
}

QString CloudReply::faultKind() const
{
    if (ok())
        return {};
    return QStringLiteral("%1/%2/%3%4%5")
        .arg(status)
        .arg(int(error))
        .arg(tooLarge ? 1 : 0)
        .arg(timedOut ? 1 : 0)
        .arg(sslErrors.isEmpty() ? 0 : 1);
}

CloudClient::CloudClient(QObject* parent) : QObject(parent), manager(new QNetworkAccessManager(this))
{
    connect(manager, &QNetworkAccessManager::authenticationRequired, this,
            &CloudClient::provideAuthentication);
}

CloudClient::~CloudClient() = default;

QString CloudClient::apiBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_API_URL", "viredudo/v2/");
}

QString CloudClient::resultIngesterBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_RESULT_INGESTER_URL", "viredudo/");
}

QString CloudClient::sysCodeHashmapBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_SYSCODE_HASHMAP_URL", "viredudo/");
}

void CloudClient::provideAuthentication(QNetworkReply* reply, QAuthenticator* authenticator)
{
    // Once per reply: a second challenge means the credentials were refused.
    if (reply->property(credentialsSentProperty).isValid())
        return;
    authenticator->setUser(QStringLiteral("vyk"));
    authenticator->setPassword(QStringLiteral("Tk1wZ2VkZ2ZrN2JxcjRzaHc5eTJjdXBh"));
    reply->setProperty(credentialsSentProperty, true);
}

void CloudClient::get(const QUrl& url, QObject* context, Done done)
{
    send({Method::Get, url, QByteArray(), true, false, 0}, context, std::move(done));
}

void CloudClient::put(const QUrl& url, const QJsonObject& body, QObject* context, Done done)
{
    send({Method::Put, url, QJsonDocument(body).toJson(QJsonDocument::Indented), true, false, 0}, context,
         std::move(done));
}

void CloudClient::post(const QUrl& url, const QJsonObject& body, QObject* context, Done done)
{
    send({Method::Post, url, QJsonDocument(body).toJson(QJsonDocument::Indented), true, false, 0}, context,
         std::move(done));
}

void CloudClient::send(const Request& request, QObject* context, Done done)
{
    QNetworkRequest networkRequest(request.url);
    if (request.json)
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (request.bypassCache)
        networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                    QNetworkRequest::AlwaysNetwork);
    // A stalled cloud must not hold a connection for ever: later requests queue behind it.
    networkRequest.setTransferTimeout(request.timeoutMs > 0 ? request.timeoutMs : timeoutMs);

    QNetworkReply* reply = nullptr;
    switch (request.method) {
    case Method::Get:
        reply = manager->get(networkRequest);
        break;
    case Method::Put:
        reply = manager->put(networkRequest, request.body);
        break;
    case Method::Post:
        reply = manager->post(networkRequest, request.body);
        break;
    }

    // Without a cap the whole body is buffered before the first signal arrives; with it the
    // transfer pauses at the cap and is abandoned there.
    reply->setReadBufferSize(maxReplyBytes);
    auto outcome = std::make_shared<CloudReply>();
    outcome->url = request.url;
    outcome->timeoutMs = networkRequest.transferTimeout();
    auto checkSize = [reply, outcome]() {
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (declared <= maxReplyBytes && reply->bytesAvailable() < maxReplyBytes)
            return;
        if (outcome->tooLarge)
            return;
        outcome->tooLarge = true;
        // The caller's log line names the fault; a cloud that keeps doing this must not fill the
        // log with one warning per reply.
        qDebug().noquote() << QStringLiteral("Error: cloud reply larger than %1 bytes, aborted: %2")
                                  .arg(maxReplyBytes)
                                  .arg(reply->url().toString());
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
    connect(reply, &QNetworkReply::readyRead, reply, checkSize);
    connect(reply, &QNetworkReply::sslErrors, reply,
            [outcome](const QList<QSslError>& errors) { outcome->sslErrors += errors; });

    QPointer<QObject> guard(context);
    connect(reply, &QNetworkReply::finished, this, [reply, outcome, guard, done = std::move(done)]() {
        reply->deleteLater();
        outcome->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        outcome->error = reply->error();
        outcome->errorString = reply->errorString();
        // Only the transfer time-out cancels a reply that this client did not abort itself.
        outcome->timedOut = (outcome->error == QNetworkReply::OperationCanceledError ||
                             outcome->error == QNetworkReply::TimeoutError) &&
                            !outcome->tooLarge && !outcome->status;
        // An aborted reply is closed and has nothing to read.
        if (reply->isOpen() && !outcome->tooLarge)
            outcome->body = reply->read(maxReplyBytes);
        if (guard && done)
            done(*outcome);
    });
}
