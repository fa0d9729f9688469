#include "app/editor/commands/add_relation_command.h"

#include "app/model/stored_json.h"
#include "app/shell/logger.h"

namespace tarnwell {

void AddRelationCommand::execute() {
    logEvent(QStringLiteral("[cmd] add relation"), LogLevel::info,
             {BoolLogField(QStringLiteral("labelled"), edge_.label.has_value())});
    EdgesCompanion row;
    row.id = edge_.id;
    row.mapId = edge_.mapId;
    row.sheetId = edge_.sheetId;
    row.sourceId = edge_.sourceId;
    row.targetId = edge_.targetId;
    row.label = edge_.label;
    row.styleJson = std::optional<QString>(QString::fromStdString(toJsonText(edge_.style)));
    queue_->enqueue([database = database_, row = std::move(row)]() { return database->upsertEdge(row); });
}

void AddRelationCommand::undo() {
    queue_->enqueue([database = database_, id = edge_.id]() {
        return database->deleteWithTombstones(TableId::edges, SqlFilter{QStringLiteral("id = ?"), {id}});
    });
}

}  // namespace tarnwell
