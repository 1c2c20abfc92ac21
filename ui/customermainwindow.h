#pragma once

#include <QDateTime>
#include <QLocale>
#include <QMainWindow>
#include <QScopedPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QSettings;

namespace Ui {
class CustomerMainWindow;
}

// The customer's window and tray icon. It only shows what the controller signals; its own actions
// are showing and hiding itself, copying the system code, launching the prequalification test,
// quitting and the one-time rebranding notice.
class CustomerMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    CustomerMainWindow(QSettings* settings, const QString& localeName, QWidget* parent = nullptr);
    ~CustomerMainWindow() override;

    // Where the desktop has no tray, a hidden window could never be reached again: the window is
    // then shown at start, minimising keeps it on the task bar and closing it ends the program.
    void setTrayAvailable(bool available);
    // Start-up calls this once the event loop runs.
    void presentAtStart();

    // The local clock the kill-switch reattempt time and the "Tests Run" time are taken from.
    void setClock(std::function<QDateTime()> clock);

    QSystemTrayIcon* systemTrayIcon() const { return trayIcon; }
    QAction* showAction() const { return actionShow; }
    QAction* copyAction() const { return actionCopy; }
    QAction* prequalificationAction() const { return actionPrequal; }
    QAction* quitAction() const { return actionQuit; }

public slots:
    void populateSystemCode(QString systemCode);
    void handleClientAPIStatusChanged(bool bUp, QString errorString);
    void handlePeriodicTestingEnabled(bool bEnabled);
    void handleNextPeriodicTestingScheduled(QDateTime next);
    void handleNetworkInformationChanged(QString localIP, QString localMAC, QString gatewayIP,
                                         QString gatewayMAC);
    void handleTestFinished(QString testType);
    void handleKillswitchStatusChanged(int sourceErrorCode = 0, int hibernationDuration = 0);
    void toggleShow();
    void copySystemCodeToClipboard();
    void handleTrayClicked(QSystemTrayIcon::ActivationReason r);
    void handlePrequalLaunchRequest();

    void showAndRaise();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showRebrandingNoticeOnce();
    void setServerStatus(bool good, const QString& text);
    void resetTestIcons();
    void updatePrequalAction();
    QPixmap statusPixmap(bool good) const;

    QScopedPointer<Ui::CustomerMainWindow> ui;
    QSettings* settings;
    const QString applicationName;
    QAction* actionShow;
    QAction* actionCopy;
    QAction* actionPrequal;
    QAction* actionQuit = nullptr;
    QLocale locale;
    QSystemTrayIcon* trayIcon = nullptr;
    bool trayAvailable;
    bool systemCodeKnown = false;
    bool prequalAllowed = false;
    bool prequalRunning = false;
    std::function<QDateTime()> clock;
};
