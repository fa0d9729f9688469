#pragma once
// Turns one batch of model-proposed map edits for one sheet into the editor commands that carry it
// out as one undoable change, the contribution rows to record, and the positions of the edits that
// were left out. Works on copies; writes nothing and throws nothing for a bad edit.

#include "app/db/map_database.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/editor/compound_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/edits/edit_batch_layout.h"
#include "app/edits/map_edit.h"
#include "app/model/map_document.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

struct SkippedEdit {
    // The edit's 0-based position in the batch.
    int index = 0;
    bool operator==(const SkippedEdit&) const = default;
};

// Node reference (any text that names a node) → reserved attribute changes.
using ReservedAttributeUpdates = QList<std::pair<QString, ReservedAttributeChanges>>;
// Alias → node id.
using KeyAliases = QList<std::pair<QString, QString>>;

struct EditCompileOptions {
    // A node that bounds where new nodes may go.
    std::optional<QString> focusNodeId{};
    AiReflow layoutScope = AiReflow::subtree;
    KeyAliases keyAliases{};
    ReservedAttributeUpdates reservedAttributes{};
};

// Id lists keep insertion order and hold each id once.
struct CompiledEditBatch {
    QStringList addedNodeIds;
    QStringList changedNodeIds;
    QStringList relationIds;
    QStringList attributeNodeIds;
    QList<SkippedEdit> skipped;
    CompoundCommand::Steps commands;
    QList<AiContributionsCompanion> contributionRows;
    QStringList contentNodeIds;
    // Commands made from the model's edits (not expansion, attributes or layout).
    int appliedCount = 0;
};

// The commands write through the history's queue when they run. `returnedPaperIds` are the papers
// the run's paper tools returned, none when it used none.
CompiledEditBatch compileMapEdits(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                  const QList<MapEdit>& edits, const std::optional<QSet<QString>>& returnedPaperIds,
                                  const MapDocument& document, std::shared_ptr<NodeSizeMeasurer> measurer,
                                  const QString& modelName, const QString& sheetId,
                                  const EditCompileOptions& options = {});

// The arXiv ids an edit cites in its text and its link.
QStringList citedPaperIds(const MapEdit& edit);

// The first 8 characters of an id, or the whole id when shorter.
QString shortNodeId(const QString& id);
// Trimmed, then brackets, parentheses, angle brackets, quotes or backticks around the whole text
// removed, repeatedly.
QString stripIdWrapping(const QString& text);

}  // namespace tarnwell
