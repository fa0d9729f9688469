#pragma once

#include <QMainWindow>

namespace tarnwell::host {

// The program's only window; the application library mounts its root widget inside it.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace tarnwell::host
