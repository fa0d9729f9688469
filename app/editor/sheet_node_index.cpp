#include "app/editor/sheet_node_index.h"

#include <utility>

namespace tarnwell {

SheetNodeIndex::SheetNodeIndex(QList<MapNode> nodes) : nodes_(std::move(nodes)) {
    firstById_.reserve(nodes_.size());
    // Siblings mostly follow one another: a run of nodes with one parent files it once.
    const QString* runParentId = nullptr;
    for (qsizetype i = 0; i < nodes_.size(); ++i) {
        const MapNode& node = nodes_.at(i);
        // Found or filed in one look-up.
        const qsizetype filed = firstById_.size();
        qsizetype& first = firstById_[QStringView(node.id)];
        if (firstById_.size() != filed) first = i;
        if (node.parentId && (!runParentId || *runParentId != *node.parentId)) {
            runParentId = &*node.parentId;
            parentIds_.insert(*runParentId);
        }
    }
}

const MapNode* SheetNodeIndex::find(const QString& nodeId) const {
    const auto at = firstById_.constFind(nodeId);
    return at == firstById_.constEnd() ? nullptr : &nodes_[*at];
}

}  // namespace tarnwell
