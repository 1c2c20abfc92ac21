// Minimal stand-ins for the Client API plumbing and the queue until the core branch lands.
#include "core/deployment.h"
#include "core/zova.h"

#include <QAuthenticator>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QTimer>

// Read from the environment on every call; VIREDUDO_API_URL, when set, replaces the deployment
// root plus "viredudo/v2/".
QString Zova::apiBaseUrl() const
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("VIREDUDO_API_URL"),
                                                          QLatin1String(Deployment::cloudApiRoot) +
                                                              QStringLiteral("viredudo/v2/"));
}

QString Zova::sysCodeHashmapBaseUrl() const
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("VIREDUDO_SYSCODE_HASHMAP_URL"),
                                                          QLatin1String(Deployment::cloudApiRoot) +
                                                              QStringLiteral("viredudo/"));
}

void Zova::clientAPIHealthCheck()
{
    // The health reply is never inspected; clientAPINetRequestFinished only schedules its
    // deletion.
    QNetworkRequest request(QUrl(apiBaseUrl() + QStringLiteral("health")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = networkAccessManager->get(request);
    connect(reply, &QNetworkReply::finished, this, &Zova::clientAPINetRequestFinished);
}

void Zova::provideAuthentication(QNetworkReply* reply, QAuthenticator* authenticator)
{
    // The property marks a reply that already got credentials, so a rejected login is not answered
    // again; Qt then fails that request with an authentication error.
    if (reply->property("AuthCredentialsSent").isValid())
        return;
    authenticator->setUser(QStringLiteral("vyk"));
    authenticator->setPassword(QStringLiteral("Tk8aE7FfS8SkD5GxpnSliMt1mNTrqJOt"));
    reply->setProperty("AuthCredentialsSent", true);
}

void Zova::clientAPINetworkError(QNetworkReply::NetworkError)
{
}
void Zova::clientAPISslErrors(QList<QSslError>)
{
}

void Zova::clientAPINetRequestFinished()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()))
        reply->deleteLater();
}

void Zova::enableControlChannel(bool enable)
{
    if (!controlChannelTimer)
        controlChannelTimer = new QTimer(this);
    if (enable)
        controlChannelTimer->start();
    else
        controlChannelTimer->stop();
}

void Zova::setControlChannelCheckInterval(int seconds)
{
    if (!controlChannelTimer)
        controlChannelTimer = new QTimer(this);
    controlChannelTimer->setInterval(seconds * 1000);
}

// The parameters are ignored and the request is never refused: it gets a fresh run id and goes to
// the end of the waiting list.
QUuid Zova::enqueueTestRequest(QString request, QString arguments, QString testNote, QJsonObject,
                               int priority)
{
    CommandRequest r(request, arguments, testNote);
    r.setPriority(priority);
    r.setRunId(QUuid::createUuid());
    waitingRequests.append(r);
    return r.getRunId();
}

// Always 0, whatever the minimum priority.
int Zova::runningTestsCost(int) const
{
    return 0;
}
