/*
 * Picks the hint a sheet needs from its nodes and shows it as a small card with an icon, a title
 * and a detail line. The choice is a plain function kept apart from the widget; the card holds
 * just the last hint it was given and rewrites its labels when that changes. The card has no state
 * for "no hint", so whether it is visible is up to the caller.
 */
#include "app/editor/canvas_hint_card_widget.h"

#include "app/model/map_node.h"
#include "app/ui/themed_icon.h"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

constexpr int kGlyphSide = 32;

std::optional<CanvasHint> canvasHintFor(const QList<MapNode>& sheetNodes) {
    if (sheetNodes.isEmpty()) return CanvasHint::emptySheet;
    // Two nodes that both lack a parent still give firstChild; a single parentId anywhere ends the
    // hints.
    const bool hasChild = std::any_of(sheetNodes.cbegin(), sheetNodes.cend(),
                                      [](const MapNode& node) { return node.parentId.has_value(); });
    if (!hasChild) return CanvasHint::firstChild;
    return std::nullopt;
}

CanvasHintCard::CanvasHintCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("canvas_hint_card"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The object name in the selector keeps the style off the labels: QLabel is itself a QFrame
    // and would otherwise take on the background too.
    setStyleSheet(QStringLiteral("#canvas_hint_card { background: rgba(128, 128, 128, 56); border-radius: 16px; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(0);
    glyph_ = new QLabel(this);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("canvas_hint_title"));
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("canvas_hint_detail"));
    QFont small = detail_->font();
    small.setPixelSize(12);
    detail_->setFont(small);
    detail_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(glyph_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    column->addWidget(detail_, 0, Qt::AlignHCenter);
    // setHint() returns early for the hint already held, so the starting one has to be filled in
    // here.
    showTexts();
}

void CanvasHintCard::setHint(CanvasHint hint) {
    if (hint == hint_) return;
    hint_ = hint;
    showTexts();
}

void CanvasHintCard::showTexts() {
    switch (hint_) {
    case CanvasHint::emptySheet:
        setIconPixmap(glyph_, QStringLiteral("mouse"), kGlyphSide);
        title_->setText(QStringLiteral("Click a node to select it"));
        detail_->setText(QStringLiteral("Double-click to rename \u00b7 Drag to reposition"));
        break;
    case CanvasHint::firstChild:
        // The keys act only on a selected node, so the hint starts with the selection.
        setIconPixmap(glyph_, QStringLiteral("add_circle_outline"), kGlyphSide);
        title_->setText(QStringLiteral("Select the root, then press Tab or Insert to add a child"));
        detail_->setText(QStringLiteral("F2 renames the selected node"));
        break;
    }
    // The titles differ in length, and nothing else in this class fits the card to them.
    adjustSize();
}

}  // namespace tarnwell
