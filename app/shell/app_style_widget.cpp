#include "app/shell/app_style_widget.h"

#include <QComboBox>
#include <QEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStyleFactory>
#include <QStyleOptionButton>

namespace tarnwell {

namespace {

bool isChosenButton(const QStyleOption* option) {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    return button && (option->state & QStyle::State_On) && !(button->features & QStyleOptionButton::Flat);
}

}  // namespace

AppStyle::AppStyle(const QString& baseName) : QProxyStyle(QStyleFactory::create(baseName)) {}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    switch (element) {
        case PE_IndicatorCheckBox:
        case PE_IndicatorRadioButton: {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            // The base style outlines the box in a shade of the window colour, which vanishes on a dark one.
            painter->save();
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(option->palette.color(QPalette::WindowText), 1));
            const QRect box = option->rect.adjusted(0, 0, -1, -1);
            if (element == PE_IndicatorCheckBox) {
                painter->setRenderHint(QPainter::Antialiasing, false);
                painter->drawRect(box);
            } else {
                painter->setRenderHint(QPainter::Antialiasing, true);
                painter->drawEllipse(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5));
            }
            painter->restore();
            return;
        }
        case PE_PanelButtonCommand:
            if (isChosenButton(option)) {
                // The base style only darkens a chosen button a little: on a dark palette it looks like the others.
                painter->save();
                painter->setRenderHint(QPainter::Antialiasing, true);
                const QColor fill = option->palette.color(QPalette::Highlight);
                painter->setPen(QPen(fill, 1));
                painter->setBrush(fill);
                painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 1.5, -1.5, -0.5), 2, 2);
                painter->restore();
                return;
            }
            break;
        default:
            break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void AppStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
    if (element == CE_PushButtonLabel && isChosenButton(option)) {
        QStyleOptionButton chosen = *qstyleoption_cast<const QStyleOptionButton*>(option);
        const QColor ink = option->palette.color(QPalette::HighlightedText);
        chosen.palette.setColor(QPalette::ButtonText, ink);
        // Themed icons take the application's button text colour, which may be the fill's own: the
        // icon is drawn in the label's colour instead.
        if (!chosen.icon.isNull()) {
            const qreal ratio = widget ? widget->devicePixelRatioF() : painter->device()->devicePixelRatioF();
            const QIcon::Mode mode = (option->state & State_Enabled) ? QIcon::Normal : QIcon::Disabled;
            QPixmap tinted = chosen.icon.pixmap(chosen.iconSize, ratio, mode, QIcon::On);
            QPainter tint(&tinted);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(tinted.rect(), ink);
            tint.end();
            chosen.icon = QIcon(tinted);
        }
        QProxyStyle::drawControl(element, &chosen, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

// Settings and dialogs are long scrolling pages: a wheel turned to scroll them must not pick another
// provider or language on its way past a drop-down, nor move the keyboard focus there.
void AppStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    // A click on a page's background would take the focus from the field being typed in (the
    // passphrase, for one); the page still takes it from Tab, to scroll by keys.
    if (qobject_cast<QScrollArea*>(widget) && (widget->focusPolicy() & Qt::ClickFocus)) {
        widget->setFocusPolicy(Qt::TabFocus);
        return;
    }
    if (!qobject_cast<QComboBox*>(widget)) return;
    widget->setFocusPolicy(Qt::StrongFocus);
    widget->installEventFilter(this);
}

void AppStyle::unpolish(QWidget* widget) {
    if (qobject_cast<QComboBox*>(widget)) widget->removeEventFilter(this);
    QProxyStyle::unpolish(widget);
}

bool AppStyle::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) return QProxyStyle::eventFilter(watched, event);
    // Left unaccepted, the application hands the wheel on to the page under the drop-down.
    event->ignore();
    return true;
}

}  // namespace tarnwell
