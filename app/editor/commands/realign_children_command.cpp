/*
 * Plans new places for the descendants of one node and writes them as one undoable step.
 * RealignmentSheet indexes the sheet's tree, and the command's constructors use it to choose the
 * targets. placement() computes their positions and sides once, for the previews nodeAfter and
 * nodesAfter as well as for plannedChanges, which turns them into a list of differences. The first
 * execute keeps that list and lets go of the sheet and the targets, so previews must be taken
 * before it. Later runs and undo work from the list alone.
 */
#include "app/editor/commands/realign_children_command.h"

#include "app/core/async.h"
#include "app/editor/layout_engine.h"
#include "app/editor/relayout.h"
#include "app/logging/logger.h"

#include <algorithm>
#include <span>
#include <vector>

namespace tarnwell {

namespace {

using Positions = QList<std::pair<QString, NodePosition>>;
using ManualFlags = QList<std::pair<QString, bool>>;

QCoro::Task<> writeRealignment(std::shared_ptr<MapDatabase> database, QString mapId, Positions positions,
                               NodeUpdates sides, ManualFlags flags) {
    if (!positions.isEmpty()) {
        auto write = database->updateNodePositions(positions);
        co_await write;
    }
    if (!sides.isEmpty()) {
        auto write = database->updateNodes(mapId, sides);
        co_await write;
    }
    if (!flags.isEmpty()) {
        auto write = database->setPositionManual(flags);
        co_await write;
    }
}

NodesCompanion sideRow(PositionSide side) {
    NodesCompanion row;
    row.positionSide = name(side);
    return row;
}

// The targets are copies of the sheet's nodes and so hold the position, side and manual flag from
// before the move. The vectors in Placement follow the same order and are read with the same
// index.
QList<MapNode> targetsOf(const RealignmentSheet& sheet, const QString& parentId, ManualNodes manualNodes) {
    const std::vector<int> rows = sheet.descendantsToPlace(parentId, manualNodes);
    QList<MapNode> targets;
    targets.reserve(static_cast<qsizetype>(rows.size()));
    for (const int i : rows) targets.append(sheet.nodes()[i]);
    return targets;
}

}  // namespace

// The children of each node, by the index of the first node with its id, as ids name them.
struct RealignmentSheet::Children {
    // Keeps a reference to the list and, in firstById, views into its id strings, so the list must
    // outlive this object and stay unchanged.
    explicit Children(const QList<MapNode>& sheetNodes) : nodes(sheetNodes) {
        const int n = static_cast<int>(sheetNodes.size());
        firstById.reserve(n);
        firstOf.resize(n);
        lastOfFirst.resize(n);
        for (int i = 0; i < n; ++i) {
            // Indices are stored plus one, so 0, the value a new key gets, means not seen yet. For
            // ids a, b, a this gives firstById a=1, b=2, then firstOf 0, 1, 0, and
            // lastOfFirst[0]=2, lastOfFirst[1]=1.
            int& first = firstById[QStringView(sheetNodes[i].id)];
            if (first == 0) first = i + 1;
            firstOf[i] = first - 1;
            lastOfFirst[firstOf[i]] = i;
        }
        // Children by their parent's first index, in sheet order.
        std::vector<int> parentOf(n, -1);
        // The children of node p end up in childItems from childStart[p] up to, but not including,
        // childStart[p + 1]. With node 0 as root, 1 and 3 under it and 2 under 1, the counts 0, 2,
        // 1, 0, 0 add up to the starts 0, 2, 3, 3, 3, and childItems becomes 1, 3, 2. A node with
        // no parent on the sheet keeps -1 and is in no list.
        childStart.assign(n + 1, 0);
        for (int i = 0; i < n; ++i) {
            if (sheetNodes[i].parentId) parentOf[i] = find(*sheetNodes[i].parentId);
            if (parentOf[i] >= 0) ++childStart[parentOf[i] + 1];
        }
        for (int i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
        childItems.resize(childStart[n]);
        std::vector<int> fill(childStart.begin(), childStart.end() - 1);
        for (int i = 0; i < n; ++i)
            if (parentOf[i] >= 0) childItems[fill[parentOf[i]]++] = i;
    }

    // An unknown id reads as 0 and so gives -1.
    int find(QStringView id) const { return firstById.value(id) - 1; }

    // Depth first: the children of the node taken last come next.
    std::vector<int> descendants(const QString& parentId, ManualNodes manualNodes) const {
        const int n = static_cast<int>(nodes.size());
        std::vector<int> targets;
        // Marked by first index, so an id that occurs twice is taken once.
        std::vector<char> taken(n, 0);
        const int parent = find(parentId);
        // A parent that is no node of the sheet still has the children that name it.
        std::vector<int> firstChildren;
        if (parent >= 0) {
            // The parent is marked too, or a cycle could make it a target of its own realignment.
            taken[parent] = 1;
        } else {
            for (int i = 0; i < n; ++i)
                if (nodes[i].parentId == parentId) firstChildren.push_back(i);
        }
        // A parent that is not on the sheet enters as -1. That can only be this first entry, since
        // later ones come from firstOf.
        std::vector<int> stack{parent};
        while (!stack.empty()) {
            const int at = stack.back();
            stack.pop_back();
            const std::span<const int> children =
                at >= 0 ? std::span<const int>(childItems.data() + childStart[at],
                                               static_cast<std::size_t>(childStart[at + 1] - childStart[at]))
                        : std::span<const int>(firstChildren);
            // All children of a node are added before the walk goes deeper: with 1 and 2 under the
            // parent, 3 under 1 and 4 under 2, the targets are 1, 2, 4, 3.
            for (int i : children) {
                const MapNode& child = nodes[i];
                // A parent cycle would otherwise be walked for ever.
                if (taken[firstOf[i]]) continue;
                // A single manual node gives up the whole list, including targets already
                // gathered.
                if (child.positionManual && manualNodes == ManualNodes::keepWholeBranchIfAny) return {};
                // The child is not pushed, so everything below it is left out as well; its
                // siblings are still placed.
                if (child.positionManual && manualNodes == ManualNodes::keepBranches) continue;
                taken[firstOf[i]] = 1;
                // The target is this very node, but the walk goes on from the first node with its
                // id, because children are filed under that one.
                targets.push_back(i);
                stack.push_back(firstOf[i]);
            }
        }
        return targets;
    }

    const QList<MapNode>& nodes;
    QHash<QStringView, int> firstById;
    std::vector<int> firstOf;
    // By the first index of an id, the last.
    std::vector<int> lastOfFirst;
    std::vector<int> childStart;
    std::vector<int> childItems;
};

RealignmentSheet::RealignmentSheet(QList<MapNode> sheetNodes, QString rootId)
    : nodes_(std::move(sheetNodes)), rootId_(std::move(rootId)), children_(std::make_unique<const Children>(nodes_)) {}

// Defined here because Children is complete only here, and unique_ptr needs the complete type to
// delete it.
RealignmentSheet::~RealignmentSheet() = default;

std::vector<int> RealignmentSheet::descendantsToPlace(const QString& parentId, ManualNodes manualNodes) const {
    return children_->descendants(parentId, manualNodes);
}

qsizetype RealignmentSheet::lastWithId(const QString& id) const {
    const int first = children_->find(id);
    return first < 0 ? -1 : children_->lastOfFirst[first];
}

bool RealignmentSheet::idsRepeat() const { return children_->firstById.size() != nodes_.size(); }

// Built on first use and then shared by the commands that hold this sheet. There is no lock, so
// callers must stay on one thread.
const MovedNodesLayout& RealignmentSheet::layout() const {
    if (!layout_) layout_ = std::make_unique<const MovedNodesLayout>(nodes_, rootId_);
    return *layout_;
}

RealignChildrenCommand::RealignChildrenCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                               std::shared_ptr<NodeSizeMeasurer> measurer, QString parentId,
                                               QList<MapNode> sheetNodes, QString rootId, ManualNodes manualNodes,
                                               bool rebalanceSides)
    : database_(std::move(database)),
      queue_(history.dbWorkQueue()),
      measurer_(std::move(measurer)),
      parentId_(std::move(parentId)),
      sheet_(std::make_shared<const RealignmentSheet>(std::move(sheetNodes), std::move(rootId))),
      rebalanceSides_(rebalanceSides),
      targets_(targetsOf(*sheet_, parentId_, manualNodes)),
      mapId_(sheet_->nodes().isEmpty() ? QString() : sheet_->nodes().constFirst().mapId) {}

// Commands built on one sheet share its index and its layout. Sides are not rebalanced here, so
// placement can use that shared layout.
RealignChildrenCommand::RealignChildrenCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                               std::shared_ptr<NodeSizeMeasurer> measurer, QString parentId,
                                               std::shared_ptr<const RealignmentSheet> sheet, ManualNodes manualNodes)
    : database_(std::move(database)),
      queue_(history.dbWorkQueue()),
      measurer_(std::move(measurer)),
      parentId_(std::move(parentId)),
      sheet_(std::move(sheet)),
      rebalanceSides_(false),
      targets_(targetsOf(*sheet_, parentId_, manualNodes)),
      mapId_(sheet_->nodes().isEmpty() ? QString() : sheet_->nodes().constFirst().mapId) {}

const RealignChildrenCommand::Placement& RealignChildrenCommand::placement() const {
    if (placement_) return *placement_;
    NodeSizeMeasurer& measurer = measurerOrDefault(measurer_);
    Placement& result = placement_.emplace();
    const QList<MapNode>& sheetNodes = sheet_->nodes();
    const QList<MapNode> layoutNodes =
        rebalanceSides_ ? balanceRootSides(sheetNodes, sheet_->rootId(), measurer) : sheetNodes;
    QStringList targetIds;
    targetIds.reserve(targets_.size());
    result.sides.reserve(static_cast<std::size_t>(targets_.size()));
    // Only the targets' sides are read; the last node with an id gives its side, as a table of all
    // of them would. Balancing changes sides only, so the sheet's indices hold for its nodes.
    for (const MapNode& target : targets_) {
        targetIds.append(target.id);
        result.sides.push_back(layoutNodes[sheet_->lastWithId(target.id)].positionSide);
    }
    // Rebalanced nodes can have other sides than the sheet's, so the cached layout does not fit
    // them and one is built for this call.
    const std::vector<MovedPlacement> placed =
        rebalanceSides_ ? MovedNodesLayout(layoutNodes, sheet_->rootId()).placements(targetIds, measurer)
                        : sheet_->layout().placements(targetIds, measurer);
    // One entry per target, in target order. nullopt means the layout gave no place, and
    // plannedChanges then keeps the old position.
    result.positions.reserve(placed.size());
    for (const MovedPlacement& at : placed)
        result.positions.push_back(at.node ? std::optional(NodePosition{at.positionX, at.positionY}) : std::nullopt);
    return result;
}

void RealignChildrenCommand::placeTargetAgain(qsizetype target, MapNode& node) const {
    const Placement& planned = placement();
    const std::optional<NodePosition>& at = planned.positions[static_cast<std::size_t>(target)];
    if (!at) return;
    node.positionX = at->x;
    node.positionY = at->y;
    node.positionManual = false;
    node.positionSide = planned.sides[static_cast<std::size_t>(target)];
}

// The lookup goes by id, so nodeAfter also accepts a newer copy of a node than the sheet's; only
// position, side and manual flag are replaced.
void RealignChildrenCommand::placeAgain(MapNode& node) const {
    if (!targetIndex_) {
        QHash<QString, qsizetype>& index = targetIndex_.emplace();
        index.reserve(targets_.size());
        for (qsizetype t = 0; t < targets_.size(); ++t) index.insert(targets_[t].id, t);
    }
    if (const auto found = targetIndex_->constFind(node.id); found != targetIndex_->constEnd())
        placeTargetAgain(*found, node);
}

MapNode RealignChildrenCommand::nodeAfter(const MapNode& node) const {
    MapNode after = node;
    if (!targets_.isEmpty()) placeAgain(after);
    return after;
}

QList<MapNode> RealignChildrenCommand::nodesAfter() const {
    if (targets_.isEmpty()) return sheet_->nodes();
    QList<MapNode> nodes = sheet_->nodes();
    for (MapNode& node : nodes) placeAgain(node);
    return nodes;
}

std::vector<RealignChildrenCommand::TargetChange> RealignChildrenCommand::plannedChanges() const {
    const Placement& planned = placement();
    std::vector<TargetChange> changes;
    for (qsizetype t = 0; t < targets_.size(); ++t) {
        const MapNode& target = targets_[t];
        const auto index = static_cast<std::size_t>(t);
        const NodePosition before{target.positionX, target.positionY};
        const NodePosition at = planned.positions[index].value_or(before);
        const bool moves = at.x != before.x || at.y != before.y;
        const PositionSide side = planned.sides[index];
        const bool writes = moves || writeEveryPosition_;
        // A target that stays at 10, 20 on the same side gets an entry only if it was manual, to
        // clear the flag, or if writeEveryPosition_ is set.
        if (!writes && side == target.positionSide && !target.positionManual) continue;
        // writtenLater_ is either empty or has an entry for each target. A marked target keeps its
        // before and after for undo, but execute leaves its position unwritten.
        const bool writtenLater = !writtenLater_.empty() && writtenLater_[index];
        changes.push_back({target.id, before, at, writes && !writtenLater, target.positionSide, side,
                           target.positionManual});
    }
    return changes;
}

void RealignChildrenCommand::execute() {
    if (!changes_) {
        if (targets_.isEmpty()) {
            logDebug(QStringLiteral("[realign] nothing to realign"), {IdLogField(QStringLiteral("node"), parentId_)});
            detach(flushLog());
        }
        // Must come before the release below, since plannedChanges reads the sheet and the
        // targets. A redo skips this block and writes the same list again.
        changes_ = targets_.isEmpty() ? std::vector<TargetChange>{} : plannedChanges();
        if (!targets_.isEmpty()) {
            logDebug(QStringLiteral("[realign] children realigned"),
                     {IdLogField(QStringLiteral("node"), parentId_),
                      IntLogField(QStringLiteral("affected"), targets_.size()),
                      IntLogField(QStringLiteral("moved"),
                                  std::count_if(changes_->cbegin(), changes_->cend(),
                                                [](const TargetChange& change) {
                                                    return change.after.x != change.before.x ||
                                                           change.after.y != change.before.y;
                                                })),
                      IdLogField(QStringLiteral("root"), sheet_->rootId()),
                      IntLogField(QStringLiteral("sheetNodes"), sheet_->nodes().size())});
            detach(flushLog());
        }
        // The entry keeps only what the realignment changes, not the sheet it planned on.
        sheet_.reset();
        targets_.clear();
        placement_.reset();
        targetIndex_.reset();
    }
    Positions positions;
    NodeUpdates sideUpdates;
    ManualFlags manualFlags;
    for (const TargetChange& change : *changes_) {
        if (change.writesPosition) positions.append({change.id, change.after});
        if (change.sideAfter != change.sideBefore) sideUpdates.append({change.id, sideRow(change.sideAfter)});
        if (change.wasManual) manualFlags.append({change.id, false});
    }
    write(std::move(positions), std::move(sideUpdates), std::move(manualFlags));
}

void RealignChildrenCommand::undo() {
    // Before the first execute there is no list and nothing to take back.
    if (!changes_) return;
    Positions positions;
    NodeUpdates sideUpdates;
    ManualFlags manualFlags;
    for (const TargetChange& change : *changes_) {
        // Tests the move, not writesPosition: a position that execute left to a later write is
        // still put back, and one written without a change needs no write.
        if (change.after.x != change.before.x || change.after.y != change.before.y)
            positions.append({change.id, change.before});
        if (change.sideAfter != change.sideBefore) sideUpdates.append({change.id, sideRow(change.sideBefore)});
        if (change.wasManual) manualFlags.append({change.id, true});
    }
    write(std::move(positions), std::move(sideUpdates), std::move(manualFlags));
}

void RealignChildrenCommand::write(QList<std::pair<QString, NodePosition>> positions, NodeUpdates sides,
                                   QList<std::pair<QString, bool>> manualFlags) {
    if (positions.isEmpty() && sides.isEmpty() && manualFlags.isEmpty()) return;
    // mapId_ was copied in the constructor, because the sheet is gone by now. The three writes
    // share one transaction, so sides and flags land together with the positions.
    queue_->enqueue([database = database_, mapId = mapId_, positions = std::move(positions), sides = std::move(sides),
                     manualFlags = std::move(manualFlags)]() {
        return database->inTransaction(
            [=] { return writeRealignment(database, mapId, positions, sides, manualFlags); });
    });
}

}  // namespace tarnwell
