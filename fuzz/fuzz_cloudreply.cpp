// Any other answer from the cloud (a result post, the health check, the system-code mapping, an
// acknowledgement): status, transfer error, TLS errors, time-out and body, as the agent judges and
// logs it.
#include "cloud/cloudclient.h"
#include "cloud/resultposter.h"
#include "fuzz/fuzzsupport.h"

#include <QMetaEnum>

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    CloudReply reply;
    reply.url = QUrl(QStringLiteral("http://127.0.0.1/ingest/TST_TCP/"));
    reply.status = in.u16();
    const QMetaEnum errors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    reply.error = QNetworkReply::NetworkError(errors.value(in.byte() % errors.keyCount()));
    const uint8_t flags = in.byte();
    if (flags & 1)
        reply.sslErrors.append(QSslError(QSslError::CertificateExpired));
    reply.tooLarge = flags & 2;
    reply.errorString = QString::fromUtf8(in.take(in.byte()));
    reply.body = in.rest();
    const ResultPoster::Verdict verdict = ResultPoster::judge(reply);
    // Only a 2xx delivers, and no answer at all is never a refusal.
    if ((verdict == ResultPoster::Verdict::Delivered) != (reply.status >= 200 && reply.status < 300))
        __builtin_trap();
    if (reply.status == 0 && verdict != ResultPoster::Verdict::Retry)
        __builtin_trap();
    // The log gets a few kilobytes whatever the cloud sends.
    if (reply.bodyForLog().size() > 4096 + 64)
        __builtin_trap();
    reply.timedOut = flags & 4;
    reply.timeoutMs = reply.timedOut ? 30000 : 0;
    // A failed exchange is named in the log, and two failing alike count as one fault.
    if (!reply.ok() && (reply.faultText().isEmpty() || reply.faultKind().isEmpty()))
        __builtin_trap();
    CloudClient::tlsFaultText(reply);
    const QStringList texts = reply.errorTexts();
    if (reply.ok() != texts.isEmpty())
        __builtin_trap();
    return 0;
}
