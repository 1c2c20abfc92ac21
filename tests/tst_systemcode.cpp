/*
 * Checks how a system test code, a UUID string, becomes a 32-bit hash shown as two groups of four
 * upper-case hex digits and a list of four words. It also checks that the code is created once and
 * kept in settings, and which keys the JSON mapping body carries. The hash cases feed hashAndWords
 * through data rows, and wordTables pins the byte-to-word tables that the word list is built from.
 * Text that is not a UUID is handled as the all-zero UUID, both in the hash and in the body.
 */
#include "cloud/pgpwords.h"
#include "cloud/systemcode.h"

#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Hash text, passphrase, stored code and mapping body of the system test code.
class TestSystemCode : public QObject
{
    Q_OBJECT
private slots:
    void hashAndWords_data();
    void hashAndWords();
    void wordTables_data();
    void wordTables();
    void hashTextKeepsLeadingZeros();
    void codeCreatedOnceAndKept();
    void mappingBody_data();
    void mappingBody();
};

// Each row gives a code, the hash text it must yield and its word list. The four hash bytes, high
// byte first, alternate between the even and odd tables, so 0xFFFFFFFF gives Zulu Yucatán twice.
// The groups combine by xor: groups 1, 2 and 3 give 0x00000001 ^ 0x00000002 ^ 0x00030000 =
// 0x00030003.
void TestSystemCode::hashAndWords_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("hashText");
    QTest::addColumn<QString>("words");

    QTest::newRow("null uuid") << "00000000-0000-0000-0000-000000000000"
                               << "0000-0000"
                               << "aardvark adroitness aardvark adroitness";
    // Text that does not parse and the empty string both hash exactly like the null UUID.
    QTest::newRow("not a uuid hashes as null") << "not-a-code"
                                               << "0000-0000"
                                               << "aardvark adroitness aardvark adroitness";
    QTest::newRow("empty text") << ""
                                << "0000-0000"
                                << "aardvark adroitness aardvark adroitness";
    // d1 alone carries the hash: every byte 255.
    QTest::newRow("all bytes 255") << "ffffffff-0000-0000-0000-000000000000"
                                   << "FFFF-FFFF" << QString::fromUtf8("Zulu Yucatán Zulu Yucatán");
    // d2 lands in the low half, d3 shifted into the high half: 0x00010001 ^ ...
    QTest::newRow("groups xor together") << "00000001-0002-0003-0000-000000000000"
                                         << "0003-0003"
                                         << "aardvark aggregate aardvark aggregate";
    // The two halves of the last eight bytes cancel each other.
    QTest::newRow("tail halves cancel") << "00000000-0000-0000-0102-030401020304"
                                        << "0000-0000"
                                        << "aardvark adroitness aardvark adroitness";
    // Surrounding braces are accepted and give the same hash as the bare form.
    QTest::newRow("braces accepted") << "{ffffffff-0000-0000-0000-000000000000}"
                                     << "FFFF-FFFF" << QString::fromUtf8("Zulu Yucatán Zulu Yucatán");
    // Every group and both tail halves differ: reading any of them in the wrong byte order, or
    // xoring the halves the wrong way round, changes the hash.
    QTest::newRow("every group in play") << "9b2c7e1a-58d4-4c3f-a1e7-6d0b5f8e2c94"
                                         << "297A-6751"
                                         << "breakup infancy freedom enchanting";
    // Only the first group is set, so the hash reads back as that group's own digits, 1234-5678,
    // and the words show the byte order.
    QTest::newRow("mixed bytes") << "12345678-0000-0000-0000-000000000000"
                                 << "1234-5678"
                                 << "atlas confidence egghead indigo";
}

// Both functions take the raw code text, so each row checks that parsing, hashing and word lookup
// agree on the same input.
void TestSystemCode::hashAndWords()
{
    QFETCH(QString, code);
    QFETCH(QString, hashText);
    QFETCH(QString, words);
    QCOMPARE(SystemCode::hashTextOf(code), hashText);
    QCOMPARE(SystemCode::wordListOf(code), words);
}

// Pins single entries of the two byte-indexed word tables, including capitalised words. The
// non-ASCII word is written as escaped UTF-8 bytes, so the source file's encoding cannot change
// it.
void TestSystemCode::wordTables_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<QString>("even");
    QTest::addColumn<QString>("odd");
    QTest::newRow("0") << 0 << "aardvark"
                       << "adroitness";
    QTest::newRow("1") << 1 << "absurd"
                       << "adviser";
    QTest::newRow("capitalised") << 0x11 << "Athens"
                                 << "Babylon";
    QTest::newRow("253") << 253 << "willow"
                         << "Wyoming";
    QTest::newRow("255") << 255 << "Zulu" << QString::fromUtf8("Yucat\xc3\xa1n");
}

void TestSystemCode::wordTables()
{
    QFETCH(int, byte);
    QFETCH(QString, even);
    QFETCH(QString, odd);
    QCOMPARE(PgpWords::evenWord(quint8(byte)), even);
    QCOMPARE(PgpWords::oddWord(quint8(byte)), odd);
}

// Hash text must always be eight upper-case hex digits in two groups, so small values are
// zero-padded: 0xabc becomes 0000-0ABC.
void TestSystemCode::hashTextKeepsLeadingZeros()
{
    const QRegularExpression form(QStringLiteral("^[0-9A-F]{4}-[0-9A-F]{4}$"));
    // The samples cover zero, values that need padding in either group, and both ends of the
    // 32-bit range.
    const quint32 samples[] = {0u, 1u, 0xabcu, 0x0fffffffu, 0x10000000u, 0xffffffffu};
    for (quint32 h : samples) {
        const QString text = SystemCode::hashText(h);
        QVERIFY2(form.match(text).hasMatch(), qPrintable(text));
    }
    QCOMPARE(SystemCode::hashText(0xabc), QStringLiteral("0000-0ABC"));
    // Fifty freshly created codes check the same form on random UUIDs, and that each one yields
    // exactly four words.
    for (int i = 0; i < 50; ++i) {
        const QString code = SystemCode::createCode();
        const QString text = SystemCode::hashTextOf(code);
        QVERIFY2(form.match(text).hasMatch(), qPrintable(code + " -> " + text));
        QCOMPARE(SystemCode::wordListOf(code).split(QLatin1Char(' ')).size(), 4);
    }
}

// The settings live in a file inside a temporary directory, so the user's real settings are never
// touched.
void TestSystemCode::codeCreatedOnceAndKept()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("settings.conf"));
    QString first;
    {
        // Each block opens its own QSettings on the same file and drops it at the closing brace,
        // so later blocks see the stored value through a fresh object.
        QSettings settings(file, QSettings::IniFormat);
        QVERIFY(!settings.contains(QStringLiteral("system_test_code")));
        // On a file without the key, ensureStored creates a code, writes it under system_test_code
        // and returns it.
        first = SystemCode::ensureStored(settings);
        QCOMPARE(settings.value(QStringLiteral("system_test_code")).toString(), first);
    }
    // A stored code is the 36-character lower-case UUID form without braces, and it must parse
    // back to a non-null UUID.
    QCOMPARE(first.size(), 36);
    QVERIFY2(!first.contains(QLatin1Char('{')) && !first.contains(QLatin1Char('}')), qPrintable(first));
    QCOMPARE(first, first.toLower());
    QVERIFY2(!QUuid::fromString(first).isNull(), qPrintable(first));
    {
        QSettings settings(file, QSettings::IniFormat);
        // A second call returns the stored code instead of making a new one.
        QCOMPARE(SystemCode::ensureStored(settings), first);
    }
    {
        // A malformed stored code is not repaired.
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("system_test_code"), QStringLiteral("hand-edited"));
        QCOMPARE(SystemCode::ensureStored(settings), QStringLiteral("hand-edited"));
    }
}

// Each row lists the environment variables that are set and the keys the body must then have. Six
// keys are present whatever the environment holds.
void TestSystemCode::mappingBody_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QStringList>("expectedKeys");
    const QStringList always{"client_version",
                             "os",
                             "system_test_code",
                             "system_test_code_hash",
                             "system_test_code_hash_word_list",
                             "timestamp"};
    QTest::newRow("none") << QStringList() << always;
    QTest::newRow("host only") << QStringList{"VIREDUDO_HOST"} << always + QStringList{"host"};
    QTest::newRow("all four") << QStringList{"VIREDUDO_HOST", "VIREDUDO_SITE", "VIREDUDO_SERVICE",
                                             "VIREDUDO_PROVIDER"}
                              << always + QStringList{"host", "j_site", "j_service", "j_provider"};
}

// The host variable is set to an empty value and every other one to its own name in lower case, so
// the provider variable becomes viredudo_provider. UNRELATED is always set and must not appear in
// the body.
void TestSystemCode::mappingBody()
{
    QFETCH(QStringList, variables);
    QFETCH(QStringList, expectedKeys);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("UNRELATED"), QStringLiteral("x"));
    for (const QString& variable : qAsConst(variables))
        environment.insert(variable,
                           variable == QLatin1String("VIREDUDO_HOST") ? QString() : variable.toLower());

    const QString code = QStringLiteral("ffffffff-0000-0000-0000-000000000000");
    const QJsonObject body = SystemCode::mappingBody(code, QStringLiteral("Debian GNU/Linux 12"),
                                                     QStringLiteral("2026-01-02T03:04:05Z"), environment);
    QStringList keys = body.keys();
    keys.sort();
    expectedKeys.sort();
    // Both lists are sorted, so only the set of keys is compared, not their order.
    QCOMPARE(keys, expectedKeys);
    // Every value, client_version included, must be a JSON string.
    for (const QString& key : keys)
        QVERIFY2(body.value(key).isString(), qPrintable(key));
    QCOMPARE(body.value("client_version").toString(), QStringLiteral("2.7.3"));
    QCOMPARE(body.value("system_test_code").toString(), code);
    QCOMPARE(body.value("system_test_code_hash").toString(), QStringLiteral("FFFF-FFFF"));
    QCOMPARE(body.value("system_test_code_hash_word_list").toString(),
             QString::fromUtf8("Zulu Yucatán Zulu Yucatán"));
    if (variables.contains("VIREDUDO_HOST"))
        QCOMPARE(body.value("host").toString(), QString()); // empty value still sent
    if (variables.contains("VIREDUDO_PROVIDER"))
        QCOMPARE(body.value("j_provider").toString(), QStringLiteral("viredudo_provider"));

    // A malformed stored code is sent as the all-zero UUID.
    const QJsonObject malformed =
        SystemCode::mappingBody(QStringLiteral("bogus"), QString(), QString(), environment);
    // With empty os and timestamp arguments, the malformed code is still replaced by the zero UUID
    // together with its matching hash.
    QCOMPARE(malformed.value("system_test_code").toString(),
             QStringLiteral("00000000-0000-0000-0000-000000000000"));
    QCOMPARE(malformed.value("system_test_code_hash").toString(), QStringLiteral("0000-0000"));
}

// Runs the suite with a core application only, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestSystemCode)
#include "tst_systemcode.moc"
