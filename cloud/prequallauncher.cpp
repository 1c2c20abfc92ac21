/*
 * Creates a prequalification in the cloud for this probe and opens the browser on its results
 * page. launch() posts an empty body to the creation address, which is built from the system code
 * held in the settings; the reply goes to handlePostReportReply, which checks the transport,
 * extracts the id with parseCreationReply and opens the results address. Every path through the
 * reply handler ends in exactly one finished(), and any failure first goes through report(), which
 * logs it and emits error(). The CloudClient is created as a child of the launcher.
 */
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
    // Passed straight to the owned client, so it applies to requests sent after this call.
    cloud->setTimeout(ms);
}

QUrl PrequalLauncher::creationUrl(const QString& systemCode)
{
    // The system code is put into the path as it stands; if the settings hold no code, the path
    // gets an empty segment ("probes//prequals"). TolerantMode lets QUrl accept the text without
    // strict escaping.
    return QUrl(QLatin1String(Deployment::cloudApiRoot) +
                    QStringLiteral("viredudo/prequal/v1/probes/%1/prequals").arg(systemCode),
                QUrl::TolerantMode);
}

QUrl PrequalLauncher::resultsUrl(const QString& language, const QString& systemCode, const QString& id)
{
    // One pass, so a "%" inside the cloud's id is never taken for a placeholder.
    const QString path = QStringLiteral("%1/connect/prequal-tool/network-results/?locale=%1#%2/%3")
                             .arg(language, systemCode, id);
    // With language "en", code "abc" and id "42", the text after the web root is
    // "en/connect/prequal-tool/network-results/?locale=en#abc/42"; "%1" appears twice and both
    // take the language.
    return QUrl(QLatin1String(Deployment::publicWebRoot) + path, QUrl::TolerantMode);
}

QString PrequalLauncher::systemCode() const
{
    // Read at each call, so the launch and the reply handler both see the code currently stored.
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
    QString id;
    // An empty refusal means the body was accepted and id has been set.
    const QString refusal = parseCreationReply(reply.body, &id);
    if (!refusal.isEmpty()) {
        report(refusal);
        emit finished();
        return;
    }
    // A browser that cannot be opened is still reported as an error, but finished() follows just
    // as on success.
    if (!QDesktopServices::openUrl(resultsUrl(language, systemCode(), id)))
        report(QStringLiteral("Cannot launch the native web-browser"));
    emit finished();
}

QString PrequalLauncher::parseCreationReply(const QByteArray& body, QString* id)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // fromJson gives a null document for text that is not JSON, so malformed and non-object bodies
    // both end here.
    if (!document.isObject())
        return QStringLiteral("JSON parsing error");
    const QJsonValue value = document.object().value(QStringLiteral("id"));
    // A missing "id" or a numeric one is refused; only a JSON string is taken.
    if (!value.isString())
        return QStringLiteral("Invalid creation reply");
    *id = value.toString();
    return QString();
}

void PrequalLauncher::report(const QString& reason)
{
    // Only logs and signals; the caller emits finished() afterwards.
    qWarning().noquote() << QStringLiteral("Cannot launch prequalification tests: ") + reason;
    emit error();
}
