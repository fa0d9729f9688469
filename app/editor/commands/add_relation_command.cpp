/*
 * Both directions only queue database work, and each job captures copies of what it needs, so it
 * can run after the command is gone.
 */
#include "app/editor/commands/add_relation_command.h"

#include "app/db/map_rows.h"
#include "app/logging/logger.h"

namespace tarnwell {

void AddRelationCommand::execute() {
    logEvent(QStringLiteral("[cmd] add relation"), LogLevel::info,
             {BoolLogField(QStringLiteral("labelled"), edge_.label.has_value())});
    // An upsert under the edge's own id.
    queue_->enqueue([database = database_, row = edgesCompanionFromEdge(edge_)]() { return database->upsertEdge(row); });
}

void AddRelationCommand::undo() {
    queue_->enqueue([database = database_, id = edge_.id]() {
        return database->deleteWithTombstones(TableId::edges, SqlFilter{QStringLiteral("id = ?"), {id}});
    });
}

}  // namespace tarnwell
