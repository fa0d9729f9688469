#include "app/editor/relayout.h"

#include "app/editor/layout_engine.h"

#include <QPointF>
#include <QSet>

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

// Where the layout put the nearest placed ancestor, less where it was: the walk goes up through
// moved ancestors only, since an unmoved one did not move.
std::optional<QPointF> ancestorShift(const MapNode& node, const QHash<QString, const MapNode*>& byId,
                                     const QSet<QString>& moved, const QHash<QString, MapNode>& placed) {
    std::optional<QString> parentId = node.parentId;
    // Bounded by the node count, so a parent cycle cannot hold the walk.
    for (qsizetype steps = 0; parentId && steps < byId.size(); ++steps) {
        const MapNode* ancestor = byId.value(*parentId);
        if (!ancestor) return std::nullopt;
        if (const auto at = placed.constFind(ancestor->id); at != placed.constEnd()) {
            const auto before = storedPosition(*ancestor);
            const auto after = storedPosition(*at);
            if (!before || !after) return std::nullopt;
            return *after - *before;
        }
        if (!moved.contains(ancestor->id)) return std::nullopt;
        parentId = ancestor->parentId;
    }
    return std::nullopt;
}

}  // namespace

QHash<QString, MapNode> relayoutMovedNodes(const QList<MapNode>& nodes, const QStringList& movedIds,
                                           const QString& rootId, NodeSizeMeasurer& measurer) {
    QHash<QString, const MapNode*> byId;
    byId.reserve(nodes.size());
    for (const MapNode& node : nodes)
        if (!byId.contains(node.id)) byId.insert(node.id, &node);
    const QSet<QString> moved(movedIds.begin(), movedIds.end());

    // Re-placed siblings stack in list order, so sorting by the old y keeps their vertical order.
    std::vector<qsizetype> order(static_cast<std::size_t>(nodes.size()));
    for (qsizetype i = 0; i < nodes.size(); ++i) order[static_cast<std::size_t>(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&nodes](qsizetype a, qsizetype b) {
        const auto ya = sortY(nodes[a]);
        const auto yb = sortY(nodes[b]);
        if (ya && yb) return *ya < *yb;
        return ya.has_value() && !yb.has_value();
    });
    QList<MapNode> working;
    working.reserve(nodes.size());
    MapNodeChanges cleared;
    cleared.clearPosition = true;
    for (qsizetype i : order) {
        const MapNode& node = nodes[i];
        working.append(moved.contains(node.id) && node.id != rootId ? node.copyWith(cleared) : node);
    }

    QHash<QString, MapNode> placed;
    for (MapNode& copy : layoutUnpositionedSheetNodes(working, rootId, measurer))
        placed.insert(copy.id, std::move(copy));

    QHash<QString, MapNode> result;
    for (const QString& id : movedIds) {
        const MapNode* node = byId.value(id);
        if (!node || id == rootId || result.contains(id)) continue;
        if (const auto at = placed.constFind(id); at != placed.constEnd()) {
            result.insert(id, *at);
            continue;
        }
        const auto shift = ancestorShift(*node, byId, moved, placed);
        const auto own = storedPosition(*node);
        if (!shift || !own) {
            result.insert(id, *node);
            continue;
        }
        MapNodeChanges shifted;
        shifted.positionX = own->x() + shift->x();
        shifted.positionY = own->y() + shift->y();
        result.insert(id, node->copyWith(shifted));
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
