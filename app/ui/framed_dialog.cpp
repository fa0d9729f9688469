#include "app/ui/framed_dialog.h"

#include <QPainter>

namespace tarnwell {

FramedDialog::FramedDialog(QWidget* parent) : QDialog(parent) {
    // The layouts place their widgets inside these margins, so no child paints over the edge.
    setContentsMargins(1, 1, 1, 1);
}

void FramedDialog::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace tarnwell
