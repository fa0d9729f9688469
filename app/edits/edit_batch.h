#pragma once
// Applying a batch of model-proposed map edits as one undoable change that also records what the
// model contributed: the contribution rows are a step of the change, so undo removes them and redo
// writes them again with the same ids.

#include "app/db/map_database.h"
#include "app/editor/compound_command.h"
#include "app/editor/undo_history.h"
#include "app/edits/edit_compilation.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tarnwell {

struct ContributionWrite;

// Writes a batch's ai_contributions rows in order; undo deletes them.
class WriteContributionsCommand final : public EditCommand {
public:
    WriteContributionsCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                              QList<AiContributionsCompanion> rows);

    void execute() override;
    // A write that has not started yet is called off, so nothing is written and nothing deleted.
    void undo() override;
    QString label() const override { return QStringLiteral("Record AI contributions"); }
    // The rows the last execute wrote, in order.
    QStringList writtenIds() const;

private:
    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    QList<AiContributionsCompanion> rows_;
    std::shared_ptr<ContributionWrite> run_;
};

struct EditBatchResult {
    QStringList relationIds;
    QStringList attributeNodeIds;
    // The change that ran; none when there was nothing to run.
    std::shared_ptr<CompoundCommand> undoEntry;
    QList<SkippedEdit> skipped;
    QStringList addedNodeIds;
    QStringList changedNodeIds;
    QStringList contributionRowIds;
    QStringList contentNodeIds;
};

struct EditBatchRequest {
    std::shared_ptr<MapDatabase> database{};
    // The undo entry's label for the number of commands made from the edits.
    std::function<QString(int)> labelFor{};
    QList<MapEdit> edits{};
    KeyAliases keyAliases{};
    MapDocument document{};
    std::shared_ptr<NodeSizeMeasurer> measurer{};
    QString modelName{};
    ReservedAttributeUpdates reservedAttributes{};
    QString sheetId{};
    // How far the applied batch re-lays the sheet out.
    AiReflow layoutScope = AiReflow::sheet;
    // The map's history, which offers the change for undo; none runs it on a history of its own
    // that the user never sees.
    std::shared_ptr<UndoHistory> undoHistory{};
};

// Compiles the batch (no focus, no paper ids, laid out as far as its scope says) and applies it. Completes
// once its writes have ended. An error while it runs takes back what ran and files nothing; a failed
// database write is reported as the call's error.
QCoro::Task<EditBatchResult> applyMapEditBatch(EditBatchRequest request);

// The part after the compilation: the commands and the contribution rows as one entry, pushed on
// the history, then waited for. `pushed` says whether the history is the map's.
QCoro::Task<EditBatchResult> applyCompiledBatch(std::shared_ptr<MapDatabase> database,
                                                std::shared_ptr<UndoHistory> history, CompiledEditBatch batch,
                                                std::function<QString(int)> labelFor, bool pushed);

// Offers an applied change for the keep-or-undo review: the map's pending change, the sheet's new
// contribution rows and the nodes it added or changed. The map is read again once the history's
// writes have settled.
void reviewAppliedBatch(ProviderScope& scope, const QString& mapId, const QString& sheetId,
                        const EditBatchResult& result, const UndoHistory& history);

}  // namespace tarnwell
