#pragma once
// The run journal: events of a run that record what the run did to the map (nodes added, fields
// replaced with what they held before, moves, reserved attributes set or removed, what an analysis
// run again was based on), so that a revert can work from them and the map alone.

#include "app/analysis/engine/expansion_changes.h"
#include "app/analysis/engine/run_records.h"
#include "app/analysis/engine/run_store.h"
#include "app/edits/edit_batch.h"
#include "app/model/map_document.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

namespace journal_kind {
inline constexpr char nodesAdded[] = "nodesAdded";
inline constexpr char nodeUpdated[] = "nodeUpdated";
inline constexpr char nodeMoved[] = "nodeMoved";
inline constexpr char marked[] = "marked";
inline constexpr char reanalysis[] = "reanalysis";
inline constexpr char unexplored[] = "unexplored";
}  // namespace journal_kind

struct AddedNodeRecord {
    std::optional<QString> hash;
    QString id;
    QString key;
};

AnalysisRunEvent nodesAddedEntry(const QStringList& contributionIds, const QStringList& relationIds,
                                 const QList<AddedNodeRecord>& nodes, const QString& parentId, const QString& parentKey,
                                 bool stackOwned = false);
// `before` holds the replaced fields as the journal writes them.
AnalysisRunEvent nodeUpdatedEntry(const QString& afterHash, const std::optional<QString>& afterStyle,
                                  const OrderedJson& before, const QStringList& contributionIds, const QString& key,
                                  const QString& nodeId);
AnalysisRunEvent nodeMovedEntry(const QString& key, const QString& nodeId, const std::optional<QString>& from,
                                const QString& to);
// `before` lists the same keys as `set`, each with the node's value before (none when it had none).
AnalysisRunEvent markedEntry(const ReservedAttributeChanges& before, const QString& key, const QString& nodeId,
                             const ReservedAttributeChanges& set);
AnalysisRunEvent reanalysisEntry(const QStringList& basedOn, bool everything);
AnalysisRunEvent unexploredEntry(const QList<UnexploredFolder>& folders);

// Node id → the t, d and n hash text of the node as each set-attributes step of the batch received it.
QHash<QString, QString> attributeNodeHashes(const EditBatchResult& batch);

// One nodeUpdated per updated node that was on the sheet before the batch and whose title, detail or
// role the batch replaced.
QList<AnalysisRunEvent> nodeUpdatedEntries(const ExpansionChanges& changes, const QHash<QString, MapNode>& nodesBefore,
                                           const QHash<QString, QString>& attributeHashes,
                                           const EditBatchResult& batch);

// One marked entry per changed node (in the order of the changes) that is in the document before the
// batch and among the nodes whose reserved attributes the batch wrote.
QList<AnalysisRunEvent> markedEntries(const MapDocument& before, const ReservedAttributeUpdates& changes,
                                      const QStringList& writtenNodeIds);

}  // namespace tarnwell
