#pragma once

#include "nettests/testbase.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QUuid>

// Reports the local address and MAC that outgoing traffic uses and the gateway's address and
// MAC towards the cloud. Runs to its end inside start (its look-ups block) and always succeeds;
// a fact that cannot be found reads "error".
class NetInfo : public TestBase
{
    Q_OBJECT
public:
    explicit NetInfo(QUuid testCode, QObject* parent = nullptr);

    // Runs the whole test; testFinished has been emitted when it returns.
    bool start();
    // Nothing to stop: the test has always finished by the time anyone could call this.
    void stopTest() override {}
    QUuid getTestCode() const override { return testCode; }

signals:
    void testFinished(QUuid testCode, QJsonObject logdata, bool success);

public slots:
    void handleNetworkInformationTestFinished();

private:
    void findGateway();

    QUuid testCode;
    QHostAddress localIP;
    QString localMAC;
    QHostAddress gatewayIP;
    QString gatewayMAC;
};
