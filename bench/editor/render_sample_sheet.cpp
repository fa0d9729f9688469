// Renders a 50-node sample sheet (every shape and dash pattern, relations with each head, a cloud,
// a floating node, an analysis grid, icons, tags, details and badges) to a PNG, for looking at the
// layout and the painters together. Usage: render_sample_sheet [output.png]

#include "app/editor/canvas_paths.h"
#include "app/editor/frame_painters.h"
#include "app/editor/layout_engine.h"
#include "app/editor/map_links_painter.h"
#include "app/editor/node_icons.h"
#include "app/editor/node_shape_border.h"
#include "app/editor/node_size_measurer.h"
#include "bench/editor/sheet_builders.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

namespace tarnwell {
namespace {

const QColor kSurface(0xEC, 0xEF, 0xF1);
const QColor kPrimary(0x3F, 0x51, 0xB5);
const QColor kOnSurface(0x1C, 0x1B, 0x1F);
const QColor kOutline(0x79, 0x74, 0x7E);
const QColor kChip(0xDD, 0xE1, 0xE6);
const QColor kAi(0x7C, 0x4D, 0xFF);
const QList<QColor> kBranchColours{QColor(0xE5, 0x39, 0x35), QColor(0x43, 0xA0, 0x47), QColor(0x1E, 0x88, 0xE5),
                                   QColor(0xFB, 0x8C, 0x00)};

struct SampleSheet {
    QList<MapNode> nodes;
    QList<MapEdge> relations;
};

SampleSheet buildSample() {
    SampleSheet sheet;
    QList<MapNode>& nodes = sheet.nodes;
    const auto add = [&](const QString& text, int parent) -> MapNode& {
        MapNode node = bench::sheetNode(static_cast<int>(nodes.size()), parent);
        node.text = text;
        nodes.append(node);
        return nodes.last();
    };
    add(QStringLiteral("Tarnwell sample map"), -1);
    const QList<NodeShape> shapes{NodeShape::fork,      NodeShape::oval,    NodeShape::bubble,
                                  NodeShape::roundRect, NodeShape::diamond, NodeShape::parallelogram,
                                  NodeShape::hexagon,   NodeShape::callout};
    const QList<DashPattern> dashes{DashPattern::solid, DashPattern::dashed, DashPattern::dotted,
                                    DashPattern::closeDots};
    // Four first-level branches, alternating sides (even ids go left).
    const QStringList branches{"Shapes", "Content", "Analysis", "Relations"};
    QList<int> branchIds;
    for (const QString& name : branches) branchIds << static_cast<int>(nodes.size()), add(name, 0);

    for (int i = 0; i < shapes.size(); ++i) {
        MapNode& node = add(QStringLiteral("%1 shape").arg(name(shapes[i])), branchIds[0]);
        node.style.shape = shapes[i];
        node.style.borderDash = dashes[i % dashes.size()];
        node.style.borderWidth = 1.5;
        if (i == 3) node.style.backgroundColor = QStringLiteral("#FFF59D");
        if (i == 5) node.style.borderColor = QStringLiteral("#6A1B9A");
    }

    MapNode& iconic = add(QStringLiteral("Icons of every kind"), branchIds[1]);
    iconic.icons = {"checkmark", "important", "warning", "help", "idea", "flag"};
    MapNode& tagged = add(QStringLiteral("Tagged node"), branchIds[1]);
    tagged.tags = {"design", "layout", "canvas", "paint", "qt"};
    MapNode& detailed = add(QStringLiteral("Detail and badges"), branchIds[1]);
    detailed.detailHtml = QStringLiteral(
        "<p>A detail line</p><p>continues here and is cut after two lines "
        "when it runs on far longer than the box allows</p>");
    detailed.noteHtml = QStringLiteral("<p>note</p>");
    detailed.link = QStringLiteral("https://example.org");
    MapNode& longTitle = add(QStringLiteral("A long title that wraps over several lines and ends in an ellipsis "
                                            "once it passes the fourth line of the node box"),
                             branchIds[1]);
    longTitle.style.bold = true;
    MapNode& clouded = add(QStringLiteral("Clouded branch"), branchIds[1]);
    clouded.cloud = CloudStyle{QStringLiteral("#26A69A"), CloudShape::arc};
    const int cloudedId = static_cast<int>(nodes.size()) - 1;
    add(QStringLiteral("inside the cloud"), cloudedId);
    MapNode& priorities = add(QStringLiteral("Priorities"), branchIds[1]);
    priorities.icons = {"priority_1", "priority_2", "priority_3", "star", "thumbs_up"};

    MapNode& analysed = add(QStringLiteral("src/editor"), branchIds[2]);
    analysed.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/editor")}};
    const int analysedId = static_cast<int>(nodes.size()) - 1;
    for (int i = 0; i < 7; ++i) add(QStringLiteral("module_%1.cpp").arg(i), analysedId);
    MapNode& collapsed = add(QStringLiteral("Collapsed (3 hidden)"), branchIds[2]);
    collapsed.collapsed = true;
    const int collapsedId = static_cast<int>(nodes.size()) - 1;
    for (int i = 0; i < 3; ++i) add(QStringLiteral("hidden %1").arg(i), collapsedId);

    const int relationsBranch = branchIds[3];
    QList<int> ends;
    for (int i = 0; i < 8; ++i) {
        ends << static_cast<int>(nodes.size());
        add(QStringLiteral("Relation end %1").arg(i + 1), i < 4 ? relationsBranch : ends[i - 4]);
    }
    MapNode& manual = add(QStringLiteral("Placed by hand"), relationsBranch);
    manual.positionX = -640;
    manual.positionY = 260;
    manual.positionManual = true;

    MapNode& floatingNode = add(QStringLiteral("Floating note"), 0);
    floatingNode.nodeType = NodeType::floating;
    floatingNode.style.shape = NodeShape::callout;
    const int floatingId = static_cast<int>(nodes.size()) - 1;
    add(QStringLiteral("floating child"), floatingId);
    while (nodes.size() < 50) add(QStringLiteral("Extra %1").arg(nodes.size()), cloudedId);

    const QList<std::tuple<int, int, ArrowType, ArrowType, DashPattern, const char*>> links{
        {ends[0], ends[5], ArrowType::none, ArrowType::defaultArrow, DashPattern::solid, nullptr},
        {ends[1], ends[6], ArrowType::circle, ArrowType::square, DashPattern::dashed, "#D81B60"},
        {ends[2], analysedId, ArrowType::defaultArrow, ArrowType::circle, DashPattern::dotted, "#00897B"},
        {branchIds[0], cloudedId, ArrowType::defaultArrow, ArrowType::defaultArrow, DashPattern::closeDots, "#5E35B1"},
    };
    for (const auto& [from, to, start, end, dash, colour] : links) {
        MapEdge relation;
        relation.id = QStringLiteral("r%1").arg(sheet.relations.size());
        relation.sourceId = nodes[from].id;
        relation.targetId = nodes[to].id;
        relation.style.startArrow = start;
        relation.style.endArrow = end;
        relation.style.dash = dash;
        relation.style.width = 2;
        if (colour) relation.style.color = QString::fromLatin1(colour);
        sheet.relations << relation;
    }
    return sheet;
}

// The branch colour of every node below a first-level child, by that child's order.
QHash<QString, QColor> branchColours(const QList<MapNode>& nodes) {
    const QString rootId = nodes.first().id;
    QHash<QString, QString> parentOf;
    QHash<QString, int> branchOrder;
    for (const MapNode& node : nodes) {
        parentOf.insert(node.id, node.parentId.value_or(QString()));
        if (node.parentId == rootId && node.nodeType != NodeType::floating)
            branchOrder.insert(node.id, static_cast<int>(branchOrder.size()));
    }
    QHash<QString, QColor> colours;
    for (const MapNode& node : nodes) {
        QString at = node.id;
        for (int depth = 0; depth < nodes.size() && !branchOrder.contains(at) && !at.isEmpty(); ++depth)
            at = parentOf.value(at);
        if (branchOrder.contains(at)) colours.insert(node.id, kBranchColours[branchOrder[at] % kBranchColours.size()]);
    }
    return colours;
}

void paintNode(QPainter& painter, const MapNode& node, bool isRoot, QPointF centre, const NodeSizeMeasurer& measurer,
               const std::optional<QColor>& branch) {
    const NodeBoxLayout box = measurer.layoutBox(node, isRoot);
    const QRectF rect(centre - QPointF(box.size.width() / 2, box.size.height() / 2), box.size);
    const NodeStyle& style = node.style;
    const auto explicitFill = colorFromHex(style.backgroundColor);
    QColor fill = explicitFill.value_or(isRoot ? kPrimary : kSurface);
    if (!explicitFill && !isRoot && branch) {
        QColor tint = *branch;
        fill = QColor::fromRgbF(kSurface.redF() * 0.78 + tint.redF() * 0.22,
                                kSurface.greenF() * 0.78 + tint.greenF() * 0.22,
                                kSurface.blueF() * 0.78 + tint.blueF() * 0.22);
    }
    const QColor text = colorFromHex(style.color).value_or(isRoot ? Qt::white : kOnSurface);
    QColor borderColour = colorFromHex(style.borderColor).value_or(branch.value_or(kOutline));
    const BorderSide side{borderColour, style.borderWidth.value_or(1)};

    const bool boxShaped =
        style.shape == NodeShape::fork || style.shape == NodeShape::bubble || style.shape == NodeShape::roundRect;
    const double radius = style.shape == NodeShape::fork ? 6 : 20;
    QPainterPath outline;
    painter.setRenderHint(QPainter::Antialiasing);
    if (node.cloud) {
        painter.save();
        painter.translate(rect.topLeft());
        HighlightRingPainter{colorFromHex(node.cloud->color).value_or(kOutline)}.paint(painter, rect.size());
        painter.restore();
    }
    if (nodeAttributeValue(node, QStringLiteral("twl.analysisKey"))) {
        painter.save();
        painter.translate(rect.topLeft());
        MarkOutlinePainter{QColor(0xF5, 0x7C, 0x00)}.paint(painter, rect.size());
        painter.restore();
    }
    if (boxShaped) {
        const RoundedRectBorder border{radius, side};
        outline = border.outerPath(rect);
        painter.fillPath(outline, fill);
        if (style.borderDash == DashPattern::solid)
            border.paint(painter, rect);
        else
            DashedShapeBorder{RoundedRectBorder{radius, {}}, side, style.borderDash}.paint(painter, rect);
    } else {
        const NodeShapeBorder border{style.shape, side};
        painter.fillPath(border.outerPath(rect), fill);
        if (style.borderDash == DashPattern::solid)
            border.paint(painter, rect);
        else
            DashedShapeBorder{border, side, style.borderDash}.paint(painter, rect);
    }

    const QPointF origin = rect.topLeft() + box.contentOffset;
    const NodeContentLayout& c = box.content;
    for (int i = 0; i < c.iconIds.size(); ++i)
        paintNodeIcon(painter, c.iconIds[i],
                      QRectF(origin + c.iconRowPos + QPointF(i * (c.iconSize + 2), 0), QSizeF(c.iconSize, c.iconSize)),
                      text);
    painter.setPen(text);
    const Qt::Alignment align = style.textAlign == TextAlign::center  ? Qt::AlignHCenter
                                : style.textAlign == TextAlign::right ? Qt::AlignRight
                                                                      : Qt::AlignLeft;
    c.title.paint(painter, origin + c.titlePos, align);
    for (const auto& badge : c.badges) {
        const QRectF at = badge.rect.translated(origin);
        switch (badge.kind) {
            case NodeBadge::note:
                paintNodeIconGlyph(painter, NodeIconGlyph::bookmarkOutline, at, text);
                break;
            case NodeBadge::link:
                paintNodeIconGlyph(painter, NodeIconGlyph::chainLink, at, text);
                break;
            case NodeBadge::ai:
                paintNodeIconGlyph(painter, NodeIconGlyph::starOutline, at, kAi);
                break;
        }
    }
    for (const auto& chip : c.chips) {
        const QRectF at = chip.rect.translated(origin);
        QPainterPath chipPath;
        chipPath.addRoundedRect(at, 8, 8);
        painter.fillPath(chipPath, kChip);
        painter.setPen(kOutline);
        chip.text.paint(painter, at.topLeft() + QPointF(4, 1));
    }
    if (c.detail) {
        QColor faded = text;
        faded.setAlphaF(0.65);
        painter.setPen(faded);
        c.detail->paint(painter, origin + c.detailPos);
    }
}

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) {
    using namespace tarnwell;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("sample_sheet.png");

    const SampleSheet sheet = buildSample();
    const QString rootId = sheet.nodes.first().id;
    NodeSizeMeasurer measurer({sheet.nodes[12].id});
    const LayoutResult layout = computeSheetLayout(sheet.nodes, rootId, &measurer);
    const QHash<QString, QColor> branches = branchColours(sheet.nodes);

    QImage image(layout.canvasSize.toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0xFA, 0xFA, 0xFC));
    QPainter painter(&image);
    MapLinksPainter links{sheet.nodes, sheet.relations,          layout.positions, std::nullopt,
                          kOutline,    QColor(0x54, 0x6E, 0x7A), branches};
    links.paint(painter, layout.canvasSize);
    for (const MapNode& node : sheet.nodes) {
        const auto at = layout.positions.constFind(node.id);
        if (at == layout.positions.constEnd()) continue;
        const auto branch = branches.constFind(node.id);
        paintNode(painter, node, node.id == rootId, *at, measurer,
                  branch == branches.constEnd() ? std::nullopt : std::optional<QColor>(*branch));
    }
    painter.end();
    if (!image.save(output)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(output));
        return 1;
    }
    std::printf("%s: %d nodes laid out, %lld placed, canvas %.0f x %.0f\n", qPrintable(output),
                static_cast<int>(sheet.nodes.size()), static_cast<long long>(layout.positions.size()),
                layout.canvasSize.width(), layout.canvasSize.height());
    return 0;
}
