/*
 * Drives the customer window and its tray menu from controller slots. The cloud status,
 * kill-switch and system code slots set the flags that enable the pre-qualification action, while
 * the schedule and test slots reset and set the status icons. Whether a tray exists decides
 * start-up, minimise and close behaviour, since without one a hidden window could not be reached
 * again. The first time the window is shown, the rebranding notice runs once and is recorded in
 * the settings. Times come from a replaceable clock.
 */
#include "ui/customermainwindow.h"

#include "cloud/prequallauncher.h"
#include "cloud/systemcode.h"
#include "core/appinfo.h"
#include "ui/ovrarebrandingdialog.h"
#include "ui/stylesheet.h"
#include "ui_customermainwindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QMenu>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>

namespace {
// Adds the bundled fonts to the application font database. Return values are not checked, so a
// font that fails to load is skipped.
void registerFonts()
{
    for (const char* font : {":/Inter-Regular.otf", ":/Inter-SemiBold.otf", ":/InterDisplay-SemiBold.otf"})
        QFontDatabase::addApplicationFont(QLatin1String(font));
}
} // namespace

// trayAvailable starts from the platform's report and can be changed by setTrayAvailable. The
// clock defaults to the current local time.
CustomerMainWindow::CustomerMainWindow(QSettings* settings, const QString& localeName, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::CustomerMainWindow), settings(settings),
      applicationName(QLatin1String(AppInfo::applicationName)),
      actionShow(new QAction(tr("&Show %1").arg(applicationName), this)),
      actionCopy(new QAction(tr("&Copy System Code to Clipboard"), this)),
      actionPrequal(new QAction(tr("&Launch pre-qualification test"), this)), locale(localeName),
      trayAvailable(QSystemTrayIcon::isSystemTrayAvailable()), clock(&QDateTime::currentDateTime)
{
    registerFonts();

    ui->setupUi(this);
    setWindowTitle(applicationName);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    ui->titleBanner->hide();

    setStyleSheet(readStyleSheet(QStringLiteral(":/customermainwindow.qss")));

    statusBar()->setSizeGripEnabled(false);
    statusBar()->hide();

    ui->lblVersion->setText(QLatin1String(AppInfo::version));
    // Until the cloud reports, the server status shows the failed icon with "Testing..." and both
    // test icons show failed.
    setServerStatus(false, tr("Testing..."));
    resetTestIcons();

    // The window takes the size of its contents and cannot be resized.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    actionQuit = new QAction(tr("&Quit %1").arg(applicationName), this);
    connect(actionQuit, &QAction::triggered, qApp, &QCoreApplication::quit);

    // Copy and pre-qualification stay disabled until populateSystemCode supplies a code.
    actionCopy->setEnabled(false);
    actionPrequal->setEnabled(false);

    connect(actionShow, &QAction::triggered, this, &CustomerMainWindow::showAndRaise);
    connect(actionCopy, &QAction::triggered, this, &CustomerMainWindow::copySystemCodeToClipboard);
    connect(actionPrequal, &QAction::triggered, this, &CustomerMainWindow::handlePrequalLaunchRequest);

    auto* menu = new QMenu(this);
    menu->addAction(actionShow);
    menu->addAction(actionCopy);
    menu->addSeparator();
    menu->addAction(actionPrequal);
    menu->addSeparator();
    menu->addAction(actionQuit);

    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/Ovra_icon.png")), this);
    trayIcon->setToolTip(applicationName);
    trayIcon->setContextMenu(menu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &CustomerMainWindow::handleTrayClicked);
    trayIcon->setVisible(true);
    setWindowIcon(QIcon(QStringLiteral(":/Ovra_icon.png")));

    // The window decides when the program ends (Quit, or closing it without a tray); a closing
    // dialog while the window is hidden in the tray must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
}

CustomerMainWindow::~CustomerMainWindow() = default;

void CustomerMainWindow::setTrayAvailable(bool available)
{
    trayAvailable = available;
}

// With a tray the window starts hidden and is reached through the tray menu or a double click.
void CustomerMainWindow::presentAtStart()
{
    if (!trayAvailable)
        showAndRaise();
}

void CustomerMainWindow::setClock(std::function<QDateTime()> newClock)
{
    clock = std::move(newClock);
}

QPixmap CustomerMainWindow::statusPixmap(bool good) const
{
    return QPixmap(good ? QStringLiteral(":/complete_icon.png") : QStringLiteral(":/failed_icon.png"));
}

void CustomerMainWindow::setServerStatus(bool good, const QString& text)
{
    ui->lblServerStatus->setText(text);
    ui->lblServerStatusIndicator->setPixmap(statusPixmap(good));
}

void CustomerMainWindow::resetTestIcons()
{
    for (QLabel* icon : {ui->lblDNSStatus, ui->lblPingStatus})
        icon->setPixmap(statusPixmap(false));
}

// Called after every change to the three flags, so the action's state follows them.
void CustomerMainWindow::updatePrequalAction()
{
    // A launch needs a system code, a reachable cloud and no launch already under way.
    actionPrequal->setEnabled(prequalAllowed && systemCodeKnown && !prequalRunning);
}

// Also marks the cloud as reachable, so the pre-qualification action turns on as soon as a code
// arrives. The second label shows the word-list form of the code.
void CustomerMainWindow::populateSystemCode(QString systemCode)
{
    ui->lblSystemCode->setText(systemCode);
    systemCodeKnown = true;
    actionCopy->setEnabled(true);
    prequalAllowed = true;
    updatePrequalAction();
    ui->lblSystemCodeBio->setText(SystemCode::wordListOf(systemCode));
}

void CustomerMainWindow::handleClientAPIStatusChanged(bool bUp, QString errorString)
{
    prequalAllowed = bUp;
    updatePrequalAction();
    if (bUp)
        setServerStatus(true, tr("Connected and ready"));
    else
        setServerStatus(false, tr("Disconnected. %1").arg(errorString));
}

void CustomerMainWindow::handleKillswitchStatusChanged(int sourceErrorCode, int hibernationDuration)
{
    // A non-zero source error code means the kill switch is on. Example: at 14:00 with a
    // hibernation of 1800 s, the reattempt time reads 14:30 in the locale's short format.
    if (sourceErrorCode != 0) {
        prequalAllowed = false;
        updatePrequalAction();
        const QTime reattempt = clock().addSecs(hibernationDuration).time();
        setServerStatus(false, tr("Disconnected, reattempt at %1\nError Code %2")
                                   .arg(locale.toString(reattempt, QLocale::ShortFormat))
                                   .arg(sourceErrorCode));
        resetTestIcons();
        return;
    }
    prequalAllowed = true;
    updatePrequalAction();
    setServerStatus(true, tr("Connected and ready"));
}

void CustomerMainWindow::handlePeriodicTestingEnabled(bool bEnabled)
{
    if (!bEnabled)
        ui->lblNextPeriodicTime->setText(tr("Disabled"));
}

void CustomerMainWindow::handleNextPeriodicTestingScheduled(QDateTime next)
{
    // The moment of scheduling is shown as the last run time, read from the replaceable clock.
    ui->lblLastPeriodicTime->setText(locale.toString(clock(), QLocale::ShortFormat));
    ui->lblNextPeriodicTime->setText(locale.toString(next, QLocale::ShortFormat));
    // The run starting now has no results yet.
    resetTestIcons();
}

// Only "dns" and "udpping" have icons, and other types are ignored. Icons go back to failed at the
// next schedule or kill-switch stop.
void CustomerMainWindow::handleTestFinished(QString testType)
{
    QLabel* icon = nullptr;
    if (testType == QLatin1String("dns"))
        icon = ui->lblDNSStatus;
    else if (testType == QLatin1String("udpping"))
        icon = ui->lblPingStatus;
    if (icon)
        icon->setPixmap(statusPixmap(true));
}

void CustomerMainWindow::handleNetworkInformationChanged(QString localIP, QString localMAC, QString gatewayIP,
                                                         QString gatewayMAC)
{
    ui->lblLocalIP->setText(localIP);
    ui->lblLocalMAC->setText(localMAC);
    ui->lblGatewayIP->setText(gatewayIP);
    ui->lblGatewayMAC->setText(gatewayMAC);
}

void CustomerMainWindow::copySystemCodeToClipboard()
{
    // Before the first code the label holds only its placeholder, which is nobody's code.
    if (!systemCodeKnown)
        return;
    QApplication::clipboard()->setText(ui->lblSystemCode->text());
}

void CustomerMainWindow::handleTrayClicked(QSystemTrayIcon::ActivationReason r)
{
    // Only a double click toggles the window.
    if (r == QSystemTrayIcon::DoubleClick)
        toggleShow();
}

void CustomerMainWindow::toggleShow()
{
    if (isVisible())
        hide();
    else
        showAndRaise();
}

void CustomerMainWindow::showAndRaise()
{
    // showNormal also restores a minimised window. The notice comes after it, so it opens over a
    // visible window.
    showNormal();
    activateWindow();
    raise();
    showRebrandingNoticeOnce();
}

void CustomerMainWindow::showRebrandingNoticeOnce()
{
    const QString key = QLatin1String(OvraRebrandingDialog::announcedKey);
    // Only the stored text "true" counts as already announced.
    if (settings->value(key).toString() == QLatin1String("true"))
        return;
    // Stored first: a crash or kill while the notice is open still counts as announced.
    settings->setValue(key, QStringLiteral("true"));
    settings->sync();
    OvraRebrandingDialog dialog(this);
    // exec runs a nested event loop until the dialog is dismissed.
    dialog.exec();
}

void CustomerMainWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        if (windowState() & Qt::WindowMinimized) {
            // Without a tray the task bar is the only way back. Hidden once the state change is
            // through, so the platform window is not torn down inside its own notification.
            if (trayAvailable)
                QTimer::singleShot(0, this, [this] {
                    if (windowState() & Qt::WindowMinimized)
                        hide();
                });
        }
    }
    QMainWindow::changeEvent(event);
}

void CustomerMainWindow::closeEvent(QCloseEvent* event)
{
    // Without a tray, closing quits explicitly, since quitting on the last closed window is turned
    // off. With a tray, the close is ignored and the window only hides.
    if (!trayAvailable) {
        event->accept();
        QCoreApplication::quit();
        return;
    }
    hide();
    event->ignore();
}

void CustomerMainWindow::handlePrequalLaunchRequest()
{
    // Blocks a second launch while one runs, and any launch before a code exists.
    if (prequalRunning || !systemCodeKnown)
        return;
    prequalRunning = true;
    updatePrequalAction();
    // The language is the locale name up to '_', so de_CH gives de.
    const QString languageCode = locale.name().section(QLatin1Char('_'), 0, 0);
    auto* launcher = new PrequalLauncher(settings, languageCode, this);
    // Clearing the flag re-enables the action. The launcher is the sender of this signal, so it is
    // deleted later, not inside its own emission.
    connect(launcher, &PrequalLauncher::finished, this, [this, launcher] {
        prequalRunning = false;
        updatePrequalAction();
        launcher->deleteLater();
    });
    launcher->launch();
}
