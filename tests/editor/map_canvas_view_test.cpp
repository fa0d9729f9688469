/*
 * Drives the map canvas widget with synthetic mouse, wheel, key and help events and checks the
 * outcome in the canvas state, in grabbed pixels and in the database. The fixture builds a state
 * from a loaded document, puts a 900 by 700 view on top of it and pumps frames until the first
 * view is ready. Tests find their targets by mapping scene rectangles through the state's view
 * matrix, so a click lands where the node is drawn. Time moves when a test calls the fixture's
 * timers, which is why waits pump frames and the hover test advances milliseconds by hand. The
 * view holds a raw pointer to the state, so it has to be destroyed first.
 */
#include "app/db/database_providers.h"
#include "app/editor/map_canvas_view.h"
#include "app/richtext/popup_text_card_widget.h"

#include "canvas_test_support.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextDocument>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// These repeat the hex strings that SetUp writes into the document: #00C853, #2962FF and #E53935.
// Change both places together, or the pixel checks compare against a colour that is not painted.
const QColor kFill(0x00, 0xC8, 0x53);
const QColor kBorder(0x29, 0x62, 0xFF);
const QColor kBranch(0xE5, 0x39, 0x35);

// Sums the absolute differences of red, green and blue and ignores alpha. The default of 40 allows
// for slight blending at edges but keeps the test colours apart: kFill against kBorder gives 41 +
// 102 + 172 = 315.
bool near(const QColor& a, const QColor& b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

// Owns the state and the view for one test, with node b coloured for pixel checks and node c given
// a long detail for the hover test.
class MapCanvasViewTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        MapDocument document = loadDocument();
        // With a single colour in the list, the link that the paint test samples can be expected
        // in kBranch.
        document.settings.edgeColorConfiguration = {QStringLiteral("#E53935")};
        for (MapNode& node : document.nodes) {
            if (node.id == QStringLiteral("b")) {
                node.style.backgroundColor = QStringLiteral("#00C853");
                node.style.borderColor = QStringLiteral("#2962FF");
                node.style.borderWidth = 3;
            }
            // The escaped tags and the image with a file address are bait: the hover test checks
            // that the first come out as literal text and that the second leaves no image in the
            // popup.
            if (node.id == QStringLiteral("c"))
                node.detailHtml = QStringLiteral(
                    "<p><b>Bold</b> &lt;i&gt;not markup&lt;/i&gt; <img src=\"file:///etc/hostname\"> a long detail "
                    "that runs over far more than the two lines the card shows, so hovering offers the popup "
                    "with the whole text in it.</p>");
        }
        // The state keeps using the fixture's scope and timers, so it is created after the base
        // SetUp and released before the base TearDown.
        state = std::make_unique<MapCanvasState>(&scope, document, 0, timers.timing());
        // Without animations a zoom or fit reaches its final matrix at once, which lets tests read
        // the matrix directly after a key press.
        state->view().setAnimationsEnabled(false);
        view = std::make_unique<MapCanvasView>(state.get());
        view->resize(900, 700);
        view->show();
        // Each poll pumps one frame, because the first view is shown by a step that follows a
        // frame; waiting without frames would not get there.
        ASSERT_TRUE(waitUntil([&] {
            timers.frame();
            return state->savedView().isReady();
        }));
    }
    void TearDown() override {
        view.reset();
        state.reset();
        CanvasFixture::TearDown();
    }

    // Gives a node's centre in widget coordinates under the current matrix. The id must be a shown
    // node, since the result is dereferenced unchecked, and the point goes stale once the view or
    // the layout changes.
    QPointF onScreen(const QString& id) { return state->view().matrix().map(state->shownNode(id)->rect.center()); }
    QRectF screenRect(const QString& id) { return state->view().matrix().mapRect(state->shownNode(id)->rect); }
    // Follows Qt's convention: a move names no causing button, and the buttons argument is the
    // state after the event, so a release passes NoButton. Delivery is synchronous, so effects can
    // be checked on return.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }
    // Sends an angle delta with an empty pixel delta, as a notched mouse does; 120 units are one
    // notch. The default position is the middle of the 900 by 700 view.
    void wheel(QPoint angle, Qt::KeyboardModifiers modifiers, QPointF at = {450, 350}) {
        QWheelEvent event(at, view->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.get(), &event);
    }

    // Declared before the view so that default destruction, which runs in reverse order, also
    // drops the view while the state still exists.
    std::unique_ptr<MapCanvasState> state;
    std::unique_ptr<MapCanvasView> view;
};

TEST_F(MapCanvasViewTest, PaintsCardFillBorderAndLinkEnds) {
    const QImage image = view->grab().toImage();
    const QRectF b = screenRect("b");
    const int midY = qRound(b.center().y());
    // The border is 3 wide, so a sample 6 pixels in from the left edge is past it and one at 1
    // pixel falls inside it. Both are taken at middle height, clear of the corners.
    EXPECT_TRUE(near(image.pixelColor(qRound(b.left()) + 6, midY), kFill)) << "card fill";
    EXPECT_TRUE(near(image.pixelColor(qRound(b.left()) + 1, midY), kBorder)) << "card border";

    // A link runs between the two centres along a cubic whose control points sit 0.6 of the way
    // across at each end's height; the cards hide its inner parts, so it shows where the curve
    // crosses the card edges, which for a wide card is far from the card's middle height.
    const QRectF c = screenRect("c");
    const QRectF root = screenRect("root");
    // Finds the height of the curve at a given x by bisecting the parameter t. For ends at x 0 and
    // 100 the control points lie at 60 and 40, and t = 0.5 gives 22.5 + 15 + 12.5 = 50. The search
    // needs the target end to lie to the right of the start, as c does from root.
    const auto curveYAt = [](QPointF from, QPointF to, double x) {
        const double dx = to.x() - from.x();
        const auto at = [&](double t) {
            const double u = 1 - t;
            return u * u * u * from + 3 * u * u * t * QPointF(from.x() + 0.6 * dx, from.y()) +
                   3 * u * t * t * QPointF(to.x() - 0.6 * dx, to.y()) + t * t * t * to;
        };
        double low = 0, high = 1;  // x grows along the curve
        // The conditional picks which bound to overwrite: low when the midpoint's x falls short of
        // the target, high otherwise. Fifty halvings shrink the interval to 2^-50, far below a
        // pixel.
        for (int i = 0; i < 50; ++i) (at((low + high) / 2).x() < x ? low : high) = (low + high) / 2;
        return at(low).y();
    };
    // Looks one pixel above and below the computed height to absorb rounding, with a wider
    // tolerance of 90 because a thin line blends with the background.
    const auto linkAt = [&](double x, double y) {
        for (int dy = -1; dy <= 1; ++dy)
            if (near(image.pixelColor(qRound(x), qRound(y) + dy), kBranch, 90)) return true;
        return false;
    };
    // Three pixels outside each card, where the link is no longer hidden by the card.
    const double childX = c.left() - 3;
    const double rootX = root.right() + 3;
    EXPECT_TRUE(linkAt(childX, curveYAt(root.center(), c.center(), childX))) << "link end at the child";
    EXPECT_TRUE(linkAt(rootX, curveYAt(root.center(), c.center(), rootX))) << "link end at the root";
    EXPECT_FALSE(linkAt(childX, c.center().y())) << "no straight run into the child's middle";
    // A corner pixel clear of the sheet, compared exactly because nothing should be blended there.
    EXPECT_EQ(image.pixelColor(5, 695), canvasPaletteFrom(view->palette()).background);
}

// Until the first view is shown (after the first frame) the canvas paints only its background, and
// nothing of the sheet answers a click or a key; then the sheet is drawn in the saved view, or in
// Fit's when the saved one cannot be used. A centring asked for meanwhile (a search hit) is made in
// the first view, at its scale.
TEST_F(MapCanvasViewTest, TheSheetIsFirstDrawnInItsFirstView) {
    // Taken as a copy, because the state it comes from is destroyed just below and each case
    // builds a new one from it.
    const MapDocument document = state->document();
    view.reset();
    state.reset();
    const auto database = scope.read(mapDatabaseProvider);
    struct Case {
        const char* name;
        SavedView saved;
        bool restored;
        const char* centredBefore;
    };
    // A scale of 0 is what makes the second saved view unusable, so that case expects Fit. The
    // third asks to centre a1 before the first view exists.
    for (const Case& c : {Case{"a saved view", SavedView{QPointF(40, 10), 1.5}, true, nullptr},
                          Case{"an unusable saved view", SavedView{QPointF(0, 0), 0}, false, nullptr},
                          Case{"a hit centred before the saved view", SavedView{QPointF(40, 10), 1.5}, true, "a1"}}) {
        SCOPED_TRACE(c.name);
        // Saved before the state is created, so that the state's own read finds this row.
        runTask(database->saveViewState(QStringLiteral("m1"), QStringLiteral("s1"), c.saved.centreOffset.x(),
                                        c.saved.centreOffset.y(), c.saved.scale));
        state = std::make_unique<MapCanvasState>(&scope, document, 0, timers.timing());
        state->view().setAnimationsEnabled(false);
        view = std::make_unique<MapCanvasView>(state.get());
        view->resize(900, 700);
        view->show();
        // The read lands; the view is shown by the step after the frame.
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        // Events were processed but no frame was pumped, so the saved view may have been read yet
        // must not be shown.
        ASSERT_FALSE(state->savedView().isReady());
        // The visible part of the root in the provisional matrix. It has to be non-empty, or the
        // blank image and the ignored click below would prove nothing.
        const QRectF held = state->view().matrix().mapRect(state->shownNode("root")->rect).intersected(view->rect());
        ASSERT_FALSE(held.isEmpty()) << "the root lies in the view held before";
        const QImage first = view->grab().toImage();
        const QColor background = canvasPaletteFrom(view->palette()).background;
        // Adds one for each pixel that differs from the background, so a failure reports how many
        // were drawn.
        int drawn = 0;
        for (int y = 0; y < first.height(); ++y)
            for (int x = 0; x < first.width(); ++x) drawn += first.pixelColor(x, y) != background;
        EXPECT_EQ(drawn, 0) << "pixels other than the background";
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, held.center().toPoint());
        QTest::keyClick(view.get(), Qt::Key_Home);
        EXPECT_FALSE(state->selection().nodeId()) << "a node nobody sees is selected";
        EXPECT_FALSE(view->nodeAt(held.center()));
        const QTransform before = state->view().matrix();
        if (c.centredBefore) state->view().centreOnNode(QString::fromLatin1(c.centredBefore));
        // The early centring request must leave the provisional matrix alone; it takes effect in
        // the first view, checked further down.
        EXPECT_EQ(state->view().matrix(), before);

        ASSERT_TRUE(waitUntil([&] {
            timers.frame();
            return state->savedView().isReady();
        }));
        const QTransform shown = state->view().matrix();
        if (c.restored) {
            // Recomputes the restored matrix from the saved offset and scale, the root's centre
            // and the viewport size, so the comparison can be exact.
            const auto expected = restoredViewMatrix(c.saved, *state->rootCentre(), state->view().viewportSize(),
                                                     state->layout().positions);
            ASSERT_TRUE(expected);
            if (c.centredBefore)
                EXPECT_EQ(shown, centredOn(state->displayPositions().value(QString::fromLatin1(c.centredBefore)),
                                           viewScale(*expected), state->view().viewportSize()));
            else
                EXPECT_EQ(shown, *expected);
        } else {
            // Fit may shrink the sheet but does not enlarge it past its natural size.
            EXPECT_LE(viewScale(shown), 1.0);
            for (const SceneNode& node : state->scene())
                EXPECT_TRUE(QRectF(view->rect()).contains(shown.mapRect(node.rect))) << "Fit shows every node";
        }
        // b (green) is in the restored and the fitted view; the centred node is where it was centred.
        const QString checked = c.centredBefore ? QString::fromLatin1(c.centredBefore) : QStringLiteral("b");
        const QRectF card = shown.mapRect(state->shownNode(checked)->rect);
        ASSERT_TRUE(QRectF(view->rect()).contains(card));
        const QColor inside = view->grab().toImage().pixelColor(qRound(card.left()) + 6, qRound(card.center().y()));
        // The fixture gives a1 no colour of its own, so its card is just told apart from the
        // background, while b can be matched to its fill.
        if (c.centredBefore)
            EXPECT_NE(inside, background) << "the centred card in the first view";
        else
            EXPECT_TRUE(near(inside, kFill)) << "b's card in the first view";
        // The same kind of click that was ignored before the first view now selects, which shows
        // that input was held back and not lost for good.
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, card.center().toPoint());
        EXPECT_EQ(state->selection().nodeId(), checked);
        view.reset();
        state.reset();
    }
}

TEST_F(MapCanvasViewTest, ClickSelectsAndDraggingOntoANodeReparentsIt) {
    const QPointF c = onScreen("c");
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, c.toPoint());
    EXPECT_EQ(state->selection().nodeId(), QString("c"));

    const QPointF from = onScreen("b");
    const QPointF to = onScreen("a2") + QPointF(10, 0);
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    // A short move first takes the pointer away from the press point, then a second one lands on
    // the target; the drop target is read while the button is still down.
    mouse(QEvent::MouseMove, from + QPointF(20, 0), Qt::LeftButton);
    mouse(QEvent::MouseMove, to, Qt::LeftButton);
    EXPECT_EQ(state->drag().dropTargetId(), QString("a2"));
    mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
    settle();
    // After the release the canvas stays locked while the drop is carried out, so frames are
    // pumped until it unlocks before any result is read.
    ASSERT_TRUE(waitUntil([&] {
        timers.frame();
        return !state->drag().interactionLocked();
    }));
    // Checks the stored row and the shown node separately, since either could be updated without
    // the other.
    EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'b'"), SqlValue(QStringLiteral("a2")));
    EXPECT_EQ(state->shownNode("b")->node->parentId, QString("a2"));
}

TEST_F(MapCanvasViewTest, TheDraggedCardStaysAboveTheNodeItIsDroppedOn) {
    // b (green) comes before a2 in the sheet, so a2 is painted over it when nothing is dragged.
    const QPointF from = onScreen("b");
    // The offset leaves the two cards overlapping without lining up exactly.
    const QPointF to = onScreen("a2") + QPointF(12, 6);
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(QEvent::MouseMove, from + QPointF(20, 0), Qt::LeftButton);
    mouse(QEvent::MouseMove, to, Qt::LeftButton);
    ASSERT_EQ(state->drag().dropTargetId(), QString("a2"));
    const QRectF target = screenRect("a2");
    const QRectF dragged = screenRect("b");
    ASSERT_TRUE(target.intersects(dragged));
    // The middle of the shared area shows whichever card is painted last; the intersection is
    // asserted first because an empty one would give a meaningless point.
    const QPointF overlap = target.intersected(dragged).center();
    EXPECT_TRUE(near(view->grab().toImage().pixelColor(overlap.toPoint()), kFill)) << "the dragged card's fill";
    // Finishes the drop and waits for it, so that the test does not end in the middle of a drag.
    mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
    settle();
    ASSERT_TRUE(waitUntil([&] {
        timers.frame();
        return !state->drag().interactionLocked();
    }));
}

TEST_F(MapCanvasViewTest, KeysAndWheelZoomFitAndPan) {
    // The scale starts at 1, goes to 1.25 and returns to 1, so the wheel checks below start from a
    // known scale.
    QTest::keyClick(view.get(), Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), 1.25);
    QTest::keyClick(view.get(), Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), 1.0);

    const QPointF pointer(300, 200);
    // The scene point under the pointer before the zoom. Mapping it through the new matrix must
    // give the pointer position again.
    const QPointF under = state->view().matrix().inverted().map(pointer);
    wheel(QPoint(0, 120), Qt::ControlModifier, pointer);
    EXPECT_NEAR(viewScale(state->view().matrix()), std::exp(kWheelPixelsPerNotch / 200), 1e-12);
    const QPointF still = state->view().matrix().map(under);
    EXPECT_NEAR(still.x(), pointer.x(), 1e-9) << "Ctrl+wheel zooms about the pointer";

    const QTransform beforePan = state->view().matrix();
    wheel(QPoint(0, -120), Qt::NoModifier);
    // A plain wheel turn shifts the matrix by one notch of pixels and keeps the scale; a negative
    // angle moves the sheet up.
    EXPECT_EQ(state->view().matrix(), panBy(beforePan, QPointF(0, -kWheelPixelsPerNotch)));

    QTest::keyClick(view.get(), Qt::Key_4, Qt::ControlModifier);  // no canvas shortcut
    QTest::keyClick(view.get(), Qt::Key_1, Qt::ControlModifier);
    EXPECT_LE(viewScale(state->view().matrix()), 1.0);
    // Tests node centres, not whole cards, against the view after the Ctrl+1 fit.
    for (const QPointF& centre : state->layout().positions)
        EXPECT_TRUE(QRectF(view->rect()).contains(state->view().matrix().map(centre)));
    QTest::keyClick(view.get(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(viewScale(state->view().matrix()), 1.0);
}

TEST_F(MapCanvasViewTest, UndoAndRedoKeysActOnTheMapsHistory) {
    const QPointF from = onScreen("b");
    const QPointF to = onScreen("a2") + QPointF(10, 0);
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(QEvent::MouseMove, from + QPointF(20, 0), Qt::LeftButton);
    mouse(QEvent::MouseMove, to, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
    settle();
    ASSERT_TRUE(waitUntil([&] {
        timers.frame();
        return !state->drag().interactionLocked();
    }));
    QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
    // Undo is awaited through the shown parent going back to root, after which the stored row is
    // compared as well.
    ASSERT_TRUE(waitUntil([&] {
        timers.frame();
        return state->shownNode("b")->node->parentId == QString("root");
    }));
    EXPECT_EQ(scalar("SELECT parent_id FROM nodes WHERE id = 'b'"), SqlValue(QStringLiteral("root")));
    QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] {
        timers.frame();
        return state->shownNode("b")->node->parentId == QString("a2");
    }));
}

// The canvas's hover card is the shared popup card; the detail's HTML never reaches Qt's HTML
// rendering, so its escaped markup shows as text and its image is never loaded.
TEST_F(MapCanvasViewTest, HoverShowsTheCutDetailInThePopupCardAfter400Ms) {
    const QPointF c = onScreen("c");
    mouse(QEvent::MouseMove, c, Qt::NoButton);
    // Stops one millisecond short of the 400 ms delay, so the next single step pins the threshold
    // exactly.
    timers.advance(399);
    EXPECT_FALSE(view->detailPopup());
    timers.advance(1);
    ASSERT_TRUE(view->detailPopup());
    const auto* card = qobject_cast<PopupTextCard*>(view->detailPopup());
    ASSERT_TRUE(card);
    const auto* text = card->findChild<QTextBrowser*>();
    ASSERT_TRUE(text);
    const QString shown = text->document()->toPlainText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Bold <i>not markup</i>"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("with the whole text in it.")));
    // Qt's text document stands an object replacement character in for each embedded image, so its
    // absence shows that none was inserted.
    EXPECT_FALSE(text->document()->toRawText().contains(QChar::ObjectReplacementCharacter)) << "an image was inserted";
    const QRect popup = view->detailPopup()->geometry();
    // The popup may sit below or above the card, but it must not cover it.
    EXPECT_TRUE(popup.top() >= screenRect("c").bottom() || popup.bottom() <= screenRect("c").top());
    EXPECT_LE(popup.width(), 320);
    // Lets pending layout work finish before the height and the scroll bars are read.
    QCoreApplication::processEvents();
    EXPECT_LT(view->detailPopup()->height(), 280);
    EXPECT_FALSE(text->verticalScrollBar()->isVisible()) << "a short detail fits the card";
    EXPECT_FALSE(text->horizontalScrollBar()->isVisible());

    // Moves to an empty corner of the sheet, away from the card.
    mouse(QEvent::MouseMove, QPointF(5, 695), Qt::NoButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->detailPopup()) << "leaving the card removes the popup";
}

}  // namespace

namespace {

TEST_F(MapCanvasViewTest, BadgeTooltipsSayWhatAClickDoes) {
    // Edits a copy and hands it back through setDocument; the frame that follows lets the canvas
    // take up the new badges before their boxes are read.
    MapDocument document = state->document();
    for (MapNode& node : document.nodes)
        if (node.id == QStringLiteral("a")) {
            node.noteHtml = QStringLiteral("<p>note</p>");
            node.link = QStringLiteral("https://example.com");
        }
    state->setDocument(document);
    timers.frame();
    const auto shown = state->shownNode(QStringLiteral("a"));
    ASSERT_TRUE(shown);
    const NodeBoxLayout& box = state->boxes().box(*shown->node, shown->isRoot);
    QStringList tips;
    for (const auto& badge : box.content.badges) {
        // Badge rectangles are relative to the card's content, so the card's top left and the
        // content offset are added to reach scene coordinates, and the matrix then gives the
        // widget point.
        const QPointF at = state->view().matrix().map(badge.rect.translated(shown->rect.topLeft() + box.contentOffset).center());
        // Sending the help event directly skips the usual hover delay; the tip text can be read
        // straight afterwards.
        QHelpEvent help(QEvent::ToolTip, at.toPoint(), view->mapToGlobal(at.toPoint()));
        QApplication::sendEvent(view.get(), &help);
        tips << QToolTip::text();
    }
    // Comparing the whole list fixes the order, note before link, and also fails if a badge is
    // missing or extra.
    EXPECT_EQ(tips, (QStringList{QStringLiteral("Has note — click to view"), QStringLiteral("Has link — click to open")}));
}

}  // namespace
