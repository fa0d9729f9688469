/*
 * Applies a revert plan to the map database and can take it back again. revertAnalysis checks the
 * plan against the newest stored run and pushes a RevertAnalysisCommand, whose execute and undo
 * only queue a job. Both jobs pass through State::runJob, which runs them in a transaction and
 * then calls the callbacks. revertWork records in State what it overwrites or deletes, and
 * undoWork uses those records up in the opposite order. The jobs share State without a lock, so
 * they must run one at a time and in the order queued.
 */
#include "app/analysis/engine/revert_command.h"

#include "app/analysis/engine/run_store.h"
#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/db/map_database.h"
#include "app/db/statement_group.h"
#include "app/logging/logger.h"
#include "app/model/stored_json.h"

#include <algorithm>
#include <utility>

namespace tarnwell {

namespace {

const QString kParent = QStringLiteral("parent_id");
const QString kAttributes = QStringLiteral("attributes_json");
const QString kRefusedUndo = QStringLiteral("This revert can no longer be undone: the sheet was analysed again since.");

// Leniently: bad JSON, anything but a list, and elements without text key and value read as nothing.
QList<NodeAttribute> parseAttributeList(const std::optional<QString>& text) {
    QList<NodeAttribute> attributes;
    if (!text || text->isEmpty()) return attributes;
    OrderedJson list;
    // A parse error is caught here so that one node's unreadable column counts as an empty list
    // and does not fail the whole job.
    try {
        list = parseJson(toUtf8(*text));
    } catch (const std::exception&) {
        return attributes;
    }
    if (!list.is_array()) return attributes;
    for (const OrderedJson& element : list) {
        if (!element.is_object()) continue;
        const auto key = element.find("key");
        const auto value = element.find("value");
        if (key == element.end() || value == element.end() || !key->is_string() || !value->is_string()) continue;
        attributes.append({fromUtf8(key->get<std::string>()), fromUtf8(value->get<std::string>())});
    }
    return attributes;
}

// A coordinate may come back from the database as an integer, so 120 is widened to 120.0; null and
// text give no number.
std::optional<double> numberOf(const SqlValue& value) {
    if (std::holds_alternative<double>(value)) return std::get<double>(value);
    if (std::holds_alternative<qint64>(value)) return double(std::get<qint64>(value));
    return std::nullopt;
}

// Sets only the fields whose column is in the map. A name missing from this chain is dropped
// without an error, so a new restorable column needs a branch here as well. A null node_text
// becomes an empty string, while the other text columns pass null on. position_manual is true only
// for the integer 1.
NodesCompanion companionOf(const NodeFieldRestore& columns) {
    NodesCompanion row;
    for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
        const QString& column = it.key();
        const SqlValue& value = it.value();
        if (column == kParent) row.parentId = sqlText(value);
        else if (column == QLatin1String("node_text")) row.nodeText = sqlText(value).value_or(QString());
        else if (column == QLatin1String("detail_html")) row.detailHtml = sqlText(value);
        else if (column == QLatin1String("style_json")) row.styleJson = sqlText(value);
        else if (column == QLatin1String("icons_json")) row.iconsJson = sqlText(value);
        else if (column == QLatin1String("tags_json")) row.tagsJson = sqlText(value);
        else if (column == kAttributes) row.attributesJson = sqlText(value);
        else if (column == QLatin1String("position_x")) row.positionX = numberOf(value);
        else if (column == QLatin1String("position_y")) row.positionY = numberOf(value);
        else if (column == QLatin1String("position_manual"))
            row.positionManual = std::holds_alternative<qint64>(value) && std::get<qint64>(value) == 1;
    }
    return row;
}

}  // namespace

struct RevertAnalysisCommand::State {
    std::shared_ptr<MapDatabase> database;
    RevertPlan plan;
    std::function<void()> onChanged;
    std::function<void(const QString&)> onMessage;
    // Set by undoWork inside the transaction and handed to onMessage by runJob once the
    // transaction is over.
    std::optional<QString> pendingMessage;
    // In the order the branches were deleted; undoWork takes them from the back.
    QList<DeletedSubtreeSnapshot> subtreeSnapshots;
    // Node id → the columns as they were before the revert wrote them, in the order taken.
    QList<std::pair<QString, NodeFieldRestore>> beforeImages;
    // The deleted contribution rows, held in a subtree snapshot with nothing else filled in, so
    // that undo can restore them through the same call as a branch.
    std::optional<DeletedSubtreeSnapshot> contributionSnapshot;
    // Never reset once true. The revert then stays in place, so a redo has nothing to write and a
    // further undo is refused without looking at the runs again.
    bool refused = false;

    AnalysisRunStore store() const { return AnalysisRunStore(database); }

    QCoro::Task<> writeNodeColumns(QString nodeId, NodeFieldRestore columns) {
        if (columns.isEmpty()) co_return;
        NodeUpdates updates{{nodeId, companionOf(columns)}};
        auto write = database->applyNodeUpdates(plan.mapId, updates);
        co_await write;
    }

    // Reads the row first, works out the full set of columns to write, stores their old values as
    // a before image, then writes. A node that no longer exists is skipped and leaves no image. A
    // missing target leaves the attributes column alone, whereas an empty target list still writes
    // it.
    QCoro::Task<> restoreNodeFields(QString nodeId, NodeFieldRestore fields,
                                    std::optional<QList<NodeAttribute>> target) {
        SqlArguments arguments{nodeId};
        auto select = database->selectRows(QStringLiteral("SELECT * FROM nodes WHERE id = ?"), arguments);
        const QList<SqlRow> rows = co_await select;
        if (rows.isEmpty()) co_return;
        const SqlRow& row = rows.first();
        NodeFieldRestore values = fields;
        if (values.contains(kParent)) {
            // Back to automatic layout under the parent it returns to.
            values.insert(QStringLiteral("position_x"), SqlValue());
            values.insert(QStringLiteral("position_y"), SqlValue());
            values.insert(QStringLiteral("position_manual"), qint64(0));
        }
        // The new text is built from the attributes in the row as it is now together with the
        // plan's target, because the row may have changed since the plan was made.
        if (target)
            values.insert(kAttributes, fromUtf8(attributesJsonKeepingReserved(
                                           parseAttributeList(sqlText(row.value(kAttributes))), *target)));
        // The first image of a node wins, since a second one would record values that this job
        // itself wrote.
        const bool imaged = std::any_of(beforeImages.cbegin(), beforeImages.cend(),
                                        [&nodeId](const auto& image) { return image.first == nodeId; });
        if (!imaged) {
            NodeFieldRestore image;
            // Holds exactly the columns about to be written, so undo touches no others. A plan
            // that restores only parent_id gives an image of four: parent_id and the three
            // position columns added above, which is how undo gets the old position back.
            for (auto it = values.cbegin(); it != values.cend(); ++it) image.insert(it.key(), row.value(it.key()));
            beforeImages.append({nodeId, image});
        }
        auto write = writeNodeColumns(nodeId, values);
        co_await write;
    }

    // Fields go first because the plan chose its branches with the run's moves already undone. If
    // the run moved node X from P under its own node A, X must be back under P before the branch
    // of A is deleted, or it would be deleted with it.
    QCoro::Task<> revertWork() {
        if (refused) co_return;
        // Taken before this job writes; a redo finds the file changed anyway.
        if (const auto links = std::exchange(plan.tableLinks, nullptr)) database->adoptNodeLinks(*links);
        subtreeSnapshots.clear();
        beforeImages.clear();
        // Joins the keys of both maps without duplicates, so a node in both gets one write and one
        // image: fields for a and b with attributes for b and c give a, b, c.
        QStringList restored = plan.fieldRestores.keys();
        for (const QString& nodeId : plan.attributeRestores.keys())
            if (!plan.fieldRestores.contains(nodeId)) restored << nodeId;
        for (const QString& nodeId : restored) {
            std::optional<QList<NodeAttribute>> target;
            if (const auto restore = plan.attributeRestores.constFind(nodeId); restore != plan.attributeRestores.cend())
                target = restore->target;
            auto write = restoreNodeFields(nodeId, plan.fieldRestores.value(nodeId), target);
            co_await write;
        }
        // The rows have to be read before they are deleted, as this snapshot is all that undo has
        // to restore them from. The chunks are gathered into a single snapshot.
        if (!plan.contributionIds.isEmpty()) {
            DeletedSubtreeSnapshot contributions;
            for (const QStringList& chunk : chunksOf(plan.contributionIds)) {
                const SqlFilter inChunk = columnInIds(QStringLiteral("id"), chunk);
                auto select = database->selectRows(QStringLiteral("SELECT * FROM ai_contributions WHERE ") + inChunk.sql,
                                                   inChunk.arguments);
                contributions.aiContributions << co_await select;
            }
            contributionSnapshot = contributions;
            auto remove = database->deleteAiContributions(plan.contributionIds);
            co_await remove;
        }
        if (!plan.removalRoots.isEmpty()) {
            auto remove = database->deleteSubtrees(plan.removalRoots);
            QList<DeletedSubtreeSnapshot> snapshots = co_await remove;
            for (DeletedSubtreeSnapshot& snapshot : snapshots)
                if (!snapshot.isEmpty()) subtreeSnapshots << std::move(snapshot);
        }
        // Belongs to the same transaction as the changes above, so the run's state and the map
        // change together.
        auto mark = store().markAnalysisRunReverted(plan.runId);
        co_await mark;
        logDebug(QStringLiteral("[analysis] run reverted"),
                 {IntLogField(QStringLiteral("removed"), plan.removedCount),
                  IntLogField(QStringLiteral("kept"), plan.keepReasons.size())});
    }

    // Only runs listed before the plan's own run count, because the walk ends there; this relies
    // on runsOfMap giving the newest first. Runs of other sheets and reverted runs are passed
    // over. With own run r3 on sheet s1, the list r5 (s2), r4 (s1, reverted), r3 gives false; were
    // r4 not reverted, it would give true. If the run's own row is gone the answer is true, so the
    // undo is refused.
    QCoro::Task<bool> analysedAgainSince() {
        auto own = store().runById(plan.runId);
        const std::optional<AnalysisRun> run = co_await own;
        if (!run) co_return true;
        auto all = store().runsOfMap(plan.mapId);
        for (const AnalysisRun& other : co_await all) {
            if (other.id == plan.runId) co_return false;
            if (other.sheetId == run->sheetId && other.state != AnalysisRunState::reverted) co_return true;
        }
        co_return false;
    }

    QCoro::Task<> undoWork() {
        bool again = refused;
        if (!again) {
            auto check = analysedAgainSince();
            again = co_await check;
        }
        if (again) {
            // Nothing has been written yet, so leaving here keeps the revert exactly as it was.
            refused = true;
            pendingMessage = kRefusedUndo;
            logDebug(QStringLiteral("[analysis] revert not undone: the sheet was analysed again"));
            co_return;
        }
        // Last deleted, first restored: snapshots A, B come back as B, A.
        while (!subtreeSnapshots.isEmpty()) {
            auto restore = database->restoreDeletedSubtree(subtreeSnapshots.takeLast());
            co_await restore;
        }
        if (contributionSnapshot) {
            auto restore = database->restoreDeletedSubtree(*std::exchange(contributionSnapshot, std::nullopt));
            co_await restore;
        }
        // Must follow the branches: an image may put a node back under a parent that was deleted
        // with a branch and exists again only now. The exchange empties the member, so the images
        // are used once.
        for (auto [nodeId, columns] : std::exchange(beforeImages, {})) {
            // The old attributes are merged with those the row holds now instead of being written
            // over them. A missing row counts as having none.
            if (columns.contains(kAttributes)) {
                SqlArguments arguments{nodeId};
                auto select =
                    database->selectRows(QStringLiteral("SELECT attributes_json FROM nodes WHERE id = ?"), arguments);
                const QList<SqlRow> rows = co_await select;
                const std::optional<QString> current =
                    rows.isEmpty() ? std::nullopt : sqlText(rows.first().value(kAttributes));
                columns.insert(kAttributes, fromUtf8(attributesJsonKeepingReserved(
                                                parseAttributeList(current), parseAttributeList(sqlText(columns.value(kAttributes))))));
            }
            auto write = writeNodeColumns(nodeId, columns);
            co_await write;
        }
        auto undone = store().undoRevert(plan.runId);
        co_await undone;
        logDebug(QStringLiteral("[analysis] revert undone"));
    }

    // Runs the work in one transaction while the map exists; refreshes and says a pending message
    // whether it succeeded or not.
    static QCoro::Task<> runJob(std::shared_ptr<State> self, QCoro::Task<> (State::*work)()) {
        // The by-value self keeps State alive while the job is suspended, even if the command has
        // been destroyed.
        auto database = self->database;
        const QString mapId = self->plan.mapId;
        // Kept until the end, so that the map is refreshed and a message is shown before the error
        // leaves this function.
        std::exception_ptr failure;
        // C++ does not allow co_await inside a catch handler, so the handler only sets this flag
        // and the map is looked up after it.
        bool stateError = false;
        try {
            auto job = database->inTransaction([self, database, mapId, work]() -> QCoro::Task<> {
                // Checked inside the transaction; with the map gone the job ends quietly and
                // neither revertWork nor undoWork starts.
                auto map = database->mapById(mapId);
                if (!(co_await map)) co_return;
                auto run = ((*self).*work)();
                co_await run;
            });
            co_await job;
        } catch (const RunMapGone&) {
        } catch (const StateError&) {
            failure = std::current_exception();
            stateError = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (stateError) {
            // Such a refusal is expected once the map is gone.
            auto map = database->mapById(mapId);
            // While the map still exists the error is real and is rethrown below.
            if (!(co_await map)) failure = nullptr;
        }
        // A callback that throws is only logged, so it can neither hide the job's own failure nor
        // keep the message from being shown.
        try {
            if (self->onChanged) self->onChanged();
        } catch (...) {
            logError(QStringLiteral("[analysis] the map was not redrawn after a revert"), std::current_exception());
        }
        // Taken out of State so that the next job does not say it again.
        if (const std::optional<QString> message = std::exchange(self->pendingMessage, std::nullopt)) {
            try {
                if (self->onMessage) self->onMessage(*message);
            } catch (...) {
                logError(QStringLiteral("[analysis] a refused Undo could not be said"), std::current_exception());
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
};

// State is an aggregate filled by position, so a field added or moved there must be matched in
// this list. The history is used only to get its work queue and is not kept.
RevertAnalysisCommand::RevertAnalysisCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history,
                                             std::function<void()> onChanged,
                                             std::function<void(const QString&)> onMessage, RevertPlan plan)
    : queue_(history.dbWorkQueue()),
      state_(std::make_shared<State>(State{std::move(database), std::move(plan), std::move(onChanged),
                                           std::move(onMessage), std::nullopt, {}, {}, std::nullopt, false})) {}

QString RevertAnalysisCommand::label() const { return QStringLiteral("Revert analysis of ") + state_->plan.projectName; }

void RevertAnalysisCommand::execute() {
    // Captures the shared state and not the command itself. The same job serves a first run and a
    // redo, which records everything afresh.
    queue_->enqueue([state = state_] { return State::runJob(state, &State::revertWork); });
}

void RevertAnalysisCommand::undo() {
    queue_->enqueue([state = state_] { return State::runJob(state, &State::undoWork); });
}

QCoro::Task<> RevertAnalysisCommand::done() const {
    // The local copy keeps the queue alive should the command be destroyed during the wait.
    auto queue = queue_;
    co_await queue->settled();
}

// The plan may have been built some time ago, so the run is looked up again and both refusals are
// decided on what is stored now. They come before anything is pushed, so a refused revert leaves
// the history and the map untouched.
QCoro::Task<RevertOutcome> revertAnalysis(RevertServices services, RevertPlan plan,
                                          std::function<void(const QString&)> onMessage) {
    const AnalysisRunStore store(services.database);
    auto load = store.runById(plan.runId);
    const std::optional<AnalysisRun> run = co_await load;
    // Stays empty when the run's row is gone; the comparison of ids below then decides.
    std::optional<QString> sheetId;
    if (run) sheetId = run->sheetId;
    // Only the run's row: its nodes are in the plan already.
    auto newest = store.latestRunFor(plan.mapId, sheetId);
    const std::optional<AnalysisRun> latest = co_await newest;
    if (!latest || latest->id != plan.runId)
        co_return RevertRefused{QStringLiteral("This is no longer the latest analysis of the map.")};
    if (const std::optional<QString> refusal = revertRefusal(runStanding(*latest, services.liveSession)))
        co_return RevertRefused{*refusal};
    auto command = std::make_shared<RevertAnalysisCommand>(services.database, *services.history, services.refresh,
                                                           std::move(onMessage), std::move(plan));
    // The plan has been moved into the command by now, so the id is taken from latest. The live
    // session is dropped before the push, ahead of any database work by the command. forgetRun may
    // be empty, but services.history must be set.
    if (services.forgetRun) services.forgetRun(latest->id);
    services.history->push(command);
    co_return RevertDone{};
}

const Provider<RevertConfirmation> confirmRevertProvider(QStringLiteral("confirmRevertProvider"), [](ProviderRef&) {
    return std::make_shared<RevertConfirmation>(RevertConfirmation{
        [](const RevertPlan&, std::optional<AnalysisLens>) -> QCoro::Task<bool> { co_return false; }});
});

}  // namespace tarnwell
