/*
 * Runs the agent's recurring work. It creates the timers for software updates, periodic tests,
 * in-depth checks and destination refreshes, and a kill switch that hibernates and wakes the
 * agent. The destination list fetched from the cloud feeds two fixed recipes: the periodic set,
 * enqueued on every interval tick, and the in-depth set, whose items are enqueued only when not
 * already queued and not successful within the last 30 days. Success times come from settings keys
 * that the result handler writes. createLifecycleTimers must run before the other methods here,
 * since they all use the timers it creates.
 */
#include "core/testcatalogue.h"
#include "core/zova.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QSettings>
#include <QTimer>

#include <random>

namespace {
// Used only by the UDP stream and UDP ping items of the periodic set; every other planned item
// uses defaultPriority.
const int periodicPriority = 3;
const int defaultPriority = 2;
// Number of days an in-depth item stays skipped after its last recorded success; compared in
// succeededRecently.
const qint64 inDepthRepeatDays = 30;

QString testNote(QSettings* settings)
{
    return settings->value(QStringLiteral("test_note")).toString();
}

// Builds the settings key for a type and argument pair, for example type T with args "A 80" gives
// "internal_use/last_success/T A 80". handleTestFinished writes the same pattern inline, so the
// two must stay in step or in-depth items never count as recent.
QString lastSuccessKey(const QString& type, const QString& args)
{
    return QStringLiteral("internal_use/last_success/%1 %2").arg(type, args);
}
} // namespace

void Zova::createLifecycleTimers()
{
    // Single-shot, so each update check runs once per start of this timer.
    softwareUpdateTimer = new QTimer(this);
    softwareUpdateTimer->setSingleShot(true);
    connect(softwareUpdateTimer, &QTimer::timeout, this, &Zova::checkForSofwareUpdate);

    // Repeating; its interval comes from setPeriodicTestingInterval and is kept in milliseconds.
    periodicTestingTimer = new QTimer(this);
    connect(periodicTestingTimer, &QTimer::timeout, this, &Zova::runPeriodicTests);

    // The system test code is fetched through a lambda on each use, so a code assigned after
    // construction is still seen.
    killSwitch = new KillSwitch([this]() { return systemTestCode(); }, this);
    // Hibernation is entered before the status signal, so listeners already see the agent asleep.
    connect(killSwitch, &KillSwitch::engaged, this, [this](int sourceErrorCode, int seconds) {
        enterHibernation();
        emit killswitchStatusChanged(sourceErrorCode, seconds);
    });
    connect(killSwitch, &KillSwitch::released, this, [this]() {
        // A release wakes the agent only if it is not suspended for another reason; (0, 0) reports
        // the switch as cleared.
        if (!suspended)
            wakeUp();
        emit killswitchStatusChanged(0, 0);
    });

    // Single-shot; tryInDepthTests rearms it with a fresh random delay after each round.
    inDepthTimer = new QTimer(this);
    inDepthTimer->setSingleShot(true);
    connect(inDepthTimer, &QTimer::timeout, this, &Zova::tryInDepthTests);

    // Single-shot; every destinations reply rearms it, so exactly one fetch is pending at a time.
    testDestinationsTimer = new QTimer(this);
    testDestinationsTimer->setSingleShot(true);
    connect(testDestinationsTimer, &QTimer::timeout, this, &Zova::requestTestDestinationsUpdate);
}

// Items are grouped by test type, not by destination: NetInfo, DNS, then one-channel UDP streams,
// port 5061 pings and traceroutes for each destination. Two destinations give 2 + 3×2 = 8 items;
// an empty list gives only NetInfo and DNS.
QVector<Zova::PlannedTest> Zova::periodicTestSet(const QList<TestDestination>& destinations)
{
    QVector<PlannedTest> set;
    set.append({QLatin1String(WireCode::NetInfo), QString(), defaultPriority});
    set.append({QLatin1String(WireCode::DNS), QString(), defaultPriority});
    for (const TestDestination& d : destinations)
        set.append({QLatin1String(WireCode::UDPStream),
                    QStringLiteral("%1 %2").arg(d.ip, QStringLiteral("1")), periodicPriority});
    for (const TestDestination& d : destinations)
        set.append({QLatin1String(WireCode::UDPPing), d.ip + QStringLiteral(" 5061"), periodicPriority});
    for (const TestDestination& d : destinations)
        set.append({QLatin1String(WireCode::Traceroute), d.ip, defaultPriority});
    return set;
}

// Order: DNS and NetInfo; three pings per destination; traceroute, SIP ALG and three TCP ports per
// destination; one NAT stress and one NAT timeout target; a five-channel stream and bandwidth per
// destination. Three destinations give 2 + 9 + 15 + 2 + 6 = 34 items; none gives 2.
QVector<Zova::PlannedTest> Zova::inDepthTestSet(const QList<TestDestination>& destinations, qint64 nowMs,
                                                qint64 laterNowMs)
{
    QVector<PlannedTest> set;
    const auto add = [&set](const char* code, const QString& args) {
        set.append({QLatin1String(code), args, defaultPriority});
    };
    add(WireCode::DNS, QString());
    add(WireCode::NetInfo, QString());
    for (const TestDestination& d : destinations) {
        add(WireCode::UDPPing, QStringLiteral("%1 %2").arg(d.ip, QStringLiteral("5061")));
        add(WireCode::UDPPing, QStringLiteral("%1 %2").arg(d.ip, QStringLiteral("69")));
        add(WireCode::ICMPPing, d.ip);
    }
    for (const TestDestination& d : destinations) {
        add(WireCode::Traceroute, d.ip);
        add(WireCode::SipAlg, d.ip);
        add(WireCode::TCP, QStringLiteral("%1 80").arg(d.ip));
        add(WireCode::TCP, QStringLiteral("%1 443").arg(d.ip));
        add(WireCode::TCP, QStringLiteral("%1 1443").arg(d.ip));
    }
    // The guard keeps the modulo below from dividing by zero when there are no destinations.
    if (!destinations.isEmpty()) {
        const qint64 count = destinations.size();
        // The double modulo keeps the index in range even for a negative time. For example, with
        // nowMs = -7 and count 3, -7 % 3 = -1, then (-1 + 3) % 3 = 2.
        add(WireCode::NatBindingStress, destinations.at(int(((nowMs % count) + count) % count)).ip);
        add(WireCode::NatBindingTimeout, destinations.at(int(((laterNowMs % count) + count) % count)).ip);
    }
    for (const TestDestination& d : destinations) {
        add(WireCode::UDPStream, QStringLiteral("%1 %2").arg(d.ip, QStringLiteral("5")));
        add(WireCode::Bandwidth, d.ip);
    }
    return set;
}

void Zova::startPeriodicTesting()
{
    // The first batch runs immediately instead of waiting a whole interval.
    runPeriodicTests();
    enablePeriodicTesting(true);
}

void Zova::runPeriodicTests()
{
    // Destinations and the test note are read again on every tick, so a refreshed list applies
    // from the next run; each item gets a new test code in enqueueTestRequest.
    const QVector<PlannedTest> set = periodicTestSet(testDestinations);
    for (const PlannedTest& test : set)
        enqueueTestRequest(test.request, test.arguments, testNote(settings), QJsonObject(), test.priority);
    emit periodicTestingScheduled(nextPeriodicTestingDateTime());
}

void Zova::enablePeriodicTesting(bool enable)
{
    if (enable)
        periodicTestingTimer->start();
    else
        periodicTestingTimer->stop();
    emit periodicTestingEnabledChanged(enable);
    // A schedule time is announced only when enabling; disabling emits only the enabled change.
    if (enable)
        emit periodicTestingScheduled(nextPeriodicTestingDateTime());
    // Logs the timer's actual state rather than the requested one.
    qDebug() << "Periodic testing enabled:" << (periodicTestingTimer->isActive() ? "true" : "false");
}

void Zova::setPeriodicTestingInterval(int seconds)
{
    periodicTestingTimer->setInterval(seconds * 1000);
    emit periodicTestingScheduled(nextPeriodicTestingDateTime());
    qDebug() << "New periodic testing interval" << seconds;
}

int Zova::periodicTestingInterval() const
{
    return periodicTestingTimer->interval();
}

QDateTime Zova::nextPeriodicTestingDateTime() const
{
    // This estimates from the current time plus the interval, not from the timer's remaining time,
    // and integer division drops fractions: 90500 ms gives 90 s.
    return QDateTime::currentDateTime().addSecs(periodicTestingInterval() / 1000);
}

void Zova::requestTestDestinationsUpdate()
{
    // While hibernating nothing is fetched and the timer is not rearmed here.
    if (hibernating)
        return;
    CloudClient::Request request;
    request.url = CloudClient::url(CloudClient::apiBaseUrl() + QStringLiteral("targets"));
    request.json = false;
    cloud->send(request, this, [this](const CloudReply& reply) { handleTestDestinationsReply(reply); });
}

void Zova::handleTestDestinationsReply(const CloudReply& reply)
{
    if (!reply.ok()) {
        qWarning().noquote() << QStringLiteral("Error while getting the list of test destinations: ") +
                                    QString::fromLatin1(
                                        QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
                                            reply.error));
    } else {
        QList<TestDestination> destinations;
        // A refused body leaves the current list untouched; only a fully parsed list replaces it.
        const QString refusal = parseTestDestinations(reply.body, &destinations);
        if (!refusal.isEmpty()) {
            qWarning().noquote() << refusal;
        } else {
            // Only the change from an empty to a non-empty list starts periodic testing. A later
            // hourly refresh therefore never adds an extra batch, and neither does an already
            // running timer.
            const bool wasEmpty = testDestinations.isEmpty();
            testDestinations = destinations;
            emit testDestinationsUpdated();
            // A hibernating agent keeps the list and starts nothing: waking up starts it.
            if (!hibernating && wasEmpty && !testDestinations.isEmpty() &&
                !periodicTestingTimer->isActive()) {
                runPeriodicTests();
                enablePeriodicTesting(true);
            }
        }
    }
    // The retry (or the hourly refresh); a fetch that stalls ends at the transfer time-out.
    startTestDestinationsTimer();
}

// Returns an empty string on success and a refusal text otherwise. Items are appended only after
// both shape checks pass. An item that is not an object, or lacks name or ip, still yields an
// entry with empty strings, and duplicates are kept.
QString Zova::parseTestDestinations(const QByteArray& body, QList<TestDestination>* destinations)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return QStringLiteral("JSON parsing error. Aborting test destinations update.");
    const QJsonValue items = document.object().value(QStringLiteral("items"));
    if (!items.isArray())
        return QStringLiteral("Malformed JSON for 'items'. Aborting test destinations update.");
    const QJsonArray array = items.toArray();
    for (const QJsonValue& item : array) {
        const QJsonObject object = item.toObject();
        destinations->append(
            {object.value(QStringLiteral("name")).toString(), object.value(QStringLiteral("ip")).toString()});
    }
    return QString();
}

void Zova::startTestDestinationsTimer()
{
    // Retries every minute while no destinations are known, then refreshes hourly.
    testDestinationsTimer->start(testDestinations.isEmpty() ? 60000 : 3600000);
}

void Zova::startInDepthCheckTimer()
{
    // Seeded from the current millisecond, the delay is uniform between 1800 and 7200 s, that is
    // 30 minutes to 2 hours. A draw of 3600 starts the timer at 3,600,000 ms.
    std::mt19937 generator(static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch()));
    std::uniform_int_distribution<int> distribution(1800, 7200);
    const int delay = distribution(generator);
    inDepthTimer->start(delay * 1000);
    qDebug() << "Will check for in-depth tests in" << delay << "s";
}

void Zova::tryInDepthTests()
{
    const QString note = testNote(settings);
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // The second clock read usually equals the first or is a few milliseconds later. Stress and
    // timeout therefore often pick the same or adjacent destinations: with 3 destinations and
    // nowMs ≡ 1 (mod 3), an unchanged read gives index 1 for both.
    const QVector<PlannedTest> set =
        inDepthTestSet(testDestinations, nowMs, QDateTime::currentMSecsSinceEpoch());
    for (const PlannedTest& test : set)
        tryInDepthTest(test.request, test.arguments, note);
    // Rearmed after every round, whether or not anything was enqueued.
    startInDepthCheckTimer();
}

bool Zova::succeededRecently(const QString& type, const QString& args) const
{
    const QString key = lastSuccessKey(type, args);
    // A pair that never succeeded is not recent, so it is enqueued.
    if (!settings->contains(key))
        return false;
    const QDateTime lastSuccess = settings->value(key).toDateTime();
    // Compared in local time. A success 29 days ago still skips the item; at 30 days or more it
    // runs again.
    return QDateTime::currentDateTime() < lastSuccess.addDays(inDepthRepeatDays);
}

void Zova::tryInDepthTest(QString type, QString args, QString testNote)
{
    // The queue check stops a second copy while one is still pending or running; the settings
    // check applies the 30-day rule.
    if (commandQueue->containsTest(type, args) || succeededRecently(type, args)) {
        qDebug() << "Already enqueued or not time yet.";
        return;
    }
    enqueueTestRequest(type, args, testNote, QJsonObject(), defaultPriority);
}
