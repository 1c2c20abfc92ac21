/*
 * Creates, stores and renders the system test code. ensureStored writes a random UUID into the
 * settings once and returns whatever is stored there. hash folds the UUID's 128 bits into 32 by
 * XOR, and hashText and wordList render that value as a hexadecimal pair or as four PGP words.
 * mappingBody puts the normalised code, both renderings and optional environment values into one
 * JSON object.
 */
#include "cloud/systemcode.h"

#include "cloud/pgpwords.h"
#include "core/appinfo.h"

#include <QSettings>

namespace SystemCode {

QString createCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString ensureStored(QSettings& settings)
{
    const QString key = QLatin1String(settingsKey);
    if (!settings.contains(key)) {
        QString code = QUuid::createUuid().toString();
        // The braced form minus its braces matches createCode's WithoutBraces output.
        code.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
        settings.setValue(key, code);
    }
    // An existing value is returned as stored, even when it is not valid UUID text.
    return settings.value(key).toString();
}

quint32 hash(const QUuid& uuid)
{
    const quint32 seed = 0;
    // The 128 bits are folded as four 32-bit words: data1, data2 and data3 shifted into the high
    // half, then data4 read as two big-endian words.
    return uuid.data1 ^ uuid.data2 ^ (quint32(uuid.data3) << 16) ^
           ((quint32(uuid.data4[0]) << 24) | (quint32(uuid.data4[1]) << 16) | (quint32(uuid.data4[2]) << 8) |
            quint32(uuid.data4[3])) ^
           ((quint32(uuid.data4[4]) << 24) | (quint32(uuid.data4[5]) << 16) | (quint32(uuid.data4[6]) << 8) |
            quint32(uuid.data4[7])) ^
           seed;
}

quint32 hashOfText(const QString& codeText)
{
    return hash(QUuid::fromString(codeText));
}

QString hashText(quint32 hash)
{
    // 0x0A1B2C3D gives "0a1b2c3d", then "0A1B2C3D"; the field width and the '0' fill pad 255 to
    // "000000FF", so the result is always nine characters.
    QString text = QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0')).toUpper();
    text.insert(4, QLatin1Char('-'));
    return text;
}

QString wordList(quint32 hash)
{
    const quint8 b0 = quint8(hash >> 24);
    const quint8 b1 = quint8(hash >> 16);
    const quint8 b2 = quint8(hash >> 8);
    const quint8 b3 = quint8(hash);
    // For 0x0A1B2C3D the bytes are 0x0A (even table), 0x1B (odd), 0x2C (even) and 0x3D (odd),
    // joined by single spaces.
    return QStringList{PgpWords::evenWord(b0), PgpWords::oddWord(b1), PgpWords::evenWord(b2),
                       PgpWords::oddWord(b3)}
        .join(QLatin1Char(' '));
}

QString hashTextOf(const QString& codeText)
{
    return hashText(hashOfText(codeText));
}

QString wordListOf(const QString& codeText)
{
    return wordList(hashOfText(codeText));
}

QJsonObject mappingBody(const QString& codeText, const QString& osName, const QString& utcTimestamp,
                        const QProcessEnvironment& environment)
{
    const QUuid uuid = QUuid::fromString(codeText);
    const quint32 h = hash(uuid);
    QJsonObject body;
    body.insert(QStringLiteral("client_version"), QLatin1String(AppInfo::version));
    body.insert(QStringLiteral("os"), osName);
    // The code is sent in QUuid's own form, lower-case without braces, even when the stored text
    // is braced or upper-case.
    body.insert(QStringLiteral("system_test_code"), uuid.toString(QUuid::WithoutBraces));
    body.insert(QStringLiteral("system_test_code_hash"), hashText(h));
    body.insert(QStringLiteral("system_test_code_hash_word_list"), wordList(h));
    body.insert(QStringLiteral("timestamp"), utcTimestamp);
    static const char* const optional[][2] = {{"VIREDUDO_HOST", "host"},
                                              {"VIREDUDO_SITE", "j_site"},
                                              {"VIREDUDO_SERVICE", "j_service"},
                                              {"VIREDUDO_PROVIDER", "j_provider"}};
    for (const auto& pair : optional) {
        const QString variable = QLatin1String(pair[0]);
        // A variable that is set but empty still adds its key, with an empty value.
        if (environment.contains(variable))
            body.insert(QLatin1String(pair[1]), environment.value(variable));
    }
    return body;
}

} // namespace SystemCode
