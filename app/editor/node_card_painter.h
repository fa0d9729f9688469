#pragma once
// Paints a node card on the canvas from the box layout the measurer computed: fill, border and glow
// by the node's state, the icon row, title, badges, tag chips, detail line and cloud ring. Also
// where the card's hover popup goes and whether the card's detail line was cut.

#include "app/editor/node_size_measurer.h"
#include "app/model/map_node.h"

#include <QColor>
#include <QPalette>
#include <QRectF>

#include <optional>

class QPainter;

namespace tarnwell {

// The theme colours the canvas paints with.
struct CanvasPalette {
    QColor background;
    QColor primary;
    QColor onPrimary;
    QColor surfaceContainerHigh;
    QColor surfaceContainerHighest;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor tertiary;
    QColor error;
    QColor surface;
};

// The canvas colours of a widget palette (the app's palettes put primary in Highlight).
CanvasPalette canvasPaletteFrom(const QPalette& palette);

struct NodeCardFlags {
    bool isRoot = false;
    bool selected = false;
    // Changed by the pending AI change or the running analysis step.
    bool highlighted = false;
    bool dropTarget = false;
    bool searchHit = false;
    bool currentSearchHit = false;
    // The node's fill is its analysis role's default fill, which gives way to branch colouring.
    bool roleDefaultFill = false;
    // Carries a stale analysis mark: the card is dimmed.
    bool stale = false;
    std::optional<QColor> branchColour;
};

struct NodeGlow {
    QColor colour;
    double blur = 0;
    double spread = 0;
};

struct NodeCardColours {
    QColor fill;
    QColor text;
    QColor border;
    double borderWidth = 1;
    std::optional<NodeGlow> glow;
};

NodeCardColours nodeCardColours(const NodeStyle& style, const NodeCardFlags& flags, const CanvasPalette& palette);

// Dark by the colour's estimated brightness, as text on it is chosen.
bool isDarkColour(const QColor& colour);

// Paints the card into `rect` (the box, border included). `screenScale` is the view's scale: cards
// too small to read on screen drop their text, and tiny ones are drawn as plain boxes.
void paintNodeCard(QPainter& painter, const MapNode& node, const NodeBoxLayout& box, const QRectF& rect,
                   const NodeCardFlags& flags, const CanvasPalette& palette, double screenScale = 1);

// How far a card's glow and cloud ring reach beyond its box.
constexpr double kCardOverhang = 24;

// Whether the card's two-line detail line cut its text, which is when hovering offers the popup.
bool detailPreviewIsCut(const MapNode& node, bool isRoot, const NodeBoxLayout& box);

// Where the hover popup of a card goes in its overlay: `cardOrigin` and `cardHeight` in overlay
// coordinates (the height at scale 1), `scale` the card's scale on screen.
struct DetailPopupPlacement {
    double left = 0;
    double maxWidth = 0;
    double maxHeight = 0;
    bool below = true;
    // Below: the popup's top; above: its bottom edge.
    double edge = 0;
    double scale = 1;
};
DetailPopupPlacement placeDetailPopup(QPointF cardOrigin, double cardHeight, double scale, QSizeF overlay);

}  // namespace tarnwell
