/*
 * FakeKinds builds kind rows whose launch step records the request, fails it for listed codes, and
 * otherwise creates a FakeTest, keeps it in tests and starts it through the launch. Runs then end
 * through finish or a stop. Both ways a FakeTest ends go through claimFinish and emit nothing when
 * it refuses.
 */
#include "support/fakekinds.h"

#include <QMetaObject>

void FakeTest::stopTest()
{
    ++stopCalls;
    // Queued, so the finish arrives on the event loop after stopTest has returned.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            if (!claimFinish())
                return;
            if (stopSucceeds)
                emit testFinished(code, QJsonObject{{QStringLiteral("status"), QStringLiteral("SUCCESS")}},
                                  true);
            else
                emit testFinished(code, QJsonObject(), false);
        },
        Qt::QueuedConnection);
}

bool FakeTest::finishNow(bool success, const QJsonObject& data)
{
    if (!claimFinish())
        return false;
    emit testFinished(code, data, success);
    return true;
}

QVector<TestKind> FakeKinds::rows(const QList<QByteArray>& codes)
{
    QList<QByteArray> wanted = codes;
    // An empty list means every catalogue type; codes the catalogue does not know get no row.
    if (wanted.isEmpty()) {
        for (const TestType& type : TestCatalogue::types())
            wanted.append(QByteArray(type.wireCode));
    }
    QVector<TestKind> table;
    for (const QByteArray& code : qAsConst(wanted)) {
        const TestType* type = TestCatalogue::find(code);
        if (!type)
            continue;
        table.append({type->wireCode,
                      TestKind::Pool::None,
                      TestKind::Target::None,
                      [this](const TestLaunch& l) {
                          launched.append(l.request.displayText());
                          if (failingCodes.contains(l.request.getRequest()))
                              return false;
                          auto* fake = new FakeTest(l.testCode);
                          fake->stopSucceeds = succeedOnStop;
                          tests.insert(l.testCode, fake);
                          // Any finish after at least one stop counts, including one through
                          // finishNow.
                          connect(fake, &FakeTest::testFinished, this, [this, fake](QUuid code) {
                              if (fake->stopCalls > 0)
                                  stopped.append(code);
                          });
                          const bool started = l.startTest(fake, &FakeTest::start);
                          if (started && finishInside)
                              fake->finishNow(true, insideData);
                          return started;
                      },
                      {}});
    }
    return table;
}

bool FakeKinds::finish(const QUuid& runId, bool success, const QJsonObject& data)
{
    FakeTest* fake = tests.value(runId);
    // Null when the run was never launched here or its FakeTest is gone, since QPointer clears
    // itself on destruction.
    return fake && fake->finishNow(success, data);
}
