/*
 * Shows Markdown in a card that has a maximum size and scrolls what does not fit. The constructor
 * sets the text and listens to the document's layout; from then on a change of the document's size
 * or of the card's size leads to fitScrolling, which decides on the scroll bar and the wrap width.
 * The card does not resize itself: it emits fittedHeightChanged, and its owner reads fittedHeight
 * and sets the size.
 */
#include "app/richtext/popup_text_card_widget.h"

#include "app/richtext/rich_markdown_view.h"

#include <QAbstractTextDocumentLayout>
#include <QGraphicsDropShadowEffect>
#include <QPropertyAnimation>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace tarnwell {

PopupTextCard::PopupTextCard(const PopupTextCardParts& parts, QWidget* parent)
    : QFrame(parent),
      shown_(parts.text.isEmpty() ? parts.fallbackText : parts.text),
      maxHeight_(parts.maxHeight),
      padding_(qRound(12 * parts.scale), qRound(10 * parts.scale), qRound(12 * parts.scale), qRound(10 * parts.scale)),
      view_(new RichMarkdownView) {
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

    // The view is placed by hand, not by a layout: a layout would ask the text's height for other
    // widths and wrap it there while the card fits itself to that very text.
    view_->setParent(this);
    QFont font = view_->font();
    font.setPixelSize(qRound(parts.fontSize));
    view_->setFont(font);
    view_->setMarkdown(shown_);
    connect(view_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] {
        fitScrolling();
        Q_EMIT fittedHeightChanged();
    });
}

// Rounds the text height up so the last line is not cut. With the default scale and limit, a text
// of 100 gives 10 + 100 + 10 = 120, and one of 300 gives 320, held to 280.
int PopupTextCard::fittedHeight() const {
    int text = int(std::ceil(view_->document()->size().height()));
    // A line that cannot wrap, such as a wide formula, brings a horizontal scroll bar, which needs
    // height of its own.
    if (view_->document()->idealWidth() > view_->viewport()->width())
        text += view_->horizontalScrollBar()->sizeHint().height();
    return std::min(maxHeight_, padding_.top() + text + padding_.bottom());
}

void PopupTextCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // The view must have its new size first, since fitScrolling compares the text with the view's
    // height.
    view_->setGeometry(rect().marginsRemoved(padding_));
    fitScrolling();
}

// Clipped to the card, the text scrolls instead of growing it.
void PopupTextCard::fitScrolling() {
    const bool scrolls = view_->document()->size().height() > view_->height();
    const Qt::ScrollBarPolicy policy = scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    // Wrapping anew can change the document's size, which calls this method again through the
    // constructor's connection; an unchanged policy ends that round.
    if (view_->verticalScrollBarPolicy() == policy) return;
    view_->setVerticalScrollBarPolicy(policy);
    // Read after the policy is set, because the bar takes its width from the viewport. The lower
    // bound of 1 covers a card with no room yet.
    view_->wrapAt(std::max(1, view_->viewport()->width()));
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
