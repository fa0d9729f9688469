#pragma once
// The automatic layout of a sheet: node centres on an unbounded canvas, computed from the nodes
// alone. First-level children go right or left of the root by their side, deeper nodes follow
// their parent's side, siblings stack in bands as high as their shown branches, nodes with a stored
// position keep it, and the many leaf children of an analysed node are packed in a grid.
// Pure and synchronous; linear in the number of nodes for maps without stored positions.

#include "app/model/map_document.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tarnwell {

class NodeSizeMeasurer;

struct LayoutResult {
    // Node id → centre of its box; a node without an entry is not drawn.
    QHash<QString, QPointF> positions;
    QSizeF canvasSize;
};

// Lays out the nodes of one sheet (in their stored order) around the root with the given id, or the
// first node when no node has it. Without a measurer, the process-wide default one measures.
// Nodes on a parent cycle, and the branches hanging from them, get no position.
LayoutResult computeSheetLayout(const QList<MapNode>& nodes, const QString& rootId,
                                NodeSizeMeasurer* measurer = nullptr);

// By node, the centre computeSheetLayout gives its id; none where the id is not drawn. For those
// who walk the sheet by index rather than look its nodes up by id.
std::vector<std::optional<QPointF>> sheetLayoutCentres(const QList<MapNode>& nodes, const QString& rootId,
                                                       NodeSizeMeasurer& measurer);

// Each node's centre and the centre of its parent's id, by node index; none where a node is not
// placed or has no placed parent.
struct NodeCentres {
    std::vector<std::optional<QPointF>> own;
    std::vector<std::optional<QPointF>> parents;
};
// The centres of these nodes at these positions, looked up by id.
NodeCentres nodeCentresOf(const QList<MapNode>& nodes, const QHash<QString, QPointF>& positions);

// One layout of a sheet, read as computeSheetLayout's result and by node as sheetLayoutCentres
// reads it. The result's table of a large sheet costs a good part of the layout, so the reads are
// separate. The nodes and the measurer must outlive it. `sizes`, when given, are the nodes' sizes
// as the measurer's measureAhead gives them, so the layout measures none of them again.
class SheetPlacement {
public:
    SheetPlacement(const QList<MapNode>& nodes, const QString& rootId, NodeSizeMeasurer& measurer,
                   std::span<const QSizeF> sizes = {});
    ~SheetPlacement();
    SheetPlacement(const SheetPlacement&) = delete;
    SheetPlacement& operator=(const SheetPlacement&) = delete;

    LayoutResult result() const;
    std::vector<std::optional<QPointF>> centres() const;
    // The centres nodeCentresOf finds in the result's positions, read by node without looking any
    // id up.
    NodeCentres nodeCentres() const;
    // By node, the size of its box as measured with whether it has the root's id, as sheetSceneOf
    // measures it; empty without nodes.
    std::vector<QSizeF> sceneSizes() const;

private:
    struct Laid;
    std::unique_ptr<const Laid> laid_;
};

// Node id → the height of the band that the node's branch claims in its parent's column, as the
// layout computes it: a collapsed node claims its own height, an analysed node's grid counts by rows.
QHash<QString, double> subtreeBandHeights(const QList<MapNode>& nodes, const QString& rootId,
                                          NodeSizeMeasurer& measurer);

// Copies of the sheet's nodes that lack a stored position, now carrying the one the layout gives
// them (relative to the root); nodes below a floating node and nodes the layout leaves out are
// skipped. Laid out as unpositionedOffsets does; empty, without laying out, when every node has a
// position.
QList<MapNode> layoutUnpositionedSheetNodes(const QList<MapNode>& sheetNodes, const QString& rootId,
                                            NodeSizeMeasurer& measurer);

// The offsets from the root that the layout gives the sheet's nodes (in this order) that lack a
// stored position, and those marked in `placeAgain` (by index; empty marks none) as if they lacked
// one; by index, none for the root, for nodes below a floating node and for nodes the layout leaves
// out. Only the branches that hold such nodes are laid out (the positions are those of the whole
// layout), so a change to a few branches of a stored sheet measures those branches, not the sheet.
// All none, without laying out, when no node needs a position.
std::vector<std::optional<QPointF>> unpositionedOffsets(std::span<const MapNode* const> nodes,
                                                        std::span<const char> placeAgain, const QString& rootId,
                                                        NodeSizeMeasurer& measurer);

// The sheet read once (its ids, parent links and branches), for unpositionedOffsets with several
// sets of nodes to place again: each set gets the offsets unpositionedOffsets gives it. The nodes
// must outlive it. What one set measures (sizes, bands) is kept for the next set given the same
// measurer, whose sizes must not change while it lives.
class UnpositionedLayout {
public:
    UnpositionedLayout(std::span<const MapNode* const> nodes, QString rootId);
    ~UnpositionedLayout();
    UnpositionedLayout(const UnpositionedLayout&) = delete;
    UnpositionedLayout& operator=(const UnpositionedLayout&) = delete;

    std::vector<std::optional<QPointF>> offsets(std::span<const char> placeAgain, NodeSizeMeasurer& measurer) const;

private:
    struct Tree;
    struct Measures;
    std::span<const MapNode* const> nodes_;
    QString rootId_;
    // Per node, read once: whether it has the root's id, else whether it has a stored position.
    enum class Kind : char { root, stored, unplaced };
    mutable std::vector<Kind> kinds_;
    // Read on the first set that needs a position.
    mutable std::unique_ptr<const Tree> tree_;
    mutable std::unique_ptr<Measures> measures_;
    mutable const NodeSizeMeasurer* measuredWith_ = nullptr;
};

// The document with every sheet's unpositioned nodes positioned. When no node needed a position,
// the result shares every list with the document; a document handed over is positioned in place.
MapDocument autoPositionMapDocument(MapDocument document, NodeSizeMeasurer& measurer);

// The measurer used when the layout is given none: default font, no AI ids, no reported sizes.
NodeSizeMeasurer& defaultNodeSizeMeasurer();
// The given measurer, or the default one when none is given.
inline NodeSizeMeasurer& measurerOrDefault(const std::shared_ptr<NodeSizeMeasurer>& measurer) {
    return measurer ? *measurer : defaultNodeSizeMeasurer();
}

}  // namespace tarnwell
