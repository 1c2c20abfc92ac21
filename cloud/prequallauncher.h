#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class CloudClient;
struct CloudReply;
class QSettings;

// Asks the cloud to create a prequalification for this probe and opens the browser on its
// results page. One launcher per launch; it emits finished exactly once per launch.
class PrequalLauncher : public QObject
{
    Q_OBJECT
public:
    PrequalLauncher(QSettings* settings, const QString& language, QObject* parent = nullptr);

    void launch();
    // A creation request with no progress for this long fails (default: the cloud client's 30 s).
    void setTimeout(int ms);

    // Fixed addresses (not overridable at run time).
    static QUrl creationUrl(const QString& systemCode);
    static QUrl resultsUrl(const QString& language, const QString& systemCode, const QString& id);
    // The prequalification id of a creation reply body; returns why the body was refused, or an
    // empty text.
    static QString parseCreationReply(const QByteArray& body, QString* id);

signals:
    void error();
    void finished();

private:
    void handlePostReportReply(const CloudReply& reply);
    void report(const QString& reason);
    QString systemCode() const;

    QSettings* settings;
    QString language;
    CloudClient* cloud;
};
