#include "app/shell/app_shell_widget.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/editor/node_size_measurer.h"
#include "app/llm/connection_test.h"
#include "app/llm/model_activity.h"
#include "app/runtimes/local_runtime_hooks.h"
#include "app/runtimes/runtime_installer.h"
#include "app/runtimes/runtime_provisioner.h"
#include "app/runtimes/runtime_state.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/settings/ai_settings_provider.h"
#include "app/shell/exit_sequence.h"
#include "app/shell/startup_maintenance.h"
#include "app/ui/page_stack.h"
#include "app/ui/snack_bar_widget.h"
#include "bridge/channel_names.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

namespace tarnwell {

namespace {

const Channel& windowControl() {
    static const Channel channel(QString::fromLatin1(bridge::channels::kWindow));
    return channel;
}

QCoro::Task<> callWindow(QString method, QVariant arguments = {}) {
    auto call = windowControl().invoke(std::move(method), std::move(arguments));
    co_await std::move(call);
}

// Every other window of the program goes with the main one, or it would keep the program
// running unseen: a dialog answers as if dismissed (whatever waits for it goes on), any other
// window is closed. A flow that goes on may open another, so this repeats a few times.
void closeOtherWindows(QWidget* main) {
    for (int round = 0; round < 4; ++round) {
        QList<QPointer<QWidget>> open;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget != main && widget->isVisible()) open << widget;
        if (open.isEmpty()) return;
        for (const QPointer<QWidget>& widget : open) {
            if (!widget || !widget->isVisible()) continue;
            // done(), not reject(): a dialog that refuses to be dismissed still goes at exit.
            if (auto* dialog = qobject_cast<QDialog*>(widget.data()))
                dialog->done(QDialog::Rejected);
            else
                widget->close();
            if (widget && widget->isVisible()) widget->hide();
        }
    }
}

}  // namespace

AppShell::AppShell(AppShellParts parts, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), closingFlag_(parts_.scope->read(runtimeClosingFlag)),
      stack_(new PageStack(parts_.makeHome(), this)) {
    setObjectName(QStringLiteral("app_shell"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);

    QPointer<AppShell> self(this);
    windowControl().setEventListener([self](const QString& event, const QVariant&) {
        if (self && event == QLatin1String("closeRequested")) self->handleCloseRequest();
    });
    detach(callWindow(QStringLiteral("setPreventClose"), true));

    // Not the theme or the text scale: a change of theirs would run their own loads again, and a load
    // whose answer is a change would never end.
    connect(parts_.aiSettings.get(), &NotifierBase::changed, this, &AppShell::dependenciesChanged);
    dependenciesChanged();
}

AppShell::~AppShell() {
    windowControl().setEventListener({});
    // A shell taken down by a lock must not leave the close button without effect.
    if (!closing_) detach(callWindow(QStringLiteral("setPreventClose"), false));
}

void AppShell::dependenciesChanged() {
    if (!maintenanceStarted_) {
        maintenanceStarted_ = true;
        parts_.startMaintenance(parts_.scope->read(mapDatabaseProvider), NodeSizeMeasurer({}, {}, font()),
                                [shell = QPointer<AppShell>(this)](const QString& notice) {
                                    if (shell) showAppSnackBar(shell->window(), notice);
                                });
    }
    // Each loads only until it has once found its setting.
    detach(parts_.themeMode->load());
    detach(parts_.textScale->load());
}

QCoro::Task<> AppShell::showClosingOverlay(QPointer<AppShell> shell, std::shared_ptr<ClosingFlagNotifier> flag) {
    flag->set(true);
    // The root's overlay has put up the closing card; paint it now.
    if (shell) shell->window()->repaint();
    // One turn of the event loop hands the painted frame to the window system.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

void AppShell::handleCloseRequest() {
    if (closing_) return;
    closing_ = true;
    const QPointer<QWidget> main = window();
    closeOtherWindows(main);
    sinceCloseRequest_.start();
    const QElapsedTimer since = sinceCloseRequest_;
    const QPointer<AppShell> self(this);
    const auto aiSettings = parts_.aiSettings;
    const auto loadedModel = parts_.scope->read(loadedModelProvider);
    const auto flag = closingFlag_;
    const RuntimeContext runtimes = parts_.runtimes;

    ExitSteps steps;
    steps.reportPhase = [since](QString phase) {
        return reportExitPhase(std::move(phase), std::chrono::milliseconds(since.elapsed()));
    };
    steps.waitForPaint = [self, flag] { return showClosingOverlay(self, flag); };
    steps.unloadModel = [aiSettings, loadedModel, runtimes] {
        return unloadActiveLocalModel(aiSettings->state(), loadedModel->state(), runtimes);
    };
    steps.hideWindow = [] { return callWindow(QStringLiteral("hide")); };
    steps.destroyWindow = [main] {
        // Windows opened meanwhile by flows that went on must not outlive the main one either.
        closeOtherWindows(main);
        return callWindow(QStringLiteral("destroy"));
    };
    steps.quit = [] { QCoreApplication::quit(); };
    detach(runExitSequence(std::move(steps)));
}

AppShell* makeAppShell(ProviderScope& scope, std::shared_ptr<ThemeModeNotifier> themeMode,
                       std::shared_ptr<TextScaleNotifier> textScale, std::function<QWidget*()> makeHome) {
    AppShellParts parts;
    parts.scope = &scope;
    parts.runtimes.activities = scope.read(modelMemoryActivitiesProvider);
    parts.runtimes.runtimeFor = scope.read(localRuntimePartsProvider)->services;
    scope.read(localRuntimeHooksSlot)->hooks =
        std::make_shared<RuntimeUnloadHooks>(scope.read(loadedModelProvider), parts.runtimes);
    scope.read(runtimeFaultSlot)->isInstalled = isRuntimeInstalled;
    parts.aiSettings = scope.read(aiSettingsProvider);
    parts.themeMode = std::move(themeMode);
    parts.textScale = std::move(textScale);
    parts.makeHome = std::move(makeHome);
    parts.startMaintenance = startStartupMaintenance;
    return new AppShell(std::move(parts));
}

}  // namespace tarnwell
