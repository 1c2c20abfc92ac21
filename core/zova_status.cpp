#include "core/testcatalogue.h"
#include "core/zova.h"

#include <QDebug>

void Zova::printStatusReport()
{
    qDebug() << "***********************";
    qDebug() << "Status Report";
    qDebug() << "Scheduled Tests:" << scheduledCommands.size();
    qDebug() << "Waiting Tests:" << waitingRequests.size();
    qDebug() << "Running Tests:" << runningRequests.size();
    qDebug() << "Running Tests Cost:" << runningTestsCost(0);
    // One line per catalogue type, built or not, so the report keeps its shape.
    const QMap<QByteArray, int> live = testRunner->liveByType();
    for (const TestType& type : TestCatalogue::types())
        qDebug() << type.statusLabel << live.value(QByteArray(type.wireCode));
    qDebug() << "Unsent Results:" << (poster ? poster->unsentCount() : 0);
}
