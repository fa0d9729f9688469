/*
 * Takes the program from an empty window to the mounted root widget. appMain awaits its steps one
 * after another: data folder check, log file, native window, version and channel lines, text
 * scale. mountRoot then makes the ProviderScope that the services, the unlock state and the
 * screens share, fills it, and puts TarnwellApp into the window. The library and editor screens
 * are made through callbacks that carry the same scope.
 */
#include "app/shell/app_main.h"

#include "app/analysis/ui/analysis_panel_host_widget.h"
#include "app/analysis/ui/analysis_setup_dialog.h"
#include "app/analysis/ui/extend_from_code_dialog.h"
#include "app/analysis/ui/extend_from_code_offers.h"
#include "app/analysis/ui/map_analysis_views.h"
#include "app/analysis/ui/revert_dialog.h"
#include "app/analysis/ui/send_code_confirm_dialog.h"
#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/core/errors.h"
#include "app/core/providers.h"
#include "app/editor/map_editor_screen.h"
#include "app/edits/open_ai_edit_dialogs.h"
#include "app/library/map_library_screen.h"
#include "app/logging/logger.h"
#include "app/richtext/formula_typesetter.h"
#include "app/richtext/mathjax_tex_renderer.h"
#include "app/security/data_folder_check.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/settings/data_dir_notifier.h"
#include "app/share/share_dialog.h"
#include "app/share/share_import_services.h"
#include "app/shell/tarnwell_app_widget.h"
#include "app/ui/page_stack.h"
#include "app/update/app_version.h"
#include "app/update/install_source.h"
#include "bridge/channel_names.h"

#include <QMainWindow>
#include <QPointer>

namespace tarnwell {

QString channelLogLine(const InstallSource& source) {
    // Padded to nine characters before the colon, like the "runApp   :" line, so the two line up
    // in the log.
    QString line = QStringLiteral("channel  : ") + source.channel;
    if (!source.isDirectDownload()) line += QStringLiteral(" (updates managed by ") + source.displayName() + QLatin1Char(')');
    return line;
}

QCoro::Task<double> readSystemTextScale() {
    const Channel display(QString::fromLatin1(bridge::channels::kDisplay));
    try {
        auto call = display.invoke(QStringLiteral("textScaleFactor"));
        const QVariant factor = co_await std::move(call);
        bool ok = false;
        const double value = factor.toDouble(&ok);
        // An answer that is no number, zero or negative counts as 1.0, because the value is later
        // a factor on text sizes. Only a missing plugin is caught below; another failure passes to
        // appMain and ends the start-up before the root is mounted.
        co_return ok && value > 0 ? value : 1.0;
    } catch (const MissingPluginException&) {
        co_return 1.0;
    }
}

namespace {

// The map library, opening each map's editor above itself on the window's page stack.
QWidget* makeLibraryHome(ProviderScope* scope) {
    // The callback is made before the library it needs exists, so both share this cell, filled
    // after construction. The QPointer turns null when the library is deleted, and a late call
    // then opens nothing.
    auto home = std::make_shared<QPointer<QWidget>>();
    auto* library = new MapLibraryScreen(
        scope, [scope, home](const QString& mapId, const QString& title, std::function<void()> onClosed) {
            // Looked up at each opening, since the library joins a page stack only after this
            // function has returned it. Without a stack, onClosed is dropped uncalled.
            PageStack* stack = *home ? PageStack::of(*home) : nullptr;
            if (!stack) return;
            stack->push(new MapEditorScreen(*scope, mapId, title), std::move(onClosed));
        });
    *home = library;
    return library;
}

}  // namespace

void installWindowServices(ProviderScope& scope, QWidget* window) {
    installShareImport(scope);
    installAiEditEntries(scope);
    installShareDialog(scope);
    // Asks for the dialog's parent at the time of use: once the window is deleted, the function
    // returns null instead of a dangling pointer.
    installRevertConfirmation(scope, [shown = QPointer<QWidget>(window)]() -> QWidget* { return shown; });
    installMapAnalysisViews(scope);
    installExtendFromCodeDialog(scope);
    installExtendFromCodeOffers(scope);
    installAnalysisSetup(scope);
    AnalysisPanelSeams analysisPanelSeams;
    analysisPanelSeams.confirmRemoteAiUse = confirmRemoteAiUse;
    installAnalysisPanels(scope, std::move(analysisPanelSeams));
}

namespace {

// The scope lives as long as the window that shows what it holds.
void mountRoot(QMainWindow* window, const UnlockServicesFactory& makeServices, double systemTextScale) {
    // Loaded now on its own thread, so the first formula shown does not wait for the engine.
    FormulaTypesetter::setShared(
        new FormulaTypesetter([] { return std::make_unique<MathJaxTexRenderer>(); }, window));
    auto* scope = new ProviderScope;
    scope->setParent(window);
    installWindowServices(*scope, window);
    TarnwellAppParts parts;
    parts.unlockState = std::make_shared<UnlockStateNotifier>(makeServices(*scope), scope->read(dataDirProvider));
    // Set before the decision starts, so that whoever reads the provider meets the same notifier
    // the root widget gets.
    scope->read(unlockStateProvider)->notifier = parts.unlockState;
    // Not awaited: the root goes up while the decision is still running and learns the outcome
    // from the shared notifier.
    detach(parts.unlockState->decideWithTimeout());
    parts.themeMode = scope->read(themeModeProvider);
    parts.textScale = scope->read(textScaleProvider);
    parts.systemTextScale = systemTextScale;
    parts.scope = scope;
    parts.makeHome = [scope] { return makeLibraryHome(scope); };
    window->setCentralWidget(new TarnwellApp(std::move(parts)));
}

}  // namespace

QCoro::Task<> appMain(QMainWindow* window, UnlockServicesFactory makeServices) {
    // First of all, since the logs folder would make a default data directory that went missing
    // again, empty; the start decision then shows that it is gone.
    bool supportFolderMissing = false;
    try {
        auto checking = checkDataFolder();
        const DataFolderCheck folder = co_await std::move(checking);
        // True only for a missing folder that is not marked as chosen, and only then is
        // initLogFile told false. A missing chosen folder, or a check that throws, leaves it at
        // false, and the log file is asked for as usual.
        supportFolderMissing = folder.missing && !folder.chosen;
    } catch (...) {
        // No application-support directory: the log says so next.
    }
    // Without a log file the start-up goes on; the failure was printed already.
    co_await initLogFile(!supportFolderMissing);

    const Channel windowControl(QString::fromLatin1(bridge::channels::kWindow));
    // Awaited before the title is set. Nothing from here on is caught, so a failing window call
    // ends the start-up with no root mounted.
    co_await windowControl.invoke(QStringLiteral("initialize"));

    const QString version = displayVersion(co_await readAppVersionInfo());
    const QString title = QStringLiteral("Tarnwell ") + version;
    co_await windowControl.invoke(QStringLiteral("setTitle"), title);

    logEvent(QStringLiteral("version"), LogLevel::info, {IdLogField(QStringLiteral("app"), version)});
    // On disk before anything later can fail.
    co_await flushLog();

    auto detection = detectInstallSource();
    logEvent(channelLogLine(co_await std::move(detection)));
    // The runApp line below gets no flush of its own here, so a log that ends with the channel
    // line does not prove that mounting was never reached.
    co_await flushLog();

    logEvent(QStringLiteral("runApp   : starting"));
    auto scale = readSystemTextScale();
    // The scale is awaited before mountRoot is entered, so no scope or widget exists until it is
    // known. It is read this once and handed on as a plain number.
    mountRoot(window, makeServices, co_await std::move(scale));
}

}  // namespace tarnwell
