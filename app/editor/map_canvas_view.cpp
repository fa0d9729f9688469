/*
 * Draws the state's frame through the view matrix and sorts pointer input into taps, node drags,
 * pans and hovers. A left press is only remembered at first: movement past the drag distance makes
 * it a drag or a pan, and a release without that is a tap, tested against mark badges, then card
 * badges, then the node. Hovering runs beside this: a new node under the pointer may start a timer
 * that opens the detail card, and a press, a view change or leaving the widget takes the card
 * away. Points arrive in viewport pixels, while boxes and badges lie in scene coordinates.
 */
#include "app/editor/map_canvas_view.h"

#include "app/editor/analysis_mark_frame.h"
#include "app/editor/map_canvas_accessibility.h"
#include "app/editor/node_card_painter.h"
#include "app/richtext/popup_text_card_widget.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

namespace tarnwell {

namespace {

QString badgeTooltip(NodeBadge kind) {
    switch (kind) {
        case NodeBadge::note:
            return QStringLiteral("Has note — click to view");
        case NodeBadge::link:
            return QStringLiteral("Has link — click to open");
        case NodeBadge::ai:
            return QStringLiteral("Has AI contributions — click to view");
    }
    return {};
}

// The hover card of a node's detail, shown at its place. The detail's HTML never reaches Qt's HTML
// rendering (it may come from other people's share files or from a model): its paragraphs go to the
// card as Markdown text, which our own reader shows with its formulas.
QWidget* makeDetailPopup(QWidget* parent, const QString& detailHtml, double fontSize, const DetailPopupPlacement& place) {
    PopupTextCardParts parts;
    // Line breaks in HTML source are blanks; only its breaks and block ends start paragraphs.
    QString source = detailHtml;
    source.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Markdown joins lines parted by a single break into one paragraph, so each break is doubled:
    // "a\nb" becomes "a\n\nb" and shows as two paragraphs.
    parts.text = htmlToLines(source).replace(QLatin1Char('\n'), QStringLiteral("\n\n"));
    parts.fallbackText = htmlToLines(source, true);
    parts.fontSize = fontSize;
    // A very small window could round the limits to 0; the card keeps at least one pixel each way.
    parts.maxWidth = std::max(1, qRound(place.maxWidth));
    parts.maxHeight = std::max(1, qRound(place.maxHeight));
    parts.scale = place.scale;
    auto* card = new PopupTextCard(parts, parent);
    // Above the node the card's bottom edge stays put as it fits its height.
    const auto fit = [card, place, width = parts.maxWidth] {
        const int height = std::max(1, card->fittedHeight());
        // With the edge at 300 and a fitted height of 80, a card below the node spans 300 to 380
        // and one above it 220 to 300.
        const int top = place.below ? qRound(place.edge) : qRound(place.edge) - height;
        card->setGeometry(qRound(place.left), top, width, height);
    };
    // The text wraps at the card's width once the shown card has it.
    card->setGeometry(qRound(place.left), qRound(place.edge), parts.maxWidth, parts.maxHeight);
    card->show();
    fit();
    // Queued: the card's text may change its height while the card is being placed.
    QObject::connect(card, &PopupTextCard::fittedHeightChanged, card, fit, Qt::QueuedConnection);
    return card;
}

}  // namespace

// The hover timer comes from the state's timing, so a test that passes its own timers can fire the
// hover by hand.
MapCanvasView::MapCanvasView(MapCanvasState* state, QWidget* parent)
    : QWidget(parent), state_(state), hoverTimer_(state->timing().makeTimer()) {
    installMapCanvasAccessibility();
    setObjectName(QStringLiteral("map_canvas"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Qt no longer clears the background before a paint, so paintEvent must fill the whole exposed
    // area itself, also while no sheet is shown.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(state_, &MapCanvasState::changed, this, qOverload<>(&QWidget::update));
    connect(state_, &MapCanvasState::sceneAreaChanged, this, [this](const QRectF& area) {
        // The scene area is mapped to viewport pixels, rounded outwards and widened by 2 pixels,
        // so that edges drawn slightly outside the area are repainted too.
        update(state_->view().matrix().mapRect(area).toAlignedRect().adjusted(-2, -2, 2, 2));
    });
    // The card is placed once, from the matrix of that moment; after a pan or zoom it would stand
    // away from its node.
    connect(state_, &MapCanvasState::viewMatrixChanged, this, &MapCanvasView::hideDetailPopup);
}

void MapCanvasView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const CanvasPalette colours = canvasPaletteFrom(palette());
    painter.fillRect(event->rect(), colours.background);
    if (!showsSheet()) return;
    paintSheet(painter, state_->frame(colours), state_->boxes(), state_->view().matrix(), event->rect());
}

void MapCanvasView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    state_->view().setViewportSize(QSizeF(size()));
}

std::optional<QString> MapCanvasView::nodeAt(QPointF point) const {
    return showsSheet() ? state_->nodeAtViewportPoint(point) : std::nullopt;
}

std::optional<QString> MapCanvasView::markBadgeAt(QPointF point) const {
    return showsSheet() ? state_->markBadgeAtViewportPoint(point) : std::nullopt;
}

// Finds the node first, then its badge, so a badge is hit only where the node itself is. The point
// is mapped back into the scene because the box layout keeps badge rectangles relative to its
// content, which starts at contentOffset inside the node's rectangle.
std::optional<MapCanvasView::BadgeHit> MapCanvasView::badgeAt(QPointF point) {
    const auto nodeId = nodeAt(point);
    if (!nodeId) return std::nullopt;
    const auto shown = state_->shownNode(*nodeId);
    if (!shown) return std::nullopt;
    const QPointF scenePoint = state_->view().matrix().inverted().map(point);
    const NodeBoxLayout& box = state_->boxes().box(*shown->node, shown->isRoot);
    const QPointF origin = shown->rect.topLeft() + box.contentOffset;
    // Each badge takes hits 2 scene units beyond its edges, which makes the small targets easier
    // to reach.
    for (const auto& badge : box.content.badges)
        if (badge.rect.translated(origin).adjusted(-2, -2, 2, 2).contains(scenePoint)) return BadgeHit{*nodeId, badge.kind};
    return std::nullopt;
}

void MapCanvasView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    hideDetailPopup();
    hoverTimer_->stop();
    // A pan begun before the first view would carry on from the view it replaces.
    if (event->button() != Qt::LeftButton || !showsSheet()) return;
    // The node is looked up at the press and kept: a later drag moves this node, even when the
    // pointer has left it by the time the threshold is passed.
    press_ = Press{event->position(), event->position(), nodeAt(event->position()), false};
}

void MapCanvasView::mouseMoveEvent(QMouseEvent* event) {
    if (!press_) {
        hoverAt(event->position());
        return;
    }
    const QPointF at = event->position();
    if (!press_->moved) {
        // The distance is the sum of both axes: with a drag distance of 10, a move by (6, 3)
        // counts 9 and may still be a tap, while (6, 4) starts a drag or pan. Once moved is set,
        // coming back to the start does not make it a tap again.
        if ((at - press_->at).manhattanLength() < QApplication::startDragDistance()) return;
        press_->moved = true;
        if (press_->nodeId)
            state_->drag().start(*press_->nodeId);
        else
            state_->view().gestureStart(press_->at);
    }
    // Drags take steps in scene units, pans take absolute viewport positions. At scale 2 a pointer
    // step of 10 pixels moves the node by 5 units, which keeps it under the pointer.
    if (press_->nodeId) {
        const double scale = viewScale(state_->view().matrix());
        // The first step carries the movement since the press.
        state_->drag().update((at - press_->last) / scale);
    } else {
        state_->view().gestureUpdate(at, 1.0);
    }
    press_->last = at;
}

void MapCanvasView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !press_) return;
    // The press is copied and cleared before anything is called, so code run by the drag's end or
    // by a signal finds no press in progress.
    const Press done = *press_;
    press_.reset();
    if (done.moved) {
        if (done.nodeId)
            state_->drag().end();
        else
            state_->view().gestureEnd();
        return;
    }
    // Asked before the check for a node, since a mark badge can be hit where the press found no
    // node. Taps are tested at the press position, not where the button came up.
    if (const auto marked = markBadgeAt(done.at)) {
        Q_EMIT analysisMarksTapped(*marked);
        return;
    }
    if (!done.nodeId) return;
    // A tap on a badge ends here and leaves the selection as it was.
    if (const auto badge = badgeAt(done.at)) {
        switch (badge->kind) {
            case NodeBadge::note:
                Q_EMIT noteTapped(badge->nodeId);
                return;
            case NodeBadge::link:
                Q_EMIT linkTapped(badge->nodeId);
                return;
            case NodeBadge::ai:
                Q_EMIT contributionsTapped(badge->nodeId);
                return;
        }
    }
    state_->selection().tap(*done.nodeId);
}

// Qt sends this in place of the second press, so no press is recorded and the release that follows
// does nothing.
void MapCanvasView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (const auto nodeId = nodeAt(event->position())) Q_EMIT renameRequested(*nodeId);
}

void MapCanvasView::contextMenuEvent(QContextMenuEvent* event) {
    const auto nodeId = nodeAt(QPointF(event->pos()));
    if (!nodeId) return;
    // The tap is handed to the selection before the signal, so the menu's receiver meets a
    // selection that already knows of it.
    state_->selection().secondaryTap(*nodeId);
    Q_EMIT contextMenuRequested(*nodeId, event->globalPos());
}

void MapCanvasView::wheelEvent(QWheelEvent* event) {
    if (!showsSheet()) return;
    // Scroll deltas in scene pixels, positive when the content scrolls down or right.
    QPointF delta;
    // Touchpads report pixels; plain wheels report angles, 120 per notch. Qt's deltas are positive
    // for scrolling up, hence the minus: one notch of +120 gives -kWheelPixelsPerNotch.
    if (!event->pixelDelta().isNull())
        delta = -QPointF(event->pixelDelta());
    else
        delta = -QPointF(event->angleDelta()) / 120.0 * kWheelPixelsPerNotch;
    const bool zoom = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    if (state_->view().scroll(delta, zoom, event->position())) event->accept();
}

void MapCanvasView::keyPressEvent(QKeyEvent* event) {
    // Keys act on what is drawn: an arrow would select a root nobody sees.
    if (!showsSheet()) return QWidget::keyPressEvent(event);
    if (const auto shortcut = canvasShortcutFor(event->key(), event->modifiers())) {
        state_->runShortcut(*shortcut);
        event->accept();
        return;
    }
    // Node keys need a selected node. Without one the key falls through to the root selection
    // below and then to QWidget, which leaves it to the parent.
    if (const auto key = canvasNodeKeyFor(event->key(), event->modifiers()); key && state_->selection().nodeId()) {
        Q_EMIT nodeKeyPressed(*key);
        event->accept();
        return;
    }
    if (!state_->selection().nodeId() && selectsRootWithoutSelection(event->key(), event->modifiers())) {
        state_->selection().selectRoot();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MapCanvasView::leaveEvent(QEvent* event) {
    hoveredNodeId_.reset();
    hoverTimer_->stop();
    hideDetailPopup();
    QWidget::leaveEvent(event);
}

// Tab has to be caught here because QWidget::event uses it to move the focus when keyPressEvent
// does not get it first.
bool MapCanvasView::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        // Tab adds a child while a node is selected; otherwise it moves the focus on as usual.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && canvasNodeKeyFor(key->key(), key->modifiers()) &&
            state_->selection().nodeId()) {
            keyPressEvent(key);
            return true;
        }
    }
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        // The same order as for taps, so the tooltip names the badge that a click would open.
        if (const auto marked = markBadgeAt(QPointF(help->pos())))
            QToolTip::showText(help->globalPos(), analysisMarksTooltip(state_->analysisMarksOfNode(*marked)), this);
        else if (const auto badge = badgeAt(QPointF(help->pos())))
            QToolTip::showText(help->globalPos(), badgeTooltip(badge->kind), this);
        else
            QToolTip::hideText();
        return true;
    }
    if (event->type() == QEvent::NativeGesture && showsSheet()) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
            case Qt::BeginNativeGesture:
                pinchScale_ = 1;
                state_->view().gestureStart(gesture->position());
                return true;
            case Qt::ZoomNativeGesture:
                // Qt reports each zoom step relative to the one before, while gestureUpdate gets
                // the scale since the gesture began: two steps of 0.1 give 1.1 and then 1.21.
                pinchScale_ *= 1 + gesture->value();
                state_->view().gestureUpdate(gesture->position(), pinchScale_);
                return true;
            case Qt::EndNativeGesture:
                state_->view().gestureEnd();
                return true;
            default:
                break;
        }
    }
    return QWidget::event(event);
}

void MapCanvasView::hoverAt(QPointF point) {
    const auto nodeId = state_->drag().interactionLocked() ? std::nullopt : nodeAt(point);
    // Moves within one node stop here, so they do not restart the delay. It also means that a card
    // hidden by a press or a view change returns only after the pointer has been elsewhere.
    if (nodeId == hoveredNodeId_) return;
    hoveredNodeId_ = nodeId;
    hoverTimer_->stop();
    hideDetailPopup();
    if (!nodeId) return;
    const auto shown = state_->shownNode(*nodeId);
    // Only a node whose preview is cut gets a card; otherwise the detail can already be read on
    // the node.
    if (shown && detailPreviewIsCut(*shown->node, shown->isRoot, state_->boxes().box(*shown->node, shown->isRoot)))
        hoverTimer_->start(kHoverDelayMs, [this] { showDetailPopup(); });
}

void MapCanvasView::showDetailPopup() {
    if (!hoveredNodeId_ || popup_) return;
    // Looked up afresh: the document may have changed during the delay, and the node or its detail
    // may be gone.
    const auto shown = state_->shownNode(*hoveredNodeId_);
    if (!shown || !shown->node->detailHtml) return;
    const double scale = viewScale(state_->view().matrix());
    const QPointF origin = state_->view().matrix().map(shown->rect.topLeft());
    const DetailPopupPlacement place = placeDetailPopup(origin, shown->rect.height(), scale, QSizeF(size()));
    const double fontSize = nodeFontSize(shown->node->style, shown->isRoot) * place.scale;
    popup_ = makeDetailPopup(this, *shown->node->detailHtml, fontSize, place);
}

void MapCanvasView::hideDetailPopup() {
    // Deletion waits for the event loop, as the card may still be handling an event. The pointer
    // is cleared at once, so a new card can open before the old one is destroyed.
    if (popup_) popup_->deleteLater();
    popup_ = nullptr;
}

}  // namespace tarnwell
