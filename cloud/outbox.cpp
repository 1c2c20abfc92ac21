/*
 * Keeps unsent results as one JSON file each in a folder, so they survive restarts until sent and
 * removed. Each file holds the result type, the storage time and the body; its name starts with a
 * zero-padded millisecond stamp, so name order is storage order and the in-memory index, built by
 * load and extended by add, stays oldest first. oldest reads from the front of that index for
 * sending, and remove deletes an entry once done. enforceBounds runs in load, add and oldest and
 * drops entries by age, count and total size, oldest first; files that fail to parse are set aside
 * rather than blocking the rest.
 */
#include "cloud/outbox.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace {
const QRegularExpression& entryName()
{
    // A name such as 001700000000000-00000042-0a1b2c3d.json: millisecond stamp padded to 15
    // digits, sequence to 8, random number to 8 hex digits; nothing else in the folder is an
    // entry.
    static const QRegularExpression re(QStringLiteral("^\\d{15}-\\d{8}-[0-9a-f]{8}\\.json$"));
    return re;
}

// A result type becomes a path segment of the ingester URL: nothing from disk may reach beyond it.
const QRegularExpression& resultTypeName()
{
    // Letters, digits, underscore and dash only, so no slash, dot or percent sign can change the
    // URL path.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return re;
}

const QLatin1String unreadableSuffix(".unreadable");
} // namespace

QString Outbox::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/outbox");
}

Outbox::Outbox(const QString& directory) : dir(directory)
{
}

void Outbox::load()
{
    index.clear();
    totalBytes = 0;
    QDir d(dir);
    if (!d.exists())
        return;

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Sorted by name, so the index is built oldest first.
    const QFileInfoList files = d.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& file : files) {
        const QString name = file.fileName();
        // The order of tests matters: a set-aside file such as x.json.unreadable would also pass
        // the two-part test below, and is kept until it ages out rather than deleted at once.
        if (entryName().match(name).hasMatch()) {
            Entry entry;
            QString error;
            // Each entry is parsed now, so a broken file is set aside here instead of surfacing at
            // send time.
            if (!read(name, &entry, &error)) {
                setAside(name, error);
                continue;
            }
            // The index keeps the stored_at time for the age bound and the file size for the size
            // bound.
            index.append({name, entry.storedAt.toMSecsSinceEpoch(), file.size()});
            totalBytes += file.size();
        } else if (name.endsWith(unreadableSuffix)) {
            // Kept for a look by hand, but not for ever.
            if (file.lastModified().toMSecsSinceEpoch() < now - maxAgeMs)
                QFile::remove(file.filePath());
        } else if (entryName().match(name.section(QLatin1Char('.'), 0, 1)).hasMatch()) {
            // The temporary file of a write that was cut off; its entry never existed.
            QFile::remove(file.filePath());
        }
    }
    // The next stamp starts one past the newest stored one, e.g. 001700000000000 gives at least
    // 1700000000001, so new names sort after old ones even if the clock is behind.
    if (!index.isEmpty())
        lastMs = std::max(lastMs, index.last().name.left(15).toLongLong() + 1);
    // Entries that aged or overflowed while the program was not running are dropped here.
    enforceBounds();
    if (!index.isEmpty())
        qInfo().noquote()
            << QStringLiteral("Outbox: %1 unsent result(s) from an earlier run.").arg(index.size());
}

bool Outbox::add(const QString& resultType, const QByteArray& body)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Names must sort in the order of storage even if the clock steps back.
    lastMs = std::max(lastMs, now.toMSecsSinceEpoch());
    // The modulo keeps the sequence to 8 digits; the random 32-bit value fills at most 8 hex
    // digits.
    const QString name = QStringLiteral("%1-%2-%3.json")
                             .arg(lastMs, 15, 10, QLatin1Char('0'))
                             .arg(++sequence % 100000000u, 8, 10, QLatin1Char('0'))
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));

    // The body is stored as a UTF-8 string, which read turns back into bytes.
    const QJsonObject object{{QStringLiteral("result_type"), resultType},
                             {QStringLiteral("stored_at"), now.toString(Qt::ISODateWithMs)},
                             {QStringLiteral("body"), QString::fromUtf8(body)}};
    const QByteArray data = QJsonDocument(object).toJson(QJsonDocument::Compact);

    QString error;
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("cannot create the folder");
    } else {
        // QSaveFile writes to a temporary file and renames it on commit, so a cut-off write leaves
        // no half entry under the real name.
        QSaveFile file(dir + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
            error = file.errorString();
    }
    // On failure the index is untouched and the caller learns of it by false; the result is kept
    // nowhere.
    if (!error.isEmpty()) {
        qWarning().noquote() << QStringLiteral("Outbox: cannot store a %1 result in %2, it is lost: %3")
                                    .arg(resultType, dir, error);
        return false;
    }
    // Indexed with the real time, not lastMs, so the age bound follows when it was stored.
    index.append({name, now.toMSecsSinceEpoch(), data.size()});
    totalBytes += data.size();
    enforceBounds();
    return true;
}

QList<Outbox::Entry> Outbox::oldest(int count)
{
    // Bounds first, so nothing past its age or over the limits is handed out.
    enforceBounds();
    QList<Entry> entries;
    int i = 0;
    while (entries.size() < count && i < index.size()) {
        Entry entry;
        QString error;
        const QString name = index.at(i).name;
        if (read(name, &entry, &error)) {
            entries.append(entry);
            // On failure setAside erases the name from the index, so the next entry moves into
            // slot i.
            ++i;
        } else {
            setAside(name, error); // leaves the index, so i stays
        }
    }
    return entries;
}

void Outbox::remove(const QString& name)
{
    removeFile(name);
}

bool Outbox::read(const QString& name, Entry* entry, QString* error) const
{
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    // Checked before readAll, so an oversized file is never loaded into memory.
    if (file.size() > maxBytes) {
        *error = QStringLiteral("larger than the whole outbox may be");
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!doc.isObject()) {
        *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                              : QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject o = doc.object();
    const QString type = o.value(QLatin1String("result_type")).toString();
    const QDateTime storedAt =
        QDateTime::fromString(o.value(QLatin1String("stored_at")).toString(), Qt::ISODateWithMs);
    const QJsonValue body = o.value(QLatin1String("body"));
    // An empty body is refused just like a missing one.
    if (!resultTypeName().match(type).hasMatch() || !storedAt.isValid() || !body.isString() ||
        body.toString().isEmpty()) {
        *error = QStringLiteral("\"result_type\", \"stored_at\" or \"body\" missing or invalid");
        return false;
    }
    entry->name = name;
    entry->resultType = type;
    // Normalized to UTC whatever offset the text carried.
    entry->storedAt = storedAt.toUTC();
    entry->body = body.toString().toUtf8();
    return true;
}

void Outbox::setAside(const QString& name, const QString& reason)
{
    const QString path = dir + QLatin1Char('/') + name;
    const QString target = path + unreadableSuffix;
    // QFile::rename does not overwrite, so an older set-aside copy of the same name goes first.
    QFile::remove(target);
    if (QFile::rename(path, target)) {
        qWarning().noquote() << QStringLiteral("Outbox: entry %1 is unreadable (%2), set aside as %1%3; "
                                               "the others are still sent.")
                                    .arg(name, reason, unreadableSuffix);
    } else {
        // It must not block the entries behind it.
        QFile::remove(path);
        qWarning().noquote() << QStringLiteral("Outbox: entry %1 is unreadable (%2) and could not be set "
                                               "aside, removed; the others are still sent.")
                                    .arg(name, reason);
    }
    // Dropping it from the index keeps totalBytes in step with the files listed.
    const auto it =
        std::find_if(index.begin(), index.end(), [&name](const Item& i) { return i.name == name; });
    if (it != index.end()) {
        totalBytes -= it->bytes;
        index.erase(it);
    }
}

void Outbox::enforceBounds()
{
    // Age is measured from stored_at, not from the file's modification time.
    const qint64 oldestKept = QDateTime::currentMSecsSinceEpoch() - maxAgeMs;
    QStringList tooOld;
    for (const Item& item : qAsConst(index)) {
        if (item.storedAtMs < oldestKept)
            tooOld.append(item.name);
    }
    for (const QString& name : qAsConst(tooOld))
        removeFile(name);
    // dropped says nothing for a zero count, so each pass warns only when it removed something.
    dropped(tooOld.size(), QStringLiteral("older than 7 days"));

    int surplus = 0;
    // The front of the index is the oldest entry, so surplus and size are cut oldest first;
    // removeFile always erases its item, so both loops end.
    while (index.size() > maxEntries) {
        removeFile(index.first().name);
        ++surplus;
    }
    dropped(surplus, QStringLiteral("more than %1 entries").arg(maxEntries));

    int oversize = 0;
    while (totalBytes > maxBytes && !index.isEmpty()) {
        removeFile(index.first().name);
        ++oversize;
    }
    dropped(oversize, QStringLiteral("more than 10 MB"));
}

void Outbox::dropped(int count, const QString& reason) const
{
    if (count > 0)
        qWarning().noquote()
            << QStringLiteral("Outbox: dropped %1 unsent result(s): %2.").arg(count).arg(reason);
}

void Outbox::removeFile(const QString& name)
{
    QFile file(dir + QLatin1Char('/') + name);
    // A file already gone is no error; the index item is erased even when the removal fails.
    if (file.exists() && !file.remove())
        qWarning().noquote()
            << QStringLiteral("Outbox: cannot remove %1: %2").arg(file.fileName(), file.errorString());
    const auto it =
        std::find_if(index.begin(), index.end(), [&name](const Item& i) { return i.name == name; });
    if (it != index.end()) {
        totalBytes -= it->bytes;
        index.erase(it);
    }
}
