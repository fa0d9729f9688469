#pragma once
// The notice over the canvas after an AI change was applied: how many nodes it touched, "Keep"
// (the change stays as an ordinary undo entry) and "Undo" (the change and its contribution rows go).

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;

namespace tarnwell {

class CanvasOverlay : public QFrame {
    Q_OBJECT
public:
    CanvasOverlay(std::function<void()> keep, std::function<void()> undo, QWidget* parent = nullptr);

    void setCount(int count);
    QString text() const;

private:
    QLabel* text_;
};

// "AI added or changed 1 node — keep or undo?", with the plural from two on.
QString aiChangeNoticeText(int count);

}  // namespace tarnwell
