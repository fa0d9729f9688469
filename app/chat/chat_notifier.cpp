/*
 * Runs one conversation with the model: it loads the stored messages, takes a question through a
 * turn, streams the reply into the shown state and stores the exchange. send and resend check the
 * flags and the settings, claim the model and enter runTurn, which tries the paper tools where
 * they are usable and otherwise goes on to streamedTurn. Failures and stops of a streamed turn end
 * in handleFailure, and finished exchanges go through storeShown. The published state is shared by
 * all of these steps, with isSending and isGrounding keeping a second turn out, while token_ is
 * what cancel reaches. Code that waits must expect messages to be deleted or the notifier to be
 * disposed meanwhile.
 */
#include "app/chat/chat_notifier.h"

#include "app/core/endpoint_reach.h"
#include "app/core/errors.h"
#include "app/core/time_limit.h"
#include "app/db/database_providers.h"
#include "app/llm/agent/tool_prompts.h"
#include "app/llm/failure_texts.h"
#include "app/runtimes/llm_client_provider.h"
#include "app/logging/logger.h"
#include "app/papers/citation_checks.h"
#include "app/papers/paper_providers.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/settings/ai_settings_provider.h"

#include <QPointer>

namespace tarnwell {

// What one turn knows; failures are handled from it.
struct ChatNotifier::Turn {
    ChatTarget target{};
    QString question{};
    AiSettings settings{};
    // Absent until the exchange is on show. handleFailure reads it without a check, so it must be
    // set before a failure is passed there.
    std::optional<PlacedExchange> placed{};
    std::optional<ReplacedExchange> replaced{};
    // Fixed at the start of runTurn, because placed is filled later for an ordinary question too
    // and then no longer tells the two apart.
    bool isResend = false;
    std::shared_ptr<CancelToken> token{};
    std::optional<GroundingResult> grounding{};
    // A failed model listing does not stop the turn. It is kept here and added to the error
    // sentence if the turn fails later.
    std::exception_ptr listingError{};
    QString reply{};
    QString reasoning{};
};

namespace {

// buildChatMessages puts a fresh system prompt in front, so older system messages must not come
// along in the history.
QList<ChatMessage> withoutSystemMessages(const QList<ChatMessage>& messages) {
    QList<ChatMessage> kept;
    for (const ChatMessage& message : messages)
        if (message.role != MessageRole::system) kept << message;
    return kept;
}

bool containsId(const QList<ChatMessage>& messages, const QString& id) {
    for (const ChatMessage& message : messages)
        if (message.id == id) return true;
    return false;
}

// Ollama lists an untagged model under its ":latest" tag.
bool modelIsListed(const QStringList& ids, const AiSettings& settings) {
    if (ids.contains(settings.model)) return true;
    // With ollama, "llama3" is found as "llama3:latest", while a name that already has a tag, such
    // as "llama3:8b", needs an exact entry.
    return settings.providerId == QLatin1String("ollama") && !settings.model.contains(u':') &&
           ids.contains(settings.model + QStringLiteral(":latest"));
}

std::optional<QList<PaperSource>> sourcesOrAbsent(const QList<PaperSource>& papers) {
    return papers.isEmpty() ? std::nullopt : std::optional(papers);
}

WireMessages toWire(const QList<ChatMessage>& messages) {
    WireMessages wired;
    for (const ChatMessage& message : messages) wired << wire(message);
    return wired;
}

}  // namespace

ChatNotifier::ChatNotifier(ChatServices services) : services_(std::move(services)) {}

std::shared_ptr<MapDatabase> ChatNotifier::database() const { return services_.database(); }

// --- Loading and storing ------------------------------------------------------------------------

QCoro::Task<> ChatNotifier::loadMapChat(QString mapId) {
    auto self = shared_from_this();
    // loadedMapId_ is set after the read has succeeded, so a second call for the same map returns
    // at once while a call after a failed read tries again.
    if (loadedMapId_ == mapId) co_return;
    auto db = database();
    auto reading = db->mapChatMessages(mapId);
    const QList<DbMapChatMessage> rows = co_await std::move(reading);
    QList<ChatMessage> messages;
    for (const DbMapChatMessage& row : rows) messages << messageFromRow(row);
    loadedMapId_ = mapId;
    publish({.messages = messages});
}

QCoro::Task<> ChatNotifier::loadNodeChat(QString mapId, QString nodeId) {
    auto self = shared_from_this();
    if (loadedNodeId_ == nodeId) co_return;
    auto db = database();
    auto reading = db->nodeChatMessages(mapId, nodeId);
    const QList<DbNodeChatMessage> rows = co_await std::move(reading);
    QList<ChatMessage> messages;
    for (const DbNodeChatMessage& row : rows) messages << messageFromRow(row);
    loadedMapId_ = mapId;
    loadedNodeId_ = nodeId;
    publish({.messages = messages});
}

QCoro::Task<> ChatNotifier::persistMapMessage(QString mapId, ChatMessage message) {
    auto db = database();
    auto writing = db->upsertMapChatMessage(mapChatRow(mapId, message));
    co_await std::move(writing);
}

QCoro::Task<> ChatNotifier::persistNodeMessage(QString mapId, ChatMessage message, QString nodeId) {
    auto db = database();
    auto writing = db->upsertNodeChatMessage(nodeChatRow(mapId, nodeId, message));
    co_await std::move(writing);
}

// Both parameters are references, so the caller must keep them alive until the task ends.
// storeShown does this by awaiting inside the scope of its copy.
QCoro::Task<> ChatNotifier::persist(const ChatTarget& target, const ChatMessage& message) {
    if (target.selectedNode) {
        auto writing = persistNodeMessage(target.mapId, message, target.selectedNode->id);
        co_await std::move(writing);
    } else {
        auto writing = persistMapMessage(target.mapId, message);
        co_await std::move(writing);
    }
}

// --- Changes of the shown messages --------------------------------------------------------------

void ChatNotifier::updateMessage(const QString& id, const std::function<ChatMessage(const ChatMessage&)>& transform) {
    // In place, and from the end where a streamed reply stands: each piece would otherwise copy and
    // compare every message of a long conversation. Ids are unique, so the first found is the one.
    std::optional<qsizetype> edited;
    editState([&](ChatState& state) {
        // An id that is no longer there leaves the messages as they are, so a streamed piece for a
        // deleted or cleared reply does not bring it back.
        for (qsizetype i = state.messages.size() - 1; i >= 0; --i) {
            if (state.messages.at(i).id != id) continue;
            ChatMessage next = transform(state.messages.at(i));
            // An edit that gives the message another id is not recorded, and editedAloneSince then
            // reports none, because an earlier record carries an older revision.
            if (next.id == id) edited = i;
            state.messages[i] = std::move(next);
            break;
        }
        // As for every other change of the messages, the error goes.
        state.error.reset();
        // Listeners ask while the change is announced, under the revision it is about to get.
        if (edited) editedAlone_ = EditedAlone{revision() + 1, *edited};
    });
}

std::optional<qsizetype> ChatNotifier::editedAloneSince(quint64 shown) const {
    // The edit must be the latest change, and the only one the page has not seen.
    if (!editedAlone_ || editedAlone_->revision != revision() || shown + 1 != revision()) return std::nullopt;
    // With the page at revision 7 and a single message edit making it 8, the index is returned. A
    // page still at 6 has missed another change as well and gets nothing, so it must compare the
    // whole list.
    return editedAlone_->index;
}

void ChatNotifier::updateMessageText(const QString& id, const QString& text, bool pending,
                                     std::optional<QString> rawResponse, std::optional<QString> reasoning) {
    updateMessage(id, [&](const ChatMessage& message) {
        return message.copyWith({.text = text, .pending = pending, .rawResponse = rawResponse, .reasoning = reasoning});
    });
}

std::optional<ChatMessage> ChatNotifier::messageById(const QString& id) const {
    for (const ChatMessage& message : state().messages)
        if (message.id == id) return message;
    return std::nullopt;
}

// Takes back what a turn put on show. The placeholder gives way to the old reply when a resend had
// one and is removed otherwise, and a resend's old question returns with its former fields.
// Without a previous exchange the new question stays. Messages deleted meanwhile are not found and
// stay away. The publish at the end also drops the error, so callers must publish theirs
// afterwards.
void ChatNotifier::restoreAfterTurn(const QString& replyId, const std::optional<ReplacedExchange>& previous) {
    QList<ChatMessage> messages = state().messages;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages[i].id != replyId) continue;
        if (previous && previous->reply && previous->reply->id == replyId)
            messages[i] = *previous->reply;
        else
            messages.removeAt(i);
        break;
    }
    if (previous)
        for (ChatMessage& message : messages)
            if (message.id == previous->question.id) {
                message = previous->question;
                break;
            }
    publish({.messages = messages});
}

void ChatNotifier::releaseToken(const std::shared_ptr<CancelToken>& own) {
    // The token is dropped only while it is still the current one, so a turn that ends late cannot
    // take away the token of a newer turn.
    if (own && token_ == own) token_.reset();
}

// --- The prompt ---------------------------------------------------------------------------------

std::optional<qint64> ChatNotifier::contextWindowFor(const AiSettings& settings) const {
    return chatContextWindow(settings, services_.contextLimits());
}

QList<ChatMessage> ChatNotifier::fitHistory(const QList<ChatMessage>& history, const AiSettings& settings,
                                            const QString& systemPrompt, const QString& question) {
    const auto window = contextWindowFor(settings);
    // When the context window is not known there is no budget to trim by, and the whole history
    // goes into the prompt.
    const QList<ChatMessage> kept =
        window ? trimHistory(history, historyBudget(*window, settings, systemPrompt, question)) : history;
    // With 12 messages of history and 9 kept, 3 are reported as omitted. It is published on a
    // change only, and the current error is passed along because a publish without it would clear
    // it.
    const int omitted = int(history.size() - kept.size());
    if (omitted != state().omittedCount) publish({.error = state().error, .omittedCount = omitted});
    return kept;
}

QList<ChatMessage> ChatNotifier::buildChatMessages(const QString& question, const AiSettings& settings,
                                                   const ChatTarget& target,
                                                   const std::optional<QString>& groundingBlock,
                                                   const QList<ChatMessage>& history) {
    // The prompt is built before the history is fitted, because its text and the question both
    // count against the budget the history gets. The resulting order is system prompt, kept
    // history, question.
    const QString prompt = buildChatSystemPrompt(
        {settings, target.map, target.selectedNode, target.nodes.value_or(QList<MapNode>()), groundingBlock});
    QList<ChatMessage> messages{systemPromptMessage(prompt)};
    messages << fitHistory(history, settings, prompt, question);
    messages << ChatMessage::user(question, std::nullopt, services_.clock.get());
    return messages;
}

// --- The turn -----------------------------------------------------------------------------------

std::optional<AiSettings> ChatNotifier::requireUsableAiSettings() {
    // The turn carries this copy to its end, so the model name, address and provider it uses stay
    // the same even if the settings are edited while it runs.
    const AiSettings settings = services_.settings();
    if (!settings.loaded) {
        publish({.error = QStringLiteral("Loading settings, please wait...")});
        return std::nullopt;
    }
    if (!settings.isUsable()) {
        publish({.error = QStringLiteral("API key not configured — open Settings to add one.")});
        return std::nullopt;
    }
    return settings;
}

std::optional<ModelClaim> ChatNotifier::beginChatModelUse(const ChatTarget& target) {
    const QString label = target.selectedNode ? target.selectedNode->text : target.map.title;
    std::optional<QString> nodeId;
    if (target.selectedNode) nodeId = target.selectedNode->id;
    // On success the caller keeps the claim in a local variable until the turn it awaits has
    // ended. On refusal the reason is shown as the conversation's error and the caller gives up
    // before anything in the messages has changed.
    ModelClaimResult result = services_.registry->tryBegin(AiActivityKind::chat, target.mapId, label, nodeId);
    if (auto* granted = std::get_if<ModelClaimGranted>(&result)) return std::move(granted->claim);
    const auto notice = chatBusyText(std::get<ModelClaimRefused>(result).holder);
    publish({.error = notice ? notice->message : QStringLiteral("The model is in use.")});
    return std::nullopt;
}

ChatMessage ChatNotifier::newPlaceholder(const ChatMessage& question, const AiSettings& settings) const {
    ChatMessage placeholder = ChatMessage::assistant({}, services_.clock.get());
    placeholder.modelName = modelNameOrUnknown(settings);
    placeholder.pending = true;
    // The reply is dated 1000 microseconds after its question, so a question at 5,000,000 gets a
    // reply at 5,001,000. Sorting by creation time then keeps the two in order, even when both are
    // made in the same instant.
    placeholder.createdAt = Timestamp::fromMicrosecondsSinceEpoch(question.createdAt.microsecondsSinceEpoch() + 1000,
                                                                  question.createdAt.isUtc());
    return placeholder;
}

QCoro::Task<> ChatNotifier::send(QString question, ChatTarget target) {
    auto self = shared_from_this();
    // Nothing below suspends before the turn has set isSending or isGrounding.
    if (state().isSending || state().isGrounding || !isNotBlank(question)) co_return;
    // Settings are checked before the claim, so a missing key is reported without taking the
    // model.
    const auto settings = requireUsableAiSettings();
    if (!settings) co_return;
    auto claim = beginChatModelUse(target);
    if (!claim) co_return;
    // Taken before the new question is on show. The question is therefore not part of the history,
    // and the prompt builders append it themselves; a history that already held it would send it
    // twice.
    const QList<ChatMessage> history = withoutSystemMessages(state().messages);
    auto turn = runTurn(std::move(target), history, std::move(question), *settings);
    co_await std::move(turn);
}

void ChatNotifier::startEarlyGroundingPin() { services_.papers.startEarlyGroundingPin(services_.settings()); }

// Only marks the token; the running turn notices and cleans up after itself. Between turns, and
// once a finished reply has released its token, there is nothing to stop and the call does
// nothing.
void ChatNotifier::cancel() {
    if (!token_ || token_->isCanceled()) return;
    logDebug(QStringLiteral("[chat] cancelled by user"));
    token_->cancel(QStringLiteral("user_cancelled"));
}

// The result is true when the turn ended with reply text, whole or partial. resendAt relies on it
// to decide whether there is something to undo.
QCoro::Task<bool> ChatNotifier::runTurn(ChatTarget target, QList<ChatMessage> history, QString question,
                                        AiSettings settings, std::optional<PlacedExchange> placed,
                                        std::optional<ReplacedExchange> replaced) {
    auto self = shared_from_this();
    // The turn lives in this coroutine's frame and is handed on by reference, so each method that
    // takes it must be awaited here before the frame ends.
    Turn turn{std::move(target), std::move(question), std::move(settings), std::move(placed), std::move(replaced)};
    turn.isResend = turn.placed.has_value();
    // A stop while papers are looked up ends the turn before anything streams.
    turn.token = std::make_shared<CancelToken>();
    token_ = turn.token;
    bool without = false;
    if (services_.papers.articleToolsUsable(turn.settings)) {
        // For the paper tools the question and an empty reply go on show at once, since progress
        // lines need a bubble to appear in. A resend has already placed its own.
        if (!turn.placed) {
            const ChatMessage asked = ChatMessage::user(turn.question, std::nullopt, services_.clock.get());
            const ChatMessage placeholder = newPlaceholder(asked, turn.settings);
            QList<ChatMessage> messages = state().messages;
            messages << asked << placeholder;
            publish({.messages = messages, .isSending = true});
            // Should the tools not serve the turn, streamedTurn sees this and updates the shown
            // exchange instead of appending a second one.
            turn.placed = PlacedExchange{asked, placeholder.id};
        }
        auto running = runArticleToolTurn(turn, history);
        const ToolTurn outcome = co_await std::move(running);
        if (outcome == ToolTurn::answered) co_return true;
        if (outcome == ToolTurn::ended) co_return false;
        // Both remaining outcomes go on to the streamed reply, but only "without" marks that reply
        // as answered without article data; notServed leaves the mark to the lookup there.
        without = outcome == ToolTurn::without;
    }
    auto streaming = streamedTurn(turn, std::move(history), without);
    co_return co_await std::move(streaming);
}

// Goes through fixed stages: look up papers, build the prompt, show or update the exchange, check
// the model's name, stream the reply, perhaps ask once more for citations, then store. Failures
// before the exchange is on show are thrown to the caller, later ones go to handleFailure.
QCoro::Task<bool> ChatNotifier::streamedTurn(Turn& turn, QList<ChatMessage> history, bool without) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    QList<ChatMessage> messages;
    try {
        publish({.isGrounding = true, .error = state().error});
        std::optional<QString> previous;
        // The history ends before the current question, so the newest user message in it is the
        // question asked before this one. It stays absent for the first question.
        for (auto it = history.crbegin(); it != history.crend(); ++it)
            if (it->role == MessageRole::user) {
                previous = it->text;
                break;
            }
        try {
            auto lookup = services_.papers.lookUpGrounding(
                groundingQueriesFor(turn.target.map, turn.target.selectedNode, turn.target.nodes),
                QuestionPair{turn.question, previous});
            // A stop ends the wait at once, to be handled once the exchange is shown; the lookup's
            // late answer is dropped.
            auto stoppable = unlessCanceled(std::move(lookup), *turn.token);
            if (auto found = co_await std::move(stoppable)) turn.grounding = std::move(*found);
        } catch (...) {
            // The flag must fall on a failed lookup too, since send, resend and undoReplace refuse
            // to run while it is set.
            if (!disposed_) publish({.isGrounding = false});
            throw;
        }
        // An absent result, as after a stop, leaves turn.grounding empty and the turn goes on to
        // show its exchange. The error is passed so that ending the lookup does not clear it.
        if (!disposed_) publish({.isGrounding = false, .error = state().error});
        std::optional<QString> block;
        if (turn.grounding) block = turn.grounding->block;
        messages = buildChatMessages(turn.question, turn.settings, turn.target, block, history);
    } catch (...) {
        // C++ allows no co_await inside a catch block, so the exception is kept here and handled
        // after it. The same holds for the second try block below.
        failure = std::current_exception();
    }
    // An exchange already shown (the paper-tool path, a resend) must not be left pending.
    if (failure && !turn.placed) std::rethrow_exception(failure);
    if (failure) {
        auto handling = handleFailure(turn, failure);
        co_return co_await std::move(handling);
    }
    // True when the lookup answered but gave no text for the prompt. A lookup that was stopped
    // gives no grounding at all and is not counted.
    const bool groundedWithoutBlock = turn.grounding && !turn.grounding->block;
    const QString transcript = promptTranscript(messages);

    // Read anew after the wait, because messages may have been deleted or cleared during the
    // lookup. A copy from before it would bring them back.
    QList<ChatMessage> shown = state().messages;
    if (!turn.placed) {
        const ChatMessage asked = ChatMessage::user(turn.question, transcript, services_.clock.get());
        ChatMessage placeholder = newPlaceholder(asked, turn.settings);
        if (turn.grounding) placeholder.sources = sourcesOrAbsent(turn.grounding->papers);
        placeholder.answeredWithoutArticleData = groundedWithoutBlock;
        shown << asked << placeholder;
        turn.placed = PlacedExchange{asked, placeholder.id};
    } else {
        // The question gains the transcript of the prompt actually sent. Both messages are looked
        // up by id, so one deleted meanwhile is skipped.
        turn.placed->question.rawPrompt = transcript;
        for (ChatMessage& message : shown) {
            if (message.id == turn.placed->question.id) message = turn.placed->question;
            if (message.id != turn.placed->replyId) continue;
            if (turn.grounding) message.sources = sourcesOrAbsent(turn.grounding->papers);
            message.answeredWithoutArticleData = without || groundedWithoutBlock;
        }
    }
    publish({.messages = shown, .isSending = true});

    // A stop that came while papers were looked up ends the turn here.
    if (turn.token && turn.token->isCanceled()) {
        // The exchange is placed by now, which handleFailure needs in order to find the reply it
        // has to remove or put back.
        auto handling = handleFailure(turn, std::make_exception_ptr(Canceled(turn.token->reason())));
        co_return co_await std::move(handling);
    }
    // The streaming part gets a token of its own. Nothing suspends between the release and the new
    // assignment, so a stop cannot fall into the gap.
    releaseToken(turn.token);
    turn.token = std::make_shared<CancelToken>();
    token_ = turn.token;

    try {
        auto listing = services_.listModels(turn.settings);
        const auto [listingError, ids] = co_await std::move(listing);
        turn.listingError = listingError;
        // The name is checked only against a list that has entries. A provider that lists nothing,
        // or whose listing failed, still gets the request.
        if (!ids.isEmpty() && !modelIsListed(ids, turn.settings)) {
            logWarn(QStringLiteral("[chat] the selected model is not among those the provider lists"),
                    {IdLogField(QStringLiteral("model"), turn.settings.model),
                     IdLogField(QStringLiteral("provider"), turn.settings.providerId),
                     IntLogField(QStringLiteral("listed"), ids.size())});
            throw UserFacingError(QStringLiteral("Model \"") + turn.settings.model +
                                  QStringLiteral("\" not found on provider. Available models: ") +
                                  formatModelList(ids) + QStringLiteral(". Update Settings -> Model and try again."));
        }

        auto first = consumeReplyStream(turn, messages);
        co_await std::move(first);

        // Stays empty when no papers were found, and then the citations in the reply are left as
        // the model wrote them.
        QSet<QString> allowed;
        if (turn.grounding) allowed = paperIdsOf(turn.grounding->papers);
        if (const auto retry = buildCitationRetry(messages, turn.reply, allowed)) {
            logDebug(QStringLiteral("[chat] the reply cited none of the given papers; asking once more"));
            // The second attempt clears turn.reply and turn.reasoning before it streams, so the
            // first answer survives only in these copies.
            const QString firstReply = turn.reply;
            const QString firstReasoning = turn.reasoning;
            try {
                auto second = consumeReplyStream(turn, *retry);
                co_await std::move(second);
            } catch (...) {
                // A stop or a disposed notifier ends the whole turn, so it passes on to the outer
                // handler instead of falling back to the first reply.
                if (turn.token->isCanceled() || disposed_) throw;
                // The first reply was whole; a failed second attempt must not cost it.
                logWarn(QStringLiteral("[chat] the citation retry failed; keeping the first reply"),
                        {TypeLogField(QStringLiteral("err"), std::current_exception())});
                turn.reply = firstReply;
                turn.reasoning = firstReasoning;
            }
        }
        if (!allowed.isEmpty()) turn.reply = stripUnreturnedCitations(turn.reply, allowed);

        std::optional<QString> reasoning;
        if (!turn.reasoning.isEmpty()) reasoning = turn.reasoning;
        // The last update ends the pending state and replaces the streamed text, which may still
        // show citations that were just stripped or a failed second attempt.
        updateMessageText(turn.placed->replyId, turn.reply, false, turn.reply, reasoning);
        releaseToken(turn.token);
        // Sending ends on screen before the write is awaited, while the claim held by send or
        // resend lasts until the write is done. storeShown reads the shown messages, so the final
        // text must be in the state by now.
        publish({.isSending = false});
        auto storing = storeShown(turn, true, true);
        co_await std::move(storing);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    auto handling = handleFailure(turn, failure);
    co_return co_await std::move(handling);
}

// Adds each piece to the turn and shows the whole text so far: the pieces "Hel" and "lo" show
// "Hel" and then "Hello". The text is kept in the turn, not in a local, so that handleFailure can
// still keep what had arrived when the stream breaks off. Clearing at the start lets the citation
// retry begin afresh.
QCoro::Task<> ChatNotifier::consumeReplyStream(Turn& turn, QList<ChatMessage> messages) {
    turn.reply.clear();
    turn.reasoning.clear();
    auto client = services_.client();
    auto stream = client->streamText(*turn.token, AiFeature::chat, toWire(messages), turn.settings);
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
        const TextAndReasoning& piece = *it;
        turn.reply += piece.text;
        turn.reasoning += piece.reasoning;
        std::optional<QString> reasoning;
        if (!turn.reasoning.isEmpty()) reasoning = turn.reasoning;
        updateMessageText(turn.placed->replyId, turn.reply, true, std::nullopt, reasoning);
    }
}

// Ends a turn in one of three ways. A stop discards the partial reply and restores the previous
// exchange, a disposed notifier publishes nothing, and a real failure shows a sentence and keeps
// any text that had arrived. The result tells whether text was kept.
QCoro::Task<bool> ChatNotifier::handleFailure(Turn& turn, std::exception_ptr error) {
    auto self = shared_from_this();
    const QString replyId = turn.placed->replyId;
    // The token is asked and not the kind of exception, since a stop can surface as whatever error
    // the interrupted call throws. Nothing is stored in this case, so a resend's old rows stay as
    // they were.
    if (turn.token && turn.token->isCanceled()) {
        logDebug(QStringLiteral("[chat] discarded a partial reply on cancel"),
                 {CharCountLogField(QStringLiteral("reply"), turn.reply)});
        releaseToken(turn.token);
        if (!disposed_) {
            restoreAfterTurn(replyId, turn.replaced);
            publish({.isSending = false});
        }
        co_return false;
    }
    if (disposed_) {
        logWarn(QStringLiteral("[chat] an abandoned turn stopped"), {TypeLogField(QStringLiteral("err"), error)});
        co_return false;
    }
    logError(QStringLiteral("[chat] turn failed"), error, {},
             {CharCountLogField(QStringLiteral("streamed"), turn.reply),
              IdLogField(QStringLiteral("provider"), turn.settings.providerId),
              IdLogField(QStringLiteral("model"), turn.settings.model)});
    QString sentence = describeAiError(error, turn.settings.baseUrl, turn.settings.providerId).text;
    if (turn.listingError)
        sentence += QStringLiteral(" (the model list at ") + withoutUserInfo(turn.settings.baseUrl) +
                    QStringLiteral(" also failed: ") +
                    describeAiError(turn.listingError, turn.settings.baseUrl, turn.settings.providerId).text +
                    u')';
    // Partial text counts as a reply, also on a resend, where it takes the old reply's place. With
    // no text the placeholder goes and a resend's old exchange comes back.
    const bool kept = !turn.reply.isEmpty();
    if (kept)
        updateMessageText(replyId, turn.reply, false, turn.reply);
    else
        restoreAfterTurn(replyId, turn.replaced);
    releaseToken(turn.token);
    // Must follow the update or the restore above, because both clear the error.
    publish({.isSending = false, .error = sentence});
    logDebug(QStringLiteral("[chat] error shown to user"), {CharCountLogField(QStringLiteral("sentence"), sentence)});
    // A failed first question is stored even without a reply. A resend that kept nothing stores
    // nothing, because its old exchange is back on show and its rows were not touched.
    auto storing = storeShown(turn, kept || !turn.isResend, kept);
    co_await std::move(storing);
    co_return kept;
}

// Writes the messages as they are shown now, not the copies in the turn. The reply is looked up
// after the question's write has ended, so a deletion during that write is still noticed.
QCoro::Task<> ChatNotifier::storeShown(const Turn& turn, bool question, bool reply) {
    // A message the user cleared or deleted meanwhile is not written back.
    if (question)
        if (const auto shown = messageById(turn.placed->question.id)) {
            auto writing = persist(turn.target, *shown);
            co_await std::move(writing);
        }
    if (reply)
        if (const auto shown = messageById(turn.placed->replyId)) {
            auto writing = persist(turn.target, *shown);
            co_await std::move(writing);
        }
}

// Lets the model answer with the paper tools and tells runTurn how it went. answered and ended
// finish the turn, while notServed and without leave the placeholder pending for streamedTurn to
// fill. An exception ends the turn without falling back to the streamed reply.
QCoro::Task<ToolTurn> ChatNotifier::runArticleToolTurn(Turn& turn, QList<ChatMessage> history) {
    auto self = shared_from_this();
    const QString systemPrompt = articleToolSystemPrompt(buildChatSystemPrompt(
        {turn.settings, turn.target.map, turn.target.selectedNode, turn.target.nodes.value_or(QList<MapNode>()),
         std::nullopt}));
    releaseToken(turn.token);
    turn.token = std::make_shared<CancelToken>();
    token_ = turn.token;
    // No system message is put in front here, unlike in buildChatMessages, because the request
    // carries the system prompt in a field of its own.
    QList<ChatMessage> messages = fitHistory(history, turn.settings, systemPrompt, turn.question);
    messages << ChatMessage::user(turn.question, std::nullopt, services_.clock.get());
    const QString replyId = turn.placed->replyId;
    // The progress callback holds the notifier weakly, so a callback kept beyond the turn neither
    // extends its life nor reaches a destroyed object.
    std::weak_ptr<ChatNotifier> weak = weak_from_this();
    PaperToolRequest request{*turn.token,
                             [weak, replyId](const AgentEvent& event) {
                                 if (const auto notifier = weak.lock()) notifier->showToolProgress(replyId, event);
                             },
                             messages, turn.settings, systemPrompt};
    std::optional<PaperToolAnswer> answer;
    std::exception_ptr failure;
    try {
        auto running = services_.papers.runArticleToolChat(std::move(request));
        answer = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (disposed_) co_return ToolTurn::ended;
        const bool stopped = turn.token->isCanceled();
        releaseToken(turn.token);
        // Comes before the publish below, since restoring clears the error that is about to be
        // shown.
        restoreAfterTurn(replyId, turn.replaced);
        if (stopped) {
            publish({.isSending = false});
        } else {
            logWarn(QStringLiteral("[chat] the article tool turn failed"),
                    {TypeLogField(QStringLiteral("err"), failure),
                     IdLogField(QStringLiteral("model"), turn.settings.model)});
            publish({.isSending = false,
                     .error = describeAiError(failure, turn.settings.baseUrl, turn.settings.providerId).text});
        }
        co_return ToolTurn::ended;
    }
    if (disposed_) co_return ToolTurn::ended;
    // The token is not released on this path or the next one, so a stop still reaches the turn
    // when streamedTurn starts its lookup with the same token.
    if (!answer) co_return ToolTurn::notServed;
    if (answer->reason) co_return ToolTurn::without;

    // Citations may name any paper the tools returned as well as those listed as sources; others
    // are stripped before the reply is shown.
    const QString reply = stripUnreturnedCitations(answer->text, answer->returnedIds + paperIdsOf(answer->papers));
    updateMessage(replyId,
                  [&](const ChatMessage& message) { return completeToolTurnReply(message, reply, answer->papers); });
    releaseToken(turn.token);
    publish({.isSending = false});
    // When the reply was deleted or the chat cleared during the turn, the question is not stored
    // either.
    if (messageById(replyId)) {
        auto storing = storeShown(turn, true, true);
        co_await std::move(storing);
    }
    co_return ToolTurn::answered;
}

void ChatNotifier::showToolProgress(const QString& replyId, const AgentEvent& event) {
    // Events can arrive after disposal, when nothing may be published any more. Of the others,
    // just the start of a tool call changes the status line.
    if (disposed_ || event.kind != AgentEventKind::toolCalled) return;
    const QString label = toolProgressLabel(event.toolName);
    updateMessage(replyId, [&](const ChatMessage& message) { return message.copyWith({.statusLine = label}); });
    publish({.isSending = true});
}

// --- Actions on the conversation ----------------------------------------------------------------

QCoro::Task<std::optional<ReplacedExchange>> ChatNotifier::resend(QString messageId, ChatTarget target) {
    auto self = shared_from_this();
    if (state().isSending || state().isGrounding) co_return std::nullopt;
    int index = -1;
    for (int i = 0; i < state().messages.size(); ++i)
        if (state().messages[i].id == messageId) {
            index = i;
            break;
        }
    // Only a question can be asked again; an unknown id or a reply ends here before settings are
    // read or the model is claimed.
    if (index < 0 || state().messages[index].role != MessageRole::user) co_return std::nullopt;
    const auto settings = requireUsableAiSettings();
    if (!settings) co_return std::nullopt;
    auto claim = beginChatModelUse(target);
    if (!claim) co_return std::nullopt;
    // Nothing suspends between the search and the copy of the messages in resendAt, so the index
    // still names the same message there. A wait added in between would break that.
    auto resending = resendAt(index, *settings, std::move(target));
    co_return co_await std::move(resending);
}

QCoro::Task<std::optional<ReplacedExchange>> ChatNotifier::resendAt(int index, AiSettings settings,
                                                                    ChatTarget target) {
    auto self = shared_from_this();
    QList<ChatMessage> messages = state().messages;
    const ChatMessage oldQuestion = messages[index];
    std::optional<ChatMessage> oldReply;
    // The old reply is the message directly after the question, and only if the assistant wrote
    // it. A question whose reply was deleted gets a new placeholder inserted instead.
    if (index + 1 < messages.size() && messages[index + 1].role == MessageRole::assistant)
        oldReply = messages[index + 1];

    ChatMessage placeholder = newPlaceholder(oldQuestion, settings);
    if (oldReply) {
        // The new reply overwrites the old one's row when stored.
        placeholder.id = oldReply->id;
        placeholder.createdAt = oldReply->createdAt;
    }
    // Built field by field so that the old prompt transcript does not carry over; streamedTurn
    // fills in the new one. The id, date and styled copy stay, so the message keeps its place and
    // look.
    ChatMessage question;
    question.id = oldQuestion.id;
    question.role = MessageRole::user;
    question.text = oldQuestion.text;
    question.createdAt = oldQuestion.createdAt;
    question.contentHtml = oldQuestion.contentHtml;

    messages[index] = question;
    if (oldReply)
        messages[index + 1] = placeholder;
    else
        messages.insert(index + 1, placeholder);
    publish({.messages = messages, .isSending = true});

    // For a question at index 4 the history is messages 0 to 3. Later messages stay on show but do
    // not go into the prompt.
    const QList<ChatMessage> history = withoutSystemMessages(state().messages.mid(0, index));
    std::optional<PlacedExchange> placed = PlacedExchange{question, placeholder.id};
    std::optional<ReplacedExchange> replaced = ReplacedExchange{oldQuestion, oldReply};
    auto turn = runTurn(std::move(target), history, question.text, std::move(settings), std::move(placed),
                        std::move(replaced));
    const bool stored = co_await std::move(turn);
    // An undo is offered only when an old reply was really replaced. If nothing was kept,
    // restoreAfterTurn has already put the old exchange back.
    if (stored && oldReply) co_return ReplacedExchange{oldQuestion, oldReply};
    co_return std::nullopt;
}

// Puts the old question and reply back over the new ones, on screen and in the table. The ids
// match because resendAt gave the new messages the ids of the old.
QCoro::Task<> ChatNotifier::undoReplace(ReplacedExchange exchange, QString mapId, std::optional<QString> nodeId) {
    auto self = shared_from_this();
    if (state().isSending || state().isGrounding) co_return;
    QList<ChatMessage> restore{exchange.question};
    if (exchange.reply) restore << *exchange.reply;
    QList<ChatMessage> messages = state().messages;
    // Holds the messages of the exchange that are still on show. One deleted since the resend is
    // neither shown again nor written back.
    QList<ChatMessage> shown;
    for (const ChatMessage& old : restore)
        if (containsId(messages, old.id)) shown << old;
    for (ChatMessage& message : messages)
        for (const ChatMessage& old : restore)
            if (message.id == old.id) message = old;
    publish({.messages = messages});
    for (const ChatMessage& message : shown) {
        if (nodeId) {
            auto writing = persistNodeMessage(mapId, message, *nodeId);
            co_await std::move(writing);
        } else {
            auto writing = persistMapMessage(mapId, message);
            co_await std::move(writing);
        }
    }
}

QCoro::Task<> ChatNotifier::clear(QString mapId, std::optional<QString> nodeId) {
    auto self = shared_from_this();
    // The rows are deleted before the screen is emptied, so if the deletion throws, the messages
    // stay visible.
    auto db = database();
    if (nodeId) {
        SqlFilter filter{QStringLiteral("map_id = ? AND node_id = ?"), {mapId, *nodeId}};
        auto deleting = db->deleteWithTombstones(TableId::nodeChatMessages, std::move(filter));
        co_await std::move(deleting);
    } else {
        SqlFilter filter{QStringLiteral("map_id = ?"), {mapId}};
        auto deleting = db->deleteWithTombstones(TableId::mapChatMessages, std::move(filter));
        co_await std::move(deleting);
    }
    ChatState empty;
    // A running turn keeps its flags, so no second turn starts before it ends.
    empty.isSending = state().isSending;
    empty.isGrounding = state().isGrounding;
    // The error and the omitted count go with the messages. A turn still running no longer finds
    // its ids, so updateMessage changes no message and storeShown writes none.
    setState(empty);
}

QCoro::Task<> ChatNotifier::deleteMessage(QString messageId, std::optional<QString> nodeId) {
    auto self = shared_from_this();
    QList<ChatMessage> messages = state().messages;
    // Here the message leaves the screen before its row is deleted, so a turn that finishes during
    // the deletion does not find it and does not store it again.
    messages.removeIf([&](const ChatMessage& message) { return message.id == messageId; });
    publish({.messages = messages});
    auto db = database();
    SqlFilter filter{QStringLiteral("id = ?"), {messageId}};
    auto deleting = db->deleteWithTombstones(nodeId ? TableId::nodeChatMessages : TableId::mapChatMessages,
                                             std::move(filter));
    co_await std::move(deleting);
}

QCoro::Task<> ChatNotifier::setContentHtml(QString messageId, std::optional<QString> html,
                                           std::optional<QString> nodeId) {
    auto self = shared_from_this();
    // An absent html removes the styled copy. The text itself is not touched, so the message can
    // still be shown from it.
    QList<ChatMessage> messages = state().messages;
    for (ChatMessage& message : messages)
        if (message.id == messageId) message.contentHtml = html;
    publish({.messages = messages});
    auto db = database();
    const SqlFilter byId{QStringLiteral("\"id\" = ?"), {messageId}};
    if (nodeId) {
        // The row carries the styled copy alone, and the filter limits the update to the one
        // message.
        NodeChatMessagesCompanion row;
        row.contentHtml = html;
        auto updating = db->nodeChatMessages().update(row, byId);
        co_await std::move(updating);
    } else {
        MapChatMessagesCompanion row;
        row.contentHtml = html;
        auto updating = db->mapChatMessages().update(row, byId);
        co_await std::move(updating);
    }
}

// --- The family ---------------------------------------------------------------------------------

ChatServices chatServicesOf(ProviderScope& scope) {
    // The notifier can outlive the scope while a turn is running. The QPointer turns null when the
    // scope is destroyed, so a late read throws an error instead of using a dangling reference.
    QPointer<ProviderScope> alive(&scope);
    const auto inScope = [alive]() -> ProviderScope& {
        if (!alive) throw Error(QStringLiteral("the application scope is gone"));
        return *alive;
    };
    ChatServices services;
    services.database = [inScope] { return inScope().read(mapDatabaseProvider); };
    // Read through the scope at each call, so a turn starts from the settings current at that
    // moment and not from those at creation.
    services.settings = [inScope] { return inScope().read(aiSettingsProvider)->state(); };
    services.client = [inScope] { return inScope().read(llmClientProvider); };
    services.registry = scope.read(modelActivityRegistryProvider);
    services.papers = paperServicesOf(scope);
    // Read at the first prompt: creating the limits starts a read of the stored settings.
    services.contextLimits = [inScope]() -> const ContextLimitStore* {
        return &inScope().read(contextLimitsProvider)->store();
    };
    return services;
}

// The key only separates the conversations and is not given to the notifier, which learns its map
// and node from the load calls and the chat target.
const ProviderFamily<ChatNotifier, QString> chatNotifierFamily(
    QStringLiteral("chatNotifierFamily"), [](ProviderRef& ref, const QString&) {
        auto notifier = std::make_shared<ChatNotifier>(chatServicesOf(ref.scope()));
        // The dispose callback holds the notifier weakly so that it does not keep it alive. A
        // running turn does, through self, and the disposed_ checks after its waits are there for
        // that case.
        std::weak_ptr<ChatNotifier> weak = notifier;
        ref.onDispose([weak] {
            if (const auto held = weak.lock()) held->markDisposed();
        });
        return notifier;
    });

}  // namespace tarnwell
