#include "core/testcatalogue.h"
#include "core/zova.h"

#include <QDebug>

void Zova::printStatusReport()
{
    qDebug() << "***********************";
    qDebug() << "Status Report";
    qDebug() << "Scheduled Tests:" << channel->scheduledCount();
    qDebug() << "Waiting Tests:" << commandQueue->waitingCount();
    qDebug() << "Running Tests:" << commandQueue->runningCount();
    qDebug() << "Running Tests Cost:" << commandQueue->runningCost(0);
    // One line per catalogue type, built or not, so the report keeps its shape.
    const QMap<QByteArray, int> live = testRunner->liveByType();
    for (const TestType& type : TestCatalogue::types())
        qDebug() << type.statusLabel << live.value(QByteArray(type.wireCode));
}
