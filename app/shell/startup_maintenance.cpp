#include "app/shell/startup_maintenance.h"

#include "app/core/async.h"
#include "app/db/tombstone_pruning.h"
#include "app/editor/position_backfill.h"

namespace tarnwell {

namespace {

QCoro::Task<> backfill(std::shared_ptr<MapDatabase> database, NodeSizeMeasurer measurer) {
    auto run = backfillNodePositions(std::move(database), measurer);
    co_await std::move(run);
}

}  // namespace

void startStartupMaintenance(std::shared_ptr<MapDatabase> database, const NodeSizeMeasurer& measurer) {
    detach(backfill(database, measurer));
    detach(pruneTombstones(std::move(database)));
}

}  // namespace tarnwell
