#pragma once

#include <QDateTime>
#include <QHostInfo>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUuid>
#include <QVector>

// One request to run a test: parsed from a Client API item or made locally by the schedulers.
class CommandRequest
{
public:
    static constexpr int maxNoteLength = 256;

    CommandRequest();
    CommandRequest(const QString& request, const QString& arguments, const QString& requestTestNote);
    virtual ~CommandRequest();
    CommandRequest(const CommandRequest&) = default;
    CommandRequest& operator=(const CommandRequest&) = default;

    // A default (invalid) request when a required key is missing or the item is not valid.
    static CommandRequest fromJson(const QJsonObject& item);

    bool isValid() const;
    bool isReadyToRun(const QDateTime& now) const;
    bool isReadyToSchedule(const QDateTime& now) const;
    bool isReadyToStop(const QDateTime& now) const;
    bool sameTest(const CommandRequest& other) const;
    QString displayText() const;

    QUuid getRunId() const { return runId; }
    void setRunId(const QUuid& v) { runId = v; }
    QUuid getTestCode() const { return testCode; }
    void setTestCode(const QUuid& v) { testCode = v; }
    QDateTime getTimestamp() const { return timestamp; }
    void setTimestamp(const QDateTime& v) { timestamp = v; }
    QDateTime getDateStart() const { return dateStart; }
    void setDateStart(const QDateTime& v) { dateStart = v; }
    QDateTime getDateEnd() const { return dateEnd; }
    void setDateEnd(const QDateTime& v) { dateEnd = v; }
    QDateTime getEnqueuedAt() const { return enqueuedAt; }
    void setEnqueuedAt(const QDateTime& v) { enqueuedAt = v; }
    QDateTime getStartedAt() const { return startedAt; }
    void setStartedAt(const QDateTime& v) { startedAt = v; }
    QString getExecutionState() const { return executionState; }
    void setExecutionState(const QString& v) { executionState = v; }
    QString getRequestType() const { return requestType; }
    void setRequestType(const QString& v) { requestType = v; }
    QString getRequest() const { return request; }
    void setRequest(const QString& v) { request = v; }
    QString getArguments() const { return arguments; }
    void setArguments(const QString& v) { arguments = v; }
    QJsonObject getParameters() const { return parameters; }
    void setParameters(const QJsonObject& v) { parameters = v; }
    QString getRequestTestNote() const { return requestTestNote; }
    void setRequestTestNote(const QString& v) { requestTestNote = v.left(maxNoteLength); }
    int getPeriod() const { return period; }
    void setPeriod(int v) { period = v; }
    QString getId() const { return id; }
    void setId(const QString& v)
    {
        id = v;
        hasId = true;
    }
    int getPriority() const { return priority; }
    void setPriority(int v) { priority = v; }
    QHostInfo getHostInfo() const { return hostInfo; }
    void setHostInfo(const QHostInfo& v) { hostInfo = v; }

private:
    QUuid runId;
    QUuid testCode;
    QDateTime timestamp;
    QDateTime dateStart;
    QDateTime dateEnd;
    QDateTime enqueuedAt;
    QDateTime startedAt;
    QString executionState;
    QString requestType;
    QString request;
    QString arguments;
    QJsonObject parameters;
    QString requestTestNote;
    int period = 0;
    QString id;
    int priority = 2;
    QHostInfo hostInfo;
    // A missing "id" makes an item invalid; an empty one does not.
    bool hasId = false;
};

namespace ExecutionState {
inline const QString Requested = QStringLiteral("REQUESTED");
inline const QString Pending = QStringLiteral("PENDING");
inline const QString Acknowledged = QStringLiteral("ACKNOWLEDGED");
inline const QString Cancelled = QStringLiteral("CANCELLED");
inline const QString Error = QStringLiteral("ERROR");
} // namespace ExecutionState

namespace RequestType {
inline const QString Scheduled = QStringLiteral("SCHEDULED");
inline const QString Immediate = QStringLiteral("IMMEDIATE");
} // namespace RequestType

Q_DECLARE_METATYPE(CommandRequest)

// One element of a fetched command-request list.
struct CommandRequestItem
{
    CommandRequest request; // invalid when the element is not a valid request
    QString text;           // the element as compact JSON, for the log
    QString id;             // its "id" as text, empty when absent: where a refusal is reported
};

// A fetched command-request list: a JSON object whose "items" is an array. Anything else is a
// malformed list (error says why) and must change nothing, not read as an empty list.
struct CommandRequestList
{
    bool ok = false;
    QString error;
    QVector<CommandRequestItem> items;

    static CommandRequestList fromJson(const QByteArray& body);
};

// Registers CommandRequest and uint16_t under those names; safe to call more than once.
void registerOvraMetaTypes();
