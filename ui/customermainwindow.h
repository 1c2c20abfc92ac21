#pragma once

#include <QDateTime>
#include <QMainWindow>
#include <QString>

class QLabel;
class QSettings;
class QSystemTrayIcon;

// The customer's window: system code, cloud status, network information and the latest results.
class CustomerMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    CustomerMainWindow(QSettings* settings, const QString& language, QWidget* parent = nullptr);
    ~CustomerMainWindow() override;

public slots:
    void populateSystemCode(QString systemCode);
    void handleClientAPIStatusChanged(bool bUp, QString errorString);
    void handlePeriodicTestingEnabled(bool enabled);
    void handleNextPeriodicTestingScheduled(QDateTime nextRun);
    void handleNetworkInformationChanged(QString localIp, QString localMac, QString gatewayIp,
                                         QString gatewayMac);
    void handleTestFinished(QString testType);
    void handleKillswitchStatusChanged(int sourceErrorCode, int hibernationDuration);

private:
    QSettings* settings;
    QString language;
    QLabel* systemCodeLabel;
    QLabel* cloudStatusLabel;
    QLabel* periodicLabel;
    QLabel* networkLabel;
    QLabel* lastResultLabel;
    QSystemTrayIcon* trayIcon = nullptr;
};
