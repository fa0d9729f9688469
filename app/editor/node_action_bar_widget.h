#pragma once
// The row of actions on the selected node, floating at the bottom of the canvas. It shows state and
// forwards the user's choice; the canvas area owns every callback.

#include "app/editor/canvas_overlays.h"

#include <QFrame>

#include <functional>

class QHBoxLayout;
class QMenu;
class QToolButton;

namespace tarnwell {

class NodeActionBar : public QFrame {
    Q_OBJECT
public:
    explicit NodeActionBar(NodeActionCallbacks callbacks, QWidget* parent = nullptr);

    void setInputs(const NodeActionBarInputs& inputs);
    const NodeActionBarInputs& inputs() const { return inputs_; }
    // The control with this tooltip ("Rename", "Delete", "AI actions", ...), when offered.
    QToolButton* control(const QString& tooltip) const;
    // "More", shown when the row is narrower than its controls: it lists those that did not fit.
    QToolButton* moreButton() const { return more_; }
    // The whole row; the canvas area narrows the bar to its width.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // One control of the row and how it reads as an entry of the More menu.
    struct Item {
        QWidget* widget = nullptr;
        std::function<void(QMenu*)> addTo;
    };

    void rebuild();
    // Shows the leading controls that fit beside More and moves the rest into its menu.
    void fitRow();

    NodeActionCallbacks callbacks_;
    NodeActionBarInputs inputs_;
    QWidget* row_;
    QHBoxLayout* rowLayout_;
    QList<Item> items_;
    QToolButton* more_;
};

}  // namespace tarnwell
