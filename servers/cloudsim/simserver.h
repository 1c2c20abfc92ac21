#pragma once

#include "httpconnection.h"
#include "tlsserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

// The cloud side for the agent: Client API, result ingester, mapping service, kill-switch files and
// prequalification, plus the /_sim/ control routes that tests use to steer it.
class SimServer : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QHostAddress address = QHostAddress(QHostAddress::LocalHost);
        quint16 port = 18080;
        QString recordFile;
        // HTTPS when both are set (PEM certificate chain and unencrypted key).
        QString tlsCertificateFile;
        QString tlsKeyFile;
        bool quiet = false;
        int maxConnections = 128;
        int maxLogEntries = 10000;
        HttpLimits limits;
    };

    explicit SimServer(const Options& options, QObject* parent = nullptr);

    bool start(QString* error);
    quint16 port() const;
    QString rootUrl() const;

private:
    // One behaviour rule set through POST /_sim/behaviour.
    struct Rule
    {
        QString match;
        QString challenge; // "normal", "always", "none"
        int status = 0;
        int stallMs = 0;
        QString body; // "", "malformed", "oversized", "empty"
        qint64 oversizedBytes = 10 * 1024 * 1024;
        bool hasContent = false;
        QByteArray content;
        bool drop = false;
        int remaining = -1;
        QJsonObject source;
    };

    void onNewConnection();
    HttpResponse handle(const HttpRequest& request);
    HttpResponse handleControl(const HttpRequest& request);
    HttpResponse handleCloud(const HttpRequest& request);
    HttpResponse routeCloud(const HttpRequest& request);
    void onRejected(const HttpRequest& request, int status, const QString& reason);
    bool credentialsValid(const HttpRequest& request) const;
    static bool routeIsOpen(const QString& path);
    int findRule(const QString& path) const;
    bool parseRule(const QJsonObject& object, Rule* rule, QString* error) const;
    QJsonObject fillRequestDefaults(QJsonObject item) const;
    void record(const HttpRequest& request, int status, bool authorized, const QString& note = QString());
    void logLine(const QString& line) const;

    Options options;
    TlsServer* server;
    int connectionCount = 0;
    bool acceptingPaused = false;
    QSet<HttpConnection*> connections;
    QElapsedTimer capLogged;
    QFile recordOut;
    qint64 sequence = 0;
    qint64 droppedLogEntries = 0;
    QJsonArray requestLog;
    QList<QJsonObject> queuedRequests;
    QJsonArray targets;
    QSet<QString> engagedKillSwitches;
    QList<Rule> rules;
};
