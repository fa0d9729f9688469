/*
 * Holds the state of an AI change under review and ends that review. dismissAiReview collects the
 * ids of the loaded map's sheets, optionally deletes the contribution rows recorded for them, then
 * empties both id sets of each sheet and the map's pending change.
 */
#include "app/editor/ai_review.h"

#include "app/editor/ai_contributions.h"
#include "app/db/database_providers.h"
#include "app/db/map_document_provider.h"
#include "app/editor/undo_history.h"

#include <QPointer>

namespace tarnwell {

namespace {

std::shared_ptr<IdSetNotifier> makeIdSet(ProviderRef&, const QString&) { return std::make_shared<IdSetNotifier>(); }

// The sheets of the map's document when it is loaded; a review only exists for a shown map.
QCoro::Task<QStringList> loadedSheetIds(ProviderScope& scope, const QString& mapId) {
    QStringList ids;
    const auto documentProvider = mapDocumentProvider(mapId);
    // Asked before the read, so a map whose document provider was never created yields an empty
    // list.
    if (!scope.isCreated(documentProvider)) co_return ids;
    const auto load = scope.read(documentProvider);
    if (load->state() != MapDocumentState::loaded) co_return ids;
    auto read = load->document();
    const MapDocument document = co_await read;
    for (const MapSheet& sheet : document.sheets) ids.append(sheet.id);
    co_return ids;
}

}  // namespace

const ProviderFamily<IdSetNotifier, QString> aiTouchedNodeIds(QStringLiteral("aiTouchedNodeIds"), makeIdSet);
const ProviderFamily<IdSetNotifier, QString> newContributionIds(QStringLiteral("newContributionIds"), makeIdSet);

QCoro::Task<> dismissAiReview(ProviderScope& scope, QString mapId, bool deleteContributions) {
    // The scope can be destroyed while this coroutine is suspended, so the guard is tested after
    // each co_await before the scope is used again.
    QPointer<ProviderScope> guard(&scope);
    const QStringList sheetIds = co_await loadedSheetIds(scope, mapId);
    if (!guard) co_return;
    if (deleteContributions) {
        QSet<QString> rows;
        for (const QString& sheetId : sheetIds) rows.unite(scope.read(newContributionIds(sheetId))->state());
        if (!rows.isEmpty()) {
            const auto database = scope.read(mapDatabaseProvider);
            auto remove = database->deleteAiContributions(QStringList(rows.cbegin(), rows.cend()));
            co_await remove;
            if (!guard) co_return;
        }
    }
    // Cleared only after the delete, because the ids of the rows to delete are read from these
    // sets.
    for (const QString& sheetId : sheetIds) {
        scope.read(aiTouchedNodeIds(sheetId))->set({});
        scope.read(newContributionIds(sheetId))->set({});
    }
    scope.read(pendingAiChange(mapId))->set(nullptr);
}

}  // namespace tarnwell
