#pragma once
// The rows one node delete removed, kept in memory by the undoable command that made it.

#include "app/db/compact_row.h"
#include "app/db/sql_value.h"

#include <QList>
#include <QStringList>

namespace tarnwell {

struct BoundaryMemberRemoval {
    // The boundaries row as it was before the delete changed it.
    SqlRow boundary;
    // In member-list order.
    QStringList removedNodeIds;
};

struct DeletedSubtreeSnapshot {
    // The node's own row first (when it existed), then its descendants by depth; a subtree can
    // hold thousands of rows, and these share one list of column names.
    QList<CompactRow> nodes;
    QList<SqlRow> edges;
    QList<SqlRow> nodeChatMessages;
    QList<SqlRow> aiContributions;
    QList<BoundaryMemberRemoval> boundaryRemovals;

    bool isEmpty() const {
        return nodes.isEmpty() && edges.isEmpty() && nodeChatMessages.isEmpty() && aiContributions.isEmpty() &&
               boundaryRemovals.isEmpty();
    }
};

// The member ids of a boundary's stored node_ids_json; empty for anything but a JSON array.
QStringList memberIdsOf(const SqlValue& nodeIdsJson);

}  // namespace tarnwell
