/*
 * Checks that each committed translation catalogue matches what lupdate makes of the sources and
 * that it has no open entries. It copies the catalogue into a temporary directory and runs lupdate
 * over the source directories against that copy. The test fails if any entry is still marked
 * unfinished, vanished or obsolete, or if the updated copy differs by even one byte from the
 * committed file.
 */
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The catalogues hold every user-visible text of the sources, translated, and nothing else.
class TestTranslations : public QObject
{
    Q_OBJECT
private slots:
    void upToDateAndFinished_data();
    void upToDateAndFinished();
};

void TestTranslations::upToDateAndFinished_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("de") << "de";
    QTest::newRow("en") << "en";
}

void TestTranslations::upToDateAndFinished()
{
    QFETCH(QString, language);
    // OVRA_SOURCE_DIR and OVRA_LUPDATE are string macros pasted in at compile time.
    const QString committed = QStringLiteral(OVRA_SOURCE_DIR "/translations/zova_%1.ts").arg(language);
    QFile original(committed);
    QVERIFY2(original.open(QIODevice::ReadOnly), qPrintable(committed));
    const QByteArray before = original.readAll();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("zova_%1.ts").arg(language));
    QVERIFY(QFile::copy(committed, copy));
    // Makes the copy writable by its owner, so that lupdate can rewrite it whatever permissions
    // the copy got.
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);

    QProcess lupdate;
    lupdate.setWorkingDirectory(QStringLiteral(OVRA_SOURCE_DIR));
    // The source directories are relative to the working directory set above. Without location
    // references, moving code around does not change the catalogue.
    lupdate.start(QStringLiteral(OVRA_LUPDATE), {"-locations", "none", "-no-obsolete", "app", "core", "cloud",
                                                 "nettests", "icmp", "platform", "ui", "-ts", copy});
    QVERIFY2(lupdate.waitForFinished(120000), "lupdate did not finish");
    QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0,
             lupdate.readAllStandardError().constData());

    QFile updated(copy);
    QVERIFY(updated.open(QIODevice::ReadOnly));
    const QByteArray after = updated.readAll();
    const QString text = QString::fromUtf8(after);
    // Each match is one source text followed by a translation of an open type; the tempered dot
    // keeps a match inside one source element, and DotMatchesEverythingOption lets it span
    // multi-line texts.
    const auto unfinished =
        QRegularExpression(QStringLiteral("<source>((?:(?!</source>).)*)</source>\\s*"
                                          "<translation type=\"(unfinished|vanished|obsolete)\""),
                           QRegularExpression::DotMatchesEverythingOption)
            .globalMatch(text);
    QStringList open;
    for (auto it = unfinished; it.hasNext();) {
        const auto m = it.next();
        // The failure message lists each entry as "type: source text".
        open << m.captured(2) + QStringLiteral(": ") + m.captured(1);
    }
    QVERIFY2(open.isEmpty(), qPrintable(QStringLiteral("run lupdate (see README) and translate: ") +
                                        open.join(QStringLiteral("; "))));
    // Because the comparison is byte for byte, added or dropped texts and any difference in layout
    // fail alike.
    QVERIFY2(after == before,
             "the catalogue differs from what lupdate makes of the sources; run lupdate (see README)");
}

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
