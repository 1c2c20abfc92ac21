/*
 * Serves one accepted TCP or TLS socket as the server side of HTTP/1.1, using a state machine that
 * goes from reading a head, to reading a body of the declared length, to responding, and then back
 * again, or on to draining or closed. Socket signals and timers drive onReadyRead and
 * processBuffer, which parse each head with the static parseHead and hand a complete request to
 * the handler. The reply then goes through sendResponse, an optional stall, writeNow and
 * finishResponse. A refused request gets a JSON error followed by a lingering close that throws
 * away further input. One timer serves the request, idle and drain deadlines, depending on the
 * state.
 */
#include "httpconnection.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {
// Largest single read while draining, and the size of each generated body piece.
constexpr qint64 kReadChunk = 64 * 1024;
// Caps the socket read buffer, and also the unsent bytes allowed before generated output waits for
// bytesWritten.
constexpr qint64 kWriteHighWater = 256 * 1024;
// How long a refused connection keeps draining before the timer closes it.
constexpr int kDrainMs = 2000;
// A draining peer that sends more than this in total is cut off at once.
constexpr qint64 kMaxDiscard = 64 * 1024 * 1024;
constexpr qint64 kPartialHeadMs = 1000;
// Generated bodies are valid JSON: this prefix, then padding bytes, then the suffix that closes
// the string and the object.
const QByteArray kGeneratedPrefix = R"({"items":[],"id":"oversized","padding":")";
const QByteArray kGeneratedSuffix = R"("})";

// Bytes not yet handed to the kernel: a TLS socket holds encrypted ones besides the plaintext.
qint64 unsentBytes(QTcpSocket* socket)
{
    const auto* tls = qobject_cast<QSslSocket*>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

// Half-closes the connection after our last byte, so that the client sees the end of the answer
// while its own bytes are still drained. A TLS stream is not half-closed beneath its TLS layer (the
// client would lose the answer); it ends when the drain does.
void shutdownOutput(QTcpSocket* socket)
{
#ifdef Q_OS_UNIX
    if (!qobject_cast<QSslSocket*>(socket))
        ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#else
    Q_UNUSED(socket);
#endif
}

// An HTTP token must be non-empty printable ASCII with no spaces and no separator characters:
// "GET" passes, while "GE T" and "" fail.
bool isToken(const QByteArray& s)
{
    if (s.isEmpty())
        return false;
    for (char c : s) {
        if (c <= 32 || c >= 127 || QByteArray("()<>@,;:\\\"/[]?={}").contains(c))
            return false;
    }
    return true;
}

// Matches one comma-separated element case-insensitively, after trimming spaces around it. token
// must be lower case: "Keep-Alive, Upgrade" contains "keep-alive".
bool hasToken(const QByteArray& list, const QByteArray& token)
{
    for (const QByteArray& part : list.split(','))
        if (part.trimmed().toLower() == token)
            return true;
    return false;
}

// Bytes [pos, pos+len) of a JSON document of `total` bytes that is mostly padding.
QByteArray generatedSlice(qint64 total, qint64 pos, qint64 len)
{
    // Starts as all padding. The prefix is 40 bytes and the suffix 2, so for a total of 100, bytes
    // 0..39 come from the prefix, 40..97 are 'A' and 98..99 are the suffix. A slice at pos 30 with
    // len 20 copies prefix bytes 30..39 and then ten 'A'. A total under 42 is all padding.
    QByteArray out(int(len), 'A');
    const qint64 prefix = kGeneratedPrefix.size();
    const qint64 suffix = kGeneratedSuffix.size();
    if (total < prefix + suffix)
        return out;
    for (qint64 p = pos; p < qMin(pos + len, prefix); ++p)
        out[int(p - pos)] = kGeneratedPrefix.at(int(p));
    for (qint64 p = qMax(pos, total - suffix); p < pos + len; ++p)
        out[int(p - pos)] = kGeneratedSuffix.at(int(p - (total - suffix)));
    return out;
}
} // namespace

QByteArray HttpRequest::header(const QByteArray& lowerName) const
{
    QByteArray joined;
    // Repeated fields are joined with ", " in arrival order; an absent field gives an empty array.
    for (const auto& h : headers) {
        if (h.first == lowerName)
            joined = joined.isEmpty() ? h.second : joined + ", " + h.second;
    }
    return joined;
}

HttpConnection::HttpConnection(QTcpSocket* s, const HttpLimits& l, Handler h, RejectHook r, QObject* parent)
    : QObject(parent), socket(s), limits(l), handler(std::move(h)), rejectHook(std::move(r)),
      timer(new QTimer(this)), stallTimer(new QTimer(this))
{
    // The connection owns the socket, so both are freed together.
    socket->setParent(this);
    // Bounded socket buffer: while a response is pending the peer is held back by TCP flow control.
    socket->setReadBufferSize(kWriteHighWater);
    timer->setSingleShot(true);
    stallTimer->setSingleShot(true);
    // A precise timer keeps stall delays close to the requested milliseconds.
    stallTimer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
    connect(stallTimer, &QTimer::timeout, this, &HttpConnection::writeNow);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::closeConnection);
    // Runs whenever bytes leave. While a generated body is unfinished, it restarts the idle
    // deadline and adds more of the body. On a draining connection it half-closes the output once
    // nothing is left unsent.
    const auto onWritten = [this]() {
        if (state == State::Responding && generatedLeft > 0) {
            timer->start(limits.idleTimeoutMs);
            pumpGenerated();
        } else if (state == State::Draining && unsentBytes(socket) == 0) {
            shutdownOutput(socket);
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, this, onWritten);
    // Over TLS, plaintext is counted as written once encrypted; the kernel takes it later.
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, onWritten);
    // The idle deadline runs from the start; if nothing has arrived when it ends, onTimeout closes
    // quietly.
    timer->start(limits.idleTimeoutMs);
    opened.start();
    current.peer = socket->peerAddress().toString();
    current.peerPort = socket->peerPort();
    // Bytes that arrived before the signals were connected raise no readyRead, so they are
    // processed on the next turn of the event loop.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &HttpConnection::onReadyRead);
}

HttpConnection::~HttpConnection() = default;

QByteArray HttpConnection::reasonPhrase(int status)
{
    static const QHash<int, QByteArray> phrases = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    // Unknown codes get the generic phrase "Status", so 418 gives "HTTP/1.1 418 Status".
    return phrases.value(status, QByteArrayLiteral("Status"));
}

bool HttpConnection::closeIfIdle()
{
    // A connection that has not had its first answer yet is never idle: its client would not retry.
    if (state != State::ReadingHead || answered == 0 || !buffer.isEmpty() || socket->bytesAvailable() > 0)
        return false;
    state = State::Closed;
    // A one-second deadline lets the graceful disconnect finish; onTimeout in state Closed then
    // aborts the socket.
    timer->start(1000);
    socket->disconnectFromHost();
    // disconnectFromHost can finish at once when nothing is left to write, and closeConnection
    // then runs here.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        closeConnection();
    return true;
}

qint64 HttpConnection::unusedForMs() const
{
    // A draining connection counts from when it opened, so it can be chosen for closing like an
    // unused one.
    if (state == State::Draining)
        return opened.elapsed();
    if (state != State::ReadingHead || answered != 0)
        return -1;
    if (buffer.isEmpty() && socket->bytesAvailable() == 0)
        return opened.elapsed();
    // Part of a first request head: a client writes its head at once, a slow trickle is not one.
    return opened.elapsed() - kPartialHeadMs;
}

void HttpConnection::onReadyRead()
{
    if (state == State::Draining) {
        // Reads and throws away whatever arrives, so the client's writes do not fail before it has
        // read the error. The total thrown away is bounded by kMaxDiscard.
        while (socket->bytesAvailable() > 0) {
            discarded += socket->read(kReadChunk).size();
            if (discarded > kMaxDiscard) {
                closeConnection();
                return;
            }
        }
        return;
    }
    processBuffer();
}

void HttpConnection::processBuffer()
{
    // Reads only what the current request needs, so a pipelining peer cannot make the buffer grow.
    while (state == State::ReadingHead || state == State::ReadingBody) {
        if (state == State::ReadingHead) {
            // Skips blank lines in front of a request line, such as a stray CRLF after a previous
            // body.
            while (buffer.startsWith("\r\n") || buffer.startsWith("\n"))
                buffer.remove(0, buffer.startsWith("\r\n") ? 2 : 1);
            const int headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                // No end of head has arrived and the buffer is already over the cap, so the head
                // can never fit.
                if (buffer.size() > limits.maxHeaderBytes) {
                    reject(431,
                           QStringLiteral("request head larger than %1 bytes").arg(limits.maxHeaderBytes));
                    return;
                }
                if (socket->bytesAvailable() <= 0)
                    break;
                // The request deadline starts with the first byte of a new head and replaces the
                // idle deadline.
                if (buffer.isEmpty())
                    timer->start(limits.requestTimeoutMs);
                // Reads at most one byte past the largest head plus its four-byte terminator, so
                // an oversized head is caught. With a cap of 65536 and 100 bytes held, up to 65441
                // bytes are read, giving 65541; without a terminator, the size check above then
                // refuses it.
                buffer += socket->read(limits.maxHeaderBytes + 4 - buffer.size() + 1);
                continue;
            }
            if (!parseHead(headEnd))
                return;
            // Consumes the head and its blank line; whatever follows is body or pipelined data.
            buffer.remove(0, headEnd + 4);
            state = State::ReadingBody;
            // Sends 100 Continue only when a body is expected and none of it has arrived yet, so a
            // client waiting for permission is not left stuck.
            if (current.declaredLength > 0 && hasToken(current.header("expect"), "100-continue") &&
                buffer.isEmpty() && socket->bytesAvailable() == 0)
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        const qint64 need = current.declaredLength;
        // A declared length of 0 dispatches at once. dispatch sets Responding, and if the reply
        // finishes during the call the state is back to ReadingHead, so the loop takes the next
        // pipelined request.
        if (buffer.size() >= need) {
            current.body = buffer.left(int(need));
            buffer.remove(0, int(need));
            dispatch();
            continue;
        }
        if (socket->bytesAvailable() <= 0)
            break;
        // Reads no more than the rest of this body, leaving later requests in the socket.
        buffer += socket->read(need - buffer.size());
    }
    // A partly received request with no deadline running gets the request deadline.
    if ((state == State::ReadingHead || state == State::ReadingBody) && !buffer.isEmpty() &&
        !timer->isActive())
        timer->start(limits.requestTimeoutMs);
}

bool HttpConnection::parseHead(int headEnd)
{
    // The static parser fills current and closeAfterResponse, and a refusal is answered at once.
    const HeadRefusal refusal = parseHead(buffer.left(headEnd), limits, &current, &closeAfterResponse);
    if (refusal.status == 0)
        return true;
    reject(refusal.status, refusal.reason);
    return false;
}

HttpConnection::HeadRefusal HttpConnection::parseHead(const QByteArray& head, const HttpLimits& limits,
                                                      HttpRequest* request, bool* closeAfterResponse)
{
    HttpRequest& current = *request;
    // Splits lines on LF alone and drops a trailing CR from each, so heads that use bare LF are
    // accepted too.
    const QList<QByteArray> lines = head.split('\n');
    QByteArray requestLine = lines.value(0);
    if (requestLine.endsWith('\r'))
        requestLine.chop(1);
    const QList<QByteArray> parts = requestLine.split(' ');
    // The request line must have exactly three space-separated parts, with a token as method and a
    // target starting with '/'. Targets in absolute form and "*" are refused.
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/')) {
        return {400, QStringLiteral("malformed request line")};
    }
    current.method = parts[0];
    current.target = parts[1];
    current.version = parts[2];
    if (current.version != "HTTP/1.1" && current.version != "HTTP/1.0") {
        const bool looksHttp = current.version.startsWith("HTTP/");
        // Any other "HTTP/" version gets 505; anything else gets 400.
        return {looksHttp ? 505 : 400, QStringLiteral("unsupported protocol version")};
    }
    const int q = current.target.indexOf('?');
    // Only the path is percent-decoded; the query is kept still encoded, as UTF-8 text.
    current.path = QUrl::fromPercentEncoding(q < 0 ? current.target : current.target.left(q));
    current.query = q < 0 ? QString() : QString::fromUtf8(current.target.mid(q + 1));
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const int colon = line.indexOf(':');
        // A line starting with whitespace, a missing colon or one at the start, or a name that is
        // not a token all give 400.
        if (line.startsWith(' ') || line.startsWith('\t') || colon <= 0 || !isToken(line.left(colon))) {
            return {400, QStringLiteral("malformed header line")};
        }
        current.headers.append({line.left(colon).toLower(), line.mid(colon + 1).trimmed()});
    }
    // A non-empty Transfer-Encoding value is refused with 501 before any length checks.
    if (!current.header("transfer-encoding").isEmpty()) {
        return {501, QStringLiteral("transfer-encoding on requests is not supported; send Content-Length")};
    }
    current.declaredLength = 0;
    bool seen = false;
    for (const auto& h : current.headers) {
        if (h.first != "content-length")
            continue;
        // Each Content-Length must be digits only, at most 18 of them, which cannot overflow
        // qint64, and repeats must agree. "5" twice passes, "5" then "6" gives 400, and "5, 5" in
        // one field fails the digit check.
        bool ok = !h.second.isEmpty();
        for (char c : h.second)
            ok = ok && c >= '0' && c <= '9';
        const qint64 value = ok && h.second.size() <= 18 ? h.second.toLongLong(&ok) : -1;
        if (!ok || value < 0 || (seen && value != current.declaredLength)) {
            return {400, QStringLiteral("invalid Content-Length")};
        }
        seen = true;
        current.declaredLength = value;
    }
    // Paths under a non-empty control prefix get the larger body cap. The size is refused from the
    // header alone, before any body is read.
    const bool control = !limits.controlPrefix.isEmpty() && current.path.startsWith(limits.controlPrefix);
    const qint64 maxBody = control ? limits.maxControlBodyBytes : limits.maxBodyBytes;
    if (current.declaredLength > maxBody) {
        return {413, QStringLiteral("request body of %1 bytes exceeds the limit of %2 bytes")
                         .arg(current.declaredLength)
                         .arg(maxBody)};
    }
    const QByteArray connectionHeader = current.header("connection");
    *closeAfterResponse = current.version == "HTTP/1.0" ? !hasToken(connectionHeader, "keep-alive")
                                                        : hasToken(connectionHeader, "close");
    return {};
}

void HttpConnection::dispatch()
{
    state = State::Responding;
    // Stopping the timer means the handler, and any stall, run with no deadline.
    timer->stop();
    sendResponse(handler(current));
}

void HttpConnection::reject(int status, const QString& reason)
{
    // The hook sees current only as far as it was parsed, which is empty for a head that never
    // ended.
    if (rejectHook)
        rejectHook(current, status, reason);
    state = State::Responding;
    timer->stop();
    HttpResponse response;
    response.status = status;
    response.body = QJsonDocument(QJsonObject{{"error", reason}}).toJson(QJsonDocument::Compact) + "\n";
    response.close = true;
    // A refusal always closes, because the remaining input may be in the middle of a request and
    // cannot be read as a request boundary.
    closeAfterResponse = true;
    rejecting = true;
    // Buffered input is dropped; because rejecting is set, finishResponse then starts draining.
    buffer.clear();
    pending = response;
    writeNow();
}

void HttpConnection::sendResponse(const HttpResponse& response)
{
    // drop aborts without sending any bytes.
    if (response.drop) {
        closeConnection();
        return;
    }
    closeAfterResponse = closeAfterResponse || response.close;
    pending = response;
    // stallTimer later writes the stalled reply through writeNow, and no other deadline runs
    // meanwhile.
    if (response.stallMs > 0) {
        stallTimer->start(response.stallMs);
        return;
    }
    writeNow();
}

void HttpConnection::writeNow()
{
    // The peer may have gone during a stall, or the state may have moved on; either way the
    // connection is closed.
    if (state != State::Responding || socket->state() != QAbstractSocket::ConnectedState) {
        closeConnection();
        return;
    }
    // These statuses never carry a body, so a client would read one as the next response.
    const bool bodiless = pending.status == 204 || pending.status == 304;
    // 204 and 304 replies get no Content-Type, no Content-Length and no body, not even a generated
    // one.
    const bool generated = pending.generatedBytes >= 0 && !bodiless;
    const qint64 length = bodiless ? 0 : generated ? pending.generatedBytes : pending.body.size();
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(pending.status) + ' ' + reasonPhrase(pending.status) + "\r\n";
    head += "Server: ovra-cloudsim\r\n";
    if (!pending.contentType.isEmpty() && !bodiless)
        head += "Content-Type: " + pending.contentType + "\r\n";
    if (!bodiless)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // closeAfterResponse already includes response.close, as set in sendResponse.
    head += closeAfterResponse ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    for (const auto& h : pending.extraHeaders)
        head += h.first + ": " + h.second + "\r\n";
    head += "\r\n";
    socket->write(head);
    // HEAD answers carry the same headers, including the body's length, but not the body.
    const bool headOnly = current.method == "HEAD" || bodiless;
    if (generated && !headOnly) {
        // pumpGenerated writes a generated body in pieces, and the idle deadline guards against a
        // peer that stops reading.
        generatedTotal = length;
        generatedLeft = length;
        timer->start(limits.idleTimeoutMs);
        pumpGenerated();
        return;
    }
    if (pending.truncateAt >= 0 && !headOnly) {
        // A truncateAt beyond the body size sends the whole body. With a 100-byte body and
        // truncateAt 50, 50 bytes go out under Content-Length 100.
        socket->write(pending.body.left(int(qMin<qint64>(pending.truncateAt, pending.body.size()))));
        // Closed gracefully after what was written, so the client sees its body end early.
        closeAfterWriting();
        return;
    }
    if (!headOnly)
        socket->write(pending.body);
    finishResponse();
}

void HttpConnection::pumpGenerated()
{
    // Writes pieces of up to 65536 bytes until the body is done or 262144 bytes sit unsent; the
    // rest waits for bytesWritten. The last piece of a 300000-byte body is 37856 bytes.
    while (generatedLeft > 0 && unsentBytes(socket) < kWriteHighWater) {
        const qint64 n = qMin(kReadChunk, generatedLeft);
        socket->write(generatedSlice(generatedTotal, generatedTotal - generatedLeft, n));
        generatedLeft -= n;
    }
    if (generatedLeft == 0) {
        generatedTotal = 0;
        finishResponse();
    }
}

void HttpConnection::closeAfterWriting()
{
    // The state becomes Closed before disconnecting, so later signals do not restart the exchange.
    // The idle deadline bounds how long the flush may take.
    state = State::Closed;
    timer->start(limits.idleTimeoutMs);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        closeConnection();
}

void HttpConnection::finishResponse()
{
    // Keeps a response that closeAfterWriting or closeConnection has already ended from being
    // finished twice.
    if (state == State::Draining || state == State::Closed)
        return;
    timer->stop();
    pending = HttpResponse();
    // answered counts finished replies; closeIfIdle and unusedForMs use it to tell a fresh
    // connection.
    ++answered;
    if (rejecting) {
        startDraining();
        return;
    }
    if (closeAfterResponse) {
        closeAfterWriting();
        return;
    }
    // Only the peer fields carry over into the next request.
    const QString peer = current.peer;
    const quint16 peerPort = current.peerPort;
    current = HttpRequest();
    current.peer = peer;
    current.peerPort = peerPort;
    state = State::ReadingHead;
    // Pipelined bytes already in the buffer get the shorter request deadline; otherwise the idle
    // deadline runs.
    timer->start(buffer.isEmpty() ? limits.idleTimeoutMs : limits.requestTimeoutMs);
    // Pipelined requests may already wait in the buffer; take them on the next turn of the loop.
    QTimer::singleShot(0, this, &HttpConnection::processBuffer);
    // idle is emitted before the queued processBuffer runs.
    emit idle();
}

void HttpConnection::startDraining()
{
    // Lingering close: the client reads our error before the connection goes, instead of a reset.
    state = State::Draining;
    // flush pushes buffered bytes out now, so the half-close can follow when none remain;
    // otherwise onWritten does it later.
    socket->flush();
    if (unsentBytes(socket) == 0)
        shutdownOutput(socket);
    // kDrainMs bounds the linger, after which onTimeout closes the connection.
    timer->start(kDrainMs);
    // Bytes already waiting are thrown away now, because readyRead does not fire again for them.
    onReadyRead();
}

void HttpConnection::onTimeout()
{
    // An idle keep-alive connection just closes, while a partly received request gets 408.
    if (state == State::ReadingHead && buffer.isEmpty() && socket->bytesAvailable() == 0) {
        closeConnection();
        return;
    }
    if (state == State::ReadingHead || state == State::ReadingBody) {
        reject(408, QStringLiteral("request not complete within %1 ms").arg(limits.requestTimeoutMs));
        return;
    }
    // A timeout in Responding, Draining or Closed ends the connection with an abort.
    closeConnection();
}

void HttpConnection::closeConnection()
{
    // closedEmitted makes sure closed is emitted only once, even when a disconnect and a timeout
    // both arrive.
    if (closedEmitted)
        return;
    closedEmitted = true;
    state = State::Closed;
    timer->stop();
    stallTimer->stop();
    // abort is skipped when the socket has already ended.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    emit closed();
}
