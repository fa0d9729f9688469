#pragma once
// The canvas widget of one sheet: paints the state's frame on one QPainter and turns pointer, wheel,
// pinch and key input into calls of its MapCanvasState. Node gestures and keys that belong to the
// page (rename, context menu, badge taps, the node keys) are signals. Input waits for the sheet to be drawn.

#include "app/editor/map_canvas_state.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace tarnwell {

class MapCanvasView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHoverDelayMs = 400;

    explicit MapCanvasView(MapCanvasState* state, QWidget* parent = nullptr);

    MapCanvasState* state() const { return state_; }
    // The detail popup while one is shown.
    QWidget* detailPopup() const { return popup_; }
    // Whether the sheet is drawn, so it can be pointed at: not before its first view is shown, which
    // would show it in a view nobody is meant to see. Until then only the background is painted.
    bool showsSheet() const { return state_->savedView().isReady(); }
    // The node or analysis-mark badge drawn at the point; none while the sheet is not drawn.
    std::optional<QString> nodeAt(QPointF point) const;
    std::optional<QString> markBadgeAt(QPointF point) const;

Q_SIGNALS:
    void renameRequested(const QString& nodeId);
    void contextMenuRequested(const QString& nodeId, QPoint globalPosition);
    void noteTapped(const QString& nodeId);
    void linkTapped(const QString& nodeId);
    void contributionsTapped(const QString& nodeId);
    void analysisMarksTapped(const QString& nodeId);
    // A node key (Tab, F2, Delete, an arrow, ...) pressed while a node is selected.
    void nodeKeyPressed(CanvasNodeKey key);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct BadgeHit {
        QString nodeId;
        NodeBadge kind;
    };
    std::optional<BadgeHit> badgeAt(QPointF point);
    void hoverAt(QPointF point);
    void showDetailPopup();
    void hideDetailPopup();

    MapCanvasState* state_;
    // The press that may become a tap, a node drag or a background pan.
    struct Press {
        QPointF at;
        QPointF last;
        std::optional<QString> nodeId;
        bool moved = false;
    };
    std::optional<Press> press_;
    std::optional<QString> hoveredNodeId_;
    std::unique_ptr<CanvasTimer> hoverTimer_;
    QPointer<QWidget> popup_;
    double pinchScale_ = 1;
};

}  // namespace tarnwell
