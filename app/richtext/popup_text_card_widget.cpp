#include "app/richtext/popup_text_card_widget.h"

#include "app/richtext/rich_markdown_view.h"

#include <QGraphicsDropShadowEffect>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace tarnwell {

PopupTextCard::PopupTextCard(const PopupTextCardParts& parts, QWidget* parent)
    : QFrame(parent), shown_(parts.text.isEmpty() ? parts.fallbackText : parts.text), view_(new RichMarkdownView) {
    setObjectName(QStringLiteral("popup_text_card"));
    const int radius = qRound(8 * parts.scale);
    setStyleSheet(QStringLiteral("#popup_text_card { border: 1px solid palette(mid); border-radius: %1px;"
                                 " background: palette(base); }")
                      .arg(radius));
    setMaximumSize(parts.maxWidth, parts.maxHeight);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 4);
    shadow->setBlurRadius(12);
    shadow->setColor(QColor(0, 0, 0, 60));
    setGraphicsEffect(shadow);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(qRound(12 * parts.scale), qRound(10 * parts.scale), qRound(12 * parts.scale),
                               qRound(10 * parts.scale));
    // Clipped to the card, the text scrolls instead of growing it.
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QFont font = view_->font();
    font.setPixelSize(qRound(parts.fontSize));
    view_->setFont(font);
    view_->setMarkdown(shown_);
    layout->addWidget(view_);
}

void PopupTextCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    auto* appear = new QPropertyAnimation(this, "windowOpacity", this);
    appear->setDuration(200);
    appear->setStartValue(0.0);
    appear->setEndValue(1.0);
    appear->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace tarnwell
