#pragma once
// The "+N" chip beside a collapsed node; a tap expands the node. It belongs to the canvas, so it
// is drawn at the view's scale like the nodes it stands beside.

#include <QToolButton>

#include <functional>

namespace tarnwell {

class CollapsedBadge : public QToolButton {
    Q_OBJECT
public:
    CollapsedBadge(const QString& nodeId, int hiddenCount, std::function<void()> onExpand, QWidget* parent = nullptr);
    void setHiddenCount(int hiddenCount);
    void setOnExpand(std::function<void()> onExpand) { onExpand_ = std::move(onExpand); }
    // The view's scale; 1 draws the chip at its own size.
    void setScale(double scale);
    double scale() const { return scale_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The chip's size at scale 1.
    QSizeF unscaledSize() const;

    std::function<void()> onExpand_;
    double scale_ = 1;
};

}  // namespace tarnwell
