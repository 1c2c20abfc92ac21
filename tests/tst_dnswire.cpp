// The DNS messages the DNS test writes and reads itself, pinned byte by byte, and where the
// machine's name servers are read from (fixture directories standing in for the system's files).
#include "nettests/dnsquery.h"
#include "platform/nameservers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Spaces are removed before decoding, so byte groups can be written apart for reading. "12 34" and
// "1234" both become the same two bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Question section of "www.lab.example" type A, class IN.
const char* const wwwQuestion = "03 777777 03 6c6162 07 6578616d706c65 00 0001 0001";
} // namespace

// Each slot checks one side of the DNS code: the bytes buildQuery writes, what parseReply accepts
// and extracts, or which servers NameServers::fromResolverFiles reads from a fixture tree. Each
// _data slot supplies the rows for the slot of the same name.
class TestDnsWire : public QObject
{
    Q_OBJECT
private slots:
    void queryLayout();
    void unusableNames_data();
    void unusableNames();
    void addressReply();
    void serviceReplyWithCompressedTarget();
    void malformedReplies_data();
    void malformedReplies();
    void serversFromSystemFiles_data();
    void serversFromSystemFiles();
};

void TestDnsWire::queryLayout()
{
    // Identifier, flags with only "recursion desired", one question; no other sections.
    QCOMPARE(DnsWire::buildQuery(0x1234, QStringLiteral("www.lab.example"), DnsWire::A),
             hex("1234 0100 0001 0000 0000 0000") + hex(wwwQuestion));
    // A final dot names the same name.
    QCOMPARE(DnsWire::buildQuery(0x1234, QStringLiteral("www.lab.example."), DnsWire::A),
             hex("1234 0100 0001 0000 0000 0000") + hex(wwwQuestion));
    // In an SRV query the underscore labels are encoded like any other label, a length byte and
    // then the bytes. Type 0021 is the standard SRV type, 33.
    QCOMPARE(
        DnsWire::buildQuery(0xbeef, QStringLiteral("_sip._udp.lab.example"), DnsWire::SRV),
        hex("beef 0100 0001 0000 0000 0000 045f736970 045f756470 036c6162 076578616d706c65 00 0021 0001"));
}

// Every row is a name buildQuery must refuse. A label of 64 bytes is one over the 63-byte label
// limit. The last row is four 62-character labels each followed by a dot (4 × 63 = 252 characters)
// plus "ab", giving 254 characters.
void TestDnsWire::unusableNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("empty label") << QStringLiteral("www..example");
    QTest::newRow("label of 64") << QString(64, QLatin1Char('a')) + QStringLiteral(".example");
    QTest::newRow("name of 254") << (QString(62, QLatin1Char('a')) + QLatin1Char('.')).repeated(4) + "ab";
}

// An empty result is the only refusal signal this test checks; no error text is expected.
void TestDnsWire::unusableNames()
{
    QFETCH(QString, name);
    QVERIFY(DnsWire::buildQuery(1, name, DnsWire::A).isEmpty());
}

// The flags 8180 mark a response with rcode 0. Each answer begins with c00c, a compression pointer
// to offset 12, where the question name starts right after the 12-byte header. Then come type A,
// class IN, TTL 0000003c (60), length 4 and four address bytes.
void TestDnsWire::addressReply()
{
    // Two A records whose owner names point back at the question.
    const QByteArray reply = hex("1234 8180 0001 0002 0000 0000") + hex(wwwQuestion) +
                             hex("c00c 0001 0001 0000003c 0004 c6120701") +
                             hex("c00c 0001 0001 0000003c 0004 c6120702");
    DnsWire::Reply parsed;
    QVERIFY(DnsWire::parseReply(reply, parsed));
    QCOMPARE(parsed.id, quint16(0x1234));
    QCOMPARE(int(parsed.rcode), 0);
    QCOMPARE(parsed.questionName, QStringLiteral("www.lab.example"));
    QCOMPARE(parsed.questionType, quint16(DnsWire::A));
    QCOMPARE(parsed.addresses, QList<QHostAddress>({QHostAddress("198.18.7.1"), QHostAddress("198.18.7.2")}));

    // "No such name": the code, no records.
    DnsWire::Reply missing;
    // In the flags 8183 the low four bits are 3, which is NXDOMAIN. parseReply still returns true:
    // a well-formed negative answer is a success with rcode set, not a parse failure.
    QVERIFY(DnsWire::parseReply(hex("1234 8183 0001 0000 0000 0000") + hex(wwwQuestion), missing));
    QCOMPARE(int(missing.rcode), int(DnsWire::NxDomain));
    QVERIFY(missing.addresses.isEmpty());
}

// The offsets, counted from the bytes: the 12-byte header ends at 11, 045f736970 fills 12..16 and
// 045f756470 fills 17..21, so 036c6162 starts at 22 (0x16), which is where c016 points. The data
// length 000d is 13: 2+2+2 for priority, weight and port, 5 for "04 73697031" and 2 for the
// pointer.
void TestDnsWire::serviceReplyWithCompressedTarget()
{
    // Target "sip1" followed by a pointer to "lab.example" inside the question (offset 22).
    const QByteArray reply =
        hex("beef 8180 0001 0001 0000 0000 045f736970 045f756470 036c6162 076578616d706c65 00 0021 0001") +
        hex("c00c 0021 0001 0000003c 000d 000a 003c 13c4 04 73697031 c016");
    DnsWire::Reply parsed;
    QVERIFY(DnsWire::parseReply(reply, parsed));
    QCOMPARE(parsed.questionName, QStringLiteral("_sip._udp.lab.example"));
    QCOMPARE(parsed.services.size(), 1);
    QCOMPARE(parsed.services.at(0).target, QStringLiteral("sip1.lab.example"));
    QCOMPARE(parsed.services.at(0).priority, quint16(10));
    QCOMPARE(parsed.services.at(0).weight, quint16(60));
    QCOMPARE(parsed.services.at(0).port, quint16(5060));
}

// parseReply must return false for every row. With the question count 0, the first name sits at
// offset 12 and is c00c, a pointer to itself, so a parser must stop following it. c0ff points to
// offset 255, past the message. Length 0010 promises 16 bytes but only 2 follow. An A record must
// carry exactly 4 bytes, not 5.
void TestDnsWire::malformedReplies_data()
{
    QTest::addColumn<QByteArray>("message");
    const QByteArray header = hex("1234 8180 0001 0001 0000 0000");
    QTest::newRow("shorter than a header") << hex("1234 8180 0001");
    // The flags 0100 lack the response bit, so a well-formed query is rejected as a reply.
    QTest::newRow("a question, not a reply") << hex("1234 0100 0001 0000 0000 0000") + hex(wwwQuestion);
    QTest::newRow("question cut short") << header + hex("03 777777 03 6c61");
    QTest::newRow("pointer to itself")
        << hex("1234 8180 0000 0001 0000 0000 c00c 0001 0001 0000003c 0004 01020304");
    QTest::newRow("pointer past the end")
        << header + hex(wwwQuestion) + hex("c0ff 0001 0001 0000003c 0004 01020304");
    QTest::newRow("record longer than the message")
        << header + hex(wwwQuestion) + hex("c00c 0001 0001 0000003c 0010 0102");
    QTest::newRow("address of 5 bytes")
        << header + hex(wwwQuestion) + hex("c00c 0001 0001 0000003c 0005 0102030405");
}

void TestDnsWire::malformedReplies()
{
    QFETCH(QByteArray, message);
    DnsWire::Reply parsed;
    QVERIFY(!DnsWire::parseReply(message, parsed));
}

void TestDnsWire::serversFromSystemFiles_data()
{
    QTest::addColumn<QByteArray>("resolvConf");   // etc/resolv.conf; absent when null
    QTest::addColumn<QByteArray>("resolvedList"); // run/systemd/resolve/resolv.conf; absent when null
    QTest::addColumn<QStringList>("expected");
    const QByteArray stub = "# managed by systemd-resolved\nnameserver 127.0.0.53\noptions edns0 trust-ad\n";
    const QByteArray links = "nameserver 198.18.0.1\nnameserver 198.18.9.1\nnameserver 2001:db8::53\n";
    QTest::newRow("stub: the servers of every link")
        << stub << links << QStringList{"198.18.0.1", "198.18.9.1", "2001:db8::53"};
    QTest::newRow("both stub listeners") << QByteArray("nameserver 127.0.0.53\nnameserver 127.0.0.54\n")
                                         << links << QStringList{"198.18.0.1", "198.18.9.1", "2001:db8::53"};
    QTest::newRow("stub without its list") << stub << QByteArray() << QStringList{"127.0.0.53"};
    QTest::newRow("stub with an empty list")
        << stub << QByteArray("# no servers\n") << QStringList{"127.0.0.53"};
    QTest::newRow("real servers are used as they are")
        << QByteArray("nameserver 198.18.5.5\nnameserver 127.0.0.53\n") << links
        << QStringList{"198.18.5.5", "127.0.0.53"};
    QTest::newRow("no resolv.conf") << QByteArray() << links
                                    << QStringList{"198.18.0.1", "198.18.9.1", "2001:db8::53"};
    QTest::newRow("nothing at all") << QByteArray() << QByteArray() << QStringList();
}

void TestDnsWire::serversFromSystemFiles()
{
    QFETCH(QByteArray, resolvConf);
    QFETCH(QByteArray, resolvedList);
    QFETCH(QStringList, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Null content counts as success without touching the disk. mkpath creates etc/ or
    // run/systemd/resolve/ first, because opening a QFile does not create directories. Success
    // needs every byte written.
    auto write = [&root](const QString& path, const QByteArray& content) {
        if (content.isNull())
            return true;
        QDir().mkpath(QFileInfo(root.filePath(path)).path());
        QFile file(root.filePath(path));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    QVERIFY(write(QStringLiteral("etc/resolv.conf"), resolvConf));
    QVERIFY(write(QStringLiteral("run/systemd/resolve/resolv.conf"), resolvedList));
    QStringList got;
    // The temporary directory is passed as the root, so the fixture's etc/ and run/ trees are read
    // in place of the system's.
    for (const QHostAddress& server : NameServers::fromResolverFiles(root.path()))
        got << server.toString();
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(TestDnsWire)
#include "tst_dnswire.moc"
