#pragma once
// The analysis nodes of one sheet as every later step of an analysis reads them back from a map
// document: by node id, by key, and the keyless nodes a run wrote, each list oldest first. Built
// anew whenever needed; never stored.

#include "app/analysis/engine/analysis_attributes.h"
#include "app/analysis/project/analysis_lens.h"
#include "app/core/timestamp.h"
#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tarnwell {

struct AnalysedNode {
    QString nodeId;
    std::optional<QString> key;
    // None when the parent is not on the sheet.
    std::optional<QString> parentId;
    std::optional<QString> parentKey;
    // The lens level name at the node's depth; none beyond the last level.
    std::optional<QString> levelKind;
    QString title;
    QString detailText;
    QString noteText;
    QStringList evidence;
    std::optional<QString> evidenceText;
    std::optional<QString> role;
    std::optional<QString> runId;
    std::optional<QString> runAt;
    // Present (even empty) when the node is marked stale.
    std::optional<QString> stale;
    std::optional<QString> hashText;
    AnalysisHash hash;
    bool styleMatchesRole = false;
    Timestamp createdAt;
};

class SheetAnalysisIndex {
public:
    QString rootNodeId;

    bool isOnSheet(const QString& nodeId) const { return rowOf_.contains(nodeId); }
    // None for keyless nodes.
    const AnalysedNode* entryOf(const QString& nodeId) const;
    // Every entry that carries a key, in no particular order.
    QList<AnalysedNode> keyedEntries() const { return byId_.values(); }
    // The oldest entry with the key under the preferred parent, else the oldest with the key.
    const AnalysedNode* lookupKey(const QString& key, const std::optional<QString>& preferredParentId = {}) const;
    // The keyed children, oldest first.
    QList<const AnalysedNode*> childrenOf(const QString& nodeId) const;
    QStringList descendantsOf(const QString& nodeId) const;
    std::optional<QString> parentOf(const QString& nodeId) const;
    // Nodes with a run id but no key under the parent, oldest first.
    QList<AnalysedNode> keylessChildrenOf(const QString& parentId) const { return keylessByParent_.value(parentId); }

private:
    friend SheetAnalysisIndex buildSheetAnalysisIndex(const QList<MapNode>& nodes, const QStringList& levelNames,
                                                      const QString& rootNodeId, const QString& sheetId);
    // The children's ids, in document order.
    QStringList childIds(const QString& nodeId) const;

    // The sheet's nodes by row, in document order; a node is known by the last row with its id.
    QHash<QString, int> rowOf_;
    QStringList ids_;
    // By row, the parent's row; -1 for a parent that is not on the sheet.
    std::vector<int> parentRow_;
    // The rows of each row's children, in document order: those of row r from childStart_[r].
    std::vector<int> childStart_;
    std::vector<int> childRows_;
    QHash<QString, AnalysedNode> byId_;
    QHash<QString, QList<AnalysedNode>> byKey_;
    QHash<QString, QList<AnalysedNode>> keylessByParent_;
};

// `levelNames` are the lens's four level names (without them no node has a level kind).
SheetAnalysisIndex buildSheetAnalysisIndex(const QList<MapNode>& nodes, const QStringList& levelNames,
                                           const QString& rootNodeId, const QString& sheetId);

// What the code agent is told the sheet already holds around the node of the key: every keyed entry
// that is not stale, the newest of each key.
ExpansionScope expansionScopeOf(const SheetAnalysisIndex& index, const QString& rootKey, const QString& key);

}  // namespace tarnwell
