#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QMainWindow;
class QWidget;

namespace tarnwell {

struct InstallSource;
class ProviderScope;
class UnlockServices;

// The database-file services that the unlock decision runs on, over the root's provider scope.
using UnlockServicesFactory = std::function<std::shared_ptr<UnlockServices>(ProviderScope& scope)>;

// The application's start-up, run once per process: log file, window control, title with the
// display version, version and channel lines, then the root widget. Completes when the root is
// mounted; its failures reach the unhandled-error hook.
QCoro::Task<> appMain(QMainWindow* window, UnlockServicesFactory makeServices);

// What the window adds to the scope of its screens: the share, AI edit and analysis parts that
// hook into the library and the editor. Dialogs are shown over `window`.
void installWindowServices(ProviderScope& scope, QWidget* window);

// "channel  : <id>", then " (updates managed by <name>)" unless it is the direct download.
QString channelLogLine(const InstallSource& source);

// The platform's text scale from the display channel; 1 when it has none.
QCoro::Task<double> readSystemTextScale();

}  // namespace tarnwell
