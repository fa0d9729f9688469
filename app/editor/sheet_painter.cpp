/*
 * Draws a laid-out sheet through the view matrix and finds which card or badge lies under a scene
 * point. Painting maps the dirty area back into scene coordinates, takes candidates from the grids
 * when they are given, and draws links, then resting cards, then offset ones. The hit tests walk
 * that card order backwards, so what they find is what is seen on top. Box layouts come from the
 * cache, which measures a node when its box is first asked for.
 */
#include "app/editor/sheet_painter.h"

#include "app/editor/analysis_mark_frame.h"
#include "app/editor/analysis_marks.h"
#include "app/editor/layout_engine.h"
#include "app/editor/map_links_painter.h"
#include "app/editor/canvas_viewport.h"

#include <QPainter>

#include <algorithm>
#include <iterator>

namespace tarnwell {

NodeBoxCache::NodeBoxCache(std::shared_ptr<NodeSizeMeasurer> measurer) : measurer_(std::move(measurer)) {}

// The key is the id alone, so a node whose text or root state changed keeps its old layout until
// reset. The returned reference points into the hash: use it before asking for another box, since
// an insertion may move the entries.
const NodeBoxLayout& NodeBoxCache::box(const MapNode& node, bool isRoot) {
    auto at = boxes_.find(node.id);
    if (at != boxes_.end()) return *at;
    const NodeSizeMeasurer& measurer = measurer_ ? *measurer_ : defaultNodeSizeMeasurer();
    at = boxes_.insert(node.id, measurer.layoutBox(node, isRoot));
    // The entry is read again after this call, so the callback must not reset the cache or ask it
    // for other boxes.
    if (laidOut_) laidOut_(node, isRoot, at->size);
    return *at;
}

// A null measurer is allowed and makes the next box use the default one. The callback stays set,
// so every node laid out again is announced again.
void NodeBoxCache::reset(std::shared_ptr<NodeSizeMeasurer> measurer) {
    measurer_ = std::move(measurer);
    boxes_.clear();
}

namespace {

bool isOffset(const SheetFrame& frame, const MapNode& node) {
    return frame.offsetIds && frame.offsetIds->contains(node.id);
}

QRectF shownRect(const SheetFrame& frame, const MapNode& node, const SceneNode& scene) {
    return isOffset(frame, node) ? scene.rect.translated(frame.offset) : scene.rect;
}

// The first scene node from the top that the test accepts: offset cards lie above the others, and
// a later card above an earlier one.
template <class Test>
std::optional<int> topmostSceneNode(const SheetFrame& frame, const Test& test) {
    // Without offset ids the first round matches nothing and the second looks at every card.
    for (const bool offset : {true, false})
        for (auto it = frame.scene->crbegin(); it != frame.scene->crend(); ++it) {
            const MapNode& node = (*frame.nodes)[it->index];
            // Gives the index in the node list, not the position in the scene list.
            if (isOffset(frame, node) == offset && test(node, shownRect(frame, node, *it))) return it->index;
        }
    return std::nullopt;
}

}  // namespace

void paintSheet(QPainter& painter, const SheetFrame& frame, NodeBoxCache& boxes, const QTransform& view,
                const QRectF& dirty) {
    const double scale = viewScale(view);
    // With a view that only scales by 2, a dirty area of 200 by 100 becomes 100 by 50 in the
    // scene.
    const QRectF area = view.inverted().mapRect(dirty);
    painter.save();
    // Combined with the painter's own transform, not put in its place.
    painter.setTransform(view, true);

    MapLinksPainter links{*frame.nodes,
                          frame.relations ? *frame.relations : QList<MapEdge>{},
                          *frame.positions,
                          frame.selectedId,
                          frame.palette.outline,
                          frame.palette.onSurfaceVariant,
                          frame.branchColours ? *frame.branchColours : QHash<QString, QColor>{},
                          area,
                          scale,
                          std::nullopt,
                          frame.treeLinks};
    // Drag offsets move links away from their filed boxes, so a dragged frame looks at every link.
    if (frame.linkGrid && !frame.offsetIds) links.linkNodeIndices = frame.linkGrid->itemsIn(area);
    links.paint(painter, QSizeF());

    // A card just outside the area can still draw into it with what reaches over its edge.
    const QRectF reach = area.adjusted(-kCardOverhang, -kCardOverhang, kCardOverhang, kCardOverhang);
    const auto contains = [](const QSet<QString>* set, const QString& id) { return set && set->contains(id); };
    const auto paintCard = [&](const SceneNode& scene) {
        const MapNode& node = (*frame.nodes)[scene.index];
        const QRectF rect = shownRect(frame, node, scene);
        // Leaving before the box is asked for keeps cards out of reach unmeasured and unannounced.
        if (!rect.intersects(reach)) return;
        NodeCardFlags flags;
        flags.isRoot = node.id == frame.rootId;
        flags.selected = frame.selectedId == node.id;
        flags.dropTarget = frame.dropTargetId == node.id;
        flags.highlighted = contains(frame.highlightedIds, node.id);
        // Hits are marked only while one of them is the current hit.
        flags.searchHit = contains(frame.searchHitIds, node.id) && frame.currentHitId.has_value();
        flags.currentSearchHit = frame.currentHitId == node.id;
        const std::optional<AnalysisMarkKind> mark = firstAnalysisMarkKind(node, contains(frame.staleIds, node.id));
        flags.stale = mark == AnalysisMarkKind::stale;
        if (frame.branchColours) {
            const auto branch = frame.branchColours->constFind(node.id);
            if (branch != frame.branchColours->constEnd()) flags.branchColour = *branch;
        }
        paintNodeCard(painter, node, boxes.box(node, flags.isRoot), rect, flags, frame.palette, scale);
        if (mark) paintAnalysisMarkFrame(painter, rect, *mark, frame.palette, scale);
    };
    QList<int> indices;
    if (frame.nodeGrid) {
        indices = frame.nodeGrid->itemsIn(reach);
        // With an offset of 300, a card filed at x 100 shows at x 400, so a reach around 400 must
        // also be looked up around 100.
        if (frame.offsetIds) {
            // Offset cards are filed at their layout boxes: look where they come from, too.
            const QList<int> moved = frame.nodeGrid->itemsIn(reach.translated(-frame.offset));
            // The union needs both lists in ascending order. It keeps that order, which is the
            // stacking order, and drops an index found in both, so no card is painted twice.
            QList<int> merged;
            std::set_union(indices.begin(), indices.end(), moved.begin(), moved.end(), std::back_inserter(merged));
            indices = std::move(merged);
        }
    } else {
        for (int i = 0; i < frame.scene->size(); ++i) indices.append(i);
    }
    // Dragged cards come last: the branch in the hand stays above the node it is dropped on.
    for (const bool offsetPass : {false, true})
        for (const int index : indices) {
            const SceneNode& scene = (*frame.scene)[index];
            if (isOffset(frame, (*frame.nodes)[scene.index]) == offsetPass) paintCard(scene);
        }
    painter.restore();
}

// A badge place on a card without a mark does not count, so the search goes on to the cards below
// it.
std::optional<int> markBadgeAtScenePoint(const SheetFrame& frame, QPointF point) {
    return topmostSceneNode(frame, [&](const MapNode& node, const QRectF& rect) {
        if (!analysisMarkBadgeRect(rect).contains(point)) return false;
        const bool staleShown = frame.staleIds && frame.staleIds->contains(node.id);
        return firstAnalysisMarkKind(node, staleShown).has_value();
    });
}

std::optional<int> nodeAtScenePoint(const SheetFrame& frame, QPointF point) {
    return topmostSceneNode(frame, [&](const MapNode&, const QRectF& rect) { return rect.contains(point); });
}

}  // namespace tarnwell
