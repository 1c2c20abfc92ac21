/*
 * Parses Client API command items into CommandRequest values and decides what each request is
 * ready for. fromJson checks the required keys, copies the fields and passes the result through
 * isValid, returning a default request on any failure. The list parser applies this to each array
 * element and keeps each element's compact text and id. The isReady predicates split requests into
 * one-shot runs, periodic schedules and ones to stop.
 */
#include "core/commandrequest.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include <cstdint>

CommandRequest::CommandRequest() = default;

CommandRequest::CommandRequest(const QString& request, const QString& arguments,
                               const QString& requestTestNote)
    : request(request), arguments(arguments), requestTestNote(requestTestNote)
{
}

CommandRequest::~CommandRequest() = default;

CommandRequest CommandRequest::fromJson(const QJsonObject& item)
{
    static const char* const required[] = {"requestType", "executionState", "timestamp",
                                           "dateStart",   "dateEnd",        "request"};
    bool complete = true;
    for (const char* key : required) {
        if (!item.contains(QLatin1String(key))) {
            complete = false;
            break;
        }
    }
    // Either arguments or parameters must be present; one of them is enough.
    if (complete && !item.contains(QLatin1String("arguments")) && !item.contains(QLatin1String("parameters")))
        complete = false;
    if (complete && (!item.contains(QLatin1String("period")) || !item.contains(QLatin1String("testCode"))))
        complete = false;
    if (!complete) {
        qDebug() << "Missing required fields";
        return CommandRequest();
    }

    auto date = [&item](const char* key) {
        // A missing or non-string date gives an invalid QDateTime, which isValid then rejects.
        return QDateTime::fromString(item.value(QLatin1String(key)).toString(), Qt::ISODate);
    };

    CommandRequest r;
    r.requestType = item.value(QLatin1String("requestType")).toString();
    r.executionState = item.value(QLatin1String("executionState")).toString();
    r.timestamp = date("timestamp");
    r.dateStart = date("dateStart");
    r.dateEnd = date("dateEnd");
    r.request = item.value(QLatin1String("request")).toString();
    r.arguments = item.value(QLatin1String("arguments")).toString();
    r.parameters = item.value(QLatin1String("parameters")).toObject();
    // toInt() gives 0 for a non-number, and also for a fractional one
    const QJsonValue period = item.value(QLatin1String("period"));
    // A string or other non-number period reads as 0, which is the one-shot case.
    r.period = period.isDouble() ? period.toInt() : 0;
    // The id is set only when present, so a missing id leaves hasId false and isValid refuses the
    // item.
    if (item.contains(QLatin1String("id")))
        r.setId(item.value(QLatin1String("id")).toString());
    // A test code that does not parse gives a null QUuid, which isValid does not check.
    r.testCode = QUuid::fromString(item.value(QLatin1String("testCode")).toString());
    // An absent note reads as empty; the setter cuts it to 256 characters.
    r.setRequestTestNote(item.value(QLatin1String("requestTestNote")).toString());

    if (!r.isValid())
        return CommandRequest();
    return r;
}

bool CommandRequest::isValid() const
{
    if (requestType != RequestType::Scheduled && requestType != RequestType::Immediate)
        return false;
    if (executionState != ExecutionState::Requested && executionState != ExecutionState::Pending &&
        executionState != ExecutionState::Acknowledged && executionState != ExecutionState::Cancelled &&
        executionState != ExecutionState::Error)
        return false;
    if (!timestamp.isValid() || !dateStart.isValid() || !dateEnd.isValid())
        return false;
    if (request.isEmpty() || period < 0 || !hasId)
        return false;
    // Equal start and end dates are accepted.
    return dateEnd >= dateStart;
}

bool CommandRequest::isReadyToRun(const QDateTime& now) const
{
    if (executionState == ExecutionState::Cancelled)
        return false;
    // Immediate requests run regardless of their dates.
    if (requestType == RequestType::Immediate)
        return true;
    // A scheduled request with no period runs once, and only strictly inside its window.
    return requestType == RequestType::Scheduled && period < 1 && dateStart < now && now < dateEnd;
}

bool CommandRequest::isReadyToSchedule(const QDateTime& now) const
{
    return requestType == RequestType::Scheduled && period > 0 &&
           executionState != ExecutionState::Cancelled && dateStart < now && now < dateEnd;
}

bool CommandRequest::isReadyToStop(const QDateTime& now) const
{
    if (executionState == ExecutionState::Cancelled)
        return true;
    // Acknowledged requests are never stopped by the end date; Requested and Pending ones are
    // stopped once it has passed.
    return (executionState == ExecutionState::Requested || executionState == ExecutionState::Pending) &&
           dateEnd < now;
}

bool CommandRequest::sameTest(const CommandRequest& other) const
{
    return testCode == other.testCode;
}

QString CommandRequest::displayText() const
{
    if (arguments.isEmpty())
        return request;
    return request + QLatin1Char(' ') + arguments;
}

CommandRequestList CommandRequestList::fromJson(const QByteArray& body)
{
    CommandRequestList list;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        list.error = QStringLiteral("%1 (%2) at offset %3")
                         .arg(parseError.errorString())
                         .arg(int(parseError.error))
                         .arg(parseError.offset);
        return list;
    }
    if (!document.isObject()) {
        list.error = QStringLiteral("not a JSON object");
        return list;
    }
    const QJsonValue items = document.object().value(QLatin1String("items"));
    if (!items.isArray()) {
        // The error tells a missing key apart from a value that is not an array.
        list.error = items.isUndefined() ? QStringLiteral("no \"items\"")
                                         : QStringLiteral("\"items\" is not an array");
        return list;
    }
    const QJsonArray array = items.toArray();
    list.items.reserve(array.size());
    for (const QJsonValue& element : array) {
        CommandRequestItem item;
        // A non-object element becomes an empty object here, so its request is invalid and its id
        // empty, but its own text is still logged.
        const QJsonObject object = element.toObject();
        item.request = CommandRequest::fromJson(object);
        item.id = object.value(QLatin1String("id")).toString();
        if (element.isObject())
            item.text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        else if (element.isArray())
            item.text = QString::fromUtf8(QJsonDocument(element.toArray()).toJson(QJsonDocument::Compact));
        else
            item.text = element.toVariant().toString();
        list.items.append(item);
    }
    // ok is set even when the array is empty or every item is invalid: an empty array is a valid
    // empty list.
    list.ok = true;
    return list;
}

void registerOvraMetaTypes()
{
    // The registered names let CommandRequest and uint16_t be carried by queued signal
    // connections.
    qRegisterMetaType<CommandRequest>("CommandRequest");
    qRegisterMetaType<uint16_t>("uint16_t");
}
