// What a client sends to ovra-cloudsim on one connection: requests one after another, each head
// parsed as the server parses it and its body skipped by the length it declares.
#include "fuzz/fuzzsupport.h"
#include "servers/cloudsim/httpconnection.h"

OVRA_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray buffer(reinterpret_cast<const char*>(data), int(size));
    HttpLimits limits;
    limits.controlPrefix = QStringLiteral("/_sim/");
    for (int i = 0; i < 100; ++i) {
        while (buffer.startsWith("\r\n") || buffer.startsWith("\n"))
            buffer.remove(0, buffer.startsWith("\r\n") ? 2 : 1);
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            break;
        HttpRequest request;
        bool close = false;
        const HttpConnection::HeadRefusal refusal =
            HttpConnection::parseHead(buffer.left(headEnd), limits, &request, &close);
        if (refusal.status != 0) {
            if (refusal.status < 400 || refusal.status > 599 || refusal.reason.isEmpty())
                __builtin_trap();
            break;
        }
        // A request that is taken has a method, a path and a body length within its limit.
        const qint64 maxBody =
            request.path.startsWith(limits.controlPrefix) ? limits.maxControlBodyBytes : limits.maxBodyBytes;
        if (request.method.isEmpty() || !request.target.startsWith('/') || request.declaredLength < 0 ||
            request.declaredLength > maxBody)
            __builtin_trap();
        request.header("content-type");
        request.header("authorization");
        buffer.remove(0, headEnd + 4);
        buffer.remove(0, int(qMin<qint64>(request.declaredLength, buffer.size())));
        if (close)
            break;
    }
    return 0;
}
