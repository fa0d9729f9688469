/*
 * Calls the canvas's view and key functions with hand-made matrices, node lists and keys, and
 * compares the results with values worked out beforehand. The tests share two small builders and
 * no state, so they can run in any order. A view is a QTransform from scene to viewport: zooming,
 * fitting, restoring and revealing each return a new one, while drop and arrow lookups work on
 * scene positions. One test also reads the help pages from disk and passes the keys they name
 * through the same key functions.
 */
#include "app/editor/canvas_viewport.h"

#include <QFile>
#include <QKeySequence>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tarnwell;

namespace {

// Maps a point p to k * p + t, so the translation is in view units and is not scaled: scaled(2,
// (5, 10)) takes (1, 1) to (7, 12).
QTransform scaled(double k, QPointF t = {}) { return QTransform(k, 0, 0, k, t.x(), t.y()); }

TEST(CanvasViewport, ZoomAboutKeepsTheFocalPointAndClampsTheScale) {
    // The first two cases cross the limits: 3.5 x 1.25 = 4.375 is held at 4.0, and 0.11 x 0.8 =
    // 0.088 at 0.1. The other two stay between the limits and get exactly the requested scale.
    const struct {
        double from;
        double factor;
        double to;
    } cases[] = {{3.5, 1.25, 4.0}, {0.11, 0.8, 0.1}, {1.0, 2.0, 2.0}, {2.5, 1 / 2.5, 1.0}};
    for (const auto& c : cases) {
        const QTransform m = scaled(c.from, QPointF(37, -12));
        const QPointF focal(250, 130);
        // The scene point under the focal point before the zoom. It must map back to the focal
        // point afterwards, also in the clamped cases, so the translation has to follow the scale
        // really applied and not the requested factor.
        const QPointF under = m.inverted().map(focal);
        const QTransform z = zoomAbout(m, focal, c.factor);
        EXPECT_NEAR(viewScale(z), c.to, 1e-12) << c.from << " x " << c.factor;
        const QPointF still = z.map(under);
        EXPECT_NEAR(still.x(), focal.x(), 1e-9);
        EXPECT_NEAR(still.y(), focal.y(), 1e-9);
    }
}

TEST(CanvasViewport, FitNeverZoomsInAndCentresTheBoxInTheInsetArea) {
    const ViewInsets insets;  // 92 top, 64 right, 16 bottom
    // The box would still fit if it were enlarged several times, yet the scale stops at 1.
    const QTransform small = fitMatrix(QRectF(0, 0, 100, 50), QSizeF(1000, 800), insets);
    EXPECT_DOUBLE_EQ(viewScale(small), 1.0);
    // What the insets leave free: 936 x 692 starting at (0, 92), with its centre at (468, 438).
    // The box's centre must land there, not at the viewport's centre (500, 400).
    const QRectF area(0, 92, 1000 - 64, 800 - 92 - 16);
    EXPECT_EQ(small.map(QPointF(50, 25)), area.center());

    const QTransform big = fitMatrix(QRectF(-2000, -500, 4000, 1000), QSizeF(1000, 800), insets);
    // The width decides here: 936 less 96 of padding is 840, and 840 / 4000 = 0.21. The height
    // would allow at least (692 - 96) / 1000 = 0.596, so the smaller scale wins.
    EXPECT_NEAR(viewScale(big), (936.0 - 96) / 4000, 1e-12);
    EXPECT_TRUE(area.contains(big.mapRect(QRectF(-2000, -500, 4000, 1000))));

    // A fit would need a scale below 0.0001. The lower zoom limit wins, even though the box then
    // doesn't fit.
    EXPECT_DOUBLE_EQ(viewScale(fitMatrix(QRectF(0, 0, 1e7, 1e7), QSizeF(1000, 800), insets)), 0.1);
}

TEST(CanvasViewport, EaseOutCubicRisesFastThenSettles) {
    EXPECT_DOUBLE_EQ(easeOutCubic(0), 0);
    EXPECT_DOUBLE_EQ(easeOutCubic(1), 1);
    double last = 0;
    for (int i = 1; i <= 100; ++i) {
        const double v = easeOutCubic(i / 100.0);
        // Equal neighbours are allowed, since the curve is almost flat near its end; only a step
        // backwards fails.
        EXPECT_GE(v, last);
        last = v;
    }
    // The curve's y at x = 0.5, found once by solving the Bézier numerically.
    EXPECT_NEAR(easeOutCubic(0.5), 0.8751, 5e-4);
    // Scale and translation are each blended linearly: halfway between 1 and 3 is 2, and halfway
    // between (0, 0) and (10, 20) is (5, 10). Any easing has to be applied to the fraction before
    // the call.
    const QTransform mid = interpolateMatrix(scaled(1), scaled(3, QPointF(10, 20)), 0.5);
    EXPECT_EQ(mid, scaled(2, QPointF(5, 10)));
}

TEST(CanvasViewport, SavedViewRoundTripsAndRestoresOnlyWhenSomethingShows) {
    const QSizeF viewport(800, 600);
    const QPointF root(500, 400);
    // Doubling about (300, 200) turns the translation (-100, 50) into (-500, -100). The viewport's
    // centre (400, 300) then shows scene point (450, 200), which is (-50, -200) from the root.
    const QTransform view = zoomAbout(scaled(1, QPointF(-100, 50)), QPointF(300, 200), 2);
    const SavedView saved = viewportCentreInScene(view, viewport, root);
    ASSERT_TRUE(saved.isUsable());
    // The root itself falls outside this view, at (500, 700) in a viewport 600 high. The node
    // "shown" sits at the saved centre, so it is the one that lets the view be restored.
    const QHash<QString, QPointF> centres{{"root", root}, {"shown", root + saved.centreOffset}};
    const auto restored = restoredViewMatrix(saved, root, viewport, centres);
    ASSERT_TRUE(restored);
    EXPECT_NEAR(restored->dx(), view.dx(), 1e-9);
    EXPECT_NEAR(restored->dy(), view.dy(), 1e-9);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A zero, NaN or infinite scale and a non-finite offset on either axis each make a saved view
    // unusable. Restoring must then give no matrix rather than one that spoils later mapping.
    for (const SavedView& unusable : {SavedView{{0, 0}, 0}, SavedView{{0, 0}, nan}, SavedView{{0, 0}, inf},
                                      SavedView{{nan, 0}, 1}, SavedView{{0, inf}, 1}}) {
        EXPECT_FALSE(unusable.isUsable());
        EXPECT_FALSE(restoredViewMatrix(unusable, root, viewport, centres));
    }
    // At scale 1 the view would span x from 5100 to 5900 in the scene, while the two nodes lie at
    // 500 and 450.
    EXPECT_FALSE(restoredViewMatrix(SavedView{{5000, 0}, 1}, root, viewport, centres)) << "shows no node";
    // A scale beyond the limit is still usable: 9 is brought down to 4 instead of being refused.
    // The zero offset puts the root in the middle, so there is a matrix to dereference.
    EXPECT_DOUBLE_EQ(viewScale(*restoredViewMatrix(SavedView{{0, 0}, 9}, root, viewport, centres)), 4.0);
    // The left and top edges are inside, the right and bottom ones are not.
    const QHash<QString, QPointF> onRightEdge{{"n", root + QPointF(400, 0)}};
    // The root lands at the centre (400, 300), so a node 400 to its right lands at x = 800,
    // exactly the viewport's width, and doesn't count as shown.
    EXPECT_FALSE(restoredViewMatrix(SavedView{{0, 0}, 1}, root, viewport, onRightEdge));
    const QHash<QString, QPointF> onLeftEdge{{"n", root - QPointF(400, 300)}};
    // This node lands at (0, 0), the corner where both included edges meet, and is enough to
    // restore the view.
    EXPECT_TRUE(restoredViewMatrix(SavedView{{0, 0}, 1}, root, viewport, onLeftEdge));
}

// Without a parent, parentId keeps its default, which is how these tests make a root or a floating
// node.
MapNode node(const char* id, const char* parent = nullptr) {
    MapNode n;
    n.id = QString::fromLatin1(id);
    if (parent) n.parentId = QString::fromLatin1(parent);
    return n;
}

TEST(CanvasViewport, DropTargetIsTheNearestNodeStrictlyWithin80OutsideTheBranch) {
    const QList<MapNode> nodes{node("root"), node("a", "root"), node("b", "root"), node("a1", "a"), node("c", "root")};
    const QHash<QString, QPointF> at{{"root", {0, 0}}, {"a", {200, 0}}, {"b", {200, 100}}, {"a1", {400, 0}}, {"c", {200, 200}}};
    // The branch being dragged: the node and its descendant. A node must not be dropped onto its
    // own branch, as that would make a cycle.
    const QSet<QString> draggingA{"a", "a1"};
    // Only b comes close: c and a are both about 128 away. One unit nearer, at 79, b becomes the
    // target.
    EXPECT_FALSE(findDropTarget({280, 100}, false, nodes, draggingA, at)) << "exactly 80 units is not a target";
    EXPECT_EQ(findDropTarget({279, 100}, false, nodes, draggingA, at), QString("b"));
    // The point lies exactly on a1, which is excluded. The nearest node outside the branch is b,
    // about 224 away, so the result is empty and not a more distant node.
    EXPECT_FALSE(findDropTarget({400, 0}, false, nodes, draggingA, at)) << "the branch's own nodes are never targets";
    // Both b and c are 50 away. The order of the node list settles it, because the position hash
    // has no dependable order.
    EXPECT_EQ(findDropTarget({200, 150}, false, nodes, draggingA, at), QString("b")) << "a tie goes to the earlier node";
    // The point is right on b and nothing is excluded, so the flag alone has to rule out a target.
    EXPECT_FALSE(findDropTarget({200, 100}, true, nodes, {}, at)) << "dragging the root";
}

TEST(CanvasViewport, ShortcutsNeedControlWithAltAndMetaUp) {
    const auto ctrl = Qt::ControlModifier;
    // The keypad modifier doesn't matter, so both plus keys zoom in. Shift is accepted for zooming
    // in, since many layouts need it to type a plus. It turns undo into redo for Z, but leaves V
    // without an action. Alt or Meta cancels a shortcut even while Control is held.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<CanvasShortcut> action;
    } cases[] = {
        {Qt::Key_Equal, ctrl, CanvasShortcut::zoomIn},
        {Qt::Key_Equal, ctrl | Qt::ShiftModifier, CanvasShortcut::zoomIn},
        {Qt::Key_Plus, ctrl | Qt::ShiftModifier, CanvasShortcut::zoomIn},
        {Qt::Key_Plus, ctrl | Qt::KeypadModifier, CanvasShortcut::zoomIn},
        {Qt::Key_Minus, ctrl | Qt::KeypadModifier, CanvasShortcut::zoomOut},
        {Qt::Key_0, ctrl, CanvasShortcut::resetZoom},
        {Qt::Key_1, ctrl | Qt::KeypadModifier, CanvasShortcut::fitSheet},
        {Qt::Key_Z, ctrl, CanvasShortcut::undo},
        {Qt::Key_Z, ctrl | Qt::ShiftModifier, CanvasShortcut::redo},
        {Qt::Key_Y, ctrl, CanvasShortcut::redo},
        {Qt::Key_X, ctrl, CanvasShortcut::cut},
        {Qt::Key_C, ctrl, CanvasShortcut::copy},
        {Qt::Key_V, ctrl, CanvasShortcut::paste},
        {Qt::Key_V, ctrl | Qt::ShiftModifier, std::nullopt},
        {Qt::Key_C, ctrl | Qt::AltModifier, std::nullopt},
        {Qt::Key_Equal, Qt::NoModifier, std::nullopt},
        {Qt::Key_Z, ctrl | Qt::AltModifier, std::nullopt},
        {Qt::Key_0, ctrl | Qt::MetaModifier, std::nullopt},
        {Qt::Key_A, ctrl, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canvasShortcutFor(c.key, c.modifiers), c.action) << c.key << " " << int(c.modifiers);
}

TEST(CanvasViewport, NodeKeysAreThePlainKeysOfTheUsualNodeActions) {
    // The keypad modifier is ignored here too, so keypad arrows and Insert work, while Shift,
    // Control and Alt each cancel the action. Qt usually reports Shift+Tab as Key_Backtab, so both
    // forms are listed. Return, Enter and Escape give no node action.
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<CanvasNodeKey> action;
    } cases[] = {
        {Qt::Key_Tab, Qt::NoModifier, CanvasNodeKey::addChild},
        {Qt::Key_Insert, Qt::KeypadModifier, CanvasNodeKey::addChild},
        {Qt::Key_F2, Qt::NoModifier, CanvasNodeKey::rename},
        {Qt::Key_Delete, Qt::NoModifier, CanvasNodeKey::remove},
        {Qt::Key_Space, Qt::NoModifier, CanvasNodeKey::toggleCollapsed},
        {Qt::Key_Left, Qt::KeypadModifier, CanvasNodeKey::left},
        {Qt::Key_Right, Qt::NoModifier, CanvasNodeKey::right},
        {Qt::Key_Up, Qt::NoModifier, CanvasNodeKey::up},
        {Qt::Key_Down, Qt::NoModifier, CanvasNodeKey::down},
        {Qt::Key_Return, Qt::NoModifier, std::nullopt},
        {Qt::Key_Enter, Qt::KeypadModifier, std::nullopt},
        {Qt::Key_Escape, Qt::NoModifier, std::nullopt},
        {Qt::Key_Tab, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_Backtab, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_Tab, Qt::ControlModifier, std::nullopt},
        {Qt::Key_Delete, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_Up, Qt::AltModifier, std::nullopt},
        {Qt::Key_Space, Qt::ControlModifier, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canvasNodeKeyFor(c.key, c.modifiers), c.action) << c.key << " " << int(c.modifiers);
}

// root with right children r1 (children r1a, r1b, r1c where r1c is not placed) and r2, a left child
// l1 and l2, and a floating node f with a child on each side.
TEST(CanvasViewport, ArrowsMoveToTheParentTheNearestChildOrTheNearestSiblingOnTheSameSide) {
    // The order matters: it decides between children that are equally near. r1c is listed but has
    // no entry in the position table, and f has no parent.
    const QList<MapNode> nodes = {node("root"),
                                  node("r1", "root"),
                                  node("l1", "root"),
                                  node("r2", "root"),
                                  node("l2", "root"),
                                  node("r1a", "r1"),
                                  node("r1b", "r1"),
                                  node("r1c", "r1"),
                                  node("l1a", "l1"),
                                  node("f"),
                                  node("fl", "f"),
                                  node("fr", "f")};
    // The nodes carry no side of their own, so left and right have to come from x here. Smaller y
    // is higher up.
    const QHash<QString, QPointF> at = {{"root", {0, 0}},      {"r1", {200, -60}},  {"r2", {200, 60}},
                                        {"l1", {-200, -20}},   {"l2", {-200, 40}},  {"r1a", {400, -90}},
                                        {"r1b", {400, -50}},   {"l1a", {-400, -20}}, {"f", {0, 500}},
                                        {"fl", {-150, 480}},   {"fr", {150, 530}}};
    const auto left = CanvasNodeKey::left;
    const auto right = CanvasNodeKey::right;
    const auto up = CanvasNodeKey::up;
    const auto down = CanvasNodeKey::down;
    // Left and right depend on the side: from r1, left leads back to the root and right goes
    // outwards; from l1 it is the other way round. Up and down look for a sibling on the same
    // side, so l1 at -20 goes down to l2 at 40. Where nothing lies that way the result is empty,
    // with no wrapping round.
    const struct {
        const char* from;
        CanvasNodeKey arrow;
        std::optional<QString> to;
    } cases[] = {
        {"root", right, "r1"},  // -60 and 60 are as near: the earlier one
        {"root", left, "l1"},
        {"root", up, std::nullopt},
        {"r1", left, "root"},
        {"r1", right, "r1b"},  // -50 is nearer to -60 than -90; r1c is not placed
        {"r1", down, "r2"},
        {"r1", up, std::nullopt},
        {"r2", up, "r1"},
        {"r2", right, std::nullopt},
        {"l1", right, "root"},
        {"l1", left, "l1a"},
        {"l1", down, "l2"},  // r2 lies lower but on the other side
        {"l2", up, "l1"},
        {"r1b", up, "r1a"},
        {"r1b", down, std::nullopt},
        {"r1a", left, "r1"},
        {"f", left, "fl"},
        {"f", right, "fr"},
        {"f", down, std::nullopt},
        {"r1c", left, std::nullopt},  // not placed: nothing to move from
    };
    for (const auto& c : cases)
        EXPECT_EQ(nodeInDirection(QString::fromLatin1(c.from), c.arrow, nodes, at), c.to)
            << c.from << " " << int(c.arrow);
}

// A help page must not promise a key that does nothing: every key it names in bold is one the
// canvas acts on.
TEST(CanvasViewport, EveryKeyTheHelpPagesNameIsOneTheCanvasActsOn) {
    // Captures the text between two pairs of asterisks. Text with an asterisk inside doesn't
    // match, so one match can't run across two bold words.
    static const QRegularExpression bold(QStringLiteral("\\*\\*([^*]+)\\*\\*"));
    for (const char* page : {"quick-start.md", "user-guide.md"}) {
        QFile file(QStringLiteral(TW_DOCS_DIR "/") + QString::fromLatin1(page));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page;
        QStringList keys;
        for (const QRegularExpressionMatch& match : bold.globalMatch(QString::fromUtf8(file.readAll()))) {
            const QString name = match.captured(1);
            // A single character such as "⋮" is a label; other words are not keys.
            const QKeySequence sequence = QKeySequence::fromString(name, QKeySequence::PortableText);
            // The count is tested before the first key is read, so an empty sequence is never
            // indexed. It also drops a list of several chords, and a word that is no key name
            // parses as Key_unknown.
            if (name.size() < 2 || sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown) continue;
            keys << name;
            const int key = sequence[0].key();
            // The modifiers come from the name itself: "Ctrl+Z" gives Key_Z with Control and is
            // found among the shortcuts, while "F2" has none and is found among the node keys.
            const Qt::KeyboardModifiers modifiers = sequence[0].keyboardModifiers();
            EXPECT_TRUE(canvasShortcutFor(key, modifiers) || canvasNodeKeyFor(key, modifiers)) << page << ": " << qPrintable(name);
        }
        if (QByteArray(page) == "quick-start.md") {
            // Keeps the check from passing on nothing: if the pattern or the filter stopped
            // finding keys, the loop would have nothing to test.
            EXPECT_TRUE(keys.contains(QStringLiteral("Tab")) && keys.contains(QStringLiteral("F2")))
                << qPrintable(keys.join(QStringLiteral(", ")));
        }
    }
}

TEST(CanvasViewport, ScrollZoomAndZoomControlSizes) {
    // The factor is exp(-delta / 200): 200 gives about 0.37 and -200 about 2.72. Scrolling the
    // same distance back multiplies to 1 and so restores the scale.
    EXPECT_NEAR(scrollZoomFactor(200), std::exp(-1.0), 1e-12);
    EXPECT_NEAR(scrollZoomFactor(-200), std::exp(1.0), 1e-12);
    // Both limits belong to the larger mode: 104 is already compact and 201 already full.
    EXPECT_EQ(zoomControlsMode(103.9), ZoomControlsMode::hidden);
    EXPECT_EQ(zoomControlsMode(104), ZoomControlsMode::compact);
    EXPECT_EQ(zoomControlsMode(200.9), ZoomControlsMode::compact);
    EXPECT_EQ(zoomControlsMode(201), ZoomControlsMode::full);
}

}  // namespace

namespace {

TEST(RevealMatrix, MovesTheViewTheLeastThatShowsTheBoxClearOfTheInsets) {
    const QSizeF viewport(1000, 700);
    // With the margin of 24, a box has to end by x = 1000 - 64 - 24 = 912 and y = 700 - 16 - 24 =
    // 660, and start no further left than 24.
    ViewInsets insets;  // 92 above, 64 on the right (the zoom column), 16 below
    const QTransform identity;
    const double margin = 24;
    EXPECT_EQ(revealMatrix(identity, QRectF(200, 200, 100, 40), viewport, insets, margin), identity)
        << "a box in view leaves the view alone";
    // The right edge at 1000 has to come to 912, so the view moves by -88. The box is clear
    // vertically, so y stays.
    EXPECT_EQ(revealMatrix(identity, QRectF(900, 300, 100, 40), viewport, insets, margin),
              panBy(identity, QPointF(1000 - 64 - 24 - 1000, 0)))
        << "a box under the zoom column moves left just clear of it";
    EXPECT_EQ(revealMatrix(identity, QRectF(300, 700, 100, 40), viewport, insets, margin),
              panBy(identity, QPointF(0, 700 - 16 - 24 - 740)));
    const QTransform half(0.5, 0, 0, 0.5, 0, 0);
    // The box is in scene units but the move is in view units: at half scale its left edge is at
    // -200, and bringing that to 24 takes 224, not 424.
    EXPECT_EQ(revealMatrix(half, QRectF(-400, 300, 100, 40), viewport, insets, margin),
              panBy(half, QPointF(24 + 200, 0)));
    const QRectF huge(0, 0, 5000, 400);
    const QTransform fitted = revealMatrix(identity, huge, viewport, insets, margin);
    // At scale 1 the box is 5000 wide against less than 936 of free width, so no move could show
    // it whole. The fit gives 840 / 5000 = 0.168.
    EXPECT_EQ(fitted, fitMatrix(huge, viewport, insets)) << "too big a box is fitted, zoomed out";
    EXPECT_LT(viewScale(fitted), 1);
}

}  // namespace
