/*
 * Converts database rows into run, node and event records, and parts of those records back into
 * JSON text for their columns. The fromRow methods read each column through small helpers that
 * turn null into empty text, zero or none, replace unknown words and absorb JSON parse errors, so
 * one bad column does not cost the whole record. The writers at the end produce the shapes that
 * these helpers read.
 */
#include "app/analysis/engine/run_records.h"

#include "app/db/stored_value.h"

namespace tarnwell {

namespace {

// Null and empty text become the same here; columns where the difference matters go through
// optionalTextOf.
QString textOf(const SqlRow& row, const QString& column) {
    const SqlValue value = row.value(column);
    return isNull(value) ? QString() : storedText(value);
}

std::optional<QString> optionalTextOf(const SqlRow& row, const QString& column) {
    const SqlValue value = row.value(column);
    if (isNull(value)) return std::nullopt;
    return storedText(value);
}

qint64 integerOf(const SqlRow& row, const QString& column) {
    const SqlValue value = row.value(column);
    return isNull(value) ? 0 : storedInteger(value);
}

Timestamp instantOf(qint64 milliseconds) { return Timestamp::fromMillisecondsSinceEpoch(milliseconds, true); }

// Null means no failure, but an unknown word still means there was one, so it becomes error
// instead of being dropped.
std::optional<ExpansionFailure> failureOf(const SqlRow& row) {
    const auto text = optionalTextOf(row, QStringLiteral("failure"));
    if (!text) return std::nullopt;
    return fromName<ExpansionFailure>(*text).value_or(ExpansionFailure::error);
}

QStringList evidenceOf(const std::optional<QString>& text) {
    QStringList evidence;
    if (!text) return evidence;
    OrderedJson list;
    try {
        list = parseJson(toUtf8(*text));
    } catch (const std::exception&) {
        return evidence;
    }
    if (!list.is_array()) return evidence;
    for (const OrderedJson& item : list)
        evidence << (item.is_string() ? fromUtf8(item.get<std::string>()) : fromUtf8(compactJson(item)));
    return evidence;
}

// An entry counts only when size and modifiedMs are both whole numbers. A bad entry is skipped by
// itself: if path a has both and path b lacks modifiedMs, the result holds a alone.
EvidenceStamps stampsOf(const std::optional<QString>& text) {
    EvidenceStamps stamps;
    // Kept in a local because items() only refers to the object, which has to live as long as the
    // loop.
    const OrderedJson object = decodeJsonObject(text);
    for (const auto& [path, value] : object.items()) {
        if (!value.is_object()) continue;
        const auto size = value.find("size");
        const auto modified = value.find("modifiedMs");
        if (size == value.end() || modified == value.end() || !size->is_number_integer() ||
            !modified->is_number_integer())
            continue;
        stamps.append({fromUtf8(path), EvidenceStamp{size->get<qint64>(), modified->get<qint64>()}});
    }
    return stamps;
}

}  // namespace

OrderedJson EvidenceStamp::toJson() const {
    OrderedJson json = OrderedJson::object();
    // These member names must match the ones stampsOf looks for, or stored stamps would be skipped
    // on reading.
    json["size"] = size;
    json["modifiedMs"] = modifiedMs;
    return json;
}

// Searches in order and returns the first match. The pointer leads into the caller's list, so it
// is good only while that list lives unchanged.
const EvidenceStamp* findStamp(const EvidenceStamps& stamps, const QString& path) {
    for (const auto& [stampedPath, stamp] : stamps)
        if (stampedPath == path) return &stamp;
    return nullptr;
}

OrderedJson decodeJsonObject(const std::optional<QString>& text) {
    if (!text) return OrderedJson::object();
    try {
        OrderedJson value = parseJson(toUtf8(*text));
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    // Reached both after a parse error and when the text is valid JSON of another type, such as an
    // array.
    return OrderedJson::object();
}

AnalysisRun AnalysisRun::fromRow(const SqlRow& row) {
    AnalysisRun run;
    run.id = textOf(row, QStringLiteral("id"));
    run.rootPath = textOf(row, QStringLiteral("root_path"));
    run.lens = textOf(row, QStringLiteral("perspective"));
    run.modelId = textOf(row, QStringLiteral("model_id"));
    run.maxLevel = int(integerOf(row, QStringLiteral("max_level")));
    run.startedAt = instantOf(integerOf(row, QStringLiteral("started_at_ms")));
    // A null or unknown state reads as failed, not as the struct's default of running, so a
    // damaged row does not look like a run in progress.
    run.state = fromName<AnalysisRunState>(textOf(row, QStringLiteral("state"))).value_or(AnalysisRunState::failed);
    run.complete = integerOf(row, QStringLiteral("complete")) != 0;
    run.digest = textOf(row, QStringLiteral("digest"));
    run.level = int(integerOf(row, QStringLiteral("level")));
    run.bytesRead = integerOf(row, QStringLiteral("bytes_read"));
    run.requests = integerOf(row, QStringLiteral("requests"));
    run.failure = failureOf(row);
    run.mapId = textOf(row, QStringLiteral("map_id"));
    run.sheetId = optionalTextOf(row, QStringLiteral("sheet_id"));
    run.language = optionalTextOf(row, QStringLiteral("language"));
    const OrderedJson limits = decodeJsonObject(optionalTextOf(row, QStringLiteral("limits_json")));
    // Members that are not whole numbers are dropped, which keeps the rule stated for the field;
    // the rest stay in their stored order.
    for (const auto& [key, value] : limits.items())
        if (value.is_number_integer()) run.limits[key] = value;
    // Unlike a failure, an unknown stop reason has no substitute and leaves the field none.
    if (const auto reason = optionalTextOf(row, QStringLiteral("stop_reason")))
        run.stopReason = fromName<AnalysisStopReason>(*reason);
    // Read without integerOf, whose 0 for null would turn a run that has not ended into one that
    // ended at the start of 1970.
    if (const SqlValue ended = row.value(QStringLiteral("ended_at_ms")); !isNull(ended))
        run.endedAt = instantOf(storedInteger(ended));
    return run;
}

AnalysisRunNode AnalysisRunNode::fromRow(const SqlRow& row) {
    AnalysisRunNode node;
    node.key = textOf(row, QStringLiteral("node_key"));
    node.parentKey = optionalTextOf(row, QStringLiteral("parent_key"));
    node.kind = textOf(row, QStringLiteral("kind"));
    node.title = textOf(row, QStringLiteral("title"));
    node.detail = textOf(row, QStringLiteral("detail"));
    node.evidence = evidenceOf(optionalTextOf(row, QStringLiteral("evidence_json")));
    node.level = int(integerOf(row, QStringLiteral("level")));
    // An unknown status becomes incomplete instead of the struct's default of pending.
    node.status =
        fromName<AnalysisNodeStatus>(textOf(row, QStringLiteral("status"))).value_or(AnalysisNodeStatus::incomplete);
    node.attempts = int(integerOf(row, QStringLiteral("attempts")));
    node.failure = failureOf(row);
    node.leafReason = textOf(row, QStringLiteral("leaf_reason"));
    node.droppedChildren = int(integerOf(row, QStringLiteral("dropped_children")));
    node.evidenceStamps = stampsOf(optionalTextOf(row, QStringLiteral("evidence_stamps_json")));
    node.bytesRead = integerOf(row, QStringLiteral("bytes_read"));
    node.mapNodeId = optionalTextOf(row, QStringLiteral("map_node_id"));
    return node;
}

AnalysisRunEvent AnalysisRunEvent::fromRow(const SqlRow& row) {
    AnalysisRunEvent event;
    event.seq = integerOf(row, QStringLiteral("seq"));
    event.kind = textOf(row, QStringLiteral("kind"));
    event.payload = decodeJsonObject(optionalTextOf(row, QStringLiteral("payload_json")));
    // An event read from a row therefore has a time even if the column is null: the start of 1970.
    event.at = instantOf(integerOf(row, QStringLiteral("at_ms")));
    return event;
}

SqlValue limitsJsonValue(const OrderedJson& limits) {
    // No limits give an empty value instead of the text of an empty object; decodeJsonObject reads
    // missing text as an empty object again.
    if (!limits.is_object() || limits.empty()) return {};
    return fromUtf8(compactJson(limits));
}

// An empty list is written as an empty array, not left out as limits and stamps are.
QString evidenceJsonText(const QStringList& evidence) {
    OrderedJson list = OrderedJson::array();
    for (const QString& path : evidence) list.push_back(toUtf8(path));
    return fromUtf8(compactJson(list));
}

SqlValue evidenceStampsJsonValue(const EvidenceStamps& stamps) {
    if (stamps.isEmpty()) return {};
    OrderedJson object = OrderedJson::object();
    // Paths keep the order of the list. If a path occurs twice, the object holds it once, at its
    // first place with its last stamp.
    for (const auto& [path, stamp] : stamps) object[toUtf8(path)] = stamp.toJson();
    return fromUtf8(compactJson(object));
}

}  // namespace tarnwell
