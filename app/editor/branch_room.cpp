#include "app/editor/branch_room.h"

#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"

#include <QRectF>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarnwell {

namespace {

constexpr double kGap = 18;
// Far above any rounding of a box's edges, far below what a shift moves.
constexpr double kSlack = 0.01;
// A close-up shorter than this is rounding, not a hole.
constexpr double kLeast = 0.5;

bool hasStoredPosition(const MapNode& node) {
    return node.positionX && node.positionY && std::isfinite(*node.positionX) && std::isfinite(*node.positionY);
}

// Closer than the gap, edges that only touch it included.
bool tooClose(const QRectF& a, const QRectF& b) {
    return a.left() - kGap < b.right() && a.right() + kGap > b.left() && a.top() - kGap < b.bottom() &&
           a.bottom() + kGap > b.top();
}

// One axis of QRectF's union, edge for edge as Qt computes it: where the union starts along it
// and how far it reaches.
std::pair<qreal, qreal> unitedSpan(qreal start, qreal length, qreal otherStart, qreal otherLength) {
    qreal low = start;
    qreal high = start;
    if (length < 0)
        low += length;
    else
        high += length;
    if (otherLength < 0) {
        low = qMin(low, otherStart + otherLength);
        high = qMax(high, otherStart);
    } else {
        low = qMin(low, otherStart);
        high = qMax(high, otherStart + otherLength);
    }
    return {low, high - low};
}

// QRectF's union written out, so that folding a large branch's cards into one box takes no call
// per card.
QRectF united(const QRectF& a, const QRectF& b) {
    if (a.isNull()) return b;
    if (b.isNull()) return a;
    const auto [left, width] = unitedSpan(a.x(), a.width(), b.x(), b.width());
    const auto [top, height] = unitedSpan(a.y(), a.height(), b.y(), b.height());
    return QRectF(left, top, width, height);
}

// Nodes are known by the index of the first node with their id, as the sheet's ids name them.
class RoomPlan {
public:
    RoomPlan(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer& measurer)
        : nodes_(nodes), rootId_(rootId), measurer_(measurer) {
        const auto n = static_cast<std::size_t>(nodes.size());
        index_.reserve(nodes.size());
        firstOf_.resize(n);
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            int& first = index_[QStringView(nodes[i].id)];
            if (first == 0) first = static_cast<int>(i) + 1;
            firstOf_[static_cast<std::size_t>(i)] = first - 1;
        }
        root_ = find(rootId);

        centre_ = sheetLayoutCentres(nodes, rootId, measurer);
        laidOut_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            if (firstOf_[i] != static_cast<int>(i)) centre_[i].reset();
        childStart_.assign(n + 1, 0);
        std::vector<int> parentOf(n, -1);
        for (std::size_t i = 0; i < n; ++i) {
            const MapNode& node = nodes[static_cast<qsizetype>(i)];
            if (!node.parentId || node.nodeType == NodeType::floating) continue;
            parentOf[i] = find(*node.parentId);
            if (parentOf[i] >= 0) ++childStart_[static_cast<std::size_t>(parentOf[i]) + 1];
        }
        for (std::size_t i = 0; i < n; ++i) childStart_[i + 1] += childStart_[i];
        childItems_.resize(childStart_[n]);
        std::vector<int> fill(childStart_.begin(), childStart_.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (parentOf[i] >= 0)
                childItems_[static_cast<std::size_t>(fill[static_cast<std::size_t>(parentOf[i])]++)] =
                    find(nodes[static_cast<qsizetype>(i)].id);
        drawnShift_.assign(n, 0);
        storedShift_.assign(n, 0);
        shifted_.assign(n, 0);
        branchBoxes_.resize(n);
        boxWalkOf_.assign(n, -1);
        shiftWalkOf_.assign(n, -1);
        seen_.assign(n, 0);
        climbed_.assign(n, 0);
    }

    void makeRoomFor(const QString& grownId) {
        climbFrom(grownId, [this](int branch, int parent) { spreadSiblingsOf(branch, parent); });
    }

    // For the shrunk node and each ancestor in turn, the same-side siblings next to its branch come
    // back by as much as that branch gave up on their side since `before`, never within the gap.
    void closeUpAfter(const QString& shrunkId, RoomPlan& before) {
        climbFrom(shrunkId, [this, &before](int branch, int parent) {
            const int earlier = before.find(nodes_[branch].id);
            if (earlier >= 0 && before.centre_[earlier]) closeSiblingsOf(branch, parent, before.branchBox(earlier));
        });
    }

    // Shifts are kept by the first row with an id, which the rows after it with the id follow.
    std::vector<RoomMove> moved() const {
        const auto moves = [&](int first) {
            const auto at = static_cast<std::size_t>(first);
            return shifted_[at] && storedShift_[at] != 0;
        };
        std::vector<RoomMove> moved;
        moved.reserve(static_cast<std::size_t>(std::count_if(firstOf_.begin(), firstOf_.end(), moves)));
        for (qsizetype row = 0; row < nodes_.size(); ++row) {
            const int first = firstOf_[static_cast<std::size_t>(row)];
            if (!moves(first)) continue;
            const MapNode& node = nodes_[first];
            RoomMove& move = moved.emplace_back(RoomMove{row, node});
            move.moved.positionY = *node.positionY + storedShift_[static_cast<std::size_t>(first)];
        }
        return moved;
    }

private:
    int find(QStringView id) const { return index_.value(id) - 1; }
    std::span<const int> children(int i) const {
        return {childItems_.data() + childStart_[i], static_cast<std::size_t>(childStart_[i + 1] - childStart_[i])};
    }
    // Visits the drawn node and each drawn ancestor below the root, with its parent, bottom up.
    template <class Visit>
    void climbFrom(const QString& id, Visit visit) {
        int branch = find(id);
        // Marks of their own: the walks below stamp over the seen marks.
        const int stamp = ++climbStamp_;
        while (branch >= 0 && branch != root_ && centre_[branch] && climbed_[branch] != stamp) {
            climbed_[branch] = stamp;
            const MapNode& node = nodes_[branch];
            if (!node.parentId || node.nodeType == NodeType::floating) return;
            const int parent = find(*node.parentId);
            if (parent < 0 || !centre_[parent]) return;
            visit(branch, parent);
            branch = parent;
        }
    }
    // Measured when first asked: the walks reach only the branches round the grown ones.
    QRectF box(int i) {
        if (!centre_[i]) return QRectF().translated(0, drawnShift_[i]);
        std::optional<QRectF>& laidOut = laidOut_[i];
        if (!laidOut) {
            const QSizeF size = measurer_.measure(nodes_[i], nodes_[i].id == rootId_);
            laidOut = QRectF(*centre_[i] - QPointF(size.width() / 2, size.height() / 2), size);
        }
        return laidOut->translated(0, drawnShift_[i]);
    }
    // A fresh mark for the walks, so that no walk clears the marks of the one before.
    int nextStamp() { return ++stamp_; }

    // The drawn box of the node and of every drawn node below it; kept until a shift moves one of
    // them, since each grown node asks again for the boxes of the branches around its ancestors.
    // Which nodes those are, in the order the walk takes them, is kept from the first time: a box
    // computed again takes the same boxes in the same order, so it comes out the same to the bit.
    QRectF branchBox(int top) {
        if (branchBoxes_[top]) return *branchBoxes_[top];
        const bool again = boxWalkOf_[top] >= 0;
        if (!again) {
            boxWalkOf_[top] = static_cast<int>(boxWalks_.size());
            std::vector<int>& drawn = boxWalks_.emplace_back().drawn;
            const int stamp = nextStamp();
            seen_[top] = stamp;
            pending_.assign(children(top).begin(), children(top).end());
            while (!pending_.empty()) {
                const int below = pending_.back();
                pending_.pop_back();
                if (seen_[below] == stamp || !centre_[below]) continue;
                seen_[below] = stamp;
                drawn.push_back(below);
                pending_.insert(pending_.end(), children(below).begin(), children(below).end());
            }
        }
        BoxWalk& walk = boxWalks_[boxWalkOf_[top]];
        QRectF bounds;
        if (again && walk.foldsDown) {
            // Shifts move cards up or down only, so the edges across come out as the last time,
            // and each step of the union comes down to its top and bottom edges.
            // No height is negative here, so each step is unitedSpan's without its turns for one.
            const QRectF first = box(top);
            qreal y = first.y();
            qreal height = first.height();
            for (std::size_t k = 0; k < walk.drawn.size(); ++k) {
                const qreal otherTop = walk.laidTop[k] + drawnShift_[walk.drawn[k]];
                const qreal low = qMin(y, otherTop);
                height = qMax(y + height, otherTop + walk.laidHeight[k]) - low;
                y = low;
            }
            bounds = QRectF(walk.last.x(), y, walk.last.width(), height);
        } else {
            bounds = box(top);
            // Only cards of some size keep the union from taking either box whole.
            bool sized = centre_[top] && bounds.width() > 0 && bounds.height() > 0;
            for (const int below : walk.drawn) {
                const QRectF next = box(below);
                sized = sized && next.width() > 0 && next.height() > 0;
                bounds = united(bounds, next);
            }
            walk.foldsDown = sized;
            if (sized && !again) {
                // The laid boxes never change: side by side, the folds after read no scattered records.
                walk.laidTop.reserve(walk.drawn.size());
                walk.laidHeight.reserve(walk.drawn.size());
                for (const int below : walk.drawn) {
                    walk.laidTop.push_back(laidOut_[below]->y());
                    walk.laidHeight.push_back(laidOut_[below]->height());
                }
            }
        }
        branchBoxes_[top] = bounds;
        walk.last = bounds;
        walk.drift = 0;
        return bounds;
    }

    // A box that holds the branch's drawn box: the kept one, else the one last computed grown by
    // how far shifts have moved its nodes since, so that a branch that cannot come near is not
    // walked again.
    QRectF branchReach(int top) {
        if (branchBoxes_[top] || boxWalkOf_[top] < 0) return branchBox(top);
        const BoxWalk& walk = boxWalks_[boxWalkOf_[top]];
        const double reach = walk.drift + kSlack;
        return walk.last.adjusted(-kSlack, -reach, kSlack, reach);
    }

    // The grown branch's same-side siblings with a stored position, not placed by hand, move away
    // from it: those below all by one distance, those above by another, so they keep their spacing.
    void spreadSiblingsOf(int branch, int parent) {
        const QRectF reach = branchReach(branch);
        std::optional<QRectF> grown;
        const double y = box(branch).center().y();
        const bool right = box(branch).center().x() >= box(parent).center().x();
        std::vector<int> below;
        std::vector<int> above;
        double down = 0;
        double up = 0;
        for (int sibling : children(parent)) {
            const MapNode& node = nodes_[sibling];
            if (sibling == branch || !centre_[sibling] || !hasStoredPosition(node) || node.positionManual) continue;
            if ((box(sibling).center().x() >= box(parent).center().x()) != right) continue;
            const bool isBelow = box(sibling).center().y() >= y;
            (isBelow ? below : above).push_back(sibling);
            // The boxes themselves only where their bounds come near.
            if (!tooClose(reach, branchReach(sibling))) continue;
            if (!grown) grown = branchBox(branch);
            const QRectF other = branchBox(sibling);
            if (!tooClose(*grown, other)) continue;
            if (isBelow)
                down = std::max(down, grown->bottom() + kGap - other.top());
            else
                up = std::max(up, other.bottom() + kGap - grown->top());
        }
        if (down > 0)
            for (int sibling : below) shift(sibling, down);
        if (up > 0)
            for (int sibling : above) shift(sibling, -up);
    }

    // The siblings nearest the branch on each side, up to the first that may not move (placed by
    // hand or never stored), move towards it together, so they keep their spacing; `was` is the
    // branch's box before it shrank.
    void closeSiblingsOf(int branch, int parent, const QRectF& was) {
        const QRectF now = branchBox(branch);
        const double y = box(branch).center().y();
        const double parentX = box(parent).center().x();
        const bool right = box(branch).center().x() >= parentX;
        struct Near {
            int node;
            double y;
        };
        std::vector<Near> below;
        std::vector<Near> above;
        for (int sibling : children(parent)) {
            if (sibling == branch || !centre_[sibling]) continue;
            if ((box(sibling).center().x() >= parentX) != right) continue;
            const double at = box(sibling).center().y();
            (at >= y ? below : above).push_back({sibling, at});
        }
        std::sort(below.begin(), below.end(), [](const Near& a, const Near& b) { return a.y < b.y; });
        std::sort(above.begin(), above.end(), [](const Near& a, const Near& b) { return a.y > b.y; });
        const auto movable = [&](const Near& near) {
            const MapNode& node = nodes_[near.node];
            return hasStoredPosition(node) && !node.positionManual;
        };
        const auto moveRun = [&](const std::vector<Near>& side, double dy) {
            for (const Near& near : side) {
                if (!movable(near)) return;
                shift(near.node, dy);
            }
        };
        if (!below.empty() && movable(below.front())) {
            double room = was.bottom() - now.bottom();
            for (const Near& near : below) room = std::min(room, branchBox(near.node).top() - kGap - now.bottom());
            if (room >= kLeast) moveRun(below, -room);
        }
        if (!above.empty() && movable(above.front())) {
            double room = now.top() - was.top();
            for (const Near& near : above) room = std::min(room, now.top() - kGap - branchBox(near.node).bottom());
            if (room >= kLeast) moveRun(above, room);
        }
    }

    // Moves the node and its branch; a node placed by hand stays and keeps its branch with it. A
    // node without a stored position is drawn after its parent, so only its drawing moves.
    void shift(int top, double dy) {
        // The walk reaches the same nodes every time: they are kept from the first.
        if (shiftWalkOf_[top] < 0) {
            shiftWalkOf_[top] = static_cast<int>(shiftWalks_.size());
            ShiftWalk& walk = shiftWalks_.emplace_back();
            const int stamp = nextStamp();
            pending_.assign(1, top);
            while (!pending_.empty()) {
                const int current = pending_.back();
                pending_.pop_back();
                if (seen_[current] == stamp) continue;
                seen_[current] = stamp;
                walk.reached.push_back(current);
                const MapNode& node = nodes_[current];
                if (node.positionManual) continue;
                walk.drawn.push_back(current);
                if (hasStoredPosition(node)) walk.stored.push_back(current);
                pending_.insert(pending_.end(), children(current).begin(), children(current).end());
            }
        }
        const ShiftWalk& walk = shiftWalks_[shiftWalkOf_[top]];
        for (const int current : walk.drawn) drawnShift_[current] += dy;
        for (const int current : walk.stored) {
            storedShift_[current] += dy;
            shifted_[current] = 1;
        }
        // The boxes kept for the moved nodes and for the branches that hold them are out of date.
        for (int moved : walk.reached) outdate(moved, dy);
        const int climb = nextStamp();
        for (int above = top; above >= 0 && seen_[above] != climb;) {
            seen_[above] = climb;
            outdate(above, dy);
            const std::optional<QString>& parent = nodes_[above].parentId;
            if (!parent) break;
            above = find(*parent);
        }
    }

    void outdate(int i, double dy) {
        branchBoxes_[i].reset();
        if (const int walk = boxWalkOf_[i]; walk >= 0) boxWalks_[walk].drift += std::abs(dy);
    }

    const QList<MapNode>& nodes_;
    QString rootId_;
    NodeSizeMeasurer& measurer_;
    QHash<QStringView, int> index_;
    // By row, the first row with its id.
    std::vector<int> firstOf_;
    int root_ = -1;
    std::vector<int> childStart_;
    std::vector<int> childItems_;
    // The layout's centre of each drawn node; the box the layout gives those measured so far.
    std::vector<std::optional<QPointF>> centre_;
    std::vector<std::optional<QRectF>> laidOut_;
    std::vector<double> drawnShift_;
    std::vector<double> storedShift_;
    std::vector<char> shifted_;
    std::vector<std::optional<QRectF>> branchBoxes_;
    // Of a branch whose box was computed: the drawn nodes below its top in the order the walk took
    // them, the box when last computed, how far shifts have moved nodes of the branch since, and
    // whether the box can be computed again from the top and bottom edges alone, and then the
    // tops and heights of the drawn nodes' laid boxes, in walk order.
    struct BoxWalk {
        std::vector<int> drawn;
        std::vector<double> laidTop;
        std::vector<double> laidHeight;
        QRectF last;
        double drift = 0;
        bool foldsDown = false;
    };
    // By node, the index of its branch's walk; -1 until its box is first computed.
    std::vector<int> boxWalkOf_;
    std::vector<BoxWalk> boxWalks_;
    // Of a shift from a node: the nodes it reaches, those of them whose drawing moves and those
    // whose stored position moves.
    struct ShiftWalk {
        std::vector<int> reached;
        std::vector<int> drawn;
        std::vector<int> stored;
    };
    std::vector<int> shiftWalkOf_;
    std::vector<ShiftWalk> shiftWalks_;
    std::vector<int> seen_;
    std::vector<int> pending_;
    int stamp_ = 0;
    std::vector<int> climbed_;
    int climbStamp_ = 0;
};

}  // namespace

std::vector<RoomMove> branchRoomMoves(const QList<MapNode>& nodes, const QStringList& grownIds, const QString& rootId,
                                      NodeSizeMeasurer& measurer) {
    // Room is made among an ancestor's children, and the root has no siblings: the sheet need not be
    // laid out for it.
    if (std::all_of(grownIds.begin(), grownIds.end(), [&rootId](const QString& id) { return id == rootId; })) return {};
    RoomPlan plan(nodes, rootId, measurer);
    for (const QString& id : grownIds) plan.makeRoomFor(id);
    return plan.moved();
}

std::vector<RoomMove> branchCloseUpMoves(const QList<MapNode>& before, const QList<MapNode>& after,
                                         const QStringList& shrunkIds, const QString& rootId,
                                         NodeSizeMeasurer& measurer) {
    if (std::all_of(shrunkIds.begin(), shrunkIds.end(), [&rootId](const QString& id) { return id == rootId; }))
        return {};
    RoomPlan was(before, rootId, measurer);
    RoomPlan plan(after, rootId, measurer);
    for (const QString& id : shrunkIds) plan.closeUpAfter(id, was);
    return plan.moved();
}

std::optional<MapNode> leafPlacedAgain(const QList<MapNode>& nodes, const QString& nodeId, const QString& rootId,
                                       NodeSizeMeasurer& measurer) {
    const auto at = std::find_if(nodes.cbegin(), nodes.cend(), [&nodeId](const MapNode& node) { return node.id == nodeId; });
    if (at == nodes.cend() || at->id == rootId || !at->parentId || at->positionManual || !hasStoredPosition(*at) ||
        at->nodeType == NodeType::floating)
        return std::nullopt;
    const QString parentId = *at->parentId;
    QHash<QString, QList<qsizetype>> childrenOf;
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (nodes[i].parentId && nodes[i].nodeType != NodeType::floating) childrenOf[*nodes[i].parentId].append(i);
    if (childrenOf.contains(nodeId)) return std::nullopt;

    const std::vector<std::optional<QPointF>> centres = sheetLayoutCentres(nodes, rootId, measurer);
    const auto boxOf = [&](qsizetype i) -> std::optional<QRectF> {
        const auto& centre = centres[static_cast<std::size_t>(i)];
        if (!centre) return std::nullopt;
        const QSizeF size = measurer.measure(nodes[i], nodes[i].id == rootId);
        return QRectF(*centre - QPointF(size.width() / 2, size.height() / 2), size);
    };
    const qsizetype self = at - nodes.cbegin();
    const auto parent = std::find_if(nodes.cbegin(), nodes.cend(), [&](const MapNode& node) { return node.id == parentId; });
    const std::optional<QRectF> own = boxOf(self);
    const std::optional<QRectF> parentBox = parent == nodes.cend() ? std::nullopt : boxOf(parent - nodes.cbegin());
    if (!own || !parentBox) return std::nullopt;
    const bool right = own->center().x() >= parentBox->center().x();

    // The drawn boxes of a sibling's branch, bounded by the node count against parent cycles.
    const auto branchBoxOf = [&](qsizetype top) {
        QRectF bounds;
        std::vector<qsizetype> pending{top};
        for (qsizetype steps = 0; !pending.empty() && steps <= nodes.size(); ++steps) {
            const qsizetype i = pending.back();
            pending.pop_back();
            if (const auto box = boxOf(i)) bounds = united(bounds, *box);
            for (qsizetype child : childrenOf.value(nodes[i].id)) pending.push_back(child);
        }
        return bounds;
    };
    std::optional<QRectF> above;
    std::optional<QRectF> below;
    for (qsizetype sibling : childrenOf.value(parentId)) {
        if (sibling == self) continue;
        const std::optional<QRectF> box = boxOf(sibling);
        if (!box || (box->center().x() >= parentBox->center().x()) != right) continue;
        const QRectF branch = branchBoxOf(sibling);
        if (box->center().y() < own->center().y()) {
            if (!above || branch.bottom() > above->bottom()) above = branch;
        } else if (!below || branch.top() < below->top()) {
            below = branch;
        }
    }
    const double half = own->height() / 2;
    double y = parentBox->center().y();
    if (above)
        y = above->bottom() + kGap + half;
    else if (below)
        y = below->top() - kGap - half;
    if ((above && y - half < above->bottom() + kGap - kSlack) || (below && y + half > below->top() - kGap + kSlack))
        return std::nullopt;
    const double dy = y - own->center().y();
    if (std::abs(dy) < 0.5) return std::nullopt;
    MapNode placed = *at;
    placed.positionY = *placed.positionY + dy;
    return placed;
}

}  // namespace tarnwell
