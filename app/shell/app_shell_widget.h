#pragma once
// The page shown once the data is open: the window's page stack over the home screen, the start-up
// maintenance, and the exit sequence that runs when the window is asked to close.

#include "app/runtimes/model_unload.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace tarnwell {

class AiSettingsNotifier;
class ClosingFlagNotifier;
class MapDatabase;
class NodeSizeMeasurer;
class PageStack;
class ProviderScope;
class TextScaleNotifier;
class ThemeModeNotifier;

struct AppShellParts {
    // Holds the database, the record of the loaded model and the closing flag.
    ProviderScope* scope = nullptr;
    std::shared_ptr<AiSettingsNotifier> aiSettings;
    std::shared_ptr<ThemeModeNotifier> themeMode;
    std::shared_ptr<TextScaleNotifier> textScale;
    // The bottom screen of the page stack.
    std::function<QWidget*()> makeHome;
    std::function<void(std::shared_ptr<MapDatabase>, const NodeSizeMeasurer&, std::function<void(const QString&)>)>
        startMaintenance;
    RuntimeContext runtimes;
};

class AppShell : public QWidget {
    Q_OBJECT
public:
    explicit AppShell(AppShellParts parts, QWidget* parent = nullptr);
    ~AppShell() override;

    PageStack* pageStack() const { return stack_; }
    bool isClosing() const { return closing_; }

    // Starts the exit sequence; a request while it runs is ignored.
    void handleCloseRequest();

protected:
private:
    // What the shell's making and each change of the AI settings run again.
    void dependenciesChanged();
    static QCoro::Task<> showClosingOverlay(QPointer<AppShell> shell, std::shared_ptr<ClosingFlagNotifier> flag);

    AppShellParts parts_;
    std::shared_ptr<ClosingFlagNotifier> closingFlag_;
    PageStack* stack_;
    bool maintenanceStarted_ = false;
    bool closing_ = false;
    QElapsedTimer sinceCloseRequest_;
};

// The shell as the lock gate shows it: the real maintenance, runtimes and the scope's AI settings.
AppShell* makeAppShell(ProviderScope& scope, std::shared_ptr<ThemeModeNotifier> themeMode,
                       std::shared_ptr<TextScaleNotifier> textScale, std::function<QWidget*()> makeHome);

}  // namespace tarnwell
