/*
 * Tests, without any network, how one command-request item and a whole reply body are turned into
 * CommandRequest values, and how the test catalogue answers for each wire code. Each item row
 * starts from validItem() and changes or removes one key, so a failing row points at that key.
 * fromJson rows decide validity, fieldsAreRead checks parsed values and the note limit, and the
 * readiness rows fix a clock against the item's one-hour window. The list rows feed whole bodies
 * to CommandRequestList::fromJson and compare each item's id and validity in order.
 */
#include "core/commandrequest.h"
#include "core/testcatalogue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {
// The baseline that parses as valid: an IMMEDIATE request still REQUESTED, with a one-hour window
// from dateStart to dateEnd, period 0, host-and-port arguments and a braced UUID as testCode. The
// readiness rows measure their times against this window.
QJsonObject validItem()
{
    return QJsonObject{{"requestType", "IMMEDIATE"},
                       {"executionState", "REQUESTED"},
                       {"timestamp", "2024-05-01T12:00:00Z"},
                       {"dateStart", "2024-05-01T12:00:00Z"},
                       {"dateEnd", "2024-05-01T13:00:00Z"},
                       {"request", "TST_TCP"},
                       {"arguments", "127.0.0.1 8080"},
                       {"period", 0},
                       {"id", "r1"},
                       {"testCode", "{6f0c2f4e-62c5-4c5a-9d51-0a3ad2d2c0de}"}};
}

// Qt::ISODate text ending in Z gives a UTC QDateTime. Text that cannot be parsed gives an invalid
// QDateTime.
QDateTime utc(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}
} // namespace

class TestCommandRequest : public QObject
{
    Q_OBJECT
private slots:
    void fromJson_data();
    void fromJson();
    void fieldsAreRead();
    void readiness_data();
    void readiness();
    void catalogue_data();
    void catalogue();
    void list_data();
    void list();
};

void TestCommandRequest::fromJson_data()
{
    QTest::addColumn<QJsonObject>("item");
    QTest::addColumn<bool>("valid");

    QTest::newRow("complete") << validItem() << true;
    // Copy of the baseline with one key removed.
    auto without = [](const char* key) {
        QJsonObject o = validItem();
        o.remove(QLatin1String(key));
        return o;
    };
    // Copy of the baseline with one key replaced by a value of any JSON type.
    auto with = [](const char* key, const QJsonValue& v) {
        QJsonObject o = validItem();
        o.insert(QLatin1String(key), v);
        return o;
    };
    // Each of these nine keys is required. arguments is left out because a parameters object may
    // stand in for it, as the next block shows.
    for (const char* key : {"requestType", "executionState", "timestamp", "dateStart", "dateEnd", "request",
                            "period", "testCode", "id"})
        QTest::newRow(qPrintable(QStringLiteral("missing %1").arg(QLatin1String(key))))
            << without(key) << false;
    {
        // Either arguments or parameters is enough. Removing both makes the item invalid.
        QJsonObject o = without("arguments");
        o.insert(QStringLiteral("parameters"), QJsonObject{{"request_type", "A"}});
        QTest::newRow("parameters instead of arguments") << o << true;
        o.remove(QStringLiteral("parameters"));
        QTest::newRow("neither arguments nor parameters") << o << false;
    }
    // An empty id and an unparsable testCode do not make an item invalid. Dates and request must
    // have the right type and readable text, and dateEnd may equal dateStart but not come one
    // second earlier. A period that is not a number reads as 0 and stays valid, but a negative one
    // is refused.
    QTest::newRow("empty id is fine") << with("id", "") << true;
    QTest::newRow("unparsable testCode stays valid") << with("testCode", "nonsense") << true;
    QTest::newRow("dateEnd before dateStart") << with("dateEnd", "2024-05-01T11:59:59Z") << false;
    QTest::newRow("equal dates") << with("dateEnd", "2024-05-01T12:00:00Z") << true;
    QTest::newRow("negative period") << with("period", -1) << false;
    QTest::newRow("unknown request type") << with("requestType", "LATER") << false;
    QTest::newRow("unknown state") << with("executionState", "DONE") << false;
    QTest::newRow("empty request") << with("request", "") << false;
    QTest::newRow("date of wrong type") << with("timestamp", 12) << false;
    QTest::newRow("request of wrong type") << with("request", QJsonArray{1, 2}) << false;
    QTest::newRow("period of wrong type reads 0") << with("period", "ten") << true;
    QTest::newRow("bad date text") << with("dateStart", "yesterday") << false;
    // Unknown wire codes are refused by the queue, not by parsing.
    QTest::newRow("unknown wire code parses") << with("request", "TST_NATBINDINGSTRESS") << true;
}

// A rejected item must still carry a null request and priority 2, so callers that read an invalid
// CommandRequest get these defaults.
void TestCommandRequest::fromJson()
{
    QFETCH(QJsonObject, item);
    QFETCH(bool, valid);
    const CommandRequest r = CommandRequest::fromJson(item);
    QCOMPARE(r.isValid(), valid);
    if (!valid) {
        QVERIFY(r.getRequest().isNull());
        QCOMPARE(r.getPriority(), 2);
    }
}

// The note is 300 characters, and fromJson keeps only 256 of them. The braced testCode compares
// equal to the bare UUID. A parsed request has no run id and no start time until it runs.
void TestCommandRequest::fieldsAreRead()
{
    QJsonObject item = validItem();
    item.insert(QStringLiteral("requestTestNote"), QString(300, QLatin1Char('n')));
    item.insert(QStringLiteral("requestType"), QStringLiteral("SCHEDULED"));
    item.insert(QStringLiteral("period"), 10);
    const CommandRequest r = CommandRequest::fromJson(item);
    QVERIFY(r.isValid());
    QCOMPARE(r.getRequestTestNote().size(), 256);
    QCOMPARE(r.getTestCode(), QUuid(QStringLiteral("6f0c2f4e-62c5-4c5a-9d51-0a3ad2d2c0de")));
    QCOMPARE(r.getPeriod(), 10);
    QCOMPARE(r.getId(), QStringLiteral("r1"));
    QCOMPARE(r.getDateEnd(), utc("2024-05-01T13:00:00Z"));
    // The display text is the request code and its arguments joined by one space. With no
    // arguments it is the code alone, as the local request below shows.
    QCOMPARE(r.displayText(), QStringLiteral("TST_TCP 127.0.0.1 8080"));
    QVERIFY(r.getRunId().isNull());
    QVERIFY(!r.getStartedAt().isValid());

    // The constructor keeps a long note whole; the setter cuts it.
    CommandRequest local(QStringLiteral("TST_NETINFO"), QString(), QString(300, QLatin1Char('x')));
    QCOMPARE(local.getRequestTestNote().size(), 300);
    QCOMPARE(local.displayText(), QStringLiteral("TST_NETINFO"));
    local.setRequestTestNote(QString(300, QLatin1Char('x')));
    QCOMPARE(local.getRequestTestNote().size(), 256);
}

// The clock values are an hour before the window, half an hour into it, exactly at its start, and
// an hour after its end. An immediate request runs even after its window and is also due to stop
// unless it is already ACKNOWLEDGED. A one-off scheduled request runs only strictly inside the
// window, so not at its start. A period makes it scheduled rather than run, and CANCELLED is due
// to stop in any window.
void TestCommandRequest::readiness_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("period");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<bool>("toRun");
    QTest::addColumn<bool>("toSchedule");
    QTest::addColumn<bool>("toStop");

    const QDateTime before = utc("2024-05-01T11:00:00Z");
    const QDateTime inside = utc("2024-05-01T12:30:00Z");
    const QDateTime atStart = utc("2024-05-01T12:00:00Z");
    const QDateTime after = utc("2024-05-01T14:00:00Z");
    QTest::newRow("immediate, window passed") << "IMMEDIATE"
                                              << "REQUESTED" << 0 << after << true << false << true;
    QTest::newRow("immediate acknowledged, passed") << "IMMEDIATE"
                                                    << "ACKNOWLEDGED" << 0 << after << true << false << false;
    QTest::newRow("scheduled once, inside") << "SCHEDULED"
                                            << "REQUESTED" << 0 << inside << true << false << false;
    QTest::newRow("scheduled once, before") << "SCHEDULED"
                                            << "REQUESTED" << 0 << before << false << false << false;
    QTest::newRow("scheduled once, at start is outside")
        << "SCHEDULED"
        << "REQUESTED" << 0 << atStart << false << false << false;
    QTest::newRow("scheduled once, after") << "SCHEDULED"
                                           << "REQUESTED" << 0 << after << false << false << true;
    QTest::newRow("repeating, inside") << "SCHEDULED"
                                       << "PENDING" << 10 << inside << false << true << false;
    QTest::newRow("repeating, after") << "SCHEDULED"
                                      << "PENDING" << 10 << after << false << false << true;
    QTest::newRow("cancelled immediate") << "IMMEDIATE"
                                         << "CANCELLED" << 0 << inside << false << false << true;
    QTest::newRow("cancelled repeating") << "SCHEDULED"
                                         << "CANCELLED" << 10 << inside << false << false << true;
}

// Each QTEST compares the call's result with the row's column of the same name.
void TestCommandRequest::readiness()
{
    QFETCH(QString, type);
    QFETCH(QString, state);
    QFETCH(int, period);
    QFETCH(QDateTime, now);
    QJsonObject item = validItem();
    item.insert(QStringLiteral("requestType"), type);
    item.insert(QStringLiteral("executionState"), state);
    item.insert(QStringLiteral("period"), period);
    const CommandRequest r = CommandRequest::fromJson(item);
    QVERIFY(r.isValid());
    QTEST(r.isReadyToRun(now), "toRun");
    QTEST(r.isReadyToSchedule(now), "toSchedule");
    QTEST(r.isReadyToStop(now), "toStop");
}

// Unknown codes must answer false, cost 0 and empty name and key. Codes are matched exactly, so
// the lower-case row is unknown, and of the two NAT stress spellings only the one without the G is
// known.
void TestCommandRequest::catalogue_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("cost");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");

    QTest::newRow("traceroute") << QByteArray("TST_TRACEROUTE") << true << 2 << "Traceroute"
                                << "traceroute";
    QTest::newRow("netinfo") << QByteArray("TST_NETINFO") << true << 0 << "Network Information"
                             << "netinfo";
    QTest::newRow("icmp") << QByteArray("TST_ICMPPING") << true << 1 << "ICMP Ping"
                          << "icmpping";
    QTest::newRow("udpping") << QByteArray("TST_UDPPING") << true << 1 << "UDP Ping"
                             << "udpping";
    QTest::newRow("dns") << QByteArray("TST_DNS") << true << 1 << "DNS"
                         << "dns";
    QTest::newRow("nat timeout") << QByteArray("TST_NATBINDINGTIMEOUT") << true << 0 << "NAT Binding Timeout"
                                 << "natbindingtimeout";
    QTest::newRow("nat stress, no G")
        << QByteArray("TST_NATBINDINSTRESS") << true << 6 << "NAT Binding Stress"
        << "natbindingstress";
    QTest::newRow("nat stress with G is unknown") << QByteArray("TST_NATBINDINGSTRESS") << false << 0 << ""
                                                  << "";
    QTest::newRow("sip") << QByteArray("TST_SIPALG") << true << 1 << "SIP ALG"
                         << "sipalg";
    QTest::newRow("stream") << QByteArray("TST_UDPSTREAM") << true << 3 << "UDP Stream"
                            << "udpstream";
    QTest::newRow("bandwidth") << QByteArray("TST_BANDWIDTH") << true << 6 << "Bandwidth"
                               << "bandwidth";
    QTest::newRow("reverse") << QByteArray("TST_REVERSETRACEROUTE") << true << 2 << "Reverse Traceroute"
                             << "reversetraceroute";
    QTest::newRow("tcp") << QByteArray("TST_TCP") << true << 1 << "TCP"
                         << "tcp";
    QTest::newRow("lower case is unknown") << QByteArray("tst_tcp") << false << 0 << ""
                                           << "";
}

// The size of types() is checked in every row. It is twelve, the same as the number of known codes
// in these rows.
void TestCommandRequest::catalogue()
{
    QFETCH(QByteArray, code);
    QTEST(TestCatalogue::isKnown(code), "known");
    QTEST(TestCatalogue::testCost(code), "cost");
    QTEST(TestCatalogue::testDisplayName(code), "name");
    QTEST(TestCatalogue::resultKey(code), "key");
    QCOMPARE(TestCatalogue::types().size(), 12);
}

// error is matched as a substring of list.error, and empty means the body must parse as a list. In
// the mixed row a bare number and an object holding only an id still become items, with ids "" and
// "x", but both are invalid.
void TestCommandRequest::list_data()
{
    const QByteArray valid = QJsonDocument(validItem()).toJson(QJsonDocument::Compact);
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // empty: a list
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QList<bool>>("valid");
    QTest::newRow("one item") << "{\"items\":[" + valid + "]}" << QString() << QStringList{"r1"}
                              << QList<bool>{true};
    QTest::newRow("empty list") << QByteArray("{\"items\":[]}") << QString() << QStringList()
                                << QList<bool>();
    QTest::newRow("items of other kinds") << "{\"items\":[5,{\"id\":\"x\"}," + valid + "]}" << QString()
                                          << QStringList{"", "x", "r1"} << QList<bool>{false, false, true};
    QTest::newRow("not JSON") << QByteArray("{\"items\":[") << "(" << QStringList() << QList<bool>();
    QTest::newRow("an array") << QByteArray("[]") << "not a JSON object" << QStringList() << QList<bool>();
    QTest::newRow("no items") << QByteArray("{}") << "no \"items\"" << QStringList() << QList<bool>();
    QTest::newRow("items an object") << QByteArray("{\"items\":{}}") << "\"items\" is not an array"
                                     << QStringList() << QList<bool>();
}

// ok must be true exactly when no error is expected. Every item, even an invalid one, must carry
// nonempty text, and ids and validity are compared in the body's order.
void TestCommandRequest::list()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(QStringList, ids);
    QFETCH(QList<bool>, valid);
    const CommandRequestList list = CommandRequestList::fromJson(body);
    QCOMPARE(list.ok, error.isEmpty());
    QVERIFY2(error.isEmpty() ? list.error.isEmpty() : list.error.contains(error), qPrintable(list.error));
    QStringList gotIds;
    QList<bool> gotValid;
    for (const CommandRequestItem& item : list.items) {
        gotIds << item.id;
        gotValid << item.request.isValid();
        QVERIFY(!item.text.isEmpty());
    }
    QCOMPARE(gotIds, ids);
    QCOMPARE(gotValid, valid);
}

// Runs with a QCoreApplication only, since these tests need no GUI.
QTEST_GUILESS_MAIN(TestCommandRequest)
#include "tst_commandrequest.moc"
