#pragma once

#include <QString>

class QSettings;

// The system's product name, with "Windows 10" corrected to "Windows 11" on builds 22000 and later.
QString osName();
// The same rule on given texts, so it can be checked on any machine.
QString osNameFrom(const QString& prettyProductName, const QString& kernelVersion);
// The "language" setting, "en" when absent.
QString selectedLanguage(QSettings& settings);
