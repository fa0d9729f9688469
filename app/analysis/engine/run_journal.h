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
#include <QSet>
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

// --- Reading the journal back ---

// A node the run added: a candidate for removal by a revert.
struct RevertNodePlan {
    QString nodeId;
    // The node's analysis key, "" when it has none.
    QString key;
    // The twl.analysisHash the run wrote; known only from the journal.
    std::optional<QString> hash;
};

// One reserved attribute of a node: its value before the first mark and after the last (none: absent).
struct MarkChange {
    std::optional<QString> before;
    std::optional<QString> set;
};
// Attribute key → change, in the order the keys were first marked.
using NodeMarkChanges = QList<std::pair<QString, MarkChange>>;

struct JournalNodeUpdate {
    // Field name (text, detail, style, icons, tags, role) → the value first recorded for it.
    QHash<QString, OrderedJson> before;
    std::optional<QString> afterHash;
    std::optional<QString> afterStyle;
};

struct NodeMove {
    // The first recorded former parent; none when it was not on the sheet.
    std::optional<QString> from;
    // The last recorded new parent.
    QString to;
};

struct ReanalysisBasis {
    // Newest first.
    QStringList basedOn;
    bool everything = false;
};

struct RunJournal {
    // In journal order, one per node id; nodes added by the user's own undoable edits are not here.
    QList<RevertNodePlan> addedNodes;
    QSet<QString> stackOwnedIds;
    QHash<QString, NodeMarkChanges> marks;
    QHash<QString, JournalNodeUpdate> updates;
    // In the order first named, without repeats.
    QStringList contributionIds;
    QHash<QString, NodeMove> moves;
    std::optional<ReanalysisBasis> reanalysis;

    // The added node of the id, or null.
    const RevertNodePlan* addedNode(const QString& nodeId) const;
};

// Folds a run's events in the given (sequence) order. Other kinds are ignored and an entry whose
// fields have the wrong types is skipped, so a journal with bad rows still reads.
RunJournal readRunJournal(const QList<AnalysisRunEvent>& events);
// The same over the stored rows of the events (AnalysisRunStore::eventRowsOf); the writer's own
// entries of added nodes are walked in their text instead of read as JSON.
RunJournal readStoredRunJournal(const QList<SqlRow>& rows);

}  // namespace tarnwell
