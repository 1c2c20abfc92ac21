#include "core/deployment.h"
#include "core/zova.h"

#include <QAuthenticator>
#include <QDebug>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>

namespace {
const char* const credentialsSentProperty = "AuthCredentialsSent";

QString baseFromEnvironment(const char* variable, const char* defaultPath)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty())
        return value;
    return QLatin1String(Deployment::cloudApiRoot) + QLatin1String(defaultPath);
}

QString networkErrorName(QNetworkReply::NetworkError e)
{
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(e);
    return key ? QString::fromLatin1(key) : QString::number(int(e));
}
} // namespace

QString Zova::apiBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_API_URL", "viredudo/v2/");
}

QString Zova::resultIngesterBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_RESULT_INGESTER_URL", "viredudo/");
}

QString Zova::sysCodeHashmapBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_SYSCODE_HASHMAP_URL", "viredudo/");
}

QString Zova::bodyForLog(const QByteArray& body)
{
    // A cloud answering megabytes must not flood the log.
    constexpr int limit = 4096;
    if (body.size() <= limit)
        return QString::fromUtf8(body);
    return QString::fromUtf8(body.left(limit)) + QStringLiteral(" ... (%1 bytes)").arg(body.size());
}

QString Zova::systemTestCode() const
{
    return settings->value(QStringLiteral("system_test_code")).toString();
}

void Zova::createNetworkAccessManager()
{
    networkAccessManager = new QNetworkAccessManager(this);
    connect(networkAccessManager, &QNetworkAccessManager::authenticationRequired, this,
            &Zova::provideAuthentication);
}

QNetworkReply* Zova::sendClientApiRequest(ClientApiOp op, const QString& url, const QJsonObject& body,
                                          const char* finishedSlot)
{
    if (!networkAccessManager) {
        qDebug().noquote() << "Zova: no cloud access in this mode, not sending" << url;
        return nullptr;
    }
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A stalled cloud must not hold connections forever: later acknowledgements and results queue behind
    // them.
    request.setTransferTimeout(clientApiTimeoutMs);
    QNetworkReply* reply = nullptr;
    switch (op) {
    case ClientApiOp::Get:
        reply = networkAccessManager->get(request);
        break;
    case ClientApiOp::Put:
        reply = networkAccessManager->put(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
        break;
    case ClientApiOp::Post:
        reply = networkAccessManager->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
        break;
    }
    // Nothing the cloud sends us is this large: cap the buffer and give up on a runaway answer
    // (without the cap the whole body is buffered before the first signal arrives).
    reply->setReadBufferSize(maxClientApiReplyBytes);
    auto tooLarge = [reply]() {
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (declared <= maxClientApiReplyBytes && reply->bytesAvailable() < maxClientApiReplyBytes)
            return;
        qWarning().noquote() << QStringLiteral("Error: Client API reply larger than %1 bytes, aborted: %2")
                                    .arg(maxClientApiReplyBytes)
                                    .arg(reply->url().toString());
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, tooLarge);
    connect(reply, &QNetworkReply::readyRead, reply, tooLarge);
    connect(reply, &QNetworkReply::errorOccurred, this, &Zova::clientAPINetworkError);
    connect(reply, &QNetworkReply::sslErrors, this, &Zova::clientAPISslErrors);
    connect(reply, SIGNAL(finished()), this, finishedSlot);
    return reply;
}

void Zova::clientAPIHealthCheck()
{
    sendClientApiRequest(ClientApiOp::Get, apiBaseUrl() + QStringLiteral("health"), QJsonObject(),
                         SLOT(clientAPINetRequestFinished()));
}

void Zova::provideAuthentication(QNetworkReply* reply, QAuthenticator* authenticator)
{
    // Once per reply: a second challenge means the credentials were refused.
    if (reply->property(credentialsSentProperty).isValid())
        return;
    authenticator->setUser(QStringLiteral("vyk"));
    authenticator->setPassword(QStringLiteral("Tk1wZ2VkZ2ZrN2JxcjRzaHc5eTJjdXBh"));
    reply->setProperty(credentialsSentProperty, true);
}

void Zova::clientAPINetworkError(QNetworkReply::NetworkError e)
{
    qDebug().noquote() << "Zova::clientAPINetworkError - Network error: " + networkErrorName(e);
    if (hibernating)
        return;
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    emit clientAPIStatusChanged(
        false, tr("Error %1: %2").arg(5000 + int(e)).arg(reply ? reply->errorString() : QString()));
}

void Zova::clientAPISslErrors(QList<QSslError> err)
{
    qDebug() << "Zova::clientAPISslErrors - SSL error:";
    for (const QSslError& e : err)
        qDebug().noquote() << e.errorString();
    if (hibernating)
        return;
    emit clientAPIStatusChanged(false, tr("Error %1").arg(4000));
}

void Zova::clientAPINetRequestFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    // An aborted reply is closed and has nothing to read.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << bodyForLog(body);
        qWarning().noquote() << "Database communication error:" << reply->errorString();
        if (!hibernating) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            emit clientAPIStatusChanged(false,
                                        tr("Error %1: %2").arg(6000 + status).arg(reply->errorString()));
        }
        return;
    }
    if (!hibernating)
        emit clientAPIStatusChanged(true, QString());
}
