#include "ui/customermainwindow.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QSettings>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

CustomerMainWindow::CustomerMainWindow(QSettings* settings, const QString& language, QWidget* parent)
    : QMainWindow(parent), settings(settings), language(language)
{
    setWindowTitle(QStringLiteral("Ovra Network Test"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    systemCodeLabel = new QLabel(central);
    cloudStatusLabel = new QLabel(tr("Connecting..."), central);
    periodicLabel = new QLabel(central);
    networkLabel = new QLabel(central);
    lastResultLabel = new QLabel(central);
    for (QLabel* label : {systemCodeLabel, cloudStatusLabel, periodicLabel, networkLabel, lastResultLabel}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(label);
    }
    setCentralWidget(central);

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        trayIcon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_ComputerIcon), this);
        auto* menu = new QMenu(this);
        menu->addAction(tr("Show"), this, &QWidget::showNormal);
        menu->addAction(tr("Quit"), qApp, &QApplication::quit);
        trayIcon->setContextMenu(menu);
        trayIcon->show();
    }
    show();
}

CustomerMainWindow::~CustomerMainWindow() = default;

void CustomerMainWindow::populateSystemCode(QString systemCode)
{
    systemCodeLabel->setText(tr("System code: %1").arg(systemCode));
}

void CustomerMainWindow::handleClientAPIStatusChanged(bool bUp, QString errorString)
{
    cloudStatusLabel->setText(bUp ? tr("Connected") : tr("Not connected: %1").arg(errorString));
}

void CustomerMainWindow::handlePeriodicTestingEnabled(bool enabled)
{
    if (!enabled)
        periodicLabel->setText(tr("Periodic testing is off"));
}

void CustomerMainWindow::handleNextPeriodicTestingScheduled(QDateTime nextRun)
{
    periodicLabel->setText(
        tr("Next periodic test: %1").arg(QLocale().toString(nextRun, QLocale::ShortFormat)));
}

void CustomerMainWindow::handleNetworkInformationChanged(QString localIp, QString localMac, QString gatewayIp,
                                                         QString gatewayMac)
{
    networkLabel->setText(
        tr("Local: %1 (%2)  Gateway: %3 (%4)").arg(localIp, localMac, gatewayIp, gatewayMac));
}

void CustomerMainWindow::handleTestFinished(QString testType)
{
    lastResultLabel->setText(tr("Last result: %1").arg(testType));
}

void CustomerMainWindow::handleKillswitchStatusChanged(int sourceErrorCode, int hibernationDuration)
{
    if (sourceErrorCode == 0)
        cloudStatusLabel->setText(tr("Connected"));
    else
        cloudStatusLabel->setText(tr("Paused by the service (Error Code %1), next check in %2 s")
                                      .arg(sourceErrorCode)
                                      .arg(hibernationDuration));
}
