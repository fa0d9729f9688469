#include "app/editor/collapsed_badge_widget.h"

namespace tarnwell {

CollapsedBadge::CollapsedBadge(const QString& nodeId, int hiddenCount, std::function<void()> onExpand, QWidget* parent)
    : QToolButton(parent), onExpand_(std::move(onExpand)) {
    setObjectName(QStringLiteral("collapsed-badge-") + nodeId);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QToolButton { background: palette(midlight); color: palette(text);"
                                 " border: 1px solid palette(mid); border-radius: 10px; padding: 2px 6px;"
                                 " font-size: 11px; font-weight: 600; }"));
    setHiddenCount(hiddenCount);
    connect(this, &QToolButton::clicked, this, [this] {
        if (onExpand_) onExpand_();
    });
}

void CollapsedBadge::setHiddenCount(int hiddenCount) {
    setText(QStringLiteral("+") + QString::number(hiddenCount));
    setToolTip(QStringLiteral("Expand (") + QString::number(hiddenCount) + QStringLiteral(" hidden)"));
    adjustSize();
}

}  // namespace tarnwell
