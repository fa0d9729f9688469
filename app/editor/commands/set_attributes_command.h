#pragma once
// Replaces a node's attribute list. The write merges with the row as stored when it runs, so a user
// edit never overwrites reserved values an analysis changed meanwhile, and a reserved change never
// overwrites the user's entries.

#include "app/db/map_database.h"
#include "app/editor/edit_command.h"
#include "app/editor/undo_history.h"
#include "app/model/map_node.h"

#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

// Reserved key → new value; none removes the entry.
using ReservedAttributeChanges = QList<std::pair<QString, std::optional<QString>>>;

// Updates the reserved entries of `stored` in place, drops those changed to none, appends new keys in
// the order of the changes and keeps only the first entry of a changed key. ArgumentError for a
// change of a key that is not reserved.
QList<NodeAttribute> applyReservedAttributeUpdates(const QList<NodeAttribute>& stored,
                                                   const ReservedAttributeChanges& changes);

class SetAttributesCommand final : public EditCommand {
public:
    SetAttributesCommand(std::shared_ptr<MapDatabase> database, const UndoHistory& history, const MapNode& node,
                         QList<NodeAttribute> newAttributes)
        : database_(std::move(database)),
          queue_(history.dbWorkQueue()),
          node_(node),
          newAttributes_(std::move(newAttributes)),
          oldAttributes_(node.attributes) {}

    void execute() override { apply(oldAttributes_, newAttributes_); }
    void undo() override { apply(newAttributes_, oldAttributes_); }
    QString label() const override { return QStringLiteral("Update attributes"); }
    // The node as the command was made for it, before its attributes change.
    const MapNode& receivedNode() const { return node_; }

private:
    void apply(const QList<NodeAttribute>& from, const QList<NodeAttribute>& to);

    std::shared_ptr<MapDatabase> database_;
    std::shared_ptr<SerialDbWorkQueue> queue_;
    MapNode node_;
    QList<NodeAttribute> newAttributes_;
    QList<NodeAttribute> oldAttributes_;
};

}  // namespace tarnwell
