#pragma once
// The small style records of the map model: the look of nodes, boundaries and named styles, of the
// line to a node's parent, of relations and of clouds. Records are immutable values: code makes
// changed copies and never compares them by value (compare their JSON texts instead).

#include "app/model/model_enums.h"

#include <QString>

#include <optional>

namespace tarnwell {

// Colours are texts kept exactly as given; see colour.h for how they are read.

struct NodeStyleChanges;

struct NodeStyle {
    NodeShape shape = NodeShape::fork;
    std::optional<QString> color{};
    std::optional<QString> backgroundColor{};
    std::optional<QString> borderColor{};
    DashPattern borderDash = DashPattern::solid;
    std::optional<double> borderWidth{};
    bool borderWidthLikeEdge = false;
    bool borderColorLikeEdge = false;
    bool borderDashLikeEdge = false;
    std::optional<QString> fontFamily{};
    std::optional<double> fontSize{};
    bool bold = false;
    bool italic = false;
    bool strikethrough = false;
    bool underline = false;
    TextAlign textAlign = TextAlign::left;
    std::optional<double> maxWidth{};
    std::optional<double> minWidth{};
    bool uniformShape = false;
    std::optional<double> vgapQuantity{};
    std::optional<double> horizontalMargin{};
    std::optional<double> verticalMargin{};
    std::optional<double> iconSize{};

    // A copy with every given field replaced; a field left empty keeps its value, so no field can be
    // cleared this way. The LikeEdge flags, uniformShape, vgapQuantity, margins and iconSize are kept.
    NodeStyle copyWith(const NodeStyleChanges& changes) const;

    // This style with every field of `over` that differs from the default put on top; flags are only
    // ever switched on, and the fields copyWith keeps stay this style's.
    NodeStyle overlay(const NodeStyle& over) const;
};

struct NodeStyleChanges {
    std::optional<NodeShape> shape{};
    std::optional<QString> color{};
    std::optional<QString> backgroundColor{};
    std::optional<QString> borderColor{};
    std::optional<DashPattern> borderDash{};
    std::optional<double> borderWidth{};
    std::optional<QString> fontFamily{};
    std::optional<double> fontSize{};
    std::optional<bool> bold{};
    std::optional<bool> italic{};
    std::optional<bool> strikethrough{};
    std::optional<bool> underline{};
    std::optional<TextAlign> textAlign{};
    std::optional<double> maxWidth{};
    std::optional<double> minWidth{};
};

// The line from a node to its parent; the editor's default line is bezier, solid, no colour, no width.
struct NodeEdgeStyle {
    EdgeStyleType style = EdgeStyleType::bezier;
    std::optional<QString> color{};
    std::optional<double> width{};
    DashPattern dash = DashPattern::solid;
};

// The look of a relation.
struct ArrowLinkStyle {
    ArrowLinkShape shape = ArrowLinkShape::cubicCurve;
    std::optional<QString> color{};
    std::optional<double> width{};
    // Kept from imported files and written back on export; drawing does not use it.
    qint64 transparency = 255;
    DashPattern dash = DashPattern::solid;
    ArrowType startArrow = ArrowType::none;
    ArrowType endArrow = ArrowType::defaultArrow;
    std::optional<double> labelFontSize{};
    std::optional<QString> labelFontFamily{};
};

// A cloud drawn around a node's branch.
struct CloudStyle {
    std::optional<QString> color{};
    CloudShape shape = CloudShape::arc;
};

}  // namespace tarnwell
