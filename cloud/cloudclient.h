#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QAuthenticator;
class QNetworkAccessManager;

// The outcome of one exchange with the cloud, handed to the caller once.
struct CloudReply
{
    QUrl url;
    int status = 0; // HTTP status; 0 when no HTTP answer arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QList<QSslError> sslErrors; // empty unless the TLS handshake had errors
    QByteArray body;            // empty when the transfer failed or the answer was too large
    bool tooLarge = false;      // abandoned at the size cap
    bool timedOut = false;      // abandoned after timeoutMs without progress
    int timeoutMs = 0;          // the transfer time-out this request had

    bool ok() const { return error == QNetworkReply::NoError; }
    // The texts the window shows for a failed exchange, in the order they arose: "Error 4000" for
    // a TLS problem, "Error 5000+code: text" for the transfer error, "Error 6000+status: text" for
    // the reply. Empty for a successful one.
    QStringList errorTexts() const;
    // A body for the log, cut to a few kilobytes.
    QString bodyForLog() const;
    // What went wrong, in words for the log ("HTTP 500 ...", "no answer within 30 s", ...); empty
    // for a successful exchange.
    QString faultText() const;
    // Equal for two failed exchanges that failed the same way (same status, error and cause).
    QString faultKind() const;
};

// The one door to the cloud: every request gets the same transfer time-out, reply-size cap, TLS
// settings and answer to the authentication challenge, and its outcome comes back as one CloudReply
// through a callable run in the caller's context (not at all once that context is gone).
//
// TLS errors are never ignored: a certificate that fails verification ends the exchange before
// anything is sent, with one warning naming the fault and what to do (repeated only at debug level
// while the same fault persists at that host). Trust comes from the system's certificate
// authorities; a lab build also trusts those in the PEM file named by OVRA_LAB_CA_FILE, so a local
// HTTPS cloud can have a throwaway CA. Other builds ignore that variable, saying so.
class CloudClient : public QObject
{
    Q_OBJECT
public:
    enum class Method { Get, Put, Post };
    struct Request
    {
        Method method = Method::Get;
        QUrl url;
        QByteArray body;
        bool json = true;         // "Content-Type: application/json"
        bool bypassCache = false; // always ask the network
        int timeoutMs = 0;        // 0: the client's time-out
    };
    using Done = std::function<void(const CloudReply&)>;

    // Nothing the cloud sends is this large.
    static constexpr qint64 maxReplyBytes = 4 * 1024 * 1024;

    explicit CloudClient(QObject* parent = nullptr);
    ~CloudClient() override;

    // A request with no progress for this long is abandoned (default 30 s).
    void setTimeout(int ms) { timeoutMs = ms; }
    int timeout() const { return timeoutMs; }

    void send(const Request& request, QObject* context, Done done);
    void get(const QUrl& url, QObject* context, Done done);
    void put(const QUrl& url, const QJsonObject& body, QObject* context, Done done);
    void post(const QUrl& url, const QJsonObject& body, QObject* context, Done done);

    // Client API base URLs, read from the environment on every call.
    static QString apiBaseUrl();
    static QString resultIngesterBaseUrl();
    static QString sysCodeHashmapBaseUrl();
    // A URL from a base and a path, tolerant of what the cloud puts in ids.
    static QUrl url(const QString& text) { return QUrl(text, QUrl::TolerantMode); }

    // The environment variable a lab build reads for extra certificate authorities.
    static constexpr const char* labCaFileVariable = "OVRA_LAB_CA_FILE";
    // One line naming what is wrong with the TLS side of a failed exchange and what to do;
    // empty when TLS was not the reason.
    static QString tlsFaultText(const CloudReply& reply);

private:
    void provideAuthentication(QNetworkReply* reply, QAuthenticator* authenticator);
    void noteTlsOutcome(const CloudReply& reply);

    QNetworkAccessManager* manager;
    QSslConfiguration tls; // carried by every request
    // Per host:port, the TLS fault last logged as a warning.
    QHash<QString, QString> loggedTlsFaults;
    int timeoutMs = 30000;
};
