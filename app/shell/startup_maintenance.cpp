/*
 * Starts three detached coroutines that share one MapDatabase: the position backfill, the pruning
 * of tombstones and the check for an empty file. The caller gets control back without their
 * results, so whatever they use has to be owned by the coroutines themselves.
 */
#include "app/shell/startup_maintenance.h"

#include "app/core/async.h"
#include "app/db/map_database.h"
#include "app/db/tombstone_pruning.h"
#include "app/editor/position_backfill.h"

namespace tarnwell {

namespace {

// The measurer is taken by value: the caller's reference may be gone while this detached coroutine
// is suspended, but the copy in its frame lasts until the awaited backfill ends.
QCoro::Task<> backfill(std::shared_ptr<MapDatabase> database, NodeSizeMeasurer measurer) {
    auto run = backfillNodePositions(std::move(database), measurer);
    co_await std::move(run);
}

// Waits for the open the jobs above started; a failed open is theirs to report.
QCoro::Task<> tellOfAnEmptyFile(std::shared_ptr<MapDatabase> database, std::function<void(const QString&)> tell) {
    try {
        auto open = database->openConnection();
        co_await std::move(open);
    } catch (...) {
        co_return;
    }
    if (database->startedFromEmptyFile()) tell(QString::fromUtf8(kEmptyDatabaseFileNotice));
}

}  // namespace

const char kEmptyDatabaseFileNotice[] =
    "The database file in your data folder was empty, so a new, empty database was started in it.";

void startStartupMaintenance(std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer& measurer,
                             std::function<void(const QString&)> tell) {
    detach(backfill(database, measurer));
    detach(pruneTombstones(database));
    detach(tellOfAnEmptyFile(std::move(database), std::move(tell)));
}

}  // namespace tarnwell
