/*
 * Builds a one-row notice with an icon, a text and two buttons that pass the user's choice to the
 * callbacks given at construction. The text label starts empty, so setCount has to run before the
 * notice says anything. A click only runs its callback; the widget neither hides nor deletes
 * itself.
 */
#include "app/editor/ai_change_notice_widget.h"

#include "app/ui/app_dialog.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace tarnwell {

QString aiChangeNoticeText(int count) {
    // The nodes, not the edits: the Extend dialog counted edits, and two of them may touch one node.
    return QStringLiteral("AI added or changed ") + QString::number(count) +
           (count == 1 ? QStringLiteral(" node") : QStringLiteral(" nodes")) + QStringLiteral(" \u2014 keep or undo?");
}

CanvasOverlay::CanvasOverlay(std::function<void()> keep, std::function<void()> undo, QWidget* parent)
    : QFrame(parent), text_(new QLabel) {
    setObjectName(QStringLiteral("ai_change_notice"));
    setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps this background and border on the frame; a bare rule would also reach
    // the label and buttons inside it.
    setStyleSheet(QStringLiteral("#ai_change_notice { background: palette(alternate-base); border-radius: 12px; "
                                 "border: 1px solid palette(mid); }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 6, 8, 6);
    row->setSpacing(10);
    auto* icon = iconLabel(QStringLiteral("auto_awesome"), 16, QColor(0xFF, 0xC1, 0x07));
    row->addWidget(icon);
    text_->setObjectName(QStringLiteral("ai_change_notice_text"));
    text_->setTextFormat(Qt::PlainText);
    row->addWidget(text_, 1);
    auto* keepButton = new QPushButton(QStringLiteral("Keep"));
    keepButton->setObjectName(QStringLiteral("ai_change_keep"));
    keepButton->setFlat(true);
    // Both callbacks must be set, since calling an empty std::function throws.
    connect(keepButton, &QPushButton::clicked, this, [keep = std::move(keep)] { keep(); });
    row->addWidget(keepButton);
    auto* undoButton = new QPushButton(QStringLiteral("Undo"));
    undoButton->setObjectName(QStringLiteral("ai_change_undo"));
    undoButton->setMinimumHeight(32);
    // The replacement matches literal text: if the shared style no longer contains "20px", it
    // silently changes nothing.
    undoButton->setStyleSheet(QString::fromLatin1(kErrorButtonStyle).replace(QStringLiteral("20px"), QStringLiteral("16px")));
    connect(undoButton, &QPushButton::clicked, this, [undo = std::move(undo)] { undo(); });
    row->addWidget(undoButton);
}

void CanvasOverlay::setCount(int count) { text_->setText(aiChangeNoticeText(count)); }

QString CanvasOverlay::text() const { return text_->text(); }

}  // namespace tarnwell
