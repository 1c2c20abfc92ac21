// The agent's cloud connection over HTTPS, against the cloud simulator serving certificates made
// here with openssl: a throwaway lab CA, a stranger's CA, and server certificates that are good,
// expired, or for another address. A refused certificate must end the exchange before any request
// reaches the simulator, with one warning that names the fault and what to do, and the result must
// stay in the outbox; the good certificate works only because the lab build is told to trust the
// lab CA.

#include "cloud/cloudclient.h"
#include "cloud/resultposter.h"
#include "core/commandrequest.h"
#include "support/cloudsim.h"
#include "support/cloudzova.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Warning texts gathered by captureWarnings. init() clears them before each row, and
// certificateJudged counts only the ones that mention TLS.
QStringList capturedWarnings;
// Handler that was in place before initTestCase installed captureWarnings. It is restored in
// cleanupTestCase, and every message is also passed on to it.
QtMessageHandler previousHandler = nullptr;

// Keeps the text of QtWarningMsg messages only. It then hands every message, warning or not, to
// the earlier handler when one was recorded, so normal test output is unchanged.
void captureWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg)
        capturedWarnings.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

// Gives the UTC form that openssl ca takes for -startdate and -enddate. Fourteen digits run from
// year to second, followed by Z, so a UTC time of 14:07:09 ends in 140709Z whatever the local zone
// is.
QString opensslTime(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) + QLatin1Char('Z');
}

// A private certificate authority made with the openssl command in a directory of its own.
class Pki
{
public:
    // Every file this object reads or writes is named through path() under this directory. It is
    // created once per test case in pkiDir.
    explicit Pki(const QString& directory) : dir(directory) {}
    // Set by fail() whenever a step returns false. Callers print it through QVERIFY2, so a failed
    // openssl step shows its command line and output.
    QString lastError;

    // Joins with a single '/' and checks nothing. Names are passed with their suffix, such as name
    // + ".pem", so one base name yields .cnf, .key, .pem, .csr and .ext files side by side.
    QString path(const QString& name) const { return dir + QLatin1Char('/') + name; }

    // Builds a self-signed authority named NAME: a config file, an empty index and a serial file,
    // then a req -x509 run that writes NAME.key and NAME.pem. The key is unencrypted P-256
    // (-nodes) and the certificate lasts 3 days. The [issuer] section and its database files are
    // what issue() later relies on, so makeAuthority must run first for each authority.
    bool makeAuthority(const QString& name, const QString& commonName)
    {
        // The [authority] section makes the certificate a critical CA. copy_extensions = none
        // drops anything carried in a request, so only the extension file given to issue() shapes
        // a server certificate. The policy requires a commonName, and unique_subject = no allows
        // the same subject to be issued again.
        QFile config(path(name + QStringLiteral(".cnf")));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Text))
            return fail(config.errorString());
        // Complete in itself, so that the machine's openssl.cnf plays no part.
        config.write(
            QStringLiteral("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                           "[authority]\nbasicConstraints = critical, CA:TRUE\n"
                           "keyUsage = critical, keyCertSign, cRLSign\n"
                           "subjectKeyIdentifier = hash\n"
                           "[ca]\ndefault_ca = issuer\n"
                           "[issuer]\ndatabase = %1\nserial = %2\nnew_certs_dir = %3\n"
                           "default_md = sha256\npolicy = anything\ncopy_extensions = none\n"
                           "unique_subject = no\n[anything]\ncommonName = supplied\n")
                .arg(path(name + QStringLiteral(".index")), path(name + QStringLiteral(".serial")), dir)
                .toUtf8());
        // Closed so the text is flushed before openssl reads it.
        config.close();
        // openssl ca needs both database files to exist. The index starts empty.
        QFile index(path(name + QStringLiteral(".index")));
        QFile serial(path(name + QStringLiteral(".serial")));
        if (!index.open(QIODevice::WriteOnly) || !serial.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write the CA database"));
        // openssl reads the serial file as hexadecimal, so the first certificate issued gets
        // serial 1000 hex.
        serial.write("1000\n");
        // The CN in the config's [dn] section is overridden here by -subj, which carries the
        // common name the tests later expect in warnings.
        return run({"req", "-x509", "-config", path(name + ".cnf"), "-extensions", "authority", "-newkey",
                    "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    path(name + ".key"), "-out", path(name + ".pem"), "-days", "3", "-subj",
                    "/CN=" + commonName});
    }

    // NAME.pem and NAME.key, issued by the authority for one subject alternative name.
    bool issue(const QString& authority, const QString& name, const QString& alternativeName,
               const QDateTime& from, const QDateTime& until)
    {
        // The leaf extensions are CA:FALSE, digitalSignature and serverAuth. The one subject
        // alternative name is taken verbatim from the caller, such as an IP: entry.
        // authorityKeyIdentifier = keyid points at the subjectKeyIdentifier that makeAuthority
        // gave the issuer.
        QFile extensions(path(name + QStringLiteral(".ext")));
        if (!extensions.open(QIODevice::WriteOnly | QIODevice::Text))
            return fail(extensions.errorString());
        extensions.write(QStringLiteral("basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                                        "extendedKeyUsage = serverAuth\nsubjectAltName = %1\n"
                                        "authorityKeyIdentifier = keyid\n")
                             .arg(alternativeName)
                             .toUtf8());
        extensions.close();
        // Two openssl runs: a request with a fresh key, then signing by the authority with
        // explicit start and end times. The && skips signing if the request fails, and lastError
        // then holds the failed request's error. The authority's config serves both runs because
        // req needs its distinguished_name section.
        return run({"req", "-new", "-config", path(authority + ".cnf"), "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path(name + ".key"), "-out",
                    path(name + ".csr"), "-subj", "/CN=" + name}) &&
               run({"ca", "-batch", "-notext", "-config", path(authority + ".cnf"), "-cert",
                    path(authority + ".pem"), "-keyfile", path(authority + ".key"), "-in",
                    path(name + ".csr"), "-out", path(name + ".pem"), "-extfile", path(name + ".ext"),
                    "-startdate", opensslTime(from), "-enddate", opensslTime(until)});
    }

private:
    // Always returns false, so callers can write return fail(...) in one line.
    bool fail(const QString& error)
    {
        lastError = error;
        return false;
    }

    // Runs openssl with the given arguments and waits for it. Output from both channels is merged
    // so a failure message shows everything openssl printed. OPENSSL_CONF is removed from the
    // child's environment so only the files passed with -config shape the result.
    bool run(const QStringList& arguments)
    {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("OPENSSL_CONF"));
        openssl.setProcessEnvironment(env);
        openssl.start(QStringLiteral("openssl"), arguments);
        // A false return covers both a run longer than 20 s and a process that never started, such
        // as a missing executable. The process is killed and given 2 s to go before errorString()
        // is reported.
        if (!openssl.waitForFinished(20000)) {
            openssl.kill();
            openssl.waitForFinished(2000);
            return fail(QStringLiteral("openssl %1: %2").arg(arguments.join(' '), openssl.errorString()));
        }
        // A crash or a nonzero exit code both count as failure, with openssl's own output
        // appended.
        if (openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
            return fail(QStringLiteral("openssl %1 failed: %2")
                            .arg(arguments.join(' '), QString::fromLocal8Bit(openssl.readAll())));
        return true;
    }

    QString dir;
};

// Reads the simulator's record file as one JSON object per line. A missing or unreadable file
// gives an empty list, and refused rows rely on that when nothing reached the simulator. Blank
// lines are skipped, and a line that is not a JSON object becomes an empty object.
QList<QJsonObject> recorded(const QString& file)
{
    QList<QJsonObject> entries;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    while (!in.atEnd()) {
        const QByteArray line = in.readLine().trimmed();
        if (!line.isEmpty())
            entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
}

// Each entry becomes "METHOD PATH STATUS", all joined with " ; ", or "(none)" when the list is
// empty. It is used only in failure messages.
QString summary(const QList<QJsonObject>& entries)
{
    QStringList lines;
    for (const QJsonObject& e : entries)
        lines.append(QStringLiteral("%1 %2 %3")
                         .arg(e.value("method").toString(), e.value("path").toString())
                         .arg(e.value("status").toInt()));
    return lines.isEmpty() ? QStringLiteral("(none)") : lines.join(QLatin1String(" ; "));
}

// True only for an entry whose method and path match exactly and whose status is 200. A request
// that was seen but refused does not count.
bool answered(const QList<QJsonObject>& entries, const QString& method, const QString& path)
{
    for (const QJsonObject& e : entries) {
        if (e.value("method").toString() == method && e.value("path").toString() == path &&
            e.value("status").toInt() == 200)
            return true;
    }
    return false;
}
} // namespace

class TstCloudTls : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void certificateJudged_data();
    void certificateJudged();
    void noCodeIgnoresTlsErrors();

private:
    // Made once for the whole case. initTestCase fills it with both authorities and the four
    // server certificates, and every row reuses them.
    QTemporaryDir pkiDir;
    // Replaced in init() for every test, so the record, the settings and the outbox of one row
    // never carry over to the next.
    std::unique_ptr<QTemporaryDir> runDir;
    // Started in each row of certificateJudged with that row's certificate, and stopped in
    // cleanup().
    CloudSim sim;
};

// Checks openssl first so a missing command fails with a clear message, then makes all the
// certificates. Validity is counted from the current time, one day either side, so the good
// certificates are current whatever clock the test runs under. The warning handler goes in last,
// so openssl setup is not captured.
void TstCloudTls::initTestCase()
{
    registerOvraMetaTypes();
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(),
             "the openssl command is missing (scripts/deps.sh installs it)");
    QVERIFY(pkiDir.isValid());
    Pki pki(pkiDir.path());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime yesterday = now.addDays(-1);
    const QDateTime tomorrow = now.addDays(1);
    // The good and stranger certificates carry the same loopback name, so only their issuer
    // differs. The expired certificate comes from the lab CA with a fixed past month as its
    // validity. The othername certificate names a different loopback address from the one the
    // client dials.
    QVERIFY2(pki.makeAuthority("lab-ca", "Ovra Lab Test CA"), qPrintable(pki.lastError));
    QVERIFY2(pki.makeAuthority("stranger-ca", "Stranger Test CA"), qPrintable(pki.lastError));
    QVERIFY2(pki.issue("lab-ca", "good", "IP:127.0.0.1", yesterday, tomorrow), qPrintable(pki.lastError));
    QVERIFY2(pki.issue("stranger-ca", "stranger", "IP:127.0.0.1", yesterday, tomorrow),
             qPrintable(pki.lastError));
    QVERIFY2(pki.issue("lab-ca", "expired", "IP:127.0.0.1",
                       QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC),
                       QDateTime(QDate(2020, 2, 1), QTime(0, 0), Qt::UTC)),
             qPrintable(pki.lastError));
    QVERIFY2(pki.issue("lab-ca", "othername", "IP:127.0.0.2", yesterday, tomorrow),
             qPrintable(pki.lastError));
    previousHandler = qInstallMessageHandler(captureWarnings);
}

void TstCloudTls::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
}

// Clearing the warnings here makes each row's count of TLS warnings its own.
void TstCloudTls::init()
{
    runDir = std::make_unique<QTemporaryDir>();
    QVERIFY(runDir->isValid());
    capturedWarnings.clear();
}

// Unsetting the trust variable means a row trusts the lab CA only if it sets the variable itself.
void TstCloudTls::cleanup()
{
    sim.stop();
    qunsetenv(CloudClient::labCaFileVariable);
}

// Each row states which certificate the simulator serves, whether the lab CA is trusted, and the
// one warning expected. In the untrusted-issuer row the trust variable is set, but the issuer is a
// different authority.
void TstCloudTls::certificateJudged_data()
{
    QTest::addColumn<QString>("certificate"); // empty: the simulator speaks plain HTTP
    QTest::addColumn<bool>("labCaTrusted");
    QTest::addColumn<QString>("fault"); // the warning expected, as a pattern; empty: accepted

    QTest::newRow("trusted lab CA") << "good" << true << QString();
    QTest::newRow("untrusted issuer")
        << "stranger" << true
        << "^Error: TLS certificate of 127\\.0\\.0\\.1:\\d+ is not from a trusted certificate authority "
           "\\(issued by \"Stranger Test CA\"\\); nothing was sent\\. Check .*OVRA_LAB_CA_FILE\\.$";
    // The good certificate without the trust variable is refused as an untrusted issuer. This
    // pattern has no end anchor, unlike the stranger row, which also requires the closing hint
    // naming OVRA_LAB_CA_FILE.
    QTest::newRow("lab CA not configured")
        << "good" << false
        << "^Error: TLS certificate of 127\\.0\\.0\\.1:\\d+ is not from a trusted certificate authority "
           "\\(issued by \"Ovra Lab Test CA\"\\); nothing was sent\\.";
    QTest::newRow("expired")
        << "expired" << true
        << "^Error: TLS certificate of 127\\.0\\.0\\.1:\\d+ expired at 2020-02-01T00:00:00Z "
           "\\(this computer's clock says 20\\d\\d-.*\\); nothing was sent\\. Check this "
           "computer's date and time; if they are right, the server's certificate must be "
           "renewed\\.$";
    QTest::newRow("wrong name")
        << "othername" << true
        << "^Error: TLS certificate of 127\\.0\\.0\\.1:\\d+ is for 127\\.0\\.0\\.2, not for "
           "127\\.0\\.0\\.1; nothing was sent\\. Check the cloud address in use, or give "
           "the server a certificate for 127\\.0\\.0\\.1\\.$";
    // No certificate makes the simulator speak plain HTTP while the client is still pointed at
    // https, so the handshake itself fails. The parenthesised cause may be any text.
    QTest::newRow("no TLS at the server")
        << QString() << true
        << "^Error: TLS handshake with 127\\.0\\.0\\.1:\\d+ failed \\(.+\\); nothing was sent\\. Check that "
           "the server speaks HTTPS with TLS 1\\.2 or later on this port\\.$";
}

void TstCloudTls::certificateJudged()
{
    QFETCH(QString, certificate);
    QFETCH(bool, labCaTrusted);
    QFETCH(QString, fault);
    // Used here only to build file paths; no openssl runs in this test.
    const Pki pki(pkiDir.path());
    const QString record = runDir->filePath("record.jsonl");
    // A plain server waits this long for the end of what it takes for a request head.
    QStringList arguments{"--record", record, "--request-timeout", "1000"};
    // The simulator gets a certificate and key only when the row names one. Otherwise it serves
    // plain HTTP, which the scheme check below confirms.
    if (!certificate.isEmpty())
        arguments << "--tls-cert" << pki.path(certificate + ".pem") << "--tls-key"
                  << pki.path(certificate + ".key");
    QVERIFY2(sim.start(0, arguments), qPrintable(sim.errorString()));
    QCOMPARE(sim.root().scheme(), certificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"));
    sim.exportEnvironment();
    for (const char* variable :
         {"VIREDUDO_API_URL", "VIREDUDO_RESULT_INGESTER_URL", "VIREDUDO_SYSCODE_HASHMAP_URL"})
        qputenv(variable, qgetenv(variable).replace("http://", "https://"));
    // The lab CA file is trusted only when the row asks for it.
    if (labCaTrusted)
        qputenv(CloudClient::labCaFileVariable, pki.path("lab-ca.pem").toUtf8());

    // The settings object is parented to zova, so it is deleted with it. zova lives on the stack
    // and ends with this function.
    auto* settings = new QSettings(runDir->filePath("settings.ini"), QSettings::IniFormat);
    Zova zova(settings);
    settings->setParent(&zova);
    // Kept under runDir, so the unsentCount checks below see only this row's post.
    zova.setOutboxDirectory(runDir->filePath("outbox"));
    QVERIFY(CloudOnly::init(zova));
    // Both backoff values are 60 s, longer than any wait in this test.
    zova.resultPoster()->setBackoff(60000, 60000);

    // Three exchanges: a health check, a command-request poll and a result post.
    QSignalSpy status(&zova, &Zova::clientAPIStatusChanged);
    // Three exchanges are set off together: the health check, the poll and the post.
    zova.clientAPIHealthCheck();
    zova.checkControlChannelForNewRequests();
    bool postDone = false;
    CloudReply postReply;
    // The callback captures postDone and postReply by reference. Both locals outlive it because
    // the test waits for postDone before going on.
    zova.resultPoster()->post(QStringLiteral("tcp"), R"({"test_code":"tls","timestamp":1})",
                              [&](const CloudReply& r) {
                                  postDone = true;
                                  postReply = r;
                              });
    // Up to 15 s for the post's callback, then for at least two status-change signals. The short
    // pause after that lets late warnings and record lines land before they are read.
    QTRY_VERIFY_WITH_TIMEOUT(postDone, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(status.count() >= 2, 15000);
    QTest::qWait(200);

    const QList<QJsonObject> requests = recorded(record);
    QStringList statusTexts;
    // The second argument of each clientAPIStatusChanged signal is its status text, such as the
    // "Error 4000" checked below.
    for (const QList<QVariant>& s : status)
        statusTexts.append(s.at(1).toString());
    // One diagnostic line, holding what the simulator saw, the post's error, the status texts and
    // all warnings. It is printed by every QVERIFY2 below.
    const QString state = QStringLiteral("simulator saw: %1 | post: error %2 %3 | status: %4 | warnings: %5")
                              .arg(summary(requests))
                              .arg(int(postReply.error))
                              .arg(postReply.errorString, statusTexts.join(QLatin1String(" ; ")),
                                   capturedWarnings.join(QLatin1String(" || ")));
    // Only warnings that mention TLS are judged, so other warnings from the run do not affect the
    // count.
    QStringList tlsWarnings;
    for (const QString& w : capturedWarnings) {
        if (w.contains(QLatin1String("TLS")))
            tlsWarnings.append(w);
    }

    // For the accepted row, the health GET and the result POST must both have been answered with
    // 200, no TLS warning may appear, and the outbox must be empty.
    if (fault.isEmpty()) {
        QVERIFY2(postReply.ok() && postReply.status == 200, qPrintable(state));
        QVERIFY2(answered(requests, "GET", "/viredudo/v2/health"), qPrintable(state));
        QVERIFY2(answered(requests, "POST", "/viredudo/tcp/"), qPrintable(state));
        QVERIFY2(tlsWarnings.isEmpty(), qPrintable(state));
        QCOMPARE(zova.resultPoster()->unsentCount(), 0);
        return;
    }
    // Refused before a single byte of HTTP. A plain server takes the TLS greeting for a broken
    // request at most.
    for (const QJsonObject& e : requests)
        QVERIFY2(!e.value("path").toString().startsWith(QLatin1String("/viredudo")), qPrintable(state));
    // The refused post must end as a handshake failure in every refused row, including the one
    // with a plain server.
    QVERIFY2(postReply.error == QNetworkReply::SslHandshakeFailedError, qPrintable(state));
    // With a TLS server the record must be entirely empty. Against the plain server only the path
    // check above applies.
    if (!certificate.isEmpty()) {
        QVERIFY2(requests.isEmpty(), qPrintable(state));
        QVERIFY2(statusTexts.contains(QStringLiteral("Error 4000")), qPrintable(state));
    }
    // One warning for the three refusals, on one line, naming the fault.
    QVERIFY2(tlsWarnings.size() == 1, qPrintable(state));
    // The warning must be a single line and must match the row's pattern.
    QVERIFY2(!tlsWarnings.first().contains(QLatin1Char('\n')), qPrintable(state));
    QVERIFY2(QRegularExpression(fault).match(tlsWarnings.first()).hasMatch(), qPrintable(state));
    // The result is not lost: it waits in the outbox for a cloud that can be trusted.
    QCOMPARE(zova.resultPoster()->unsentCount(), 1);
}

// The two words are built by concatenation, so this file, which lies in one of the scanned
// folders, does not match itself.
void TstCloudTls::noCodeIgnoresTlsErrors()
{
    // Certificate checks are switched off by these calls; none belongs in this code base.
    const QStringList forbidden = {QStringLiteral("ignoreSsl") + QStringLiteral("Errors"),
                                   QStringLiteral("Verify") + QStringLiteral("None")};
    QStringList hits;
    // Every .cpp and .h file under these folders is read, recursively, from OVRA_SOURCE_DIR, a
    // compile-time macro. A file that cannot be opened fails the test.
    for (const char* folder : {"app", "core", "cloud", "nettests", "icmp", "platform", "ui", "tools",
                               "servers", "tests", "fuzz"}) {
        QDirIterator it(QStringLiteral(OVRA_SOURCE_DIR "/") + QLatin1String(folder),
                        {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            const QString text = QString::fromUtf8(file.readAll());
            for (const QString& word : forbidden) {
                if (text.contains(word))
                    hits.append(file.fileName() + QStringLiteral(": ") + word);
            }
        }
    }
    // All hits are reported together as "file: word" pairs.
    QVERIFY2(hits.isEmpty(), qPrintable(hits.join(QLatin1String("; "))));
}

QTEST_MAIN(TstCloudTls)
#include "tst_cloudtls.moc"
