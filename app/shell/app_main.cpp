#include "app/shell/app_main.h"

#include "app/core/channel.h"
#include "app/shell/app_version.h"
#include "app/shell/logger.h"
#include "bridge/channel_names.h"

#include <QMainWindow>
#include <QWidget>

namespace tarnwell {

namespace {

// The root stays empty until the lock gate is built into it.
void mountRoot(QMainWindow* window) {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("tarnwell_app"));
    root->setWindowTitle(QStringLiteral("Tarnwell"));
    window->setCentralWidget(root);
}

}  // namespace

QCoro::Task<> appMain(QMainWindow* window) {
    // Without a log file the start-up goes on; the failure was printed already.
    co_await initLogFile();

    const Channel windowControl(QString::fromLatin1(bridge::channels::kWindow));
    co_await windowControl.invoke(QStringLiteral("initialize"));

    const QString version = displayVersion(co_await readAppVersionInfo());
    const QString title = QStringLiteral("Tarnwell ") + version;
    co_await windowControl.invoke(QStringLiteral("setTitle"), title);

    logEvent(QStringLiteral("version"), LogLevel::info, {IdLogField(QStringLiteral("app"), version)});
    // On disk before anything later can fail.
    co_await flushLog();

    logEvent(QStringLiteral("runApp   : starting"));
    mountRoot(window);
}

}  // namespace tarnwell
