#include "host/plugins/window_plugin.h"

#include "bridge/channel_names.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QPointer>

#include <algorithm>

namespace tarnwell::host {

namespace {

const QString kChannel = QString::fromLatin1(bridge::channels::kWindow);

// Watches the window: turns close requests into events while closing is intercepted, and reports focus.
class WindowWatcher : public QObject {
public:
    WindowWatcher(QMainWindow* window, bridge::ChannelRegistry& channels) : QObject(window), channels_(channels) {
        window->installEventFilter(this);
    }

    void setPreventClose(bool prevent) { preventClose_ = prevent; }
    // Closing for good: nothing intercepts the close any more.
    void allowFinalClose() { destroying_ = true; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A window closed for good reports nothing more, not even losing focus as it goes.
        if (destroying_) return QObject::eventFilter(watched, event);
        switch (event->type()) {
            case QEvent::Close:
                if (preventClose_) {
                    event->ignore();
                    channels_.emitEvent(kChannel, QStringLiteral("closeRequested"));
                    return true;
                }
                break;
            case QEvent::WindowActivate:
                channels_.emitEvent(kChannel, QStringLiteral("focusChanged"), true);
                break;
            case QEvent::WindowDeactivate:
                channels_.emitEvent(kChannel, QStringLiteral("focusChanged"), false);
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bridge::ChannelRegistry& channels_;
    bool preventClose_ = false;
    bool destroying_ = false;
};

// Qt counts only the close of a visible window as closing the last one, and the exit sequence hides
// the window before destroying it.
void quitAfterLastWindow() {
    if (!QApplication::quitOnLastWindowClosed()) return;
    const QWidgetList windows = QApplication::topLevelWidgets();
    if (std::none_of(windows.begin(), windows.end(), [](const QWidget* w) { return w->isVisible(); }))
        QCoreApplication::quit();
}

bridge::MethodResult handle(QMainWindow& window, WindowWatcher& watcher, const QString& method,
                            const QVariant& arguments) {
    if (method == QLatin1String("initialize")) {
        window.show();
    } else if (method == QLatin1String("setTitle")) {
        window.setWindowTitle(arguments.toString());
    } else if (method == QLatin1String("hide")) {
        window.hide();
    } else if (method == QLatin1String("destroy")) {
        watcher.allowFinalClose();
        window.close();
        quitAfterLastWindow();
    } else if (method == QLatin1String("setPreventClose")) {
        watcher.setPreventClose(arguments.toBool());
    } else {
        return bridge::MethodResult::notImplemented();
    }
    return bridge::MethodResult::success();
}

}  // namespace

void WindowPlugin::registerWith(PluginRegistrar& registrar) {
    QPointer<QMainWindow> window = registrar.window();
    QPointer<WindowWatcher> watcher = new WindowWatcher(window, registrar.channels());
    registrar.channels().setMethodHandler(
        kChannel, [window, watcher](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
            if (!window || !watcher)
                return reply(
                    bridge::MethodResult::error(QStringLiteral("no_window"), QStringLiteral("The window is gone")));
            reply(handle(*window, *watcher, method, arguments));
        });
}

}  // namespace tarnwell::host
