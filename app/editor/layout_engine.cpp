#include "app/editor/layout_engine.h"

#include "app/editor/node_size_measurer.h"
#include "app/model/reserved_attributes.h"

#include <QRectF>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace tarnwell {

namespace {

constexpr double kRootX = 3000;
constexpr double kRootY = 3000;
constexpr double kColumnGap = 60;
constexpr double kGap = 18;
constexpr double kAlignTolerance = 1;
// A stored child that the program placed, whose edge towards its parent lies this close to the
// column edge, belongs in the column: sizes measured a little differently when the position was
// stored (a badge, a font) must not leave it out of line with its siblings for good.
constexpr double kColumnSnap = 24;
constexpr double kShiftMargin = 140;
constexpr double kFloatingX = 3440;
constexpr QSizeF kEmptyCanvas(800, 600);
// How many lookups ahead a loop over a hash table's keys starts loading their slots.
constexpr int kLookAhead = 16;
// How many ids the result's loop reads ahead of inserting them.
constexpr int kInsertBlock = 128;
// From this many nodes on, the result's table is filled part by part (see placedInTableOrder); a
// smaller one stays in the caches and is filled faster in list order.
constexpr int kGroupedInsertMinimum = 16384;

// Both coordinates, and only finite ones: a broken stored value must not poison every position.
std::optional<QPointF> storedPosition(const MapNode& node) {
    if (!node.positionX || !node.positionY) return std::nullopt;
    if (!std::isfinite(*node.positionX) || !std::isfinite(*node.positionY)) return std::nullopt;
    return QPointF(*node.positionX, *node.positionY);
}

// A sheet's nodes in layout order, by pointer, so a reordered or partly overridden sheet costs no copies.
class NodeOrder {
public:
    explicit NodeOrder(std::span<const MapNode* const> nodes) : nodes_(nodes) {}
    const MapNode& operator[](int i) const { return *nodes_[static_cast<std::size_t>(i)]; }
    int size() const { return static_cast<int>(nodes_.size()); }

private:
    std::span<const MapNode* const> nodes_;
};

MapNode withPosition(const MapNode& node, QPointF at) {
    MapNode copy = node;
    copy.positionX = at.x();
    copy.positionY = at.y();
    return copy;
}

std::vector<const MapNode*> pointersTo(const QList<MapNode>& nodes) {
    std::vector<const MapNode*> pointers;
    pointers.reserve(static_cast<std::size_t>(nodes.size()));
    for (const MapNode& node : nodes) pointers.push_back(&node);
    return pointers;
}

// Id → the index of the first node with it: one open-addressed array of hashes and indices, so a
// lookup touches one slot and, on a matching hash, the node's id. The ids are read from the first
// claim on.
class FirstIndexById {
public:
    explicit FirstIndexById(std::span<const QStringView> ids) : ids_(ids), seed_(QHashSeed::globalSeed()) {
        std::size_t capacity = 16;
        while (capacity < 2 * ids.size()) capacity *= 2;
        mask_ = capacity - 1;
        slots_.assign(capacity, Slot{0, -1});
    }

    std::size_t hash(QStringView id) const { return qHash(id, seed_); }

    // Starts loading the slot a lookup of the hash reads first. The slots of a large sheet lie far
    // beyond the caches, so loops hash ahead and have later lookups' slots on their way while they
    // compare the current one.
    void prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

    // The first index of the node's id (whose hash is given), claiming it for the node when no
    // earlier node has it.
    int claim(int i, std::size_t hash) {
        const QStringView id = ids_[i];
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.index < 0) {
                slot = {check(hash), i};
                return i;
            }
            if (slot.check == check(hash) && ids_[slot.index] == id) return slot.index;
        }
    }

    // -1 when no node has the id.
    int find(QStringView id, std::size_t hash) const {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.index < 0) return -1;
            if (slot.check == check(hash) && ids_[slot.index] == id) return slot.index;
        }
    }
    int find(QStringView id) const { return find(id, hash(id)); }

private:
    // The hash's high half, which the slot's position does not already give: half as large a table
    // to walk, and still seldom a needless comparison of ids.
    static std::uint32_t check(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
    struct Slot {
        std::uint32_t check;
        int index;
    };
    std::span<const QStringView> ids_;
    // Seeded as QHash is, which also takes Qt's fastest string hash.
    std::size_t seed_;
    std::size_t mask_ = 0;
    std::vector<Slot> slots_;
};

// The parent structure of a sheet, by list index. Children lists keep list order and form a
// forest: floating nodes, the root and nodes on a parent cycle are in no list.
struct SheetTree {
    // What the layout reads of each node's record, read once in list order: the passes after walk
    // these small arrays, not the large records.
    enum Flag : std::uint8_t {
        floatingNode = 1,
        collapsedNode = 2,
        leftOfRoot = 4,
        hasParent = 8,
        anchored = 16,
        placedByHand = 32
    };

    NodeOrder nodes;
    int root = -1;
    std::vector<std::uint8_t> flags;
    std::vector<int> parent;
    std::vector<int> childStart;
    std::vector<int> childItems;
    // Whether the node is in its parent's children list.
    std::vector<char> listed;
    // Parents before children, every node once.
    std::vector<int> topDown;
    std::vector<char> floatingAbove;
    // The index of the first node with each node's id.
    std::vector<int> firstOfId;
    // Each node's id hashed as QHash hashes it.
    std::vector<std::size_t> idHashes;
    // Where each node with a stored position keeps its centre, but floating nodes, the root and the
    // nodes below a floating node, which place themselves.
    std::vector<std::optional<QPointF>> anchors;
    bool idsRepeat = false;
    // Whether the root is a node with the root's id, not the first node standing in for it.
    bool rootHasId = false;

    SheetTree(NodeOrder list, const QString& rootId) : nodes(list) {
        const int n = list.size();
        // The ids as read in the first pass, so claims and lookups read no node record again.
        std::vector<QStringView> ids(n);
        FirstIndexById indexOf(ids);
        firstOfId.resize(n);
        flags.assign(n, 0);
        anchors.resize(n);
        std::vector<QStringView> parentIds(n);
        // Hashes first, claims after: see FirstIndexById::prefetch.
        idHashes.resize(n);
        for (int i = 0; i < n; ++i) {
            const MapNode& node = list[i];
            ids[i] = node.id;
            idHashes[i] = indexOf.hash(ids[i]);
            std::uint8_t flag = 0;
            if (node.nodeType == NodeType::floating) flag |= floatingNode;
            if (node.collapsed) flag |= collapsedNode;
            if (node.positionSide == PositionSide::topOrLeft) flag |= leftOfRoot;
            if (node.positionManual) flag |= placedByHand;
            if (node.parentId) {
                flag |= hasParent;
                parentIds[i] = *node.parentId;
            }
            flags[i] = flag;
            if (!(flag & floatingNode))
                if (const auto stored = storedPosition(node)) anchors[i] = QPointF(kRootX, kRootY) + *stored;
        }
        for (int i = 0; i < n; ++i) {
            if (i + kLookAhead < n) indexOf.prefetch(idHashes[i + kLookAhead]);
            firstOfId[i] = indexOf.claim(i, idHashes[i]);
            idsRepeat = idsRepeat || firstOfId[i] != i;
        }
        const int rootWithId = n == 0 ? -1 : indexOf.find(rootId);
        rootHasId = rootWithId >= 0;
        root = n == 0 ? -1 : std::max(rootWithId, 0);

        // Siblings mostly follow one another: each run of nodes with one parent id is looked up once.
        parent.assign(n, -1);
        std::vector<int> runs;
        std::vector<std::size_t> hashes;
        hashes.reserve(n);
        for (int i = 0; i < n; ++i) {
            if (!(flags[i] & hasParent) || (!runs.empty() && parentIds[i] == parentIds[runs.back()])) continue;
            runs.push_back(i);
            hashes.push_back(indexOf.hash(parentIds[i]));
        }
        runs.push_back(n);
        for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
            if (r + kLookAhead < hashes.size()) indexOf.prefetch(hashes[r + kLookAhead]);
            const int found = indexOf.find(parentIds[runs[r]], hashes[r]);
            for (int i = runs[r]; i < runs[r + 1]; ++i)
                if (flags[i] & hasParent) parent[i] = found;
        }

        const std::vector<char> onCycle = findParentCycles();
        listed.assign(n, 0);
        childStart.assign(n + 1, 0);
        for (int i = 0; i < n; ++i) {
            listed[i] = parent[i] >= 0 && !floating(i) && !onCycle[i] && i != root;
            if (listed[i]) ++childStart[parent[i] + 1];
        }
        for (int i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
        childItems.assign(childStart[n], 0);
        std::vector<int> fill(childStart.begin(), childStart.end() - 1);
        for (int i = 0; i < n; ++i)
            if (listed[i]) childItems[fill[parent[i]]++] = i;

        topDown.reserve(n);
        for (int i = 0; i < n; ++i)
            if (!listed[i]) topDown.push_back(i);
        for (std::size_t k = 0; k < topDown.size(); ++k)
            for (int child : children(topDown[k])) topDown.push_back(child);

        markFloatingAncestors(onCycle);
        if (root >= 0) anchors[root].reset();
        for (int i = 0; i < n; ++i) {
            if (floatingAbove[i]) anchors[i].reset();
            if (anchors[i]) flags[i] |= anchored;
        }
    }

    bool floating(int i) const { return flags[i] & floatingNode; }
    // Whether the node has an anchor, read from the flags rather than the far larger anchors.
    bool hasAnchor(int i) const { return flags[i] & anchored; }
    bool collapsed(int i) const { return flags[i] & collapsedNode; }
    std::span<const int> children(int i) const {
        return {childItems.data() + childStart[i], static_cast<std::size_t>(childStart[i + 1] - childStart[i])};
    }
    bool hasVisibleChildren(int i) const { return !collapsed(i) && childStart[i + 1] > childStart[i]; }

private:
    // Followed through parent ids, not children lists: a floating node is in no list, yet one
    // below another floating node has a floating ancestor. Walks stop at the root and at nodes on
    // a cycle.
    void markFloatingAncestors(const std::vector<char>& onCycle) {
        const int n = static_cast<int>(parent.size());
        floatingAbove.assign(n, 0);
        std::vector<char> known(onCycle);
        if (root >= 0) known[root] = 1;
        std::vector<int> walk;
        for (int start = 0; start < n; ++start) {
            walk.clear();
            int at = start;
            while (at >= 0 && !known[at]) {
                walk.push_back(at);
                at = parent[at];
            }
            bool above = at >= 0 && (floatingAbove[at] || floating(at));
            for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
                floatingAbove[*it] = above;
                known[*it] = 1;
                above = above || floating(*it);
            }
        }
    }

    std::vector<char> findParentCycles() const {
        const int n = static_cast<int>(parent.size());
        std::vector<char> onCycle(n, 0);
        std::vector<char> state(n, 0);  // 0 unseen, 1 on the walk in progress, 2 done
        std::vector<int> walk;
        for (int start = 0; start < n; ++start) {
            walk.clear();
            int at = start;
            while (at >= 0 && state[at] == 0) {
                state[at] = 1;
                walk.push_back(at);
                at = parent[at];
            }
            if (at >= 0 && state[at] == 1) {
                for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
                    onCycle[*it] = 1;
                    if (*it == at) break;
                }
            }
            for (int i : walk) state[i] = 2;
        }
        return onCycle;
    }
};

// The rectangles auto-placed children must keep clear of, 18 px apart. Candidates only ever move
// down within one column, so rectangles above the candidate are dropped for good and those far
// below are only looked at once the candidate reaches them.
class OccupiedArea {
public:
    // Sorts `rects` in place; `active` is the caller's buffer for the rectangles in reach.
    OccupiedArea(std::vector<QRectF>& rects, std::vector<QRectF>& active)
        : pending_(rects), active_(active), count_(pending_.size()) {
        std::sort(pending_.begin(), pending_.end(), [](const QRectF& a, const QRectF& b) { return a.top() < b.top(); });
        active_.clear();
    }

    void add(const QRectF& rect) {
        active_.push_back(rect);
        ++count_;
    }

    // The candidate moved down until no rectangle, grown by the gap, overlaps it.
    QRectF pushDown(QRectF candidate) {
        for (std::size_t round = 0; round <= count_; ++round) {
            std::erase_if(active_, [&](const QRectF& r) { return r.bottom() + kGap <= candidate.top(); });
            while (next_ < pending_.size() && pending_[next_].top() - kGap < candidate.bottom()) {
                if (pending_[next_].bottom() + kGap > candidate.top()) active_.push_back(pending_[next_]);
                ++next_;
            }
            double lowest = -std::numeric_limits<double>::infinity();
            bool overlapped = false;
            for (const QRectF& r : active_) {
                if (r.left() - kGap < candidate.right() && r.right() + kGap > candidate.left() &&
                    r.top() - kGap < candidate.bottom() && r.bottom() + kGap > candidate.top()) {
                    overlapped = true;
                    lowest = std::max(lowest, r.bottom());
                }
            }
            if (!overlapped) break;
            candidate.moveTop(lowest + kGap);
        }
        return candidate;
    }

private:
    std::vector<QRectF>& pending_;
    std::size_t next_ = 0;
    std::vector<QRectF>& active_;
    std::size_t count_;
};

// What a layout computes: every node, or only the branches that hold automatically placed nodes of
// the root's tree. Within those branches the work is the whole layout's, step for step, and
// nothing outside them moves a node inside (a parent's automatic children keep clear of its
// anchored branches only, which are final before they are placed), so the positions they get are
// the whole layout's. Sizes and bands are then measured only where a placement reads them.
enum class LayoutScope { whole, automaticBranches };

// What a layout measures of a sheet's nodes, as far as it has asked: sizes, the bands of branches
// and the grid columns below a node. Where nodes are placed changes none of them, so layouts of one
// sheet with one measurer may share them.
struct NodeMeasures {
    std::vector<QSizeF> size;
    std::vector<char> sizeKnown;
    std::vector<double> band;
    std::vector<char> bandKnown;
    // 0 until asked.
    std::vector<int> columns;
};

class SheetLayout {
public:
    // Nodes marked in `placeAgain` (by index; empty marks none) are placed as if they had no stored
    // position. `measured`, when given, holds what earlier layouts of the tree with the measurer
    // measured, and keeps what this one measures.
    // `sizes`, when given, holds every node's size as the measurer measures it (see
    // SheetPlacement).
    SheetLayout(const SheetTree& tree, NodeSizeMeasurer& measurer, std::span<const char> placeAgain = {},
                LayoutScope scope = LayoutScope::whole, NodeMeasures* measured = nullptr,
                std::span<const QSizeF> sizes = {})
        : tree_(tree),
          nodes_(tree.nodes),
          measurer_(measurer),
          placeAgain_(placeAgain),
          whole_(scope == LayoutScope::whole),
          m_(measured ? *measured : own_) {
        const auto n = static_cast<std::size_t>(nodes_.size());
        if (m_.size.size() != n) {
            m_.size.assign(n, {});
            m_.sizeKnown.assign(n, 0);
            m_.band.assign(n, 0);
            m_.bandKnown.assign(n, 0);
            m_.columns.assign(n, 0);
        }
        if (sizes.size() == n) {
            std::copy(sizes.begin(), sizes.end(), m_.size.begin());
            m_.sizeKnown.assign(n, 1);
        }
        if (whole_) {
            measurer_.expectNodes(nodes_.size());
            for (int i = 0; i < nodes_.size(); ++i) size(i);
            for (auto it = tree_.topDown.rbegin(); it != tree_.topDown.rend(); ++it)
                if (!m_.bandKnown[*it]) settleBand(*it);
        }
        position_.resize(n);
        if (!whole_) markAutomaticBranches();
    }

    QHash<QString, double> bandHeights() {
        QHash<QString, double> bands;
        bands.reserve(nodes_.size());
        for (int i = 0; i < nodes_.size(); ++i) bands.insert(nodes_[i].id, band(i));
        return bands;
    }

    void run() {
        const int root = tree_.root;
        position_[root] = QPointF(kRootX, kRootY);
        std::vector<int> right;
        std::vector<int> left;
        for (int child : tree_.children(root))
            (tree_.flags[child] & SheetTree::leftOfRoot ? left : right).push_back(child);
        if (whole_ || holdsAutomatic_[root]) {
            layoutChildren(root, right, +1);
            layoutChildren(root, left, -1);
        }

        int unplacedFloating = 0;
        for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
            if (!tree_.floating(i)) continue;
            if (const auto stored = storedPosition(nodes_[i])) {
                position_[i] = QPointF(kRootX, kRootY) + *stored;
            } else {
                position_[i] = QPointF(kFloatingX, kRootY + unplacedFloating * (height(i) + kGap) * 3);
                ++unplacedFloating;
            }
            // What hangs from a floating node moves nothing else, and has no offset from the root.
            if (whole_ && tree_.hasVisibleChildren(i)) layoutChildren(i, tree_.children(i), +1);
        }
    }

    // Every placed node moved so that the leftmost and topmost boxes' centres sit the margin from the
    // canvas's edges.
    QPointF shift() const {
        double minX = std::numeric_limits<double>::infinity();
        double minY = minX;
        for (const auto& p : position_) {
            if (!p) continue;
            minX = std::min(minX, p->x());
            minY = std::min(minY, p->y());
        }
        return {kShiftMargin - minX, kShiftMargin - minY};
    }

    LayoutResult shifted() const {
        const QPointF shift = this->shift();
        LayoutResult result;
        result.positions.reserve(nodes_.size());
        double maxX = 0;
        double maxY = 0;
        // Inlined: a call per node costs a small sheet's layout a few percent.
        const auto insert = [&](int i, QPointF at) __attribute__((always_inline)) {
            const QPointF p = at + shift;
            result.positions.insert(nodes_[i].id, p);
            maxX = std::max(maxX, p.x());
            maxY = std::max(maxY, p.y());
        };
        if (nodes_.size() < kGroupedInsertMinimum) {
            for (int i = 0; i < nodes_.size(); ++i)
                if (position_[i]) insert(i, *position_[i]);
        } else {
            const std::vector<Placed> order = placedInTableOrder(result.positions.capacity());
            const int count = static_cast<int>(order.size());
            for (int begin = 0; begin < count; begin += kInsertBlock) {
                const int end = std::min(count, begin + kInsertBlock);
                // In this order the records and ids lie anywhere: a block's are read, and its ids'
                // reference counts and texts asked for, all at once before they are inserted, rather
                // than one miss after another.
                qsizetype read = 0;
                for (int k = begin; k < end; ++k) {
                    const QString& id = nodes_[order[k].node].id;
                    read += id.size();
                    // From the reference count, which the key's copy writes, to the text's end.
                    const char* at = reinterpret_cast<const char*>(id.constData()) - 16;
                    const char* last = reinterpret_cast<const char*>(id.constData() + id.size());
                    __builtin_prefetch(at, 1);
                    for (at += 64; at < last; at += 64) __builtin_prefetch(at);
                    __builtin_prefetch(last - 1);
                }
                // The sizes read are used, so the reads stay.
                asm volatile("" : : "r"(read));
                for (int k = begin; k < end; ++k) insert(order[k].node, order[k].at);
            }
        }
        result.canvasSize = QSizeF(maxX + kShiftMargin, maxY + kShiftMargin);
        return result;
    }

    // By node id, as the positions of the last placed node with each id: the offset of each node's
    // id from the root's id, for every node whose id was placed.
    std::vector<std::optional<QPointF>> offsetsFromRoot() const {
        const std::vector<int> placedWithId = lastPlacedWithIds();
        std::vector<std::optional<QPointF>> offsets(placedWithId.size());
        const int root = placedWithId[tree_.root];
        if (root < 0) return offsets;
        const QPointF rootAt = *position_[root];
        for (std::size_t i = 0; i < offsets.size(); ++i)
            if (const int placed = placedWithId[i]; placed >= 0) offsets[i] = *position_[placed] - rootAt;
        return offsets;
    }

    // By node, its size as measured with whether it has the root's id: the root's id may repeat,
    // and when no node has it the layout's root is the first node.
    // Only for a whole layout, which measured every node.
    std::vector<QSizeF> sizesByRootId() const {
        std::vector<QSizeF> sizes(m_.size);
        for (int i = 0; i < nodes_.size(); ++i) {
            const bool hasRootId = tree_.rootHasId && tree_.firstOfId[i] == tree_.root;
            if (hasRootId != (i == tree_.root)) sizes[i] = measurer_.measure(nodes_[i], hasRootId);
        }
        return sizes;
    }

    // By node, the centre shifted() gives its id: that of the last placed node with the id.
    std::vector<std::optional<QPointF>> shiftedById() const {
        const QPointF shift = this->shift();
        const std::vector<int> placedWithId = lastPlacedWithIds();
        std::vector<std::optional<QPointF>> centres(placedWithId.size());
        for (std::size_t i = 0; i < centres.size(); ++i)
            if (const int placed = placedWithId[i]; placed >= 0) centres[i] = *position_[placed] + shift;
        return centres;
    }

private:
    // The placed nodes grouped by the stretch of a QHash of this capacity that their ids hash to,
    // in list order within a stretch (so the last node with an id still sets its position). A
    // table of a large sheet lies far beyond the caches: filled stretch by stretch it is written in
    // order, and an id compared on a collision was inserted a moment before.
    struct Placed {
        int node;
        QPointF at;
    };
    std::vector<Placed> placedInTableOrder(qsizetype capacity) const {
        // A QHash keeps twice its capacity in buckets, in spans of 128; a hash picks the bucket by
        // its low bits.
        const std::size_t buckets = std::max<std::size_t>(2 * static_cast<std::size_t>(capacity), 128);
        const auto stretch = [&](int i) { return (tree_.idHashes[i] & (buckets - 1)) >> 7; };
        std::vector<int> start((buckets >> 7) + 1, 0);
        int placed = 0;
        for (int i = 0; i < nodes_.size(); ++i)
            if (position_[i]) {
                ++start[stretch(i) + 1];
                ++placed;
            }
        for (std::size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
        std::vector<Placed> order(placed);
        for (int i = 0; i < nodes_.size(); ++i)
            if (position_[i]) order[start[stretch(i)]++] = {i, *position_[i]};
        return order;
    }

    // By node, the last placed node with its id; -1 when none is placed.
    std::vector<int> lastPlacedWithIds() const {
        const int n = nodes_.size();
        std::vector<int> placed(n, -1);
        // Only where ids repeat can the placed node with an id be another than the node itself.
        if (!tree_.idsRepeat) {
            for (int i = 0; i < n; ++i)
                if (position_[i]) placed[i] = i;
            return placed;
        }
        std::vector<int> lastPlaced(n, -1);
        for (int i = 0; i < n; ++i)
            if (position_[i]) lastPlaced[tree_.firstOfId[i]] = i;
        for (int i = 0; i < n; ++i) placed[i] = lastPlaced[tree_.firstOfId[i]];
        return placed;
    }

    struct Frame {
        int parent;
        std::span<const int> children;
        int side;
        bool anchoredDone = false;
        double columnEdge = 0;
        bool anyInColumn = false;
        double columnBottom = 0;
    };

    // The tree's anchor, unless the node is placed again.
    const std::optional<QPointF>& anchor(int i) const {
        static const std::optional<QPointF> none;
        return anchored(i) ? tree_.anchors[i] : none;
    }
    bool anchored(int i) const {
        return tree_.hasAnchor(i) && (placeAgain_.empty() || !placeAgain_[static_cast<std::size_t>(i)]);
    }

    const QSizeF& size(int i) {
        if (!m_.sizeKnown[i]) [[unlikely]]
            measureNode(i);
        return m_.size[i];
    }
    [[gnu::noinline]] void measureNode(int i) {
        m_.size[i] = measurer_.measure(nodes_[i], i == tree_.root);
        m_.sizeKnown[i] = 1;
    }
    double width(int i) { return size(i).width(); }
    double height(int i) { return size(i).height(); }

    // The node's band, from its children's, which must be settled.
    void settleBand(int i) {
        const auto kids = tree_.children(i);
        m_.band[i] = height(i);
        m_.bandKnown[i] = 1;
        // A folded branch claims no room for what it hides: a large folded map would otherwise
        // open as a tower of far-apart nodes. Unfolding gives the branch its room again.
        if (kids.empty() || tree_.collapsed(i)) return;
        const int columns = this->columns(i);
        double extent = 0;
        if (columns < 2) {
            for (int child : kids) extent += m_.band[child];
            extent += kGap * (static_cast<double>(kids.size()) - 1);
        } else {
            const std::vector<double> rows = gridRowHeights(kids, columns);
            for (double row : rows) extent += row;
            extent += kGap * (static_cast<double>(rows.size()) - 1);
        }
        m_.band[i] = std::max(m_.band[i], extent);
    }

    double band(int i) {
        if (!m_.bandKnown[i]) [[unlikely]]
            settleBranchBands(i);
        return m_.band[i];
    }
    // Settles the bands of the node's branch, children before parents, with an explicit stack.
    [[gnu::noinline]] void settleBranchBands(int top) {
        std::vector<std::pair<int, bool>> todo{{top, false}};
        while (!todo.empty()) {
            const auto [i, childrenDone] = todo.back();
            todo.pop_back();
            if (m_.bandKnown[i]) continue;
            if (childrenDone) {
                settleBand(i);
                continue;
            }
            todo.push_back({i, true});
            for (int child : tree_.children(i))
                if (!m_.bandKnown[child]) todo.push_back({child, false});
        }
    }

    // Columns of the grid the node's shown children form; 1 when they form none.
    int columns(int i) {
        if (m_.columns[i] == 0) m_.columns[i] = tree_.hasVisibleChildren(i) ? gridColumnCount(i) : 1;
        return m_.columns[i];
    }

    // Marks the nodes whose shown branch holds an automatically placed node, from each such node
    // up through the children lists to a folded parent or one marked before.
    void markAutomaticBranches() {
        holdsAutomatic_.assign(nodes_.size(), 0);
        for (int i = 0; i < nodes_.size(); ++i) {
            if (anchored(i)) continue;
            for (int at = i; tree_.listed[at];) {
                const int parent = tree_.parent[at];
                if (!tree_.hasVisibleChildren(parent) || holdsAutomatic_[parent]) break;
                holdsAutomatic_[parent] = 1;
                at = parent;
            }
        }
    }

    // Places a branch of anchored nodes only, as its frames would: every shown node at its anchor.
    void placeAnchoredBranch(int top) {
        std::vector<int> todo{top};
        while (!todo.empty()) {
            const int i = todo.back();
            todo.pop_back();
            if (!tree_.hasVisibleChildren(i)) continue;
            for (int child : tree_.children(i)) {
                position_[child] = anchor(child);
                todo.push_back(child);
            }
        }
    }

    bool isAnalysisParent(int i) const {
        if (i == tree_.root || tree_.floating(i)) return false;
        const auto key = attributeValue(nodes_[i], analysis_mark::key);
        return key && !key->isEmpty();
    }

    int gridColumnCount(int parent) const {
        if (!isAnalysisParent(parent)) return 1;
        const auto kids = tree_.children(parent);
        for (int child : kids)
            if (tree_.hasVisibleChildren(child)) return 1;
        return kids.size() > 3 ? static_cast<int>(std::ceil(std::sqrt(static_cast<double>(kids.size())))) : 1;
    }

    std::vector<double> gridRowHeights(std::span<const int> kids, int columns) {
        std::vector<double> rows;
        for (std::size_t k = 0; k < kids.size(); ++k) {
            if (k % columns == 0) rows.push_back(0);
            rows.back() = std::max(rows.back(), height(kids[k]));
        }
        return rows;
    }

    // Children are laid out with an explicit stack, so deep branches cannot exhaust the call stack.
    // A parent's anchored children (and their branches) are placed before its automatic children,
    // which must keep clear of them.
    void layoutChildren(int parent, std::span<const int> children, int side) {
        stack_.push_back({parent, children, side});
        while (!stack_.empty()) {
            Frame frame = stack_.back();
            stack_.pop_back();
            if (frame.children.empty()) continue;
            if (!frame.anchoredDone)
                placeAnchored(frame);
            else
                placeAutomatic(frame);
        }
    }

    void placeNode(int child, QPointF at) {
        position_[child] = at;
        if (!tree_.hasVisibleChildren(child)) return;
        // A branch of anchored nodes only is placed once a placement beside it asks for its boxes.
        if (whole_ || holdsAutomatic_[child])
            stack_.push_back({child, tree_.children(child), at.x() >= kRootX ? +1 : -1});
    }

    void placeAnchored(Frame frame) {
        const QPointF& parent = *position_[frame.parent];
        frame.columnEdge = parent.x() + frame.side * (width(frame.parent) / 2 + kColumnGap);
        frame.columnBottom = -std::numeric_limits<double>::infinity();
        frame.anchoredDone = true;
        const std::size_t resume = stack_.size();
        stack_.push_back(frame);
        for (int child : frame.children) {
            if (!anchored(child)) continue;
            QPointF at = *tree_.anchors[child];
            const double offColumn = at.x() - frame.side * width(child) / 2 - frame.columnEdge;
            if (!(tree_.flags[child] & SheetTree::placedByHand) && std::abs(offColumn) < kColumnSnap)
                at.rx() -= offColumn;
            if (std::abs(at.x() - frame.side * width(child) / 2 - frame.columnEdge) < kAlignTolerance) {
                stack_[resume].anyInColumn = true;
                stack_[resume].columnBottom = std::max(stack_[resume].columnBottom, at.y() + height(child) / 2);
            }
            placeNode(child, at);
        }
    }

    QRectF boxOf(int i) {
        const QPointF& c = *position_[i];
        return {c.x() - width(i) / 2, c.y() - height(i) / 2, width(i), height(i)};
    }

    // The box around a placed node and its placed descendants. Asked only once the branch is
    // final (an anchored branch is laid out before its auto siblings), so it is computed once.
    const QRectF& branchBounds(int top) {
        // Only sheets with anchored nodes ask, so the arrays are made on the first question.
        if (boundsKnown_.empty()) {
            bounds_.resize(nodes_.size());
            boundsKnown_.assign(nodes_.size(), 0);
        }
        if (boundsKnown_[top]) return bounds_[top];
        std::vector<std::pair<int, bool>> todo{{top, false}};
        while (!todo.empty()) {
            const auto [i, childrenDone] = todo.back();
            todo.pop_back();
            if (boundsKnown_[i]) continue;
            if (!childrenDone) {
                todo.push_back({i, true});
                for (int below : tree_.children(i))
                    if (position_[below] && !boundsKnown_[below]) todo.push_back({below, false});
                continue;
            }
            QRectF bounds = boxOf(i);
            for (int below : tree_.children(i))
                if (position_[below]) bounds |= bounds_[below];
            bounds_[i] = bounds;
            boundsKnown_[i] = 1;
        }
        return bounds_[top];
    }

    // The boxes of the anchored children and their placed descendants that could come within the
    // gap of the column between `left` and `right`. Branches whose bounds stay clear of it are
    // skipped whole, so deep anchored branches are not walked again at every level. A box that
    // cannot touch any candidate never moves one, so leaving it out changes no position.
    // Written into `boxes`.
    void anchoredBranchBoxes(const Frame& frame, double left, double right, std::vector<QRectF>& boxes) {
        const auto reaches = [&](const QRectF& r) { return r.left() - kGap < right && r.right() + kGap > left; };
        boxes.clear();
        std::vector<int>& todo = walk_;
        todo.clear();
        for (int child : frame.children) {
            if (!anchored(child)) continue;
            if (!whole_ && !holdsAutomatic_[child]) placeAnchoredBranch(child);
            todo.push_back(child);
        }
        while (!todo.empty()) {
            const int i = todo.back();
            todo.pop_back();
            if (!position_[i] || !reaches(branchBounds(i))) continue;
            if (const QRectF box = boxOf(i); reaches(box)) boxes.push_back(box);
            for (int below : tree_.children(i)) todo.push_back(below);
        }
    }

    void placeAutomatic(const Frame& frame) {
        // Kept between frames: placing a child only pushes its frame, so no other frame is using them.
        std::vector<int>& autos = autos_;
        autos.clear();
        for (int child : frame.children)
            if (!anchored(child)) autos.push_back(child);
        if (autos.empty()) return;

        const QPointF parent = *position_[frame.parent];
        const double edge = frame.columnEdge;
        const int side = frame.side;
        const int columns = this->columns(frame.parent);
        const bool gridMode = columns >= 2 && autos.size() >= 2;

        // Every candidate spans from the column edge outwards, at most this far.
        double cellWidth = 0;
        for (int child : autos) cellWidth = std::max(cellWidth, width(child));
        const double reach = gridMode ? columns * cellWidth + (columns - 1) * kGap : cellWidth;
        // A pixel of slack keeps rounding in the candidates' edges from dropping a box that touches.
        anchoredBranchBoxes(frame, (side > 0 ? edge : edge - reach) - 1, (side > 0 ? edge + reach : edge) + 1, boxes_);
        OccupiedArea occupied(boxes_, active_);

        if (gridMode) {
            const std::vector<double> rows = gridRowHeights(autos, columns);
            const double gridWidth = reach;
            double gridHeight = kGap * (static_cast<double>(rows.size()) - 1);
            for (double row : rows) gridHeight += row;
            const double top = frame.anyInColumn ? frame.columnBottom + kGap : parent.y() - height(frame.parent) / 2;
            const QRectF grid =
                occupied.pushDown(QRectF(side > 0 ? edge : edge - gridWidth, top, gridWidth, gridHeight));
            double rowTop = grid.top();
            for (std::size_t k = 0; k < autos.size(); ++k) {
                const int child = autos[k];
                const std::size_t column = k % columns;
                if (column == 0 && k > 0) rowTop += rows[k / columns - 1] + kGap;
                placeNode(child, QPointF(edge + side * (column * (cellWidth + kGap) + width(child) / 2),
                                         rowTop + height(child) / 2));
            }
            return;
        }

        double y;
        if (frame.anyInColumn) {
            y = frame.columnBottom + kGap;
        } else {
            double bands = 0;
            for (int child : autos) bands += band(child);
            y = parent.y() - (bands + kGap * (static_cast<double>(autos.size()) - 1)) / 2;
        }
        for (int child : autos) {
            const double b = band(child);
            const double w = width(child);
            const double centreX = edge + side * w / 2;
            const QRectF placed = occupied.pushDown(QRectF(centreX - w / 2, y, w, b));
            y = placed.top();
            const bool gridBelow = tree_.hasVisibleChildren(child) && this->columns(child) >= 2;
            placeNode(child, QPointF(centreX, gridBelow ? y + height(child) / 2 : y + b / 2));
            occupied.add(placed);
            y += b + kGap;
        }
    }

    const SheetTree& tree_;
    NodeOrder nodes_;
    NodeSizeMeasurer& measurer_;
    std::span<const char> placeAgain_;
    bool whole_;
    NodeMeasures own_;
    NodeMeasures& m_;
    std::vector<char> holdsAutomatic_;
    std::vector<std::optional<QPointF>> position_;
    std::vector<QRectF> bounds_;
    std::vector<char> boundsKnown_;
    std::vector<Frame> stack_;
    std::vector<int> autos_;
    std::vector<int> walk_;
    std::vector<QRectF> boxes_;
    std::vector<QRectF> active_;
};

}  // namespace

NodeSizeMeasurer& defaultNodeSizeMeasurer() {
    static NodeSizeMeasurer measurer;
    return measurer;
}

struct SheetPlacement::Laid {
    Laid(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer& measurer, std::span<const QSizeF> sizes)
        : order(pointersTo(nodes)), tree(NodeOrder(order), rootId) {
        if (tree.root < 0) return;
        layout.emplace(tree, measurer, std::span<const char>{}, LayoutScope::whole, nullptr, sizes);
        layout->run();
    }
    std::vector<const MapNode*> order;
    SheetTree tree;
    // None without a root.
    std::optional<SheetLayout> layout;
};

SheetPlacement::SheetPlacement(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer& measurer,
                               std::span<const QSizeF> sizes)
    : laid_(std::make_unique<const Laid>(nodes, rootId, measurer, sizes)) {}

SheetPlacement::~SheetPlacement() = default;

LayoutResult SheetPlacement::result() const {
    return laid_->layout ? laid_->layout->shifted() : LayoutResult{{}, kEmptyCanvas};
}

std::vector<std::optional<QPointF>> SheetPlacement::centres() const {
    return laid_->layout ? laid_->layout->shiftedById() : std::vector<std::optional<QPointF>>(laid_->order.size());
}

std::vector<QSizeF> SheetPlacement::sceneSizes() const {
    return laid_->layout ? laid_->layout->sizesByRootId() : std::vector<QSizeF>();
}

NodeCentres SheetPlacement::nodeCentres() const {
    NodeCentres placed{centres(), {}};
    // By node, the first node with its parent's id (-1 for none); any node with an id has its centre.
    const std::vector<int>& parents = laid_->tree.parent;
    placed.parents.resize(placed.own.size());
    for (std::size_t i = 0; i < placed.own.size(); ++i)
        if (parents[i] >= 0) placed.parents[i] = placed.own[size_t(parents[i])];
    return placed;
}

NodeCentres nodeCentresOf(const QList<MapNode>& nodes, const QHash<QString, QPointF>& positions) {
    const qsizetype n = nodes.size();
    NodeCentres centres{std::vector<std::optional<QPointF>>(size_t(n)), std::vector<std::optional<QPointF>>(size_t(n))};
    // Siblings mostly follow one another: a run of nodes with one parent id looks it up once.
    const QString* runParentId = nullptr;
    auto parent = positions.constEnd();
    for (qsizetype i = 0; i < n; ++i) {
        const MapNode& node = nodes[i];
        if (const auto own = positions.constFind(node.id); own != positions.constEnd()) centres.own[size_t(i)] = *own;
        if (!node.parentId) continue;
        if (!runParentId || *runParentId != *node.parentId) {
            runParentId = &*node.parentId;
            parent = positions.constFind(*node.parentId);
        }
        if (parent != positions.constEnd()) centres.parents[size_t(i)] = *parent;
    }
    return centres;
}

LayoutResult computeSheetLayout(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer* measurer) {
    return SheetPlacement(nodes, rootId, measurer ? *measurer : defaultNodeSizeMeasurer()).result();
}

std::vector<std::optional<QPointF>> sheetLayoutCentres(const QList<MapNode>& nodes, const QString& rootId,
                                                       NodeSizeMeasurer& measurer) {
    return SheetPlacement(nodes, rootId, measurer).centres();
}

QHash<QString, double> subtreeBandHeights(const QList<MapNode>& nodes, const QString& rootId,
                                          NodeSizeMeasurer& measurer) {
    if (nodes.isEmpty()) return {};
    const std::vector<const MapNode*> order = pointersTo(nodes);
    const SheetTree tree(NodeOrder(order), rootId);
    return SheetLayout(tree, measurer).bandHeights();
}

struct UnpositionedLayout::Tree : SheetTree {
    using SheetTree::SheetTree;
};

struct UnpositionedLayout::Measures : NodeMeasures {};

UnpositionedLayout::UnpositionedLayout(std::span<const MapNode* const> nodes, QString rootId)
    : nodes_(nodes), rootId_(std::move(rootId)) {}

UnpositionedLayout::~UnpositionedLayout() = default;

std::vector<std::optional<QPointF>> UnpositionedLayout::offsets(std::span<const char> placeAgain,
                                                                NodeSizeMeasurer& measurer) const {
    const auto none = [&] { return std::vector<std::optional<QPointF>>(nodes_.size()); };
    if (kinds_.size() != nodes_.size()) {
        kinds_.resize(nodes_.size());
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            kinds_[i] = nodes_[i]->id == rootId_     ? Kind::root
                        : storedPosition(*nodes_[i]) ? Kind::stored
                                                     : Kind::unplaced;
    }
    const auto needsPosition = [&](std::size_t i) {
        return kinds_[i] != Kind::root && ((!placeAgain.empty() && placeAgain[i]) || kinds_[i] == Kind::unplaced);
    };
    bool any = false;
    for (std::size_t i = 0; i < nodes_.size() && !any; ++i) any = needsPosition(i);
    if (!any) return none();

    if (!tree_) tree_ = std::make_unique<const Tree>(NodeOrder(nodes_), rootId_);
    const SheetTree& tree = *tree_;
    if (tree.root < 0 || tree.nodes[tree.root].id != rootId_) return none();
    // A sheet whose ids repeat is laid out whole: its offsets go by id, so a node outside the laid-out
    // branches could give one.
    if (!measures_ || measuredWith_ != &measurer) {
        measures_ = std::make_unique<Measures>();
        measuredWith_ = &measurer;
    }
    SheetLayout layout(tree, measurer, placeAgain, tree.idsRepeat ? LayoutScope::whole : LayoutScope::automaticBranches,
                       measures_.get());
    layout.run();
    std::vector<std::optional<QPointF>> offsets = layout.offsetsFromRoot();
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!needsPosition(i) || tree.floatingAbove[i]) offsets[i].reset();
    return offsets;
}

std::vector<std::optional<QPointF>> unpositionedOffsets(std::span<const MapNode* const> nodes,
                                                        std::span<const char> placeAgain, const QString& rootId,
                                                        NodeSizeMeasurer& measurer) {
    return UnpositionedLayout(nodes, rootId).offsets(placeAgain, measurer);
}

QList<MapNode> layoutUnpositionedSheetNodes(const QList<MapNode>& sheetNodes, const QString& rootId,
                                            NodeSizeMeasurer& measurer) {
    QList<MapNode> copies;
    const std::vector<const MapNode*> order = pointersTo(sheetNodes);
    const std::vector<std::optional<QPointF>> offsets = unpositionedOffsets(order, {}, rootId, measurer);
    for (std::size_t i = 0; i < offsets.size(); ++i)
        if (offsets[i]) copies.append(withPosition(*order[i], *offsets[i]));
    return copies;
}

MapDocument autoPositionMapDocument(MapDocument document, NodeSizeMeasurer& measurer) {
    // Read through const views: lists the caller still shares are copied only once a position is set.
    const QList<MapNode>& nodes = document.nodes;
    QHash<QString, std::vector<int>> indicesBySheet;
    for (int i = 0; i < static_cast<int>(nodes.size()); ++i) indicesBySheet[nodes[i].sheetId].push_back(i);

    // Every sheet is laid out from the nodes where they are, before any position is set.
    std::vector<std::pair<int, QPointF>> placed;
    for (const MapSheet& sheet : std::as_const(document.sheets)) {
        const auto indices = indicesBySheet.constFind(sheet.id);
        if (indices == indicesBySheet.constEnd()) continue;
        std::vector<const MapNode*> order;
        order.reserve(indices->size());
        for (int i : *indices) order.push_back(&nodes[i]);
        const std::vector<std::optional<QPointF>> offsets = unpositionedOffsets(order, {}, sheet.rootNodeId, measurer);
        for (std::size_t local = 0; local < offsets.size(); ++local)
            if (offsets[local]) placed.emplace_back((*indices)[local], *offsets[local]);
    }
    for (const auto& [index, at] : placed) {
        MapNode& node = document.nodes[index];
        node.positionX = at.x();
        node.positionY = at.y();
    }
    return document;
}

}  // namespace tarnwell
