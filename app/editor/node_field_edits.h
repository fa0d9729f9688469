#pragma once
// The field edits of the nodes on one sheet's canvas: each opens its dialog with the node's current
// value and, once answered, looks the node up again (the map may have been reloaded or the node
// deleted meanwhile) and pushes one command built from the node as it is now.

#include "app/editor/node_edit_dialogs.h"
#include "app/model/map_node.h"

#include <QString>

#include <functional>
#include <memory>

namespace tarnwell {

class EditCommand;
class MapCanvasState;
class UndoHistory;

class NodeFieldEdits {
public:
    explicit NodeFieldEdits(MapCanvasState& canvas) : canvas_(canvas) {}

    void setDialogs(NodeEditDialogs dialogs) { dialogs_ = std::move(dialogs); }

    // The node text dialog; a blank or unchanged answer changes nothing.
    void editText(const QString& nodeId);
    void editIcons(const QString& nodeId);
    // An emptied note, detail or link is removed.
    void editNote(const QString& nodeId);
    void editLink(const QString& nodeId);
    void editTags(const QString& nodeId);
    // Reserved attributes are neither shown nor changed.
    void editAttributes(const QString& nodeId);
    void editDetail(const QString& nodeId);
    void editStyle(const QString& nodeId);

private:
    using FieldCommandBuilder = std::function<std::shared_ptr<EditCommand>(const UndoHistory&, const MapNode&)>;
    // The answer's steps: the node found again (else nothing), then the built command pushed.
    void pushFieldEdit(const QString& nodeId, const FieldCommandBuilder& build);
    // The callback a field dialog answers: nothing once the canvas is gone, else the answer's steps
    // with a command built from the node as it is now and the answer.
    template <class Answer>
    DialogAnswer<Answer> fieldAnswer(
        const QString& nodeId,
        std::function<std::shared_ptr<EditCommand>(const UndoHistory&, const MapNode&, const Answer&)> build);

    MapCanvasState& canvas_;
    NodeEditDialogs dialogs_;
};

}  // namespace tarnwell
