#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QSettings;

// Asks the cloud to create a prequalification for this probe and opens the browser on its
// results page. One launcher per launch; it emits finished exactly once per launch.
class PrequalLauncher : public QObject
{
    Q_OBJECT
public:
    PrequalLauncher(QSettings* settings, const QString& language, QObject* parent = nullptr);

    void launch();

    // Fixed addresses (not overridable at run time).
    static QUrl creationUrl(const QString& systemCode);
    static QUrl resultsUrl(const QString& language, const QString& systemCode, const QString& id);

signals:
    void error();
    void finished();

protected slots:
    void handlePostReportReply();

private:
    void report(const QString& reason);
    QString systemCode() const;

    QSettings* settings;
    QString language;
    // Its own manager: no authentication answer is installed on it.
    QNetworkAccessManager* networkAccessManager;
};
