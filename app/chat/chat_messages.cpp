/*
 * Turns chat messages into rows of the two chat tables and back, and holds small helpers for the
 * conversation's state, keys and roles. Going out, toRow joins a message's sources to its text
 * with contentWithSources; coming in, fromRow undoes that with splitStoredSources, so the two must
 * agree on the marker and on the form of a line. Both are templates because the map and node rows
 * share these fields, and nodeChatRow adds the node id afterwards.
 */
#include "app/chat/chat_messages.h"

#include <QRegularExpression>
#include <QStringList>

namespace tarnwell {

ChatState ChatState::copyWith(const ChatStateChanges& changes) const {
    ChatState next;
    next.messages = changes.messages ? *changes.messages : messages;
    next.isSending = changes.isSending.value_or(isSending);
    next.isGrounding = changes.isGrounding.value_or(isGrounding);
    next.error = changes.error;
    next.omittedCount = changes.omittedCount.value_or(omittedCount);
    return next;
}

QString chatFamilyKey(const QString& mapId, const std::optional<QString>& nodeId) {
    return nodeId ? QStringLiteral("node:") + *nodeId : QStringLiteral("map:") + mapId;
}

bool isNotBlank(const QString& text) { return !QStringView(text).trimmed().isEmpty(); }

MessageRole messageRoleFromName(const QString& name) {
    for (MessageRole role : {MessageRole::system, MessageRole::user, MessageRole::assistant})
        if (tarnwell::name(role) == name) return role;
    return MessageRole::user;
}

PaperSource paperSourceForId(const QString& arxivId, const QString& title) {
    return {arxivId, title, QString::fromLatin1(kArxivAbstractBase) + arxivId};
}

QString contentWithSources(const QString& text, const std::optional<QList<PaperSource>>& sources) {
    if (!sources || sources->isEmpty()) return text;
    QStringList lines;
    for (const PaperSource& source : *sources) {
        // A title with a line break would break the list, and the sources with it, on reload.
        QString title = source.title.simplified();
        if (title.isEmpty()) title = source.arxivId;
        // A title "Deep  Nets" with the id 2101.00001 gives "- Deep Nets (arXiv:2101.00001)", the
        // form the pattern in splitStoredSources accepts.
        lines << QStringLiteral("- ") + title + QStringLiteral(" (arXiv:") + source.arxivId + u')';
    }
    return text + QString::fromLatin1(kSourcesMarker) + lines.join(u'\n');
}

SplitContent splitStoredSources(const QString& content) {
    // The title part is greedy and the id may hold neither spaces nor parentheses, so a title that
    // itself contains parentheses stays whole and the last pair gives the id.
    static const QRegularExpression line(QStringLiteral(R"(^- (.+) \(arXiv:([^\s()]+)\)$)"));
    const QString marker = QString::fromLatin1(kSourcesMarker);
    // The last marker counts, so a reply that writes its own "Sources:" heading earlier in the
    // text keeps it.
    const qsizetype at = content.lastIndexOf(marker);
    if (at < 0) return {content, {}};
    QList<PaperSource> sources;
    for (const QString& text : content.mid(at + marker.size()).split(u'\n')) {
        const auto match = line.match(text);
        // One line that does not fit means the list belongs to the text itself, so the content
        // comes back uncut.
        if (!match.hasMatch()) return {content, {}};
        sources << paperSourceForId(match.captured(2), match.captured(1));
    }
    return {content.left(at), sources};
}

namespace {

template <class Row>
ChatMessage fromRow(const Row& row) {
    SplitContent split = splitStoredSources(row.content);
    ChatMessage message;
    message.id = row.id;
    message.role = messageRoleFromName(row.role);
    message.text = split.text;
    message.contentHtml = row.contentHtml;
    message.createdAt = row.createdAt;
    message.modelName = row.modelName.value_or(QString());
    message.rawPrompt = row.rawPrompt;
    message.rawResponse = row.rawResponse.value_or(QString());
    // An empty list stays absent, the same form that sourcesOrAbsent gives a fresh reply.
    if (!split.sources.isEmpty()) message.sources = split.sources;
    return message;
}

// Reasoning and the pending flag are not written, so a reloaded reply comes without them. An empty
// raw response is stored as null, and fromRow reads null back as an empty string.
template <class Companion>
Companion toRow(const QString& mapId, const ChatMessage& message) {
    Companion row;
    row.id = message.id;
    row.mapId = mapId;
    row.role = name(message.role);
    row.content = contentWithSources(message.text, message.sources);
    row.contentHtml = message.contentHtml;
    row.modelName = message.role == MessageRole::assistant ? std::optional(message.modelName) : std::nullopt;
    row.rawPrompt = message.rawPrompt;
    row.rawResponse = message.rawResponse.isEmpty() ? std::nullopt : std::optional(message.rawResponse);
    row.createdAt = message.createdAt;
    return row;
}

}  // namespace

ChatMessage messageFromRow(const DbMapChatMessage& row) { return fromRow(row); }
ChatMessage messageFromRow(const DbNodeChatMessage& row) { return fromRow(row); }

MapChatMessagesCompanion mapChatRow(const QString& mapId, const ChatMessage& message) {
    return toRow<MapChatMessagesCompanion>(mapId, message);
}

NodeChatMessagesCompanion nodeChatRow(const QString& mapId, const QString& nodeId, const ChatMessage& message) {
    NodeChatMessagesCompanion row = toRow<NodeChatMessagesCompanion>(mapId, message);
    row.nodeId = nodeId;
    return row;
}

}  // namespace tarnwell
