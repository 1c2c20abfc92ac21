#pragma once

#include <QList>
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

    int freeCount() const { return freePorts.size(); }
    int coolingCount() const { return coolingPorts.size(); }

private:
    struct Cooling
    {
        quint16 port;
        qint64 since;
    };

    void sweepCooled();

    quint16 first;
    quint16 last;
    QList<quint16> freePorts;
    QList<Cooling> coolingPorts;
    Clock clock;
};
