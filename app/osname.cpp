/*
 * Reports the system's product name, renaming "Windows 10" to "Windows 11" when the third part of
 * the kernel version is 22000 or more, and reads the language setting.
 */
#include "app/osname.h"

#include <QDebug>
#include <QSettings>
#include <QSysInfo>
#include <QVersionNumber>

QString osName()
{
    return osNameFrom(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
}

QString osNameFrom(const QString& prettyProductName, const QString& kernelVersion)
{
    if (!prettyProductName.startsWith(QLatin1String("Windows 10")))
        return prettyProductName;
    const QVersionNumber kernel = QVersionNumber::fromString(kernelVersion);
    // For example, kernel "10.0.22631" has 22631 as its third part and is renamed. "10.0.19045",
    // or a version with fewer than three parts, is returned unchanged.
    if (kernel.segmentCount() < 3 || kernel.segmentAt(2) < 22000)
        return prettyProductName;
    QString name = prettyProductName;
    return name.replace(QLatin1String("Windows 10"), QLatin1String("Windows 11"));
}

QString selectedLanguage(QSettings& settings)
{
    const QString language = settings.value(QStringLiteral("language"), QStringLiteral("en")).toString();
    qDebug() << "Selected language:" << language;
    return language;
}
