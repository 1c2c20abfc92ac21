// One command-request item, as CommandRequest::fromJson reads it.
#include "core/commandrequest.h"
#include "fuzz/fuzzsupport.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Input that is not a JSON object gives an empty object, which fromJson must still handle.
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    const CommandRequest r = CommandRequest::fromJson(document.object());
    if (!r.isValid())
        return 0;
    // A fixed instant keeps the readiness checks reproducible from run to run.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1765584000000, Qt::UTC);
    // The results are ignored: these calls only have to return on any valid request.
    r.isReadyToRun(now);
    r.isReadyToSchedule(now);
    r.isReadyToStop(now);
    r.displayText();
    // A valid request never ends before it starts.
    if (r.getDateEnd() < r.getDateStart() || r.getPeriod() < 0)
        __builtin_trap();
    return 0;
}
