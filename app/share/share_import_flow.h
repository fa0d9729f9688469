#pragma once
// One received share file taken through an import: header, credentials, opening, validation,
// planning, review, application and its undo entry, ending in the text that reports the result.
// Screen-free: the prompts, the review, the undo histories and the reload of open screens come
// from the caller.

#include "app/db/map_database.h"
#include "app/editor/undo_history.h"
#include "app/share/merge_apply.h"
#include "app/share/merged_placement.h"
#include "app/share/share_container.h"
#include "app/share/share_import_command.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

enum class MergeReviewChoice { cancel, copy, apply };

struct ShareImportOutcome {
    QString message;
    bool offerUpdate = false;
    std::optional<AppliedTransfer> applied;
    // The import's undo entry when something was written; the notice's Undo goes through it, so
    // the import is never taken back twice.
    std::shared_ptr<ShareImportCommand> command;
    // Characters that map files may not hold, left out of the texts they stood in.
    qsizetype leftOutCharacters = 0;
};

struct ShareImportContext {
    std::shared_ptr<MapDatabase> database;
    // Whether the screen that started the import is still shown.
    std::function<bool()> isShown;
    // The password prompt with the header and the current error text; none when cancelled.
    std::function<QCoro::Task<std::optional<ShareSecret>>(ShareHeader header, QString errorText)> askSecret;
    std::function<QCoro::Task<MergeReviewChoice>(QStringList notes, MergePlan plan, QString title)> showMergeReview;
    std::function<std::shared_ptr<UndoHistory>(QString mapId)> undoHistoryOf;
    // Invalidates the map list and the map's document, so open screens reload.
    std::function<void(QString mapId)> mapChanged;
    // Sizes the nodes that a merge places; none for the layout's default measurer.
    SheetMeasurerOf measurerOf;
};

// None when the user stopped or the screen went away. Errors of reading and planning that the
// outcomes do not name propagate.
QCoro::Task<std::optional<ShareImportOutcome>> applyShareFile(ShareImportContext context, QByteArray file);

// The local map's title, else the carried map's, else "the shared map".
QCoro::Task<QString> importMapTitle(std::shared_ptr<MapDatabase> database, std::optional<QString> localMapId,
                                    TransferPayload payload);

// An independent copy that merges into nothing: new origin ids, a new sender, no tombstones.
TransferPayload withFreshIdentities(const TransferPayload& payload);

}  // namespace tarnwell
