/*
 * Chooses the run mode from the command line. Exactly one argument "-d" starts a windowless
 * daemon, any other single argument exits at once, and anything else starts the windowed
 * application. Both modes set the application identity first, so that later QSettings objects find
 * the same storage. Both then install the shared message handler and build the core object from
 * the settings. The interactive mode also loads a translation and connects the core object's
 * signals to the main window before init, so any signal init emits already reaches the window.
 * Objects are deleted after the event loop returns.
 */
#include "app/diag.h"
#include "app/logging.h"
#include "app/osname.h"
#include "core/appinfo.h"
#include "core/deployment.h"
#include "core/zova.h"
#include "ui/customermainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>
#include <QTranslator>

#include <cstring>

namespace {
void setIdentity(const char* argv0)
{
    QCoreApplication::setOrganizationName(QLatin1String(AppInfo::organisationName));
    QCoreApplication::setOrganizationDomain(QLatin1String(Deployment::organisationDomain));
    QCoreApplication::setApplicationName(QLatin1String(AppInfo::applicationName));
    QCoreApplication::setApplicationVersion(QLatin1String(AppInfo::version));
    Logging::setProgramName(argv0);
}

int runDaemon(int argc, char* argv[])
{
    setIdentity(argv[0]);
    // The daemon flag and the cleared console flag are set before the handler is installed, so the
    // very first message takes the daemon path into Qt's default output.
    Logging::setDaemon(true);
    diag_init(0);
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(Logging::messageHandler);
    qInfo() << "Ovra Network Test"
            << "v." << AppInfo::version << "initializing as a daemon.";

    // The settings object is parented to app and is destroyed with it. zova is deleted explicitly,
    // while app still exists.
    QSettings* settings = new QSettings(&app);
    Logging::setVerbose(settings->value(QStringLiteral("verbose")).toBool());

    Zova* zova = new Zova(settings);
    if (!zova->init())
        qFatal("Error initializing.");
    const int rc = app.exec();
    delete zova;
    return rc;
}

int runInteractive(int argc, char* argv[])
{
    setIdentity(argv[0]);
    diag_init(1);
    QApplication app(argc, argv);
    QSettings* settings = new QSettings(&app);
    // Here verbose is read before the handler is installed, so the first debug line already obeys
    // it.
    Logging::setVerbose(settings->value(QStringLiteral("verbose")).toBool());
    qInstallMessageHandler(Logging::messageHandler);
    qDebug() << "Ovra Network Test"
             << "v." << AppInfo::version << "initializing as an interactive application.";

    const QString language = selectedLanguage(*settings);
    // The translator is allocated on the heap and deleted after the loop. If the file is missing
    // or fails to load, the interface runs untranslated and a warning is logged.
    QTranslator* translator = new QTranslator;
    const QString translationPath =
        QStringLiteral("%1/lang/zova_%2").arg(QCoreApplication::applicationDirPath(), language);
    // A plain file name: no suffix is added and no shorter name is tried.
    if (QFileInfo(translationPath).isFile() &&
        translator->load(translationPath, QString(), QString(), QStringLiteral("")))
        app.installTranslator(translator);
    else
        qWarning() << "Failed to load translation file:" << translationPath;

    Zova* zova = new Zova(settings);
    CustomerMainWindow* window = new CustomerMainWindow(settings, language);
    QObject::connect(zova, &Zova::systemCodeChanged, window, &CustomerMainWindow::populateSystemCode);
    QObject::connect(zova, &Zova::clientAPIStatusChanged, window,
                     &CustomerMainWindow::handleClientAPIStatusChanged);
    QObject::connect(zova, &Zova::periodicTestingEnabledChanged, window,
                     &CustomerMainWindow::handlePeriodicTestingEnabled);
    QObject::connect(zova, &Zova::periodicTestingScheduled, window,
                     &CustomerMainWindow::handleNextPeriodicTestingScheduled);
    QObject::connect(zova, &Zova::networkInformationChanged, window,
                     &CustomerMainWindow::handleNetworkInformationChanged);
    QObject::connect(zova, &Zova::testFinished, window, &CustomerMainWindow::handleTestFinished);
    QObject::connect(zova, &Zova::killswitchStatusChanged, window,
                     &CustomerMainWindow::handleKillswitchStatusChanged);

    if (!zova->init())
        qFatal("Error initializing.");
    // Shown from inside the event loop: the rebranding notice it may bring runs modally.
    QTimer::singleShot(0, window, &CustomerMainWindow::presentAtStart);
    const int rc = app.exec();
    delete window;
    delete zova;
    delete translator;
    return rc;
}
} // namespace

int main(int argc, char* argv[])
{
    // The comparison is exact: "-d" combined with any other argument starts the interactive
    // application.
    if (argc == 2 && std::strcmp(argv[1], "-d") == 0)
        return runDaemon(argc, argv);
    // Any other single argument ends the process before a Qt object exists.
    if (argc == 2)
        return 0;
    return runInteractive(argc, argv);
}
