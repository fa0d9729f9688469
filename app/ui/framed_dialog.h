#pragma once
// A dialog that draws its own 1-px edge in the palette's outline colour and keeps its content
// inside it. Without a window manager's frame nothing else shows where a dialog ends, and what lies
// behind it reads as a strip of the dialog, cut off under its buttons.

#include <QDialog>

namespace tarnwell {

class FramedDialog : public QDialog {
    Q_OBJECT
public:
    explicit FramedDialog(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarnwell
