#pragma once
// The records of one conversation as the chat keeps them, and their stored form in the two chat
// tables: a reply's paper sources travel as a list at the end of its content text.

#include "app/db/tables.h"
#include "app/llm/paper_source.h"
#include "app/llm/wire_message.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell {

inline constexpr char kArxivAbstractBase[] = "https://arxiv.org/abs/";
inline constexpr char kSourcesMarker[] = "\n\nSources:\n";

struct ChatState;

struct ChatStateChanges {
    std::optional<QList<ChatMessage>> messages{};
    std::optional<bool> isSending{};
    std::optional<bool> isGrounding{};
    std::optional<QString> error{};  // pass the current one to keep it
    std::optional<int> omittedCount{};
};

struct ChatState {
    QList<ChatMessage> messages;
    bool isSending = false;
    // Papers are being looked up before a reply; send, resend and undo wait meanwhile.
    bool isGrounding = false;
    std::optional<QString> error;
    // How many of the earliest messages the last prompt left out.
    int omittedCount = 0;

    // Keeps every field the changes leave out, except the error: it survives only when passed.
    ChatState copyWith(const ChatStateChanges& changes) const;
    bool operator==(const ChatState&) const = default;
};

// The exchange a resend replaced; the undo puts it back.
struct ReplacedExchange {
    ChatMessage question;
    std::optional<ChatMessage> reply;
};

// A question and its reply placeholder already shown before the turn runs.
struct PlacedExchange {
    ChatMessage question;
    QString replyId;
};

// "map:" + map id, or "node:" + node id for a node chat.
QString chatFamilyKey(const QString& mapId, const std::optional<QString>& nodeId = std::nullopt);
bool isNotBlank(const QString& text);
// A stored name back to its role; an unknown name reads as user.
MessageRole messageRoleFromName(const QString& name);
PaperSource paperSourceForId(const QString& arxivId, const QString& title);

// The text followed by the stored sources list; a title is written on one line (an empty one as
// the id), so the list always reads back.
QString contentWithSources(const QString& text, const std::optional<QList<PaperSource>>& sources);

struct SplitContent {
    QString text;
    QList<PaperSource> sources;
};
// Splits the list after the last marker off, only when every line of it is well formed.
SplitContent splitStoredSources(const QString& content);

ChatMessage messageFromRow(const DbMapChatMessage& row);
ChatMessage messageFromRow(const DbNodeChatMessage& row);
MapChatMessagesCompanion mapChatRow(const QString& mapId, const ChatMessage& message);
NodeChatMessagesCompanion nodeChatRow(const QString& mapId, const QString& nodeId, const ChatMessage& message);

}  // namespace tarnwell
