#pragma once
// Draws, under the node boxes, the tree links from parents to children and the relations between
// nodes with their arrow heads.

#include "app/editor/layout_engine.h"
#include "app/model/map_document.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace tarnwell {

// A sheet's tree links by node index, looked up once for a layout: a frame of a sheet of many nodes
// would otherwise hash two ids for each of its links. They stand for the nodes, centres and colours
// they were made from only while a painter's own are shared with those.
struct TreeLinks {
    struct Link {
        QPointF from, to;
        QColor colour;
        // Without one the painter's tree link colour.
        bool hasColour = false;
        // The node has a parent, and both have centres.
        bool placed = false;
    };
    QList<MapNode> nodes;
    QHash<QString, QPointF> positions;
    QHash<QString, QColor> branchColours;
    std::vector<Link> links;
};
// The links of these nodes at these centres (read from these positions), their colours by id.
std::shared_ptr<const TreeLinks> treeLinksOf(const QList<MapNode>& nodes, const QHash<QString, QPointF>& positions,
                                             const QHash<QString, QColor>& branchColours, const NodeCentres& centres);

struct MapLinksPainter {
    QList<MapNode> nodes;
    QList<MapEdge> relations;
    // Node centres as laid out, with any drag offsets applied.
    QHash<QString, QPointF> positions;
    // Read only to decide repainting.
    std::optional<QString> selectedNodeId;
    QColor treeLinkColour;
    QColor relationColour;
    // Node id → colour of the link that ends at that node.
    QHash<QString, QColor> branchColours;
    // The scene area being repainted: links wholly outside it are skipped.
    std::optional<QRectF> visibleArea;
    // The view's scale: links a few pixels long on screen are drawn straight.
    double screenScale = 1;
    // Indices into nodes of the tree links that may meet visibleArea; every node's when none.
    std::optional<QList<int>> linkNodeIndices;
    // Made for the layout shown; those of other inputs are looked up again.
    const TreeLinks* treeLinks = nullptr;

    void paint(QPainter& painter, QSizeF size) const;
    bool shouldRepaint(const MapLinksPainter& previous) const;
};

// The box outside which a link between a and b paints nothing.
QRectF linkReach(QPointF a, QPointF b);

// How a relation and its heads are drawn. A head may switch the paint to filling, and the change
// carries over to the heads drawn after it with the same paint.
struct LinkPaint {
    QColor colour;
    double width = 1.5;
    bool fill = false;
};

// Draws the head of `type` at `tip` for a line coming from `from`.
void paintArrowHead(QPainter& painter, ArrowType type, QPointF tip, QPointF from, LinkPaint& paint);

}  // namespace tarnwell
