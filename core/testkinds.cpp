// The table of test kinds this build runs: one row per wire code. A type without a row is
// refused when its request is enqueued ("not available in this build").

#include "core/testrunner.h"

#include "nettests/dns.h"
#include "nettests/natbindingstress.h"
#include "nettests/natbindingtimeout.h"
#include "nettests/netinfo.h"
#include "nettests/reversetraceroute.h"
#include "nettests/tcp.h"
#include "nettests/udpping.h"
#include "nettests/udpstream.h"

#include <QDebug>

namespace {
// A run that one of the ICMP services carries: stopping it asks the service; the service's own
// testFinished reaches the runner.
class ServiceRun : public TestBase
{
public:
    // Stands in as the run's test object for kinds whose work a shared ICMP service does, so the
    // runner can stop the run through the same TestBase call as any other run.
    ServiceRun(QUuid testCode, std::function<void(QUuid)> stopByCode)
        : testCode(testCode), stopByCode(std::move(stopByCode))
    {
    }
    void stopTest() override { stopByCode(testCode); }
    QUuid getTestCode() const override { return testCode; }

private:
    QUuid testCode;
    std::function<void(QUuid)> stopByCode;
};

// Registers the run with the runner as carried by service; null (logged) without the service.
template <typename Service> Service* serviceRun(const TestLaunch& l, Service* service, const char* name)
{
    // Nothing is adopted here, so launch finds its live entry without a test, releases the
    // identifier and erases the entry.
    if (!service) {
        qWarning().noquote() << QStringLiteral("Error: no %1 service - TestCode:").arg(QLatin1String(name)) +
                                    l.testCode.toString();
        return nullptr;
    }
    // Adopted before the service is asked to start, because the service may report the finish at
    // once. If the start then fails, launch's erase of the entry drops this object.
    l.runner->adopt(l.testCode,
                    new ServiceRun(l.testCode, [service](QUuid code) { service->stopTestByCode(code); }));
    return service;
}

bool startTraceroute(const TestLaunch& l)
{
    Traceroute::IService* service = serviceRun(l, l.runner->tracerouteService(), "traceroute");
    if (!service)
        return false;
    service->traceHost(l.testCode, l.address, 30);
    return true;
}

bool startIcmpPing(const TestLaunch& l)
{
    ICMPPing::IService* service = serviceRun(l, l.runner->pingService(), "ICMP Ping");
    if (!service)
        return false;
    // Unlike traceroute, the service's own start result decides here; the number drawn from the
    // identifier pool is passed to the service.
    if (service->startPing(l.testCode, l.address, l.identifier))
        return true;
    qDebug().noquote() << "failed to start ICMP Ping to host " + l.address.toString() +
                              " - TestCode:" + l.testCode.toString();
    return false;
}

bool startUdpPing(const TestLaunch& l)
{
    quint16 port = UDPPing::defaultPort;
    // Empty means the second word of the arguments was missing or empty, for example when two
    // spaces follow the first word.
    if (l.argument.isEmpty()) {
        qDebug().nospace() << "No port specified for UDP ping, using default (" << UDPPing::defaultPort
                           << ")";
    } else {
        // toUShort gives 0 both for text that is not a number in range (such as 70000) and for an
        // explicit 0, so both are refused.
        port = l.argument.toUShort();
        if (port == 0) {
            qWarning().noquote() << "Error: Could not convert port '" + l.argument +
                                        "' - TestCode:" + l.testCode.toString();
            return false;
        }
    }
    return l.startTest(new UDPPing(l.testCode, l.address, port, 250, 20, l.identifier, 5000),
                       &UDPPing::start);
}

bool startUdpStream(const TestLaunch& l)
{
    bool ok = false;
    // 0 is accepted here; only text that is not an unsigned number fails.
    const uint count = l.argument.toUInt(&ok);
    if (!ok) {
        qWarning().noquote() << "Wrong count '" + l.argument + " - TestCode:" + l.testCode.toString();
        return false;
    }
    // Counts beyond int range are refused by the test's own channel limit.
    const int channels = count > uint(UdpStream::maxChannels) ? UdpStream::maxChannels + 1 : int(count);
    return l.startTest(new UdpStream(l.testCode, l.address, l.identifier, channels), &UdpStream::start);
}

bool startTcp(const TestLaunch& l)
{
    qDebug().noquote() << "TestRunner: TCP" << l.testCode.toString();
    bool ok = false;
    // Unlike the UDP ping, the ok flag decides here, so an argument of 0 is accepted as port 0.
    const ushort port = l.argument.toUShort(&ok, 10);
    if (!ok) {
        qWarning().noquote() << "Error: Could not convert port " + l.argument;
        return false;
    }
    // Gets the looked-up host itself rather than an address, matching its Host target, so it can
    // launch even when the lookup found no address.
    return l.startTest(new TCP(l.testCode, l.destination, port), &TCP::startTest);
}

// The success flag is ignored; a key missing from the data is sent as an empty string.
void publishNetworkInformation(TestRunner& runner, const QJsonObject& data, bool)
{
    emit runner.networkInformationChanged(data.value(QLatin1String("local_ip")).toString(),
                                          data.value(QLatin1String("local_mac")).toString(),
                                          data.value(QLatin1String("gateway_ip")).toString(),
                                          data.value(QLatin1String("gateway_mac")).toString());
}
} // namespace

namespace TestKinds {

const QVector<TestKind>& all()
{
    using Pool = TestKind::Pool;
    using Target = TestKind::Target;
    // Ten rows: SIP ALG and bandwidth from the catalogue have none, so launch refuses them. UDP
    // ping and UDP stream draw from one shared pool, and the two NAT binding tests from another,
    // so no two of them hold the same number at once.
    static const QVector<TestKind> table = {
        {WireCode::Traceroute, Pool::None, Target::Address, startTraceroute, {}},
        {WireCode::NetInfo, Pool::None, Target::None,
         [](const TestLaunch& l) { return l.startTest(new NetInfo(l.testCode), &NetInfo::start); },
         publishNetworkInformation},
        {WireCode::ICMPPing, Pool::Identifier, Target::Address, startIcmpPing, {}},
        {WireCode::UDPPing, Pool::Udp, Target::Address, startUdpPing, {}},
        {WireCode::DNS,
         Pool::None,
         Target::None,
         [](const TestLaunch& l) {
             // The DNS test reads its settings from the request's parameters object, not from the
             // argument.
             return l.startTest(new DNS(l.testCode, DnsTestParameters::fromJson(l.parameters)), &DNS::start);
         },
         {}},
        {WireCode::NatBindingTimeout,
         Pool::Nat,
         Target::Address,
         [](const TestLaunch& l) {
             return l.startTest(new NatBindingTimeout(l.testCode, l.address, l.identifier, 32),
                                &NatBindingTimeout::start);
         },
         {}},
        {WireCode::NatBindingStress,
         Pool::Nat,
         Target::Address,
         [](const TestLaunch& l) {
             return l.startTest(new NatBindingStress(l.testCode, l.address, l.identifier, 100),
                                &NatBindingStress::start);
         },
         {}},
        {WireCode::UDPStream, Pool::Udp, Target::Address, startUdpStream, {}},
        {WireCode::ReverseTraceroute,
         Pool::None,
         Target::Address,
         [](const TestLaunch& l) {
             return l.startTest(new ReverseTraceroute(l.testCode, l.address), &ReverseTraceroute::start);
         },
         {}},
        {WireCode::TCP, Pool::None, Target::Host, startTcp, {}},
    };
    return table;
}

} // namespace TestKinds
