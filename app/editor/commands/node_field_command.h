#pragma once
// A change of one column of an existing node: execute writes the new value, undo the value the node
// had when the command was built. Both writes go through the map's serial queue, so an undo never
// overtakes the write of its execute.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/serial_db_work_queue.h"
#include "app/model/map_node.h"
#include "app/model/stored_json.h"

#include <memory>

namespace tarnwell {

// Whether a change of the column makes the node's semantic vector stale.
enum class Embedding { keep, clear };

template <class Slot>
class NodeFieldCommand : public EditCommand {
public:
    using Column = Slot NodesCompanion::*;

    void execute() override { write(newValue_); }
    void undo() override { write(oldValue_); }

protected:
    NodeFieldCommand(std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, MapNode node,
                     Column column, Embedding embedding, Slot newValue, Slot oldValue)
        : database_(std::move(database)), queue_(std::move(queue)), node_(std::move(node)), column_(column),
          embedding_(embedding), newValue_(std::move(newValue)), oldValue_(std::move(oldValue)) {}

private:
    void write(const Slot& value) {
        NodesCompanion changes;
        changes.*column_ = value;
        if (embedding_ == Embedding::clear) changes.embedding = std::optional<QByteArray>();
        queue_->enqueue([database = database_, node = node_, changes = std::move(changes)]() {
            return database->updateNode(node, changes);
        });
    }

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    MapNode node_;
    Column column_;
    Embedding embedding_;
    Slot newValue_;
    Slot oldValue_;
};

using TextSlot = decltype(NodesCompanion::nodeText);
using OptionalTextSlot = decltype(NodesCompanion::noteHtml);
using FlagSlot = decltype(NodesCompanion::collapsed);

// The JSON column text of a list or record.
template <class T>
std::optional<QString> storedJsonText(const T& value) {
    return QString::fromStdString(toJsonText(value));
}

}  // namespace tarnwell
