#pragma once

#include "core/testrunner.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

// Stands in for a running test: finishes on the event loop after a stop (failed, unless told
// otherwise), or when told.
class FakeTest : public TestBase
{
    Q_OBJECT
public:
    explicit FakeTest(QUuid code) : code(code) {}
    QUuid getTestCode() const override { return code; }
    void stopTest() override;
    bool start() { return true; }
    bool finishNow(bool success, const QJsonObject& data = QJsonObject());
    int stopCalls = 0;
    // Finishes successfully when stopped, as a test whose result was ready at that moment.
    bool stopSucceeds = false;

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

private:
    QUuid code;
};

// Kind rows whose launches are recorded and whose test objects are FakeTests: the real queue,
// runner and result path run, and nothing leaves the process. Install with
// zova.runner()->setKinds(fakes.rows()); the object must outlive the runner's use of the rows.
class FakeKinds : public QObject
{
    Q_OBJECT
public:
    // One row per code (every catalogue type when empty), all behaving alike.
    QVector<TestKind> rows(const QList<QByteArray>& codes = {});

    bool finish(const QUuid& runId, bool success, const QJsonObject& data = QJsonObject());
    FakeTest* test(const QUuid& runId) const { return tests.value(runId); }

    QSet<QString> failingCodes; // launches of these wire codes fail
    bool finishInside = false;  // every run finishes successfully inside its launch
    bool succeedOnStop = false; // every run finishes successfully when stopped
    QJsonObject insideData;     // the data it finishes with
    QStringList launched;       // display texts of every launch, in order
    QList<QUuid> stopped;       // runs that finished after a stop, in order

private:
    QHash<QUuid, QPointer<FakeTest>> tests;
};

// A request as the queue hands it to the runner: a fresh run identifier and test code.
inline CommandRequest runRequest(const QString& wireCode, const QString& arguments = QString(),
                                 const QJsonObject& parameters = QJsonObject())
{
    CommandRequest request(wireCode, arguments, QString());
    request.setParameters(parameters);
    request.setTestCode(QUuid::createUuid());
    request.setRunId(QUuid::createUuid());
    return request;
}
