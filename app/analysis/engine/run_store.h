#pragma once
// The only reader and writer of the three run tables during an analysis. Every write is one
// transaction whose checks all come before its first statement, so a refusal writes nothing.

#include "app/analysis/engine/run_records.h"
#include "app/core/errors.h"

#include <qcoro/qcorotask.h>

#include <QSet>

#include <memory>
#include <optional>

namespace tarnwell {

class MapDatabase;
class ProviderScope;

// The run's map row is gone: callers treat it as "the map is gone", not as a failure.
class RunMapGone : public StateError {
public:
    using StateError::StateError;
};

struct RunResultRecord {
    AnalysisRunNode node;
    // Each with the node's key as its parent key.
    QList<AnalysisRunNode> children;
    qint64 bytesRead = 0;
    bool countsAsRequest = false;
};

struct UnexploredFolder {
    QString path;
    qint64 sourceFiles = 0;

    bool operator==(const UnexploredFolder&) const = default;
};

struct LiveRunRow {
    QString state;
    qint64 nodeCount = 0;
};

class AnalysisRunStore {
public:
    explicit AnalysisRunStore(std::shared_ptr<MapDatabase> database, std::optional<QString> defaultSheetId = {},
                              std::optional<QString> defaultLanguage = {},
                              OrderedJson defaultLimits = OrderedJson::object());
    // Over the scope's database, without defaults.
    static AnalysisRunStore fromRef(ProviderScope& scope);

    QCoro::Task<> insertRun(AnalysisRun run, AnalysisRunNode root) const;
    QCoro::Task<> deleteRun(QString runId) const;
    QCoro::Task<> resumeRun(QString runId, int maxLevel) const;
    QCoro::Task<> recordResult(QString runId, RunResultRecord result) const;
    QCoro::Task<> recordDigest(QString runId, QString digest, qint64 bytesRead) const;
    QCoro::Task<> setStopReason(QString runId, AnalysisStopReason reason) const;
    QCoro::Task<> endRun(QString runId, AnalysisRunState state, bool complete,
                         std::optional<ExpansionFailure> failure) const;
    // Pending and failed nodes of the keys become leaves "deleted from the map".
    QCoro::Task<> markNodesDeleted(QString runId, QSet<QString> keys) const;
    QCoro::Task<> setLimits(QString runId, OrderedJson limits) const;
    QCoro::Task<> appendEvents(QString runId, QList<AnalysisRunEvent> events) const;
    QCoro::Task<> markAnalysisRunReverted(QString runId) const;
    QCoro::Task<> undoRevert(QString runId) const;
    // Keeps the three newest runs of the sheet and every running one; answers how many went.
    QCoro::Task<int> deleteRunsOfSheet(QString sheetId) const;

    // StateError without a row, RunMapGone when the run's map is gone.
    QCoro::Task<LiveRunRow> requireLiveRun(QString runId) const;
    QCoro::Task<std::optional<StoredRun>> loadRun(QString runId) const;
    QCoro::Task<std::optional<AnalysisRun>> runById(QString runId) const;
    // Newest first; runs started in the same millisecond, the later insert first.
    QCoro::Task<QList<AnalysisRun>> runsOfMap(QString mapId) const;
    QCoro::Task<std::optional<AnalysisRun>> latestRunOfMap(QString mapId) const;
    // The newest run on the sheet, else the newest of the map.
    QCoro::Task<std::optional<AnalysisRun>> latestRunFor(QString mapId, std::optional<QString> sheetId) const;
    // The run a sheet carries on: its newest run that is not reverted, else its newest reverted one.
    QCoro::Task<std::optional<AnalysisRun>> runOfSheet(QString mapId, QString sheetId) const;
    QCoro::Task<QHash<QString, SqlRow>> nodeRowsByKey(QString runId, QStringList keys) const;
    QCoro::Task<std::optional<AnalysisRunEvent>> latestEventOf(QString runId, QSet<QString> kinds) const;
    // Events after the sequence number (-1 for all), in order.
    QCoro::Task<QList<AnalysisRunEvent>> eventsOf(QString runId, qint64 afterSeq) const;
    // The same events as their stored rows (seq, kind, payload_json, at_ms), their texts unread.
    QCoro::Task<QList<SqlRow>> eventRowsOf(QString runId, qint64 afterSeq) const;
    QCoro::Task<QList<UnexploredFolder>> unexploredFolders(QString runId) const;

private:
    QCoro::Task<> insertNodes(QString runId, QList<AnalysisRunNode> nodes, qint64 firstPosition) const;
    qint64 nowMs() const;

    std::shared_ptr<MapDatabase> database_;
    std::optional<QString> defaultSheetId_;
    std::optional<QString> defaultLanguage_;
    OrderedJson defaultLimits_;
};

}  // namespace tarnwell
