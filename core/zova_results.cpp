#include "core/zova.h"

#include <QDebug>

void Zova::handleTestFinished(QUuid testCode, QString type, QJsonObject logData, bool success)
{
    Q_UNUSED(logData)
    qDebug() << "Zova::handleTestFinished" << type << testCode << success;
}
