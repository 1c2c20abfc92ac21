/*
 * Hands out numbers from an inclusive range by uniform random choice among the free ones. A
 * released number waits on a cooling list with its release time and rejoins the free list only
 * when a later draw sweeps it after more than coolingPeriodMs. Both draw and release call fill
 * first, so the free list is built lazily.
 */
#include "core/portpool.h"

#include <QDebug>
#include <QElapsedTimer>

#include <chrono>
#include <random>

namespace {
qint64 monotonicMs()
{
    // Started on first use, so every pool measures from one monotonic base; only differences of
    // its values matter.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}
} // namespace

PortPool::PortPool(quint16 first, quint16 last, Clock clock)
    : first(first), last(last), clock(clock ? std::move(clock) : Clock(monotonicMs))
{
    // A reversed range becomes 0..0, which rangeSize counts as empty, so every draw returns 0.
    if (last < first) {
        this->first = 0;
        this->last = 0;
    }
}

void PortPool::fill()
{
    if (filled)
        return;
    filled = true;
    freePorts.reserve(rangeSize());
    // 0 means "none free" to every caller, so it is never handed out.
    for (int p = qMax(int(first), 1); p <= int(last); ++p)
        freePorts.append(quint16(p));
}

void PortPool::sweepCooled()
{
    const qint64 now = clock();
    for (auto it = coolingPorts.begin(); it != coolingPorts.end();) {
        // The test is strictly more than the period: a number released at 1000 ms is free again at
        // a sweep at 121001 ms, but not at 121000.
        if (now - it->since > coolingPeriodMs) {
            freePorts.append(it->port);
            qDebug().nospace() << "Port " << it->port << " has finished cooling!";
            it = coolingPorts.erase(it);
        } else {
            ++it;
        }
    }
}

quint16 PortPool::getPort()
{
    fill();
    sweepCooled();
    if (freePorts.isEmpty()) {
        qDebug() << "PortPool::getPort - No more ports.";
        return 0;
    }
    std::mt19937 generator(
        static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(0, freePorts.size() - 1);
    return freePorts.takeAt(pick(generator));
}

void PortPool::releasePort(quint16 port)
{
    // A second release of one number would later hand it to two tests at once.
    fill();
    if (port == 0 || freePorts.contains(port))
        return;
    for (const Cooling& c : qAsConst(coolingPorts)) {
        if (c.port == port)
            return;
    }
    coolingPorts.append({port, clock()});
}
