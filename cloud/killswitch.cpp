#include "cloud/killswitch.h"

#include "cloud/cloudclient.h"
#include "core/deployment.h"

#include <QDebug>
#include <QMetaEnum>
#include <QTimer>

#include <chrono>
#include <random>

namespace {

// Seconds of hibernation, drawn anew with a freshly seeded generator on every engagement.
int drawHibernationSeconds()
{
    std::mt19937 generator(
        static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> distribution(60, 1200);
    return distribution(generator);
}

// Failures to reach the host at all, as opposed to a host that answered badly (TLS, HTTP).
bool isUnreachable(QNetworkReply::NetworkError code)
{
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

QString networkErrorName(QNetworkReply::NetworkError code)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}
} // namespace

KillSwitch::KillSwitch(std::function<QString()> systemCode, QObject* parent)
    : QObject(parent), systemCode(std::move(systemCode)), checkTimer(new QTimer(this))
{
    connect(checkTimer, &QTimer::timeout, this, &KillSwitch::check);
}

void KillSwitch::start()
{
    checkTimer->start(checkIntervalMs);
    active = urls();
    check();
}

QSet<QUrl> KillSwitch::urls() const
{
    const QString base = QLatin1String(Deployment::killSwitchRoot) + QStringLiteral("vykkillswitch/");
    const QString code = systemCode();
    return {QUrl(base + QStringLiteral("killall")), QUrl(base + code)};
}

void KillSwitch::check()
{
    if (!cloud) {
        qDebug() << "KillSwitch: no cloud access, no check";
        return;
    }
    const QSet<QUrl> targets = urls();
    for (const QUrl& url : targets) {
        CloudClient::Request request;
        request.url = url;
        request.json = false;
        request.bypassCache = true;
        // A stalled host must not leave a reply open per check for ever.
        request.timeoutMs = timeoutMs;
        cloud->send(request, this, [this](const CloudReply& reply) { handleReply(reply); });
    }
}

// A single failing check may engage the kill switch more than once (TLS, then the transfer error,
// then the status); the last one decides the hibernation time.
KillSwitch::Verdict KillSwitch::judge(const CloudReply& reply)
{
    Verdict verdict;
    if (!reply.sslErrors.isEmpty())
        verdict.engagements.append(1000);
    // A 404 surfaces as content-not-found, and an answer abandoned at the size cap as cancelled;
    // the status alone decides then.
    if (!reply.ok() && reply.error != QNetworkReply::ContentNotFoundError && !reply.tooLarge)
        verdict.engagements.append(2000 + int(reply.error));
    if (reply.status == 404)
        verdict.absent = true;
    else
        verdict.engagements.append(3000 + reply.status);
    return verdict;
}

void KillSwitch::handleReply(const CloudReply& reply)
{
    const Verdict verdict = judge(reply);
    for (int code : verdict.engagements) {
        if (code == 1000) {
            qWarning() << "Kill Switch SSL error.";
            for (const QSslError& error : reply.sslErrors)
                qWarning().noquote() << error.errorString();
        } else if (code < 3000) {
            qWarning().noquote() << QStringLiteral("Kill Switch Network error ") +
                                        networkErrorName(reply.error);
        } else {
            qDebug() << "Go to hibernation because http status code was not 404 : " << reply.status;
        }
        engage(reply.url, code);
    }
    if (verdict.absent) {
        release(reply.url);
        return;
    }
    // No answer at all (nothing listening, no route, time-out): say so, since the pause
    // above otherwise reads like an operator's decision. The last engagement set the pause.
    if (reply.status == 0 && isUnreachable(reply.error)) {
        qWarning().noquote() << QStringLiteral(
                                    "kill-switch service at %1 unreachable: pausing %2 s as a precaution")
                                    .arg(reply.url.toString())
                                    .arg(checkTimer->interval() / 1000);
        static bool labHintGiven = false;
        if (Deployment::isLab && !labHintGiven) {
            labHintGiven = true;
            qInfo() << "This lab build expects the local cloud simulator on" << Deployment::killSwitchRoot
                    << "- start both with scripts/run-lab.sh";
        }
    }
}

void KillSwitch::engage(const QUrl& url, int sourceErrorCode)
{
    active.insert(url);
    const int duration = drawHibernationSeconds();
    qWarning().noquote() << QStringLiteral("Killswitch engaged for ") + url.toString() +
                                QStringLiteral(". Going into hibernation for ") + QString::number(duration) +
                                QStringLiteral("seconds");
    checkTimer->setInterval(duration * 1000);
    emit engaged(sourceErrorCode, duration);
}

void KillSwitch::release(const QUrl& url)
{
    if (!active.remove(url) || !active.isEmpty())
        return;
    checkTimer->setInterval(checkIntervalMs);
    emit released();
}
