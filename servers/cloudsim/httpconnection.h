#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <functional>

class QTcpSocket;
class QTimer;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One parsed request; header names are lower-cased.
struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QString path; // percent-decoded
    QString query;
    QByteArray version;
    HttpHeaders headers;
    QByteArray body;
    QString peer;
    quint16 peerPort = 0;
    qint64 declaredLength = 0;

    QByteArray header(const QByteArray& lowerName) const;
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    HttpHeaders extraHeaders;
    int stallMs = 0;
    // Close the connection without answering.
    bool drop = false;
    // When >= 0 the body is generated on the fly with this many bytes instead of `body`.
    qint64 generatedBytes = -1;
    // When >= 0 only this many bytes of `body` are sent under the full Content-Length, and the
    // connection is closed: a reply cut short.
    qint64 truncateAt = -1;
    bool close = false;
};

struct HttpLimits
{
    int maxHeaderBytes = 64 * 1024;
    qint64 maxBodyBytes = 1024 * 1024;
    // Bodies on paths under controlPrefix (canned replies, long request lists) may be larger.
    qint64 maxControlBodyBytes = 64 * 1024 * 1024;
    QString controlPrefix;
    int requestTimeoutMs = 15000;
    int idleTimeoutMs = 60000;
};

// Server side of one HTTP/1.1 connection: keep-alive, pipelining, partial reads, size caps, time-outs.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Called for requests refused before reaching the handler (oversized, malformed, timed out).
    using RejectHook = std::function<void(const HttpRequest&, int status, const QString& reason)>;

    HttpConnection(QTcpSocket* socket, const HttpLimits& limits, Handler handler, RejectHook reject,
                   QObject* parent = nullptr);
    ~HttpConnection() override;

    static QByteArray reasonPhrase(int status);
    // Why a request head is refused; status 0 when it is taken.
    struct HeadRefusal
    {
        int status = 0;
        QString reason;
    };
    // Reads a request head (the bytes before the blank line) into request, and on success
    // whether the connection closes after the answer.
    static HeadRefusal parseHead(const QByteArray& head, const HttpLimits& limits, HttpRequest* request,
                                 bool* closeAfterResponse);
    // Closes a keep-alive connection that waits for its next request; false when it is busy.
    bool closeIfIdle();
    // How long the peer has been connected without sending a byte (or, less one second, with only
    // part of its first request head), or lingering after a refused request; -1 when the connection
    // is in use. The server, when full, closes the one unused longest for a waiting client.
    qint64 unusedForMs() const;
    void abortConnection() { closeConnection(); }

signals:
    void closed();
    // An answer went out and the connection waits for the next request.
    void idle();

private:
    enum class State { ReadingHead, ReadingBody, Responding, Draining, Closed };

    void onReadyRead();
    void processBuffer();
    bool parseHead(int headEnd);
    void dispatch();
    void reject(int status, const QString& reason);
    void sendResponse(const HttpResponse& response);
    void writeNow();
    void pumpGenerated();
    void finishResponse();
    // Closed gracefully once what was written has gone, so the client sees the reply end there.
    void closeAfterWriting();
    void startDraining();
    void onTimeout();
    void closeConnection();

    QTcpSocket* socket;
    HttpLimits limits;
    Handler handler;
    RejectHook rejectHook;
    QTimer* timer;
    QTimer* stallTimer;
    State state = State::ReadingHead;
    QByteArray buffer;
    HttpRequest current;
    HttpResponse pending;
    bool closeAfterResponse = false;
    qint64 generatedLeft = 0;
    qint64 generatedTotal = 0;
    qint64 discarded = 0;
    bool rejecting = false;
    int answered = 0;
    bool closedEmitted = false;
    QElapsedTimer opened;
};
