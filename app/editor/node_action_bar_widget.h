#pragma once
// The row of actions on the selected node, floating at the bottom of the canvas. It shows state and
// forwards the user's choice; the canvas area owns every callback.

#include "app/editor/canvas_overlays.h"

#include <QFrame>

class QHBoxLayout;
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
    // The whole row; the canvas area narrows the bar to its width and lets the row scroll.
    QSize sizeHint() const override;

private:
    void rebuild();

    NodeActionCallbacks callbacks_;
    NodeActionBarInputs inputs_;
    QWidget* row_;
    QHBoxLayout* rowLayout_;
};

}  // namespace tarnwell
