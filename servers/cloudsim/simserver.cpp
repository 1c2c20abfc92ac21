/*
 * Simulates an HTTP or HTTPS cloud service for client testing, answering each request from
 * in-memory state. SimServer accepts sockets through TlsServer, wraps each in an HttpConnection,
 * and gets every parsed request back through handle. Paths under /_sim form a control API that
 * edits the queued requests, targets, kill switches, behaviour rules and request log. All other
 * paths go through handleCloud, which applies Basic-auth challenges and the newest matching rule
 * around routeCloud's canned replies. Cloud requests, including ones the connection rejects, are
 * recorded in a bounded log, optionally appended as JSON lines to a file, and echoed to stderr
 * unless quiet.
 */
#include "simserver.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <cstdio>

namespace {
// Compared by credentialsValid against the decoded Basic header as user, colon, password; the
// password bytes are compared exactly as written here.
const QByteArray kUser = "vyk";
const QByteArray kPassword = "Tk8aE7FfS8SkD5GxpnSliMt1mNTrqJOt";
// Sent as WWW-Authenticate with every 401 the simulator produces, whether the challenge is real or
// simulated by a rule.
const QByteArray kRealm = "Basic realm=\"viredudo\"";
// The only values the execution-state PUT accepts; any other value, or a missing one, gets 400.
const QStringList kExecutionStates = {"REQUESTED", "PENDING", "ACKNOWLEDGED", "CANCELLED", "ERROR"};
// 2^30 = 1073741824 bytes, the largest oversized_bytes a rule may ask for.
constexpr qint64 kMaxOversized = qint64(1) << 30;
// 600000 ms is ten minutes, the cap on stall_ms.
constexpr int kMaxStallMs = 600000;

// Arrays are serialized as arrays and every other value through toObject, so a scalar would become
// an empty object; all other HttpResponse fields keep their defaults.
HttpResponse jsonResponse(int status, const QJsonValue& value)
{
    HttpResponse r;
    r.status = status;
    r.body = (value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject()))
                 .toJson(QJsonDocument::Indented);
    return r;
}

HttpResponse errorResponse(int status, const QString& message)
{
    return jsonResponse(status, QJsonObject{{"error", message}});
}

// Builds a 405 whose message and Allow header both name the permitted methods, e.g. "GET, POST,
// DELETE".
HttpResponse methodNotAllowed(const QByteArray& allow)
{
    HttpResponse r =
        errorResponse(405, QStringLiteral("method not allowed; use %1").arg(QString::fromLatin1(allow)));
    r.extraHeaders.append({"Allow", allow});
    return r;
}

QString uuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// True only for a JSON number inside [lo, hi] with no fractional part: 404 passes, while 404.5,
// the string "404" and 700 all fail for a 200..599 range.
bool isInteger(const QJsonValue& v, qint64 lo, qint64 hi)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // Range first: converting an out-of-range double to an integer is undefined.
    return d >= double(lo) && d <= double(hi) && d == double(qint64(d));
}

// Compiles the pattern on every call; callers read route parameters from the returned match's
// captures.
QRegularExpressionMatch matchPath(const char* pattern, const QString& path)
{
    return QRegularExpression(QString::fromLatin1(pattern)).match(path);
}

// Method and target for log lines; concatenated, since a target may hold "%1"-like text.
QString describe(const HttpRequest& request)
{
    return QString::fromLatin1(request.method) + QLatin1Char(' ') + QString::fromUtf8(request.target);
}

// Current UTC time shifted by offsetSeconds in ISO 8601, e.g. -60 gives one minute ago and 3600
// gives one hour ahead.
QString isoNow(qint64 offsetSeconds = 0)
{
    return QDateTime::currentDateTimeUtc().addSecs(offsetSeconds).toString(Qt::ISODate);
}
} // namespace

SimServer::SimServer(const Options& o, QObject* parent)
    : QObject(parent), options(o), server(new TlsServer(this))
{
    // Overrides any controlPrefix the caller set, so every HttpConnection built from
    // options.limits sees "/_sim/".
    options.limits.controlPrefix = QStringLiteral("/_sim/");
    connect(server, &QTcpServer::newConnection, this, &SimServer::onNewConnection);
    // Handshake failures never reach handle or record, so this log line is their only trace, and
    // quiet suppresses it.
    connect(server, &TlsServer::handshakeFailed, this, [this](const QString& peer, const QString& reason) {
        if (!this->options.quiet)
            logLine(QStringLiteral("%1: TLS handshake failed: %2").arg(peer, reason));
    });
}

// Opens the record file, then loads TLS credentials if a certificate is given, then listens,
// stopping at the first failure; error is written on every failure path, so callers must pass a
// valid pointer.
bool SimServer::start(QString* error)
{
    // Append mode keeps lines from earlier runs; record adds one compact JSON object per line.
    if (!options.recordFile.isEmpty()) {
        recordOut.setFileName(options.recordFile);
        if (!recordOut.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            *error = QStringLiteral("cannot open record file %1: %2")
                         .arg(options.recordFile, recordOut.errorString());
            return false;
        }
    }
    // Credentials are loaded only when a certificate file is set; rootUrl later picks the scheme
    // from usesTls.
    if (!options.tlsCertificateFile.isEmpty() &&
        !server->loadCredentials(options.tlsCertificateFile, options.tlsKeyFile, error))
        return false;
    if (!server->listen(options.address, options.port)) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(options.address.toString())
                     .arg(options.port)
                     .arg(server->errorString());
        return false;
    }
    return true;
}

quint16 SimServer::port() const
{
    return server->serverPort();
}

QString SimServer::rootUrl() const
{
    const QString host = options.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(options.address.toString())
                             : options.address.toString();
    return QStringLiteral("%1://%2:%3/")
        .arg(server->usesTls() ? QLatin1String("https") : QLatin1String("http"), host)
        .arg(port());
}

// Takes pending sockets only while connectionCount is under maxConnections; each HttpConnection
// calls back into handle for answers and onRejected for requests it refuses itself.
void SimServer::onNewConnection()
{
    while (connectionCount < options.maxConnections && server->hasPendingConnections()) {
        QTcpSocket* socket = server->nextPendingConnection();
        ++connectionCount;
        auto* connection = new HttpConnection(
            socket, options.limits, [this](const HttpRequest& r) { return handle(r); },
            [this](const HttpRequest& r, int status, const QString& reason) {
                onRejected(r, status, reason);
            },
            this);
        // The set lets queued lambdas confirm a connection still exists before touching it, since
        // closed removes it and deleteLater frees it.
        connections.insert(connection);
        // Queued so closeIfIdle runs after idle has been emitted rather than inside the
        // connection's own signal; idle connections are closed only while accepting is paused at
        // the cap.
        connect(
            connection, &HttpConnection::idle, this,
            [this, connection]() {
                if (acceptingPaused && connections.contains(connection))
                    connection->closeIfIdle();
            },
            Qt::QueuedConnection);
        // Frees the slot and defers deletion, because this lambda runs inside a signal emitted by
        // the connection being deleted.
        connect(connection, &HttpConnection::closed, this, [this, connection]() {
            connections.remove(connection);
            --connectionCount;
            connection->deleteLater();
            if (acceptingPaused) {
                acceptingPaused = false;
                server->resumeAccepting();
                // Picks up clients that waited in the backlog while paused; filling up again
                // pauses again through the check below.
                onNewConnection();
            }
        });
    }
    // Checked after the loop, so reaching the cap pauses accepting exactly once until a connection
    // closes.
    if (connectionCount >= options.maxConnections && !acceptingPaused) {
        // Further clients wait in the listen backlog instead of being reset.
        acceptingPaused = true;
        server->pauseAccepting();
        // capLogged limits this message to one per 5000 ms while the cap keeps being hit.
        if (!capLogged.isValid() || capLogged.elapsed() > 5000) {
            capLogged.start();
            logLine(QStringLiteral("%1 connections open; new ones wait and idle ones are closed")
                        .arg(connectionCount));
        }
        // Idle keep-alive connections make room; clients reconnect for their next request.
        QTimer::singleShot(0, this, [this]() {
            const QSet<HttpConnection*> open = connections;
            for (HttpConnection* c : open) {
                if (connections.contains(c))
                    c->closeIfIdle();
            }
        });
    }
}

// Only the exact path "/_sim" or a path under "/_sim/" is a control request, so "/_simx" is
// handled as a cloud request; control requests are never written to the request log.
HttpResponse SimServer::handle(const HttpRequest& request)
{
    if (request.path == QLatin1String("/_sim") || request.path.startsWith(QLatin1String("/_sim/"))) {
        HttpResponse response = handleControl(request);
        if (!options.quiet)
            logLine(QStringLiteral("control ") + describe(request) + QStringLiteral(" -> ") +
                    QString::number(response.status));
        return response;
    }
    return handleCloud(request);
}

// Uses the bare "/_sim" prefix, so any rejected path starting with it is written only to stderr,
// and that line is printed even when quiet is set.
void SimServer::onRejected(const HttpRequest& request, int status, const QString& reason)
{
    if (!request.path.startsWith(QLatin1String("/_sim"))) {
        record(request, status, credentialsValid(request), reason);
        return;
    }
    logLine(request.peer + QLatin1Char(':') + QString::number(request.peerPort) +
            QStringLiteral(" rejected ") + describe(request) + QStringLiteral(" -> ") +
            QString::number(status) + QStringLiteral(" (") + reason + QLatin1Char(')'));
}

// The scheme is matched case-insensitively; the text after "basic " is trimmed and Base64-decoded
// and must equal the user and password exactly. A missing header gives empty bytes and false.
bool SimServer::credentialsValid(const HttpRequest& request) const
{
    const QByteArray auth = request.header("authorization");
    if (!auth.toLower().startsWith("basic "))
        return false;
    const QByteArray decoded = QByteArray::fromBase64(auth.mid(6).trimmed());
    return decoded == kUser + ':' + kPassword;
}

bool SimServer::routeIsOpen(const QString& path)
{
    // The prequalification client has its own access manager that never answers a challenge.
    return matchPath("^/viredudo/prequal/v1/probes/[^/]+/prequals$", path).hasMatch() ||
           matchPath("^/[^/]+/connect/prequal-tool/network-results/?$", path).hasMatch();
}

// Searches from the newest rule back, so a later rule wins; match is a substring test, e.g. with
// rules "probes" then "requests", a path ending in "/probes/x/requests" picks the "requests" rule.
int SimServer::findRule(const QString& path) const
{
    for (int i = rules.size() - 1; i >= 0; --i) {
        if (path.contains(rules[i].match))
            return i;
    }
    return -1;
}

// Picks one reply in priority order (auth challenge, simulated status, normal route), then lets
// the matched rule alter body and timing, then records the outcome.
HttpResponse SimServer::handleCloud(const HttpRequest& request)
{
    const bool authorized = credentialsValid(request);
    const int index = findRule(request.path);
    // Copied so the rule's settings stay usable after removeAt below drops it from the list.
    Rule rule = index >= 0 ? rules[index] : Rule();
    // A rule without challenge acts as "normal"; "none" never challenges and "always" challenges
    // even valid credentials.
    const QString challenge = rule.challenge.isEmpty() ? QStringLiteral("normal") : rule.challenge;
    const bool mustChallenge =
        challenge == QLatin1String("always") ||
        (challenge == QLatin1String("normal") && !routeIsOpen(request.path) && !authorized);
    // A rule is neither applied nor consumed when the normal challenge fires, e.g. a count-2 rule
    // hit without credentials returns 401 and keeps its count of 2; under "always" the rule still
    // applies to the 401.
    const bool ruleApplies = index >= 0 && (!mustChallenge || challenge == QLatin1String("always"));
    // Only a positive remaining is decremented, and the rule is removed at zero; a rule given no
    // count is never consumed here and stays until replaced or cleared.
    if (ruleApplies && rule.remaining > 0 && --rules[index].remaining == 0)
        rules.removeAt(index);

    HttpResponse response;
    QString note;
    if (mustChallenge) {
        response = errorResponse(401, QStringLiteral("authentication required"));
        response.extraHeaders.append({"WWW-Authenticate", kRealm});
        // A request with valid credentials can only be challenged under "always", which is
        // reported separately from missing or wrong credentials.
        note = authorized ? QStringLiteral("challenge always")
                          : (request.header("authorization").isEmpty() ? QStringLiteral("no credentials")
                                                                       : QStringLiteral("wrong credentials"));
    } else if (ruleApplies && rule.status > 0) {
        // Any configured status in 200..599 is answered with a JSON error body; a simulated 401
        // also carries the challenge header so clients treat it as real.
        response = errorResponse(rule.status, QStringLiteral("simulated status %1").arg(rule.status));
        response.status = rule.status;
        if (rule.status == 401)
            response.extraHeaders.append({"WWW-Authenticate", kRealm});
    } else {
        response = routeCloud(request);
    }
    // Body modes apply on top of whichever reply was chosen, including a 401 challenge under
    // "always".
    if (ruleApplies) {
        if (rule.body == QLatin1String("malformed")) {
            // JSON that stops mid-object so client parsers fail.
            response.body = "{\"items\": [{\"id\": \"broken\", \"request\": ";
            response.contentType = "application/json";
        } else if (rule.body == QLatin1String("oversized")) {
            // The byte count goes to generatedBytes with a JSON content type; the body itself is
            // not changed here.
            response.generatedBytes = rule.oversizedBytes;
            response.contentType = "application/json";
        } else if (rule.body == QLatin1String("empty")) {
            response.body.clear();
        }
        // Applied after the body mode, so content overrides "malformed" or "empty", while
        // "truncated" below then cuts the content.
        if (rule.hasContent)
            response.body = rule.content;
        // Example: an empty body becomes the 14-byte "{\"items\": []}\n", so truncateAt is 7.
        if (rule.body == QLatin1String("truncated")) {
            // Half of the body under the full Content-Length, then the connection closes.
            if (response.body.isEmpty())
                response.body = "{\"items\": []}\n";
            response.truncateAt = response.body.size() / 2;
        }
        response.stallMs = rule.stallMs;
        response.drop = rule.drop;
        // Only one note is kept, in the order drop, stall, truncation.
        if (rule.drop)
            note = QStringLiteral("dropped without answer");
        else if (rule.stallMs > 0)
            note = QStringLiteral("stalled %1 ms").arg(rule.stallMs);
        else if (response.truncateAt >= 0)
            note = QStringLiteral("truncated after %1 of %2 bytes")
                       .arg(response.truncateAt)
                       .arg(response.body.size());
    }
    // Dropped requests are recorded with status 0, since no reply is sent.
    record(request, response.drop ? 0 : response.status, authorized, note);
    return response;
}

// Tries exact paths and regexes in a fixed order and returns from the first match, ending in 404;
// HEAD is served like GET on read-only routes.
HttpResponse SimServer::routeCloud(const HttpRequest& request)
{
    const QString& path = request.path;
    const QByteArray& method = request.method;
    const bool get = method == "GET" || method == "HEAD";
    QRegularExpressionMatch m;

    if (path == QLatin1String("/viredudo/v2/health"))
        return get ? jsonResponse(200, QJsonObject{{"status", "ok"}, {"time", isoNow()}})
                   : methodNotAllowed("GET");

    // The probe id is captured but unused, so every probe sees the same queue.
    if ((m = matchPath("^/viredudo/v2/probes/([^/]+)/requests$", path)).hasMatch()) {
        if (!get)
            return methodNotAllowed("GET");
        QJsonArray items;
        for (const QJsonObject& item : qAsConst(queuedRequests))
            items.append(item);
        return jsonResponse(200, QJsonObject{{"items", items}});
    }

    if ((m = matchPath("^/viredudo/v2/probes/([^/]+)/requests/([^/]+)/execution-state$", path)).hasMatch()) {
        if (method != "PUT")
            return methodNotAllowed("PUT");
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
        // doc.object() on a non-object yields an empty object, so the state is empty and fails the
        // check below.
        const QString state = doc.object().value("executionState").toString();
        if (!doc.isObject() || !kExecutionStates.contains(state))
            return errorResponse(
                400, QStringLiteral("body must be a JSON object with a valid \"executionState\""));
        // Ids are compared as text through toVariant, so a numeric id 7 in the queue matches "7"
        // in the path.
        const QString id = m.captured(2);
        for (int i = 0; i < queuedRequests.size(); ++i) {
            QJsonObject& item = queuedRequests[i];
            if (item.value("id").toVariant().toString() != id)
                continue;
            const QDateTime end = QDateTime::fromString(item.value("dateEnd").toString(), Qt::ISODate);
            const bool finalState = state == QLatin1String("ACKNOWLEDGED") || state == QLatin1String("ERROR");
            // A delivered one-shot, cancelled or expired request leaves the queue like on the real service.
            const bool done = item.value("period").toInt() <= 0 ||
                              item.value("executionState").toString() == QLatin1String("CANCELLED") ||
                              (end.isValid() && end < QDateTime::currentDateTimeUtc());
            if (finalState && done)
                queuedRequests.removeAt(i);
            else
                item.insert("executionState", state);
            break;
        }
        // The same 200 echo is returned even when no queued item had this id.
        return jsonResponse(200, QJsonObject{{"id", id}, {"executionState", state}});
    }

    if (path == QLatin1String("/viredudo/v2/targets"))
        return get ? jsonResponse(200, QJsonObject{{"items", targets}}) : methodNotAllowed("GET");

    // Echoes currentVersion as both versionId and version, HTML-escaped so query text cannot break
    // the XML; without the parameter "2.7.3" is reported.
    if (path == QLatin1String("/viredudo/v2/auto-update.xml")) {
        if (!get)
            return methodNotAllowed("GET");
        const QUrlQuery query(request.query);
        const QString current = query.queryItemValue("currentVersion").toHtmlEscaped();
        HttpResponse r;
        r.contentType = "application/xml";
        r.body = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<installerInformation>\n"
                                "  <versionId>%1</versionId>\n"
                                "  <version>%1</version>\n"
                                "  <platformFileList/>\n"
                                "</installerInformation>\n")
                     .arg(current.isEmpty() ? QStringLiteral("2.7.3") : current)
                     .toUtf8();
        return r;
    }

    if ((m = matchPath("^/viredudo/prequal/v1/probes/([^/]+)/prequals$", path)).hasMatch()) {
        if (method != "POST")
            return methodNotAllowed("POST");
        // Each POST gets a fresh id; nothing is stored.
        return jsonResponse(201,
                            QJsonObject{{"id", uuidText()}, {"probe", m.captured(1)}, {"created", isoNow()}});
    }

    // Accepts a POST of any JSON object on single-segment paths under /viredudo/ that end with a
    // slash.
    if (path == QLatin1String("/viredudo/syscodehashmap/") ||
        matchPath("^/viredudo/[A-Za-z0-9_.-]+/$", path).hasMatch()) {
        if (method != "POST")
            return methodNotAllowed("POST");
        // Checked after the method test, so a GET on these two paths returns 405 rather than 404.
        if (path == QLatin1String("/viredudo/v2/") || path == QLatin1String("/viredudo/prequal/"))
            return errorResponse(404, QStringLiteral("no such resource"));
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
        if (!doc.isObject())
            return errorResponse(
                400, QStringLiteral("body is not a JSON object: %1").arg(parseError.errorString()));
        return jsonResponse(200, QJsonObject{{"status", "accepted"}});
    }

    if ((m = matchPath("^/vykkillswitch/([^/]+)$", path)).hasMatch()) {
        if (!get)
            return methodNotAllowed("GET");
        // Answers 200 only for names engaged through /_sim/killswitch/<name>, otherwise 404.
        if (!engagedKillSwitches.contains(m.captured(1)))
            return errorResponse(404, QStringLiteral("no kill switch"));
        HttpResponse r;
        r.contentType = "text/plain";
        r.body = "engaged\n";
        return r;
    }

    if (matchPath("^/[^/]+/connect/prequal-tool/network-results/?$", path).hasMatch()) {
        HttpResponse r;
        r.contentType = "text/html; charset=utf-8";
        r.body = "<!DOCTYPE html><html><head><title>Prequalification results</title></head>"
                 "<body><p>ovra-cloudsim: prequalification results page (the report is in the URL fragment)."
                 "</p></body></html>\n";
        // The page is built before the method check; anything but GET or HEAD gets 405.
        return get ? r : methodNotAllowed("GET");
    }

    return errorResponse(404, QStringLiteral("no such resource"));
}

// Rejects any unknown key first, then validates each present key in turn and returns at the first
// error, leaving rule partly filled; the caller discards it on failure.
bool SimServer::parseRule(const QJsonObject& o, Rule* rule, QString* error) const
{
    static const QStringList known = {"challenge", "status",  "stall_ms", "body", "oversized_bytes",
                                      "match",     "content", "drop",     "count"};
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!known.contains(it.key())) {
            *error = QStringLiteral("unknown key \"%1\"").arg(it.key());
            return false;
        }
    }
    // The raw object is kept so listings show the rule as it was posted.
    rule->source = o;
    if (o.contains("challenge")) {
        // A non-string value reads as empty text and fails the check below.
        rule->challenge = o.value("challenge").toString();
        if (rule->challenge != QLatin1String("normal") && rule->challenge != QLatin1String("always") &&
            rule->challenge != QLatin1String("none")) {
            *error = QStringLiteral("\"challenge\" must be \"normal\", \"always\" or \"none\"");
            return false;
        }
    }
    if (o.contains("status")) {
        if (!isInteger(o.value("status"), 200, 599)) {
            *error = QStringLiteral("\"status\" must be an integer from 200 to 599");
            return false;
        }
        rule->status = o.value("status").toInt();
    }
    if (o.contains("stall_ms")) {
        if (!isInteger(o.value("stall_ms"), 0, kMaxStallMs)) {
            *error = QStringLiteral("\"stall_ms\" must be an integer from 0 to %1").arg(kMaxStallMs);
            return false;
        }
        rule->stallMs = o.value("stall_ms").toInt();
    }
    if (o.contains("body")) {
        rule->body = o.value("body").toString();
        if (rule->body != QLatin1String("malformed") && rule->body != QLatin1String("oversized") &&
            rule->body != QLatin1String("empty") && rule->body != QLatin1String("truncated")) {
            *error =
                QStringLiteral("\"body\" must be \"malformed\", \"oversized\", \"empty\" or \"truncated\"");
            return false;
        }
    }
    if (o.contains("oversized_bytes")) {
        if (!isInteger(o.value("oversized_bytes"), 1, kMaxOversized)) {
            *error = QStringLiteral("\"oversized_bytes\" must be an integer from 1 to %1").arg(kMaxOversized);
            return false;
        }
        rule->oversizedBytes = qint64(o.value("oversized_bytes").toDouble());
    }
    if (o.contains("match")) {
        if (!o.value("match").isString()) {
            *error = QStringLiteral("\"match\" must be a string");
            return false;
        }
        // Rules are keyed by this string: handleControl replaces an existing rule with the same
        // match, including two rules that both omit it.
        rule->match = o.value("match").toString();
    }
    if (o.contains("content")) {
        if (!o.value("content").isString()) {
            *error = QStringLiteral("\"content\" must be a string (the reply body, verbatim)");
            return false;
        }
        rule->hasContent = true;
        // Kept as UTF-8 bytes and sent verbatim as the reply body.
        rule->content = o.value("content").toString().toUtf8();
    }
    if (o.contains("drop")) {
        if (!o.value("drop").isBool()) {
            *error = QStringLiteral("\"drop\" must be true or false");
            return false;
        }
        rule->drop = o.value("drop").toBool();
    }
    if (o.contains("count")) {
        if (!isInteger(o.value("count"), 1, 1000000)) {
            *error = QStringLiteral("\"count\" must be a positive integer");
            return false;
        }
        rule->remaining = o.value("count").toInt();
    }
    return true;
}

// Fills only keys the item lacks, e.g. {"period": 60} gains new id and testCode, IMMEDIATE,
// REQUESTED, timestamp now, dateStart a minute ago and dateEnd an hour ahead; arguments is added
// only when neither arguments nor parameters is present.
QJsonObject SimServer::fillRequestDefaults(QJsonObject item) const
{
    const auto fill = [&item](const char* key, const QJsonValue& value) {
        if (!item.contains(QLatin1String(key)))
            item.insert(QLatin1String(key), value);
    };
    fill("id", uuidText());
    fill("testCode", uuidText());
    fill("requestType", "IMMEDIATE");
    fill("executionState", "REQUESTED");
    fill("timestamp", isoNow());
    fill("dateStart", isoNow(-60));
    fill("dateEnd", isoNow(3600));
    fill("period", 0);
    if (!item.contains("arguments") && !item.contains("parameters"))
        item.insert("arguments", QString());
    return item;
}

// The body is parsed once up front; only the POST branches consult bodyOk, so GET and DELETE work
// with any body.
HttpResponse SimServer::handleControl(const HttpRequest& request)
{
    const QString& path = request.path;
    const QByteArray& method = request.method;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
    const bool bodyOk = parseError.error == QJsonParseError::NoError;
    QRegularExpressionMatch m;

    if (path == QLatin1String("/_sim/requests")) {
        if (method == "GET") {
            QJsonArray items;
            for (const QJsonObject& item : qAsConst(queuedRequests))
                items.append(item);
            return jsonResponse(200, QJsonObject{{"items", items}});
        }
        if (method == "DELETE") {
            const int n = queuedRequests.size();
            queuedRequests.clear();
            return jsonResponse(200, QJsonObject{{"cleared", n}});
        }
        if (method != "POST")
            return methodNotAllowed("GET, POST, DELETE");
        if (!bodyOk || (!doc.isObject() && !doc.isArray()))
            return errorResponse(400, QStringLiteral("body must be a JSON object or an array of objects"));
        // A single object is wrapped so both forms share the code below.
        const QJsonArray input = doc.isArray() ? doc.array() : QJsonArray{doc.object()};
        // Every element is validated before any is queued, so one bad element queues nothing.
        for (const QJsonValue& v : input) {
            if (!v.isObject())
                return errorResponse(400, QStringLiteral("every queued item must be a JSON object"));
        }
        // raw=1 queues items exactly as posted, without defaults.
        const bool raw = QUrlQuery(request.query).queryItemValue("raw") == QLatin1String("1");
        QJsonArray queued;
        for (const QJsonValue& v : input) {
            const QJsonObject item = raw ? v.toObject() : fillRequestDefaults(v.toObject());
            queuedRequests.append(item);
            queued.append(item);
        }
        return jsonResponse(200, QJsonObject{{"queued", queued}});
    }

    if (path == QLatin1String("/_sim/targets")) {
        if (method == "GET")
            return jsonResponse(200, QJsonObject{{"items", targets}});
        if (method == "DELETE") {
            targets = QJsonArray();
            return jsonResponse(200, QJsonObject{{"items", targets}});
        }
        if (method != "POST")
            return methodNotAllowed("GET, POST, DELETE");
        // Accepts a bare array or an object holding an "items" array, replacing the whole target
        // list.
        if (bodyOk && doc.isArray())
            targets = doc.array();
        else if (bodyOk && doc.isObject() && doc.object().value("items").isArray())
            targets = doc.object().value("items").toArray();
        else
            return errorResponse(400,
                                 QStringLiteral("body must be a JSON array (or an object with \"items\")"));
        return jsonResponse(200, QJsonObject{{"items", targets}});
    }

    // Only GET lists here; other methods on this exact path match no route and end in the 404
    // below.
    if (path == QLatin1String("/_sim/killswitch") && method == "GET") {
        QJsonArray names;
        for (const QString& name : qAsConst(engagedKillSwitches))
            names.append(name);
        return jsonResponse(200, QJsonObject{{"engaged", names}});
    }
    if ((m = matchPath("^/_sim/killswitch/([^/]+)$", path)).hasMatch()) {
        // The set makes PUT idempotent; DELETE of a name that is not engaged still answers 200
        // with engaged false.
        if (method == "PUT")
            engagedKillSwitches.insert(m.captured(1));
        else if (method == "DELETE")
            engagedKillSwitches.remove(m.captured(1));
        else
            return methodNotAllowed("PUT, DELETE");
        return jsonResponse(200, QJsonObject{{"name", m.captured(1)},
                                             {"engaged", engagedKillSwitches.contains(m.captured(1))}});
    }

    if (path == QLatin1String("/_sim/behaviour")) {
        // Lists each rule with its current remaining count, e.g. a count-3 rule used once shows 2.
        const auto listRules = [this]() {
            QJsonArray list;
            for (const Rule& r : qAsConst(rules)) {
                QJsonObject o = r.source;
                if (r.remaining > 0)
                    o.insert("count", r.remaining);
                list.append(o);
            }
            return jsonResponse(200, QJsonObject{{"rules", list}});
        };
        if (method == "GET")
            return listRules();
        if (method == "DELETE") {
            rules.clear();
            return listRules();
        }
        if (method != "POST")
            return methodNotAllowed("GET, POST, DELETE");
        if (!bodyOk || !doc.isObject())
            return errorResponse(400, QStringLiteral("body must be a JSON object"));
        // An empty object clears all rules, like DELETE.
        if (doc.object().isEmpty()) {
            rules.clear();
            return listRules();
        }
        Rule rule;
        QString error;
        if (!parseRule(doc.object(), &rule, &error))
            return errorResponse(400, error);
        // Keeps at most one rule per match string; the new rule goes last so findRule prefers it.
        for (int i = rules.size() - 1; i >= 0; --i) {
            if (rules[i].match == rule.match)
                rules.removeAt(i);
        }
        rules.append(rule);
        return listRules();
    }

    if (path == QLatin1String("/_sim/log")) {
        if (method == "DELETE") {
            const int n = requestLog.size();
            requestLog = QJsonArray();
            return jsonResponse(200, QJsonObject{{"cleared", n}});
        }
        if (method != "GET")
            return methodNotAllowed("GET, DELETE");
        // A missing or non-numeric since reads as 0 and returns the whole log; since=5 returns
        // retained entries with seq 6 and above.
        const qint64 since = QUrlQuery(request.query).queryItemValue("since").toLongLong();
        if (since <= 0)
            return jsonResponse(200, requestLog);
        QJsonArray newer;
        for (const QJsonValue& v : qAsConst(requestLog)) {
            if (v.toObject().value("seq").toDouble() > since)
                newer.append(v);
        }
        return jsonResponse(200, newer);
    }

    if (path == QLatin1String("/_sim/state") && method == "GET") {
        QJsonArray items;
        for (const QJsonObject& item : qAsConst(queuedRequests))
            items.append(item);
        QJsonArray names;
        for (const QString& name : qAsConst(engagedKillSwitches))
            names.append(name);
        QJsonArray list;
        // Rules appear as posted, without the remaining counts that /_sim/behaviour adds.
        for (const Rule& r : qAsConst(rules))
            list.append(r.source);
        return jsonResponse(200, QJsonObject{{"requests", items},
                                             {"targets", targets},
                                             {"killswitches", names},
                                             {"rules", list},
                                             {"log_entries", requestLog.size()},
                                             {"log_dropped", droppedLogEntries},
                                             {"connections", connectionCount}});
    }

    return errorResponse(404, QStringLiteral("unknown control route; see ovra-cloudsim --help"));
}

void SimServer::record(const HttpRequest& request, int status, bool authorized, const QString& note)
{
    QJsonObject headers;
    // Repeated headers are merged into one value joined by ", ".
    for (const auto& h : request.headers) {
        const QString name = QString::fromLatin1(h.first);
        const QString value = QString::fromUtf8(h.second);
        headers.insert(name, headers.contains(name) ? headers.value(name).toString() + ", " + value : value);
    }
    // sequence is pre-incremented, so the first entry is seq 1, and is not reset when the log is
    // cleared, so since-queries stay valid.
    QJsonObject entry{{"seq", ++sequence},
                      {"time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                      {"method", QString::fromLatin1(request.method)},
                      {"path", request.path},
                      {"target", QString::fromUtf8(request.target)},
                      {"query", request.query},
                      {"headers", headers},
                      {"body", QString::fromUtf8(request.body)},
                      {"body_bytes", request.declaredLength},
                      {"status", status},
                      {"authorized", authorized},
                      {"peer", request.peer},
                      {"peer_port", request.peerPort}};
    if (!note.isEmpty())
        entry.insert("note", note);
    requestLog.append(entry);
    // The oldest entries are dropped first, and each drop is counted for /_sim/state.
    while (requestLog.size() > options.maxLogEntries) {
        requestLog.removeFirst();
        ++droppedLogEntries;
    }
    if (recordOut.isOpen()) {
        // Flushed per entry so the file is current while the server runs.
        recordOut.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
        recordOut.flush();
    }
    if (!options.quiet)
        logLine(request.peer + QLatin1Char(':') + QString::number(request.peerPort) + QLatin1Char(' ') +
                describe(request) + QStringLiteral(" -> ") + QString::number(status) +
                (note.isEmpty() ? QString() : QStringLiteral(" (") + note + QLatin1Char(')')));
}

// Prefixes each line with the UTC time as HH:mm:ss.zzz and writes it to stderr in one call,
// flushed at once.
void SimServer::logLine(const QString& line) const
{
    const QByteArray text =
        QStringLiteral("%1 ovra-cloudsim: %2\n")
            .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("HH:mm:ss.zzz")), line)
            .toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
