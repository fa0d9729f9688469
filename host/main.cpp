// The program: a window, the native plugins, and the application library loaded into it.

#include "app/shell/entry_point.h"
#include "bridge/channel_registry.h"
#include "bridge/event_error_hook.h"
#include "host/main_window.h"
#include "host/plugin_registry.h"

#include <QApplication>
#include <QDir>
#include <QLibrary>

#include <cstdio>

using tarnwell::host::MainWindow;

int main(int argc, char** argv) {
    // Errors escaping event handlers reach the application library's hook instead of ending the program.
    tarnwell::bridge::GuardedApplication<QApplication> app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("tarnwell"));
    QApplication::setApplicationName(QStringLiteral("tarnwell"));
    // The exit sequence ends by destroying the window; that ends the program.
    QApplication::setQuitOnLastWindowClosed(true);

    tarnwell::bridge::LocalChannelRegistry channels;
    MainWindow window;
    tarnwell::host::PluginRegistry plugins(channels, &window);
    tarnwell::host::registerGeneratedPlugins(plugins);

    QLibrary appLibrary(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libtarnwell_app.so")));
    using EntryPoint = void (*)(tarnwell::bridge::ChannelRegistry*, QMainWindow*);
    auto entry = reinterpret_cast<EntryPoint>(appLibrary.resolve(kTarnwellAppEntryPoint));
    if (!entry) {
        std::fprintf(stderr, "tarnwell: cannot load the application library: %s\n",
                     qPrintable(appLibrary.errorString()));
        return 1;
    }
    entry(&channels, &window);
    return QApplication::exec();
}
