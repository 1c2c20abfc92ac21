// A kill-switch file's answer: status, transfer error, TLS errors, size cap and body.
#include "cloud/cloudclient.h"
#include "cloud/killswitch.h"
#include "fuzz/fuzzsupport.h"

#include <QMetaEnum>

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    CloudReply reply;
    reply.url = QUrl(QStringLiteral("http://127.0.0.1/vykkillswitch/killall"));
    reply.status = in.u16();
    // Only the transfer errors Qt can report.
    const QMetaEnum errors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    reply.error = QNetworkReply::NetworkError(errors.value(in.byte() % errors.keyCount()));
    const uint8_t flags = in.byte();
    if (flags & 1)
        reply.sslErrors.append(QSslError(QSslError::SelfSignedCertificate));
    reply.tooLarge = flags & 2;
    reply.body = in.rest();
    const KillSwitch::Verdict verdict = KillSwitch::judge(reply);
    // Only a 404 reads as absent, and any other answer engages.
    if (verdict.absent != (reply.status == 404) || (!verdict.absent && verdict.engagements.isEmpty()))
        __builtin_trap();
    return 0;
}
