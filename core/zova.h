#pragma once

#include "core/commandrequest.h"
#include "core/portpool.h"
#include "icmp/icmpservices.h"
#include "nettests/testbase.h"

#include <QDateTime>
#include <QHash>
#include <QHostInfo>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QSharedPointer>
#include <QString>
#include <QUuid>

#include <cstdint>

class QSettings;
class QTimer;

// The controller: owns every queue, timer, pool and test, and talks to the cloud.
// Its members are implemented across core/zova_*.cpp and cloud/zova_*.cpp, one file per concern.
class Zova : public QObject
{
    Q_OBJECT
public:
    explicit Zova(QSettings* settings, QObject* parent = nullptr);
    ~Zova() override;

    bool init();

    QSettings* getSettings() const { return settings; }

signals:
    // --- towards the user interface
    void systemCodeChanged(QString systemCode);
    void clientAPIStatusChanged(bool bUp, QString errorString = QString());
    void periodicTestingEnabledChanged(bool enabled);
    void periodicTestingScheduled(QDateTime nextRun);
    void networkInformationChanged(QString localIp, QString localMac, QString gatewayIp, QString gatewayMac);
    void testFinished(QString testType);
    void killswitchStatusChanged(int sourceErrorCode = 0, int hibernationDuration = 0);
    void sequenceStatusChanged(QUuid testCode, QString identifier, QString status, QString testNote);

public slots:
    // --- result reporting (core/zova_results.cpp)
    void handleTestFinished(QUuid testCode, QString type, QJsonObject logData, bool success);

    // --- launchers and finish slots, one file per family
    // TCP (core/zova_tcp.cpp)
    bool handleTCP(QUuid testCode, QHostInfo destination, QString arg);
    void handleTCPFinished(QUuid testCode, QJsonObject logData, bool success);
    // ICMP ping and traceroute (core/zova_icmp.cpp)
    bool handleTraceroute(QUuid testCode, QHostInfo destination);
    void handleTracerouteFinished(QUuid testCode, QJsonObject logData, bool success);
    bool handleICMPPing(QUuid testCode, QHostInfo destination);
    void handleICMPPingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    // UDP ping, UDP stream, NAT binding (core/zova_udp.cpp)
    bool handleUDPPing(QUuid testCode, QHostInfo destination, QString arg);
    void handleUDPPingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    bool handleUDPStream(QUuid testCode, QHostInfo destination, QString arg);
    void handleUDPStreamFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    bool handleNatBindingTimeout(QUuid testCode, QHostInfo destination);
    void handleNatBindingTimeoutFinished(QUuid testCode, uint16_t identifier, QJsonObject logData,
                                         bool success);
    bool handleNatBindingStress(QUuid testCode, QHostInfo destination);
    void handleNatBindingStressFinished(QUuid testCode, uint16_t identifier, QJsonObject logData,
                                        bool success);
    // DNS and network information (core/zova_dns.cpp)
    bool handleDNS(QUuid testCode, QJsonObject testParameters);
    void handleDNSFinished(QUuid testCode, QJsonObject testData, bool success);
    bool handleNetworkInformation(QUuid testCode);
    void handleNetworkInformationFinished(QUuid testCode, QJsonObject logData, bool success);
    // SIP ALG, bandwidth, reverse traceroute (core/zova_pending.cpp)
    bool handleSipAlg(QUuid testCode, QHostInfo destination);
    void handleSipAlgFinished(QUuid testCode, QUuid branchID, QJsonObject logData, bool success);
    bool handleBandwidth(QUuid testCode, QHostInfo destination);
    void handleBandwidthFinished(QUuid testCode, QJsonObject logData, bool success);
    bool handleReverseTraceroute(QUuid testCode, QHostInfo destination);
    void handleReverseTracerouteFinished(QUuid testCode, QJsonObject logData, bool success);

    // --- status report (core/zova_status.cpp)
    void printStatusReport();

protected:
    // Logs the common launcher failure for a destination without an address.
    static bool hasAddress(const QHostInfo& destination, const QUuid& testCode);
    // Launcher of a type whose test is not part of this build: the launch fails with a log line.
    static bool launchUnavailable(const char* wireCode, const QUuid& testCode);

    QSettings* settings;

    // Identifier pools: ICMP ping; UDP ping and UDP stream; the two NAT binding tests.
    QScopedPointer<PortPool> identifierPool;
    QScopedPointer<PortPool> udpPool;
    QScopedPointer<PortPool> natPool;

    QTimer* statusReportTimer = nullptr;

    // Live test objects by run identifier (then by 16-bit identifier where the type has one).
    // Entries are created with QObject::deleteLater as deleter; dropping one deletes the test later.
    using TestTable = QHash<QUuid, QSharedPointer<TestBase>>;
    using IdentifiedTestTable = QHash<QUuid, QHash<uint16_t, QSharedPointer<TestBase>>>;
    TestTable tcpTests;
    TestTable dnsTests;
    TestTable netInfoTests;
    TestTable sipAlgTests;
    TestTable bandwidthTests;
    TestTable reverseTracerouteTests;
    IdentifiedTestTable udpPingTests;
    IdentifiedTestTable udpStreamTests;
    IdentifiedTestTable natBindingTimeoutTests;
    IdentifiedTestTable natBindingStressTests;

    // Created by initIcmpServices (core/zova_icmp.cpp); children of the controller.
    Traceroute::IService* tracerouteService = nullptr;
    ICMPPing::IService* icmpPingService = nullptr;
    bool initIcmpServices();
};
