#include "app/edits/edit_batch_layout.h"

#include "app/editor/commands/realign_children_command.h"
#include "app/editor/commands/toggle_collapsed_command.h"
#include "app/editor/layout_engine.h"
#include "app/editor/resize_shifts.h"
#include "app/logging/logger.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

namespace tarnwell {

namespace {

// Where the layout keeps a node: at its stored place, when it has a finite one and is not floating.
bool keepsStoredPlace(const MapNode& node) {
    return node.nodeType != NodeType::floating && node.positionX && node.positionY && std::isfinite(*node.positionX) &&
           std::isfinite(*node.positionY);
}

// The part of the sheet that placing the parent's branch again reads, when no id repeats and the
// parent and every node above it but the root stay at their stored places: the root, the nodes
// above the parent, the parent and its branch, in sheet order. The layout puts the branch where the
// parent's place, the parent and the branch alone lead it, so it lands as on the whole sheet, and
// each realignment costs its branch rather than the sheet. None for the root, and where that does
// not hold.
std::shared_ptr<const RealignmentSheet> branchSheet(const RealignmentSheet& sheet, const QString& parentId) {
    const QList<MapNode>& nodes = sheet.nodes();
    const QString& rootId = sheet.rootId();
    const qsizetype root = sheet.lastWithId(rootId);
    if (sheet.idsRepeat() || parentId == rootId || root < 0) return nullptr;
    std::vector<qsizetype> kept;
    for (QString at = parentId; at != rootId;) {
        const qsizetype found = sheet.lastWithId(at);
        // A parent cycle never reaches the root.
        if (found < 0 || kept.size() >= static_cast<std::size_t>(nodes.size())) return nullptr;
        const MapNode& node = nodes[found];
        if (!keepsStoredPlace(node) || !node.parentId) return nullptr;
        kept.push_back(found);
        at = *node.parentId;
    }
    kept.push_back(root);
    // Where no id repeats, each node is the last with its id.
    for (const int i : sheet.descendantsToPlace(parentId, ManualNodes::realign)) {
        // A floating node without a place is placed by its count among all the sheet's floating nodes.
        if (nodes[i].nodeType == NodeType::floating) return nullptr;
        kept.push_back(i);
    }
    std::sort(kept.begin(), kept.end());
    QList<MapNode> part;
    part.reserve(static_cast<qsizetype>(kept.size()));
    for (const qsizetype i : kept) part.append(nodes[i]);
    return std::make_shared<const RealignmentSheet>(std::move(part), rootId);
}

}  // namespace

MapNode withContentUpdate(const MapNode& node, const NodeContentUpdate* update) {
    if (!update) return node;
    MapNodeChanges changes;
    changes.text = update->text;
    changes.detailHtml = update->detailHtml;
    if (update->noteTouched) changes.noteHtml = QStringLiteral("<p>note</p>");
    changes.link = update->link;
    changes.style = update->style;
    changes.icons = update->icons;
    changes.tags = update->tags;
    return node.copyWith(changes);
}

WorkingNodes::WorkingNodes(QList<MapNode> sheetNodes) : sheet_(std::move(sheetNodes)) {
    indexOf_.reserve(sheet_.size());
    for (qsizetype i = 0; i < sheet_.size(); ++i) indexOf_.insert(sheet_.at(i).id, i);
}

void WorkingNodes::add(const MapNode& node) {
    const auto found = indexOf_.find(node.id);
    if (found == indexOf_.end()) {
        apart_.push_back(node);
        indexOf_.insert(node.id, -static_cast<qsizetype>(apart_.size()));
    } else if (*found >= 0) {
        apart_.push_back(node);
        *found = -static_cast<qsizetype>(apart_.size());
    } else {
        apart_[static_cast<std::size_t>(-*found - 1)] = node;
    }
    if (!node.parentId) return;
    if (children_)
        (*children_)[*node.parentId].append(node.id);
    else
        addedLinks_.append({*node.parentId, node.id});
}

const MapNode* WorkingNodes::find(const QString& id) const {
    const auto found = indexOf_.constFind(id);
    if (found == indexOf_.constEnd()) return nullptr;
    return *found >= 0 ? &sheet_.at(*found) : &apart_[static_cast<std::size_t>(-*found - 1)];
}

MapNode& WorkingNodes::at(const QString& id) {
    const auto found = indexOf_.find(id);
    if (found == indexOf_.end()) {
        indexOf_.insert(id, -static_cast<qsizetype>(apart_.size()) - 1);
        return apart_.emplace_back();
    }
    if (*found >= 0) {
        apart_.push_back(sheet_.at(*found));
        *found = -static_cast<qsizetype>(apart_.size());
    }
    return apart_[static_cast<std::size_t>(-*found - 1)];
}

const QStringList& WorkingNodes::childrenOf(const QString& id) const {
    static const QStringList none;
    if (!children_) {
        QHash<QString, QStringList>& children = children_.emplace();
        for (const MapNode& node : sheet_)
            if (node.parentId) children[*node.parentId].append(node.id);
        for (const auto& [parent, child] : addedLinks_) children[parent].append(child);
    }
    const auto found = children_->constFind(id);
    return found == children_->constEnd() ? none : *found;
}

QStringList WorkingNodes::descendantsOf(const QString& id) const {
    QStringList below;
    QSet<QString> seen{id};
    QStringList pending{id};
    while (!pending.isEmpty()) {
        const QString current = pending.takeLast();
        for (const QString& child : childrenOf(current)) {
            // A parent cycle would otherwise be walked for ever.
            if (seen.contains(child)) continue;
            seen.insert(child);
            below.append(child);
            pending.append(child);
        }
    }
    return below;
}

NodeContentUpdate& ContentUpdates::of(const QString& id) {
    if (!byId_.contains(id)) order_.append(id);
    return byId_[id];
}

const NodeContentUpdate* ContentUpdates::find(const QString& id) const {
    const auto found = byId_.constFind(id);
    return found == byId_.constEnd() ? nullptr : &*found;
}

BatchLayout::BatchLayout(BatchLayoutInput input) : in_(std::move(input)) {
    const NodeSizeMeasurer& base = measurerOrDefault(in_.measurer);
    QSet<QString> aiIds = base.aiNodeIds();
    for (const QString& id : in_.contentNodeIds) aiIds.insert(id);
    // Sharing the sizes the base computed, so text measured for one batch is not measured again
    // for the next.
    layoutMeasurer_ = base.withInputs(std::move(aiIds), base.presized());
}

MapNode BatchLayout::measuringCopy(const QString& id) const {
    return withContentUpdate(*in_.nodes->find(id), in_.updates->find(id));
}

MapNode BatchLayout::leftAs(const QString& id) const {
    const auto moved = moved_.constFind(id);
    return moved != moved_.constEnd() ? *moved : measuringCopy(id);
}

CompoundCommand::Steps BatchLayout::expand() {
    CompoundCommand::Steps steps;
    for (const QString& id : in_.addedIds) {
        const MapNode* node = in_.nodes->find(id);
        const MapNode* parent = node && node->parentId ? in_.nodes->find(*node->parentId) : nullptr;
        if (!parent || !parent->collapsed) continue;
        steps.append(std::make_shared<ToggleCollapsedCommand>(in_.database, *in_.history, *parent));
        in_.nodes->at(parent->id).collapsed = false;
        logDebug(QStringLiteral("[apply] expanding a collapsed parent to show new children"));
    }
    return steps;
}

std::shared_ptr<EditCommand> BatchLayout::placeAndReflow() {
    // Expanding a parent changes neither a size nor a position, so the sheet as given is the one
    // before.
    const QList<MapNode>& before = in_.nodes->sheetNodes();
    QSet<QString> changed;
    // While the batch changes no node of the sheet, as one that only adds nodes, the sheet after is
    // the list before itself, shared, and none of its nodes is copied.
    bool unchanged = in_.sheetNodeIds.size() == before.size();
    for (qsizetype row = 0; row < in_.sheetNodeIds.size(); ++row) {
        const QString& id = in_.sheetNodeIds[row];
        if (in_.updates->find(id)) {
            changed.insert(id);
            unchanged = false;
        } else if (unchanged && in_.nodes->find(id) != &before.at(row)) {
            unchanged = false;
        }
    }
    QList<MapNode> after;
    if (unchanged) {
        after = before;
    } else {
        after.reserve(in_.sheetNodeIds.size());
        for (const QString& id : in_.sheetNodeIds)
            after.append(withContentUpdate(*in_.nodes->find(id), in_.updates->find(id)));
    }
    NodeSizeMeasurer& measurer = measurerOrDefault(in_.measurer);
    moved_ = computeResizeShifts(before, measurer, after, *layoutMeasurer_, changed, in_.rootId);
    if (!changed.isEmpty())
        logDebug(QStringLiteral("[apply] resized nodes moved others"),
                 {IntLogField(QStringLiteral("resized"), changed.size()), IntLogField(QStringLiteral("moved"), moved_.size())});
    std::shared_ptr<ReflowNodesCommand> reflow =
        reflowCommandForShifts(in_.database, in_.history->dbWorkQueue(), before, after, moved_);
    if (reflow->movesAnyNode()) reflow_ = reflow;

    if (!in_.addedIds.isEmpty()) {
        // The sheet as the batch leaves it, by pointer: the sheet's nodes as measured above where the
        // batch does not move them, so only the added ones are copied.
        std::vector<const MapNode*> sheetAfter;
        std::deque<MapNode> copies;
        sheetAfter.reserve(static_cast<std::size_t>(in_.sheetNodeIds.size() + in_.addedIds.size()));
        for (qsizetype row = 0; row < in_.sheetNodeIds.size(); ++row) {
            const auto moved = moved_.constFind(in_.sheetNodeIds[row]);
            sheetAfter.push_back(moved != moved_.constEnd() ? &*moved : &after.at(row));
        }
        for (const QString& id : in_.addedIds) sheetAfter.push_back(&copies.emplace_back(measuringCopy(id)));
        const std::vector<std::optional<QPointF>> placed =
            unpositionedOffsets(sheetAfter, {}, in_.rootId, *layoutMeasurer_);
        // Last one wins, as the ids' positions are written one after another.
        QHash<QString, QPointF> addedAt;
        const QSet<QString> added(in_.addedIds.cbegin(), in_.addedIds.cend());
        for (std::size_t i = 0; i < placed.size(); ++i)
            if (placed[i] && added.contains(sheetAfter[i]->id)) addedAt.insert(sheetAfter[i]->id, *placed[i]);
        for (auto at = addedAt.cbegin(); at != addedAt.cend(); ++at) {
            MapNode& entry = in_.nodes->at(at.key());
            entry.positionX = at->x();
            entry.positionY = at->y();
        }
        logDebug(QStringLiteral("[apply] placed new nodes"), {IntLogField(QStringLiteral("nodes"), in_.addedIds.size())});
    }
    if (!reflow->movesAnyNode()) return nullptr;
    return reflow;
}

CompoundCommand::Steps BatchLayout::realign() {
    // The parents that gain children, then those that lose them, each once in the order first named;
    // a set beside the list keeps a long batch from searching it for every edit.
    QStringList parents;
    QSet<QString> named;
    const auto addParent = [&](const QString& id) {
        if (named.contains(id)) return;
        named.insert(id);
        parents.append(id);
    };
    const QSet<QString> added(in_.addedIds.cbegin(), in_.addedIds.cend());
    for (const QString& id : in_.addedIds) {
        const MapNode* node = in_.nodes->find(id);
        if (node && node->parentId && !added.contains(*node->parentId)) addParent(*node->parentId);
    }
    QSet<QString> removed;
    for (const QString& target : in_.deleteTargets) {
        removed.insert(target);
        for (const QString& below : in_.nodes->descendantsOf(target)) removed.insert(below);
    }
    for (const QString& target : in_.deleteTargets) {
        const MapNode* node = in_.nodes->find(target);
        if (node && node->parentId && !removed.contains(*node->parentId)) addParent(*node->parentId);
    }
    if (parents.isEmpty()) return {};

    QList<MapNode> nodesAfter;
    nodesAfter.reserve(in_.sheetNodeIds.size() + in_.addedIds.size());
    for (const QString& id : in_.sheetNodeIds)
        if (!removed.contains(id)) nodesAfter.append(leftAs(id));
    // Nodes the batch adds and deletes again never reach the sheet.
    for (const QString& id : in_.addedIds)
        if (!removed.contains(id)) nodesAfter.append(measuringCopy(id));

    CompoundCommand::Steps steps;
    std::vector<std::shared_ptr<RealignChildrenCommand>> realignments;
    std::vector<std::vector<qsizetype>> targetRows;
    // The sheet as the realignments leave it, each written over the ones before as they run.
    QList<MapNode> realigned = nodesAfter;
    // Every realignment plans on the sheet as the batch leaves it, read once for all, or on the part
    // of it that its branch reads.
    const auto sheet = std::make_shared<const RealignmentSheet>(nodesAfter, in_.rootId);
    const auto realign = [&](const QString& parent, ManualNodes manualNodes) {
        std::shared_ptr<const RealignmentSheet> part = branchSheet(*sheet, parent);
        auto command = std::make_shared<RealignChildrenCommand>(in_.database, *in_.history, layoutMeasurer_, parent,
                                                                part ? std::move(part) : sheet, manualNodes);
        command->writeEveryPosition();
        // Each target is written over the last node with its id, as the node that realignment leaves:
        // placing it again sets all that a realignment changes of a node, so none is copied for it.
        const QList<MapNode>& targets = command->targets();
        std::vector<qsizetype>& rows = targetRows.emplace_back();
        rows.reserve(static_cast<std::size_t>(targets.size()));
        for (qsizetype t = 0; t < targets.size(); ++t) {
            rows.push_back(sheet->lastWithId(targets[t].id));
            command->placeTargetAgain(t, realigned[rows.back()]);
        }
        realignments.push_back(command);
        steps.append(std::move(command));
    };
    if (in_.scope == AiReflow::subtree) {
        for (const QString& parent : parents) {
            logDebug(QStringLiteral("[apply] realigning the children of a node"));
            realign(parent, ManualNodes::keepWholeBranchIfAny);
        }
    } else {
        logDebug(QStringLiteral("[apply] re-flowing the sheet around the dragged nodes"));
        realign(in_.rootId, ManualNodes::keepBranches);
    }
    // The realigned branches are centred on their parents and may reach into the cards around them.
    const std::shared_ptr<ReflowNodesCommand> room =
        branchRoomCommand(in_.database, in_.history->dbWorkQueue(), realigned, parents, in_.rootId, *layoutMeasurer_);
    if (room) {
        logDebug(QStringLiteral("[apply] moving branches aside for the grown ones"));
        steps.append(room);
    }
    leaveRewrittenPositions(*sheet, realignments, targetRows, room);
    return steps;
}

void BatchLayout::leaveRewrittenPositions(const RealignmentSheet& sheet,
                                          const std::vector<std::shared_ptr<RealignChildrenCommand>>& realignments,
                                          const std::vector<std::vector<qsizetype>>& targetRows,
                                          const std::shared_ptr<ReflowNodesCommand>& room) {
    // A lone step has no later one to leave positions to.
    if ((reflow_ ? 1 : 0) + realignments.size() + (room ? 1 : 0) < 2) return;
    // Walked from the last step back: by row of the sheet, whether some later step places the row's
    // id again. Each id is known by the last row with it.
    std::vector<char> later(static_cast<std::size_t>(sheet.nodes().size()), 0);
    const auto rowOf = [&sheet](const MapNode& node) { return sheet.lastWithId(node.id); };
    if (room)
        for (const MapNode& node : room->movedNodes())
            if (const qsizetype row = rowOf(node); row >= 0) later[static_cast<std::size_t>(row)] = 1;
    for (std::size_t r = realignments.size(); r-- > 0;) {
        // A realignment names each of its targets once, so one look both finds whether a later step
        // places a target and marks it for the steps before.
        const std::vector<qsizetype>& rows = targetRows[r];
        std::vector<char> byTarget(rows.size(), 0);
        bool any = false;
        for (std::size_t t = 0; t < rows.size(); ++t) {
            char& placedLater = later[static_cast<std::size_t>(rows[t])];
            byTarget[t] = placedLater;
            any = any || placedLater;
            placedLater = 1;
        }
        if (any) realignments[r]->leavePositionsToLaterStep(std::move(byTarget));
    }
    if (!reflow_) return;
    QSet<QString> ids;
    for (const MapNode& node : reflow_->movedNodes())
        if (const qsizetype row = rowOf(node); row >= 0 && later[static_cast<std::size_t>(row)]) ids.insert(node.id);
    reflow_->leavePositionsToLaterStep(std::move(ids));
}

}  // namespace tarnwell
