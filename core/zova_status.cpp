#include "core/zova.h"

#include <QDebug>

void Zova::printStatusReport()
{
    qDebug() << "***********************";
    qDebug() << "Status Report";
}
