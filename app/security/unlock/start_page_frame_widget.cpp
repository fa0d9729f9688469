/*
 * Draws the common look of the pages shown before the data is open: a scrolling frame with a
 * centred column of limited width, and the icons, titles, texts and tinted boxes that go into it.
 * A page creates the frame, asks it for its column and adds the pieces there. The helper functions
 * return widgets without a parent, so they belong to the caller until a layout takes them. They
 * share no state.
 */
#include "app/security/unlock/start_page_frame_widget.h"

#include "app/ui/ai_failure_widget.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// The lock is drawn with fixed coordinates on a 56 by 56 grid, so changing this number alone would
// resize the canvas but not the drawing.
constexpr int kIconSize = 56;

QPixmap paintedLock(QColor colour, bool withReset) {
    // The pixmap has 112 by 112 real pixels. Setting the ratio before the painter opens lets all
    // the coordinates below stay in 56 px units and keeps the icon sharp on dense screens.
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(kIconSize, kIconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 5, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock, so this is
    // the upper half of the ellipse. It ends at y = 20, where the two straight legs take over;
    // they run to 26, two units into the body that starts at 24, which hides the joint.
    painter.drawArc(QRectF(16, 6, 24, 28), 0, 180 * 16);
    painter.drawLine(QPointF(16, 20), QPointF(16, 26));
    painter.drawLine(QPointF(40, 20), QPointF(40, 26));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(10, 24, 36, 28), 5, 5);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(28, 36), 3.5, 3.5);
    painter.drawRect(QRectF(26.5, 37, 3, 8));
    if (withReset) {
        // The white brush of the keyhole is still set, and drawPath() would fill the arrow head
        // with it.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colour, 3.5, Qt::SolidLine, Qt::RoundCap));
        // Starts at the top and runs 270 degrees counter-clockwise, leaving the upper right
        // quarter open; the arrow head sits at the upper end.
        painter.drawArc(QRectF(38, 36, 16, 16), 90 * 16, 270 * 16);
        QPainterPath arrow;
        arrow.moveTo(46, 31);
        arrow.lineTo(51, 36);
        arrow.lineTo(46, 40);
        painter.drawPath(arrow);
    }
    return pixmap;
}

}  // namespace

StartPageFrame::StartPageFrame(int maxWidth, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // Lets the canvas grow to the size of the view. Without it the canvas would keep its own size
    // and the stretches below would have no spare room to centre the content with.
    setWidgetResizable(true);
    // The page's fields and buttons take the focus; a stop on the frame would show nothing.
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget;
    auto* outer = new QHBoxLayout(canvas);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* content = new QWidget;
    content->setMaximumWidth(maxWidth);
    auto* centred = new QVBoxLayout(content);
    centred->setContentsMargins(0, 0, 0, 0);
    // Equal stretches above and below centre a short page vertically. On a tall page they shrink
    // to nothing and the frame scrolls.
    centred->addStretch(1);
    column_ = new QVBoxLayout;
    column_->setSpacing(12);
    centred->addLayout(column_);
    centred->addStretch(1);
    outer->addStretch(1);
    // The large stretch gives the content nearly all the width until it reaches its maximum; only
    // what is left goes to the sides. With a maximum of 420 in a 1000 px view, the column stays at
    // 420 in the middle.
    outer->addWidget(content, 100);
    outer->addStretch(1);
    setWidget(canvas);
}

// The colours are read from the palette once and painted into the pixmap.
QLabel* startPageIcon(StartPageIcon icon) {
    auto* label = new QLabel;
    label->setAlignment(Qt::AlignCenter);
    const QPalette palette = label->palette();
    switch (icon) {
    case StartPageIcon::lock: label->setPixmap(paintedLock(palette.color(QPalette::Highlight), false)); break;
    case StartPageIcon::lockReset: label->setPixmap(paintedLock(palette.color(QPalette::Highlight), true)); break;
    case StartPageIcon::error:
        label->setPixmap(
            themedIcon(QStringLiteral("error_outline"), errorColour(palette)).pixmap(kIconSize, kIconSize));
        break;
    }
    return label;
}

QLabel* startPageTitle(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("start_page_title"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    setScaledFont(label, 1.6);
    return label;
}

QLabel* startPageText(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// The name serves as the frame's style selector, so it must be valid as an identifier there, and
// with "_text" added it names the label. UnlockPage finds its labels by that second name:
// "unlock_notice" leads to "unlock_notice_text".
QWidget* tintedBox(const QString& text, const QString& objectName, bool withInfoIcon) {
    auto* box = new QFrame;
    box->setObjectName(objectName);
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: palette(alternate-base); border-radius: 8px; }").arg(objectName));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    if (withInfoIcon) {
        auto* icon = new QLabel;
        setIconPixmap(icon, QStringLiteral("info"), 20, QPalette::WindowText);
        icon->setAlignment(Qt::AlignTop);
        row->addWidget(icon);
    }
    auto* label = new QLabel(text);
    label->setObjectName(objectName + QStringLiteral("_text"));
    label->setWordWrap(true);
    row->addWidget(label, 1);
    return box;
}

}  // namespace tarnwell
