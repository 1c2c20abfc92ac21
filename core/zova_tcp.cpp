/*
 * Launches TCP connection tests. Each test is held in tcpTests under its test code until its
 * result has gone to handleTestFinished, or until its start fails.
 */
#include "core/zova.h"
#include "nettests/tcp.h"

#include <QDebug>

bool Zova::handleTCP(QUuid testCode, QHostInfo destination, QString arg)
{
    qDebug().noquote() << "Zova::handleTCP" << testCode.toString();
    bool ok = false;
    // Base-10 conversion: "443" gives 443, "70000" or "abc" fail. "0" converts and is passed on as
    // port 0.
    const ushort port = arg.toUShort(&ok, 10);
    if (!ok) {
        qWarning().noquote() << "Error: Could not convert port " + arg;
        return false;
    }
    auto* test = new TCP(testCode, destination, port, nullptr);
    // The deleteLater deleter lets the map drop the test from inside its own finish signal without
    // deleting it mid-emit.
    QSharedPointer<TestBase> entry(test, &QObject::deleteLater);
    tcpTests.insert(testCode, entry);
    connect(test, &TCP::testFinished, this, &Zova::handleTCPFinished);
    if (!test->startTest()) {
        tcpTests.remove(testCode);
        return false;
    }
    return true;
}

void Zova::handleTCPFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleTestFinished(testCode, QStringLiteral("tcp"), logData, success);
    tcpTests.remove(testCode);
}
