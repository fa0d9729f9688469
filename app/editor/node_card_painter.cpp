/*
 * Turns a node's style and state flags into concrete colours and draws the card with them. A
 * widget palette is first mapped to canvas colours; those, the style and the flags decide fill,
 * text, border and glow; the painting then works from the back forwards, from cloud ring and glow
 * through fill and border to the content. The amount of detail drops with the on-screen size, from
 * full content to title bars to a plain box. Two further functions serve the hover popup: one
 * tells whether the detail text was cut, the other finds room for the popup.
 */
#include "app/editor/node_card_painter.h"

#include "app/editor/canvas_paths.h"
#include "app/editor/frame_painters.h"
#include "app/editor/node_icons.h"
#include "app/editor/node_shape_border.h"
#include "app/gui/colour_blend.h"
#include "app/gui/theme_colours.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

// The current hit stands out from the other hits in a deeper colour, a wider border and a wider glow.
const QColor kCurrentHitColour(0xE6, 0x51, 0x00);
// Shared by ordinary search hits and highlighted nodes, which differ only in the strength and size
// of their glow.
const QColor kHitColour(0xFF, 0xC1, 0x07);
const QColor kAiBadgeColour(0x7C, 0x4D, 0xFF);

// Below these on-screen sizes a card's text cannot be read, and its outline cannot be seen.
constexpr double kMinReadableTextPx = 4;
constexpr double kMinOutlinePx = 6;
// A node the project no longer has stays readable but steps back.
constexpr double kStaleOpacity = 0.5;

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(alpha);
    return colour;
}

// Splits the shapes between the two border types: these are drawn by RoundedRectBorder, the others
// by NodeShapeBorder.
bool isBoxShape(NodeShape shape) {
    return shape == NodeShape::fork || shape == NodeShape::bubble || shape == NodeShape::roundRect;
}

// The style panel offers fork as "Rectangular" and pictures it square: round corners would say
// otherwise.
double boxCornerRadius(NodeShape shape) { return shape == NodeShape::fork ? 0.0 : 20.0; }

// Converts an sRGB channel from 0 to 1 into linear light, which luminance has to be computed from.
// The curve has a short straight piece near black.
double linearChannel(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// A soft shadow around `outline`: the spread as a solid band, the blur as fading bands beyond it.
void paintGlow(QPainter& painter, const QPainterPath& outline, const NodeGlow& glow) {
    painter.save();
    painter.setBrush(Qt::NoBrush);
    constexpr int kBands = 4;
    // Goes from the widest and faintest band to the narrowest and strongest, so the overlaps build
    // up towards the card. With blur 10 and spread 2 the reaches are 12, 9.5, 7 and 4.5, at 1/8,
    // 1/4, 3/8 and 1/2 of the glow's alpha.
    for (int i = kBands; i >= 1; --i) {
        const double reach = glow.spread + glow.blur * i / kBands;
        QColor colour = glow.colour;
        colour.setAlphaF(glow.colour.alphaF() * (1.0 - double(i - 1) / kBands) / 2);
        // A pen is centred on its path, so its width is twice the reach. The inner half falls
        // inside the card, where the fill painted afterwards covers it.
        painter.setPen(QPen(colour, 2 * reach, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(outline);
    }
    painter.restore();
}

}  // namespace

CanvasPalette canvasPaletteFrom(const QPalette& palette) {
    CanvasPalette out;
    out.background = palette.color(QPalette::Window);
    out.primary = palette.color(QPalette::Highlight);
    out.onPrimary = palette.color(QPalette::HighlightedText);
    out.surfaceContainerHigh = palette.color(QPalette::AlternateBase);
    out.onSurface = palette.color(QPalette::Text);
    // Derived from two other members, so onSurface and surfaceContainerHigh have to be set before
    // it.
    out.surfaceContainerHighest = blend(out.onSurface, 0.06, out.surfaceContainerHigh);
    out.onSurfaceVariant = palette.color(QPalette::PlaceholderText);
    out.outline = palette.color(QPalette::Mid);
    out.error = errorColour(palette);
    out.surface = palette.color(QPalette::Base);
    // The palette has no third accent: the primary's hue turned by a third of the circle.
    const float hue = std::max(0.0f, out.primary.hslHueF());
    out.tertiary = QColor::fromHslF(std::fmod(hue + 1.0f / 3.0f, 1.0f), out.primary.hslSaturationF(),
                                    out.primary.lightnessF());
    return out;
}

// Weighs the linear channels into a relative luminance and compares it with a threshold of about
// 0.34, since the square root of 0.15 is 0.387 and 0.05 comes off. Mid grey 0x80 has a luminance
// near 0.22 and counts as dark, so it gets white text.
bool isDarkColour(const QColor& colour) {
    const double luminance = 0.2126 * linearChannel(colour.redF()) + 0.7152 * linearChannel(colour.greenF()) +
                             0.0722 * linearChannel(colour.blueF());
    return (luminance + 0.05) * (luminance + 0.05) <= 0.15;
}

// Settles fill, text, border colour, border width and glow one after another. In each chain the
// first match wins, so the order of the branches is the order of priority.
NodeCardColours nodeCardColours(const NodeStyle& style, const NodeCardFlags& flags, const CanvasPalette& palette) {
    NodeCardColours out;
    // With branch colouring on, a fill that is only the role's default is replaced by the branch
    // colour at full strength. It then counts as explicit, so the text is chosen by contrast
    // against it. Otherwise the node's own background colour decides, if it has one.
    const std::optional<QColor> explicitFill =
        flags.branchColour && flags.roleDefaultFill ? flags.branchColour : colorFromHex(style.backgroundColor);
    if (explicitFill)
        out.fill = *explicitFill;
    else if (flags.isRoot)
        out.fill = palette.primary;
    else if (!flags.branchColour)
        out.fill = palette.surfaceContainerHighest;
    else
        out.fill = blend(*flags.branchColour, 0.22, palette.surfaceContainerHighest);

    // The style's own text colour wins. Black or white is picked only for an explicit fill; a fill
    // that is merely tinted by the branch keeps the palette's text colour.
    if (const auto text = colorFromHex(style.color))
        out.text = *text;
    else if (explicitFill)
        out.text = isDarkColour(*explicitFill) ? QColor(Qt::white) : QColor(Qt::black);
    else
        out.text = flags.isRoot ? palette.onPrimary : palette.onSurface;

    // State colours override the node's own border colour, and selection comes before search hits.
    // A drop target changes neither border colour nor width and shows by its glow alone.
    if (flags.selected)
        out.border = palette.primary;
    else if (flags.currentSearchHit)
        out.border = kCurrentHitColour;
    else if (flags.searchHit || flags.highlighted)
        out.border = kHitColour;
    else if (const auto border = colorFromHex(style.borderColor))
        out.border = *border;
    else if (flags.branchColour)
        out.border = *flags.branchColour;
    else
        out.border = style.borderWidth ? palette.outline : withAlpha(palette.outline, 0.4);

    // With no width in the style, a plain card has 1, a selected, highlighted or hit card 2, and
    // the current hit 3. A current hit that is also selected gets 2, in line with the selection
    // colour it takes above.
    out.borderWidth = style.borderWidth.value_or(1);
    if (flags.currentSearchHit && !flags.selected)
        out.borderWidth += 2;
    else if (flags.selected || flags.highlighted || flags.searchHit || flags.currentSearchHit)
        out.borderWidth += 1;

    // One glow at most, the drop target's first. The widest reaches 14 + 4 = 18 beyond the
    // outline, within kCardOverhang; a larger glow needs that constant raised too.
    if (flags.dropTarget)
        out.glow = NodeGlow{withAlpha(palette.primary, 0.75), 4, 5};
    else if (flags.selected)
        out.glow = NodeGlow{withAlpha(palette.primary, 0.35), 10, 2};
    else if (flags.currentSearchHit)
        out.glow = NodeGlow{withAlpha(kCurrentHitColour, 0.6), 14, 4};
    else if (flags.highlighted)
        out.glow = NodeGlow{withAlpha(kHitColour, 0.45), 10, 2};
    else if (flags.searchHit)
        out.glow = NodeGlow{withAlpha(kHitColour, 0.3), 6, 1};
    return out;
}

void paintNodeCard(QPainter& painter, const MapNode& node, const NodeBoxLayout& box, const QRectF& rect,
                   const NodeCardFlags& flags, const CanvasPalette& palette, double screenScale) {
    const NodeStyle& style = node.style;
    const NodeCardColours colours = nodeCardColours(style, flags, palette);

    // A card a few pixels tall on screen: only its fill, in the border's colour when it has a state.
    if (std::min(rect.width(), rect.height()) * screenScale < kMinOutlinePx && !colours.glow) {
        // A card with a glow does not stop here however small it is, so selected nodes and hits
        // still stand out when zoomed out. Without one, a card whose shorter side is 20 becomes a
        // plain box below a scale of 0.3.
        painter.fillRect(rect, colours.fill);
        return;
    }

    const BorderSide side{colours.border, colours.borderWidth};
    const QPainterPath outline = isBoxShape(style.shape)
                                     ? RoundedRectBorder{boxCornerRadius(style.shape), side}.outerPath(rect)
                                     : NodeShapeBorder{style.shape, side}.outerPath(rect);
    // Everything from here on runs inside this save, so each way out of the function has to
    // restore the painter first.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (flags.stale) {
        // Faded, yet the links beneath the card stay hidden as they are under any other card.
        painter.fillPath(outline, palette.background);
        // Multiplied rather than set, so an opacity the caller already applied is kept. It holds
        // for everything drawn until the final restore, and the backing above has to come before
        // it to stay opaque.
        painter.setOpacity(painter.opacity() * kStaleOpacity);
    }
    const DashPattern dash = style.borderDash;
    if (node.cloud) {
        painter.save();
        // The ring's painter receives only a size, so the card's corner is moved to the origin for
        // it.
        painter.translate(rect.topLeft());
        HighlightRingPainter{colorFromHex(node.cloud->color).value_or(withAlpha(palette.tertiary, 0.3))}.paint(
            painter, rect.size());
        painter.restore();
    }

    if (isBoxShape(style.shape)) {
        const RoundedRectBorder border{boxCornerRadius(style.shape), side};
        if (colours.glow) paintGlow(painter, outline, *colours.glow);
        painter.fillPath(outline, colours.fill);
        if (dash == DashPattern::solid)
            border.paint(painter, rect);
        else
            DashedShapeBorder{RoundedRectBorder{border.radius, {}}, side, dash}.paint(painter, rect);
    } else {
        // Same order as for the box shapes: glow, then fill over its inner half, then the border
        // on top.
        const NodeShapeBorder border{style.shape, side};
        if (colours.glow) paintGlow(painter, outline, *colours.glow);
        painter.fillPath(outline, colours.fill);
        if (dash == DashPattern::solid)
            border.paint(painter, rect);
        else
            DashedShapeBorder{border, side, dash}.paint(painter, rect);
    }

    const NodeContentLayout& c = box.content;
    // The title's line height decides for the whole card: below the limit, icons, badges, chips
    // and detail are left out as well. A line height of 16 crosses it at a scale of 0.25.
    if (c.title.lineHeight * screenScale < kMinReadableTextPx) {
        // Unreadable text: a bar per title line keeps the card's look at a glance.
        QColor faded = withAlpha(colours.text, 0.35);
        // Each bar takes the middle 0.4 of its line. With a line height of 16 the first one runs
        // from 4.8 to 11.2 below the title's top.
        const QPointF origin = rect.topLeft() + box.contentOffset + c.titlePos;
        for (int i = 0; i < c.title.lines.size(); ++i)
            painter.fillRect(QRectF(origin.x(), origin.y() + (i + 0.3) * c.title.lineHeight, c.title.lines[i].width,
                                    c.title.lineHeight * 0.4),
                             faded);
        painter.restore();
        return;
    }

    const QPointF origin = rect.topLeft() + box.contentOffset;
    for (int i = 0; i < c.iconIds.size(); ++i)
        paintNodeIcon(painter, c.iconIds[i],
                      QRectF(origin + c.iconRowPos + QPointF(i * (c.iconSize + 2), 0), QSizeF(c.iconSize, c.iconSize)),
                      colours.text);
    // The text blocks are given no colour when they paint, so the pen has to be set beforehand.
    // The chips change it, which is why the detail line sets its own again.
    painter.setPen(colours.text);
    const Qt::Alignment align = style.textAlign == TextAlign::center  ? Qt::AlignHCenter
                                : style.textAlign == TextAlign::right ? Qt::AlignRight
                                                                      : Qt::AlignLeft;
    c.title.paint(painter, origin + c.titlePos, align);
    for (const auto& badge : c.badges) {
        // Badge and chip rectangles are relative to the content's origin, not to the card's
        // corner.
        const QRectF at = badge.rect.translated(origin);
        switch (badge.kind) {
            case NodeBadge::note:
                paintNodeIconGlyph(painter, NodeIconGlyph::bookmarkOutline, at, withAlpha(colours.text, 0.85));
                break;
            case NodeBadge::link:
                paintNodeIconGlyph(painter, NodeIconGlyph::chainLink, at, withAlpha(colours.text, 0.85));
                break;
            case NodeBadge::ai:
                paintNodeIconGlyph(painter, NodeIconGlyph::starOutline, at, withAlpha(kAiBadgeColour, 0.85));
                break;
        }
    }
    for (const auto& chip : c.chips) {
        const QRectF at = chip.rect.translated(origin);
        QPainterPath chipPath;
        chipPath.addRoundedRect(at, 8, 8);
        painter.fillPath(chipPath, palette.surfaceContainerHigh);
        painter.setPen(palette.onSurfaceVariant);
        chip.text.paint(painter, at.topLeft() + QPointF(4, 1));
    }
    if (c.detail) {
        painter.setPen(withAlpha(colours.text, 0.65));
        c.detail->paint(painter, origin + c.detailPos);
    }
    painter.restore();
}

// Lays the detail text out again with room for three lines: if a third one is used, the two-line
// preview could not hold it all. Text and font have to match the preview's for the answer to hold.
// No detail line or an empty text means nothing was cut.
bool detailPreviewIsCut(const MapNode& node, bool isRoot, const NodeBoxLayout& box) {
    if (!box.content.detail || !node.detailHtml) return false;
    const QString text = htmlToLines(*node.detailHtml, true);
    if (text.isEmpty()) return false;
    const double width =
        std::max(1.0, nodeWidthLimit(node.style, isRoot) - 2 * node.style.horizontalMargin.value_or(12));
    return layoutTextBlock(text, box.content.detail->font, width, 3).lines.size() > 2;
}

// In an 800 by 600 overlay at scale 1, a card 40 high at (700, 500) leaves 44 below and 484 above.
// The popup goes above with its bottom edge at 492, a maximum height of 280, and its left side
// pulled back from 700 to 472 so that 320 fits.
DetailPopupPlacement placeDetailPopup(QPointF cardOrigin, double cardHeight, double scale, QSizeF overlay) {
    DetailPopupPlacement out;
    const double s = std::max(1.0, scale);
    const double x = cardOrigin.x(), y = cardOrigin.y();
    const double w = overlay.width(), h = overlay.height();
    out.scale = s;
    // Leaves a margin of 8 on either side: in an overlay 300 wide the popup gets at most 284 and
    // starts at 8.
    out.maxWidth = std::min(320 * s, w - 16);
    out.left = std::clamp(x, 8.0, std::max(8.0, w - out.maxWidth - 8));
    const double cardBottom = y + cardHeight * s;
    const double below = h - (cardBottom + 8) - 8;
    const double above = y - 16;
    // Below is preferred whenever the full 280 fits there, even if there is more room above. The
    // larger side is taken only when it does not.
    out.below = below >= 280 * s || below >= above;
    out.maxHeight = std::min(280 * s, out.below ? below : above);
    out.edge = out.below ? cardBottom + 8 : y - 8;
    return out;
}

}  // namespace tarnwell
