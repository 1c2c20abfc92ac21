#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUuid>

class QSettings;

// The system test code: the random UUID that names this installation to the cloud, and the
// short forms people read out over the telephone (hash text and four-word passphrase).
namespace SystemCode {
inline constexpr const char* settingsKey = "system_test_code";

// A fresh code: random UUID text, 36 lower-case characters without braces.
QString createCode();
// Stores a fresh code when the settings hold none; returns the stored text (never changed once written).
QString ensureStored(QSettings& settings);

// 32-bit hash of the UUID value (seed 0); a text that is not a UUID hashes as the null UUID.
quint32 hash(const QUuid& uuid);
quint32 hashOfText(const QString& codeText);
// Eight upper-case hexadecimal digits with "-" after the fourth, e.g. "0A1B-2C3D".
QString hashText(quint32 hash);
// Four PGP words, most significant byte first, alternating even and odd tables.
QString wordList(quint32 hash);
QString hashTextOf(const QString& codeText);
QString wordListOf(const QString& codeText);

// Body of the mapping publication: six keys, plus "host", "j_site", "j_service", "j_provider" for
// each VIREDUDO_* variable present in `environment`.
QJsonObject mappingBody(const QString& codeText, const QString& osName, const QString& utcTimestamp,
                        const QProcessEnvironment& environment);
} // namespace SystemCode
