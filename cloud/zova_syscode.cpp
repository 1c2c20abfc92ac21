#include "app/osname.h"
#include "cloud/systemcode.h"
#include "core/zova.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QSettings>

void Zova::publishSystemTestCodeMapping()
{
    const QString code = settings->value(QLatin1String(SystemCode::settingsKey)).toString();
    const QJsonObject body =
        SystemCode::mappingBody(code, osName(), QDateTime::currentDateTimeUtc().toString(Qt::ISODate),
                                QProcessEnvironment::systemEnvironment());

    QNetworkRequest request(
        QUrl(sysCodeHashmapBaseUrl() + QStringLiteral("%1/").arg(QStringLiteral("syscodehashmap")),
             QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply =
        networkAccessManager->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    connect(reply, &QNetworkReply::errorOccurred, this, &Zova::clientAPINetworkError);
    connect(reply, &QNetworkReply::sslErrors, this, &Zova::clientAPISslErrors);
    connect(reply, &QNetworkReply::finished, this, &Zova::systemTestCodeMappingPublished);
}

void Zova::systemTestCodeMappingPublished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << QString::fromUtf8(reply->readAll());
        qWarning().noquote() << QStringLiteral("Database communication error: ") + reply->errorString();
        if (!hibernating) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            emit clientAPIStatusChanged(false,
                                        QCoreApplication::translate("Zova", "Error %1: %2")
                                            .arg(QString::number(6000 + status), reply->errorString()));
        }
        return;
    }
    if (!hibernating)
        emit clientAPIStatusChanged(true, QString());
}
