#include "core/deployment.h"
#include "core/zova.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <random>

namespace {
const int killSwitchCheckIntervalMs = 60000;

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

void Zova::suspend()
{
    suspended = true;
    enterHibernation();
}

void Zova::resume()
{
    suspended = false;
    if (activeKillSwitchUrls.isEmpty())
        wakeUp();
}

QSet<QUrl> Zova::getKillSwitchUrls()
{
    const QString base = QLatin1String(Deployment::killSwitchRoot) + QStringLiteral("vykkillswitch/");
    const QString code = settings->value(QStringLiteral("system_test_code")).toString();
    return {QUrl(base + QStringLiteral("killall")), QUrl(base + code)};
}

void Zova::checkKillSwitch()
{
    const QSet<QUrl> urls = getKillSwitchUrls();
    for (const QUrl& url : urls) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // A stalled host must not leave a reply open per check forever.
        request.setTransferTimeout(killSwitchTimeoutMs);
        QNetworkReply* reply = networkAccessManager->get(request);
        connect(reply, &QNetworkReply::sslErrors, this, &Zova::killSwitchSslErrors);
        connect(reply, &QNetworkReply::finished, this, &Zova::killSwitchNetRequestFinished);
        connect(reply, &QNetworkReply::errorOccurred, this, &Zova::killSwitchNetRequestError);
    }
}

void Zova::killSwitchSslErrors(QList<QSslError> err)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    qWarning() << "Kill Switch SSL error.";
    for (const QSslError& error : qAsConst(err))
        qWarning().noquote() << error.errorString();
    if (!reply)
        return;
    reply->deleteLater();
    handleActiveKillswitch(reply->url(), 1000);
}

void Zova::killSwitchNetRequestError(QNetworkReply::NetworkError code)
{
    // A 404 surfaces as content-not-found; the finished handler decides on the status alone.
    if (code == QNetworkReply::ContentNotFoundError)
        return;
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    qWarning().noquote() << QStringLiteral("Kill Switch Network error ") + networkErrorName(code);
    if (!reply)
        return;
    reply->deleteLater();
    handleActiveKillswitch(reply->url(), 2000 + int(code));
}

void Zova::killSwitchNetRequestFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404) {
        handleInactiveKillswitch(reply->url());
        return;
    }
    qDebug() << "Go to hibernation because http status code was not 404 : " << status;
    handleActiveKillswitch(reply->url(), 3000 + status);
    // No answer at all (nothing listening, no route, time-out): say so, since the pause
    // above otherwise reads like an operator's decision. The last engagement set the pause.
    if (status == 0 && isUnreachable(reply->error())) {
        qWarning().noquote() << QStringLiteral(
                                    "kill-switch service at %1 unreachable: pausing %2 s as a precaution")
                                    .arg(reply->url().toString())
                                    .arg(killSwitchTimer->interval() / 1000);
        static bool labHintGiven = false;
        if (Deployment::isLab && !labHintGiven) {
            labHintGiven = true;
            qInfo() << "This lab build expects the local cloud simulator on" << Deployment::killSwitchRoot
                    << "- start both with scripts/run-lab.sh";
        }
    }
}

void Zova::handleActiveKillswitch(QUrl url, int sourceErrorCode)
{
    activeKillSwitchUrls.insert(url);
    const int duration = drawHibernationSeconds();
    qWarning().noquote() << QStringLiteral("Killswitch engaged for ") + url.toString() +
                                QStringLiteral(". Going into hibernation for ") + QString::number(duration) +
                                QStringLiteral("seconds");
    killSwitchTimer->setInterval(duration * 1000);
    enterHibernation();
    emit killswitchStatusChanged(sourceErrorCode, duration);
}

void Zova::handleInactiveKillswitch(QUrl url)
{
    if (!activeKillSwitchUrls.remove(url) || !activeKillSwitchUrls.isEmpty())
        return;
    if (!suspended)
        wakeUp();
    killSwitchTimer->setInterval(killSwitchCheckIntervalMs);
    emit killswitchStatusChanged(0, 0);
}

void Zova::enterHibernation()
{
    if (hibernating)
        return;
    hibernating = true;
    qInfo() << "Entering into hibernation...";

    clearTestQueue();
    inDepthTimer->stop();
    enablePeriodicTesting(false);
    enableControlChannel(false);

    // Copies: a test may finish synchronously and its finish slot edits the table.
    const auto stopAll = [](const TestTable& table) {
        const QList<QSharedPointer<TestBase>> tests = table.values();
        for (const QSharedPointer<TestBase>& test : tests)
            test->stopTest();
    };
    const auto stopAllIdentified = [](const IdentifiedTestTable& table) {
        QList<QSharedPointer<TestBase>> tests;
        for (const auto& byIdentifier : table)
            tests += byIdentifier.values();
        for (const QSharedPointer<TestBase>& test : qAsConst(tests))
            test->stopTest();
    };
    stopAll(tcpTests);
    stopAll(dnsTests);
    stopAll(netInfoTests);
    stopAll(sipAlgTests);
    stopAll(bandwidthTests);
    stopAll(reverseTracerouteTests);
    stopAllIdentified(udpPingTests);
    stopAllIdentified(udpStreamTests);
    stopAllIdentified(natBindingTimeoutTests);
    stopAllIdentified(natBindingStressTests);
    if (tracerouteService)
        tracerouteService->stopAllTests();
    if (icmpPingService)
        icmpPingService->stopAllTests();

    enableUpdateChecking(false);
    emit hibernationStatusChanged(true);
}

void Zova::wakeUp()
{
    if (hibernating) {
        hibernating = false;
        if (mappingPublishPending) {
            publishSystemTestCodeMapping();
            mappingPublishPending = false;
        } else {
            qInfo() << "Waking-up from hibernation...";
        }
    } else {
        if (!mappingPublishPending)
            return;
        publishSystemTestCodeMapping();
        mappingPublishPending = false;
    }

    enableUpdateChecking(true);
    checkForSofwareUpdate();
    enableControlChannel(true);
    clientAPIHealthCheck();
    if (testDestinations.isEmpty()) {
        requestTestDestinationsUpdate();
    } else {
        startTestDestinationsTimer();
        enablePeriodicTesting(true);
    }
    startInDepthCheckTimer();
    emit hibernationStatusChanged(false);
}
