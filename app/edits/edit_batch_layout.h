#pragma once
// What a batch of AI edits does to the drawing of its sheet, planned as commands of the batch's own
// undo entry: collapsed parents that receive children are opened, nodes pushed by a grown or shrunk
// node move, new nodes get positions, the branches that gain or lose children are realigned, and the
// stored branches a realigned one would reach into move aside.

#include "app/db/map_database.h"
#include "app/editor/compound_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwell {

class RealignChildrenCommand;
class RealignmentSheet;
class ReflowNodesCommand;

// How far an applied batch re-lays the sheet out.
enum class AiReflow { subtree, sheet };

// What a batch changes of one node's measured content.
struct NodeContentUpdate {
    std::optional<QString> text{};
    // The detail as the batch leaves it.
    std::optional<QString> detailHtml{};
    bool noteTouched = false;
    std::optional<QString> link{};
    std::optional<NodeStyle> style{};
    std::optional<QStringList> icons{};
    std::optional<QStringList> tags{};
};

// The node with the update's present fields; a touched note counts as a one-word note, since only
// its presence changes the size.
MapNode withContentUpdate(const MapNode& node, const NodeContentUpdate* update);

// The nodes one compilation works on: the sheet's nodes, then those the batch adds, by id. A node
// added with an id already there takes that node's place.
class WorkingNodes {
public:
    explicit WorkingNodes(QList<MapNode> sheetNodes);
    void add(const MapNode& node);
    const MapNode* find(const QString& id) const;
    MapNode& at(const QString& id);
    qsizetype size() const { return indexOf_.size(); }
    // The sheet's nodes as given, before any change.
    const QList<MapNode>& sheetNodes() const { return sheet_; }
    const QStringList& childrenOf(const QString& id) const;
    // The ids below the node (not the node), walking the working parent links.
    QStringList descendantsOf(const QString& id) const;

private:
    // The sheet's nodes stay in the list given, shared and never written: a batch adds or changes
    // few of them, and those are copied apart, so no other node is copied. Found by index: from 0
    // in the sheet, from -1 down among those apart.
    QList<MapNode> sheet_;
    std::deque<MapNode> apart_;
    QHash<QString, qsizetype> indexOf_;
    // Made on the first question about children, which most batches never ask: the sheet's parent
    // links in sheet order, then those of each added node in the order added.
    mutable std::optional<QHash<QString, QStringList>> children_;
    // The added nodes' links until then, as (parent, child).
    QList<std::pair<QString, QString>> addedLinks_;
};

// One update per node id, in the order of first change.
class ContentUpdates {
public:
    NodeContentUpdate& of(const QString& id);
    const NodeContentUpdate* find(const QString& id) const;
    const QStringList& order() const { return order_; }

private:
    QHash<QString, NodeContentUpdate> byId_;
    QStringList order_;
};

struct BatchLayoutInput {
    std::shared_ptr<MapDatabase> database;
    const UndoHistory* history;
    QStringList sheetNodeIds;
    QString rootId;
    WorkingNodes* nodes;
    const ContentUpdates* updates;
    QStringList addedIds;
    QStringList contentNodeIds;
    QStringList deleteTargets;
    std::shared_ptr<NodeSizeMeasurer> measurer;
    AiReflow scope = AiReflow::subtree;
};

// The layout steps in their order. `expand` and `placeAndReflow` run once every edit is resolved,
// `realign` once the edits' commands are assembled; `placeAndReflow` writes the new nodes' positions
// into the working nodes.
class BatchLayout {
public:
    explicit BatchLayout(BatchLayoutInput input);

    CompoundCommand::Steps expand();
    // The move of the nodes pushed by resized ones, or none when nothing moves.
    std::shared_ptr<EditCommand> placeAndReflow();
    CompoundCommand::Steps realign();

    // Measures the batch's content nodes with the AI badge they are about to show.
    const std::shared_ptr<NodeSizeMeasurer>& layoutMeasurer() const { return layoutMeasurer_; }

private:
    MapNode measuringCopy(const QString& id) const;
    // An existing node as the batch leaves it: moved, else its measuring copy.
    MapNode leftAs(const QString& id) const;
    // Each layout step leaves the positions a later one writes again to it, so a row's position is
    // written once; every step's undo still puts back what it moved.
    // `sheet` is the sheet the realignments write over, and `targetRows` the rows of each one's
    // targets in it, the last with each id.
    void leaveRewrittenPositions(const RealignmentSheet& sheet,
                                 const std::vector<std::shared_ptr<RealignChildrenCommand>>& realignments,
                                 const std::vector<std::vector<qsizetype>>& targetRows,
                                 const std::shared_ptr<ReflowNodesCommand>& room);

    BatchLayoutInput in_;
    std::shared_ptr<NodeSizeMeasurer> layoutMeasurer_;
    QHash<QString, MapNode> moved_;
    // The move of the nodes pushed by resized ones, when it moves any.
    std::shared_ptr<ReflowNodesCommand> reflow_;
};

}  // namespace tarnwell
