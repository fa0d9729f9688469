/*
 * Fills the editor's menu with the analysis entries and runs the one that is chosen, as coroutines
 * that do not block the interface. addAnalysisMenuEntries() numbers the opening and starts
 * fillMenu(), which awaits the map's state and connects each row to runAnalysisMenuAction(). That
 * hands the id to runEntry(), whose result is a message for the user, or none when there is
 * nothing to say. A message about a moved folder gets an action that asks for the new location and
 * runs the same entry again. Widgets are held by QPointer because they can vanish during a wait,
 * whereas the scope is a plain reference in most places and has to outlive the work.
 */
#include "app/analysis/ui/analysis_menu_actions.h"

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/revert_command.h"
#include "app/analysis/project/extend_from_code.h"
#include "app/analysis/project/project_file_system.h"
#include "app/analysis/ui/analysis_menu.h"
#include "app/analysis/ui/analysis_panel_host.h"
#include "app/analysis/ui/lens_picker_dialog.h"
#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/map_document_provider.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/map_editor_screen.h"
#include "app/logging/logger.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"

#include <QMenu>

namespace tarnwell {

namespace {

const QString kChooseNewLocation = QStringLiteral("Choose the new location…");

std::optional<QString> refusalOf(const ActionOutcome& outcome) {
    // An outcome of another kind gives null here and so counts as nothing to report.
    if (const auto* refused = std::get_if<ActionRefused>(&outcome)) return refused->message;
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> pickFolderWith(std::shared_ptr<AnalysisPanelSeams> seams, QPointer<QWidget> screen) {
    // With no picker installed, or with the screen gone, the answer is the same empty value as for
    // no folder.
    if (!seams->pickFolder || !screen) co_return std::nullopt;
    auto pick = seams->pickFolder(screen);
    co_return co_await pick;
}

// The current sheet when an analysis that is not reverted built it, else none: then the map's
// latest run is analysed again.
QCoro::Task<std::optional<QString>> sheetToAnalyseAgain(ProviderScope& scope, QString mapId, QString sheetId) {
    const std::shared_ptr<MapOverviewFuture> future = scope.read(mapOverviewProvider(mapId));
    auto read = future->value();
    const std::optional<AnalysisMapOverview> overview = co_await read;
    if (overview)
        for (const auto& [analysedSheet, lens] : overview->lensBySheet)
            if (analysedSheet == sheetId) co_return sheetId;
    co_return std::nullopt;
}

// Goes through overview, lens choice, consent to remote AI and start, in that order. Stopping at
// one of the first three ends the flow without a message.
QCoro::Task<std::optional<QString>> analyseAnotherLens(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                                       std::function<void(const QString&)> showSheet) {
    const std::shared_ptr<MapOverviewFuture> future = scope.read(mapOverviewProvider(mapId));
    auto read = future->value();
    const std::optional<AnalysisMapOverview> overview = co_await read;
    if (!overview || !screen) co_return std::nullopt;
    auto pick = pickAnotherLens(screen, remainingLenses(*overview), folderNameOfMap(overview->newestRun.rootPath));
    const std::optional<AnalysisLens> lens = co_await pick;
    if (!lens) co_return std::nullopt;
    // Consent is asked only after a lens is chosen, so that cancelling the picker does not lead to
    // a second question.
    auto ask = askRemoteAiUse(scope, screen);
    if (!co_await ask) co_return std::nullopt;
    auto start = scope.read(analysisActionsProvider)->analyseAnotherLens(mapId, *lens);
    const ActionOutcome outcome = co_await start;
    if (const auto* started = std::get_if<ActionStarted>(&outcome)) {
        // The analysis has started whether or not the screen still exists; only turning to its
        // sheet depends on the screen.
        if (screen && showSheet) showSheet(started->session->digest().sheetId);
        co_return std::nullopt;
    }
    co_return refusalOf(outcome);
}

QCoro::Task<std::optional<QString>> runEntry(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                             std::function<void(const QString&)> showSheet, QString sheetId,
                                             QString entryId) {
    const std::shared_ptr<AnalysisActions> actions = scope.read(analysisActionsProvider);
    // Both entries take the same path and differ only in the flag passed to reanalyse().
    if (entryId == QStringLiteral("mi_reanalyse") || entryId == QStringLiteral("mi_reanalyse_everything")) {
        auto ask = askRemoteAiUse(scope, screen);
        if (!co_await ask) co_return std::nullopt;
        // The sheet is looked up after the question is answered, so it reflects the overview as it
        // is then, not as it was when the menu opened.
        auto choose = sheetToAnalyseAgain(scope, mapId, sheetId);
        const std::optional<QString> sheet = co_await choose;
        const bool everything = entryId == QStringLiteral("mi_reanalyse_everything");
        auto start = actions->reanalyse(mapId, std::nullopt, everything, sheet);
        co_return refusalOf(co_await start);
    }
    if (entryId == QStringLiteral("mi_analyse_another_lens")) {
        auto run = analyseAnotherLens(scope, screen, mapId, std::move(showSheet));
        co_return co_await run;
    }
    // Resume goes by the current sheet directly, without the lookup that the re-analyse entries
    // need.
    if (entryId == QStringLiteral("mi_resume_analysis")) {
        auto ask = askRemoteAiUse(scope, screen);
        if (!co_await ask) co_return std::nullopt;
        auto start = actions->resume(mapId, sheetId);
        co_return refusalOf(co_await start);
    }
    // There is no question about remote AI here; revertLatestRun() asks for its own confirmation
    // instead.
    if (entryId == QStringLiteral("mi_revert_analysis")) {
        auto revert = revertLatestRun(scope, screen, mapId, sheetId);
        co_return co_await revert;
    }
    // Showing the panel is only a request posted under the map's key. An id that matches no entry
    // ends here too, without effect or message.
    if (entryId == QStringLiteral("mi_show_analysis_panel")) scope.read(showPanelRequests(mapId))->request();
    co_return std::nullopt;
}

// The moved-folder notice's action: the new location, then the same entry once more.
QCoro::Task<> relocateAndRunAgain(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                  std::function<void(const QString&)> showSheet, QString sheetId, QString entryId) {
    if (!screen) co_return;
    auto relocate = relocateProjectFolder(scope, screen, mapId);
    const std::optional<QString> refusal = co_await relocate;
    // No value means the runs now point to the new folder, so the entry is run again. An empty
    // text means no folder was chosen and stays silent; another text is shown.
    if (!refusal) {
        auto again = runAnalysisMenuAction(scope, screen, mapId, std::move(showSheet), sheetId, entryId);
        co_await again;
    } else if (!refusal->isEmpty() && screen) {
        showAppSnackBar(screen, *refusal);
    }
}

QIcon entryIcon(const QString& name) {
    // A name outside this list gets the "list" icon. That is the case for "view_agenda", the icon
    // name of the panel entry.
    static const QStringList known{QStringLiteral("schema"), QStringLiteral("refresh"), QStringLiteral("layers"),
                                   QStringLiteral("play_arrow"), QStringLiteral("undo")};
    return themedIcon(known.contains(name) ? name : QStringLiteral("list"), QPalette::Text);
}

// The counter is a dynamic property of the menu itself, so it lasts from one opening to the next
// and needs no table of menus.
const char kMenuGeneration[] = "analysisEntriesGeneration";

QCoro::Task<> fillMenu(ProviderScope& scope, QPointer<QMenu> menu, QPointer<QWidget> editor, QString mapId,
                       QString sheetId, int generation) {
    AnalysisMenuInputs inputs;
    // If either read fails, the failure is logged and the menu simply opens without analysis
    // entries.
    try {
        const std::shared_ptr<MapOverviewFuture> overview = scope.read(mapOverviewProvider(mapId));
        auto readOverview = overview->value();
        inputs.overview = co_await readOverview;
        const std::shared_ptr<RunSummaryFuture> summary = scope.read(sheetRunSummaryProvider(RunSheetKey{mapId, sheetId}));
        auto readSummary = summary->value();
        inputs.summary = co_await readSummary;
    } catch (...) {
        logWarn(QStringLiteral("[analysis] the analysis entries of the map menu could not be read"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return;
    }
    // The menu closed and opened again meanwhile: the newer opening fills it.
    if (!menu || !editor || menu->property(kMenuGeneration).toInt() != generation) co_return;
    // The live session is read after both waits, so the entries go by the state at the time of
    // filling, not of opening.
    const std::shared_ptr<AnalysisSession> live = scope.read(analysisRunControllerProvider)->state();
    inputs.liveSessionOfMap = live && live->mapId() == mapId;
    const QList<AnalysisMenuEntry> entries = analysisMenuEntries(inputs);
    // Returning before the separator leaves no stray line in the menu of a map without an
    // analysis.
    if (entries.isEmpty()) co_return;
    menu->addSeparator();
    const auto showSheet = [editor](const QString& id) {
        // The cast gives null both for an editor that is gone and for a widget that is not a
        // MapEditorScreen; then no sheet is turned to.
        if (auto* page = qobject_cast<MapEditorScreen*>(editor.data())) page->showSheetById(id);
    };
    for (const AnalysisMenuEntry& entry : entries) {
        // A menu row holds one line: the subtitle takes the column on the right.
        const QString text = entry.subtitle.isEmpty() ? entry.label : entry.label + QStringLiteral("\t") + entry.subtitle;
        QAction* action = menu->addAction(entryIcon(entry.icon), text);
        action->setObjectName(entry.id);
        action->setEnabled(entry.enabled);
        if (!entry.subtitle.isEmpty()) action->setToolTip(entry.subtitle);
        // The editor is the context object, so the connection ends with it. The id is copied
        // because `entry` refers to a list that is gone by the time the row is clicked.
        QObject::connect(action, &QAction::triggered, editor.data(),
                         [&scope, editor, mapId, sheetId, showSheet, id = entry.id] {
                             detach(runAnalysisMenuAction(scope, editor, mapId, showSheet, sheetId, id));
                         });
    }
}

}  // namespace

// Plans first, then asks, then reverts, so the user confirms exactly the plan that is carried out.
// Declining, or a screen that closes meanwhile, ends it without a message.
QCoro::Task<std::optional<QString>> revertLatestRun(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                                    QString sheetId) {
    const std::shared_ptr<AnalysisRunController> controller = scope.read(analysisRunControllerProvider);
    const std::shared_ptr<MapDatabase> database = scope.read(mapDatabaseProvider);
    auto planning = planRevert(database, controller->liveSessionReader(), mapId, sheetId);
    const std::optional<RevertPlan> plan = co_await planning;
    auto summarising = scope.read(analysisActionsProvider)->runSummary(mapId, sheetId);
    const std::optional<AnalysisRunSummary> summary = co_await summarising;
    // With nothing to plan, the run's standing supplies the explanation; without a summary there
    // is none to give.
    if (!plan) co_return summary ? revertRefusal(summary->standing) : std::nullopt;
    const std::optional<AnalysisLens> lens =
        summary ? parseAnalysisLens(summary->run.run.lens) : std::optional<AnalysisLens>();
    if (!screen) co_return std::nullopt;
    const std::shared_ptr<RevertConfirmation> confirmation = scope.read(confirmRevertProvider);
    auto asking = confirmation->confirm(*plan, lens);
    // The screen is checked again because it can close while the question is open, and then even a
    // yes is not acted on.
    if (!co_await asking || !screen) co_return std::nullopt;

    RevertServices services;
    services.database = database;
    services.history = scope.read(undoHistoryFor(mapId));
    services.liveSession = controller->liveSessionReader();
    // The weak pointer keeps these services from prolonging the controller's life; once it is gone
    // the call does nothing.
    services.forgetRun = [controller = std::weak_ptr<AnalysisRunController>(controller)](const QString& runId) {
        if (const auto alive = controller.lock()) alive->forgetRun(runId);
    };
    // Invalidating makes the document, the run summary and the AI contribution marks be computed
    // afresh after the edit. Without it they could still describe the removed nodes.
    services.refresh = [guard = QPointer<ProviderScope>(&scope), mapId] {
        if (!guard) return;
        guard->invalidate(mapDocumentProvider(mapId));
        guard->invalidate(mapRunSummaryProvider(mapId));
        guard->invalidate(aiContributedNodeIds(mapId));
        guard->invalidateFamily(nodeHasAiContributions);
    };
    // Losing the screen during the revert only silences the progress notices; it does not stop the
    // revert.
    auto revert = revertAnalysis(services, *plan, [screen](const QString& text) {
        if (screen) showAppSnackBar(screen, text);
    });
    const RevertOutcome outcome = co_await revert;
    if (const auto* refused = std::get_if<RevertRefused>(&outcome)) co_return refused->message;
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> relocateProjectFolder(ProviderScope& scope, QPointer<QWidget> screen,
                                                          QString mapId) {
    RelocationServices services{scope.read(mapDatabaseProvider), std::make_shared<LocalFileSystem>(), &scope};
    const std::shared_ptr<AnalysisPanelSeams> seams = scope.read(analysisPanelSeamsProvider);
    // The picker is passed as a function, so repointProjectFolder() decides when to ask. The
    // lambda holds the seams and a guarded screen for as long as it is kept.
    auto repoint = repointProjectFolder(
        std::move(services), [seams, screen] { return pickFolderWith(seams, screen); }, mapId);
    co_return co_await repoint;
}

QCoro::Task<> runAnalysisMenuAction(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                    std::function<void(const QString& sheetId)> showSheet, QString sheetId,
                                    QString entryId) {
    // showSheet is copied, not moved, because the notice's action below needs it again.
    auto run = runEntry(scope, screen, mapId, showSheet, sheetId, entryId);
    const std::optional<QString> message = co_await run;
    if (!message || message->isEmpty() || !screen) co_return;
    // A moved folder is recognised by the message text itself, so the refusal has to arrive here
    // unaltered.
    if (!isMovedFolderText(*message)) {
        showAppSnackBar(screen, *message);
        co_return;
    }
    // Everything but the scope is captured by value, since the action can be clicked long after
    // this coroutine has ended.
    showAppSnackBar(screen, *message, kChooseNewLocation,
                    [&scope, screen, mapId, showSheet, sheetId, entryId] {
                        detach(relocateAndRunAgain(scope, screen, mapId, showSheet, sheetId, entryId));
                    });
}

void addAnalysisMenuEntries(ProviderScope& scope, QMenu* menu, QWidget* editor, const QString& mapId,
                            const QString& sheetId) {
    // A missing property reads as 0, so the first opening gets 1 and the next 2. A fill still
    // waiting with 1 then finds 2 and adds nothing, which prevents doubled entries.
    const int generation = menu->property(kMenuGeneration).toInt() + 1;
    menu->setProperty(kMenuGeneration, generation);
    // This returns before the entries exist; they are appended once the reads are done.
    detach(fillMenu(scope, menu, editor, mapId, sheetId, generation));
}

}  // namespace tarnwell
