#include "app/library/map_list_view.h"

#include "app/library/map_list_model.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QToolTip>

namespace tarnwell {

namespace {

// The tiles' cards stand this far in from their cells, so the list's margins count from the cards.
constexpr int kCellInset = 4;
constexpr int kSideMargin = 16;
constexpr int kEndMargin = 12;

}  // namespace

MapListView::MapListView(MapListModel* model, bool desktop, QWidget* parent)
    : QListView(parent), model_(model), delegate_(new MapTileDelegate(this)), desktop_(desktop) {
    setObjectName(QStringLiteral("library-map-list"));
    setAccessibleName(QStringLiteral("Maps"));
    setModel(model);
    setItemDelegate(delegate_);
    delegate_->setDesktop(desktop);
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    // Every tile has one size: the layout is worked out without asking each row.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    // The cards are drawn on the base colour; around them the window's shows.
    viewport()->setBackgroundRole(QPalette::Window);
    setTopMargin(kEndMargin);

    longPress_.setSingleShot(true);
    longPress_.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    connect(&longPress_, &QTimer::timeout, this, [this] {
        if (pressedRow_ < 0) return;
        longPressFired_ = true;
        Q_EMIT tileLongPressed(pressedRow_);
    });
    // A row gone from under the pointer leaves no hover behind on the row that takes its place.
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] { setHoveredRow(-1); });
    connect(model_, &QAbstractItemModel::layoutChanged, this, [this] { setHoveredRow(-1); });
    fitTiles();
}

void MapListView::setSelecting(bool selecting) {
    if (selecting == selecting_) return;
    selecting_ = selecting;
    delegate_->setSelecting(selecting);
    viewport()->update();
}

void MapListView::setTopMargin(int margin) {
    setViewportMargins(kSideMargin - kCellInset, margin - kCellInset, kSideMargin - kCellInset, kEndMargin - kCellInset);
}

MapTileParts MapListView::tileParts(int row) const {
    const QModelIndex index = model_->index(row);
    return MapTileDelegate::parts(visualRect(index), index,
                                  MapTileDelegate::TileState{selecting_, row == hoveredRow_, desktop_}, font());
}

void MapListView::fitTiles() {
    // The width the list lays its rows out in: room for the scroll bar is always kept, so that the
    // bar coming and going does not change the tiles.
    const int width = std::max(1, maximumViewportSize().width() -
                                      style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar()));
    const int columns = std::max(1, width / kNarrowestTile);
    // A row that would end on the last pixel wraps: the tiles leave it free.
    const QSize size = MapTileDelegate::tileSize((width - 2) / columns, font());
    if (size == delegate_->currentTileSize()) return;
    delegate_->setTileSize(size);
    scheduleDelayedItemsLayout();
}

void MapListView::setHoveredRow(int row) {
    if (row == hoveredRow_) return;
    const int before = std::exchange(hoveredRow_, row);
    delegate_->setHoveredRow(row);
    for (const int changed : {before, row})
        if (changed >= 0 && changed < model_->rowCount()) viewport()->update(visualRect(model_->index(changed)));
}

void MapListView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    pressedRow_ = index.isValid() ? index.row() : -1;
    pressedAt_ = event->position().toPoint();
    longPressFired_ = false;
    if (!index.isValid()) return;
    setCurrentIndex(index);
    longPress_.start();
}

void MapListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // Two taps, as on any button; never the view's own activation.
    mousePressEvent(event);
}

void MapListView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    if ((at - pressedAt_).manhattanLength() > QApplication::startDragDistance()) longPress_.stop();
    const QModelIndex index = indexAt(at);
    setHoveredRow(index.isValid() && tileParts(index.row()).card.contains(at) ? index.row() : -1);
}

void MapListView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QListView::mouseReleaseEvent(event);
    longPress_.stop();
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const int pressed = std::exchange(pressedRow_, -1);
    // A long press is not also a tap, and a press that ends on another tile is none.
    if (longPressFired_ || !index.isValid() || index.row() != pressed) return;
    const MapTileParts parts = tileParts(index.row());
    if (!parts.card.contains(at)) return;
    if (parts.options.contains(at)) {
        Q_EMIT optionsRequested(index.row(), viewport()->mapToGlobal(parts.options.bottomLeft()));
        return;
    }
    if (parts.leading != MapTileParts::Leading::icon && parts.leadingRect.contains(at)) {
        Q_EMIT checkClicked(index.row());
        return;
    }
    Q_EMIT tileTapped(index.row(), event->modifiers());
}

void MapListView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!current.isValid()) break;
        // As a click with the same modifiers: opens, or toggles in selection mode.
        Q_EMIT tileTapped(current.row(), event->modifiers() & ~Qt::KeypadModifier);
        event->accept();
        return;
    case Qt::Key_Menu:
    case Qt::Key_F10:
        if (event->key() == Qt::Key_F10 && event->modifiers() != Qt::ShiftModifier) break;
        if (!current.isValid() || selecting_) break;
        scrollTo(current);
        Q_EMIT optionsRequested(current.row(), viewport()->mapToGlobal(tileParts(current.row()).options.bottomLeft()));
        event->accept();
        return;
    case Qt::Key_Escape:
        // Selection mode is the screen's to leave.
        event->ignore();
        return;
    default: break;
    }
    QListView::keyPressEvent(event);
}

void MapListView::focusInEvent(QFocusEvent* event) {
    QListView::focusInEvent(event);
    // The tile that shows the focus is one in view.
    if (!currentIndex().isValid() && model_->rowCount() > 0) {
        const QModelIndex first = indexAt(QPoint(kCellInset + 1, kCellInset + 1));
        selectionModel()->setCurrentIndex(first.isValid() ? first : model_->index(0), QItemSelectionModel::NoUpdate);
    }
}

void MapListView::leaveEvent(QEvent* event) {
    setHoveredRow(-1);
    QListView::leaveEvent(event);
}

void MapListView::hideEvent(QHideEvent* event) {
    // A hidden list gets no leave: left for the editor under the pointer, it would come back with
    // the checkbox of the tile that was clicked.
    setHoveredRow(-1);
    QListView::hideEvent(event);
}

void MapListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    fitTiles();
}

void MapListView::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitTiles();
}

bool MapListView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::Leave:
    case QEvent::HoverLeave: setHoveredRow(-1); break;
    case QEvent::Resize: fitTiles(); break;
    case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        QString tip;
        QRect area;
        if (index.isValid()) {
            const MapTileParts parts = tileParts(index.row());
            if (parts.options.contains(help->pos())) {
                tip = QStringLiteral("Map options");
                area = parts.options;
            } else if (parts.leading == MapTileParts::Leading::hoverCheck && parts.leadingRect.contains(help->pos())) {
                tip = QStringLiteral("Select");
                area = parts.leadingRect;
            } else if (parts.title.contains(help->pos())) {
                tip = index.data(Qt::ToolTipRole).toString();
                area = parts.title;
            }
        }
        if (tip.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), tip, viewport(), area);
        return true;
    }
    default: break;
    }
    return QListView::viewportEvent(event);
}

}  // namespace tarnwell
