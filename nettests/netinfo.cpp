/*
 * Gathers everything in one blocking pass inside start. It finds the local address that the route
 * to a public host would use and the MAC of the interface carrying it. It then finds the gateway:
 * the reference host is resolved, the best route to its first address gives the next hop, and the
 * neighbour table gives that hop's MAC. handleNetworkInformationTestFinished reports the four
 * values.
 */
#include "nettests/netinfo.h"

#include "core/deployment.h"
#include "nettests/netutils.h"
#include "platform/neighbour.h"
#include "platform/route.h"

#include <QDebug>
#include <QHostInfo>
#include <QNetworkInterface>

NetInfo::NetInfo(QUuid testCode, QObject* parent) : TestBase(parent), testCode(testCode)
{
}

bool NetInfo::start()
{
    // Any public address will do: only the route towards the outside world matters, nothing is sent.
    const QHostAddress active = NetUtils::getActiveHostAddress(QHostAddress(QStringLiteral("8.8.8.8")));
    if (!active.isNull())
        localIP = QHostAddress(active.toString());

    if (!localIP.isNull()) {
        // Addresses are matched by their text; if several interfaces carry the address, the last
        // one's MAC is kept.
        const QString localText = localIP.toString();
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface& interface : interfaces) {
            const QList<QNetworkAddressEntry> entries = interface.addressEntries();
            for (const QNetworkAddressEntry& entry : entries) {
                if (entry.ip().toString() == localText)
                    localMAC = NetUtils::normaliseMac(interface.hardwareAddress());
            }
        }
    }

    findGateway();
    handleNetworkInformationTestFinished();
    return true;
}

void NetInfo::findGateway()
{
    const QString referenceHost = QString::fromUtf8(Deployment::netInfoReferenceHost);
    // A blocking look-up; only its first address is routed to.
    const QHostInfo info = QHostInfo::fromName(referenceHost);
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        qWarning().noquote() << "Error: Could not lookup host " + referenceHost;
        return;
    }

    Route::BestRoute route;
    const long routeError = Route::bestRoute(info.addresses().first(), &route);
    if (routeError != 0) {
        qCritical().noquote() << QStringLiteral("Error: GetBestRoute failed with error = %1").arg(routeError);
        return;
    }
    // A route that is not indirect has no gateway as its next hop, so nothing is stored.
    if (!route.indirect) {
        qWarning() << "Error: GetBestRoute to a local or invalid address. Gateway information is invalid.";
        qDebug() << route.forwardType << route.nextHop.toIPv4Address();
        return;
    }
    gatewayIP = route.nextHop;

    QByteArray hardware;
    const long arpError = Neighbour::hardwareAddress(gatewayIP, &hardware);
    // An empty hardware address counts as a failure even with error code 0.
    if (arpError != 0 || hardware.isEmpty()) {
        qCritical().noquote() << QStringLiteral("Error: SendARP failed with error = %1").arg(arpError);
        return;
    }
    gatewayMAC = NetUtils::formatMac(hardware);
}

void NetInfo::handleNetworkInformationTestFinished()
{
    if (!claimFinish())
        return;
    // Each value starts as "error" and is replaced only when found; success is true either way.
    QJsonObject data{{QStringLiteral("local_ip"), QStringLiteral("error")},
                     {QStringLiteral("local_mac"), QStringLiteral("error")},
                     {QStringLiteral("gateway_ip"), QStringLiteral("error")},
                     {QStringLiteral("gateway_mac"), QStringLiteral("error")}};
    if (!localIP.isNull())
        data.insert(QStringLiteral("local_ip"), localIP.toString());
    if (!localMAC.isEmpty())
        data.insert(QStringLiteral("local_mac"), localMAC);
    if (!gatewayIP.isNull())
        data.insert(QStringLiteral("gateway_ip"), gatewayIP.toString());
    if (!gatewayMAC.isEmpty())
        data.insert(QStringLiteral("gateway_mac"), gatewayMAC);
    emit testFinished(testCode, data, true);
}
