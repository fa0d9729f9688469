/*
 * Takes the bytes of a share file through to a written import with an undo entry. applyShareFile()
 * reads the header, asks for the secret until the payload opens or the user gives up, and
 * validates on a worker; applyValidated() then plans the merge, has it reviewed where needed, and
 * writes it. Expected failures become a ShareImportOutcome with a text for the user, while an
 * empty optional means the import was abandoned without a message. When the user wants a separate
 * copy, withFreshIdentities() renames the whole transfer before it is planned again.
 */
#include "app/share/share_import_flow.h"

#include "app/core/uuid.h"
#include "app/core/worker.h"
#include "app/logging/logger.h"
#include "app/share/share_errors.h"
#include "app/share/share_snapshot.h"
#include "app/share/transfer_validation.h"

#include <algorithm>
#include <variant>

namespace tarnwell {

namespace {

const QString kOriginId = QStringLiteral("origin_id");

// Only the text and the update offer are set here; applyValidated() adds the transfer and the
// command after a successful write, and applyShareFile() the number of left-out characters.
ShareImportOutcome outcome(const QString& message, bool offerUpdate = false) {
    return {message, offerUpdate, {}, {}, 0};
}

ShareImportOutcome damaged(const ShareError& error) {
    return outcome(QStringLiteral("That file is damaged: ") + error.message());
}

// Outcomes of the failures that end an import before anything is written.
template <class Work>
auto orOutcome(Work work) -> std::variant<std::invoke_result_t<Work&>, ShareImportOutcome> {
    // The result or the outcome comes back in one variant, which callers test with get_if.
    // Exceptions not listed here pass through, ShareWrongCredentials among them, so a new kind of
    // ShareError needs its own handler.
    try {
        return work();
    } catch (const ShareNotAShareFile&) {
        return outcome(QStringLiteral("That isn't a shared map file."));
    } catch (const ShareMalformedFile& error) {
        return damaged(error);
    } catch (const ShareMalformed& error) {
        return damaged(error);
    } catch (const ShareUnsupportedFile& error) {
        // The `true` offers an update, as the file needs something this app does not support.
        return outcome(error.message(), true);
    } catch (const ShareUnsupported& error) {
        return outcome(error.message(), true);
    } catch (const ShareTooLarge& error) {
        return outcome(error.message());
    }
}

QString quoted(const QString& title) { return u'"' + title + u'"'; }

ShareImportOutcome appliedOutcome(const AppliedTransfer& applied, const QString& title) {
    const MergePlan& plan = applied.plan;
    // With any change the counts are rows of all tables; a pure addition counts only nodes. Adding
    // 3 nodes and 2 other rows reads "Added 3 nodes", but with 1 update besides it reads "5 added,
    // 1 changed".
    const qsizetype changed = plan.updates.size() + plan.deletions.size();
    if (changed != 0)
        return outcome(QStringLiteral("Updated %1 — %2 added, %3 changed.")
                           .arg(quoted(title), QString::number(plan.adds.size()), QString::number(changed)));
    const auto nodes = std::count_if(plan.adds.cbegin(), plan.adds.cend(),
                                     [](const RowChange& add) { return add.table == QLatin1String("nodes"); });
    return outcome(QStringLiteral("Added %1 node%2 to %3.")
                       .arg(QString::number(nodes), nodes == 1 ? QString() : QStringLiteral("s"), quoted(title)));
}

// The placement of what a merge wrote into a map that was here before, read inside the import's
// own step; none when the map cannot be read (the import stands as written).
QCoro::Task<std::shared_ptr<EditCommand>> mergePlacement(std::shared_ptr<MapDatabase> database,
                                                         std::weak_ptr<UndoHistory> history, AppliedTransfer applied,
                                                         SheetMeasurerOf measurerOf) {
    try {
        auto reading = database->loadMapDocument(applied.localMapId);
        const MapDocument merged = co_await std::move(reading);
        // A history that is gone leads to the empty result below, which ShareImportCommand takes
        // as nothing to place.
        if (const std::shared_ptr<UndoHistory> held = history.lock())
            co_return mergedNodesPlacement(*held, database, applied, merged, measurerOf);
    } catch (...) {
        logWarn(QStringLiteral("[share] the merged nodes could not be placed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    co_return std::shared_ptr<EditCommand>();
}

// Plans, reviews and applies a transfer that passed validation.
QCoro::Task<std::optional<ShareImportOutcome>> applyValidated(ShareImportContext context, ValidatedTransfer validated);

}  // namespace

QCoro::Task<std::optional<ShareImportOutcome>> applyShareFile(ShareImportContext context, QByteArray file) {
    // Read before the secret is asked for, so a file of another kind ends here without a password
    // prompt.
    auto header = orOutcome([&] { return readShareHeader(file); });
    if (auto* ended = std::get_if<ShareImportOutcome>(&header)) co_return *ended;
    const ShareHeader& shareHeader = std::get<ShareHeader>(header);

    QString errorText;
    TransferPayload payload;
    while (true) {
        // Checked before each prompt, as the window may have closed while the last attempt was
        // being opened.
        if (!context.isShown()) co_return std::nullopt;
        auto ask = context.askSecret(shareHeader, errorText);
        const std::optional<ShareSecret> secret = co_await std::move(ask);
        if (!secret) co_return std::nullopt;
        std::optional<ShareImportOutcome> ended;
        bool wrong = false;
        // The handlers only note what happened, because co_await is not allowed inside a catch
        // block and asking again needs one. ShareWrongCredentials must be caught first, since it
        // is a ShareError too.
        try {
            auto open = openSharePayload(file, secret->keyFileBytes, secret->password);
            payload = co_await std::move(open);
        } catch (const ShareWrongCredentials&) {
            wrong = true;
        } catch (const ShareError&) {
            // Rethrows inside orOutcome() to reuse its texts. The lambda never returns; `int` is
            // there only because a variant cannot hold void.
            auto failed = orOutcome([error = std::current_exception()]() -> int { std::rethrow_exception(error); });
            ended = std::get<ShareImportOutcome>(failed);
        }
        if (ended) co_return ended;
        if (!wrong) break;
        errorText = shareHeader.usesKeyFile
                        ? QStringLiteral("That password or key file did not open this file, or the file is damaged.")
                        : QStringLiteral("That password did not open this file, or the file is damaged.");
    }

    // Off the event loop, like the reading: a large map takes a while to check and repair.
    auto validating = runOnWorker([payload = std::move(payload)] {
        // The upgrade comes first, so the validation sees its result. Failures of both are turned
        // into an outcome on the worker and come back as a value.
        return orOutcome([&] { return validateTransfer(upgradeTransferPayload(payload)); });
    });
    auto validation = co_await std::move(validating);
    if (auto* ended = std::get_if<ShareImportOutcome>(&validation)) co_return *ended;
    ValidatedTransfer validated = std::get<ValidatedTransfer>(std::move(validation));
    // Read now because `validated` is moved away in the next step.
    const qsizetype leftOut = validated.leftOutCharacters;
    auto applying = applyValidated(std::move(context), std::move(validated));
    std::optional<ShareImportOutcome> result = co_await std::move(applying);
    // Added to whatever outcome there is, "Already up to date." included; an abandoned import
    // stays empty.
    if (result) result->leftOutCharacters = leftOut;
    co_return result;
}

namespace {

QCoro::Task<std::optional<ShareImportOutcome>> applyValidated(ShareImportContext context, ValidatedTransfer validated) {
    const std::shared_ptr<MapDatabase> database = context.database;
    auto planning = planMergeFromDatabase(database, validated.payload, validated.nodesParentsFirst);
    MergePlan plan = co_await std::move(planning);
    if (plan.changesNothing()) {
        // No row changes, but the vector and the sender's tombstones are taken in quietly, without
        // an undo entry; otherwise this copy would keep claiming less than it holds.
        if (plan.raisesVector) {
            auto catchUp = applyMergePlan(database, plan);
            co_await std::move(catchUp);
        }
        co_return outcome(QStringLiteral("Already up to date."));
    }
    auto naming = importMapTitle(database, plan.localMapId, validated.payload);
    const QString title = co_await std::move(naming);

    // A plan that only adds, with no warnings, is written without asking. 5 adds pass straight
    // through, while 5 adds and 1 update, or a single warning, bring up the review.
    if (!plan.onlyAdds() || !validated.warnings.isEmpty()) {
        if (!context.isShown()) co_return std::nullopt;
        auto review = context.showMergeReview(validated.warnings, plan, title);
        const MergeReviewChoice choice = co_await std::move(review);
        if (choice == MergeReviewChoice::cancel) co_return std::nullopt;
        // The first plan was matched by the sender's ids, so it cannot serve for a copy; the
        // renamed payload is planned from the start and replaces it.
        if (choice == MergeReviewChoice::copy) {
            auto replan = planMergeFromDatabase(database, withFreshIdentities(validated.payload));
            plan = co_await std::move(replan);
        }
    }

    try {
        auto applying = applyMergePlan(database, std::move(plan));
        const AppliedTransfer applied = co_await std::move(applying);
        const QString mapId = applied.localMapId;
        const std::shared_ptr<UndoHistory> history = context.undoHistoryOf(mapId);
        // A new map is laid out as the sender had it; a merge is placed among this copy's nodes.
        ShareImportCommand::PlacementMaker placer;
        // The placer is kept in the command, and the command in the history; a strong pointer to
        // the history here would close a circle that never frees them.
        if (!applied.mapCreated)
            placer = [database, measurerOf = context.measurerOf,
                      weakHistory = std::weak_ptr<UndoHistory>(history)](AppliedTransfer applied) {
                return mergePlacement(database, weakHistory, std::move(applied), measurerOf);
            };
        auto command = std::make_shared<ShareImportCommand>(database, history, applied,
                                                            [changed = context.mapChanged, mapId] {
                                                                if (changed) changed(mapId);
                                                            },
                                                            placer);
        if (placer) {
            // The import is written; pushed, it places what it wrote in the same undo entry.
            history->push(command);
            // The placement runs as queued work, so waiting for the queue means the nodes have
            // their places before the outcome is reported.
            auto placed = history->dbWorkQueue()->settled();
            co_await std::move(placed);
        } else {
            history->record(command);
            // record() does not run the command, so the change is announced here; in the other
            // branch redoJob() announces it.
            if (context.mapChanged) context.mapChanged(mapId);
        }
        ShareImportOutcome result = appliedOutcome(applied, title);
        result.applied = applied;
        result.command = command;
        co_return result;
    } catch (...) {
        logError(QStringLiteral("[share] applying the transfer failed"), std::current_exception());
    }
    co_return outcome(QStringLiteral("Couldn't import that file — it may be damaged."));
}

}  // namespace

// Tries the local map's own title first, then the title in the transfer's first `maps` row, then a
// fixed text. A local id whose map is not found, or an empty title in the transfer, falls through
// to the next choice.
QCoro::Task<QString> importMapTitle(std::shared_ptr<MapDatabase> database, std::optional<QString> localMapId,
                                    TransferPayload payload) {
    if (localMapId) {
        auto read = database->mapById(*localMapId);
        const std::optional<DbMap> map = co_await std::move(read);
        if (map) co_return map->title;
    }
    if (const QList<CompactRow>* maps = payload.rowsOf(QStringLiteral("maps")); maps && !maps->isEmpty()) {
        const auto title = sqlText(maps->first().value(QStringLiteral("title")));
        if (title && !title->isEmpty()) co_return *title;
    }
    co_return QStringLiteral("the shared map");
}

// Works in two passes: the first gives each origin id a new one, the second rewrites the rows
// through that table. One pass would not do, since a row may refer to an id that turns up only in
// a later row or table.
TransferPayload withFreshIdentities(const TransferPayload& payload) {
    QHash<QString, QString> fresh;
    for (const TransferTable& table : payload.tables)
        for (const CompactRow& row : table.rows)
            if (const auto origin = sqlText(row.value(kOriginId)); origin && !fresh.contains(*origin))
                fresh.insert(*origin, uuidV4());
    const QString sender = uuidV4();
    // Values that are not text pass unchanged. An id the transfer does not carry becomes an empty
    // value and not the old id, so the copy never points at a row of the original.
    const auto renamed = [&](const SqlValue& value) -> SqlValue {
        const auto id = sqlText(value);
        if (!id) return value;
        const auto found = fresh.constFind(*id);
        return found == fresh.cend() ? SqlValue() : SqlValue(*found);
    };
    // Unknown ids are dropped and the order is kept: from [a, x, b] with x unknown come the new
    // ids of a and b.
    const auto renamedList = [&](const QStringList& ids) {
        QStringList kept;
        for (const QString& id : ids)
            if (const auto found = fresh.constFind(id); found != fresh.cend()) kept << *found;
        return kept;
    };

    // Starts empty and is filled field by field, so a field added to TransferPayload reaches the
    // copy only if it is set here too.
    TransferPayload copy;
    copy.appVersion = payload.appVersion;
    copy.dbSchemaVersion = payload.dbSchemaVersion;
    copy.exportedAt = payload.exportedAt;
    copy.senderParticipantId = sender;
    // Matches the rows below, which all get this sender as author and 1 as counter, so the vector
    // claims just what the copy holds.
    copy.context = VersionVector({{sender, 1}});
    for (const TransferTable& table : payload.tables) {
        TransferTable rewritten{table.name, {}};
        for (CompactRow row : table.rows) {
            row.insert(kOriginId, renamed(row.value(kOriginId)));
            // Only columns that hold text are written back, so a missing or null reference does
            // not gain a value.
            for (const QString& column : referenceColumns(table.name))
                if (sqlText(row.value(column))) row.insert(column, renamed(row.value(column)));
            if (const auto column = idListColumn(table.name)) {
                const auto text = sqlText(row.value(*column));
                if (text && !text->isEmpty()) {
                    try {
                        const OrderedJson list = parseJson(toUtf8(*text), 64);
                        // Only an array is rewritten; other valid JSON stays as it came, like null
                        // or empty text.
                        if (list.is_array()) {
                            OrderedJson ids = OrderedJson::array();
                            for (const QString& id : renamedList(idsInJsonList(row.value(*column)))) ids.push_back(toUtf8(id));
                            row.insert(*column, fromUtf8(compactJson(ids)));
                        }
                    } catch (const FormatException&) {
                        // Text that does not decode stays as it came.
                    }
                }
            }
            // Only links to a node are touched. One that leads to a node outside the transfer is
            // emptied, since its target does not exist in the copy.
            if (const auto node = parseNodeLink(row.value(QStringLiteral("link")))) {
                const auto found = fresh.constFind(*node);
                row.insert(QStringLiteral("link"),
                           found == fresh.cend() ? SqlValue() : SqlValue(QStringLiteral("node:") + *found));
            }
            row.insert(QStringLiteral("rev_author"), sender);
            row.insert(QStringLiteral("rev_counter"), qint64(1));
            rewritten.rows << row;
        }
        copy.tables << rewritten;
    }
    // If no row carries the map's id, it still gets a new one and never keeps the original's.
    copy.scope.mapOriginId = fresh.value(payload.scope.mapOriginId, uuidV4());
    copy.scope.sheetOriginIds = renamedList(payload.scope.sheetOriginIds);
    copy.scope.anchorOriginIds = renamedList(payload.scope.anchorOriginIds);
    copy.scope.ancestorOriginIds = renamedList(payload.scope.ancestorOriginIds);
    copy.scope.memberOriginIds = renamedList(payload.scope.memberOriginIds);
    copy.scope.whole = payload.scope.whole;
    // Set whatever the payload's own kind was, as the copy stands alone with its new ids.
    copy.kind = QString::fromLatin1(kSnapshotKind);
    return copy;
}

}  // namespace tarnwell
