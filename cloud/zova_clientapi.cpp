#include "core/zova.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QSettings>

namespace {
QString networkErrorName(QNetworkReply::NetworkError e)
{
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(e);
    return key ? QString::fromLatin1(key) : QString::number(int(e));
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
    cloud->send(request, this, std::move(done));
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
        qWarning().noquote() << reply.bodyForLog();
        qWarning().noquote() << "Database communication error: " + reply.errorString;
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

void Zova::clientAPIHealthCheck()
{
    sendToCloud(CloudClient::Method::Get, CloudClient::apiBaseUrl() + QStringLiteral("health"), QJsonObject(),
                [this](const CloudReply& reply) { reportClientApiOutcome(reply); });
}
