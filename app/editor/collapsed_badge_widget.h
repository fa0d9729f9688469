#pragma once
// The "+N" chip beside a collapsed node; a tap expands the node.

#include <QToolButton>

#include <functional>

namespace tarnwell {

class CollapsedBadge : public QToolButton {
    Q_OBJECT
public:
    CollapsedBadge(const QString& nodeId, int hiddenCount, std::function<void()> onExpand, QWidget* parent = nullptr);
    void setHiddenCount(int hiddenCount);
    void setOnExpand(std::function<void()> onExpand) { onExpand_ = std::move(onExpand); }

private:
    std::function<void()> onExpand_;
};

}  // namespace tarnwell
