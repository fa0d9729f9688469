#pragma once
// The hint over an empty sheet. Pointer input passes through it to the canvas.

#include <QFrame>

namespace tarnwell {

class CanvasHintCard : public QFrame {
    Q_OBJECT
public:
    explicit CanvasHintCard(QWidget* parent = nullptr);
};

}  // namespace tarnwell
