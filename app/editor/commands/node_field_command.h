#pragma once
// A change of one column of an existing node: execute writes the new value, undo the value the node
// had when the command was built. Both writes go through the map's serial queue, so an undo never
// overtakes the write of its execute. When the change makes the node's box larger or smaller, the
// nodes around it move along, and undo moves them back before it writes the old value.

#include "app/db/map_database.h"
#include "app/editor/commands/reflow_nodes_command.h"
#include "app/editor/edit_command.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"
#include "app/model/stored_json.h"

#include <memory>
#include <optional>
#include <type_traits>

namespace tarnwell {

// What a node edit needs to move the nodes around it. The sheet's nodes are those of the moment the
// command was made; they are not refreshed between runs.
struct ReflowContext {
    QList<MapNode> sheetNodes;
    QString rootId;
    // None measures with the layout's default measurer.
    std::shared_ptr<NodeSizeMeasurer> measurer;
};

// Whether a change of the column makes the node's semantic vector stale.
enum class Embedding { keep, clear };

class NodeFieldCommand : public EditCommand {
public:
    void execute() override;
    void undo() override;
    // Measures the node before and after and plans the move of the nodes around it, once: every
    // execute runs that plan, and the sheet it planned on is let go.
    void planAhead() override;

protected:
    // `updated` is the recorded node with the field replaced, as execute leaves it; without a reflow
    // context the command never measures and never moves other nodes.
    template <class Slot>
    NodeFieldCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, MapNode node, MapNode updated,
                     Slot NodesCompanion::*column, Embedding embedding, std::type_identity_t<Slot> newValue,
                     std::type_identity_t<Slot> oldValue, std::optional<ReflowContext> reflow)
        : NodeFieldCommand(std::move(database), history, std::move(node), std::move(updated),
                           columnChange(column, std::move(newValue), embedding),
                           columnChange(column, std::move(oldValue), embedding), std::move(reflow)) {}

private:
    NodeFieldCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, MapNode node, MapNode updated,
                     NodesCompanion newColumns, NodesCompanion oldColumns, std::optional<ReflowContext> reflow);

    template <class Slot>
    static NodesCompanion columnChange(Slot NodesCompanion::*column, Slot value, Embedding embedding) {
        NodesCompanion changes;
        changes.*column = std::move(value);
        if (embedding == Embedding::clear) changes.embedding = std::optional<QByteArray>();
        return changes;
    }

    void write(const NodesCompanion& changes);
    // The move of the nodes around the node when the change resizes its box, else none.
    std::shared_ptr<ReflowNodesCommand> reflowAfterResize() const;

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    MapNode node_;
    MapNode updated_;
    NodesCompanion newColumns_;
    NodesCompanion oldColumns_;
    // Until planned; none when the command never moves other nodes.
    std::optional<ReflowContext> reflow_;
    // None when the change leaves the node's size or moves no node.
    std::shared_ptr<ReflowNodesCommand> plannedReflow_;
    // The move run by the last execute; undone and dropped by the next undo.
    std::shared_ptr<ReflowNodesCommand> pendingReflow_;
};

}  // namespace tarnwell
