/*
 * Covers its area with a translucent veil, painted by the widget itself, and centres on it a
 * framed card with the closing title and text, which are child widgets and so are drawn above the
 * veil.
 */
#include "app/shell/closing_card_widget.h"

#include "app/ui/font_scale.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tarnwell {

ClosingCard::ClosingCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("closing_card"));
    // Nothing under the card takes input while the program closes.
    setAttribute(Qt::WA_NoMousePropagation);
    auto* card = new QFrame;
    card->setFrameShape(QFrame::StyledPanel);
    // Without its own fill the card would show the veil and the page behind its text.
    card->setAutoFillBackground(true);
    auto* cardLayout = new QVBoxLayout(card);
    auto* title = new QLabel(QString::fromUtf8(kTitle));
    title->setObjectName(QStringLiteral("closing_card_title"));
    title->setFont(scaledFont(title->font(), 1.2));
    auto* text = new QLabel(QString::fromUtf8(kText));
    text->setObjectName(QStringLiteral("closing_card_text"));
    text->setWordWrap(true);
    cardLayout->addWidget(title);
    cardLayout->addWidget(text);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(card, 0, Qt::AlignHCenter);
    layout->addStretch();
}

void ClosingCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor veil = palette().color(QPalette::Window);
    // Leaves 15 percent of the page showing through, in the current theme's window colour.
    veil.setAlphaF(0.85);
    painter.fillRect(rect(), veil);
}

}  // namespace tarnwell
