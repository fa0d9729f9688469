#include "app/editor/resize_shifts.h"

#include "app/editor/branch_room.h"

#include <QPointF>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace tarnwell {

namespace {

// Smaller size changes are measuring noise, not a resize.
constexpr double kLeastSizeChange = 0.01;

bool hasStoredPosition(const MapNode& node) { return node.positionX && node.positionY; }

// The rows of a sheet as a change sees them: every row of the changed node's id read as the changed
// node, when one is given, and only the rows listed, when a list is given (in sheet order).
class SheetRows {
public:
    explicit SheetRows(const QList<MapNode>& nodes) : nodes_(nodes) {}
    SheetRows(const QList<MapNode>& nodes, const MapNode& changed, std::vector<qsizetype> changedRows,
              std::optional<std::vector<qsizetype>> rows)
        : nodes_(nodes), changed_(&changed), changedRows_(std::move(changedRows)), rows_(std::move(rows)) {}

    qsizetype size() const { return rows_ ? static_cast<qsizetype>(rows_->size()) : nodes_.size(); }
    // The sheet's row number of the view's `at`-th row.
    qsizetype sheetRow(qsizetype at) const { return rows_ ? (*rows_)[static_cast<std::size_t>(at)] : at; }
    const MapNode& operator[](qsizetype at) const {
        const qsizetype row = sheetRow(at);
        return changed_ && std::binary_search(changedRows_.begin(), changedRows_.end(), row) ? *changed_
                                                                                             : nodes_[row];
    }

private:
    const QList<MapNode>& nodes_;
    const MapNode* changed_ = nullptr;
    std::vector<qsizetype> changedRows_;
    std::optional<std::vector<qsizetype>> rows_;
};

// The offsets accumulated for the nodes of one sheet. Ids are known by a slot each, given to the
// node ids and the parent ids alike: a slot's node is the last node with its id, its children the
// nodes naming it, in sheet order and once per row. Over some of a sheet's rows, given the ids
// whose rows and children's rows all are among them, it notes every other id a shift asks about.
class ShiftPlan {
public:
    ShiftPlan(const SheetRows& nodes, const QString& rootId, const QSet<QString>* readIds = nullptr)
        : nodes_(nodes), readIds_(readIds) {
        slotOf_.reserve(nodes.size());
        rowSlots_.reserve(static_cast<std::size_t>(nodes.size()));
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            rowSlots_.push_back(slotFor(nodes[i].id));
            node_[static_cast<std::size_t>(rowSlots_.back())] = i;
        }
        std::vector<int> childSlots(static_cast<std::size_t>(nodes.size()), -1);
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            const MapNode& node = nodes[i];
            if (node.parentId && node.nodeType != NodeType::floating) {
                const int parent = slotFor(*node.parentId);
                childSlots[static_cast<std::size_t>(i)] = parent;
                ++childStart_[static_cast<std::size_t>(parent) + 1];
            }
        }
        for (std::size_t i = 1; i < childStart_.size(); ++i) childStart_[i] += childStart_[i - 1];
        childItems_.resize(static_cast<std::size_t>(childStart_.back()));
        std::vector<int> fill(childStart_.begin(), childStart_.end() - 1);
        for (qsizetype i = 0; i < nodes.size(); ++i)
            if (const int parent = childSlots[static_cast<std::size_t>(i)]; parent >= 0)
                childItems_[static_cast<std::size_t>(fill[static_cast<std::size_t>(parent)]++)] =
                    rowSlots_[static_cast<std::size_t>(i)];
        root_ = slotOf_.value(rootId) - 1;
        if (readIds_) {
            slotIds_.resize(node_.size());
            for (auto at = slotOf_.cbegin(); at != slotOf_.cend(); ++at)
                slotIds_[static_cast<std::size_t>(at.value() - 1)] = at.key();
            for (const QString& id : slotIds_) isRead_.push_back(readIds_->contains(id));
        }
        offsets_.resize(node_.size());
        visited_.assign(node_.size(), 0);
    }

    int slotOf(const QString& id) {
        const int slot = slotOf_.value(id) - 1;
        if (slot < 0 && readIds_ && !readIds_->contains(id)) unread_.insert(id);
        return slot;
    }
    const MapNode* node(int slot) {
        noteRead(slot);
        return slot >= 0 && node_[static_cast<std::size_t>(slot)] >= 0 ? &nodes_[node_[static_cast<std::size_t>(slot)]]
                                                                       : nullptr;
    }
    std::span<const int> children(int slot) {
        noteRead(slot);
        if (slot < 0) return {};
        const auto at = static_cast<std::size_t>(slot);
        return {childItems_.data() + childStart_[at], static_cast<std::size_t>(childStart_[at + 1] - childStart_[at])};
    }

    // The root sits at the origin; a node without both coordinates counts as there too.
    QPointF position(int slot) {
        const MapNode* found = node(slot);
        if (slot == root_ || !found || !hasStoredPosition(*found)) return {};
        return {*found->positionX, *found->positionY};
    }

    void offset(int slot, QPointF delta) { offsets_[static_cast<std::size_t>(slot)] += delta; }

    // Moves the node and its branch; a node placed by hand, or one without a stored position, stays
    // and keeps its branch where it is. The visited marks end a walk round a parent cycle.
    void shift(int slot, QPointF delta) {
        const int stamp = ++stamp_;
        pending_.assign(1, slot);
        while (!pending_.empty()) {
            const int current = pending_.back();
            pending_.pop_back();
            if (visited_[static_cast<std::size_t>(current)] == stamp) continue;
            visited_[static_cast<std::size_t>(current)] = stamp;
            const MapNode* found = node(current);
            if (!found || !hasStoredPosition(*found) || found->positionManual) continue;
            offset(current, delta);
            const std::span<const int> below = children(current);
            pending_.insert(pending_.end(), below.begin(), below.end());
        }
    }

    // The ids asked about whose rows were not all given: none when the plan is that of the sheet.
    const QSet<QString>& unread() const { return unread_; }

    // The moved nodes by id, each a copy at its position moved by its offset.
    QHash<QString, MapNode> moved() const {
        QHash<QString, MapNode> moved;
        for (std::size_t slot = 0; slot < offsets_.size(); ++slot)
            if (isMoved(slot)) moved.insert(nodeAt(slot).id, movedCopy(slot));
        return moved;
    }

    // The moves as reflowCommandForShifts lists them from moved(): once per row of a moved node, in
    // the order of the rows, each going back to where its id's last row of `before` has it (`before`
    // holds the rows of the plan's sheet with their contents before the change).
    void listMoves(const QList<MapNode>& before, QList<MapNode>& moved,
                   QHash<QString, NodePosition>& oldPositions) const {
        for (qsizetype i = 0; i < nodes_.size(); ++i) {
            const std::size_t slot = static_cast<std::size_t>(rowSlots_[static_cast<std::size_t>(i)]);
            if (!isMoved(slot)) continue;
            moved.append(movedCopy(slot));
            const MapNode& previous = before[nodes_.sheetRow(node_[slot])];
            oldPositions.insert(previous.id, NodePosition{previous.positionX, previous.positionY});
        }
    }

private:
    void noteRead(int slot) {
        if (slot >= 0 && readIds_ && !isRead_[static_cast<std::size_t>(slot)])
            unread_.insert(slotIds_[static_cast<std::size_t>(slot)]);
    }
    // The node of a slot that has one.
    const MapNode& nodeAt(std::size_t slot) const { return nodes_[node_[slot]]; }
    bool isMoved(std::size_t slot) const { return offsets_[slot].x() != 0 || offsets_[slot].y() != 0; }
    MapNode movedCopy(std::size_t slot) const {
        MapNode copy = nodeAt(slot);
        copy.positionX = *copy.positionX + offsets_[slot].x();
        copy.positionY = *copy.positionY + offsets_[slot].y();
        return copy;
    }

    int slotFor(const QString& id) {
        int& entry = slotOf_[id];
        if (entry == 0) {
            node_.push_back(-1);
            childStart_.push_back(0);
            entry = static_cast<int>(node_.size());
        }
        return entry - 1;
    }

    const SheetRows& nodes_;
    // None for the whole sheet.
    const QSet<QString>* readIds_;
    // By slot, when some rows are given: its id and whether its rows were all given.
    std::vector<QString> slotIds_;
    std::vector<bool> isRead_;
    QSet<QString> unread_;
    // By id, its slot plus one.
    QHash<QString, int> slotOf_;
    // By slot: the index of the last node with the id, -1 for an id only parents name.
    std::vector<qsizetype> node_;
    // By row, the slot of its id.
    std::vector<int> rowSlots_;
    std::vector<int> childStart_{0};
    std::vector<int> childItems_;
    int root_ = -1;
    std::vector<QPointF> offsets_;
    std::vector<int> visited_;
    std::vector<int> pending_;
    int stamp_ = 0;
};

void shiftForResize(ShiftPlan& plan, const MapNode& node, double dw, double dh) {
    if (!node.parentId || node.nodeType == NodeType::floating || !hasStoredPosition(node)) return;
    const int self = plan.slotOf(node.id);
    const int parentSlot = plan.slotOf(*node.parentId);
    const QPointF parent = plan.position(parentSlot);
    const bool onRight = *node.positionX >= parent.x();
    const double outward = onRight ? dw : -dw;
    // The node's centre moves by half its growth (even when placed by hand), its branch by all of it.
    plan.offset(self, {outward / 2, 0});
    const std::span<const int> children = plan.children(self);
    for (const int child : children) plan.shift(child, {outward, 0});

    // An open branch already reserves its own height, so its shrinking leaves room that stays.
    if (dh < 0 && !node.collapsed && !children.empty()) return;
    for (const int siblingSlot : plan.children(parentSlot)) {
        const MapNode* sibling = plan.node(siblingSlot);
        if (siblingSlot == self || !sibling || !hasStoredPosition(*sibling)) continue;
        if ((*sibling->positionX >= parent.x()) != onRight || *sibling->positionY == *node.positionY) continue;
        plan.shift(siblingSlot, {0, *sibling->positionY > *node.positionY ? dh / 2 : -dh / 2});
    }
}

// The shifts for one changed node that grew by `dw` × `dh`, applied once per row of it.
void shiftForChange(ShiftPlan& plan, const MapNode& node, bool isRoot, double dw, double dh) {
    if (isRoot) {
        for (const int child : plan.children(plan.slotOf(node.id)))
            plan.shift(child, {plan.position(child).x() >= 0 ? dw / 2 : -dw / 2, 0});
    } else {
        shiftForResize(plan, node, dw, dh);
    }
}

}  // namespace

QHash<QString, MapNode> computeResizeShifts(const QList<MapNode>& nodesBefore, NodeSizeMeasurer& measurer,
                                            const QList<MapNode>& nodesAfter, NodeSizeMeasurer& layoutMeasurer,
                                            const QSet<QString>& changedIds, const QString& rootId) {
    if (changedIds.isEmpty()) return {};
    // Only the changed nodes are looked up before the change; the plan reads the sheet once a
    // node's size turns out to have changed.
    QHash<QString, const MapNode*> before;
    for (const MapNode& node : nodesBefore)
        if (changedIds.contains(node.id)) before.insert(node.id, &node);
    const SheetRows rows(nodesAfter);
    std::optional<ShiftPlan> planned;
    for (const MapNode& node : nodesAfter) {
        if (!changedIds.contains(node.id)) continue;
        const MapNode* old = before.value(node.id);
        if (!old) continue;
        const bool isRoot = node.id == rootId;
        const QSizeF oldSize = measurer.measure(*old, isRoot);
        const QSizeF newSize = layoutMeasurer.measure(node, isRoot);
        const double dw = newSize.width() - oldSize.width();
        const double dh = newSize.height() - oldSize.height();
        if (qAbs(dw) < kLeastSizeChange && qAbs(dh) < kLeastSizeChange) continue;
        if (!planned) planned.emplace(rows, rootId);
        shiftForChange(*planned, node, isRoot, dw, dh);
    }
    return planned ? planned->moved() : QHash<QString, MapNode>();
}

std::shared_ptr<ReflowNodesCommand> buildReflowCommand(std::shared_ptr<MapDatabase> database,
                                                       std::shared_ptr<SerialDbWorkQueue> queue,
                                                       const QList<MapNode>& nodesBefore, NodeSizeMeasurer& measurer,
                                                       const QList<MapNode>& nodesAfter,
                                                       NodeSizeMeasurer& layoutMeasurer,
                                                       const QSet<QString>& changedIds, const QString& rootId) {
    return reflowCommandForShifts(
        std::move(database), std::move(queue), nodesBefore, nodesAfter,
        computeResizeShifts(nodesBefore, measurer, nodesAfter, layoutMeasurer, changedIds, rootId));
}

namespace {

// An id's last eight characters and its length in one number, never 0: ids of one sheet mostly
// differ there, so the tags settle nearly every comparison of two ids without reading them again.
quint32 idTag(const QString& id) {
    const char16_t* chars = reinterpret_cast<const char16_t*>(id.constData());
    const qsizetype size = id.size();
    quint64 head = 0;
    quint64 tail = 0;
    if (size >= 8) {
        std::memcpy(&head, chars + size - 8, sizeof head);
        std::memcpy(&tail, chars + size - 4, sizeof tail);
    } else {
        for (qsizetype i = 0; i < size; ++i) head = (head << 16) | chars[i];
    }
    const quint64 mixed = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ static_cast<quint64>(size);
    return static_cast<quint32>(mixed >> 32) | (quint32(1) << 31);
}

// The ids a pass over the sheet looks for, as bits of their tags: a row whose tag's bit is clear
// has none of them.
class TagFilter {
public:
    void add(quint32 tag) { bits_[bitOf(tag) / 64] |= quint64(1) << (bitOf(tag) % 64); }
    bool mayHold(quint32 tag) const { return bits_[bitOf(tag) / 64] >> (bitOf(tag) % 64) & 1; }

private:
    static constexpr int kBits = 14;
    static std::size_t bitOf(quint32 tag) { return quint32(tag * 0x9E3779B1U) >> (32 - kBits); }
    std::array<quint64, (std::size_t(1) << kBits) / 64> bits_{};
};

// The rows of the ids a push from one changed node reaches, read pass by pass: the rows with each
// id asked for and the rows naming it as parent, with the changed node in place of every row of
// its id. A plan over those rows knows the ids read as a plan of the whole sheet does. The first
// pass reads every id and parent id of the sheet and keeps their tags, which the later passes go
// through instead of the rows.
class ReachedRows {
public:
    ReachedRows(const QList<MapNode>& nodes, const MapNode& changed) : nodes_(nodes), changed_(changed) {}

    // Once the rows planned over add up to more than this share of the sheet, the whole sheet is
    // planned at once: one plan of it costs less than the passes and plans of parts still to come.
    static constexpr qsizetype kWholeSheetShare = 8;

    void ask(const QString& id) {
        if (!read_.contains(id)) asked_.insert(id);
    }
    // Reads the rows of the ids asked for since the last pass.
    void pass() {
        if (!idTags_) readTags();
        TagFilter filter;
        for (const QString& id : std::as_const(asked_)) filter.add(idTag(id));
        for (qsizetype row = 0; row < nodes_.size(); ++row) {
            const std::size_t at = static_cast<std::size_t>(row);
            const bool byId = filter.mayHold(idTags_[at]) && asked_.contains(rowAt(row).id);
            if (byId || (parentTags_[at] != 0 && filter.mayHold(parentTags_[at]) &&
                         asked_.contains(*rowAt(row).parentId)))
                rows_.push_back(row);
        }
        read_.unite(asked_);
        asked_.clear();
        std::sort(rows_.begin(), rows_.end());
        rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
    }

    const QSet<QString>& readIds() const { return read_; }
    // The rows of the changed node's id, known from the first pass on.
    const std::vector<qsizetype>& changedRows() const { return changedRows_; }
    // The rows read, in sheet order.
    const std::vector<qsizetype>& rows() const { return rows_; }

private:
    const MapNode& rowAt(qsizetype row) const {
        return std::binary_search(changedRows_.begin(), changedRows_.end(), row) ? changed_ : nodes_[row];
    }

    void readTags() {
        // Each written before it is read.
        idTags_ = std::make_unique_for_overwrite<quint32[]>(static_cast<std::size_t>(nodes_.size()));
        parentTags_ = std::make_unique_for_overwrite<quint32[]>(static_cast<std::size_t>(nodes_.size()));
        const quint32 changedTag = idTag(changed_.id);
        // The ids' characters lie apart from the rows: asked for some rows ahead, they are read
        // while the rows before are.
        constexpr qsizetype kAhead = 16;
        for (qsizetype row = 0; row < nodes_.size(); ++row) {
            if (row + kAhead < nodes_.size()) {
                const MapNode& ahead = nodes_[row + kAhead];
                __builtin_prefetch(ahead.id.constData() + ahead.id.size());
                if (ahead.parentId) __builtin_prefetch(ahead.parentId->constData() + ahead.parentId->size());
            }
            const MapNode& stored = nodes_[row];
            const std::size_t at = static_cast<std::size_t>(row);
            idTags_[at] = idTag(stored.id);
            const bool isChanged = idTags_[at] == changedTag && stored.id == changed_.id;
            if (isChanged) changedRows_.push_back(row);
            const MapNode& node = isChanged ? changed_ : stored;
            parentTags_[at] = node.parentId && node.nodeType != NodeType::floating ? idTag(*node.parentId) : 0;
        }
    }

    const QList<MapNode>& nodes_;
    const MapNode& changed_;
    QSet<QString> asked_;
    QSet<QString> read_;
    // By row: the tag of its id, and of its parent's id when it is a child (0 when not).
    std::unique_ptr<quint32[]> idTags_;
    std::unique_ptr<quint32[]> parentTags_;
    std::vector<qsizetype> changedRows_;
    std::vector<qsizetype> rows_;
};

// Moves of rows of `nodes` as one command, each going back to where `nodes` has it; none for no moves.
std::shared_ptr<ReflowNodesCommand> commandForRoomMoves(std::shared_ptr<MapDatabase> database,
                                                        std::shared_ptr<SerialDbWorkQueue> queue,
                                                        const QList<MapNode>& nodes, std::vector<RoomMove> moves) {
    if (moves.empty()) return nullptr;
    // As reflowCommandForShifts builds it from the shifts by id, with the sheet as its own before.
    QList<MapNode> moved;
    moved.reserve(static_cast<qsizetype>(moves.size()));
    QHash<QString, NodePosition> oldPositions;
    oldPositions.reserve(static_cast<qsizetype>(moves.size()));
    for (RoomMove& move : moves) {
        const MapNode& node = nodes[move.row];
        oldPositions.insert(node.id, NodePosition{node.positionX, node.positionY});
        moved.append(std::move(move.moved));
    }
    return std::make_shared<ReflowNodesCommand>(std::move(database), std::move(queue), std::move(moved),
                                                std::move(oldPositions));
}

}  // namespace

std::shared_ptr<ReflowNodesCommand> buildNodeReflowCommand(std::shared_ptr<MapDatabase> database,
                                                           std::shared_ptr<SerialDbWorkQueue> queue,
                                                           const QList<MapNode>& nodes, const MapNode& changed,
                                                           NodeSizeMeasurer& measurer, const QString& rootId) {
    QList<MapNode> moved;
    QHash<QString, NodePosition> oldPositions;
    const auto command = [&] {
        return std::make_shared<ReflowNodesCommand>(std::move(database), std::move(queue), std::move(moved),
                                                    std::move(oldPositions));
    };
    ReachedRows reach(nodes, changed);
    reach.ask(changed.id);
    if (changed.parentId) reach.ask(*changed.parentId);
    reach.pass();
    const std::vector<qsizetype>& changedRows = reach.changedRows();
    if (changedRows.empty()) return command();
    const bool isRoot = changed.id == rootId;
    const QSizeF oldSize = measurer.measure(nodes[changedRows.back()], isRoot);
    const QSizeF newSize = measurer.measure(changed, isRoot);
    const double dw = newSize.width() - oldSize.width();
    const double dh = newSize.height() - oldSize.height();
    if (qAbs(dw) < kLeastSizeChange && qAbs(dh) < kLeastSizeChange) return command();
    // Planned again over the rows read until the plan asks about no other id, or over the whole
    // sheet once the push reaches too far for passes to pay.
    qsizetype planned = 0;
    for (;;) {
        planned += static_cast<qsizetype>(reach.rows().size());
        const bool whole = ReachedRows::kWholeSheetShare * planned > nodes.size();
        const SheetRows rows(nodes, changed, changedRows, whole ? std::nullopt : std::optional(reach.rows()));
        ShiftPlan plan(rows, rootId, whole ? nullptr : &reach.readIds());
        for (std::size_t i = 0; i < changedRows.size(); ++i) shiftForChange(plan, changed, isRoot, dw, dh);
        if (plan.unread().isEmpty()) {
            plan.listMoves(nodes, moved, oldPositions);
            return command();
        }
        for (const QString& id : plan.unread()) reach.ask(id);
        reach.pass();
    }
}

std::shared_ptr<ReflowNodesCommand> branchRoomCommand(std::shared_ptr<MapDatabase> database,
                                                      std::shared_ptr<SerialDbWorkQueue> queue,
                                                      const QList<MapNode>& nodes, const QStringList& grownIds,
                                                      const QString& rootId, NodeSizeMeasurer& measurer) {
    return commandForRoomMoves(std::move(database), std::move(queue), nodes,
                               branchRoomMoves(nodes, grownIds, rootId, measurer));
}

std::shared_ptr<ReflowNodesCommand> branchCloseUpCommand(std::shared_ptr<MapDatabase> database,
                                                         std::shared_ptr<SerialDbWorkQueue> queue,
                                                         const QList<MapNode>& before, const QList<MapNode>& after,
                                                         const QStringList& shrunkIds, const QString& rootId,
                                                         NodeSizeMeasurer& measurer) {
    return commandForRoomMoves(std::move(database), std::move(queue), after,
                               branchCloseUpMoves(before, after, shrunkIds, rootId, measurer));
}

std::shared_ptr<ReflowNodesCommand> reflowCommandForShifts(std::shared_ptr<MapDatabase> database,
                                                           std::shared_ptr<SerialDbWorkQueue> queue,
                                                           const QList<MapNode>& nodesBefore,
                                                           const QList<MapNode>& nodesAfter,
                                                           const QHash<QString, MapNode>& shifts) {
    // Only the moved nodes are looked up: a sheet holds many more. One list for both is its own before.
    const bool oneList = &nodesBefore == &nodesAfter;
    QHash<QString, const MapNode*> before;
    if (!oneList) {
        before.reserve(shifts.size());
        for (const MapNode& node : nodesBefore)
            if (shifts.contains(node.id)) before.insert(node.id, &node);
    }
    QList<MapNode> moved;
    moved.reserve(shifts.size());
    QHash<QString, NodePosition> oldPositions;
    oldPositions.reserve(shifts.size());
    for (const MapNode& node : nodesAfter) {
        const auto shifted = shifts.constFind(node.id);
        if (shifted == shifts.constEnd()) continue;
        moved.append(*shifted);
        // A node the list before lacks goes back to where the list after had it.
        const MapNode* earlier = oneList ? nullptr : before.value(node.id);
        const MapNode& previous = earlier ? *earlier : node;
        oldPositions.insert(node.id, NodePosition{previous.positionX, previous.positionY});
    }
    return std::make_shared<ReflowNodesCommand>(std::move(database), std::move(queue), std::move(moved),
                                                std::move(oldPositions));
}

}  // namespace tarnwell
