#pragma once
// Lets the layout place a node's descendants again, optionally spreading the root's branches over
// both sides first. Position writes leave modified_at and the revision stamps alone; a changed side
// is a stamped write.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/relayout.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <QHash>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

namespace tarnwell {

// What a realign does with the hand-placed nodes below the parent.
enum class ManualNodes {
    // Placed again like the others.
    realign,
    // Left where they are, with their whole branch.
    keepBranches,
    // Nothing below the parent is realigned when any of them is there.
    keepWholeBranchIfAny,
};

// A sheet read once, for realigning the children of several of its nodes: each command given it
// realigns as one given the sheet's nodes would.
class RealignmentSheet {
public:
    RealignmentSheet(QList<MapNode> sheetNodes, QString rootId);
    ~RealignmentSheet();
    RealignmentSheet(const RealignmentSheet&) = delete;
    RealignmentSheet& operator=(const RealignmentSheet&) = delete;

    const QList<MapNode>& nodes() const { return nodes_; }
    const QString& rootId() const { return rootId_; }
    // The indices in nodes() of the parent's descendants, depth first with children in sheet order.
    std::vector<int> descendantsToPlace(const QString& parentId, ManualNodes manualNodes) const;
    // The index of the last node with the id; -1 when none has it.
    qsizetype lastWithId(const QString& id) const;
    bool idsRepeat() const;
    // Made on the first realignment that places nodes.
    const MovedNodesLayout& layout() const;

private:
    struct Children;
    QList<MapNode> nodes_;
    QString rootId_;
    std::unique_ptr<const Children> children_;
    mutable std::unique_ptr<const MovedNodesLayout> layout_;
};

class RealignChildrenCommand final : public EditCommand {
public:
    // Without a measurer the layout's default one measures.
    RealignChildrenCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                           std::shared_ptr<NodeSizeMeasurer> measurer, QString parentId, QList<MapNode> sheetNodes,
                           QString rootId, ManualNodes manualNodes = ManualNodes::realign, bool rebalanceSides = false);
    // One of several realignments of one sheet.
    RealignChildrenCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                           std::shared_ptr<NodeSizeMeasurer> measurer, QString parentId,
                           std::shared_ptr<const RealignmentSheet> sheet, ManualNodes manualNodes);

    void execute() override;
    void undo() override;
    QString label() const override { return QStringLiteral("Realign children"); }

    // What follows describes the plan and holds until the first execute, which keeps only what the
    // realignment changes and lets the sheet go.
    // The descendants to place again, depth first with children in sheet order.
    const QList<MapNode>& targets() const { return targets_; }
    // The sheet's nodes as executing leaves them: the targets at their new positions and sides.
    QList<MapNode> nodesAfter() const;
    // One of the sheet's nodes as executing leaves it.
    MapNode nodeAfter(const MapNode& node) const;
    // Writes the planned position and side of targets()[target] into the node.
    void placeTargetAgain(qsizetype target, MapNode& node) const;
    // By target, in targets() order, whether a later step of the same change writes its position
    // again: execute leaves those positions to it (sides and manual flags are still written), undo
    // still puts them back.
    void leavePositionsToLaterStep(std::vector<char> byTarget) { writtenLater_ = std::move(byTarget); }
    // For a sheet that the steps before this one change without it showing (an edit batch plans
    // every step on the sheet as the batch leaves it): a row such a step moved may stand elsewhere
    // than the sheet says, so execute writes every target's position, not only those the plan moves.
    void writeEveryPosition() { writeEveryPosition_ = true; }

private:
    // By target, in their order; none where the layout gives a target no place.
    struct Placement {
        std::vector<std::optional<NodePosition>> positions;
        std::vector<PositionSide> sides;
    };
    // Planned once: execute, redo and nodesAfter all place the same nodes the same way.
    const Placement& placement() const;
    // Writes the node's planned position and side into it when it is placed again.
    void placeAgain(MapNode& node) const;

    // A target that the realignment moves, turns to another side or takes out of the hand-placed.
    struct TargetChange {
        QString id;
        NodePosition before;
        NodePosition after;
        // False for a position the plan leaves (unless every one is written) or leaves to a later step;
        // undo puts back only a moved one.
        bool writesPosition;
        PositionSide sideBefore;
        PositionSide sideAfter;
        bool wasManual;
    };
    std::vector<TargetChange> plannedChanges() const;

    // Positions, then changed sides, then manual flags, in one transaction; nothing when all are empty.
    void write(QList<std::pair<QString, NodePosition>> positions, NodeUpdates sides,
               QList<std::pair<QString, bool>> manualFlags);

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    std::shared_ptr<NodeSizeMeasurer> measurer_;
    QString parentId_;
    std::shared_ptr<const RealignmentSheet> sheet_;
    bool rebalanceSides_;
    QList<MapNode> targets_;
    mutable std::optional<Placement> placement_;
    // By target id, its index in targets_; made for the lookups by node.
    mutable std::optional<QHash<QString, qsizetype>> targetIndex_;
    QString mapId_;
    // Empty when no later step writes a target's position.
    std::vector<char> writtenLater_;
    bool writeEveryPosition_ = false;
    // Set by the first execute; redo and undo write these alone.
    std::optional<std::vector<TargetChange>> changes_;
};

}  // namespace tarnwell
