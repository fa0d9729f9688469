#include "app/editor/canvas_hint_card_widget.h"
#include "app/ui/themed_icon.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarnwell {

CanvasHintCard::CanvasHintCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("canvas_hint_card"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("#canvas_hint_card { background: rgba(128, 128, 128, 56); border-radius: 16px; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(0);
    auto* glyph = iconLabel(QStringLiteral("touch_app"), 32);
    glyph->setParent(this);
    auto* title = new QLabel(QStringLiteral("Tap a node to select it"), this);
    auto* hint = new QLabel(QStringLiteral("Double-tap to rename \u00b7 Drag to reposition"), this);
    QFont small = hint->font();
    small.setPixelSize(12);
    hint->setFont(small);
    hint->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(hint, 0, Qt::AlignHCenter);
    adjustSize();
}

}  // namespace tarnwell
