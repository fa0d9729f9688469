/*
 * Decides what the editor page shows and carries out its map-wide changes, without touching a
 * widget. The page asks editorPageContent first and applies its SheetChoice only for the editor
 * content, since applying uses up the one-time choices. Branch colouring writes the settings and
 * invalidates the document itself, while auto-align goes through the map's undo history as a
 * command.
 */
#include "app/editor/map_editor_state.h"

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/editor/commands/reset_layout_command.h"
#include "app/editor/undo_actions.h"
#include "app/editor/undo_history.h"

#include <QPointer>

#include <algorithm>

namespace tarnwell {

EditorPageContent editorPageContent(bool ready, bool loaded, bool failed, int sheetCount) {
    if (!ready) return EditorPageContent::waiting;
    // Tested before `loaded`, so a failed reload shows its error even though an earlier document
    // is still held.
    if (failed) return EditorPageContent::failed;
    if (!loaded) return EditorPageContent::waiting;
    return sheetCount == 0 ? EditorPageContent::noSheets : EditorPageContent::editor;
}

int SheetChoice::apply(const QList<MapSheet>& sheets) {
    const auto indexOf = [&sheets](const QString& id) -> std::optional<int> {
        for (int i = 0; i < sheets.size(); ++i)
            if (sheets[i].id == id) return i;
        return std::nullopt;
    };
    // The one chance of the last viewed sheet is spent even if the map no longer holds it.
    if (!firstDataSeen_) {
        firstDataSeen_ = true;
        if (lastViewedSheetId_)
            if (const auto index = indexOf(*lastViewedSheetId_)) selected_ = *index;
    }
    // Overrides the choice above, and stays pending until a load contains the sheet.
    if (pendingSheetId_)
        if (const auto index = indexOf(*pendingSheetId_)) {
            selected_ = *index;
            pendingSheetId_.reset();
        }
    // With selected_ 4 and three sheets this gives 2; with no sheets, 0. selected_ itself stays
    // unclamped.
    return std::clamp(selected_, 0, std::max(0, int(sheets.size()) - 1));
}

const QStringList& branchPalette() {
    static const QStringList palette{
        QStringLiteral("#D32F2F"), QStringLiteral("#1976D2"), QStringLiteral("#2E7D32"), QStringLiteral("#F57C00"),
        QStringLiteral("#7B1FA2"), QStringLiteral("#00838F"), QStringLiteral("#C2185B"), QStringLiteral("#5D4037"),
        QStringLiteral("#0288D1"), QStringLiteral("#689F38"), QStringLiteral("#E64A19"), QStringLiteral("#512DA8"),
    };
    return palette;
}

QStringList toggledBranchPalette(const MapSettings& settings) {
    return settings.edgeColorConfiguration.isEmpty() ? branchPalette() : QStringList();
}

QCoro::Task<> setBranchColouring(ProviderScope& scope, MapDocument map) {
    const auto database = scope.read(mapDatabaseProvider);
    QPointer<ProviderScope> guard(&scope);
    auto save = database->saveMapSettings(map.id, map.settings.withEdgeColors(toggledBranchPalette(map.settings)));
    co_await save;
    // Only after the write, or the reload could read the old colours. The scope may be gone by
    // then.
    if (guard) guard->invalidate(mapDocumentProvider(map.id));
}

std::shared_ptr<EditCommand> autoAlignSheet(ProviderScope& scope, const QString& mapId, QList<MapNode> sheetNodes,
                                            QString rootId, std::shared_ptr<NodeSizeMeasurer> measurer) {
    const auto history = scope.read(undoHistoryFor(mapId));
    auto command = std::make_shared<ResetLayoutCommand>(scope.read(mapDatabaseProvider), *history,
                                                        std::move(sheetNodes), std::move(rootId), std::move(measurer));
    pushAndReload(scope, mapId, command);
    return command;
}

bool isNewestCommand(ProviderScope& scope, const QString& mapId, const std::shared_ptr<EditCommand>& command) {
    const auto history = scope.read(undoHistoryFor(mapId));
    // canUndo comes first because last() must not be called on an empty stack.
    return history->canUndo() && history->undoStack().last() == command;
}

}  // namespace tarnwell
