#include "app/editor/relayout.h"

#include "app/editor/layout_engine.h"

#include <QPointF>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tarnwell {

namespace {

constexpr double kSideGap = 18;
constexpr double kDefaultHeight = 44;

// A broken (non-finite) stored y sorts with the unpositioned nodes, so the order stays strict.
std::optional<double> sortY(const MapNode& node) {
    if (!node.positionY || !std::isfinite(*node.positionY)) return std::nullopt;
    return node.positionY;
}

std::optional<QPointF> storedPosition(const MapNode& node) {
    if (!node.positionX || !node.positionY) return std::nullopt;
    return QPointF(*node.positionX, *node.positionY);
}

// Id → the index of the first node with it, and that index for each node.
class FirstById {
public:
    explicit FirstById(const QList<MapNode>& nodes) : firstOf_(static_cast<std::size_t>(nodes.size())) {
        index_.reserve(nodes.size());
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            int& first = index_[QStringView(nodes[i].id)];
            if (first == 0) first = static_cast<int>(i) + 1;
            firstOf_[static_cast<std::size_t>(i)] = first - 1;
        }
    }
    int find(QStringView id) const { return index_.value(id) - 1; }
    int firstOf(int i) const { return firstOf_[static_cast<std::size_t>(i)]; }
    qsizetype count() const { return index_.size(); }

private:
    QHash<QStringView, int> index_;
    std::vector<int> firstOf_;
};

}  // namespace

// The nodes, their ids, and the layout order: re-placed siblings stack in list order, so sorting
// by the old y keeps their vertical order.
struct MovedNodesLayout::Sheet {
    Sheet(QList<MapNode> list, QString root)
        : nodes(std::move(list)),
          rootId(std::move(root)),
          byId(nodes),
          order(nodes.size()),
          working(nodes.size()),
          layout(working, rootId) {
        const int n = static_cast<int>(nodes.size());
        // The keys side by side, so the sort does not visit the nodes.
        std::vector<std::optional<double>> keys(n);
        for (int i = 0; i < n; ++i) keys[i] = sortY(nodes[i]);
        for (int i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) {
            const auto& ya = keys[a];
            const auto& yb = keys[b];
            if (ya && yb) return *ya < *yb;
            return ya.has_value() && !yb.has_value();
        });
        for (int k = 0; k < n; ++k) working[k] = &nodes[order[k]];
    }

    const QList<MapNode> nodes;
    const QString rootId;
    const FirstById byId;
    std::vector<int> order;
    std::vector<const MapNode*> working;
    const UnpositionedLayout layout;
};

MovedNodesLayout::MovedNodesLayout(QList<MapNode> nodes, QString rootId)
    : sheet_(std::make_unique<const Sheet>(std::move(nodes), std::move(rootId))) {}

MovedNodesLayout::~MovedNodesLayout() = default;

QHash<QString, MapNode> relayoutMovedNodes(const QList<MapNode>& nodes, const QStringList& movedIds,
                                           const QString& rootId, NodeSizeMeasurer& measurer) {
    return MovedNodesLayout(nodes, rootId).relayout(movedIds, measurer);
}

QHash<QString, MapNode> MovedNodesLayout::relayout(const QStringList& movedIds, NodeSizeMeasurer& measurer) const {
    const std::vector<MovedPlacement> placed = placements(movedIds, measurer);
    QHash<QString, MapNode> result;
    result.reserve(movedIds.size());
    for (qsizetype m = 0; m < movedIds.size(); ++m) {
        const MovedPlacement& at = placed[static_cast<std::size_t>(m)];
        if (!at.node) continue;
        MapNode& copy = *result.emplace(movedIds[m], *at.node);
        if (at.laidOut) copy.positionManual = false;
        copy.positionX = at.positionX;
        copy.positionY = at.positionY;
    }
    return result;
}

std::vector<MovedPlacement> MovedNodesLayout::placements(const QStringList& movedIds,
                                                         NodeSizeMeasurer& measurer) const {
    const QList<MapNode>& nodes = sheet_->nodes;
    const QString& rootId = sheet_->rootId;
    const FirstById& byId = sheet_->byId;
    const std::vector<int>& order = sheet_->order;
    const std::vector<const MapNode*>& working = sheet_->working;
    const int n = static_cast<int>(nodes.size());
    // By the first node with an id: whether the id is moved, and which node in layout order got the
    // position the layout gave the id.
    std::vector<char> movedId(n, 0);
    for (const QString& id : movedIds)
        if (const int i = byId.find(id); i >= 0) movedId[i] = 1;

    // The moved nodes are placed as if they had no stored position; no node is copied for it. The
    // nodes with the root's id are known by their first index, so no id is compared.
    const int root = byId.find(rootId);
    std::vector<char> placeAgain(n, 0);
    for (int k = 0; k < n; ++k) {
        const int first = byId.firstOf(order[k]);
        placeAgain[k] = movedId[first] && first != root;
    }
    const std::vector<std::optional<QPointF>> offsets = sheet_->layout.offsets(placeAgain, measurer);
    std::vector<int> placedAt(n, -1);
    for (int k = 0; k < n; ++k)
        if (offsets[k]) placedAt[byId.firstOf(order[k])] = k;

    // Where the layout put the nearest placed ancestor, less where it was: the walk goes up through
    // moved ancestors only, since an unmoved one did not move.
    const auto ancestorShift = [&](const MapNode& node) -> std::optional<QPointF> {
        std::optional<QString> parentId = node.parentId;
        // Bounded by the node count, so a parent cycle cannot hold the walk.
        for (qsizetype steps = 0; parentId && steps < byId.count(); ++steps) {
            const int ancestor = byId.find(*parentId);
            if (ancestor < 0) return std::nullopt;
            if (const int k = placedAt[ancestor]; k >= 0) {
                const auto before = storedPosition(nodes[ancestor]);
                if (!before) return std::nullopt;
                return *offsets[k] - *before;
            }
            if (!movedId[ancestor]) return std::nullopt;
            parentId = nodes[ancestor].parentId;
        }
        return std::nullopt;
    };

    std::vector<MovedPlacement> result(static_cast<std::size_t>(movedIds.size()));
    // An id named again gets what it got the first time, and no second copy.
    std::vector<char> given(n, 0);
    for (qsizetype m = 0; m < movedIds.size(); ++m) {
        const int i = byId.find(movedIds[m]);
        if (i < 0 || i == root || given[i]) continue;
        given[i] = 1;
        MovedPlacement& at = result[static_cast<std::size_t>(m)];
        const MapNode& node = nodes[i];
        if (const int k = placedAt[i]; k >= 0) {
            // As placing it again leaves the node in layout order that the layout placed.
            at = {working[k], true, offsets[k]->x(), offsets[k]->y()};
            continue;
        }
        const auto shift = ancestorShift(node);
        const auto own = storedPosition(node);
        if (!shift || !own) {
            at = {&node, false, node.positionX, node.positionY};
            continue;
        }
        at = {&node, false, own->x() + shift->x(), own->y() + shift->y()};
    }
    return result;
}

QList<MapNode> balanceRootSides(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer& measurer) {
    std::vector<qsizetype> firstLevel;
    for (qsizetype i = 0; i < nodes.size(); ++i)
        if (nodes[i].parentId == rootId && nodes[i].nodeType != NodeType::floating) firstLevel.push_back(i);
    if (firstLevel.size() < 2) return nodes;

    const QHash<QString, double> bands = subtreeBandHeights(nodes, rootId, measurer);
    std::vector<double> weight;
    std::vector<PositionSide> side;
    for (qsizetype i : firstLevel) {
        weight.push_back(bands.value(nodes[i].id, kDefaultHeight) + kSideGap);
        side.push_back(nodes[i].positionSide);
    }

    const auto other = [](PositionSide s) {
        return s == PositionSide::topOrLeft ? PositionSide::bottomOrRight : PositionSide::topOrLeft;
    };
    // Each move takes a branch lighter than the difference to the lighter side, so the difference
    // strictly shrinks and the loop ends.
    for (;;) {
        double right = 0;
        double left = 0;
        for (std::size_t k = 0; k < side.size(); ++k) (side[k] == PositionSide::topOrLeft ? left : right) += weight[k];
        const double difference = std::abs(right - left);
        const PositionSide heavier = right > left ? PositionSide::bottomOrRight : PositionSide::topOrLeft;
        std::optional<std::size_t> lightest;
        for (std::size_t k = 0; k < side.size(); ++k) {
            if (side[k] != heavier || nodes[firstLevel[k]].positionManual || !(weight[k] < difference)) continue;
            if (!lightest || weight[k] < weight[*lightest]) lightest = k;
        }
        if (!lightest) break;
        side[*lightest] = other(side[*lightest]);
    }

    QList<MapNode> balanced;
    for (std::size_t k = 0; k < side.size(); ++k) {
        const MapNode& child = nodes[firstLevel[k]];
        if (side[k] == child.positionSide) continue;
        if (balanced.isEmpty()) balanced = nodes;
        MapNodeChanges changes;
        changes.positionSide = side[k];
        balanced[firstLevel[k]] = child.copyWith(changes);
    }
    return balanced.isEmpty() ? nodes : balanced;
}

}  // namespace tarnwell
