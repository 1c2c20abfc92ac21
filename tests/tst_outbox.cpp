// The outbox on disk: order, survival across a new instance (a restart), the count, size and age
// bounds with their log lines, and entries that cannot be read.

#include "cloud/outbox.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Builds a result body as indented JSON whose test_code ends in n zero-padded to twelve digits, so
// each n gives a distinct, repeatable body: n = 7 ends in "000000000007". Tests can then compare
// stored bytes against a fresh call with the same arguments.
QByteArray resultBody(int n, int padding = 0)
{
    QJsonObject o{
        {"test_code", QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'))},
        {"timestamp", "2026-12-13T03:00:00Z"},
        {"n", n}};
    // sizeBound passes 1,000,000 here to make each entry about 1 MB; with the default of zero the
    // padding key is left out entirely.
    if (padding > 0)
        o.insert("padding", QString(padding, QLatin1Char('x')));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// Reads back the "n" field so a test can tell which result an entry holds; a body that does not
// parse as a JSON object yields 0, the same as n = 0.
int numberOf(const Outbox::Entry& e)
{
    return QJsonDocument::fromJson(e.body).object().value("n").toInt();
}

// Lists only *.json files, sorted by name, so files renamed to .unreadable and leftover partial
// writes are not counted; corruptEntry relies on this name order matching add order when it picks
// the second file.
QStringList entryFiles(const QString& dir)
{
    return QDir(dir).entryList({"*.json"}, QDir::Files, QDir::Name);
}
} // namespace

class TestOutbox : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void keepsOrderAndBytesAcrossRestart();
    void removeIsPersistent();
    void countBound();
    void sizeBound();
    void ageBound();
    void corruptEntry_data();
    void corruptEntry();
    void unwritableFolder();
    void interruptedWriteCleanedUp();

private:
    // Recreated in init for every test function, so each test starts with nothing on disk; dir
    // names an "outbox" subfolder that does not exist yet, which the Outbox has to create, or
    // which unwritableFolder can block with a plain file.
    QScopedPointer<QTemporaryDir> tmp;
    QString dir;
};

void TestOutbox::init()
{
    // Resetting the pointer deletes the previous test's temporary directory and everything in it
    // before the new one is made.
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
    dir = tmp->filePath("outbox");
}

void TestOutbox::keepsOrderAndBytesAcrossRestart()
{
    // "tcp" appears twice to show that entries of the same type are kept as separate entries and
    // stay in add order.
    const QStringList types{"udpping", "tcp", "dns", "tcp", "traceroute"};
    {
        // The inner scope destroys this first Outbox before a second instance reads the same
        // folder, as happens after a restart.
        Outbox box(dir);
        box.load();
        QVERIFY(box.isEmpty());
        for (int i = 0; i < types.size(); ++i)
            QVERIFY(box.add(types.at(i), resultBody(i)));
        QCOMPARE(box.size(), types.size());
    }
    Outbox again(dir);
    // The expected message must be registered before load() logs it; the count 5 is types.size().
    QTest::ignoreMessage(QtInfoMsg, "Outbox: 5 unsent result(s) from an earlier run.");
    again.load();
    QCOMPARE(again.size(), types.size());
    // Asking for 100 when only 5 exist is expected to return all 5, oldest first.
    const QList<Outbox::Entry> entries = again.oldest(100);
    QCOMPARE(entries.size(), types.size());
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(entries.at(i).resultType, types.at(i));
        QCOMPARE(entries.at(i).body, resultBody(i)); // byte for byte
        QVERIFY(entries.at(i).storedAt.isValid());
        QCOMPARE(entries.at(i).storedAt.timeSpec(), Qt::UTC);
    }
    // oldest(2) returns the first two in add order, so its second element is the result with n =
    // 1.
    QCOMPARE(again.oldest(2).size(), 2);
    QCOMPARE(numberOf(again.oldest(2).at(1)), 1);

    // Entries added after a restart go after the old ones.
    QVERIFY(again.add("tcp", resultBody(99)));
    QCOMPARE(numberOf(again.oldest(100).last()), 99);
    QCOMPARE(entryFiles(dir).size(), types.size() + 1);
    // bytes() must equal the total size of the .json files on disk, summed by this lambda, which
    // is called in place.
    QCOMPARE(again.bytes(), [this]() {
        qint64 total = 0;
        for (const QFileInfo& f : QDir(dir).entryInfoList({"*.json"}, QDir::Files))
            total += f.size();
        return total;
    }());
}

void TestOutbox::removeIsPersistent()
{
    Outbox box(dir);
    box.load();
    for (int i = 0; i < 3; ++i)
        QVERIFY(box.add("tcp", resultBody(i)));
    // Entries are removed by name; removing the oldest (n = 0) must also delete its file, because
    // the second instance then finds only 1 and 2.
    box.remove(box.oldest(1).first().name);
    QCOMPARE(box.size(), 2);

    Outbox again(dir);
    QTest::ignoreMessage(QtInfoMsg, "Outbox: 2 unsent result(s) from an earlier run.");
    again.load();
    const QList<Outbox::Entry> left = again.oldest(10);
    QCOMPARE(left.size(), 2);
    QCOMPARE(numberOf(left.at(0)), 1);
    QCOMPARE(numberOf(left.at(1)), 2);
}

void TestOutbox::countBound()
{
    Outbox box(dir);
    box.load();
    // Filling exactly maxEntries does not exceed the bound, so nothing is logged and the oldest is
    // still n = 0.
    for (int i = 0; i < Outbox::maxEntries; ++i)
        QVERIFY(box.add("tcp", resultBody(i)));
    QCOMPARE(box.size(), Outbox::maxEntries);
    QCOMPARE(numberOf(box.oldest(1).first()), 0);

    // The logged text names 1000 entries, so this test expects Outbox::maxEntries to be 1000.
    QTest::ignoreMessage(QtWarningMsg, "Outbox: dropped 1 unsent result(s): more than 1000 entries.");
    // The add still succeeds: the new entry is kept and the oldest (n = 0) is dropped, leaving 1
    // to 1000 in memory and the same count of files.
    QVERIFY(box.add("tcp", resultBody(Outbox::maxEntries)));
    QCOMPARE(box.size(), Outbox::maxEntries);
    const QList<Outbox::Entry> all = box.oldest(Outbox::maxEntries);
    QCOMPARE(numberOf(all.first()), 1);
    QCOMPARE(numberOf(all.last()), Outbox::maxEntries);
    QCOMPARE(entryFiles(dir).size(), Outbox::maxEntries);
}

void TestOutbox::sizeBound()
{
    // Eleven entries of about 1 MB: the oldest must go to stay within 10 MiB.
    Outbox box(dir);
    box.load();
    for (int i = 0; i < 9; ++i)
        QVERIFY(box.add("bandwidth", resultBody(i, 1000 * 1000)));
    QCOMPARE(box.size(), 9);
    // The tenth entry, about 10,000,000 bytes in all, is still within the bound and logs nothing;
    // the eleventh passes it, so exactly one entry, the oldest, is dropped.
    QVERIFY(box.add("bandwidth", resultBody(9, 1000 * 1000)));
    QTest::ignoreMessage(QtWarningMsg, "Outbox: dropped 1 unsent result(s): more than 10 MB.");
    QVERIFY(box.add("bandwidth", resultBody(10, 1000 * 1000)));
    // On failure the message shows the actual byte count.
    QVERIFY2(box.bytes() <= Outbox::maxBytes, qPrintable(QString::number(box.bytes())));
    QCOMPARE(box.size(), 10);
    QCOMPARE(numberOf(box.oldest(1).first()), 1);
    QCOMPARE(entryFiles(dir).size(), 10);

    // A fresh instance sees 10 entries, so the drop happened on disk and not only in memory.
    Outbox again(dir);
    QTest::ignoreMessage(QtInfoMsg, "Outbox: 10 unsent result(s) from an earlier run.");
    again.load();
    QCOMPARE(again.size(), 10);
}

void TestOutbox::ageBound()
{
    // The folder is created by hand because the files are written before any Outbox exists.
    QVERIFY(QDir().mkpath(dir));
    // Written as an earlier run would have: eight and six days old.
    const auto write = [this](qint64 ageMs, int n) {
        // The name starts with the storing time in milliseconds since the epoch, zero-padded to 15
        // digits, then n padded to 8; with fixed widths, sorting by name is the same as sorting by
        // time.
        const QDateTime at = QDateTime::currentDateTimeUtc().addMSecs(-ageMs);
        const QString name = QStringLiteral("%1-%2-0000abcd.json")
                                 .arg(at.toMSecsSinceEpoch(), 15, 10, QLatin1Char('0'))
                                 .arg(n, 8, 10, QLatin1Char('0'));
        QFile f(dir + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // An entry file holds result_type, stored_at as ISO text with milliseconds, and body as a
        // string that contains the result JSON.
        f.write(QJsonDocument(QJsonObject{{"result_type", "dns"},
                                          {"stored_at", at.toString(Qt::ISODateWithMs)},
                                          {"body", QString::fromUtf8(resultBody(n))}})
                    .toJson());
    };
    // One day is 86,400,000 ms; at 8 days old entry 1 is past the 7-day bound and is dropped on
    // load, while entry 2 at 6 days is kept.
    const qint64 day = 24 * 3600 * 1000;
    write(8 * day, 1);
    write(6 * day, 2);
    Outbox box(dir);
    QTest::ignoreMessage(QtWarningMsg, "Outbox: dropped 1 unsent result(s): older than 7 days.");
    QTest::ignoreMessage(QtInfoMsg, "Outbox: 1 unsent result(s) from an earlier run.");
    box.load();
    QCOMPARE(box.size(), 1);
    QCOMPARE(numberOf(box.oldest(1).first()), 2);
    QCOMPARE(entryFiles(dir).size(), 1);
}

void TestOutbox::corruptEntry_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("beforeLoad");

    // Truncated JSON is tried both when load() reads it and when it is read later for sending; the
    // "../" type is expected to be refused because it would leave the result path in the URL.
    QTest::newRow("truncated, found at start") << QByteArray("{\"result_type\": \"tcp\", \"bo") << true;
    QTest::newRow("truncated, found when sending") << QByteArray("{\"result_type\": \"tcp\", \"bo") << false;
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("type escapes the URL")
        << QByteArray("{\"result_type\": \"../v2/health\", \"stored_at\": \"2026-12-13T03:00:00.000Z\", "
                      "\"body\": \"{}\"}")
        << false;
    QTest::newRow("body missing")
        << QByteArray("{\"result_type\": \"tcp\", \"stored_at\": \"2026-12-13T03:00:00.000Z\"}") << true;
}

void TestOutbox::corruptEntry()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, beforeLoad);

    Outbox box(dir);
    box.load();
    for (int i = 0; i < 3; ++i)
        QVERIFY(box.add("tcp", resultBody(i)));
    // The second file by name holds the result with n = 1.
    const QString broken = entryFiles(dir).at(1);
    const auto corrupt = [&]() {
        QFile f(dir + "/" + broken);
        // Truncate discards the old content before the new bytes are written, so nothing valid
        // remains in the file.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    };
    // The pattern requires the entry's name twice, as the unreadable entry and again with
    // ".unreadable" added; escape() makes the dots in the name match literally.
    const QRegularExpression warning(
        QStringLiteral("^Outbox: entry %1 is unreadable .*set aside as %1\\.unreadable")
            .arg(QRegularExpression::escape(broken)));

    Outbox again(dir);
    if (beforeLoad) {
        corrupt();
        QTest::ignoreMessage(QtWarningMsg, warning);
        QTest::ignoreMessage(QtInfoMsg, "Outbox: 2 unsent result(s) from an earlier run.");
        again.load();
        QCOMPARE(again.size(), 2);
    } else {
        QTest::ignoreMessage(QtInfoMsg, "Outbox: 3 unsent result(s) from an earlier run.");
        again.load();
        QCOMPARE(again.size(), 3);
        // Here load() has already accepted all three entries, so the warning is expected only when
        // oldest() reads the damaged file.
        corrupt();
        QTest::ignoreMessage(QtWarningMsg, warning);
    }
    // Both paths end the same way: the broken entry is renamed aside and left out, so 0 and 2
    // remain.
    const QList<Outbox::Entry> entries = again.oldest(10);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(numberOf(entries.at(0)), 0);
    QCOMPARE(numberOf(entries.at(1)), 2);
    QCOMPARE(again.size(), 2);
    QVERIFY(QFile::exists(dir + "/" + broken + ".unreadable"));
    QVERIFY(!QFile::exists(dir + "/" + broken));
}

void TestOutbox::unwritableFolder()
{
    // A file where the folder should be.
    QFile blocker(dir);
    // A plain file at the folder's path stops the Outbox from creating its folder; load() goes
    // ahead, but add must fail, log the loss and keep nothing.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Outbox box(dir);
    box.load();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^Outbox: cannot store a tcp result in .*, it is lost")));
    QVERIFY(!box.add("tcp", resultBody(1)));
    QVERIFY(box.isEmpty());
}

void TestOutbox::interruptedWriteCleanedUp()
{
    Outbox box(dir);
    box.load();
    QVERIFY(box.add("tcp", resultBody(1)));
    // A file named like an entry with an extra suffix, holding a cut-off write; it does not end in
    // .json, so entryFiles ignores it, and the second instance's load() is expected to delete it
    // and count only the real entry.
    const QString left = dir + "/" + entryFiles(dir).first() + ".Ab12Cd";
    QFile f(left);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{\"result_ty");
    f.close();

    Outbox again(dir);
    QTest::ignoreMessage(QtInfoMsg, "Outbox: 1 unsent result(s) from an earlier run.");
    again.load();
    QCOMPARE(again.size(), 1);
    QVERIFY(!QFile::exists(left));
}

QTEST_GUILESS_MAIN(TestOutbox)
#include "tst_outbox.moc"
