/*
 * Paints a three-quarter arc that a timer turns by 30 degrees every 50 ms, a full turn in 12 ticks
 * or 0.6 s; showing the widget starts the timer and hiding it stops it.
 */
#include "app/ui/busy_spinner_widget.h"

#include <QPainter>

namespace tarnwell {

BusySpinner::BusySpinner(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    timer_.setInterval(50);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(2.0, width() / 9.0);
    painter.setPen(QPen(palette().color(QPalette::Highlight), pen, Qt::SolidLine, Qt::RoundCap));
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // Qt counts arc angles anticlockwise in sixteenths of a degree, so the negated angle turns it
    // clockwise.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent*) { timer_.start(); }
void BusySpinner::hideEvent(QHideEvent*) { timer_.stop(); }

}  // namespace tarnwell
