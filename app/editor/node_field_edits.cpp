// The field edits of MapCanvasState: each opens its dialog with the node's current value and, once
// answered, looks the node up again (the map may have been reloaded or the node deleted meanwhile)
// and pushes one command built from the node as it is now.

#include "app/db/map_database.h"
#include "app/editor/commands/restyle_node_command.h"
#include "app/editor/commands/set_detail_command.h"
#include "app/editor/commands/set_icons_command.h"
#include "app/editor/commands/set_link_command.h"
#include "app/editor/commands/set_note_command.h"
#include "app/editor/commands/set_tags_command.h"
#include "app/editor/canvas_commands.h"
#include "app/editor/manual_node_edits.h"
#include "app/editor/map_canvas_state.h"
#include "app/logging/logger.h"
#include "app/model/reserved_attributes.h"

#include <QPointer>

namespace tarnwell {

namespace {

std::optional<QString> noneWhenEmpty(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

bool isBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

}  // namespace

ReflowContext MapCanvasState::reflowContext() const { return ReflowContext{sheetNodes_, rootId_, measurer_}; }

void MapCanvasState::pushFieldEdit(const QString& nodeId, const FieldCommandBuilder& build) {
    const MapNode* found = findNode(nodeId);
    if (!found) return;
    const MapNode node = *found;
    pushCommand([&](const UndoHistory& history) { return build(history, node); });
}

template <class Answer>
DialogAnswer<Answer> MapCanvasState::fieldAnswer(
    const QString& nodeId,
    std::function<std::shared_ptr<EditCommand>(const UndoHistory&, const MapNode&, const Answer&)> build) {
    return [guard = QPointer<MapCanvasState>(this), nodeId, build = std::move(build)](Answer answer) {
        if (!guard) return;
        guard->pushFieldEdit(nodeId, [&](const UndoHistory& history, const MapNode& current) {
            return build(history, current, answer);
        });
    };
}

void MapCanvasState::renameNode(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.text) return;
    QPointer<MapCanvasState> guard(this);
    const QString startText = node->text;
    editDialogs_.text(startText, [guard, nodeId, startText](QString answer) {
        if (!guard || answer.trimmed().isEmpty() || answer.trimmed() == startText) return;
        guard->renameNode(nodeId, answer);
    });
}

void MapCanvasState::editIcons(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.icons) return;
    editDialogs_.icons(node->icons, fieldAnswer<QStringList>(nodeId, [this](const UndoHistory& history,
                                                                            const MapNode& current,
                                                                            const QStringList& icons) {
        return std::make_shared<SetIconsCommand>(database_, history, current, icons, reflowContext());
    }));
}

void MapCanvasState::editNote(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.note) return;
    editDialogs_.note(node->noteHtml, isBlank(node->noteHtml),
                      fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current,
                                                          const QString& html) {
                          return std::make_shared<SetNoteCommand>(database_, history, current, noneWhenEmpty(html),
                                                                  reflowContext());
                      }));
}

void MapCanvasState::editLink(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.link) return;
    editDialogs_.link(node->link.value_or(QString()),
                      fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current,
                                                          const QString& link) {
                          return std::make_shared<SetLinkCommand>(database_, history, current,
                                                                  noneWhenEmpty(link.trimmed()), reflowContext());
                      }));
}

void MapCanvasState::editTags(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.tags) return;
    editDialogs_.tags(tagsToText(node->tags), fieldAnswer<QString>(nodeId, [this](const UndoHistory& history,
                                                                                  const MapNode& current,
                                                                                  const QString& text) {
        return std::make_shared<SetTagsCommand>(database_, history, current, parseTagsText(text, current.tags),
                                                reflowContext());
    }));
}

void MapCanvasState::editAttributes(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.attributes) return;
    editDialogs_.attributes(
        attributesToText(userAttributes(node->attributes)),
        fieldAnswer<QString>(nodeId, [this](const UndoHistory& history, const MapNode& current, const QString& text) {
            const auto edited = parseAttributesText(text, userAttributes(current.attributes));
            return makeSetAttributesCommand(history, database_, current,
                                            mergeReservedAttributes(current.attributes, edited));
        }));
}

void MapCanvasState::editDetail(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.details) return;
    editDialogs_.details(node->detailHtml, fieldAnswer<QString>(nodeId, [this](const UndoHistory& history,
                                                                               const MapNode& current,
                                                                               const QString& html) {
        return std::make_shared<SetDetailCommand>(database_, history, current, noneWhenEmpty(html), reflowContext());
    }));
}

void MapCanvasState::editStyle(const QString& nodeId) {
    const MapNode* node = findNode(nodeId);
    if (!node || !editDialogs_.style) return;
    editDialogs_.style(node->style, fieldAnswer<NodeStyle>(nodeId, [this](const UndoHistory& history,
                                                                          const MapNode& current,
                                                                          const NodeStyle& style) {
        return std::make_shared<RestyleNodeCommand>(database_, history, current, style, reflowContext());
    }));
}

void MapCanvasState::openNodeLink(const QString& link) {
    const LinkOpening opening = openLinkWith(link, urlOpener_);
    switch (opening.outcome) {
        case LinkOpening::Outcome::opened: return;
        case LinkOpening::Outcome::refused:
            Q_EMIT message(QStringLiteral("That isn't a kind of link this app will open."));
            return;
        case LinkOpening::Outcome::nothingCanOpen:
            Q_EMIT message(QStringLiteral("Nothing on this device can open that link."));
            return;
        case LinkOpening::Outcome::failed:
            logError(QStringLiteral("[canvas] opening a node link failed"), opening.error);
            Q_EMIT message(QStringLiteral("Couldn't open that link."));
            return;
    }
}

}  // namespace tarnwell
