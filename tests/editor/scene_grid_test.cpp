/*
 * Checks that a SceneGrid narrows down which boxes to look at without losing one that matters. Its
 * answers are held against a plain scan over all boxes, first for random and awkward boxes and
 * then for coordinates too far apart for a grid. The last test goes through the real painting
 * path: it paints the same map with and without the grids and compares the images pixel by pixel.
 */
#include "app/editor/map_canvas_state.h"
#include "app/editor/scene_grid.h"
#include "tests/editor/editor_fixtures.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <limits>

namespace tarnwell {
namespace {

// QRectF::intersects is false for an empty rectangle and for rectangles that only share an edge,
// so neither counts as a required hit.
QList<int> bruteForce(const QList<QRectF>& boxes, const QRectF& area) {
    QList<int> items;
    for (int i = 0; i < boxes.size(); ++i)
        if (boxes[i].intersects(area)) items.append(i);
    return items;
}

// Every box that meets the area must be returned (extra candidates are allowed, missing ones are not).
void expectCovers(const SceneGrid& grid, const QList<QRectF>& boxes, const QRectF& area) {
    // The order is checked first because adjacent_find only sees neighbours: it finds each
    // duplicate only in a sorted list.
    const QList<int> found = grid.itemsIn(area);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << "an item came twice";
    for (const int i : bruteForce(boxes, area)) EXPECT_TRUE(found.contains(i)) << "missing item " << i;
}

TEST(SceneGrid, FindsEveryBoxThatMeetsTheArea) {
    // A fixed seed, so that a failure comes back with the same boxes on the next run.
    QRandomGenerator random(7);
    QList<QRectF> boxes;
    for (int i = 0; i < 2000; ++i)
        boxes.append(QRectF(random.bounded(20000.0) - 10000, random.bounded(8000.0), 40 + random.bounded(200.0),
                            20 + random.bounded(60.0)));
    // A link across the whole sheet, one along a cell edge, and an empty box.
    boxes.append(QRectF(-10000, 0, 20000, 24));
    boxes.append(QRectF(400, 0, 24, 8000));
    boxes.append(QRectF(5, 5, 0, 0));
    SceneGrid grid;
    grid.build(boxes);
    // In turn: a window of ordinary size, everything, a tiny spot in the far corner, a sliver from
    // 399 to 401 across the left edge of the tall link at 400, and a place beyond all boxes, which
    // reach no further right than 10240.
    const QList<QRectF> areas = {QRectF(-200, 100, 600, 400), QRectF(-20000, -20000, 40000, 40000),
                                 QRectF(9990, 7990, 5, 5), QRectF(399, 3000, 2, 2), QRectF(50000, 0, 10, 10)};
    for (const QRectF& area : areas) {
        SCOPED_TRACE(area.x());
        expectCovers(grid, boxes, area);
    }
    // The empty box was appended last, so it has the last index. It must be absent even from an
    // area that encloses it, which expectCovers would not notice, as it allows extra items.
    EXPECT_FALSE(grid.itemsIn(QRectF(-20000, -20000, 40000, 40000)).contains(int(boxes.size() - 1)));
    EXPECT_LT(grid.itemsIn(QRectF(-200, 100, 600, 400)).size(), 200) << "a small area looks at few items";
}

TEST(SceneGrid, BoxesBeyondAnyGridAreAllReturned) {
    // The two outer boxes are half the largest double apart: still a finite distance, but far more
    // than cells of a usable size could cover. Only the box at the origin meets the area below,
    // yet all three have to come back.
    const double huge = std::numeric_limits<double>::max() / 4;
    const QList<QRectF> boxes = {QRectF(-huge, -huge, 10, 10), QRectF(huge, huge, 10, 10), QRectF(0, 0, 10, 10)};
    SceneGrid grid;
    grid.build(boxes);
    EXPECT_EQ(grid.itemsIn(QRectF(0, 0, 1, 1)), (QList<int>{0, 1, 2}));
    // Building again replaces the earlier contents, so nothing of the three boxes may remain.
    grid.build({});
    EXPECT_TRUE(grid.itemsIn(QRectF(0, 0, 1, 1)).isEmpty());
}

// The grids only choose what to look at: a frame painted with them equals one painted without.
TEST(SceneGrid, PaintingWithTheGridsGivesTheSamePixels) {
    MapDocument document;
    document.id = QStringLiteral("map");
    document.sheets = {MapSheet{QStringLiteral("sheet"), QStringLiteral("map"), QStringLiteral("Sheet"),
                                QStringLiteral("n0"), 0}};
    // A tree with three children to a node: n1 to n3 hang under n0, n4 to n6 under n1, and the
    // last one, n599, under n199. That puts the last node six levels below the root.
    for (int i = 0; i < 600; ++i) {
        std::optional<QString> parent;
        if (i > 0) parent = QStringLiteral("n%1").arg((i - 1) / 3);
        MapNode node = test::makeNode(QStringLiteral("n%1").arg(i), parent);
        node.mapId = document.id;
        node.sheetId = QStringLiteral("sheet");
        document.nodes.append(node);
    }
    document.settings.edgeColorConfiguration = {"#E53935", "#43A047"};
    MapCanvasState state(nullptr, document, 0);
    // Without animations the frames depend only on the document and the view, so two paintings of
    // one view can be compared.
    state.view().setAnimationsEnabled(false);
    state.view().setViewportSize(QSizeF(640, 400));
    const QPointF leaf = state.layout().positions.value(document.nodes.last().id);

    const auto paint = [&](bool withGrids, const QTransform& view) {
        QImage image(640, 400, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        CanvasPalette palette;
        palette.outline = Qt::darkGray;
        palette.surfaceContainerHigh = QColor(0xE8, 0xEC, 0xF2);
        palette.onSurface = Qt::black;
        SheetFrame frame = state.frame(palette);
        // With both pointers null the painter has no grid to choose by, which gives the reference
        // image.
        if (!withGrids) frame.nodeGrid = frame.linkGrid = nullptr;
        paintSheet(painter, frame, state.boxes(), view, QRectF(0, 0, 640, 400));
        return image;
    };
    // The left factor of a QTransform product is applied first, so the scale comes before the
    // shift. The first view puts the last leaf in the middle at (320, 200), the second shows the
    // sheet at a twentieth of its size, and the third doubles it with the leaf at (320, 100).
    const QList<QTransform> views = {QTransform::fromTranslate(320 - leaf.x(), 200 - leaf.y()),
                                     QTransform::fromScale(0.05, 0.05) * QTransform::fromTranslate(320, 200),
                                     QTransform::fromScale(2, 2) * QTransform::fromTranslate(320 - 2 * leaf.x(), 100 - 2 * leaf.y())};
    for (const QTransform& view : views) {
        const QImage plain = paint(false, view);
        EXPECT_EQ(paint(true, view), plain);
        // Two blank images would be equal as well, so the reference must differ from an all-white
        // one.
        EXPECT_NE(plain, [] { QImage blank(640, 400, QImage::Format_ARGB32); blank.fill(Qt::white); return blank; }())
            << "the view shows something";
    }
}

}  // namespace
}  // namespace tarnwell
