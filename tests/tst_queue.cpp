// The test queue's rules, one table of scenarios: capacity, priority order, pre-emption,
// head-of-line blocking, duplicate and unknown-type refusal, and the execution states sent back.
// Launches go through the real queue, look-up and finish path; only the test objects are stand-ins.

#include "core/testcatalogue.h"
#include "core/zova.h"
#include "support/fakekinds.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TstQueue : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void scenarios_data();
    void scenarios();
    void enqueueWithoutDestinationUsesNoAddress();

private:
    // One temporary directory for the whole class; each row writes its own INI file named after
    // its data tag.
    QTemporaryDir dir;
};

void TstQueue::initTestCase()
{
    // Registers the custom types so the spy on executionStateAcknowledged can store their
    // arguments.
    registerOvraMetaTypes();
    QVERIFY(dir.isValid());
}

void TstQueue::scenarios_data()
{
    // Steps: "enq L CODE PRIO [sched] [noid] [same=K]" enqueue request L (id "L") and expect a run id;
    // "refuse ..." the same but expect a refusal; "end L [fail]" the test of L finishes;
    // "failcode CODE" launches of CODE fail from now on; "unbuilt CODE" this build has no kind for CODE;
    // "clear" and "stopall" as on hibernation; checks: "running L..." (any order), "waiting L..." (in order),
    // "stopped L..." (pre-empted so far), "acks L:STATE..." (all so far, in order), "cost N" (running cost).
    QTest::addColumn<QStringList>("steps");
    // Adds one row holding the step list.
    auto rows = [](const char* name, const QStringList& steps) { QTest::newRow(name) << steps; };

    // Six cost-1 tests fill a capacity of 6; G runs as soon as A ends, and the cost stays at 6.
    rows("six cost-1 tests run, the seventh waits",
         {"enq A TST_TCP 2", "enq B TST_TCP 2", "enq C TST_TCP 2", "enq D TST_ICMPPING 2",
          "enq E TST_UDPPING 2", "enq F TST_DNS 2", "enq G TST_TCP 2", "running A B C D E F", "waiting G",
          "cost 6", "end A", "running B C D E F G", "waiting", "cost 6"});
    // Bandwidth alone fills the capacity of 6, yet the cost-0 tests B and C still start beside it.
    rows("cost 0 is never held back", {"enq A TST_BANDWIDTH 2", "enq B TST_NATBINDINGTIMEOUT 2",
                                       "enq C TST_NETINFO 2", "running A B C", "cost 6"});
    rows("a ping waits for bandwidth and starts when it ends",
         {"enq A TST_BANDWIDTH 2", "enq B TST_ICMPPING 2", "running A", "waiting B", "end A", "running B"});
    // Waiting order: priority first, then arrival. C (4) goes ahead of A and B (2), D (3) slots
    // between them, and E (4) goes after C. X has priority 4, so nothing is pre-empted.
    rows("insertion by priority, first come first within one",
         {"enq X TST_BANDWIDTH 4", "enq A TST_ICMPPING 2", "enq B TST_ICMPPING 2", "enq C TST_ICMPPING 4",
          "waiting C A B", "enq D TST_UDPPING 3", "waiting C D A B", "enq E TST_TCP 4", "waiting C E D A B",
          "stopped", "running X"});
    // The streams cost 3 each; C, a cost-1 ping at priority 4, stops both lower-priority streams
    // and then runs alone.
    rows("priority 4 pre-empts lower-priority tests and starts once they stopped",
         {"enq A TST_UDPSTREAM 2", "enq B TST_UDPSTREAM 3", "cost 6", "enq C TST_ICMPPING 4", "stopped A B",
          "running C", "waiting", "acks A:ACKNOWLEDGED B:ACKNOWLEDGED C:ACKNOWLEDGED"});
    // C stops B to make room. D cannot make room, because only priority-4 tests are left, so it
    // waits and nothing more is stopped.
    rows("pre-emption stops only lower priorities, and only when that makes room",
         {"enq A TST_UDPSTREAM 4", "enq B TST_UDPSTREAM 2", "enq C TST_UDPSTREAM 4", "stopped B",
          "running A C", "enq D TST_ICMPPING 4", "stopped B", "waiting D", "running A C"});
    rows("priority 3 never pre-empts", {"enq A TST_BANDWIDTH 2", "enq B TST_UDPPING 3",
                                        "enq C TST_UDPSTREAM 3", "stopped", "running A", "waiting B C"});
    // A priority-4 newcomer does not stop an equal-priority test.
    rows("no pre-emption when equal priorities already fill the capacity",
         {"enq A TST_BANDWIDTH 4", "enq B TST_ICMPPING 4", "stopped", "waiting B", "running A"});
    // Costs are stream 3 and ping 1: A + B + E + F = 6. Ending F, then E, leaves 5, then 4, so C
    // (3) still does not fit and D (1) waits behind it. Ending B leaves 3, and C starts. Ending A
    // lets D start.
    rows("head-of-line blocking: a cheap request waits behind one that does not fit",
         {"enq A TST_UDPSTREAM 2", "enq B TST_ICMPPING 2", "enq E TST_ICMPPING 2", "enq F TST_ICMPPING 2",
          "enq C TST_UDPSTREAM 2", "enq D TST_TCP 2", "waiting C D", "end F", "cost 5", "waiting C D",
          "end E", "cost 4", "waiting C D", "running A B", "end B", "running A C", "waiting D", "end A",
          "running C D"});
    // A refused duplicate gets no acknowledgement; only X, A and C are acknowledged.
    rows("duplicate test code refused while looking up, waiting or running",
         {"enq X TST_BANDWIDTH 2", "enq A TST_ICMPPING 2", "refuse B TST_ICMPPING 2 same=A",
          "enq C TST_TCP 2", "refuse D TST_TCP 2 same=C", "refuse E TST_BANDWIDTH 2 same=X", "running X",
          "waiting A C", "acks X:ACKNOWLEDGED A:ACKNOWLEDGED C:ACKNOWLEDGED", "end X", "running A C"});
    // enqnow skips settling, so A is still being looked up when B arrives.
    rows("duplicate refused before its look-up returns",
         {"enqnow A TST_TCP 2", "refuse B TST_TCP 2 same=A", "running A", "acks A:ACKNOWLEDGED"});
    // Wire codes must match exactly, with case and length; D has no id, so its refusal sends no
    // acknowledgement.
    rows("unknown wire codes refused with ERROR",
         {"refuse A TST_NATBINDINGSTRESS 4", "refuse B tst_tcp 4", "refuse C TST_TCP_ 4",
          "refuse D TST_FOO 4 noid", "running", "waiting", "acks A:ERROR B:ERROR C:ERROR"});
    // B and C repeat (scheduled with a period), so they stay PENDING. X does not fit and waits but
    // is still ACKNOWLEDGED. D has no id and gets no acknowledgement.
    rows("execution states: IMMEDIATE acknowledged, repeating SCHEDULED pending, waiting acknowledged",
         {"enq A TST_TCP 4", "enq B TST_TCP 4 sched", "enq X TST_BANDWIDTH 4", "enq C TST_ICMPPING 4 sched",
          "enq D TST_ICMPPING 2 noid", "acks A:ACKNOWLEDGED B:PENDING X:ACKNOWLEDGED C:PENDING", "waiting X",
          "running A B C D"});
    // A and B cost 4; C (3) does not fit, but the newcomer D (1) does and starts at once.
    rows("a newcomer that fits is admitted at once even while others wait",
         {"enq A TST_UDPSTREAM 2", "enq B TST_ICMPPING 2", "enq C TST_UDPSTREAM 2", "enq D TST_TCP 2",
          "running A B D", "waiting C"});
    // After X ends, A, B and C take 1 + 1 + 3 = 5, and D (3) no longer fits.
    rows("freed capacity starts every waiting request that fits",
         {"enq X TST_BANDWIDTH 2", "enq A TST_ICMPPING 2", "enq B TST_TCP 2", "enq C TST_UDPSTREAM 2",
          "enq D TST_UDPSTREAM 2", "waiting A B C D", "end X", "running A B C", "waiting D", "cost 5"});
    // No ACKNOWLEDGED comes before the ERROR, because the launch fails on admission.
    rows("failed launch at admission is acknowledged ERROR and holds no capacity",
         {"failcode TST_SIPALG", "enq A TST_SIPALG 4", "running", "cost 0", "acks A:ERROR"});
    // A is acknowledged while it waits, then gets a second acknowledgement, ERROR, when its launch
    // fails at dispatch.
    rows("failed launch at dispatch is acknowledged ERROR and the next one starts",
         {"enq X TST_BANDWIDTH 4", "failcode TST_SIPALG", "enq A TST_SIPALG 2", "enq B TST_TCP 2",
          "waiting A B", "end X", "running B", "waiting",
          "acks X:ACKNOWLEDGED A:ACKNOWLEDGED B:ACKNOWLEDGED A:ERROR"});
    rows("a type this build cannot run is refused at enqueue with ERROR and pre-empts nothing",
         {"enq A TST_UDPSTREAM 2", "enq B TST_UDPSTREAM 3", "unbuilt TST_BANDWIDTH",
          "refuse C TST_BANDWIDTH 4", "stopped", "running A B", "waiting",
          "acks A:ACKNOWLEDGED B:ACKNOWLEDGED C:ERROR"});
    // C is dropped while still being looked up, so it is never acknowledged.
    rows("going to sleep: waiting and looked-up requests dropped, running tests stopped",
         {"enq A TST_BANDWIDTH 2", "enq B TST_ICMPPING 2", "enqnow C TST_TCP 2", "clear", "stopall",
          "stopped A", "running", "waiting", "acks A:ACKNOWLEDGED B:ACKNOWLEDGED"});
    // After A fails, only B's cost of 1 remains.
    rows("a failed test frees its capacity too",
         {"enq A TST_BANDWIDTH 2", "enq B TST_TCP 2", "end A fail", "running B", "cost 1"});
}

void TstQueue::scenarios()
{
    QFETCH(QStringList, steps);
    // A settings file per row keeps earlier rows from leaking state into this one.
    QSettings settings(dir.filePath(QStringLiteral("%1.ini").arg(QTest::currentDataTag())),
                       QSettings::IniFormat);
    Zova zova(&settings);
    FakeKinds fakes;
    // The fake kinds replace the real test implementations, so the fakes decide when tests end,
    // fail or get stopped.
    zova.runner()->setKinds(fakes.rows());
    QSignalSpy acks(&zova, &Zova::executionStateAcknowledged);
    // Label to run id, used by "end" and other checks.
    QHash<QString, QUuid> runIds;
    // Label to the test code sent, so "same=K" can repeat K's code.
    QHash<QString, QUuid> testCodes;
    // Run id back to label, for readable comparisons.
    QHash<QUuid, QString> labelOf;

    // Lets look-ups return and queued finishes and dispatches run; false when look-ups hang.
    auto settle = [&]() {
        // Waits up to 2 s for look-ups, then runs ten event-loop passes so queued finishes and
        // dispatches happen. It returns false if any look-up is still pending.
        QDeadlineTimer deadline(2000);
        while (zova.pendingLookupCount() > 0 && !deadline.hasExpired())
            QTest::qWait(5);
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        return zova.pendingLookupCount() == 0;
    };
    auto labels = [&](const QList<QUuid>& ids) {
        QStringList out;
        for (const QUuid& id : ids)
            out.append(labelOf.value(id, QStringLiteral("?")));
        return out;
    };

    for (const QString& step : steps) {
        QStringList words = step.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.takeFirst();
        const QString context = QStringLiteral("at step '%1'").arg(step);
        if (verb == QLatin1String("enq") || verb == QLatin1String("enqnow") ||
            verb == QLatin1String("refuse")) {
            const QString label = words.at(0);
            // A loopback destination keeps the look-up local.
            CommandRequest r(words.at(1), QStringLiteral("127.0.0.1"), QString());
            r.setPriority(words.at(2).toInt());
            r.setRequestType(RequestType::Immediate);
            // A fresh code for every request, so only "same=" produces duplicates.
            r.setTestCode(QUuid::createUuid());
            // Without an id, the request leaves no entry in the acknowledgements.
            if (!words.contains(QLatin1String("noid")))
                r.setId(label);
            if (words.contains(QLatin1String("sched"))) {
                r.setRequestType(RequestType::Scheduled);
                r.setPeriod(10);
            }
            for (const QString& w : words) {
                if (w.startsWith(QLatin1String("same=")))
                    r.setTestCode(testCodes.value(w.mid(5)));
            }
            // Refused requests are recorded too, so later steps can refer to them.
            testCodes.insert(label, r.getTestCode());
            const QUuid runId = zova.enqueueTestRequest(r);
            if (verb == QLatin1String("refuse")) {
                // A null run id means refused.
                QVERIFY2(runId.isNull(), qPrintable(context));
            } else {
                QVERIFY2(!runId.isNull(), qPrintable(context));
                runIds.insert(label, runId);
                labelOf.insert(runId, label);
            }
            if (verb != QLatin1String("enqnow"))
                QVERIFY(settle());
        } else if (verb == QLatin1String("end")) {
            const bool success = !words.contains(QLatin1String("fail"));
            // finish fails if the run id is not a running fake.
            QVERIFY2(fakes.finish(runIds.value(words.at(0)), success),
                     qPrintable(context + " (not running)"));
            QVERIFY(settle());
        } else if (verb == QLatin1String("clear")) {
            // clear and stopall do not settle; the next check does.
            zova.clearTestQueue();
        } else if (verb == QLatin1String("stopall")) {
            zova.stopAllRunningTests();
        } else if (verb == QLatin1String("failcode")) {
            fakes.failingCodes.insert(words.at(0));
        } else if (verb == QLatin1String("running")) {
            QVERIFY(settle());
            QStringList running = labels(zova.runningRunIds());
            running.sort();
            // Both sides are sorted because the running set has no order.
            words.sort();
            QVERIFY2(running == words, qPrintable(context + " running: " + running.join(QLatin1Char(' '))));
        } else if (verb == QLatin1String("waiting")) {
            QVERIFY(settle());
            // The waiting list is compared unsorted, since its order is the queue order.
            const QStringList waiting = labels(zova.waitingRunIds());
            QVERIFY2(waiting == words, qPrintable(context + " waiting: " + waiting.join(QLatin1Char(' '))));
        } else if (verb == QLatin1String("stopped")) {
            QVERIFY(settle());
            // fakes.stopped accumulates over the whole row.
            QStringList stopped = labels(fakes.stopped);
            stopped.sort();
            words.sort();
            QVERIFY2(stopped == words, qPrintable(context + " stopped: " + stopped.join(QLatin1Char(' '))));
        } else if (verb == QLatin1String("acks")) {
            QVERIFY(settle());
            QStringList seen;
            // Each entry is the request id, then the state name.
            for (const QList<QVariant>& a : acks)
                seen.append(a.at(0).toString() + QLatin1Char(':') + a.at(1).toString());
            QVERIFY2(seen == words, qPrintable(context + " acks: " + seen.join(QLatin1Char(' '))));
        } else if (verb == QLatin1String("unbuilt")) {
            // This build has no kind for the code: as if its test class did not exist yet.
            QList<QByteArray> codes;
            // Keeps every catalogue wire code except the named one and rebuilds the kinds from
            // that list.
            for (const TestType& type : TestCatalogue::types()) {
                if (words.at(0) != QLatin1String(type.wireCode))
                    codes.append(QByteArray(type.wireCode));
            }
            zova.runner()->setKinds(fakes.rows(codes));
        } else if (verb == QLatin1String("cost")) {
            QVERIFY(settle());
            QVERIFY2(zova.runningTestsCost(0) == words.at(0).toInt(),
                     qPrintable(context + " cost: " + QString::number(zova.runningTestsCost(0))));
        } else {
            // An unknown verb fails the row, so a misspelt step cannot pass silently.
            QFAIL(qPrintable(QStringLiteral("unknown step verb %1").arg(verb)));
        }
    }
}

void TstQueue::enqueueWithoutDestinationUsesNoAddress()
{
    // Network information and DNS have no destination: admission still happens, with an empty look-up.
    QSettings settings(dir.filePath(QStringLiteral("nodest.ini")), QSettings::IniFormat);
    Zova zova(&settings);
    FakeKinds fakes;
    zova.runner()->setKinds(fakes.rows());
    const QUuid runId =
        zova.enqueueTestRequest(QStringLiteral("TST_NETINFO"), QString(), QString(), QJsonObject(), 2);
    QVERIFY(!runId.isNull());
    // QTRY polls, because the empty look-up still completes asynchronously.
    QTRY_COMPARE(zova.runningRunIds(), QList<QUuid>{runId});
}

QTEST_GUILESS_MAIN(TstQueue)
#include "tst_queue.moc"
