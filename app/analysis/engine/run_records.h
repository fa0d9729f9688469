#pragma once
// The records of a code-analysis run as its three tables hold them: the run, its nodes and its
// events, read leniently from rows (unknown words and bad JSON fall back to fixed values), and the
// forms in which they are written back.

#include "app/analysis/engine/run_limits.h"
#include "app/core/json.h"
#include "app/core/timestamp.h"
#include "app/db/sql_value.h"
#include "app/model/model_enums.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

namespace tarnwell {

enum class AnalysisRunState { running, finished, cancelled, stopped, failed, reverted };
TW_ENUM_TABLE(AnalysisRunState, {AnalysisRunState::running, "running"}, {AnalysisRunState::finished, "finished"},
              {AnalysisRunState::cancelled, "cancelled"}, {AnalysisRunState::stopped, "stopped"},
              {AnalysisRunState::failed, "failed"}, {AnalysisRunState::reverted, "reverted"})

enum class AnalysisNodeStatus { pending, expanded, leaf, failed, incomplete, beyondDepth };
TW_ENUM_TABLE(AnalysisNodeStatus, {AnalysisNodeStatus::pending, "pending"}, {AnalysisNodeStatus::expanded, "expanded"},
              {AnalysisNodeStatus::leaf, "leaf"}, {AnalysisNodeStatus::failed, "failed"},
              {AnalysisNodeStatus::incomplete, "incomplete"}, {AnalysisNodeStatus::beyondDepth, "beyondDepth"})

enum class ExpansionFailure { undecided, rejected, budget, unsupportedModel, timeout, unavailable, error };
TW_ENUM_TABLE(ExpansionFailure, {ExpansionFailure::undecided, "undecided"}, {ExpansionFailure::rejected, "rejected"},
              {ExpansionFailure::budget, "budget"}, {ExpansionFailure::unsupportedModel, "unsupportedModel"},
              {ExpansionFailure::timeout, "timeout"}, {ExpansionFailure::unavailable, "unavailable"},
              {ExpansionFailure::error, "error"})

struct EvidenceStamp {
    qint64 size = 0;
    qint64 modifiedMs = 0;

    OrderedJson toJson() const;
    bool operator==(const EvidenceStamp&) const = default;
};

// Path to stamp, in the order the paths were stamped.
using EvidenceStamps = QList<std::pair<QString, EvidenceStamp>>;
const EvidenceStamp* findStamp(const EvidenceStamps& stamps, const QString& path);

struct AnalysisRun {
    QString id;
    QString rootPath;
    // The lens name as stored.
    QString lens;
    QString modelId;
    int maxLevel = 0;
    Timestamp startedAt;
    AnalysisRunState state = AnalysisRunState::running;
    bool complete = false;
    QString digest;
    int level = 0;
    qint64 bytesRead = 0;
    qint64 requests = 0;
    std::optional<ExpansionFailure> failure;
    QString mapId;
    std::optional<QString> sheetId;
    std::optional<QString> language;
    // Whole-number members only, in their stored order.
    OrderedJson limits = OrderedJson::object();
    std::optional<AnalysisStopReason> stopReason;
    std::optional<Timestamp> endedAt;

    static AnalysisRun fromRow(const SqlRow& row);
    bool operator==(const AnalysisRun&) const = default;
};

struct AnalysisRunNode {
    QString key;
    std::optional<QString> parentKey;
    QString kind;
    QString title;
    QString detail;
    QStringList evidence;
    int level = 0;
    AnalysisNodeStatus status = AnalysisNodeStatus::pending;
    int attempts = 0;
    std::optional<ExpansionFailure> failure;
    QString leafReason;
    int droppedChildren = 0;
    EvidenceStamps evidenceStamps;
    qint64 bytesRead = 0;
    std::optional<QString> mapNodeId;

    static AnalysisRunNode fromRow(const SqlRow& row);
    bool operator==(const AnalysisRunNode&) const = default;
};

struct AnalysisRunEvent {
    qint64 seq = 0;
    QString kind;
    OrderedJson payload = OrderedJson::object();
    // None in an event being appended: the time of the append is stored.
    std::optional<Timestamp> at;

    // From (seq, kind, payload_json, at_ms).
    static AnalysisRunEvent fromRow(const SqlRow& row);
};

struct StoredRun {
    AnalysisRun run;
    // In position order.
    QList<AnalysisRunNode> runNodes;
};

// A JSON object, or an empty one for none, bad JSON or any other JSON value.
OrderedJson decodeJsonObject(const std::optional<QString>& text);

// The written forms.
SqlValue limitsJsonValue(const OrderedJson& limits);
QString evidenceJsonText(const QStringList& evidence);
SqlValue evidenceStampsJsonValue(const EvidenceStamps& stamps);

// The run store's record of a result, run inside the transaction that writes the result to the map;
// may be empty.
using RecordStep = std::function<QCoro::Task<>()>;

}  // namespace tarnwell
