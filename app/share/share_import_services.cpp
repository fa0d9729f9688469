/*
 * Connects the share import to a scope: installShareImport stores a function in the scope's import
 * services, and each call of it runs importShareFile, which fills a ShareImportContext with
 * callbacks, awaits applyShareFile and turns the outcome into a report. Scope and screen are held
 * by guarded pointers throughout, because either may be destroyed while the import waits.
 */
#include "app/share/share_import_services.h"

#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/map_document_provider.h"
#include "app/editor/map_layout.h"
#include "app/editor/undo_history.h"
#include "app/library/map_list_providers.h"
#include "app/share/merge_review_dialog.h"
#include "app/share/share_password_dialog.h"

namespace tarnwell {

ShareImportReport shareImportReport(const ShareImportOutcome& outcome) {
    ShareImportReport report{outcome.message, outcome.offerUpdate, std::nullopt, outcome.leftOutCharacters};
    // The applied part, and with it the Undo, is filled only when the outcome has both the
    // transfer and its command.
    if (outcome.applied && outcome.command) {
        // The closure shares ownership of the command, which therefore outlives the outcome for as
        // long as the report is kept.
        const std::shared_ptr<ShareImportCommand> command = outcome.command;
        report.applied = ShareImportReport::Applied{outcome.applied->localMapId, outcome.applied->mapCreated,
                                                    [command] { return command->undoNow(); }};
    }
    return report;
}

namespace {

QCoro::Task<std::optional<ShareImportReport>> importShareFile(QPointer<ProviderScope> scope,
                                                              QPointer<QWidget> screen, QByteArray bytes) {
    if (!scope || !screen) co_return std::nullopt;
    ShareImportContext context;
    context.database = scope->read(mapDatabaseProvider);
    context.isShown = [screen] { return !screen.isNull(); };
    context.askSecret = [screen](ShareHeader header, QString errorText) {
        return askSharePassword(screen, std::move(header), std::move(errorText));
    };
    context.showMergeReview = [screen](QStringList notes, MergePlan plan, QString title) {
        return showMergeReview(screen, std::move(notes), std::move(plan), std::move(title));
    };
    // A copy of its own for the callback below, which can then build a history without the scope.
    const std::shared_ptr<MapDatabase> database = context.database;
    context.undoHistoryOf = [scope, database](const QString& mapId) {
        // A scope gone mid-import still gets its entry, in a history nothing shows.
        return scope ? scope->read(undoHistoryFor(mapId)) : makeMapUndoHistory(database, mapId);
    };
    // With the scope gone there are no providers left to invalidate, so the call does nothing.
    context.mapChanged = [scope](const QString& mapId) {
        if (!scope) return;
        scope->invalidate(mapListProvider);
        scope->invalidate(mapDocumentProvider(mapId));
    };
    context.measurerOf = [scope](const QString& mapId, const QString& sheetId) -> std::shared_ptr<NodeSizeMeasurer> {
        return scope ? MapLayout::forSheet(*scope, mapId, sheetId) : nullptr;
    };
    // The context is moved away here, so each callback has to be set before this.
    auto apply = applyShareFile(std::move(context), std::move(bytes));
    const std::optional<ShareImportOutcome> outcome = co_await std::move(apply);
    if (!outcome) co_return std::nullopt;
    co_return shareImportReport(*outcome);
}

}  // namespace

void installShareImport(ProviderScope& scope) {
    QPointer<ProviderScope> guarded(&scope);
    scope.read(importServicesProvider)->applyShareFile = [guarded](QPointer<QWidget> screen, QByteArray bytes) {
        return importShareFile(guarded, std::move(screen), std::move(bytes));
    };
}

}  // namespace tarnwell
