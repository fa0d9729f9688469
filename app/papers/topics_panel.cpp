/*
 * Shows the kept categories as a wrapping row of checkable chips, or a hint when there are none.
 * Data runs in a circle: toggling a chip asks the notifier to pin or unpin, and the notifier's
 * changed signal makes rebuild discard the row and create it again from the current state. The
 * chips therefore hold no state of their own that has to be kept in step.
 */
#include "app/papers/topics_panel.h"

#include "app/core/async.h"
#include "app/papers/topic_follow.h"
#include "app/ui/wrap_layout_widget.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Used for both the pixmap and the button's icon size; the path coordinates in pinIcon assume a
// box of 16 units.
constexpr int kPinIconSize = 16;

// A push pin: head, body and needle; filled when pinned, outlined otherwise.
QIcon pinIcon(bool filled, const QColor& colour, qreal devicePixelRatio) {
    // At a ratio of 2 the pixmap has 32 pixels a side, while the drawing below still uses 16
    // units.
    QPixmap pixmap(QSize(kPinIconSize, kPinIconSize) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap starts with undefined content, so it must be cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pin;
    pin.moveTo(5, 1.5);
    pin.lineTo(11, 1.5);
    pin.lineTo(10, 3);
    pin.lineTo(10, 7);
    pin.lineTo(12.5, 10);
    pin.lineTo(3.5, 10);
    pin.lineTo(6, 7);
    pin.lineTo(6, 3);
    pin.closeSubpath();
    painter.setPen(QPen(colour, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(filled ? QBrush(colour) : Qt::NoBrush);
    painter.drawPath(pin);
    // The needle lies outside the closed outline and is drawn with the pen, so it looks the same
    // filled or not.
    painter.drawLine(QPointF(8, 10), QPointF(8, 14.5));
    return QIcon(pixmap);
}

}  // namespace

TopicsPanel::TopicsPanel(std::shared_ptr<TopicFollowNotifier> topics, QWidget* parent)
    : QWidget(parent), topics_(std::move(topics)) {
    setObjectName(QStringLiteral("grove_topics_panel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* heading = new QLabel(QStringLiteral("Topics"));
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    column->addWidget(heading);

    auto* empty = new QLabel(QStringLiteral("The arXiv categories you keep searching appear here and are kept up to "
                                            "date; pin one to keep all of it offline."));
    empty->setObjectName(QStringLiteral("grove_topics_empty"));
    empty->setWordWrap(true);
    empty->setForegroundRole(QPalette::PlaceholderText);
    // The member is a plain QWidget pointer, so the label's own settings are made through the
    // local one first.
    empty_ = empty;
    column->addWidget(empty_);

    chips_ = new QWidget;
    chipRow_ = new WrapLayout(6, 4, chips_);
    chipRow_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(chips_);

    connect(topics_.get(), &NotifierBase::changed, this, &TopicsPanel::rebuild);
    // The signal reports only later changes, so the first row is built directly.
    rebuild();
}

void TopicsPanel::rebuild() {
    // A chip may be the sender of the change that rebuilds the row, so it goes later.
    while (QLayoutItem* item = chipRow_->takeAt(0)) {
        if (QWidget* chip = item->widget()) {
            chip->hide();
            chip->setParent(nullptr);
            chip->deleteLater();
        }
        // takeAt hands over the layout item, which does not own its widget, so the item can go now
        // while the chip waits for the event loop.
        delete item;
    }
    const TopicFollowState& state = topics_->state();
    const QStringList codes = state.kept();
    empty_->setVisible(codes.isEmpty());
    chips_->setVisible(!codes.isEmpty());
    const QColor colour = palette().color(QPalette::Highlight);
    for (const QString& code : codes) {
        const bool pinned = state.pinned.contains(code);
        auto* chip = new QToolButton;
        chip->setObjectName(QStringLiteral("grove_topic_") + code);
        chip->setText(code);
        chip->setCheckable(true);
        // Set before toggled is connected; otherwise building a pinned chip would itself call pin.
        chip->setChecked(pinned);
        chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        chip->setIconSize(QSize(kPinIconSize, kPinIconSize));
        chip->setIcon(pinIcon(pinned, colour, devicePixelRatioF()));
        chip->setToolTip(pinned ? QString(QStringLiteral("Unpin ") + code)
                                : QString(QStringLiteral("Pin ") + code + QStringLiteral(": keep all of it offline")));
        // The chip does not keep the notifier alive, and a toggle after the notifier is gone does
        // nothing. The code is captured by value because the list ends with rebuild.
        std::weak_ptr<TopicFollowNotifier> weak = topics_;
        connect(chip, &QToolButton::toggled, chip, [weak, code](bool selected) {
            const auto topics = weak.lock();
            if (!topics) return;
            detach(selected ? topics->pin(code) : topics->unpin(code));
        });
        chipRow_->addWidget(chip);
    }
}

}  // namespace tarnwell
