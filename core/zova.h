#pragma once

#include "cloud/cloudclient.h"
#include "cloud/controlchannel.h"
#include "cloud/killswitch.h"
#include "cloud/resultposter.h"
#include "core/commandqueue.h"
#include "core/commandrequest.h"
#include "core/testrunner.h"

#include <QDateTime>
#include <QHash>
#include <QHostInfo>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QVector>

#include <cstdint>

class QSettings;
class QTimer;
class ScheduledTest;

// The front class: creates the test runner, the command queue, the cloud client, the control
// channel and the kill switch, connects them in start-up order, and holds the periodic schedule and
// the result reporting. Its members are implemented across core/zova_*.cpp and cloud/zova_*.cpp,
// one file per concern.
class Zova : public QObject
{
    Q_OBJECT
public:
    explicit Zova(QSettings* settings, QObject* parent = nullptr);
    ~Zova() override;

    bool init();

    QSettings* getSettings() const { return settings; }

    // ===== core: queue, dispatch, Client API, control channel, results =====
    // The live runs, identifier pools and ICMP services.
    TestRunner* runner() const { return testRunner; }
    // The requests between admission and result.
    CommandQueue* queue() const { return commandQueue; }
    // The cloud's command requests and their execution states.
    ControlChannel* controlChannel() const { return channel; }
    // Brings up only the cloud client and the test runner (the first steps of init), without the
    // kill switch, the update check and periodic testing: for callers that drive the control
    // channel themselves. False when the runner cannot start.
    bool initCloudAccess();

    // Null QUuid when refused (duplicate test code, unknown wire code, a type this build cannot run);
    // the test starts later.
    QUuid enqueueTestRequest(CommandRequest request);
    QUuid enqueueTestRequest(const QString& request, const QString& arguments, const QString& testNote,
                             const QJsonObject& parameters, int priority);
    // Sum of the costs of the running requests whose priority is at least minimumPriority.
    int runningTestsCost(int minimumPriority = 0) const;
    void stopRunningTest(const QUuid& runId);
    // Drops every waiting request and every one whose look-up is still pending (hibernation).
    void clearTestQueue();
    // Stops every live run (hibernation).
    void stopAllRunningTests();

    // A cloud request with no progress for this long is abandoned (default 30 s).
    void setClientApiTimeout(int ms);
    // The one door to the cloud; null until init.
    CloudClient* cloudClient() const { return cloud; }
    // Posts one result envelope under its result key; done gets the outcome of the first attempt
    // (HTTP status or network error). A post that may pass later is kept in the outbox and sent
    // again; while hibernating it goes there without an attempt (and without a call of done).
    // False, without a call of done, when there is no cloud access.
    bool postResult(const QString& resultKey, const QJsonObject& result, CloudClient::Done done);
    // Where unsent results are kept; set before init (default: Outbox::defaultDirectory()).
    void setOutboxDirectory(const QString& directory) { outboxDirectory = directory; }
    // Result posting and the outbox; null until init.
    ResultPoster* resultPoster() const { return poster; }

    // Introspection for the status report and for tests that drive the schedule without waiting.
    int waitingRequestCount() const { return commandQueue->waitingCount(); }
    // Run identifiers of the waiting list (in order), of the running table, and the look-ups still out.
    QList<QUuid> waitingRunIds() const { return commandQueue->waitingRunIds(); }
    QList<QUuid> runningRunIds() const { return commandQueue->runningRunIds(); }
    int pendingLookupCount() const { return commandQueue->pendingLookupCount(); }
    int runningRequestCount() const { return commandQueue->runningCount(); }
    int scheduledCommandCount() const { return channel->scheduledCount(); }
    QStringList scheduledCommandIds() const { return channel->scheduledIds(); }
    // Interval in ms of the repeat timer of a scheduled request; -1 when not scheduled or halted.
    int scheduledCommandInterval(const QString& requestId) const
    {
        return channel->scheduledInterval(requestId);
    }
    // Makes the repeat timer of requestId tick now; false when there is no such entry.
    bool fireScheduledCommand(const QString& requestId) { return channel->fireScheduled(requestId); }
    int controlChannelCheckInterval() const { return channel->checkInterval(); }
    bool isControlChannelEnabled() const { return channel->isEnabled(); }

signals:
    // --- towards the user interface
    void systemCodeChanged(QString systemCode);
    void clientAPIStatusChanged(bool bUp, QString errorString = QString());
    void periodicTestingEnabledChanged(bool enabled);
    void periodicTestingScheduled(QDateTime nextRun);
    void networkInformationChanged(QString localIp, QString localMac, QString gatewayIp, QString gatewayMac);
    void testFinished(QString testType);
    void killswitchStatusChanged(int sourceErrorCode = 0, int hibernationDuration = 0);
    void sequenceStatusChanged(QUuid testCode, QString identifier, QString status, QString testNote);

    // --- core: queue and results
    void hostLookupFinished(QString destinationString, QHostInfo hostInfo, CommandRequest request);
    // Every finished run with the test's own data (before the envelope), successful or not.
    void testRunFinished(QUuid runId, QString type, QJsonObject data, bool success);
    // A launch of an admitted request failed (no finish will follow for runId).
    void testLaunchFailed(QUuid runId, QString wireCode);
    // An execution state was sent to the Client API for requestId.
    void executionStateAcknowledged(QString requestId, QString state);
    // A fetch of command requests was handled: the number of items, or -1 when the reply was unusable.
    void commandRequestsProcessed(int itemCount);

public slots:
    // --- result reporting (core/zova_results.cpp)
    void handleTestFinished(QUuid testCode, QString type, QJsonObject logData, bool success);

    // --- status report (core/zova_status.cpp)
    void printStatusReport();

    // --- Client API (cloud/zova_clientapi.cpp)
    void clientAPIHealthCheck();

    // --- control channel
    void enableControlChannel(bool enable) { channel->enable(enable); }
    void setControlChannelCheckInterval(int seconds) { channel->setCheckInterval(seconds); }
    void checkControlChannelForNewRequests() { channel->check(); }

    // ===== lifecycle: system code, kill switch and hibernation, software update, periodic and
    // in-depth testing (cloud/zova_syscode.cpp, cloud/zova_killswitch.cpp, cloud/zova_update.cpp,
    // core/zova_periodic.cpp)
public:
    // The cloud's test destinations, in its order (refreshed by periodic testing).
    struct TestDestination
    {
        QString name;
        QString ip;
    };
    // One request the schedulers make: wire code, arguments, queue priority.
    struct PlannedTest
    {
        QString request;
        QString arguments;
        int priority;
    };
    // Appends the destinations of a reply body; returns why the body was refused, or an empty text.
    static QString parseTestDestinations(const QByteArray& body, QList<TestDestination>* destinations);
    static QVector<PlannedTest> periodicTestSet(const QList<TestDestination>& destinations);
    // nowMs and laterNowMs pick the destinations of the two NAT tests (clock modulo count).
    static QVector<PlannedTest> inDepthTestSet(const QList<TestDestination>& destinations, qint64 nowMs,
                                               qint64 laterNowMs);
    QList<TestDestination> getTestDestinations() const { return testDestinations; }
    // Replaces the list as a destinations reply would, without starting anything.
    void setTestDestinations(const QList<TestDestination>& destinations) { testDestinations = destinations; }
    bool isHibernating() const { return hibernating; }
    bool isSuspended() const { return suspended; }
    bool isUpdateCheckingEnabled() const { return updateCheckingEnabled; }
    QSet<QUrl> getActiveKillSwitchUrls() const { return killSwitch->activeUrls(); }
    // Timers, so callers can read intervals and states without waiting them out.
    QTimer* getKillSwitchTimer() const { return killSwitch->timer(); }
    QTimer* getSoftwareUpdateTimer() const { return softwareUpdateTimer; }
    QTimer* getPeriodicTestingTimer() const { return periodicTestingTimer; }
    QTimer* getInDepthTimer() const { return inDepthTimer; }
    QTimer* getTestDestinationsTimer() const { return testDestinationsTimer; }
    // A kill-switch answer that takes longer than this counts as a failure (engaged).
    void setKillSwitchTimeout(int ms) { killSwitch->setTimeout(ms); }
    // Update feed address for the stored system code.
    QString softwareUpdateFeedUrl() const;
    static QStringList updaterArguments(const QString& feedUrl);

signals:
    void hibernationStatusChanged(bool hibernating);
    void testDestinationsUpdated();

public slots:
    void suspend();
    void resume();

    void publishSystemTestCodeMapping();

    void cleanupUpdateProcessWindows();
    void enableUpdateChecking(bool enable);
    void startSoftwareUpdateTimer();
    void checkForSofwareUpdate();

    void startPeriodicTesting();
    void runPeriodicTests();
    void enablePeriodicTesting(bool enable);
    void setPeriodicTestingInterval(int seconds);
    int periodicTestingInterval() const;
    QDateTime nextPeriodicTestingDateTime() const;
    void requestTestDestinationsUpdate();
    void startInDepthCheckTimer();
    void tryInDepthTests();
    void tryInDepthTest(QString type, QString args, QString testNote);

    void checkKillSwitch() { killSwitch->check(); }

protected slots:

protected:
    void createLifecycleTimers();
    void refreshUpdateLauncherCopy();
    void enterHibernation();
    void wakeUp();
    void startTestDestinationsTimer();
    // Its last success is less than 30 days old.
    bool succeededRecently(const QString& type, const QString& args) const;

    bool suspended = false;
    bool mappingPublishPending = false;
    bool updateCheckingEnabled = false;
    KillSwitch* killSwitch = nullptr;
    QTimer* softwareUpdateTimer = nullptr;
    QTimer* periodicTestingTimer = nullptr;
    QTimer* inDepthTimer = nullptr;
    QTimer* testDestinationsTimer = nullptr;
    // ===== end of lifecycle

protected:
    QSettings* settings;
    TestRunner* testRunner = nullptr;
    QTimer* statusReportTimer = nullptr;

    // ===== core: queue, Client API, control channel, results =====
    // Construction and init steps of this block (cloud/zova_clientapi.cpp).
    void constructCore();
    void createCloudClient();

    // Sends through the cloud client; false (logged) without one.
    bool sendToCloud(CloudClient::Method method, const QString& url, const QJsonObject& body,
                     CloudClient::Done done);
    // Status signals and log lines for the outcome of a Client API exchange.
    void reportClientApiOutcome(const CloudReply& reply);
    void handleTestDestinationsReply(const CloudReply& reply);
    QString systemTestCode() const;

    CommandQueue* commandQueue = nullptr;
    CloudClient* cloud = nullptr;
    ResultPoster* poster = nullptr;
    QString outboxDirectory;
    ControlChannel* channel = nullptr;
    int clientApiTimeoutMs = 30000;
    // How the cloud is failing, by route (the last path segment; "" for the host, when nothing
    // answered at all), and how many exchanges failed meanwhile: a fault is logged once, not at
    // every retry, and once more when the cloud takes it back.
    QHash<QString, QString> cloudFaults;
    int cloudFailures = 0;
    void noteCloudSuccess(const QString& route);

    // Also set and cleared by the kill switch: suppresses status signals and scheduled repeats.
    bool hibernating = false;

    // The cloud's test destinations (struct in the lifecycle block).
    QList<TestDestination> testDestinations;
};
