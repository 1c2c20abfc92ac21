#pragma once

#include <QList>
#include <QVector>
#include <QtGlobal>

#include <functional>

// Hands out 16-bit numbers (ports or packet identifiers) so that no two running tests share one,
// and keeps a returned number cooling for two minutes so that late packets of a finished test
// are not taken for the next test's.
class PortPool
{
public:
    static constexpr qint64 coolingPeriodMs = 120000;
    // Monotonic milliseconds; injectable so tests can advance time without sleeping.
    using Clock = std::function<qint64()>;

    PortPool(quint16 first, quint16 last, Clock clock = Clock());

    // A free number, or 0 when none is free.
    quint16 getPort();
    void releasePort(quint16 port);

    int freeCount() const { return filled ? freePorts.size() : rangeSize(); }
    int coolingCount() const { return coolingPorts.size(); }

private:
    struct Cooling
    {
        quint16 port;
        qint64 since;
    };

    void sweepCooled();
    // The free list is written out at the first draw or release: a process that never draws (a
    // one-shot run of a test without identifiers) pays neither the time nor the memory.
    void fill();
    int rangeSize() const { return last == 0 ? 0 : int(last) - qMax(int(first), 1) + 1; }

    quint16 first;
    quint16 last;
    bool filled = false;
    QVector<quint16> freePorts; // 2 bytes a number: a whole 16-bit range is 128 KiB
    QList<Cooling> coolingPorts;
    Clock clock;
};
