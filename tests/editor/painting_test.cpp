/*
 * Paints links, shape borders and frames into small images and checks their pixels, and checks the
 * path helpers by their numbers. inked() and inkedCount() read only the red channel, so they see
 * blue or black ink on white, while pure red counts as blank. The link tests fill the fields of a
 * MapLinksPainter and often compare two images: one painted without a visible area or ready-made
 * tree links is the reference for one that has them. The path tests need no image and compare
 * points, contours or colours directly.
 */
#include "app/editor/canvas_paths.h"
#include "app/editor/frame_painters.h"
#include "app/editor/map_links_painter.h"
#include "app/editor/node_shape_border.h"
#include "app/editor/node_shape_geometry.h"
#include "tests/editor/editor_fixtures.h"

#include <QImage>
#include <QLineF>
#include <QPainter>
#include <QPicture>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tarnwell {
namespace {

using test::makeNode;

// Blue has red 0 where the white ground has 255, so the red channel tells how far a pixel is
// covered.
const QColor kInk(0, 0, 255);

// Starts from opaque white, so an untouched pixel reads 255 in each channel.
QImage render(QSize size, const std::function<void(QPainter&)>& draw) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    draw(painter);
    return image;
}

// With kInk on white, red falls below 160 once about 37 % of a pixel is covered, so faint
// antialiased edges do not count. The point must lie inside the image.
bool inked(const QImage& image, int x, int y) { return qRed(image.pixel(x, y)) < 160; }

int inkedCount(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += inked(image, x, y);
    return count;
}

// One level relation along y = 50, from x = 20 to x = 180. Its own colour is blue and the fallback
// red, so a relation that wrongly fell back would read as blank to inked().
MapLinksPainter relationPainter(ArrowType start, ArrowType end) {
    MapLinksPainter painter;
    painter.nodes = {makeNode("S"), makeNode("T")};
    painter.positions = {{"S", QPointF(20, 50)}, {"T", QPointF(180, 50)}};
    MapEdge relation;
    relation.sourceId = QStringLiteral("S");
    relation.targetId = QStringLiteral("T");
    relation.style.color = QStringLiteral("#0000FF");
    relation.style.startArrow = start;
    relation.style.endArrow = end;
    painter.relations = {relation};
    painter.relationColour = Qt::red;
    return painter;
}

QImage renderLinks(const MapLinksPainter& links) {
    return render({200, 100}, [&](QPainter& p) { links.paint(p, QSizeF(200, 100)); });
}

TEST(MapLinksPainter, TreeLinksRunBetweenPlacedParentsAndChildren) {
    MapLinksPainter links;
    links.nodes = {makeNode("P"), makeNode("C", QStringLiteral("P")), makeNode("D", QStringLiteral("P"))};
    // D gets no centre: its link is left out, and that must not keep C's from being drawn.
    links.positions = {{"P", QPointF(20, 30)}, {"C", QPointF(180, 70)}};
    links.treeLinkColour = Qt::black;
    links.branchColours = {{"C", kInk}};
    const QImage image = renderLinks(links);
    // Both ends leave horizontally, in the child's branch colour.
    for (const QPoint end : {QPoint(24, 30), QPoint(176, 70)}) {
        // Each point lies 4 px in from a node's centre, at that node's height: 20 + 4 and 180 - 4.
        // Low red shows ink, and high blue tells the branch colour from the black tree colour,
        // which would lower both channels.
        const QColor pixel = image.pixelColor(end);
        EXPECT_LT(pixel.red(), 160) << end.x();
        EXPECT_GT(pixel.blue(), 200) << end.x();
    }
    EXPECT_FALSE(inked(image, 100, 10));

    // C is still placed, but no link has both of its ends any more, so not a single pixel may be
    // inked.
    links.positions.remove("P");
    EXPECT_EQ(inkedCount(renderLinks(links)), 0);
}

// A link far longer than the painted area is flattened only where it crosses the area; what shows
// must match the whole curve drawn by Qt, within antialiasing.
TEST(MapLinksPainter, ALongLinkCutToTheAreaLooksLikeTheWholeCurve) {
    struct Case {
        QPointF parent, child;
        QTransform view;
    };
    // Each view brings the midpoint between the two nodes close to the image's centre. In the
    // second, (0, 450) is scaled to (0, 1350) and then moved to (100, 50).
    const Case cases[] = {
        {QPointF(-40000, 0), QPointF(40000, 900), QTransform::fromTranslate(100, -400)},
        {QPointF(-40000, 0), QPointF(40000, 900), QTransform::fromScale(3, 3) * QTransform::fromTranslate(100, -1300)},
        {QPointF(0, -30000), QPointF(150, 30000), QTransform::fromTranslate(20, 50)},
    };
    for (const Case& c : cases) {
        MapLinksPainter links;
        links.nodes = {makeNode("P"), makeNode("C", QStringLiteral("P"))};
        links.positions = {{"P", c.parent}, {"C", c.child}};
        links.treeLinkColour = kInk;
        // The length of the view's transformed x unit: 1 for the plain translations, 3 for the
        // scaled view.
        links.screenScale = std::sqrt(c.view.m11() * c.view.m11() + c.view.m12() * c.view.m12());
        const auto draw = [&](const MapLinksPainter& painter) {
            return render({200, 100}, [&](QPainter& p) {
                p.setTransform(c.view);
                painter.paint(p, QSizeF());
            });
        };
        const QImage whole = draw(links);
        // Set only after `whole` is drawn, which makes that image the uncut reference. The area is
        // the image's rectangle taken back to the painter's coordinates; in the scaled case x runs
        // from about -33.3 to 33.3 and y from 433.3 to 466.7.
        links.visibleArea = c.view.inverted().mapRect(QRectF(0, 0, 200, 100));
        const QImage cut = draw(links);
        // Two blank images would match perfectly, so the reference must hold enough ink first.
        ASSERT_GT(inkedCount(whole), 50) << "the curve crosses the area";
        int differing = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200; ++x) differing += std::abs(qRed(whole.pixel(x, y)) - qRed(cut.pixel(x, y))) > 48;
        // A pixel differs when its red is more than 48 of 255 apart, which lets antialiasing vary.
        // With 200 inked pixels in the reference, at most 10 may differ.
        EXPECT_LE(differing, inkedCount(whole) / 20);
    }
}

// Thousands of siblings far below and above their parent: their links cross the painted area on
// one path. What shows must match every curve drawn whole, a link of its own colour must still
// show, and the strokes recorded must grow with the area, not with the number of siblings.
TEST(MapLinksPainter, AFanOfFarSiblingsCrossingTheAreaIsDrawnAsItLooks) {
    struct Case {
        const char* name;
        QTransform view;
        bool bothSides;
    };
    const Case cases[] = {
        {"parent at the left edge", QTransform::fromTranslate(20, 50), false},
        {"siblings on both sides", QTransform::fromTranslate(100, 50), true},
        {"zoomed in, parent near the bottom", QTransform::fromScale(2.5, 2.5) * QTransform::fromTranslate(100, 90),
         true},
        {"parent above the area", QTransform::fromTranslate(100, -20), true},
    };
    // Builds one parent at the origin with its children stacked 30 apart, alternating below and
    // above it. More children make the stack longer, not denser.
    const auto fan = [](int children, bool bothSides) {
        MapLinksPainter links;
        links.nodes = {makeNode("P")};
        links.positions = {{"P", QPointF(0, 0)}};
        for (int i = 1; i <= children; ++i) {
            const QString id = QStringLiteral("C%1").arg(i);
            links.nodes.append(makeNode(id, QStringLiteral("P")));
            // At widths that differ as titles do, on one side or on both.
            const double x = (150 + i % 7) * (bothSides && i % 4 >= 2 ? -1 : 1);
            // Integer division pairs the children up: 1 and 2 land at y = 30 and -30, 3 and 4 at
            // 60 and -60, and 2999 and 3000 at 45000 and -45000. With both sides in use, 2 and 3
            // of each four go left.
            links.positions.insert(id, QPointF(x, (i % 2 ? 30 : -30) * ((i + 1) / 2)));
        }
        links.treeLinkColour = kInk;
        // The last odd child, 2999 of 3000, has y = 45000, so the red link passes through the area
        // among many blue ones that also run down from the parent.
        links.branchColours = {{QStringLiteral("C%1").arg(children - 1), Qt::red}};
        return links;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes a QPaintDevice, so the same drawing goes to an image for its pixels and to a
        // QPicture for its recorded size.
        const auto draw = [&](QPaintDevice& device, const MapLinksPainter& painter) {
            QPainter p(&device);
            p.setTransform(c.view);
            painter.paint(p, QSizeF());
        };
        MapLinksPainter links = fan(3000, c.bothSides);
        // The views here only scale evenly and translate, so m11 is the scale itself: 1 or 2.5.
        links.screenScale = c.view.m11();
        QImage whole(200, 100, QImage::Format_ARGB32);
        whole.fill(Qt::white);
        draw(whole, links);
        links.visibleArea = c.view.inverted().mapRect(QRectF(0, 0, 200, 100));
        QImage cut(200, 100, QImage::Format_ARGB32);
        cut.fill(Qt::white);
        draw(cut, links);
        ASSERT_GT(inkedCount(whole), 200) << "the links cross the area";
        int differing = 0;
        int missing = 0;
        bool redShows = false;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200; ++x) {
                const QRgb w = whole.pixel(x, y), k = cut.pixel(x, y);
                // Both channels are needed: red tells blue ink from white, and blue tells red ink
                // from white. Green, used for `missing`, is 0 in either ink and so finds ink of
                // both colours.
                differing += std::abs(qRed(w) - qRed(k)) > 48 || std::abs(qBlue(w) - qBlue(k)) > 48;
                // Ink where no link nearby was drawn: a curve left out.
                missing += qGreen(w) < 128 && qGreen(k) > 224;
                // Blue ink fails on its red of 0 and the white ground on its blue of 255, so only
                // the red link can set this.
                redShows = redShows || (qRed(k) > 200 && qBlue(k) < 100);
            }
        // The limits follow the ink in the reference: for 2000 inked pixels, 100 may differ and 50
        // may be missing.
        EXPECT_LE(differing, inkedCount(whole) / 20);
        EXPECT_LE(missing, inkedCount(whole) / 40);
        EXPECT_TRUE(redShows) << "the link of another colour is drawn";

        // A QPicture records paint commands and size() gives the bytes recorded, so it measures
        // how much was stroked whatever the pixels look like.
        QPicture some;
        draw(some, links);
        MapLinksPainter many = fan(30000, c.bothSides);
        // Scale and area are taken from the smaller fan, which leaves the number of siblings as
        // the only difference between the recordings.
        many.screenScale = links.screenScale;
        many.visibleArea = links.visibleArea;
        QPicture tenTimes;
        draw(tenTimes, many);
        EXPECT_LT(tenTimes.size(), 2 * some.size()) << "ten times the siblings";
    }
}

// Tree links made for a layout draw what looking the links up draws; once the painter's nodes,
// centres or colours are no longer those they were made from, what is drawn follows the painter's.
TEST(MapLinksPainter, TreeLinksMadeForALayoutStandOnlyForIt) {
    MapLinksPainter links;
    // Gives three links over two levels. C and E have a branch colour, while D has none and takes
    // the black tree colour.
    links.nodes = {makeNode("P"), makeNode("C", QStringLiteral("P")), makeNode("D", QStringLiteral("P")),
                   makeNode("E", QStringLiteral("C"))};
    links.positions = {{"P", QPointF(20, 50)}, {"C", QPointF(100, 20)}, {"D", QPointF(180, 85)}, {"E", QPointF(190, 40)}};
    links.treeLinkColour = Qt::black;
    links.branchColours = {{"C", kInk}, {"E", kInk}};
    // Drawn before treeLinks is set, so this is the reference made by looking the links up.
    const QImage lookedUp = renderLinks(links);
    const auto made = treeLinksOf(links.nodes, links.positions, links.branchColours, nodeCentresOf(links.nodes, links.positions));
    // A plain pointer to what `made` owns. Copies of the painter share it, so `made` has to
    // outlive each of them.
    links.treeLinks = made.get();
    EXPECT_EQ(renderLinks(links), lookedUp);

    struct Case {
        const char* name;
        std::function<void(MapLinksPainter&)> change;
    };
    // Each case changes one input the links were made from: the centres, the branch colours or the
    // nodes. nodes[2] is D, which moves from P to C.
    const Case cases[] = {
        {"a node moved", [](MapLinksPainter& p) { p.positions.insert("D", QPointF(150, 10)); }},
        {"a branch recoloured", [](MapLinksPainter& p) { p.branchColours.insert("D", Qt::red); }},
        {"a node given another parent", [](MapLinksPainter& p) { p.nodes[2].parentId = QStringLiteral("C"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy still points to the links made for the old layout; it must notice that they no
        // longer fit.
        MapLinksPainter changed = links;
        c.change(changed);
        MapLinksPainter unmade = changed;
        unmade.treeLinks = nullptr;
        const QImage drawn = renderLinks(changed);
        // Shows that the change alters the picture. If it did not, the next check would also pass
        // with outdated links.
        EXPECT_NE(drawn, lookedUp);
        EXPECT_EQ(drawn, renderLinks(unmade));
    }
}

TEST(MapLinksPainter, ArrowHeads) {
    // The end head's arms (10 px at ±0.4 rad) reach (172, 53) and (172, 46); (16, 46) is inside a
    // square head but outside a circle; (28, 48) is inside a start triangle but off its open arms.
    struct Case {
        const char* name;
        ArrowType start;
        ArrowType end;
        QList<QPoint> inkedAt;
        QList<QPoint> blankAt;
    };
    // The arm points follow from the angle: 8 px back from the tip at x = 180 an arm is 8 × tan
    // 0.4 = 3.4 px off the line, at y = 53.4 or 46.6. The points at x = 183 and x = 17 lie beyond
    // the ends of the line, where only a head can leave ink.
    const QList<Case> cases{
        {"default end head", ArrowType::none, ArrowType::defaultArrow, {{172, 53}, {172, 46}}, {{16, 46}}},
        {"no head", ArrowType::none, ArrowType::none, {}, {{172, 53}, {172, 46}}},
        {"open start chevron", ArrowType::defaultArrow, ArrowType::none, {}, {{28, 48}}},
        {"circle start head", ArrowType::circle, ArrowType::none, {{17, 52}}, {{16, 46}}},
        {"square start head", ArrowType::square, ArrowType::none, {{17, 52}, {16, 46}}, {}},
        {"a start chevron after a filled end head is a solid triangle",
         ArrowType::defaultArrow,
         ArrowType::circle,
         {{28, 48}, {183, 50}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = renderLinks(relationPainter(c.start, c.end));
        for (const QPoint at : c.inkedAt) EXPECT_TRUE(inked(image, at.x(), at.y())) << at.x() << "," << at.y();
        for (const QPoint at : c.blankAt) EXPECT_FALSE(inked(image, at.x(), at.y())) << at.x() << "," << at.y();
    }
}

TEST(MapLinksPainter, RelationToAnUnplacedNodeIsSkipped) {
    MapLinksPainter links = relationPainter(ArrowType::circle, ArrowType::square);
    // Both ends have filled heads, so a circle painted at S alone, without its line, would show up
    // as ink.
    links.positions.remove("T");
    EXPECT_EQ(inkedCount(renderLinks(links)), 0);
}

TEST(MapLinksPainter, DottedRelationAndColourFallback) {
    MapLinksPainter links = relationPainter(ArrowType::none, ArrowType::none);
    links.relations[0].style.dash = DashPattern::dotted;
    // A colour name is not made of hex digits, so the relation counts as having no colour of its
    // own.
    links.relations[0].style.color = QStringLiteral("blue");
    // The line starts at x = 20, so the first dot covers 20 to 22 and the gap runs on to 26: x =
    // 21 is ink and x = 24 is blank. Single channels are read because inked() takes red for blank.
    const QImage image = renderLinks(links);
    // Falls back to the red relation colour; dots of 2 px every 6 px leave gaps.
    EXPECT_GT(qRed(image.pixel(21, 50)), 200);
    EXPECT_LT(qGreen(image.pixel(21, 50)), 120);
    EXPECT_EQ(qRed(image.pixel(24, 50)), 255);
    EXPECT_EQ(qGreen(image.pixel(24, 50)), 255);
}

TEST(MapLinksPainter, RepaintsOnlyWhenItsInputsChange) {
    const MapLinksPainter first = relationPainter(ArrowType::none, ArrowType::defaultArrow);
    MapLinksPainter same = first;
    EXPECT_FALSE(same.shouldRepaint(first));
    same.branchColours.insert("T", Qt::green);
    EXPECT_TRUE(same.shouldRepaint(first));
    MapLinksPainter moved = first;
    // T is inserted at the centre it already has, and a repaint is still expected: for positions a
    // write counts as a change, even when the values stay equal.
    moved.positions.insert("T", QPointF(180, 50));
    EXPECT_TRUE(moved.shouldRepaint(first));
    MapLinksPainter reselected = first;
    reselected.selectedNodeId = QStringLiteral("S");
    EXPECT_TRUE(reselected.shouldRepaint(first));
}

TEST(CanvasPaths, ColourTextsReadByTheCanvasAndByTheStylePanel) {
    // The canvas trims blanks; the style panel reads the stored text exactly.
    struct Case {
        std::optional<QString> text;
        // Written as 0xAARRGGBB; nullopt means that the text yields no colour.
        std::optional<QRgb> canvas;
        std::optional<QRgb> panel;
    };
    // Hash signs are dropped wherever they stand, so "##12#AB34" reads as 12AB34. What remains
    // must be six hex digits, which get the alpha FF, or eight, which bring their own; seven
    // digits or a stray G give no colour.
    const QList<Case> cases{
        {std::nullopt, std::nullopt, std::nullopt},
        {"#12AB34", 0xFF12AB34, 0xFF12AB34},
        {"12ab34", 0xFF12AB34, 0xFF12AB34},
        {"##12#AB34", 0xFF12AB34, 0xFF12AB34},
        {"  #12AB34 ", 0xFF12AB34, std::nullopt},
        {"#8012AB34", 0x8012AB34, 0x8012AB34},
        {"red", std::nullopt, std::nullopt},
        {"#12AB3G", std::nullopt, std::nullopt},
        {"1234567", std::nullopt, std::nullopt},
        {"#", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // Plain numbers are compared because QColor's equality also looks at how the colour was
    // specified.
    const auto rgba = [](const std::optional<QColor>& colour) -> std::optional<QRgb> {
        return colour ? std::optional<QRgb>(colour->rgba()) : std::nullopt;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rgba(colorFromHex(c.text)), c.canvas) << qPrintable(c.text.value_or("null"));
        EXPECT_EQ(rgba(parseHexColor(c.text)), c.panel) << qPrintable(c.text.value_or("null"));
    }
}

// The x read at a height is where the drawn curve passes it, whichever way the link runs.
TEST(CanvasPaths, LinkXAtYFollowsTheDrawnCurve) {
    // The links run steeply down to the right and to the left, upwards, and almost level: the last
    // goes 870 px left and 1 px up, where a tiny step in y means a long way in x.
    const QLineF links[] = {{0, 0, 150, 40000}, {0, 0, -150, 40000}, {10, 500, 400, -20}, {-30, 7, -900, 6}};
    for (const QLineF& link : links) {
        const QPainterPath path = linkPath(link.p1(), link.p2());
        // A start point and one cubic make four elements: the start, two control points and the
        // end.
        ASSERT_EQ(path.elementCount(), 4);
        const QPointF c[4] = {path.elementAt(0), path.elementAt(1), path.elementAt(2), path.elementAt(3)};
        for (const double t : {0.0, 0.003, 0.2, 0.5, 0.77, 1.0}) {
            const double u = 1 - t;
            // The cubic Bézier formula, worked out apart from linkXAtY. At t = 0.5 it gives (c0 +
            // 3 c1 + 3 c2 + c3) / 8. The y found here is then handed over, and the same x must
            // come back.
            const QPointF at = u * u * u * c[0] + 3 * u * u * t * c[1] + 3 * u * t * t * c[2] + t * t * t * c[3];
            // The tolerance grows with the link's extent: for the first link it is 1e-6 × (1 + 150
            // + 40000), about 0.04 px.
            EXPECT_NEAR(linkXAtY(link.p1(), link.p2(), at.y()), at.x(),
                        1e-6 * (1 + std::abs(link.dx()) + std::abs(link.dy())))
                << link.p2().x() << " " << t;
        }
    }
}

TEST(CanvasPaths, DashingStartsEveryContourWithADash) {
    QPainterPath line(QPointF(0, 0));
    line.lineTo(9, 0);
    const QList<QPolygonF> dots = dashPath(line, DashPattern::dotted).toSubpathPolygons();
    // Dots are 2 long with gaps of 4, so on a line of 9 they cover 0–2 and 6–8; a third would
    // start at 12, past the end.
    ASSERT_EQ(dots.size(), 2);
    EXPECT_EQ(dots[0].first(), QPointF(0, 0));
    EXPECT_EQ(dots[0].last(), QPointF(2, 0));
    EXPECT_EQ(dots[1].first(), QPointF(6, 0));
    EXPECT_EQ(dots[1].last(), QPointF(8, 0));

    QPainterPath twoContours = line;
    twoContours.moveTo(0, 10);
    twoContours.lineTo(20, 10);
    // Dashes are 8 long with gaps of 5. Had the pattern run on from the first contour, which ends
    // 1 into a gap, the second would begin with the 4 left of that gap and its first dash at x =
    // 4, not 0.
    const QList<QPolygonF> dashes = dashPath(twoContours, DashPattern::dashed).toSubpathPolygons();
    ASSERT_EQ(dashes.size(), 3);  // 0–8 on the first; 0–8 and 13–20 (cut at the end) on the second
    EXPECT_EQ(dashes[1].first(), QPointF(0, 10));
    EXPECT_EQ(dashes[2].first(), QPointF(13, 10));
    EXPECT_EQ(dashes[2].last(), QPointF(20, 10));

    EXPECT_EQ(dashPath(line, DashPattern::solid), line);
}

// Gives the shortest distance from `p` to the edges between consecutive points. No edge is added
// from the last point to the first, so the caller closes the outline; fewer than two points leave
// 1e9.
double distanceToOutline(const QPolygonF& outline, QPointF p) {
    double best = 1e9;
    for (qsizetype i = 0; i + 1 < outline.size(); ++i) {
        const QLineF edge(outline[i], outline[i + 1]);
        // The share of the edge at which `p` projects onto it, held between the two ends. For an
        // edge from (0, 0) to (10, 0) and p = (13, 4), 1.3 becomes 1 and the distance is 5,
        // measured from the end point. The lower bound of 1e-9 avoids a division by zero on an
        // edge without length.
        const double t = std::clamp(
            QPointF::dotProduct(p - edge.p1(), edge.p2() - edge.p1()) / std::max(1e-9, edge.length() * edge.length()),
            0.0, 1.0);
        best = std::min(best, QLineF(p, edge.pointAt(t)).length());
    }
    return best;
}

TEST(NodeShapeBorder, OutlinesFollowTheShape) {
    const QRectF box(10, 10, 100, 40);
    NodeShapeBorder hexagon{NodeShape::hexagon, BorderSide{kInk, 2}};
    const QImage solid = render({120, 60}, [&](QPainter& p) { hexagon.paint(p, box); });
    EXPECT_TRUE(inked(solid, 11, 30));   // the left corner
    EXPECT_FALSE(inked(solid, 11, 11));  // where a rectangle's corner would be
    EXPECT_FALSE(inked(solid, 60, 30));

    SCOPED_TRACE("a dashed hexagon: every dash lies on the six-cornered outline");
    const DashedShapeBorder dashed{hexagon, BorderSide{kInk, 2}, DashPattern::dashed};
    // Shrinking the box by 1, half the side's width of 2, gives the middle line of a stroke that
    // stays within the box.
    QPolygonF outline = hexagon.outerPath(box.adjusted(1, 1, -1, -1)).toFillPolygon();
    if (!outline.isClosed()) outline << outline.first();
    int pieces = 0;
    for (const QPolygonF& dash :
         dashPath(dashed.outerPath(box.adjusted(1, 1, -1, -1)), DashPattern::dashed).toSubpathPolygons()) {
        ++pieces;
        for (const QPointF& point : dash) EXPECT_LT(distanceToOutline(outline, point), 0.01);
    }
    // Without a count, a path that yields no dashes would pass the loop above unchecked.
    EXPECT_GT(pieces, 10);
    const QImage dashedImage = render({120, 60}, [&](QPainter& p) { dashed.paint(p, box); });
    EXPECT_GT(inkedCount(dashedImage), 0);
    // The gaps must leave less ink than the solid border of the same colour and width.
    EXPECT_LT(inkedCount(dashedImage), inkedCount(solid));

    SCOPED_TRACE("no outline for a side of width 0 or style none");
    // Either reason must be enough by itself: the second side still has a width of 2. It is tried
    // on a plain shape border and on a dashed one.
    for (const BorderSide side : {BorderSide{kInk, 0}, BorderSide{kInk, 2, true}}) {
        EXPECT_EQ(inkedCount(render({120, 60},
                                    [&](QPainter& p) {
                                        NodeShapeBorder{NodeShape::oval, side}.paint(p, box);
                                    })),
                  0);
        EXPECT_EQ(
            inkedCount(render({120, 60},
                              [&](QPainter& p) {
                                  DashedShapeBorder{RoundedRectBorder{6, {}}, side, DashPattern::dotted}.paint(p, box);
                              })),
            0);
    }
}

TEST(NodeShapeBorder, ScalingKeepsShapeAndPattern) {
    // The inner border has a side of its own, 1 wide, besides the outer one of 2. Scaling by 2
    // takes the outer width to 4 and the radius from 6 to 12.
    const DashedShapeBorder border{RoundedRectBorder{6, BorderSide{kInk, 1}}, BorderSide{kInk, 2}, DashPattern::dotted};
    const DashedShapeBorder scaled = border.scaled(2);
    EXPECT_EQ(scaled.side.width, 4);
    EXPECT_EQ(scaled.pattern, DashPattern::dotted);
    // std::get throws if the inner border is of another kind, so this also checks that scaling
    // keeps its type.
    EXPECT_EQ(std::get<RoundedRectBorder>(scaled.inner).radius, 12);
    // A factor of 0 brings the width of 2 down to 0, and a side without width no longer paints.
    const NodeShapeBorder vanished = NodeShapeBorder{NodeShape::oval, BorderSide{kInk, 2}}.scaled(0);
    EXPECT_FALSE(vanished.side.paints());
}

TEST(NodeShapePath, ShapesHaveTheirCorners) {
    // Points close to the corners tell the shapes apart. For a diamond that touches the middle of
    // each side of the 90 × 30 box, (10, 5) gives 35/45 + 10/15 = 1.44, above 1 and so outside.
    // The parallelogram lacks its top left corner but keeps the top right one.
    const QSizeF size(90, 30);
    EXPECT_TRUE(nodeShapePath(NodeShape::fork, size).contains(QPointF(1, 1)));
    EXPECT_FALSE(nodeShapePath(NodeShape::oval, size).contains(QPointF(2, 2)));
    EXPECT_FALSE(nodeShapePath(NodeShape::diamond, size).contains(QPointF(10, 5)));
    EXPECT_TRUE(nodeShapePath(NodeShape::diamond, size).contains(QPointF(45, 15)));
    EXPECT_FALSE(nodeShapePath(NodeShape::parallelogram, size).contains(QPointF(2, 2)));
    EXPECT_TRUE(nodeShapePath(NodeShape::parallelogram, size).contains(QPointF(88, 2)));
    EXPECT_FALSE(nodeShapePath(NodeShape::hexagon, size).contains(QPointF(2, 2)));
    const QPainterPath callout = nodeShapePath(NodeShape::callout, size);
    EXPECT_TRUE(callout.contains(QPointF(12, 27)));  // the tail
    EXPECT_FALSE(callout.contains(QPointF(60, 28)));
}

TEST(FramePainters, FramesSitOutsideTheBox) {
    const QSizeF box(100, 40);
    // Generic, since the two frame painters are separate types. The shift by 30 puts the box at x
    // 30–130 and y 30–70, which leaves room in the image for what is painted outside it.
    const auto paintAt = [&](const auto& painter) {
        return render({160, 100}, [&](QPainter& p) {
            p.translate(30, 30);
            painter.paint(p, box);
        });
    };
    const QImage ring = paintAt(HighlightRingPainter{kInk});
    EXPECT_TRUE(inked(ring, 30 - 8, 50));
    EXPECT_TRUE(inked(ring, 80, 30 + 40 + 7));
    // 3 px outside the box is still blank, so there is a gap between the box and the ring.
    EXPECT_FALSE(inked(ring, 30 - 3, 50));

    // The dashed frame lies 3 px outside the box, its corners rounded inwards.
    const QImage mark = paintAt(MarkOutlinePainter{kInk});
    // Ink may reach 5 px outside the box and, because of the rounded corners, 8 px into it: x
    // 25–134 and y 25–74, without x 38–121 and y 38–61.
    const QRect outerBound(30 - 5, 30 - 5, 110, 50);
    const QRect innerBound(30 + 8, 30 + 8, 84, 24);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 160; ++x)
            if (inked(mark, x, y)) {
                EXPECT_TRUE(outerBound.contains(x, y) && !innerBound.contains(x, y)) << x << "," << y;
            }
    // The loop above would also pass on a blank image, so some ink is required; the dashes must
    // still leave less of it than the ring.
    EXPECT_GT(inkedCount(mark), 50);
    EXPECT_LT(inkedCount(mark), inkedCount(paintAt(HighlightRingPainter{kInk})));

    EXPECT_TRUE(MarkOutlinePainter{kInk}.shouldRepaint(MarkOutlinePainter{Qt::red}));
    EXPECT_FALSE(HighlightRingPainter{kInk}.shouldRepaint(HighlightRingPainter{kInk}));
}

}  // namespace
}  // namespace tarnwell
