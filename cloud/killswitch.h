#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>

class CloudClient;
struct CloudReply;
class QTimer;

// The two kill-switch files (global and this probe's): checked every minute while both are
// absent, and after a drawn pause while either is present or cannot be read. Any answer but a
// 404 counts as present.
class KillSwitch : public QObject
{
    Q_OBJECT
public:
    static constexpr int checkIntervalMs = 60000;

    // systemCode is read at every check.
    KillSwitch(std::function<QString()> systemCode, QObject* parent = nullptr);

    void setClient(CloudClient* client) { cloud = client; }
    // An answer that takes longer than this counts as a failure (engaged); default 30 s.
    void setTimeout(int ms) { timeoutMs = ms; }

    // Until the first check answers, every file counts as present: starts the timer and checks.
    void start();
    void check();

    QSet<QUrl> urls() const;
    QSet<QUrl> activeUrls() const { return active; }
    bool isEngaged() const { return !active.isEmpty(); }
    QTimer* timer() const { return checkTimer; }

    // What one answer for a kill-switch file means: the error codes it engages with, in order, and
    // whether it then reads as absent (a 404, which may follow a TLS engagement).
    struct Verdict
    {
        QVector<int> engagements;
        bool absent = false;
    };
    static Verdict judge(const CloudReply& reply);

signals:
    // Every engagement, with its error code (1000 TLS, 2000 + network error, 3000 + HTTP status)
    // and the drawn pause in seconds. One failing check may engage more than once.
    void engaged(int sourceErrorCode, int hibernationSeconds);
    // The last present file answered absent.
    void released();

private:
    void handleReply(const CloudReply& reply);
    void engage(const QUrl& url, int sourceErrorCode);
    void release(const QUrl& url);

    std::function<QString()> systemCode;
    CloudClient* cloud = nullptr;
    QTimer* checkTimer;
    QSet<QUrl> active;
    int timeoutMs = 30000;
};
