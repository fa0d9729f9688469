#pragma once

#include <QMainWindow>
#include <QSize>

namespace tarnwell::host {

// The window's first size and its minimum, fitted into the screen's available area: on a small
// screen the whole window, and so the set-up form, stays in view.
QSize firstWindowSize(const QSize& available);
QSize minimumWindowSize(const QSize& available);

// The program's only window; the application library mounts its root widget inside it. Its frame is
// set once here and is not changed when the root widget arrives.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace tarnwell::host
