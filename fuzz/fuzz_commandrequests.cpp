// The control channel's fetch reply: a command-request list from the cloud.
#include "core/commandrequest.h"
#include "fuzz/fuzzsupport.h"

#include <QDateTime>

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CommandRequestList list =
        CommandRequestList::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    if (!list.ok && list.error.isEmpty())
        __builtin_trap(); // a refusal always says why
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1765584000000, Qt::UTC);
    for (const CommandRequestItem& item : list.items) {
        const CommandRequest& r = item.request;
        if (!r.isValid())
            continue;
        // What the control channel asks of each valid request.
        r.isReadyToRun(now);
        r.isReadyToSchedule(now);
        r.isReadyToStop(now);
        r.displayText();
        if (r.getRequestTestNote().size() > CommandRequest::maxNoteLength)
            __builtin_trap();
    }
    return 0;
}
