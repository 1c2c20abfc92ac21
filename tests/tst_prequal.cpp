#include "cloud/prequallauncher.h"
#include "support/cloudsim.h"

#include <QDesktopServices>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

// A loopback HTTP peer on the lab's fixed cloud port that answers every request with one
// configured reply and records what it received. The creation address cannot be redirected, so
// the replies the cloud simulator cannot give (a numeric id) come from here.
class CannedHttpServer : public QTcpServer
{
    Q_OBJECT
public:
    // The text after "HTTP/1.1 " in the reply's status line.
    QByteArray status = "200 OK";
    // Extra header lines, each ending in CRLF, inserted before Content-Length.
    QByteArray headers;
    QByteArray body;
    // Each complete request, headers and body, in arrival order.
    QList<QByteArray> requests;

protected:
    // Each connection gets its own heap buffer, shared by the two lambdas below and freed when the
    // peer disconnects.
    void incomingConnection(qintptr handle) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(handle);
        // A request may arrive over several readyRead signals, so the bytes accumulate here until
        // it is complete.
        auto* buffer = new QByteArray;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            int contentLength = 0;
            // Header names are matched case-insensitively; mid(15) skips the 15 characters of
            // "content-length:", and trimmed drops the '\r' left by splitting on '\n'. Without the
            // header, the body length is taken as 0.
            for (const QByteArray& line : buffer->left(end).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    contentLength = line.mid(15).trimmed().toInt();
            }
            // A full request is the headers, 4 bytes of CRLFCRLF and the body: with end = 120 and
            // no body, 124 bytes are needed.
            if (buffer->size() < end + 4 + contentLength)
                return;
            requests.append(*buffer);
            buffer->clear();
            // Content-Length is always computed from body, so a test sets only the status, the
            // extra headers and the body text.
            socket->write("HTTP/1.1 " + status +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n" + headers +
                          "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // One reply per connection, matching the Connection: close header.
            socket->disconnectFromHost();
        });
        // The buffer is freed here and not in readyRead, because readyRead may fire before the
        // request is complete; deleteLater avoids deleting the socket inside its own signal.
        connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
    }
};

class TestPrequal : public QObject
{
    Q_OBJECT
public slots:
    // QDesktopServices calls this by the name "openUrl", so it must stay a slot with this
    // signature.
    void openUrl(const QUrl& url) { openedUrls.append(url); }

private slots:
    void init();
    void cleanup();
    void resultsAddress_data();
    void resultsAddress();
    void creationReply_data();
    void creationReply();
    void againstCloudSim_data();
    void againstCloudSim();

private:
    QList<QUrl> openedUrls;
    QScopedPointer<QTemporaryDir> dir;
    QScopedPointer<QSettings> settings;
};

void TestPrequal::init()
{
    openedUrls.clear();
    // From here on, every http or https address the launcher opens lands in openedUrls.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    settings.reset(new QSettings(dir->filePath(QStringLiteral("settings.conf")), QSettings::IniFormat));
    // The code "c" is what shows up in the creation path /probes/c/prequals and in the results
    // fragment "c/42".
    settings->setValue(QStringLiteral("system_test_code"), QStringLiteral("c"));
}

void TestPrequal::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // The settings are released before their directory is removed.
    settings.reset();
    dir.reset();
}

void TestPrequal::resultsAddress_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("fragment");
    // The results fragment is always code, then '/', then id.
    QTest::newRow("de") << "de"
                        << "c"
                        << "42"
                        << "c/42";
    QTest::newRow("en uuid") << "en"
                             << "0f0e0d0c-0b0a-0908-0706-050403020100"
                             << "abc-1"
                             << "0f0e0d0c-0b0a-0908-0706-050403020100/abc-1";
    // A placeholder-looking id is taken literally.
    QTest::newRow("percent in id") << "fr"
                                   << "c"
                                   << "%1"
                                   << "c/%1";
}

// resultsUrl is static, so only the address format is checked here, with no network involved.
void TestPrequal::resultsAddress()
{
    QFETCH(QString, language);
    QFETCH(QString, code);
    QFETCH(QString, id);
    QFETCH(QString, fragment);
    const QUrl url = PrequalLauncher::resultsUrl(language, code, id);
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(url.scheme() + "://" + url.authority() + "/", QStringLiteral("http://127.0.0.1:18080/"));
    QCOMPARE(url.path(), QStringLiteral("/%1/connect/prequal-tool/network-results/").arg(language));
    QCOMPARE(url.query(), QStringLiteral("locale=") + language);
    // FullyDecoded compares the fragment as written, so an id such as "%1" must survive encoding
    // unchanged rather than being substituted.
    QCOMPARE(url.fragment(QUrl::FullyDecoded), fragment);
}

void TestPrequal::creationReply_data()
{
    QTest::addColumn<QByteArray>("status"); // empty: nothing listens
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason"); // empty: the browser opens
    QTest::addColumn<QString>("opened");

    // A string id succeeds, and the extra field "x" is ignored.
    QTest::newRow("string id")
        << QByteArray("201 Created") << QByteArray() << QByteArray(R"({"id":"42","x":1})") << QString()
        << "http://127.0.0.1:18080/de/connect/prequal-tool/network-results/?locale=de#c/42";
    // The id must be a JSON string; a number is refused.
    QTest::newRow("numeric id") << QByteArray("200 OK") << QByteArray() << QByteArray(R"({"id":42})")
                                << "Invalid creation reply" << QString();
    QTest::newRow("no id") << QByteArray("200 OK") << QByteArray() << QByteArray(R"({"name":"42"})")
                           << "Invalid creation reply" << QString();
    // An array is valid JSON but not an object, and it is reported the same way as unparsable
    // text.
    QTest::newRow("array body") << QByteArray("200 OK") << QByteArray() << QByteArray(R"(["42"])")
                                << "JSON parsing error" << QString();
    QTest::newRow("not json") << QByteArray("200 OK") << QByteArray() << QByteArray("<html>")
                              << "JSON parsing error" << QString();
    // Any non-success status fails; "*" accepts whatever reason the launcher gives.
    QTest::newRow("server error") << QByteArray("500 Internal Server Error") << QByteArray()
                                  << QByteArray(R"({"id":"42"})") << "*" << QString();
    // The launcher's own manager answers no challenge.
    QTest::newRow("challenge") << QByteArray("401 Unauthorized")
                               << QByteArray("WWW-Authenticate: Basic realm=\"viredudo\"\r\n")
                               << QByteArray(R"({"id":"42"})") << "*" << QString();
    // An empty status means nothing listens, so the connection itself fails.
    QTest::newRow("nothing listening") << QByteArray() << QByteArray() << QByteArray() << "*" << QString();
}

void TestPrequal::creationReply()
{
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    QFETCH(QString, opened);

    CannedHttpServer server;
    // Only rows with a status start a listener on the launcher's fixed port.
    if (!status.isEmpty()) {
        QVERIFY2(server.listen(QHostAddress::LocalHost, 18080), qPrintable(server.errorString()));
        server.status = status;
        server.headers = headers;
        server.body = body;
    }
    // An exact reason must match the whole warning; "*" accepts any non-empty reason; an empty
    // reason expects no warning.
    if (!reason.isEmpty() && reason != QLatin1String("*"))
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Cannot launch prequalification tests: " + reason));
    else if (reason == QLatin1String("*"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot launch prequalification tests: .+"));

    // The language "de" is what appears in the results path and locale of the "string id" row.
    PrequalLauncher launcher(settings.data(), QStringLiteral("de"));
    QSignalSpy finished(&launcher, &PrequalLauncher::finished);
    QSignalSpy error(&launcher, &PrequalLauncher::error);
    launcher.launch();
    QVERIFY2(finished.wait(10000), "no finished signal");
    QTest::qWait(200); // a second emission would arrive here
    // Even after an error, finished must fire once and only once.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(error.count(), reason.isEmpty() ? 0 : 1);
    if (opened.isEmpty()) {
        // value(0) gives an empty QUrl when nothing was opened, so the message is safe to build
        // either way.
        QVERIFY2(openedUrls.isEmpty(), qPrintable(openedUrls.value(0).toString()));
    } else {
        QCOMPARE(openedUrls.size(), 1);
        QCOMPARE(openedUrls.first(), QUrl(opened));
    }
    if (!status.isEmpty()) {
        // Every failing row except "nothing listening" must still have sent the creation request.
        QVERIFY(!server.requests.isEmpty());
        const QByteArray request = server.requests.first();
        // The request must be a POST with an empty body, a JSON content type and no Authorization
        // header, including after a 401 challenge.
        QVERIFY2(request.startsWith("POST /viredudo/prequal/v1/probes/c/prequals HTTP/1.1\r\n"),
                 request.constData());
        QVERIFY2(request.toLower().contains("content-type: application/json\r\n"), request.constData());
        QVERIFY2(request.toLower().contains("content-length: 0\r\n"), request.constData());
        QVERIFY2(!request.toLower().contains("authorization:"), request.constData());
    }
}

void TestPrequal::againstCloudSim_data()
{
    QTest::addColumn<QJsonObject>("behaviour");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("timeoutMs"); // 0: the default
    // An empty behaviour leaves the simulator's default reply, which creates a prequalification.
    QTest::newRow("created") << QJsonObject() << true << 0;
    QTest::newRow("malformed body") << QJsonObject{{"body", "malformed"}, {"match", "/prequals"}} << false
                                    << 0;
    // Behaviours carry "match": "/prequals", so they apply to the creation request.
    QTest::newRow("status 503") << QJsonObject{{"status", 503}, {"match", "/prequals"}} << false << 0;
    // A stalled server: the launch still ends, so the menu entry comes back.
    QTest::newRow("stalled server") << QJsonObject{{"stall_ms", 60000}, {"match", "/prequals"}} << false
                                    << 1000;
}

void TestPrequal::againstCloudSim()
{
    QFETCH(QJsonObject, behaviour);
    QFETCH(bool, opens);
    QFETCH(int, timeoutMs);
    CloudSim sim;
    // The simulator binds the launcher's fixed port, so no two peers can run at once.
    QVERIFY2(sim.start(18080), qPrintable(sim.errorString()));
    if (!behaviour.isEmpty())
        QVERIFY(sim.setBehaviour(behaviour));
    if (!opens)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot launch prequalification tests: .+"));

    PrequalLauncher launcher(settings.data(), QStringLiteral("en"));
    // A 1000 ms timeout ends the launch while the simulator is still stalled, well within the 10 s
    // wait.
    if (timeoutMs > 0)
        launcher.setTimeout(timeoutMs);
    QSignalSpy finished(&launcher, &PrequalLauncher::finished);
    launcher.launch();
    QVERIFY2(finished.wait(10000), "no finished signal");
    QTest::qWait(200);
    QCOMPARE(finished.count(), 1);

    // The first logged request must be the creation POST, whatever the outcome.
    const QJsonArray log = sim.log();
    QVERIFY2(!log.isEmpty(), "the simulator saw no request");
    const QJsonObject request = log.first().toObject();
    QCOMPARE(request.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(request.value("path").toString(), QStringLiteral("/viredudo/prequal/v1/probes/c/prequals"));
    if (!opens) {
        QVERIFY(openedUrls.isEmpty());
        return;
    }
    QCOMPARE(openedUrls.size(), 1);
    const QUrl url = openedUrls.first();
    QCOMPARE(url.path(), QStringLiteral("/en/connect/prequal-tool/network-results/"));
    QCOMPARE(url.query(), QStringLiteral("locale=en"));
    // The id is whatever the simulator generates, so only the "c/" prefix and a non-empty rest are
    // checked.
    QVERIFY2(url.fragment().startsWith(QStringLiteral("c/")) && url.fragment().size() > 2,
             qPrintable(url.toString()));
}

// QTEST_MAIN rather than the GUI-less form, since QDesktopServices belongs to Qt GUI.
QTEST_MAIN(TestPrequal)
#include "tst_prequal.moc"
