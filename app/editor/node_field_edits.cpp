/*
 * Runs the field edits of a node from opening a dialog to pushing an undoable command. Each edit
 * finds the node, does nothing if the node or its dialog is missing, and passes the current value
 * to the dialog. Except for the text, which goes through renameNode, the answer comes back through
 * fieldAnswer and pushFieldEdit, which find the node again by id. Node pointers are therefore used
 * only until the dialog opens, and what an answer needs later is captured by value or read anew.
 */
#include "app/editor/node_field_edits.h"

#include "app/db/map_database.h"
#include "app/editor/canvas_commands.h"
#include "app/editor/commands/restyle_node_command.h"
#include "app/editor/commands/set_detail_command.h"
#include "app/editor/commands/set_icons_command.h"
#include "app/editor/commands/set_link_command.h"
#include "app/editor/commands/set_note_command.h"
#include "app/editor/commands/set_tags_command.h"
#include "app/editor/manual_node_edits.h"
#include "app/editor/map_canvas_state.h"
#include "app/model/reserved_attributes.h"

#include <QPointer>

namespace tarnwell {

namespace {

// Makes an empty answer remove the field instead of storing an empty text. White space alone
// counts as content here, so callers trim first where it should not.
std::optional<QString> noneWhenEmpty(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

bool isBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

}  // namespace

void NodeFieldEdits::pushFieldEdit(const QString& nodeId, const FieldCommandBuilder& build) {
    const MapNode* found = canvas_.findNode(nodeId);
    if (!found) return;
    // A copy, so the builder's node doesn't depend on the canvas's own storage while the command
    // is pushed.
    const MapNode node = *found;
    // The lambda refers to locals of this call, so the builder has to run before pushCommand
    // returns.
    canvas_.pushCommand([&](const UndoHistory& history) { return build(history, node); });
}

template <class Answer>
DialogAnswer<Answer> NodeFieldEdits::fieldAnswer(
    const QString& nodeId,
    std::function<std::shared_ptr<EditCommand>(const UndoHistory&, const MapNode&, const Answer&)> build) {
    // The callback may come long after this call, so it owns the id and the builder. The guard is
    // tested first because the builders given here use canvas_, which must still exist.
    return [guard = QPointer<MapCanvasState>(&canvas_), nodeId, build = std::move(build)](Answer answer) {
        if (!guard) return;
        guard->fieldEdits().pushFieldEdit(nodeId, [&](const UndoHistory& history, const MapNode& current) {
            return build(history, current, answer);
        });
    };
}

void NodeFieldEdits::editText(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.text) return;
    QPointer<MapCanvasState> guard(&canvas_);
    // Copied now, since the node pointer may no longer be valid when the answer arrives.
    const QString startText = node->text;
    dialogs_.text(startText, [guard, nodeId, startText](QString answer) {
        // Compared with the text the dialog opened with, not with the node's present text: for
        // "Plan", the answers " Plan " and "  " both end here.
        if (!guard || answer.trimmed().isEmpty() || answer.trimmed() == startText) return;
        guard->renameNode(nodeId, answer);
    });
}

void NodeFieldEdits::editIcons(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.icons) return;
    dialogs_.icons(node->icons,
                   fieldAnswer<QStringList>(
                       nodeId, [this](const UndoHistory& history, const MapNode& current, const QStringList& icons) {
                           // The database and the reflow context are read when the command is
                           // built, not when the dialog opens.
                           return std::make_shared<SetIconsCommand>(canvas_.database(), history, current, icons,
                                                                    canvas_.reflowContext());
                       }));
}

void NodeFieldEdits::editNote(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.note) return;
    // A note of white space only counts as new, so its dialog is titled as an addition though its
    // HTML is still passed in.
    dialogs_.note(
        node->noteHtml, isBlank(node->noteHtml),
        fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current, const QString& html) {
            return std::make_shared<SetNoteCommand>(canvas_.database(), history, current, noneWhenEmpty(html),
                                                    canvas_.reflowContext());
        }));
}

void NodeFieldEdits::editLink(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.link) return;
    dialogs_.link(
        node->link.value_or(QString()),
        fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current, const QString& link) {
            return std::make_shared<SetLinkCommand>(canvas_.database(), history, current, noneWhenEmpty(link.trimmed()),
                                                    canvas_.reflowContext());
        }));
}

void NodeFieldEdits::editTags(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.tags) return;
    dialogs_.tags(
        tagsToText(node->tags),
        fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current, const QString& text) {
            // Parsing gets the tags the node has at answer time, which may differ from those the
            // dialog showed.
            return std::make_shared<SetTagsCommand>(canvas_.database(), history, current,
                                                    parseTagsText(text, current.tags), canvas_.reflowContext());
        }));
}

void NodeFieldEdits::editAttributes(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.attributes) return;
    dialogs_.attributes(
        attributesToText(userAttributes(node->attributes)),
        fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current, const QString& text) {
            // Parsed against the user attributes alone, the same subset the dialog showed.
            const auto edited = parseAttributesText(text, userAttributes(current.attributes));
            // The edited list lacks the reserved attributes, so they are merged back from the
            // current node; passing the edited list alone would leave them out of the command.
            return makeSetAttributesCommand(history, canvas_.database(), current,
                                            mergeReservedAttributes(current.attributes, edited));
        }));
}

void NodeFieldEdits::editDetail(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.details) return;
    dialogs_.details(
        node->detailHtml,
        fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current, const QString& html) {
            // The details dialog already answers empty for blank HTML, so blank details are
            // removed here.
            return std::make_shared<SetDetailCommand>(canvas_.database(), history, current, noneWhenEmpty(html),
                                                      canvas_.reflowContext());
        }));
}

void NodeFieldEdits::editStyle(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    if (!node || !dialogs_.style) return;
    // The whole style travels both ways: the panel gets a full style and the command takes the
    // full edited one.
    dialogs_.style(node->style, fieldAnswer<NodeStyle>(nodeId, [this](const UndoHistory& history,
                                                                      const MapNode& current, const NodeStyle& style) {
                       return std::make_shared<RestyleNodeCommand>(canvas_.database(), history, current, style,
                                                                   canvas_.reflowContext());
                   }));
}

}  // namespace tarnwell
