/*
 * Checks how a node card looks and where its detail popup goes. The colour tests call
 * nodeCardColours with a style, flags and a palette and compare the returned values, so they need
 * no painting. The painting tests go the whole way: a measurer lays out the node, the card is
 * painted into an image at the size of that layout, and single pixels are read back. The popup
 * test is arithmetic on an anchor, a zoom and an overlay size.
 */
#include "app/editor/node_card_painter.h"

#include "app/editor/node_size_measurer.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace tarnwell;

namespace {

// The colours differ from one another so that a result can be traced to the role it came from. The
// background is left unset here; the painting tests set it themselves, because there the card is
// drawn over it.
CanvasPalette palette() {
    CanvasPalette p;
    p.primary = QColor(0x30, 0x60, 0xC0);
    p.onPrimary = Qt::white;
    p.surfaceContainerHighest = QColor(0xE0, 0xE0, 0xE0);
    p.onSurface = QColor(0x10, 0x10, 0x10);
    p.outline = QColor(0x80, 0x80, 0x80);
    p.tertiary = QColor(0x90, 0x30, 0x90);
    return p;
}

// The current search hit is told apart from the other hits by its colour, its border and its glow.
TEST(NodeCardColours, StateDecidesBorderWidthAndGlow) {
    const QColor orange(0xE6, 0x51, 0x00);
    const QColor yellow(0xFF, 0xC1, 0x07);
    // The rows also fix which state wins. Selected beats current hit, and current hit beats
    // ordinary hit, so a card with both search flags is orange with width 3. A drop target adds
    // only a glow. The last number of a colour is its alpha: 102 of 255 is the 40 per cent outline
    // of a plain card.
    const struct {
        const char* name;
        NodeCardFlags flags;
        QColor border;
        double width;
        std::optional<QColor> glow;
    } cases[] = {
        {"plain", NodeCardFlags{}, QColor(0x80, 0x80, 0x80, 102), 1, std::nullopt},
        {"selected and current hit",
         {.selected = true, .currentSearchHit = true, .branchColour = {}},
         palette().primary,
         2,
         QColor(0x30, 0x60, 0xC0, 89)},
        {"current hit",
         {.searchHit = true, .currentSearchHit = true, .branchColour = {}},
         orange,
         3,
         QColor(0xE6, 0x51, 0x00, 153)},
        {"another hit", {.searchHit = true, .branchColour = {}}, yellow, 2, QColor(0xFF, 0xC1, 0x07, 77)},
        {"highlighted", {.highlighted = true, .branchColour = {}}, yellow, 2, QColor(0xFF, 0xC1, 0x07, 115)},
        {"drop target keeps its border",
         {.dropTarget = true, .branchColour = {}},
         QColor(0x80, 0x80, 0x80, 102),
         1,
         QColor(0x30, 0x60, 0xC0, 191)},
    };
    for (const auto& c : cases) {
        const NodeCardColours colours = nodeCardColours(NodeStyle{}, c.flags, palette());
        EXPECT_EQ(colours.border.rgba(), c.border.rgba()) << c.name;
        EXPECT_DOUBLE_EQ(colours.borderWidth, c.width) << c.name;
        EXPECT_EQ(colours.glow.has_value(), c.glow.has_value()) << c.name;
        // The line above does not stop the test when only one side has a glow, so both are checked
        // before they are read.
        if (c.glow && colours.glow) {
            EXPECT_EQ(colours.glow->colour.rgba(), c.glow->rgba()) << c.name;
        }
    }
}

TEST(NodeCardColours, FillAndTextFollowBranchRoleAndExplicitColours) {
    const QColor branch(0xE5, 0x39, 0x35);
    NodeCardFlags branchOnly;
    branchOnly.branchColour = branch;
    const NodeCardColours tinted = nodeCardColours(NodeStyle{}, branchOnly, palette());
    EXPECT_EQ(tinted.border, branch);
    // With no fill of its own the card takes 22 per cent of the branch colour over the surface
    // colour. For red that is 0.78 * 0.878 + 0.22 * 0.898, about 0.883.
    EXPECT_NEAR(tinted.fill.redF(), 0.78 * (0xE0 / 255.0) + 0.22 * (0xE5 / 255.0), 1e-3);
    EXPECT_EQ(tinted.text, palette().onSurface);

    NodeStyle roleFilled;
    roleFilled.backgroundColor = QStringLiteral("#FFF59D");
    NodeCardFlags role = branchOnly;
    // This flag marks the yellow background as a default of the node's role. Such a fill gives way
    // to the full branch colour, while the same background without the flag stays and gets black
    // text because it is light.
    role.roleDefaultFill = true;
    const NodeCardColours yieldsToBranch = nodeCardColours(roleFilled, role, palette());
    EXPECT_EQ(yieldsToBranch.fill, branch);
    EXPECT_EQ(yieldsToBranch.text, QColor(Qt::white)) << "white text on a dark fill";
    EXPECT_EQ(nodeCardColours(roleFilled, branchOnly, palette()).text, QColor(Qt::black));

    NodeCardFlags root;
    root.isRoot = true;
    EXPECT_EQ(nodeCardColours(NodeStyle{}, root, palette()).fill, palette().primary);
    EXPECT_EQ(nodeCardColours(NodeStyle{}, root, palette()).text, palette().onPrimary);
    NodeStyle bordered;
    bordered.borderWidth = 2;
    // Without a set width the same outline colour is expected at alpha 102, as in the plain row of
    // the table above.
    EXPECT_EQ(nodeCardColours(bordered, {}, palette()).border, palette().outline) << "a set width shows full opacity";
}

// A stale card is faded, yet what lies beneath it, such as the links to its children, stays hidden.
TEST(NodeCardPainting, AStaleCardHidesWhatIsBeneathIt) {
    CanvasPalette shades = palette();
    shades.background = QColor(0xF8, 0xF8, 0xF8);
    MapNode node;
    node.id = QStringLiteral("n");
    node.text = QStringLiteral("Payments");
    NodeSizeMeasurer measurer;
    const NodeBoxLayout box = measurer.layoutBox(node, false);
    const QRectF card(QPointF(20, 20), box.size);
    // Paints one card on a plain background, with or without a red line beneath it. The line is 3
    // high, starts 6 above the card's bottom edge and crosses the whole image, so it passes under
    // the card. The painter is ended before the image is returned, so that nothing is still
    // drawing on it.
    const auto painted = [&](bool lineBeneath, bool stale) {
        QImage image(int(card.right()) + 20, int(card.bottom()) + 20, QImage::Format_ARGB32);
        image.fill(shades.background);
        QPainter painter(&image);
        if (lineBeneath) painter.fillRect(QRectF(0, card.bottom() - 6, image.width(), 3), Qt::red);
        NodeCardFlags flags;
        flags.stale = stale;
        paintNodeCard(painter, node, box, card, flags, shades);
        painter.end();
        return image;
    };
    // Five above the bottom edge lies within the red line, which covers the band from 6 to 3 above
    // it. The horizontal centre keeps the point away from the card's rounded corners.
    const QPoint beneath(qRound(card.center().x()), qRound(card.bottom() - 5));
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale" : "plain");
        EXPECT_EQ(painted(true, stale).pixelColor(beneath), painted(false, stale).pixelColor(beneath));
    }
    // Without this check a painter that ignored the stale flag would pass the loop above.
    EXPECT_NE(painted(false, true).pixelColor(beneath), painted(false, false).pixelColor(beneath)) << "still faded";
}

// "Rectangular" (fork) is drawn with square corners, as the style panel names and pictures it;
// "Rounded" and bubble keep their round ones.
TEST(NodeCardPainting, ARectangularCardHasSquareCornersAndARoundedOneRoundCorners) {
    CanvasPalette shades = palette();
    shades.background = Qt::white;
    NodeSizeMeasurer measurer;
    for (const auto& [shape, square] :
         {std::pair{NodeShape::fork, true}, std::pair{NodeShape::roundRect, false}, std::pair{NodeShape::bubble, false}}) {
        SCOPED_TRACE(int(shape));
        MapNode node;
        node.id = QStringLiteral("n");
        node.text = QStringLiteral("Payments");
        node.style.shape = shape;
        // Pure red has a green value of 0 and the white background one of 255, so a green value
        // below 128 at the corner means that the card covers it.
        node.style.backgroundColor = QStringLiteral("#FF0000");
        const NodeBoxLayout box = measurer.layoutBox(node, false);
        const QRectF card(QPointF(20, 20), box.size);
        QImage image(int(card.right()) + 20, int(card.bottom()) + 20, QImage::Format_ARGB32);
        image.fill(shades.background);
        QPainter painter(&image);
        paintNodeCard(painter, node, box, card, NodeCardFlags{}, shades);
        painter.end();
        // The card's very corner pixel: inside a square corner, well outside a round one.
        const QColor corner = image.pixelColor(QPoint(int(card.left()), int(card.top())));
        EXPECT_EQ(corner.green() < 128, square) << corner.name().toStdString();
    }
}

TEST(DetailPopup, GoesBelowWhenThereIsRoomElseAbove) {
    const QSizeF overlay(1000, 800);
    // The popup starts 8 below the anchor: 100 + 40 + 8 = 148.
    const DetailPopupPlacement below = placeDetailPopup({100, 100}, 40, 1, overlay);
    EXPECT_TRUE(below.below);
    EXPECT_DOUBLE_EQ(below.edge, 148);
    EXPECT_DOUBLE_EQ(below.maxHeight, 280);
    EXPECT_DOUBLE_EQ(below.maxWidth, 320);

    // Below the anchor the popup would start at 748 and have only 52 left of the overlay's 800, so
    // it goes above, with its lower edge at 700 - 8 = 692. Its left edge is pulled back from 950
    // to 672, which leaves 8 free on the right.
    const DetailPopupPlacement above = placeDetailPopup({950, 700}, 40, 1, overlay);
    EXPECT_FALSE(above.below);
    EXPECT_DOUBLE_EQ(above.edge, 692);
    EXPECT_DOUBLE_EQ(above.left, 1000 - 320 - 8) << "kept inside the overlay";

    // Zoom 2 doubles the width limit from 320 to 640, and an anchor at 0 is still kept 8 away from
    // the left edge.
    const DetailPopupPlacement zoomed = placeDetailPopup({0, 0}, 40, 2, overlay);
    EXPECT_DOUBLE_EQ(zoomed.maxWidth, 640);
    EXPECT_DOUBLE_EQ(zoomed.left, 8);
    EXPECT_DOUBLE_EQ(placeDetailPopup({0, 0}, 40, 0.5, overlay).scale, 1) << "never scaled below 1";
}

}  // namespace
