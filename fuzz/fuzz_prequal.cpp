// The prequalification creation reply and the results address made from its id.
#include "cloud/prequallauncher.h"
#include "fuzz/fuzzsupport.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString id;
    const QString refusal = PrequalLauncher::parseCreationReply(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)), &id);
    if (refusal.isEmpty())
        PrequalLauncher::resultsUrl(QStringLiteral("en"), QStringLiteral("code"), id);
    return 0;
}
