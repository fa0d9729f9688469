#pragma once
// The zoom column at the canvas's right edge: zoom in, the percentage (resets to 100%), zoom out,
// fit to screen. The compact form keeps only zoom in and out.

#include <QFrame>

#include <functional>

class QToolButton;

namespace tarnwell {

struct ZoomToolbarActions {
    std::function<void()> onZoomIn;
    std::function<void()> onZoomOut;
    std::function<void()> onResetZoom;
    std::function<void()> onFit;
};

class ZoomToolbar : public QFrame {
    Q_OBJECT
public:
    explicit ZoomToolbar(ZoomToolbarActions actions, QWidget* parent = nullptr);

    void setScale(double scale);
    void setCompact(bool compact);

    QToolButton* zoomInButton() const { return zoomIn_; }
    QToolButton* percentButton() const { return percent_; }
    QToolButton* zoomOutButton() const { return zoomOut_; }
    QToolButton* fitButton() const { return fit_; }

private:
    QToolButton* zoomIn_;
    QToolButton* percent_;
    QToolButton* zoomOut_;
    QFrame* divider_;
    QToolButton* fit_;
};

}  // namespace tarnwell
