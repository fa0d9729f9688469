#pragma once

#include <QMainWindow>

namespace tarnwell::host {

// The program's only window; the application library mounts its root widget inside it. Its frame is
// set once here and is not changed when the root widget arrives.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace tarnwell::host
