#include "cloud/prequallauncher.h"

#include "cloud/cloudclient.h"
#include "cloud/systemcode.h"
#include "core/deployment.h"

#include <QDebug>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

PrequalLauncher::PrequalLauncher(QSettings* settings, const QString& language, QObject* parent)
    : QObject(parent), settings(settings), language(language), cloud(new CloudClient(this))
{
}

void PrequalLauncher::setTimeout(int ms)
{
    cloud->setTimeout(ms);
}

QUrl PrequalLauncher::creationUrl(const QString& systemCode)
{
    return QUrl(QLatin1String(Deployment::cloudApiRoot) +
                    QStringLiteral("viredudo/prequal/v1/probes/%1/prequals").arg(systemCode),
                QUrl::TolerantMode);
}

QUrl PrequalLauncher::resultsUrl(const QString& language, const QString& systemCode, const QString& id)
{
    // One pass, so a "%" inside the cloud's id is never taken for a placeholder.
    const QString path = QStringLiteral("%1/connect/prequal-tool/network-results/?locale=%1#%2/%3")
                             .arg(language, systemCode, id);
    return QUrl(QLatin1String(Deployment::publicWebRoot) + path, QUrl::TolerantMode);
}

QString PrequalLauncher::systemCode() const
{
    return settings->value(QLatin1String(SystemCode::settingsKey)).toString();
}

void PrequalLauncher::launch()
{
    CloudClient::Request request;
    request.method = CloudClient::Method::Post;
    request.url = creationUrl(systemCode());
    cloud->send(request, this, [this](const CloudReply& reply) { handlePostReportReply(reply); });
}

void PrequalLauncher::handlePostReportReply(const CloudReply& reply)
{
    if (!reply.ok()) {
        report(reply.errorString);
        emit finished();
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    if (!document.isObject()) {
        report(QStringLiteral("JSON parsing error"));
        emit finished();
        return;
    }
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    if (!id.isString()) {
        report(QStringLiteral("Invalid creation reply"));
        emit finished();
        return;
    }
    if (!QDesktopServices::openUrl(resultsUrl(language, systemCode(), id.toString())))
        report(QStringLiteral("Cannot launch the native web-browser"));
    emit finished();
}

void PrequalLauncher::report(const QString& reason)
{
    qWarning().noquote() << QStringLiteral("Cannot launch prequalification tests: ") + reason;
    emit error();
}
