/*
 * Lays items out in rows that break when the width runs out. Measuring and placing share
 * arrange(), so the height promised by heightForWidth() matches what setGeometry() uses for the
 * same width. Items flagged empty, such as hidden widgets, take neither room nor spacing there.
 */
#include "app/ui/wrap_layout_widget.h"

#include <QWidget>

#include <algorithm>

namespace tarnwell {

WrapLayout::WrapLayout(int spacing, int runSpacing, QWidget* parent)
    : QLayout(parent), spacing_(spacing), runSpacing_(runSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, and takeAt() hands each one over for deletion.
WrapLayout::~WrapLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapLayout::addItem(QLayoutItem* item) { items_.append(item); }

int WrapLayout::count() const { return static_cast<int>(items_.size()); }

// An index out of range gives null, which callers that walk a layout rely on to stop.
QLayoutItem* WrapLayout::itemAt(int index) const { return items_.value(index); }

QLayoutItem* WrapLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations WrapLayout::expandingDirections() const { return {}; }

bool WrapLayout::hasHeightForWidth() const { return true; }

int WrapLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize WrapLayout::minimumSize() const {
    QSize size;
    // A row can break between any two items, so the width need only fit the widest one.
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize WrapLayout::sizeHint() const {
    // One row of everything; the height follows the width given.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        if (width > 0) width += spacing_;
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

void WrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrapLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    QList<QLayoutItem*> row;
    int rowWidth = 0;
    int rowHeight = 0;
    int y = area.y();
    const auto placeRow = [&] {
        if (apply) {
            int x = area.x();
            for (QLayoutItem* item : row) {
                const QSize hint = item->sizeHint();
                // A 20 high item in a 30 high row starts 5 below the row's top.
                item->setGeometry(QRect(QPoint(x, y + (rowHeight - hint.height()) / 2), hint));
                x += hint.width() + spacing_;
            }
        }
        y += rowHeight;
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // With width 100, spacing 8 and items of 40, 40 and 30, two fit (88) and the third would
        // need 126, so it starts a new row. The first item of a row is accepted even when it is
        // too wide.
        if (!row.isEmpty() && rowWidth + spacing_ + hint.width() > area.width()) {
            placeRow();
            y += runSpacing_;
            row.clear();
            rowWidth = 0;
            rowHeight = 0;
        }
        rowWidth += (row.isEmpty() ? 0 : spacing_) + hint.width();
        rowHeight = std::max(rowHeight, hint.height());
        row.append(item);
    }
    // The loop places a row only when the next one starts, so the last is still waiting here;
    // without items only the margins count.
    if (!row.isEmpty()) placeRow();
    const QMargins margins = contentsMargins();
    return y - area.y() + margins.top() + margins.bottom();
}

}  // namespace tarnwell
