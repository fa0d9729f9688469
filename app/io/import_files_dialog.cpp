/*
 * Takes an import from the file dialog to the closing notices. importChosenFiles reads the chosen
 * files under a progress dialog, applies share files one at a time, and passes the other files
 * together to importMapFiles with callbacks for questions, notices and progress. Each wait gives
 * the window time to close, so context and scope are QPointers and are tested again before they
 * are used. The small helpers above it keep that test in one place for notices and progress.
 */
#include "app/io/import_files_dialog.h"

#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/map_document_provider.h"
#include "app/db/write_failure.h"
#include "app/editor/node_size_measurer.h"
#include "app/io/import_choice_dialog.h"
#include "app/io/import_flow.h"
#include "app/io/import_many_maps_dialog.h"
#include "app/io/import_progress_dialog.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/ui/file_dialogs.h"
#include "app/ui/snack_bar_widget.h"
#include "app/update/update_prompt_dialog.h"

#include <QFileDialog>

namespace tarnwell {

const Provider<ImportServices> importServicesProvider(QStringLiteral("importServicesProvider"),
                                                      [](ProviderRef&) { return std::make_shared<ImportServices>(); });

QStringList mapFileTypeGroups() {
    return {QStringLiteral("Mind maps (*.mm *.xmind *.twshare)"), QStringLiteral("Shared map (encrypted) (*.twshare)")};
}

QCoro::Task<QStringList> MapFilePicker::choosePaths(QWidget* parent) const {
    // Held by a QPointer because the parent owns the dialog and can delete it while the choice is
    // awaited.
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters(mapFileTypeGroups());
    auto choose = chosenPaths(dialog);
    co_return co_await std::move(choose);
}

// The picker is shared into the coroutine and so lives through both waits. `cancel` is a bare
// pointer: the caller has to keep the token alive until the task ends.
QCoro::Task<QList<ChosenFile>> pickMapFiles(std::shared_ptr<const MapFilePicker> picker, QWidget* parent,
                                            const CancelToken* cancel, ImportProgressReport progress) {
    auto choose = picker->choosePaths(parent);
    const QStringList paths = co_await std::move(choose);
    auto read = readChosenFiles(paths, cancel, std::move(progress));
    co_return co_await std::move(read);
}

namespace {

void showNotice(const QPointer<QWidget>& context, const QString& text, NoticeStay stay = NoticeStay::briefly) {
    if (!context) return;
    std::optional<std::chrono::milliseconds> duration;
    // The duration stays empty for a brief notice and is set only for one that waits to be
    // dismissed.
    if (stay == NoticeStay::untilDismissed) duration = kNoticeUntilDismissed;
    showAppSnackBar(context->window(), text, {}, {}, duration);
}

// The progress dialog of one import goes with the import, however it ends.
struct ProgressDialogEnd {
    // Becomes null when the window deletes the dialog first, and the destructor then leaves it
    // alone.
    QPointer<ImportProgressDialog> dialog;
    ~ProgressDialogEnd() {
        if (dialog) dialog->deleteLater();
    }
};

ImportProgressReport progressShownAs(QPointer<ImportProgressDialog> dialog, QString step) {
    return [dialog, step = std::move(step)](const ImportProgress& progress) {
        // Reports can still come when the dialog is gone with its window; they are dropped.
        if (dialog) dialog->report(step, progress);
    };
}

// The question goes over the window alone: the progress dialog, modal to the window, would hold
// back its clicks. The next report shows the progress again.
QCoro::Task<bool> askWithoutProgress(QPointer<QWidget> context, QPointer<ImportProgressDialog> progress,
                                     QString fileName, qsizetype mapCount) {
    if (progress) progress->hide();
    auto ask = askToAddManyMaps(std::move(context), std::move(fileName), mapCount);
    co_return co_await std::move(ask);
}

// Takes its arguments by value, since it runs on after the notice's callback has returned. The
// undo is finished before the list and the map's document are refreshed, or they would load the
// state from before it. If the undo throws, neither refresh happens.
QCoro::Task<> undoAndReload(ShareImportReport::Applied applied, QPointer<ProviderScope> scope,
                            std::function<void()> refreshMapList) {
    auto undo = applied.undo();
    co_await std::move(undo);
    if (refreshMapList) refreshMapList();
    if (scope) scope->invalidate(mapDocumentProvider(applied.localMapId));
}

}  // namespace

void showShareImportOutcome(QPointer<QWidget> context, QPointer<ProviderScope> scope,
                            std::function<void()> refreshMapList, const ShareImportReport& outcome) {
    if (!context) return;
    // Without an applied change there is nothing to undo, so the notice has either no button or
    // the one that looks for an update.
    if (!outcome.applied) {
        if (!outcome.offerUpdate) {
            showAppSnackBar(context->window(), outcome.message);
            return;
        }
        showAppSnackBar(context->window(), outcome.message, QStringLiteral("Update"), [context, scope] {
            if (context) detach(checkForUpdatesAndPrompt(context, scope, true));
        });
        return;
    }
    // Copied out of the outcome, because the button can be pressed long after the caller's report
    // is gone.
    const ShareImportReport::Applied applied = *outcome.applied;
    showAppSnackBar(context->window(), outcome.message,
                    applied.mapCreated ? QStringLiteral("Remove") : QStringLiteral("Undo"),
                    [applied, scope, refreshMapList] {
                        // A failing undo reaches the application's handler of unhandled errors.
                        detach(undoAndReload(applied, scope, refreshMapList));
                    });
}

QCoro::Task<> importChosenFiles(QPointer<QWidget> context, QPointer<ProviderScope> scope,
                                std::function<void()> refreshMapList) {
    if (!context || !scope) co_return;
    const std::shared_ptr<ImportServices> services = scope->read(importServicesProvider);
    // From here on every way out, by co_return or by exception, ends the progress dialog through
    // this guard.
    const ProgressDialogEnd progress{new ImportProgressDialog(context->window())};
    // A copy: the flow still reads the flag while the dialog is being torn down with its window.
    const CancelToken cancel = progress.dialog->cancelToken();
    QList<ChosenFile> files;
    try {
        // The pointer to the token holds because this coroutine's frame, where it lives, outlasts
        // the awaited read.
        auto pick = pickMapFiles(services->picker, context->window(), &cancel,
                                 progressShownAs(progress.dialog, QStringLiteral("Reading")));
        files = co_await std::move(pick);
    } catch (const Canceled&) {
        // The user stopped the reading, so nothing is said.
        co_return;
    } catch (...) {
        logWarn(QStringLiteral("[import] the chosen file could not be read"),
                {TypeLogField(QStringLiteral("err"), std::current_exception())});
        showNotice(context, QStringLiteral("Could not read the file. Choose it again."));
        co_return;
    }
    if (files.isEmpty() || !context) co_return;

    QList<ChosenFile> mapFiles;
    for (const ChosenFile& file : std::as_const(files)) {
        // A share file that could not be read goes with the map files, which name it as failed.
        const bool share = services->applyShareFile && !file.readFailure &&
                           file.name.toLower().endsWith(QStringLiteral(".twshare"));
        if (!share) {
            mapFiles << file;
            continue;
        }
        // The wait for the share file before this one may have outlived the window; the remaining
        // files are then dropped.
        if (!context) co_return;
        std::optional<ShareImportReport> outcome;
        try {
            auto apply = services->applyShareFile(context, file.bytes);
            outcome = co_await std::move(apply);
        } catch (...) {
            // An error the share import did not turn into an outcome: told, and the next files go on.
            const std::exception_ptr failure = std::current_exception();
            logError(QStringLiteral("[import] import failed"), failure);
            showNotice(context, QStringLiteral("Import failed: ") + writeFailureReason(failure));
            continue;
        }
        // No outcome means there is nothing to tell. If the window is gone, the checks at the next
        // share file or after the loop end the import.
        if (!outcome || !context) continue;
        // Refreshed before the notice, so that the list already shows the result when its button
        // can be pressed.
        if (refreshMapList) refreshMapList();
        if (outcome->leftOutCharacters > 0)
            outcome->message = withLeftOutCharacters(outcome->message, {{file.name, outcome->leftOutCharacters}});
        showShareImportOutcome(context, scope, refreshMapList, *outcome);
    }
    if (mapFiles.isEmpty() || !context || !scope) co_return;

    // The flow gets only a pointer to the measurer, which stays valid because the import is
    // awaited before this function ends.
    NodeSizeMeasurer measurer({}, {}, context->font());
    // Shared with the lookup below, which is moved away with the flow and needs the registry for
    // as long as it is called.
    auto registry = std::make_shared<ImporterRegistry>(defaultImporterRegistry());
    ImportFlowContext flow;
    flow.database = scope->read(mapDatabaseProvider);
    flow.importerFor = [registry](const QString& name) { return registry->importerFor(name); };
    flow.measurer = &measurer;
    flow.chooseMaps = [context](QList<ImportArrival> arrivals) {
        return showImportChoiceDialog(context, std::move(arrivals));
    };
    flow.showNotice = [context](const QString& text, NoticeStay stay) { showNotice(context, text, stay); };
    flow.refreshMapList = [refreshMapList] {
        if (refreshMapList) refreshMapList();
    };
    // Tells whether the widget still exists, not whether it is visible.
    flow.screenShown = [context] { return !context.isNull(); };
    // The same dialog serves all stages under different words: "Reading" above, then "Importing"
    // and "Adding".
    flow.progress = progressShownAs(progress.dialog, QStringLiteral("Importing"));
    flow.writeProgress = progressShownAs(progress.dialog, QStringLiteral("Adding"));
    flow.askManyMaps = [context, dialog = progress.dialog](QString fileName, qsizetype mapCount) {
        return askWithoutProgress(context, dialog, std::move(fileName), mapCount);
    };
    flow.cancel = cancel;
    auto import = importMapFiles(std::move(flow), std::move(mapFiles));
    // The wait also keeps the progress guard alive, so the dialog goes only once the import is
    // over.
    co_await std::move(import);
}

}  // namespace tarnwell
