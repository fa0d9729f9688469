/*
 * Builds a pill-shaped chip from a drawn icon, its label and a cross button, and paints the
 * rounded background behind them. Pressing the cross only emits removeRequested; the chip neither
 * hides nor deletes itself, so its owner has to take it away.
 */
#include "app/editor/icon_chip_widget.h"

#include "app/editor/node_icons.h"
#include "app/editor/node_text_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>

namespace tarnwell {

namespace {

constexpr int kAvatarSize = 16;
constexpr double kLabelPixelSize = 11;
constexpr int kCrossSize = 14;

QPixmap glyphPixmap(NodeIconGlyph glyph, const QColor& colour, qreal devicePixelRatio) {
    // The pixmap is sized in device pixels and then given the ratio, so drawing still uses logical
    // units: at a ratio of 2 it holds 32 by 32 pixels but is painted as 16 by 16.
    QPixmap pixmap(QSize(kAvatarSize, kAvatarSize) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's pixels are undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintNodeIconGlyph(painter, glyph, QRectF(0, 0, kAvatarSize, kAvatarSize), colour);
    return pixmap;
}

QIcon crossIcon(const QColor& colour, qreal devicePixelRatio) {
    QPixmap pixmap(QSize(kCrossSize, kCrossSize) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The strokes run from 4 to 10 in a box of 14, which leaves 4 free on every side.
    painter.drawLine(QPointF(4, 4), QPointF(10, 10));
    painter.drawLine(QPointF(10, 4), QPointF(4, 10));
    return QIcon(pixmap);
}

}  // namespace

IconChip::IconChip(const QString& iconId, QWidget* parent) : QWidget(parent), iconId_(iconId) {
    const QColor text = palette().color(QPalette::WindowText);
    const QColor muted = palette().color(QPalette::PlaceholderText);

    auto* avatar = new QLabel(this);
    avatar->setObjectName(QStringLiteral("icon_chip_avatar"));
    avatar->setPixmap(glyphPixmap(nodeIconGlyph(iconId), text, devicePixelRatioF()));

    auto* label = new QLabel(nodeIconLabel(iconId), this);
    label->setObjectName(QStringLiteral("icon_chip_label"));
    label->setFont(fontOfPixelSize(font(), kLabelPixelSize));

    auto* remove = new QToolButton(this);
    remove->setObjectName(QStringLiteral("icon_chip_remove"));
    remove->setAutoRaise(true);
    remove->setIcon(crossIcon(muted, devicePixelRatioF()));
    remove->setIconSize(QSize(kCrossSize, kCrossSize));
    remove->setToolTip(tr("Remove"));
    connect(remove, &QToolButton::clicked, this, &IconChip::removeRequested);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 2, 2);
    row->setSpacing(4);
    row->addWidget(avatar);
    row->addWidget(label);
    row->addWidget(remove);
    // Maximum makes the size hint the widest the chip may get, so a layout with room to spare does
    // not stretch it.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void IconChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::AlternateBase));
    // Half the height as radius turns both ends into half circles, whatever height the font leads
    // to.
    const double radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

}  // namespace tarnwell
