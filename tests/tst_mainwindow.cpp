/*
 * Tests CustomerMainWindow by calling its handler slots, triggering its actions and emitting its
 * tray icon's activated signal, then reading labels, status icons, action states and window
 * visibility. init gives every test a fresh INI settings file with the rebranding notice already
 * marked announced. makeWindow builds the window on those settings with its clock fixed at 14:00,
 * which makes time texts predictable. Status icons are judged by comparing label pixmaps with the
 * complete and failed resource images. Close, minimise and quit run the real event loop under a
 * watchdog, and the prequalification test needs CloudSim on port 18080 and routes http and https
 * opening to openUrl.
 */
#include "support/cloudsim.h"
#include "ui/customermainwindow.h"
#include "ui/ovrarebrandingdialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

namespace {
// Passed to populateSystemCode and expected back unchanged in labels, the clipboard and the
// prequalification request path.
const QString systemCode = QStringLiteral("0f3c9a52-7d41-4e2b-9b8a-5c6d7e8f9a01");
// The clock value every window gets; labels built from it, or from it plus 1200 seconds, show
// 14:00 and 14:20.
const QDateTime fourteenHundred(QDate(2026, 12, 12), QTime(14, 0));

QImage imageOf(const QString& resource)
{
    // Both sides of an icon comparison go through this same format, so a resource image and a
    // label pixmap can be compared with ==.
    return QImage(resource).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
} // namespace

// Drives CustomerMainWindow through its slots, its actions and its tray icon's signal, the way the
// controller and the desktop do.
class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void closeMinimiseAndQuit_data();
    void closeMinimiseAndQuit();
    void trayDoubleClickToggles_data();
    void trayDoubleClickToggles();
    void rebrandingNotice_data();
    void rebrandingNotice();
    void killSwitchReattemptTime_data();
    void killSwitchReattemptTime();
    void testIcons_data();
    void testIcons();
    void statusSignals_data();
    void statusSignals();
    void periodicTimes();
    void copySystemCode_data();
    void copySystemCode();
    void trayMenu();
    void germanCatalogue_data();
    void germanCatalogue();
    void prequalificationLaunch_data();
    void prequalificationLaunch();

public slots:
    // Installed as the http and https handler during the prequalification test, so every URL the
    // window opens is recorded instead of being launched.
    void openUrl(const QUrl& url) { openedUrls.append(url); }

private:
    CustomerMainWindow* makeWindow(const QString& localeName = QStringLiteral("de"));
    // A missing object name aborts the whole run through qFatal rather than failing one check, so
    // a renamed widget shows up at once.
    QLabel* label(const char* name) const
    {
        auto* l = window->findChild<QLabel*>(QLatin1String(name));
        if (!l)
            qFatal("no label %s", name);
        return l;
    }
    // A label showing neither icon gives false from both this and isFailed, which the tests catch
    // by checking both.
    bool isComplete(const char* iconName) const
    {
        return label(iconName)
                   ->pixmap(Qt::ReturnByValue)
                   .toImage()
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied) ==
               imageOf(QStringLiteral(":/complete_icon.png"));
    }
    bool isFailed(const char* iconName) const
    {
        return label(iconName)
                   ->pixmap(Qt::ReturnByValue)
                   .toImage()
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied) ==
               imageOf(QStringLiteral(":/failed_icon.png"));
    }
    // Runs the event loop like the program does; returns true when it ended by itself within `ms`.
    bool programEndsWithin(int ms)
    {
        // Set only by the timer, so a normal exit with 0 from Quit or from closing the last window
        // is told apart from the timeout, which exits with 42.
        bool watchdog = false;
        QTimer timer;
        timer.setSingleShot(true);
        // The lambda holds watchdog by reference; this stays valid because the timer, and its
        // connection, are destroyed before the function returns.
        connect(&timer, &QTimer::timeout, qApp, [&watchdog] {
            watchdog = true;
            QCoreApplication::exit(42);
        });
        timer.start(ms);
        // exec blocks until something ends the loop, so the window's own close or Quit handling
        // must do so within ms for rc to be 0.
        const int rc = QCoreApplication::exec();
        return !watchdog && rc == 0;
    }
    // Accepts every rebranding notice that runs modally; counts them and the stored flag at that moment.
    void watchForNotices()
    {
        // Polling is needed because a modal dialog's exec blocks the code that opened it; this
        // timer keeps firing inside that nested event loop every 10 ms.
        noticeWatcher = new QTimer(this);
        noticeWatcher->setInterval(10);
        connect(noticeWatcher, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<OvraRebrandingDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            ++noticesShown;
            // The flag is read while the dialog is still open, to show whether it had been stored
            // by the time the notice appeared.
            flagWhileShown = settings->value(QLatin1String(OvraRebrandingDialog::announcedKey)).toString();
            // Accepting ends the dialog's modal loop so the window code that opened it carries on.
            dialog->accept();
        });
        noticeWatcher->start();
    }

    QScopedPointer<QTemporaryDir> dir;
    QScopedPointer<QSettings> settings;
    QScopedPointer<CustomerMainWindow> window;
    // Parented to the test object, which outlives every test, so cleanup deletes it explicitly to
    // stop it accepting dialogs in later tests.
    QTimer* noticeWatcher = nullptr;
    int noticesShown = 0;
    QString flagWhileShown;
    QList<QUrl> openedUrls;
};

CustomerMainWindow* TestMainWindow::makeWindow(const QString& localeName)
{
    // The window gets the raw settings pointer while the test keeps ownership in a QScopedPointer;
    // cleanup resets the window first so it never outlives those settings.
    window.reset(new CustomerMainWindow(settings.data(), localeName));
    window->setClock([] { return fourteenHundred; });
    return window.data();
}

void TestMainWindow::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    settings.reset(new QSettings(dir->filePath(QStringLiteral("settings.ini")), QSettings::IniFormat));
    // Marking the notice as announced keeps its modal dialog out of every test except
    // rebrandingNotice, where it would otherwise block without the watcher.
    settings->setValue(QLatin1String(OvraRebrandingDialog::announcedKey), QStringLiteral("true"));
    noticesShown = 0;
    flagWhileShown.clear();
    openedUrls.clear();
}

void TestMainWindow::cleanup()
{
    delete noticeWatcher;
    noticeWatcher = nullptr;
    // The window goes before the settings it points to.
    window.reset();
    settings.reset();
}

// With a tray, the window starts hidden, and close or minimise only hide it. Without a tray, it
// starts shown and closing it ends the program. A minimised window still reports visible. Quit
// always ends the program.
void TestMainWindow::closeMinimiseAndQuit_data()
{
    QTest::addColumn<bool>("tray");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("visibleAtStart");
    QTest::addColumn<bool>("visibleAfter");
    QTest::addColumn<bool>("programEnds");

    QTest::newRow("tray: close hides, program runs on") << true << "close" << false << false << false;
    QTest::newRow("tray: minimise hides") << true << "minimise" << false << false << false;
    QTest::newRow("tray: Quit ends the program") << true << "quit" << false << false << true;
    QTest::newRow("no tray: shown at start, close quits") << false << "close" << true << false << true;
    QTest::newRow("no tray: minimise stays reachable") << false << "minimise" << true << true << false;
    QTest::newRow("no tray: Quit ends the program") << false << "quit" << true << true << true;
}

void TestMainWindow::closeMinimiseAndQuit()
{
    QFETCH(bool, tray);
    QFETCH(QString, action);
    QFETCH(bool, visibleAtStart);
    QFETCH(bool, visibleAfter);
    QFETCH(bool, programEnds);

    makeWindow();
    window->setTrayAvailable(tray);
    window->presentAtStart();
    QCOMPARE(window->isVisible(), visibleAtStart);
    // Shown here when presentAtStart kept it hidden, so every row begins from a visible window.
    if (!window->isVisible())
        window->showAndRaise();
    QVERIFY(window->isVisible());

    // Queued for when the loop below starts, because ending the program only works while the event
    // loop is running.
    QTimer::singleShot(0, window.data(), [this, action] {
        if (action == QLatin1String("close"))
            window->close();
        else if (action == QLatin1String("minimise"))
            window->setWindowState(window->windowState() | Qt::WindowMinimized);
        else
            window->quitAction()->trigger();
    });
    const bool ended = programEndsWithin(1000);
    QVERIFY2(ended == programEnds, qPrintable(QStringLiteral("%1: program ended %2, window visible %3")
                                                  .arg(action)
                                                  .arg(ended)
                                                  .arg(window->isVisible())));
    // Rows where the program ends do not check visibility.
    if (!programEnds)
        QCOMPARE(window->isVisible(), visibleAfter);
    QVERIFY2(window->systemTrayIcon()->isVisible(), "the tray icon stays whatever happens to the window");
}

void TestMainWindow::trayDoubleClickToggles_data()
{
    QTest::addColumn<QString>("hiddenBy");
    QTest::newRow("minimised") << "minimise";
    QTest::newRow("closed") << "close";
    QTest::newRow("never shown") << "";
}

// Trigger, Context and MiddleClick must leave the window hidden; only DoubleClick toggles it,
// bringing it back unminimised and hiding it again on the next double-click.
void TestMainWindow::trayDoubleClickToggles()
{
    QFETCH(QString, hiddenBy);
    makeWindow();
    window->setTrayAvailable(true);
    window->presentAtStart();
    QVERIFY2(!window->isVisible(), "with a tray the program starts with the tray icon only");
    if (!hiddenBy.isEmpty()) {
        window->showAndRaise();
        if (hiddenBy == QLatin1String("close"))
            window->close();
        else
            window->setWindowState(window->windowState() | Qt::WindowMinimized);
        // QTRY_VERIFY lets pending events that hide the window after a close or minimise be
        // processed first.
        QTRY_VERIFY(!window->isVisible());
    }
    QSystemTrayIcon* tray = window->systemTrayIcon();
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
        emit tray->activated(reason);
        QVERIFY2(!window->isVisible(), qPrintable(QStringLiteral("reason %1 showed the window").arg(reason)));
    }
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(window->isVisible());
    QVERIFY2(!window->isMinimized(), qPrintable(QStringLiteral("state %1").arg(window->windowState())));
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(!window->isVisible());
}

void TestMainWindow::rebrandingNotice_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("notices");

    // Only the exact text "true" counts as announced; a missing key, "True" and "1" each lead to
    // exactly one notice.
    QTest::newRow("never announced") << QVariant() << 1;
    QTest::newRow("announced") << QVariant(QStringLiteral("true")) << 0;
    QTest::newRow("capitalised True") << QVariant(QStringLiteral("True")) << 1;
    QTest::newRow("1") << QVariant(QStringLiteral("1")) << 1;
}

void TestMainWindow::rebrandingNotice()
{
    QFETCH(QVariant, stored);
    QFETCH(int, notices);
    const QString key = QLatin1String(OvraRebrandingDialog::announcedKey);
    if (stored.isValid())
        settings->setValue(key, stored);
    else
        settings->remove(key);

    makeWindow();
    window->setTrayAvailable(true);
    watchForNotices();
    // The key must be present exactly when the row stored a value, showing that creating the
    // window wrote nothing.
    QVERIFY2(noticesShown == 0 && !settings->contains(key) == !stored.isValid(),
             "nothing is shown or stored before the window is");
    // Shown three times: from the tray menu, by double-click after a close, after a minimise.
    window->showAction()->trigger();
    window->close();
    emit window->systemTrayIcon()->activated(QSystemTrayIcon::DoubleClick);
    window->setWindowState(window->windowState() | Qt::WindowMinimized);
    QTRY_VERIFY(!window->isVisible());
    window->toggleShow();
    QVERIFY(window->isVisible());

    // One notice across three showings, or none when already announced, means the flag is written
    // when the notice first shows and honoured afterwards.
    QCOMPARE(noticesShown, notices);
    if (notices)
        QCOMPARE(flagWhileShown, QStringLiteral("true"));
    // Every row ends with the exact text "true", so values such as "True" or "1" are overwritten.
    QCOMPARE(settings->value(key).toString(), QStringLiteral("true"));
}

void TestMainWindow::killSwitchReattemptTime_data()
{
    QTest::addColumn<QString>("localeName");
    QTest::addColumn<bool>("german");
    QTest::addColumn<int>("duration");
    QTest::addColumn<QString>("expected");

    // From the 14:00 clock, 600 seconds gives 14:10, in 24-hour form for de and en_GB and 12-hour
    // form for en; 36000 seconds is ten hours, so 14:00 becomes 00:00 and only the time of day is
    // shown.
    QTest::newRow("de") << "de" << true << 600 << "Getrennt, neuer Versuch um 14:10\nFehlercode 2404";
    QTest::newRow("en_GB") << "en_GB" << false << 600 << "Disconnected, reattempt at 14:10\nError Code 2404";
    QTest::newRow("en (US)") << "en" << false << 600 << "Disconnected, reattempt at 2:10 PM\nError Code 2404";
    QTest::newRow("past midnight") << "de" << true << 36000
                                   << "Getrennt, neuer Versuch um 00:00\nFehlercode 2404";
}

void TestMainWindow::killSwitchReattemptTime()
{
    QFETCH(QString, localeName);
    QFETCH(bool, german);
    QFETCH(int, duration);
    QFETCH(QString, expected);

    // The translator is loaded from the build's lang directory with no fallback names and removed
    // before the label is read, so the text must have been translated when it was set.
    QTranslator translator;
    if (german) {
        QVERIFY(
            translator.load(QStringLiteral(OVRA_BIN_DIR "/lang/zova_de"), QString(), QString(), QString()));
        QCoreApplication::installTranslator(&translator);
    }
    makeWindow(localeName);
    // A known code and a good status come first, so the kill switch is seen overriding a connected
    // window and disabling prequalification that those two had enabled.
    window->populateSystemCode(systemCode);
    window->handleClientAPIStatusChanged(true, QString());
    window->handleKillswitchStatusChanged(2404, duration);
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(label("lblServerStatus")->text(), expected);
    QVERIFY(isFailed("lblServerStatusIndicator"));
    QVERIFY2(!window->prequalificationAction()->isEnabled(), "no prequalification while hibernating");
}

void TestMainWindow::testIcons_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("dnsComplete");
    QTest::addColumn<bool>("pingComplete");

    QTest::newRow("nothing yet") << QStringList{} << false << false;
    QTest::newRow("dns") << QStringList{"dns"} << true << false;
    QTest::newRow("udpping") << QStringList{"udpping"} << false << true;
    QTest::newRow("both") << QStringList{"udpping", "dns"} << true << true;
    QTest::newRow("other types") << QStringList{"traceroute", "icmpping", "netinfo", "udpstream"} << false
                                 << false;
    QTest::newRow("case matters") << QStringList{"DNS", "UDPPing", "dns "} << false << false;
    // Only exact "dns" and "udpping" complete their icons. A new schedule or an active kill switch
    // resets both to failed, and later results count again. Calling the kill switch handler
    // without arguments keeps earlier results.
    QTest::newRow("new schedule resets") << QStringList{"dns", "udpping", "schedule"} << false << false;
    QTest::newRow("results after the schedule") << QStringList{"dns", "schedule", "udpping"} << false << true;
    QTest::newRow("kill switch resets") << QStringList{"dns", "udpping", "killswitch"} << false << false;
    QTest::newRow("kill switch released keeps") << QStringList{"dns", "killswitch-off"} << true << false;
}

void TestMainWindow::testIcons()
{
    QFETCH(QStringList, events);
    QFETCH(bool, dnsComplete);
    QFETCH(bool, pingComplete);

    makeWindow();
    for (const QString& e : events) {
        if (e == QLatin1String("schedule"))
            window->handleNextPeriodicTestingScheduled(fourteenHundred.addSecs(1200));
        else if (e == QLatin1String("killswitch"))
            window->handleKillswitchStatusChanged(2404, 600);
        else if (e == QLatin1String("killswitch-off"))
            window->handleKillswitchStatusChanged();
        else
            window->handleTestFinished(e);
    }
    // Both images are checked so that a label showing neither fails.
    QVERIFY2(isComplete("lblDNSStatus") == dnsComplete && isFailed("lblDNSStatus") == !dnsComplete,
             qPrintable(events.join(',')));
    QVERIFY2(isComplete("lblPingStatus") == pingComplete && isFailed("lblPingStatus") == !pingComplete,
             qPrintable(events.join(',')));
}

void TestMainWindow::statusSignals_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("good");
    QTest::addColumn<bool>("prequalEnabled");

    // Prequalification is enabled by populateSystemCode, and by a good status once a code is
    // known, and disabled by a bad status. A code arriving after an outage enables it again while
    // the status stays "Disconnected. " followed by the error text.
    QTest::newRow("start") << QStringList{} << "Testing..." << false << false;
    QTest::newRow("system code") << QStringList{"code"} << "Testing..." << false << true;
    QTest::newRow("up") << QStringList{"code", "up"} << "Connected and ready" << true << true;
    QTest::newRow("down") << QStringList{"code", "up", "down:Error 6503: Service Unavailable"}
                          << "Disconnected. Error 6503: Service Unavailable" << false << false;
    QTest::newRow("down, then up") << QStringList{"code", "down:Error 4000", "up"} << "Connected and ready"
                                   << true << true;
    QTest::newRow("up before any system code") << QStringList{"up"} << "Connected and ready" << true << false;
    QTest::newRow("kill switch released")
        << QStringList{"code", "killswitch:2404", "killswitch:0"} << "Connected and ready" << true << true;
    QTest::newRow("down, code arrives")
        << QStringList{"down:Error 5001", "code"} << "Disconnected. Error 5001" << false << true;
}

void TestMainWindow::statusSignals()
{
    QFETCH(QStringList, events);
    QFETCH(QString, status);
    QFETCH(bool, good);
    QFETCH(bool, prequalEnabled);

    makeWindow();
    for (const QString& e : events) {
        if (e == QLatin1String("code"))
            window->populateSystemCode(systemCode);
        else if (e == QLatin1String("up"))
            window->handleClientAPIStatusChanged(true, QString());
        else if (e.startsWith(QLatin1String("down:")))
            window->handleClientAPIStatusChanged(false, e.mid(5));
        else if (e.startsWith(QLatin1String("killswitch:")))
            window->handleKillswitchStatusChanged(e.mid(11).toInt(), 600);
    }
    QCOMPARE(label("lblServerStatus")->text(), status);
    QVERIFY(good ? isComplete("lblServerStatusIndicator") : isFailed("lblServerStatusIndicator"));
    QCOMPARE(window->prequalificationAction()->isEnabled(), prequalEnabled);
}

// No translator is installed, so texts stay English while the de locale sets the short date
// format. Scheduling stores the clock time as last run and the scheduled time as next. Disabling
// replaces only the next time.
void TestMainWindow::periodicTimes()
{
    makeWindow(QStringLiteral("de"));
    QCOMPARE(label("lblNextPeriodicTime")->text(), QStringLiteral("Unknown"));
    window->handlePeriodicTestingEnabled(true);
    QCOMPARE(label("lblNextPeriodicTime")->text(), QStringLiteral("Unknown"));
    window->handleNextPeriodicTestingScheduled(fourteenHundred.addSecs(1200));
    QCOMPARE(label("lblLastPeriodicTime")->text(), QStringLiteral("12.12.26 14:00"));
    QCOMPARE(label("lblNextPeriodicTime")->text(), QStringLiteral("12.12.26 14:20"));
    window->handlePeriodicTestingEnabled(false);
    QCOMPARE(label("lblNextPeriodicTime")->text(), QStringLiteral("Disabled"));
    QCOMPARE(label("lblLastPeriodicTime")->text(), QStringLiteral("12.12.26 14:00"));
}

void TestMainWindow::copySystemCode_data()
{
    QTest::addColumn<bool>("codeKnown");
    QTest::newRow("code known") << true;
    QTest::newRow("no code yet") << false;
}

void TestMainWindow::copySystemCode()
{
    QFETCH(bool, codeKnown);
    makeWindow();
    // Pre-filled so the no-code row can show that copying leaves foreign clipboard text alone.
    QApplication::clipboard()->setText(QStringLiteral("left by another program"));
    if (codeKnown) {
        window->populateSystemCode(systemCode);
        QCOMPARE(label("lblSystemCode")->text(), systemCode);
        QCOMPARE(label("lblSystemCodeBio")->text().split(QLatin1Char(' ')).size(), 4);
    }
    QCOMPARE(window->copyAction()->isEnabled(), codeKnown);
    // Called directly as well: a disabled action is not the only way in.
    window->copySystemCodeToClipboard();
    QCOMPARE(QApplication::clipboard()->text(),
             codeKnown ? systemCode : QStringLiteral("left by another program"));
}

void TestMainWindow::trayMenu()
{
    makeWindow();
    window->showAndRaise();
    // The context menu is compared by text in order, with separators written as "-".
    QMenu* menu = window->systemTrayIcon()->contextMenu();
    QVERIFY(menu);
    QStringList texts;
    const QList<QAction*> actions = menu->actions();
    for (QAction* a : actions)
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(texts, (QStringList{"&Show Ovra Network Test", "&Copy System Code to Clipboard", "-",
                                 "&Launch pre-qualification test", "-", "&Quit Ovra Network Test"}));
    // Equal minimum and maximum sizes, together with no maximise button, keep the window at one
    // fixed size.
    QCOMPARE(window->size(), window->minimumSize());
    QCOMPARE(window->size(), window->maximumSize());
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    // isVisibleTo checks the banner's own hidden state regardless of whether the window itself is
    // on screen.
    QVERIFY(!window->findChild<QWidget*>(QStringLiteral("titleBanner"))->isVisibleTo(window.data()));
    QCOMPARE(label("lblVersion")->text(), QStringLiteral("2.7.3"));
}

void TestMainWindow::germanCatalogue_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("expected");

    // The prefix picks where to look: "tab:2" is the third tab of tabWidget, "action:" the show or
    // quit action, and "notice:" a label in a fresh OvraRebrandingDialog; anything else names a
    // label under the window.
    QTest::newRow("tab Network") << "tab:2"
                                 << "Netzwerk";
    QTest::newRow("title") << "labelNextTestHeader"
                           << "Nächster Test";
    QTest::newRow("gateway MAC") << "lblGatewayMACTitle"
                                 << "Gateway-MAC-Adresse";
    QTest::newRow("placeholder") << "lblLocalIP"
                                 << "Unbekannt";
    QTest::newRow("initial status") << "lblServerStatus"
                                    << "Wird geprüft...";
    QTest::newRow("Show action") << "action:show"
                                 << "Ovra Network Test &anzeigen";
    QTest::newRow("Quit action") << "action:quit"
                                 << "Ovra Network Test &beenden";
    QTest::newRow("notice title") << "notice:labelTitle"
                                  << "Zuno View wurde aktualisiert";
    QTest::newRow("notice text") << "notice:labelText"
                                 << "Blogbeitrag";
}

void TestMainWindow::germanCatalogue()
{
    QFETCH(QString, object);
    QFETCH(QString, expected);

    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(OVRA_BIN_DIR "/lang/zova_de"), QString(), QString(), QString()));
    QCoreApplication::installTranslator(&translator);
    makeWindow();
    // Built while the translator is installed, so the notice is translated just like the window.
    OvraRebrandingDialog notice;
    QCoreApplication::removeTranslator(&translator);

    QString text;
    if (object == QLatin1String("tab:2"))
        text = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"))->tabText(2);
    else if (object == QLatin1String("action:show"))
        text = window->showAction()->text();
    else if (object == QLatin1String("action:quit"))
        text = window->quitAction()->text();
    else if (object.startsWith(QLatin1String("notice:")))
        text = notice.findChild<QLabel*>(object.mid(7))->text();
    else
        text = window->findChild<QLabel*>(object)->text();
    // A contains check, so long texts such as the notice body only need to include the expected
    // word.
    QVERIFY2(text.contains(expected), qPrintable(text));
}

void TestMainWindow::prequalificationLaunch_data()
{
    QTest::addColumn<QString>("localeName");
    QTest::addColumn<QString>("language");
    QTest::newRow("de_DE") << "de_DE"
                           << "de";
    QTest::newRow("en") << "en"
                        << "en";
}

// Triggering must POST to a simulator path ending in the system code and "/prequals" and open one
// URL carrying the language before a "#". The action must stay disabled during the launch and be
// enabled again within ten seconds.
void TestMainWindow::prequalificationLaunch()
{
    QFETCH(QString, localeName);
    QFETCH(QString, language);

    CloudSim sim;
    // Skipped rather than failed when the simulator cannot listen on that port.
    if (!sim.start(18080))
        QSKIP(qPrintable(QStringLiteral("cloud simulator on the lab port 18080: %1").arg(sim.errorString())));
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    settings->setValue(QStringLiteral("system_test_code"), systemCode);

    makeWindow(localeName);
    window->populateSystemCode(systemCode);
    window->handleClientAPIStatusChanged(true, QString());
    QAction* prequal = window->prequalificationAction();
    QVERIFY(prequal->isEnabled());
    prequal->trigger();
    QVERIFY2(!prequal->isEnabled(), "disabled while the launch is under way");
    // A good status normally enables the action, so this checks that a launch in progress still
    // keeps it disabled.
    window->handleClientAPIStatusChanged(true, QString());
    QVERIFY2(!prequal->isEnabled(), "a status report does not allow a second launch meanwhile");

    QTRY_VERIFY_WITH_TIMEOUT(prequal->isEnabled(), 10000);
    // openUrl has already recorded whatever the launch opened, so the handlers are removed before
    // the checks.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    const QJsonArray log = sim.log();
    QVERIFY2(!log.isEmpty(), "no prequalification request reached the simulator");
    const QJsonObject post = log.first().toObject();
    QCOMPARE(post.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    QVERIFY2(post.value(QStringLiteral("path")).toString().endsWith(systemCode + QStringLiteral("/prequals")),
             qPrintable(post.value(QStringLiteral("path")).toString()));
    QCOMPARE(openedUrls.size(), 1);
    // The de_DE locale must produce "de" as the language in the URL.
    QVERIFY2(openedUrls.first().toString().contains(QStringLiteral("locale=%1#").arg(language)),
             qPrintable(openedUrls.first().toString()));
}

// QTEST_MAIN builds a widget-capable application object, which the window and the clipboard need.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
