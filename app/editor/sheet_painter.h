#pragma once
// Paints a whole laid-out sheet on one QPainter under the view matrix: links under the cards, then
// the cards. Only what lies in the area being repainted is drawn, so a frame zoomed in on a corner
// of a large sheet costs what the corner costs.

#include "app/editor/node_card_painter.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/scene_grid.h"
#include "app/model/map_document.h"

#include <QHash>
#include <QList>
#include <QRectF>
#include <QSet>
#include <QTransform>

#include <functional>
#include <memory>
#include <optional>

class QPainter;

namespace tarnwell {

struct TreeLinks;

// The box layouts of a sheet's nodes, computed when first painted and kept until the document or
// the measurer changes. Each new layout is announced, which is how painted sizes flow back.
class NodeBoxCache {
public:
    using LaidOut = std::function<void(const MapNode& node, bool isRoot, QSizeF size)>;

    explicit NodeBoxCache(std::shared_ptr<NodeSizeMeasurer> measurer = nullptr);

    const NodeBoxLayout& box(const MapNode& node, bool isRoot);
    void reset(std::shared_ptr<NodeSizeMeasurer> measurer);
    void setLaidOut(LaidOut callback) { laidOut_ = std::move(callback); }
    qsizetype size() const { return boxes_.size(); }

private:
    std::shared_ptr<NodeSizeMeasurer> measurer_;
    QHash<QString, NodeBoxLayout> boxes_;
    LaidOut laidOut_;
};

// One drawn node: its index in the sheet's node list and its box in the scene at its layout centre.
struct SceneNode {
    int index = 0;
    QRectF rect;
};

// What one frame shows. The pointers stay owned by the caller for the frame.
struct SheetFrame {
    const QList<MapNode>* nodes = nullptr;
    const QList<MapEdge>* relations = nullptr;
    // Boxes at the layout centres, in node order.
    const QList<SceneNode>* scene = nullptr;
    // Node id → the centre shown (layout centre with drag offsets).
    const QHash<QString, QPointF>* positions = nullptr;
    // Nodes drawn away from their layout centre, by this offset.
    const QSet<QString>* offsetIds = nullptr;
    QPointF offset;
    QString rootId;
    const QHash<QString, QColor>* branchColours = nullptr;
    // Scene indices by area, and node indices of tree links by area; without them every item is
    // looked at.
    const SceneGrid* nodeGrid = nullptr;
    const SceneGrid* linkGrid = nullptr;
    const TreeLinks* treeLinks = nullptr;
    std::optional<QString> selectedId;
    std::optional<QString> dropTargetId;
    const QSet<QString>* highlightedIds = nullptr;
    // Nodes whose stale analysis mark is shown.
    const QSet<QString>* staleIds = nullptr;
    const QSet<QString>* searchHitIds = nullptr;
    std::optional<QString> currentHitId;
    CanvasPalette palette;
};

// Paints the frame under `view`; `dirty` is the viewport area to repaint.
void paintSheet(QPainter& painter, const SheetFrame& frame, NodeBoxCache& boxes, const QTransform& view,
                const QRectF& dirty);

// The first drawn node whose box contains the scene point, topmost (last drawn) first.
std::optional<int> nodeAtScenePoint(const SheetFrame& frame, QPointF point);
// The top-most node whose analysis mark badge holds the point; badges reach outside their cards.
std::optional<int> markBadgeAtScenePoint(const SheetFrame& frame, QPointF point);

}  // namespace tarnwell
