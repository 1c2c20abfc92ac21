#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// Results the cloud has not taken yet, kept on disk so that neither a failed post nor a restart
// loses them. One JSON file per entry ({"result_type", "stored_at", "body"}), written atomically;
// file names begin with the storage time, so the directory listing is the sending order.
// Bounded in count, size and age; whatever the bounds drop is logged with its count and reason.
class Outbox
{
public:
    static constexpr int maxEntries = 1000;
    static constexpr qint64 maxBytes = 10 * 1024 * 1024;
    static constexpr qint64 maxAgeMs = qint64(7) * 24 * 3600 * 1000;

    struct Entry
    {
        QString name; // file name, the entry's identity
        QString resultType;
        QDateTime storedAt; // UTC
        QByteArray body;    // exactly what was to be posted
    };

    // The agent's data folder + "/outbox".
    static QString defaultDirectory();

    explicit Outbox(const QString& directory);

    QString directory() const { return dir; }

    // Reads the directory: entries left by an earlier run are kept, those past the bounds dropped,
    // unreadable ones set aside (renamed *.unreadable).
    void load();
    // Stores one result; false (logged) when it could not be written.
    bool add(const QString& resultType, const QByteArray& body);
    // Up to count entries, oldest first, read from disk; unreadable ones are set aside and skipped.
    QList<Entry> oldest(int count);
    // Removes a sent or refused entry.
    void remove(const QString& name);

    int size() const { return index.size(); }
    bool isEmpty() const { return index.isEmpty(); }
    qint64 bytes() const { return totalBytes; }

private:
    struct Item
    {
        QString name;
        qint64 storedAtMs;
        qint64 bytes;
    };

    bool read(const QString& name, Entry* entry, QString* error) const;
    void setAside(const QString& name, const QString& reason);
    // Drops what is too old, then the oldest beyond the count and size limits.
    void enforceBounds();
    void dropped(int count, const QString& reason) const;
    void removeFile(const QString& name);

    QString dir;
    QList<Item> index; // sorted by name, oldest first
    qint64 totalBytes = 0;
    qint64 lastMs = 0;
    quint32 sequence = 0;
};
