/*
 * Posts the stored system code to the cloud with the OS name, the current UTC time in ISO form and
 * the process environment, and hands the reply to the shared Client API outcome report.
 */
#include "app/osname.h"
#include "cloud/systemcode.h"
#include "core/zova.h"

#include <QDateTime>
#include <QDebug>
#include <QProcessEnvironment>
#include <QSettings>

void Zova::publishSystemTestCodeMapping()
{
    const QString code = settings->value(QLatin1String(SystemCode::settingsKey)).toString();
    const QJsonObject body =
        SystemCode::mappingBody(code, osName(), QDateTime::currentDateTimeUtc().toString(Qt::ISODate),
                                QProcessEnvironment::systemEnvironment());

    sendToCloud(CloudClient::Method::Post,
                CloudClient::sysCodeHashmapBaseUrl() +
                    QStringLiteral("%1/").arg(QStringLiteral("syscodehashmap")),
                body, [this](const CloudReply& reply) { reportClientApiOutcome(reply); });
}
