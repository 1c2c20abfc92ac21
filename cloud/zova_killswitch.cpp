/*
 * Moves the agent between hibernation and normal work: suspend always hibernates, while resume
 * wakes the agent only when the kill switch is not engaged. Hibernation clears the test queue and
 * stops the in-depth timer, periodic testing, the control channel, every running test and update
 * checking. Waking restarts them, publishing a pending system-code mapping first. The hibernating
 * flag makes a repeated hibernation a no-op.
 */
#include "core/deployment.h"
#include "core/zova.h"

#include <QDebug>
#include <QMetaEnum>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <random>

void Zova::suspend()
{
    suspended = true;
    enterHibernation();
}

void Zova::resume()
{
    suspended = false;
    if (!killSwitch->isEngaged())
        wakeUp();
}

void Zova::enterHibernation()
{
    if (hibernating)
        return;
    hibernating = true;
    channel->setHibernating(true);
    qInfo() << "Entering into hibernation...";

    clearTestQueue();
    inDepthTimer->stop();
    enablePeriodicTesting(false);
    enableControlChannel(false);

    testRunner->stopAll();

    enableUpdateChecking(false);
    emit hibernationStatusChanged(true);
}

void Zova::wakeUp()
{
    if (hibernating) {
        hibernating = false;
        channel->setHibernating(false);
        if (mappingPublishPending) {
            publishSystemTestCodeMapping();
            mappingPublishPending = false;
        } else {
            qInfo() << "Waking-up from hibernation...";
        }
    } else {
        // Already awake: the restart sequence below runs again only to deliver a pending mapping
        // publish, and otherwise nothing happens.
        if (!mappingPublishPending)
            return;
        publishSystemTestCodeMapping();
        mappingPublishPending = false;
    }

    enableUpdateChecking(true);
    checkForSofwareUpdate();
    enableControlChannel(true);
    clientAPIHealthCheck();
    if (testDestinations.isEmpty()) {
        requestTestDestinationsUpdate();
    } else {
        startTestDestinationsTimer();
        enablePeriodicTesting(true);
    }
    startInDepthCheckTimer();
    emit hibernationStatusChanged(false);
}
