/*
 * Fits the main window to its screen, limiting width and height separately: with 1024 by 600
 * available, the first size is 1024 by 600 and the minimum stays 720 by 480.
 */
#include "host/main_window.h"

#include <QScreen>

namespace tarnwell::host {

QSize firstWindowSize(const QSize& available) { return QSize(1280, 800).boundedTo(available); }

QSize minimumWindowSize(const QSize& available) { return QSize(720, 480).boundedTo(available); }

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    const QSize available = screen() ? screen()->availableGeometry().size() : QSize(1280, 800);
    setMinimumSize(minimumWindowSize(available));
    resize(firstWindowSize(available));
}

}  // namespace tarnwell::host
