#pragma once

#include <qcoro/qcorotask.h>

class QMainWindow;

namespace tarnwell {

// The application's start-up, run once per process: log file, window control, title with the
// display version, version line, then the root widget. Completes when the root is mounted; its
// failures reach the unhandled-error hook.
QCoro::Task<> appMain(QMainWindow* window);

}  // namespace tarnwell
