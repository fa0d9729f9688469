#pragma once

#include <qcoro/qcorotask.h>

class QMainWindow;

namespace tarnwell {

// The application's start-up, run once per process; completes when the root widget is mounted.
QCoro::Task<> appMain(QMainWindow* window);

}  // namespace tarnwell
