#pragma once
// One conversation with the configured model, about a whole map or about one node: its state, the
// turn that takes a question to a stored reply, and the user's actions on the conversation.
//
// A page subscribes by reading `chatNotifierFamily(chatFamilyKey(mapId, nodeId))` from its
// ProviderScope, connecting to `changed()` and reading `state()`; it loads the history once after
// its first frame (`loadMapChat` / `loadNodeChat`, a no-op for a conversation already loaded).
// The notifier is held by shared_ptr and every running operation holds it too, so a turn outlives
// the page and an invalidation of the family member: it runs to its end and stores its reply, while
// a failure or stop of such an abandoned turn is only logged. Until the member is invalidated the
// scope keeps the notifier, so a reopened page finds messages not yet stored.

#include "app/chat/chat_messages.h"
#include "app/chat/chat_prompt.h"
#include "app/core/async.h"
#include "app/core/cancel_token.h"
#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/db/map_database.h"
#include "app/llm/learned_limits.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_activity.h"
#include "app/papers/paper_services.h"
#include "app/settings/ai_settings.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// Where a conversation finds the rest of the application; the family fills it from its scope.
struct ChatServices {
    std::function<std::shared_ptr<MapDatabase>()> database;
    std::function<AiSettings()> settings;
    std::function<std::shared_ptr<LlmClient>()> client;
    std::shared_ptr<ModelActivityRegistry> registry;
    std::function<const ContextLimitStore*()> contextLimits = [] { return nullptr; };
    std::function<QCoro::Task<std::pair<std::exception_ptr, QStringList>>(AiSettings)> listModels =
        listProviderModels;
    PaperServices papers;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

// What a conversation is about, as the editor holds it.
struct ChatTarget {
    QString mapId;
    MapDocument map;
    std::optional<MapNode> selectedNode;  // absent for a map chat
    std::optional<QList<MapNode>> nodes;  // absent when the editor has none
};

// How a chat turn that tried the paper tools ended.
enum class ToolTurn { answered, ended, notServed, without };

class ChatNotifier : public Notifier<ChatState>, public std::enable_shared_from_this<ChatNotifier> {
public:
    explicit ChatNotifier(ChatServices services);

    // --- Loading and storing ---
    QCoro::Task<> loadMapChat(QString mapId);
    QCoro::Task<> loadNodeChat(QString mapId, QString nodeId);
    QCoro::Task<> persistMapMessage(QString mapId, ChatMessage message);
    QCoro::Task<> persistNodeMessage(QString mapId, ChatMessage message, QString nodeId);

    // --- Changes of the shown messages (each clears the error) ---
    void updateMessage(const QString& id, const std::function<ChatMessage(const ChatMessage&)>& transform);
    // Where the one message stands that the change after revision `shown` edited, when that change is
    // the latest and kept every message's id and place: a page that showed `shown` shows only it again.
    std::optional<qsizetype> editedAloneSince(quint64 shown) const;
    void updateMessageText(const QString& id, const QString& text, bool pending,
                           std::optional<QString> rawResponse = std::nullopt,
                           std::optional<QString> reasoning = std::nullopt);
    std::optional<ChatMessage> messageById(const QString& id) const;
    // Takes a placeholder that produced nothing away again, or puts the replaced exchange back.
    void restoreAfterTurn(const QString& replyId, const std::optional<ReplacedExchange>& previous);

    // --- The prompt ---
    QList<ChatMessage> fitHistory(const QList<ChatMessage>& history, const AiSettings& settings,
                                  const QString& systemPrompt, const QString& question);
    std::optional<qint64> contextWindowFor(const AiSettings& settings) const;
    QList<ChatMessage> buildChatMessages(const QString& question, const AiSettings& settings, const ChatTarget& target,
                                         const std::optional<QString>& groundingBlock,
                                         const QList<ChatMessage>& history);

    // --- The turn ---
    // Starts a turn when the conversation is idle and the question is not blank.
    QCoro::Task<> send(QString question, ChatTarget target);
    // True when a reply, whole or partial, was stored.
    QCoro::Task<bool> runTurn(ChatTarget target, QList<ChatMessage> history, QString question, AiSettings settings,
                              std::optional<PlacedExchange> placed = std::nullopt,
                              std::optional<ReplacedExchange> replaced = std::nullopt);
    // Stops the running turn.
    void cancel();
    std::optional<AiSettings> requireUsableAiSettings();
    std::optional<ModelClaim> beginChatModelUse(const ChatTarget& target);

    // --- Actions on the conversation ---
    QCoro::Task<std::optional<ReplacedExchange>> resend(QString messageId, ChatTarget target);
    QCoro::Task<std::optional<ReplacedExchange>> resendAt(int index, AiSettings settings, ChatTarget target);
    QCoro::Task<> undoReplace(ReplacedExchange exchange, QString mapId, std::optional<QString> nodeId);
    // Keeps a running turn's flags: that turn still ends, and only it may start the next.
    QCoro::Task<> clear(QString mapId, std::optional<QString> nodeId);
    QCoro::Task<> deleteMessage(QString messageId, std::optional<QString> nodeId);
    // An unstamped update of the stored styled copy only.
    QCoro::Task<> setContentHtml(QString messageId, std::optional<QString> html, std::optional<QString> nodeId);

    // Pins the paper index for grounding early, so the first turn finds it ready; nothing waits.
    void startEarlyGroundingPin();

    // Set when the family discards the notifier; a running turn then leaves the state alone.
    void markDisposed() { disposed_ = true; }
    bool isDisposed() const { return disposed_; }

    // The paper tools' event listener: a tool call shows its progress label on the pending reply
    // while the conversation is open; other events, and every event once it is closed, do nothing.
    void showToolProgress(const QString& replyId, const AgentEvent& event);

private:
    struct Turn;
    QCoro::Task<ToolTurn> runArticleToolTurn(Turn& turn, QList<ChatMessage> history);
    QCoro::Task<> consumeReplyStream(Turn& turn, QList<ChatMessage> messages);
    QCoro::Task<bool> streamedTurn(Turn& turn, QList<ChatMessage> history, bool without);
    QCoro::Task<bool> handleFailure(Turn& turn, std::exception_ptr error);
    QCoro::Task<> storeShown(const Turn& turn, bool question, bool reply);
    QCoro::Task<> persist(const ChatTarget& target, const ChatMessage& message);
    ChatMessage newPlaceholder(const ChatMessage& question, const AiSettings& settings) const;
    void publish(ChatStateChanges changes) { setState(state().copyWith(changes)); }
    void releaseToken(const std::shared_ptr<CancelToken>& own);
    std::shared_ptr<MapDatabase> database() const;

    ChatServices services_;
    std::optional<QString> loadedMapId_;
    std::optional<QString> loadedNodeId_;
    std::shared_ptr<CancelToken> token_;
    bool disposed_ = false;
    struct EditedAlone {
        quint64 revision;
        qsizetype index;
    };
    std::optional<EditedAlone> editedAlone_;
};

// Starts an operation nobody awaits; the conversation is held until it ends.
template <class Start>
void detachOn(std::shared_ptr<ChatNotifier> notifier, Start start) {
    detach([](std::shared_ptr<ChatNotifier> held, Start start) -> QCoro::Task<> {
        auto running = start(*held);
        co_await std::move(running);
    }(std::move(notifier), std::move(start)));
}

// One notifier per chatFamilyKey.
extern const ProviderFamily<ChatNotifier, QString> chatNotifierFamily;
// The services of the application's scope.
ChatServices chatServicesOf(ProviderScope& scope);

}  // namespace tarnwell
