#include "host/main_window.h"

namespace tarnwell::host {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    resize(1280, 800);
    setMinimumSize(720, 480);
}

}  // namespace tarnwell::host
