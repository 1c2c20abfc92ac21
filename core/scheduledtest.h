#pragma once

#include "core/commandrequest.h"

#include <QObject>

class QTimer;

// Repeats one scheduled command request: ticks timeToRunTest every interval until stopped.
class ScheduledTest : public QObject
{
    Q_OBJECT
public:
    ScheduledTest(const CommandRequest& request, QObject* parent = nullptr);
    ~ScheduledTest() override;

    const CommandRequest& getRequest() const { return request; }
    bool isActive() const;
    // Interval of the repeat timer in milliseconds.
    int interval() const;

signals:
    void timeToRunTest();

public slots:
    void start(int interval_s);
    void stop();

private:
    CommandRequest request;
    QTimer* timer;
};
