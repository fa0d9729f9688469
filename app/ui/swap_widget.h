#pragma once
// Replacing a part of a screen while one of its own buttons may still be reporting the click that
// caused the replacement: the old part leaves the screen at once and is destroyed once the event
// loop is back, never under the button's feet.

#include <QLayout>
#include <QScrollArea>
#include <QWidget>

namespace tarnwell {

inline void retireWidget(QWidget* widget) {
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// Every item of the layout removed, its widgets retired.
inline void retireLayoutItems(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        retireWidget(item->widget());
        delete item;
    }
}

inline void swapScrollWidget(QScrollArea* area, QWidget* next) {
    retireWidget(area->takeWidget());
    area->setWidget(next);
}

}  // namespace tarnwell
