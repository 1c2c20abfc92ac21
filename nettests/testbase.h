#pragma once

#include <QObject>
#include <QUuid>

// What the controller needs of every running test, whatever its type. Each concrete test
// declares its own testFinished signal and emits it exactly once.
class TestBase : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~TestBase() override = default;

    // Ends the test at once; it then emits testFinished with empty data and success false.
    virtual void stopTest() = 0;
    virtual QUuid getTestCode() const = 0;

protected:
    // True the first time only: a late timer or datagram after the end must not finish twice.
    bool claimFinish()
    {
        if (finishClaimed)
            return false;
        finishClaimed = true;
        return true;
    }
    bool isFinished() const { return finishClaimed; }

private:
    bool finishClaimed = false;
};
