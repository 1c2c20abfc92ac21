/*
 * Sends GET, PUT and POST requests to the cloud through a single network manager and hands each
 * caller a CloudReply. The reply gathers the status, the network error, TLS errors, size and
 * time-out flags, and the body. send applies the shared TLS settings and transfer time-out, and it
 * aborts bodies that grow too large. When a reply finishes, send fills in the outcome, logs TLS
 * faults once per host, and calls the callback only if the caller's context object still exists.
 * CloudReply's helpers turn a failed outcome into error codes, a log sentence and a short fault
 * key.
 */
#include "cloud/cloudclient.h"

#include "core/deployment.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QMultiMap>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>

#include <memory>

namespace {
const char* const credentialsSentProperty = "AuthCredentialsSent";

// A non-empty environment variable replaces the whole base URL. Otherwise the deployment's API
// root and the default path are joined with no separator added.
QString baseFromEnvironment(const char* variable, const char* defaultPath)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty())
        return value;
    return QLatin1String(Deployment::cloudApiRoot) + QLatin1String(defaultPath);
}

QString errorText(int code, const QString& text)
{
    return QCoreApplication::translate("Zova", "Error %1: %2").arg(code).arg(text);
}

// Always requires TLS 1.2 or later. Outside lab builds the lab CA variable only causes a warning.
// In a lab build, up to 1 MiB of the named file is read as PEM, and the certificates found are
// trusted in addition to the system's, never instead of them. An unreadable file, or one with no
// certificates, leaves the default set in place; the warning says which of the two happened.
QSslConfiguration cloudTlsConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    const QString caFile = qEnvironmentVariable(CloudClient::labCaFileVariable);
    if (caFile.isEmpty())
        return config;
    if constexpr (!Deployment::isLab) {
        qWarning().noquote() << QStringLiteral("%1 is ignored: only a lab build trusts a certificate "
                                               "authority besides the system's")
                                    .arg(QLatin1String(CloudClient::labCaFileVariable));
        return config;
    }
    QFile file(caFile);
    QList<QSslCertificate> labAuthorities;
    if (file.open(QIODevice::ReadOnly))
        labAuthorities = QSslCertificate::fromData(file.read(1024 * 1024), QSsl::Pem);
    if (labAuthorities.isEmpty()) {
        qWarning().noquote()
            << QStringLiteral("Error: %1=%2 names no readable PEM certificate (%3): a lab cloud over HTTPS "
                              "will be refused; make its CA certificate readable there")
                   .arg(QLatin1String(CloudClient::labCaFileVariable), caFile,
                        file.error() == QFileDevice::NoError ? QStringLiteral("no certificate in it")
                                                             : file.errorString());
        return config;
    }
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + labAuthorities);
    QStringList names;
    for (const QSslCertificate& c : labAuthorities)
        names.append(c.subjectDisplayName());
    qInfo().noquote() << QStringLiteral("Lab build: trusting the certificate authorities in %1 (%2) besides "
                                        "the system's")
                             .arg(caFile, names.join(QLatin1String(", ")));
    return config;
}

QString hostAndPort(const QUrl& url)
{
    const QString host =
        url.host().contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(url.host()) : url.host();
    return host + QLatin1Char(':') +
           QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

// The values run from gravest to mildest, and tlsFaultText picks the error with the smallest
// value.
enum class TlsFault { Untrusted, Expired, NotYetValid, WrongName, Other };

TlsFault classify(QSslError::SslError error)
{
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::InvalidCaCertificate:
        return TlsFault::Untrusted;
    case QSslError::CertificateExpired:
        return TlsFault::Expired;
    case QSslError::CertificateNotYetValid:
        return TlsFault::NotYetValid;
    case QSslError::HostNameMismatch:
        return TlsFault::WrongName;
    default:
        return TlsFault::Other;
    }
}

// The names a certificate is good for: its alternative names, else its common name.
QString certifiedNames(const QSslCertificate& certificate)
{
    QStringList names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        names.append(it.value());
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? QStringLiteral("no name at all") : names.join(QLatin1String(", "));
}

QString utc(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODate);
}
} // namespace

// Codes fall in three bands: 4000 when any TLS error was seen, 5000 plus the network error number,
// and 6000 plus the HTTP status. For example, a 404 answer gives "Error 6404" after its 5000-band
// entry, and a reply with no status gives "Error 6000".
QStringList CloudReply::errorTexts() const
{
    if (ok())
        return {};
    QStringList texts;
    if (!sslErrors.isEmpty())
        texts.append(QCoreApplication::translate("Zova", "Error %1").arg(4000));
    texts.append(errorText(5000 + int(error), errorString));
    texts.append(errorText(6000 + status, errorString));
    return texts;
}

QString CloudReply::bodyForLog() const
{
    // A cloud answering megabytes must not flood the log.
    constexpr int limit = 4096;
    // Bodies up to 4096 bytes are logged whole. A longer body is cut at 4096 bytes, and its full
    // size is appended.
    if (body.size() <= limit)
        return QString::fromUtf8(body);
    return QString::fromUtf8(body.left(limit)) + QStringLiteral(" ... (%1 bytes)").arg(body.size());
}

// The order of checks matters. A reply abandoned for size may still carry an HTTP status, so
// tooLarge is tested first. Seconds are rounded up with a minimum of 1: 30001 ms reads as 31 s,
// and 200 ms reads as 1 s. A status together with RemoteHostClosedError means the headers arrived
// but the body was cut short.
QString CloudReply::faultText() const
{
    if (ok())
        return {};
    if (tooLarge)
        return QStringLiteral("reply larger than %1 bytes, abandoned").arg(CloudClient::maxReplyBytes);
    if (timedOut)
        return QStringLiteral("no answer within %1 s").arg(qMax(1, (timeoutMs + 999) / 1000));
    if (status > 0 && error == QNetworkReply::RemoteHostClosedError)
        return QStringLiteral("HTTP %1, but the connection closed before the whole reply arrived")
            .arg(status);
    if (status == 401)
        return QStringLiteral("HTTP 401, the credentials were refused");
    if (status > 0)
        return QStringLiteral("HTTP %1").arg(status);
    if (!sslErrors.isEmpty())
        return QStringLiteral("TLS error: %1").arg(sslErrors.first().errorString());
    return errorString.isEmpty() ? QStringLiteral("no answer") : errorString;
}

// A compact key: status, network error number, then one digit each for too large, timed out and
// TLS errors seen. For example, a transfer time-out with no status gives "0/5/010".
QString CloudReply::faultKind() const
{
    if (ok())
        return {};
    return QStringLiteral("%1/%2/%3%4%5")
        .arg(status)
        .arg(int(error))
        .arg(tooLarge ? 1 : 0)
        .arg(timedOut ? 1 : 0)
        .arg(sslErrors.isEmpty() ? 0 : 1);
}

// The manager is a child of this client and lives as long as it does. tls is computed once here,
// so changes to the environment after construction are not seen.
CloudClient::CloudClient(QObject* parent)
    : QObject(parent), manager(new QNetworkAccessManager(this)), tls(cloudTlsConfiguration())
{
    connect(manager, &QNetworkAccessManager::authenticationRequired, this,
            &CloudClient::provideAuthentication);
}

CloudClient::~CloudClient() = default;

// Returns an empty string when no certificate error was collected and the failure was not a
// handshake failure; callers treat empty as no TLS fault. Each sentence names host:port, says that
// nothing was sent, and tells the reader what to check.
QString CloudClient::tlsFaultText(const CloudReply& reply)
{
    const QString where = hostAndPort(reply.url);
    if (reply.sslErrors.isEmpty()) {
        if (reply.error != QNetworkReply::SslHandshakeFailedError)
            return QString();
        return QStringLiteral("Error: TLS handshake with %1 failed (%2); nothing was sent. Check that the "
                              "server speaks HTTPS with TLS 1.2 or later on this port.")
            .arg(where, reply.errorString);
    }
    // The first error of the gravest kind is named; those of other kinds follow in brief.
    int chosen = 0;
    // Keeps the first error with the smallest TlsFault value. For example, [HostNameMismatch,
    // SelfSignedCertificate] selects the self-signed error, which counts as Untrusted.
    for (int i = 1; i < reply.sslErrors.size(); ++i) {
        if (int(classify(reply.sslErrors.at(i).error())) < int(classify(reply.sslErrors.at(chosen).error())))
            chosen = i;
    }
    const QSslError& error = reply.sslErrors.at(chosen);
    const QSslCertificate certificate = error.certificate();
    const QString now = utc(QDateTime::currentDateTimeUtc());
    QString text;
    switch (classify(error.error())) {
    case TlsFault::Untrusted:
        text = QStringLiteral("Error: TLS certificate of %1 is not from a trusted certificate authority "
                              "(issued by \"%2\"); nothing was sent. Check that nothing on this network "
                              "intercepts HTTPS (a proxy, security software) and that the system's CA "
                              "certificates are installed")
                   .arg(where, certificate.isNull() ? error.errorString() : certificate.issuerDisplayName());
        if constexpr (Deployment::isLab)
            text +=
                QStringLiteral("; a lab cloud's CA file goes in %1").arg(QLatin1String(labCaFileVariable));
        text += QLatin1Char('.');
        break;
    case TlsFault::Expired:
        text = QStringLiteral("Error: TLS certificate of %1 expired at %2 (this computer's clock says %3); "
                              "nothing was sent. Check this computer's date and time; if they are right, "
                              "the server's certificate must be renewed.")
                   .arg(where, utc(certificate.expiryDate()), now);
        break;
    case TlsFault::NotYetValid:
        text = QStringLiteral("Error: TLS certificate of %1 is not valid before %2 (this computer's clock "
                              "says %3); nothing was sent. Check this computer's date and time.")
                   .arg(where, utc(certificate.effectiveDate()), now);
        break;
    case TlsFault::WrongName:
        text = QStringLiteral("Error: TLS certificate of %1 is for %2, not for %3; nothing was sent. Check "
                              "the cloud address in use, or give the server a certificate for %3.")
                   .arg(where, certifiedNames(certificate), reply.url.host());
        break;
    case TlsFault::Other:
        text = QStringLiteral("Error: TLS certificate of %1 refused (%2); nothing was sent. The server's "
                              "certificate must be replaced.")
                   .arg(where, error.errorString());
        break;
    }
    // Each error of a different kind from the chosen one is added once by its text. Errors of the
    // same kind are covered by the main sentence.
    QStringList others;
    for (const QSslError& e : reply.sslErrors) {
        if (classify(e.error()) != classify(error.error()) && !others.contains(e.errorString()))
            others.append(e.errorString());
    }
    if (!others.isEmpty())
        text += QStringLiteral(" Also: %1.").arg(others.join(QLatin1String("; ")));
    // One line, whatever a certificate puts in its names.
    text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

// loggedTlsFaults remembers, per host, the last fault logged as a warning. A repeat of that fault
// goes only to debug, so a host that keeps failing does not fill the log.
void CloudClient::noteTlsOutcome(const CloudReply& reply)
{
    const QString where = hostAndPort(reply.url);
    if (reply.status != 0) {
        // An HTTP answer came, so the connection was sound.
        loggedTlsFaults.remove(where);
        return;
    }
    const QString text = tlsFaultText(reply);
    if (text.isEmpty())
        return;
    // Requests queued behind a refused handshake fail with it, without the certificate's errors:
    // the fault already named at this host is the reason.
    if (reply.sslErrors.isEmpty() && loggedTlsFaults.contains(where)) {
        qDebug().noquote() << QStringLiteral("TLS: %1 refused again (%2)").arg(where, reply.errorString);
        return;
    }
    // The line without its clock reading: the same fault again is no news.
    QStringList kinds;
    for (const QSslError& e : reply.sslErrors)
        kinds.append(QString::number(int(e.error())));
    // The fault key is the list of TLS error numbers, or the network error text when there are
    // none. For example, an expired certificate at one host logs one warning, then only debug
    // lines. That lasts until the host answers over HTTP or shows a different set of errors.
    const QString fault = kinds.isEmpty() ? reply.errorString : kinds.join(QLatin1Char(','));
    if (loggedTlsFaults.value(where) == fault) {
        qDebug().noquote() << text;
        return;
    }
    loggedTlsFaults.insert(where, fault);
    qWarning().noquote() << text;
}

QString CloudClient::apiBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_API_URL", "viredudo/v2/");
}

QString CloudClient::resultIngesterBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_RESULT_INGESTER_URL", "viredudo/");
}

QString CloudClient::sysCodeHashmapBaseUrl()
{
    return baseFromEnvironment("VIREDUDO_SYSCODE_HASHMAP_URL", "viredudo/");
}

void CloudClient::provideAuthentication(QNetworkReply* reply, QAuthenticator* authenticator)
{
    // Once per reply: a second challenge means the credentials were refused.
    if (reply->property(credentialsSentProperty).isValid())
        return;
    authenticator->setUser(QStringLiteral("vyk"));
    authenticator->setPassword(QStringLiteral("Tk8aE7FfS8SkD5GxpnSliMt1mNTrqJOt"));
    reply->setProperty(credentialsSentProperty, true);
}

void CloudClient::get(const QUrl& url, QObject* context, Done done)
{
    // put and post serialise their object as indented JSON. All three methods go through send with
    // the same fixed flags and the client's default time-out.
    send({Method::Get, url, QByteArray(), true, false, 0}, context, std::move(done));
}

void CloudClient::put(const QUrl& url, const QJsonObject& body, QObject* context, Done done)
{
    send({Method::Put, url, QJsonDocument(body).toJson(QJsonDocument::Indented), true, false, 0}, context,
         std::move(done));
}

void CloudClient::post(const QUrl& url, const QJsonObject& body, QObject* context, Done done)
{
    send({Method::Post, url, QJsonDocument(body).toJson(QJsonDocument::Indented), true, false, 0}, context,
         std::move(done));
}

void CloudClient::send(const Request& request, QObject* context, Done done)
{
    QNetworkRequest networkRequest(request.url);
    if (request.json)
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (request.bypassCache)
        networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                    QNetworkRequest::AlwaysNetwork);
    // A stalled cloud must not hold a connection for ever: later requests queue behind it.
    networkRequest.setTransferTimeout(request.timeoutMs > 0 ? request.timeoutMs : timeoutMs);
    networkRequest.setSslConfiguration(tls);

    QNetworkReply* reply = nullptr;
    switch (request.method) {
    case Method::Get:
        reply = manager->get(networkRequest);
        break;
    case Method::Put:
        reply = manager->put(networkRequest, request.body);
        break;
    case Method::Post:
        reply = manager->post(networkRequest, request.body);
        break;
    }

    // Without a cap the whole body is buffered before the first signal arrives; with it the
    // transfer pauses at the cap and is abandoned there.
    reply->setReadBufferSize(maxReplyBytes);
    // The outcome is shared by the size check, the TLS error collector and the finish handler, and
    // it lives until the last of them is gone.
    auto outcome = std::make_shared<CloudReply>();
    outcome->url = request.url;
    outcome->timeoutMs = networkRequest.transferTimeout();
    // Fires when the declared Content-Length exceeds maxReplyBytes or when the buffer has filled
    // up to it; a missing header reads as 0 and passes. Both signals call this check, and tooLarge
    // makes sure the abort and its debug line happen only once.
    auto checkSize = [reply, outcome]() {
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (declared <= maxReplyBytes && reply->bytesAvailable() < maxReplyBytes)
            return;
        if (outcome->tooLarge)
            return;
        outcome->tooLarge = true;
        // The caller's log line names the fault; a cloud that keeps doing this must not fill the
        // log with one warning per reply.
        qDebug().noquote() << QStringLiteral("Error: cloud reply larger than %1 bytes, aborted: %2")
                                  .arg(maxReplyBytes)
                                  .arg(reply->url().toString());
        reply->abort();
    };
    // These connections use the reply as their context, so they end when the reply is deleted.
    connect(reply, &QNetworkReply::metaDataChanged, reply, checkSize);
    connect(reply, &QNetworkReply::readyRead, reply, checkSize);
    connect(reply, &QNetworkReply::sslErrors, reply,
            [outcome](const QList<QSslError>& errors) { outcome->sslErrors += errors; });

    // guard becomes null if the caller's context is destroyed before the reply finishes. The
    // callback is then skipped, but TLS logging still runs.
    QPointer<QObject> guard(context);
    connect(reply, &QNetworkReply::finished, this, [this, reply, outcome, guard, done = std::move(done)]() {
        // deleteLater defers the deletion until control returns to the event loop, so the rest of
        // this handler can still read the reply.
        reply->deleteLater();
        outcome->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        outcome->error = reply->error();
        outcome->errorString = reply->errorString();
        // Only the transfer time-out cancels a reply that this client did not abort itself.
        outcome->timedOut = (outcome->error == QNetworkReply::OperationCanceledError ||
                             outcome->error == QNetworkReply::TimeoutError) &&
                            !outcome->tooLarge && !outcome->status;
        // An aborted reply is closed and has nothing to read.
        if (reply->isOpen() && !outcome->tooLarge)
            outcome->body = reply->read(maxReplyBytes);
        noteTlsOutcome(*outcome);
        if (guard && done)
            done(*outcome);
    });
}
