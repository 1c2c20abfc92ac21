#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QUuid>

#include <cstdint>

// The two long-lived ICMP services the controller owns. Each keeps its own test objects and
// reports every run through its testFinished signal exactly once.
namespace ICMPPing {
class IService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IService() override = default;

    // Starts 150 echoes for (testCode, identifier); false when the test cannot start.
    virtual bool startPing(QUuid testCode, QHostAddress destination, uint16_t identifier) = 0;
    virtual int pendingCount() const = 0;
    virtual void stopAllTests() = 0;
    virtual void stopTestByCode(QUuid testCode) = 0;

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);
};
} // namespace ICMPPing

namespace Traceroute {
class IService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IService() override = default;

    virtual void traceHost(QUuid testCode, QHostAddress destination, int maximumDepth) = 0;
    virtual int pendingCount() const = 0;
    virtual void stopAllTests() = 0;
    virtual void stopTestByCode(QUuid testCode) = 0;

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);
};
} // namespace Traceroute
