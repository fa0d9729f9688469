// One question to a stored reply, against fake model servers and a real encrypted database.

#include "app/core/errors.h"
#include "app/db/db_errors.h"
#include "app/logging/logger.h"
#include "tests/chat/chat_fixture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::ChatFixture;
using test::chatSettings;
using test::ManualGate;
using test::ollamaReply;
using test::openAiReply;
using test::runTask;
using test::ScriptedModel;
using test::spinUntil;

// What one change signal showed, copied out because the notifier's state moves on. The two reply
// fields keep their empty defaults unless the last message is the assistant's.
struct Snapshot {
    bool sending;
    bool grounding;
    std::optional<QString> error;
    int messages;
    QString replyText;
    bool replyPending;
};

// Every state a notifier publishes.
class StateLog {
public:
    // The slot holds `this`, but the connection ends with the notifier and not with the log, so
    // nothing may be published after the log is destroyed. `n` is a raw pointer because a
    // shared_ptr kept in the notifier's own connection would keep the notifier alive for good.
    explicit StateLog(const std::shared_ptr<ChatNotifier>& notifier) {
        QObject::connect(notifier.get(), &NotifierBase::changed, notifier.get(), [this, n = notifier.get()] {
            const ChatState& s = n->state();
            Snapshot snap{s.isSending, s.isGrounding, s.error, int(s.messages.size()), {}, false};
            // The list may be empty, or end with the user's question, in the states before the
            // reply is placed and after it is taken away.
            if (!s.messages.isEmpty() && s.messages.last().role == MessageRole::assistant) {
                snap.replyText = s.messages.last().text;
                snap.replyPending = s.messages.last().pending;
            }
            snapshots << snap;
        });
    }
    QList<Snapshot> snapshots;
};

// `name` becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
// underscores. `path` and `type` set up the fake server, and `ollama` picks the function that
// writes the reply in that server's format.
struct DialectCase {
    const char* name;
    const char* provider;
    const char* path;
    const char* type;
    bool ollama;
};

class ChatTurnDialects : public ChatFixture, public ::testing::WithParamInterface<DialectCase> {};

// The state table: grounding, the placed exchange, growing pieces, the finished and stored reply.
TEST_P(ChatTurnDialects, ReasoningThenTextInOddChunksIsStreamedAndStored) {
    const DialectCase& c = GetParam();
    const auto reply = c.ollama ? ollamaReply("Let me think.", {"Lenses ", "bend ", "light."})
                                : openAiReply("Let me think.", {"Lenses ", "bend ", "light."});
    // The list has to contain "qwen-test", the model this turn asks for. Without it the turn would
    // end before streaming, as in ModelNotListedFailsWithTheListAndStoresTheQuestion.
    ScriptedModel server(c.path, c.type, {reply}, ScriptedModel::ModelList{{"other", "qwen-test"}});
    auto notifier = makeNotifier(chatSettings(c.provider, server.baseUrl()));
    // The log must be connected before send(), or the first snapshots, which show the grounding
    // phase, would be missed.
    StateLog log(notifier);

    runTask(notifier->send(QStringLiteral("How do lenses work?"), mapTarget()));

    const ChatState& state = notifier->state();
    ASSERT_EQ(state.messages.size(), 2);
    EXPECT_FALSE(state.isSending);
    EXPECT_FALSE(state.isGrounding);
    EXPECT_FALSE(state.error);
    const ChatMessage& answer = state.messages[1];
    EXPECT_EQ(answer.text, QStringLiteral("Lenses bend light."));
    EXPECT_EQ(answer.rawResponse, QStringLiteral("Lenses bend light."));
    EXPECT_EQ(answer.reasoning, QStringLiteral("Let me think."));
    EXPECT_FALSE(answer.pending);
    EXPECT_FALSE(answer.answeredWithoutArticleData);  // paper data off: no grounding result
    // The reply is dated exactly 1000 microseconds after the question, however long the streaming
    // took, so ordering by time puts the question first.
    EXPECT_EQ(answer.createdAt.microsecondsSinceEpoch() - state.messages[0].createdAt.microsecondsSinceEpoch(), 1000);
    // The raw prompt is the whole conversation as text, each message under a "### role" heading,
    // with the system message first and the new question last.
    EXPECT_TRUE(state.messages[0].rawPrompt->startsWith(QStringLiteral("### system\nYou are an expert assistant")));
    EXPECT_TRUE(state.messages[0].rawPrompt->endsWith(QStringLiteral("### user\nHow do lenses work?")));

    // Snapshots 0 and 1 are read by index below, so a shorter log has to stop the test here.
    ASSERT_GE(log.snapshots.size(), 4);
    // Grounding is published first and on its own: isSending is still false while the lookup phase
    // runs, and the next state already ends that phase.
    EXPECT_TRUE(log.snapshots[0].grounding);
    EXPECT_FALSE(log.snapshots[0].sending);
    EXPECT_FALSE(log.snapshots[1].grounding);
    // The question and the empty reply are added in one step, so the first state with two messages
    // must already be sending and hold a pending reply without text.
    const auto placed = std::find_if(log.snapshots.begin(), log.snapshots.end(),
                                     [](const Snapshot& s) { return s.messages == 2; });
    ASSERT_NE(placed, log.snapshots.end());
    EXPECT_TRUE(placed->sending);
    EXPECT_TRUE(placed->replyPending);
    EXPECT_TRUE(placed->replyText.isEmpty());
    QStringList grown;
    // Keeps the distinct texts of the pending reply in order, for example "Lenses ", "Lenses bend
    // ", "Lenses bend light.". Repeats are dropped because a state can be published again for a
    // change that leaves the text alone. The finished reply is left out, so the full text must
    // have been shown while still pending.
    for (const Snapshot& s : log.snapshots)
        if (s.replyPending && !s.replyText.isEmpty() && (grown.isEmpty() || grown.last() != s.replyText))
            grown << s.replyText;
    EXPECT_EQ(grown.last(), QStringLiteral("Lenses bend light."));
    EXPECT_GE(grown.size(), 2);  // no batching: every piece shows

    EXPECT_EQ(storedRows(), (QStringList{QStringLiteral("user|How do lenses work?|<null>|<null>"),
                                         QStringLiteral("assistant|Lenses bend light.|qwen-test|Lenses bend light.")}));
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);  // the claim is released
}

// The last argument names the runs after the case, giving
// Servers/ChatTurnDialects.ReasoningThenTextInOddChunksIsStreamedAndStored/openai_compatible and
// the same with /ollama.
INSTANTIATE_TEST_SUITE_P(Servers, ChatTurnDialects,
                         ::testing::Values(DialectCase{"openai_compatible", "lmstudio", "/v1/chat/completions",
                                                       "text/event-stream", false},
                                           DialectCase{"ollama", "ollama", "/api/chat", "application/x-ndjson", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class ChatTurnTest : public ChatFixture {};

// The model is checked against the provider's list before any chat request. The message names the
// first six of the seven models and puts "..." in place of "a7"; the fourth dot ends the sentence.
// The log line gives the full count, 7.
TEST_F(ChatTurnTest, ModelNotListedFailsWithTheListAndStoresTheQuestion) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"never"})},
                         ScriptedModel::ModelList{{"a1", "a2", "a3", "a4", "a5", "a6", "a7"}});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));

    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));

    EXPECT_EQ(notifier->state().error,
              QStringLiteral("Model \"qwen-test\" not found on provider. Available models: a1, a2, a3, a4, a5, a6, "
                             ".... Update Settings -> Model and try again."));
    // The error above quotes the model list, so the list was fetched; served() counts chat replies
    // and leaves that request out.
    EXPECT_EQ(server.served(), 0u);
    // Only the question is left in view, with no reply placeholder beside it, and it is stored
    // although the turn failed.
    ASSERT_EQ(notifier->state().messages.size(), 1);
    EXPECT_EQ(storedRows(), QStringList{QStringLiteral("user|Q|<null>|<null>")});
    EXPECT_TRUE(logged(QStringLiteral(
        "[chat] the selected model is not among those the provider lists model=qwen-test provider=lmstudio listed=7")));
}

// Settings say "llama3" and the server lists "llama3:latest". For Ollama a name without a tag
// means the "latest" one, so an exact comparison would wrongly refuse the model.
TEST_F(ChatTurnTest, OllamaListsAnUntaggedModelAsLatest) {
    ScriptedModel server("/api/chat", "application/x-ndjson", {ollamaReply("", {"Hi"})},
                         ScriptedModel::ModelList{{"llama3:latest"}});
    auto notifier = makeNotifier(chatSettings("ollama", server.baseUrl(), "llama3"));
    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));
    EXPECT_FALSE(notifier->state().error);
    EXPECT_EQ(notifier->state().messages.last().text, QStringLiteral("Hi"));
}

// The server answers on another path and has no model list, so both the listing and the chat
// request fail. A failed listing does not end the turn by itself: other tests give no list either
// and still get their reply. Only when the stream fails too is the listing's failure added to the
// error, in brackets at the end.
TEST_F(ChatTurnTest, ListingAndStreamFailingNamesBothWithoutUserInfo) {
    ScriptedModel server("/elsewhere", "text/event-stream", {openAiReply("", {"x"})});
    QString base = server.baseUrl();
    // Puts a user name and password into the address. The error must show the address as
    // server.baseUrl() gives it, without them.
    base.replace(QStringLiteral("http://"), QStringLiteral("http://user:secret@"));
    auto notifier = makeNotifier(chatSettings("lmstudio", base));

    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));

    // A missing error becomes an empty string, so the checks below fail with a message instead of
    // an exception.
    const QString error = notifier->state().error.value_or(QString());
    EXPECT_TRUE(error.contains(QStringLiteral(" (the model list at ") + server.baseUrl() + QStringLiteral(" also failed: ")))
        << error.toStdString();
    EXPECT_TRUE(error.endsWith(u')'));
    EXPECT_FALSE(error.contains(QStringLiteral("secret")));
    EXPECT_EQ(notifier->state().messages.size(), 1);  // the placeholder is gone, the question stays
    EXPECT_EQ(storedRows(), QStringList{QStringLiteral("user|Q|<null>|<null>")});
    EXPECT_TRUE(logged(QStringLiteral("[chat] turn failed streamed=0c provider=lmstudio model=qwen-test")));
}

// A stop by the user takes back the turn's reply whatever has arrived: the partial text leaves the
// view, and neither the question nor the reply is stored. Compare
// DropAfterTextKeepsAndStoresThePartialReply, where the connection breaks and both are kept.
TEST_F(ChatTurnTest, StopAfterTextStoresNothing) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {openAiReply("", {"Partial ", "text"}, false, /*held=*/true)});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));
    auto running = notifier->send(QStringLiteral("Q"), mapTarget());
    // The size is tested first because messages[1] does not exist until the placeholder is added.
    // Waiting for both pieces makes the length in the log exact: "Partial text" is 12 characters,
    // hence reply=12c.
    ASSERT_TRUE(spinUntil([&] { return notifier->state().messages.size() == 2 &&
                                       notifier->state().messages[1].text == QStringLiteral("Partial text"); }));

    notifier->cancel();
    runTask(std::move(running));

    EXPECT_FALSE(notifier->state().isSending);
    EXPECT_FALSE(notifier->state().error);
    ASSERT_EQ(notifier->state().messages.size(), 1);
    EXPECT_EQ(notifier->state().messages[0].text, QStringLiteral("Q"));
    EXPECT_TRUE(storedRows().isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("[chat] cancelled by user")));
    EXPECT_TRUE(logged(QStringLiteral("[chat] discarded a partial reply on cancel reply=12c")));
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
}

// When the connection breaks after some text, the turn reports an error and still treats the text
// as the reply: it is no longer pending and is stored together with the question.
TEST_F(ChatTurnTest, DropAfterTextKeepsAndStoresThePartialReply) {
    ScriptedModel server("/api/chat", "application/x-ndjson", {ollamaReply("hm", {"Half ", "a reply"}, /*dropped=*/true)});
    auto notifier = makeNotifier(chatSettings("ollama", server.baseUrl()));

    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));

    EXPECT_FALSE(notifier->state().isSending);
    EXPECT_TRUE(notifier->state().error);
    EXPECT_EQ(storedRows(), (QStringList{QStringLiteral("user|Q|<null>|<null>"),
                                         QStringLiteral("assistant|Half a reply|qwen-test|Half a reply")}));
    EXPECT_FALSE(notifier->state().messages.last().pending);
}

// Without the block the result still lists its paper, which separates "found, but nothing to put
// in the prompt" from "no result at all".
GroundingResult lensPapers(bool withBlock = true) {
    GroundingResult result;
    if (withBlock) result.block = QStringLiteral("Related papers:\n- Lens theory (arXiv:2401.01234)");
    result.papers = {paperSourceForId(QStringLiteral("2401.01234"), QStringLiteral("Lens theory"))};
    return result;
}

// The lookup ignores its query and gives the same result each time. The gate is held as a bare
// pointer, so it must outlive every turn that uses these services.
PaperServices groundedWith(std::optional<GroundingResult> result, ManualGate* gate = nullptr) {
    PaperServices papers;
    papers.lookUpGrounding = [result, gate](QList<GroundingQuery>, std::optional<QuestionPair>) {
        return test::answerGrounding(gate, result);
    };
    return papers;
}

// The first reply cites none of the given papers, so the model is asked once more and the second
// reply takes its place. That one cites 2401.01234, which was given, and 9999.99999, which was
// not. The second id goes together with its "; ", leaving "(arXiv:2401.01234)".
TEST_F(ChatTurnTest, CitationRetryReplacesTheReplyAndStripsUngivenPapers) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {openAiReply("", {"A study shows it."}),
                          openAiReply("", {"Lens theory found it (arXiv:2401.01234; arXiv:9999.99999)."})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), groundedWith(lensPapers()));

    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));

    const ChatMessage& answer = notifier->state().messages.last();
    EXPECT_EQ(answer.text, QStringLiteral("Lens theory found it (arXiv:2401.01234)."));
    EXPECT_EQ(answer.sources, lensPapers().papers);
    const auto bodies = server.bodies();
    // One request for the first reply and one for the retry; the bodies are indexed below.
    ASSERT_EQ(bodies.size(), 2u);
    // The retry sends the conversation again with the first reply as the last message but one, so
    // the model sees what it is asked to correct in the message after it.
    const auto& retried = bodies[1]["messages"];
    EXPECT_EQ(retried[retried.size() - 2]["content"], "A study shows it.");
    EXPECT_TRUE(logged(QStringLiteral("[chat] the reply cited none of the given papers; asking once more")));
    // The stored content gets a "Sources:" list after the text. The message in view keeps its
    // papers in `sources` instead, and the row's last field has the text without the list.
    EXPECT_EQ(storedRows().last(),
              QStringLiteral("assistant|Lens theory found it (arXiv:2401.01234).\n\nSources:\n- Lens theory "
                             "(arXiv:2401.01234)|qwen-test|Lens theory found it (arXiv:2401.01234)."));
    // The system prompt carried the papers block.
    EXPECT_TRUE(QString::fromStdString(bodies[0]["messages"][0]["content"].get<std::string>())
                    .contains(QStringLiteral("Related papers:\n- Lens theory (arXiv:2401.01234)\n\nWrite every")));
}

// The only id in the first reply was not given, so it counts as citing nothing and triggers the
// retry, which breaks off after "Second". The first reply is kept, but only after the citation
// check: "(arXiv:9999.99999)" is removed with one of its spaces. No error is shown, because the
// user still gets an answer.
TEST_F(ChatTurnTest, FailedCitationRetryKeepsTheCheckedFirstReply) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {openAiReply("", {"A study (arXiv:9999.99999) shows it."}),
                          openAiReply("", {"Second"}, /*dropped=*/true)});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), groundedWith(lensPapers()));

    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));

    EXPECT_FALSE(notifier->state().error);
    EXPECT_EQ(notifier->state().messages.last().text, QStringLiteral("A study shows it."));
    EXPECT_TRUE(logged(QStringLiteral("[chat] the citation retry failed; keeping the first reply")));
    ASSERT_EQ(storedRows().size(), 2);
    EXPECT_TRUE(storedRows().last().startsWith(QStringLiteral("assistant|A study shows it.\n\nSources:")));
}

// A lookup that returns a result without a block sets the flag. With no lookup at all the flag
// stays false, as the dialect test checks.
TEST_F(ChatTurnTest, GroundingWithoutBlockMarksTheReply) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"Plain."})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), groundedWith(lensPapers(false)));
    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));
    EXPECT_TRUE(notifier->state().messages.last().answeredWithoutArticleData);
}

// Each refusal must come before the question is added to the list, so no message is left behind. A
// blank question is dropped silently, while the other cases explain themselves through the error.
TEST_F(ChatTurnTest, RefusedBeforeAnythingIsAppended) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"x"})});
    AiSettings unloaded = chatSettings("lmstudio", server.baseUrl());
    unloaded.loaded = false;
    AiSettings unusable = chatSettings("lmstudio", server.baseUrl());
    unusable.model.clear();
    struct Case {
        AiSettings settings;
        QString question;
        std::optional<QString> error;
    } cases[] = {
        {unloaded, QStringLiteral("Q"), QStringLiteral("Loading settings, please wait...")},
        {unusable, QStringLiteral("Q"), QStringLiteral("API key not configured — open Settings to add one.")},
        {chatSettings("lmstudio", server.baseUrl()), QStringLiteral(" \n "), std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case gets a new notifier, so an error from the case before cannot be mistaken for
        // its own.
        auto notifier = makeNotifier(c.settings);
        runTask(notifier->send(c.question, mapTarget()));
        EXPECT_EQ(notifier->state().error, c.error);
        EXPECT_TRUE(notifier->state().messages.isEmpty());
    }
    // A running analysis holds the model.
    auto analysis = registry_->tryBegin(AiActivityKind::analysis, QStringLiteral("m1"), QStringLiteral("Proj"));
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));
    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));
    // The name given to tryBegin() appears in the message, so the user can tell which project
    // holds the model.
    EXPECT_EQ(notifier->state().error, QStringLiteral("Analysis of Proj is using the model. Stop it to chat."));
    EXPECT_TRUE(notifier->state().messages.isEmpty());
    // One server stands behind all four sends, so a zero here covers every refusal above.
    EXPECT_EQ(server.served(), 0u);
}

// Two chats may run together, unlike a chat and an analysis. Each has its own server, provider and
// target, and their rows go to separate tables.
TEST_F(ChatTurnTest, TwoConversationsAnswerAtTheSameTime) {
    // The server is held by pointer so that the test can destroy it in mid-reply, which is what
    // ends the held stream. The vector is spelled out because make_unique cannot deduce its type
    // from a bare brace list.
    auto mapServer = std::make_unique<ScriptedModel>("/v1/chat/completions", "text/event-stream",
                                                     std::vector{openAiReply("", {"Map ", "reply"}, false, true)});
    ScriptedModel nodeServer("/api/chat", "application/x-ndjson", {ollamaReply("", {"Node reply"})});
    auto mapChat = makeNotifier(chatSettings("lmstudio", mapServer->baseUrl()));
    auto nodeChat = makeNotifier(chatSettings("ollama", nodeServer.baseUrl()));

    auto first = mapChat->send(QStringLiteral("About the map"), mapTarget());
    ASSERT_TRUE(spinUntil([&] { return mapChat->state().messages.size() == 2 &&
                                       mapChat->state().messages[1].text == QStringLiteral("Map reply"); }));
    // Runs to its end while the first turn is still open; if the chats waited for each other, this
    // call would not return until the held reply ended.
    runTask(nodeChat->send(QStringLiteral("About the node"), nodeTarget()));  // while the map chat streams
    EXPECT_TRUE(mapChat->state().isSending);
    mapServer.reset();  // the map reply ends
    runTask(std::move(first));
    EXPECT_EQ(storedRows(), (QStringList{QStringLiteral("user|About the map|<null>|<null>"),
                                         QStringLiteral("assistant|Map reply|qwen-test|Map reply")}));

    EXPECT_FALSE(nodeChat->state().error);
    EXPECT_EQ(storedRows(QStringLiteral("node_chat_messages")),
              (QStringList{QStringLiteral("user|About the node|<null>|<null>"),
                           QStringLiteral("assistant|Node reply|qwen-test|Node reply")}));
    // DISTINCT reduces the question and the reply to one row only if both were stored under the
    // same map and node.
    const auto nodeRows = rows(QStringLiteral("SELECT DISTINCT map_id, node_id FROM node_chat_messages"));
    ASSERT_EQ(nodeRows.size(), 1);
    EXPECT_EQ(std::get<QString>(nodeRows[0].value(QStringLiteral("node_id"))), QStringLiteral("c03"));
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
}

// The text is plain ASCII, so its byte count, the length of the QString and the database's
// character count are all the same number and can be compared directly.
TEST_F(ChatTurnTest, MultiMegabyteReplyIsStoredWhole) {
    const std::string big(3 * 1024 * 1024, 'w');
    std::vector<std::string> pieces;
    // 3 MiB in steps of 64 KiB makes 48 pieces, each sent as its own event.
    for (size_t at = 0; at < big.size(); at += 64 * 1024) pieces.push_back(big.substr(at, 64 * 1024));
    ScriptedModel::Reply reply;
    for (const auto& piece : pieces) reply.chunks.push_back(test::sse({{"choices", {{{"delta", {{"content", piece}}}}}}}));
    // The marker that ends an OpenAI-style stream; it carries no text, so the length is not
    // affected.
    reply.chunks.push_back("data: [DONE]\n\n");
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {reply});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));

    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));

    EXPECT_EQ(notifier->state().messages.last().text.size(), qsizetype(big.size()));
    // Measures the stored text inside the database, which would show a cut made while writing even
    // when the reply in view is whole.
    EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral("SELECT length(content) FROM map_chat_messages WHERE role = "
                                                     "'assistant'"))),
              qint64(big.size()));
}

// clear() empties the conversation but must not reset the flags of a turn that is still running.
// If isSending were cleared too, a second turn could start beside the first and cancel() could
// lose its hold on the first. When the first turn ends, it must not bring its cleared messages
// back into the view or the table.
TEST_F(ChatTurnTest, ClearMidTurnKeepsTheTurnsFlagsAndStoresNothingCleared) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {openAiReply("", {"Streaming"}, false, /*held=*/true), openAiReply("", {"Second"})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));
    auto running = notifier->send(QStringLiteral("First"), mapTarget());
    ASSERT_TRUE(spinUntil([&] { return !notifier->state().messages.isEmpty() &&
                                       notifier->state().messages.last().text == QStringLiteral("Streaming"); }));

    runTask(notifier->clear(QStringLiteral("m1"), std::nullopt));
    EXPECT_TRUE(notifier->state().messages.isEmpty());
    EXPECT_TRUE(notifier->state().isSending);
    runTask(notifier->send(QStringLiteral("Second"), mapTarget()));  // refused: the first turn still runs
    // The server has a second reply ready, so a send that was not refused would raise this to 2.
    EXPECT_EQ(server.served(), 1u);

    notifier->cancel();  // still reaches the first turn
    runTask(std::move(running));
    EXPECT_FALSE(notifier->state().isSending);
    EXPECT_TRUE(storedRows().isEmpty());
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
}

// Storing fails because the database is closed, and here the exception does leave send(). The turn
// must clean up first all the same: the flag is down, the reply is no longer pending and the claim
// on the model is released.
TEST_F(ChatTurnTest, DatabaseClosedMidTurnEndsCleanly) {
    auto server = std::make_unique<ScriptedModel>("/v1/chat/completions", "text/event-stream",
                                                  std::vector{openAiReply("", {"Almost"}, false, /*held=*/true)});
    auto notifier = makeNotifier(chatSettings("lmstudio", server->baseUrl()));
    auto running = notifier->send(QStringLiteral("Q"), mapTarget());
    ASSERT_TRUE(spinUntil([&] { return notifier->state().messages.size() == 2 &&
                                       notifier->state().messages[1].text == QStringLiteral("Almost"); }));
    // Closing comes before the server goes away, so the reply cannot finish while the database is
    // still open and be stored after all.
    database_->close();  // the app locks
    server.reset();       // the reply ends

    EXPECT_THROW(runTask(std::move(running)), DatabaseClosedException);  // storing failed twice
    EXPECT_FALSE(notifier->state().isSending);
    EXPECT_FALSE(notifier->state().messages.last().pending);
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
}

// The same closed database as in the test above, but the notifier is disposed of first. Nobody is
// left to receive the failure, so it goes to the log instead of being thrown, and the state's
// error stays unset. Disposal alone does not stop the turn, which still has to release its claim.
TEST_F(ChatTurnTest, AbandonedTurnRunsOnAndOnlyLogsItsFailure) {
    auto server = std::make_unique<ScriptedModel>("/v1/chat/completions", "text/event-stream",
                                                  std::vector{openAiReply("", {"Late"}, false, /*held=*/true)});
    auto notifier = makeNotifier(chatSettings("lmstudio", server->baseUrl()));
    auto running = notifier->send(QStringLiteral("Q"), mapTarget());
    ASSERT_TRUE(spinUntil([&] { return notifier->state().messages.size() == 2 &&
                                       notifier->state().messages[1].text == QStringLiteral("Late"); }));
    notifier->markDisposed();  // the page went away
    database_->close();
    server.reset();

    runTask(std::move(running));  // nothing escapes
    EXPECT_TRUE(logged(QStringLiteral("[chat] an abandoned turn stopped err=")));
    EXPECT_FALSE(notifier->state().error);
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
}

// The scope keeps one notifier for each key, and a map's own chat and a node's chat in that map
// have different keys. Invalidating one key marks its notifier as disposed and leaves the other
// alone; the next read of that key creates a new one.
TEST(ChatFamily, OneNotifierPerKeyAndInvalidationMarksItDisposed) {
    ProviderScope scope;
    const auto mapChat = scope.read(chatNotifierFamily(chatFamilyKey(QStringLiteral("m1"))));
    const auto nodeChat = scope.read(chatNotifierFamily(chatFamilyKey(QStringLiteral("m1"), QStringLiteral("n1"))));
    EXPECT_EQ(scope.read(chatNotifierFamily(chatFamilyKey(QStringLiteral("m1")))), mapChat);
    EXPECT_NE(mapChat, nodeChat);

    scope.invalidate(chatNotifierFamily(chatFamilyKey(QStringLiteral("m1"))));
    EXPECT_TRUE(mapChat->isDisposed());
    EXPECT_FALSE(nodeChat->isDisposed());
    EXPECT_NE(scope.read(chatNotifierFamily(chatFamilyKey(QStringLiteral("m1")))), mapChat);
}

// --- The paper-tool path ----------------------------------------------------------------------

enum class RunnerEnd { answer, reason, none, fail, waitForStop };

// The test fills in `end` and `answer`, and the run writes `calls` and `requests` back. It is
// passed by pointer, so it must outlive the turn.
struct RunnerScript {
    RunnerEnd end = RunnerEnd::answer;
    PaperToolAnswer answer;
    int calls = 0;
    QList<PaperToolRequest> requests;
};

// Stands in for the tool run. The request is taken by value so that it lives in the coroutine's
// frame across the wait below. The call is counted and one tool call reported before any ending is
// chosen, so `calls == 1` tells a test that the turn has reached the tools.
QCoro::Task<std::optional<PaperToolAnswer>> scriptedRun(RunnerScript* script, PaperToolRequest request) {
    ++script->calls;
    script->requests << request;
    request.onEvent(AgentEvent{AgentEventKind::toolCalled, QStringLiteral("arxiv_search_papers")});
    switch (script->end) {
        case RunnerEnd::answer: co_return PaperToolAnswer(script->answer);
        // An answer that carries only a reason is a refusal. It differs from `none`, which gives
        // no answer object: after a refusal the streamed reply is marked as answered without
        // article data, and after `none` it is not.
        case RunnerEnd::reason: {
            PaperToolAnswer refused;
            refused.reason = QStringLiteral("model");
            co_return refused;
        }
        case RunnerEnd::none: co_return std::nullopt;
        case RunnerEnd::fail: throw Error(QStringLiteral("the tool server broke"));
        case RunnerEnd::waitForStop:
            // The token is checked first because a signal sent before the wait starts would be
            // missed, and the run would then never end.
            if (!request.cancel.isCanceled()) co_await qCoro(request.cancel.signal(), &CancelSignal::canceled);
            throw Canceled(request.cancel.reason());
    }
    // Every case above returns or throws, so this is reached only with a value outside the
    // enumeration.
    co_return std::nullopt;
}

// Claims that the tools are usable whatever the settings say, and sets no lookup, so a test that
// needs one has to add it. The lambda only calls the coroutine and is not one itself: its capture
// is copied into the call as a parameter and need not outlive the lambda.
PaperServices paperTools(RunnerScript* script) {
    PaperServices papers;
    papers.articleToolsUsable = [](const AiSettings&) { return true; };
    papers.runArticleToolChat = [script](PaperToolRequest request) { return scriptedRun(script, std::move(request)); };
    return papers;
}

// A citation survives if its id is among the answer's papers or its returned ids. 2401.01234 is in
// the first and 2402.00002 in the second, but 7777.77777 is in neither. Removing it with one space
// leaves "and and", since the words around it are not touched. The sources come from `papers`
// alone, so 2402.00002 is cited but not listed.
TEST_F(ChatTurnTest, PaperToolAnswerLosesUnreturnedCitationsAndIsStored) {
    RunnerScript script;
    script.answer.text = QStringLiteral("Lenses (arXiv:2401.01234) and (arXiv:7777.77777) and (arXiv:2402.00002).");
    script.answer.papers = {paperSourceForId(QStringLiteral("2401.01234"), QStringLiteral("Lens theory"))};
    script.answer.returnedIds = {QStringLiteral("2402.00002")};
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"unused"})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), paperTools(&script));
    StateLog log(notifier);

    runTask(notifier->send(QStringLiteral("Papers on lenses?"), mapTarget()));

    EXPECT_EQ(server.served(), 0u);
    const ChatMessage& answer = notifier->state().messages.last();
    EXPECT_EQ(answer.text, QStringLiteral("Lenses (arXiv:2401.01234) and and (arXiv:2402.00002)."));
    EXPECT_EQ(answer.sources, script.answer.papers);
    // Made from the event that scriptedRun() sends: "arxiv_search_papers" is shown as "arXiv:
    // search papers". The line stays on the message after the turn ends.
    EXPECT_EQ(answer.statusLine, QStringLiteral("Reading arXiv: search papers…"));
    EXPECT_FALSE(notifier->state().isSending);
    ASSERT_EQ(storedRows().size(), 2);
    EXPECT_EQ(storedRows()[0], QStringLiteral("user|Papers on lenses?|<null>|<null>"));
    // The run got the paper-tool prompt and the question without a system message.
    ASSERT_EQ(script.requests.size(), 1);
    EXPECT_TRUE(script.requests[0].systemPrompt.startsWith(QStringLiteral("You can call tools")));
    EXPECT_EQ(script.requests[0].messages.last().text, QStringLiteral("Papers on lenses?"));
    EXPECT_TRUE(log.snapshots.first().sending);  // sending from the start, with an empty placeholder
    EXPECT_EQ(log.snapshots.first().messages, 2);
}

// Calls showToolProgress() directly while the run is parked in waitForStop, so each event can be
// checked alone without the turn moving on.
TEST_F(ChatTurnTest, ToolProgressShowsToolCallsOnlyWhileTheChatIsOpen) {
    RunnerScript script;
    script.end = RunnerEnd::waitForStop;
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"x"})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), paperTools(&script));
    auto running = notifier->send(QStringLiteral("Q"), mapTarget());
    ASSERT_TRUE(spinUntil([&] { return script.calls == 1; }));
    const QString replyId = notifier->state().messages.last().id;
    // Looks the message up by id on each call, so it reads the current state and not an earlier
    // copy.
    const auto statusLine = [&] { return notifier->messageById(replyId)->statusLine; };
    // Connected only now, so the log holds just the states caused by the calls below.
    StateLog log(notifier);

    notifier->showToolProgress(replyId, AgentEvent{AgentEventKind::toolCalled, QStringLiteral("arxiv_get_papers")});
    EXPECT_EQ(statusLine(), QStringLiteral("Reading arXiv: get papers…"));
    ASSERT_FALSE(log.snapshots.isEmpty());
    EXPECT_TRUE(log.snapshots.last().sending);
    const qsizetype published = log.snapshots.size();

    // None of the other five kinds may change the line or publish a state, even though each of
    // them carries a tool name here.
    for (const AgentEventKind other : {AgentEventKind::turnStarted, AgentEventKind::textStreamed,
                                       AgentEventKind::toolSucceeded, AgentEventKind::toolFailed,
                                       AgentEventKind::runEnded})
        notifier->showToolProgress(replyId, AgentEvent{other, QStringLiteral("arxiv_search_papers")});
    EXPECT_EQ(statusLine(), QStringLiteral("Reading arXiv: get papers…"));
    EXPECT_EQ(log.snapshots.size(), published);

    notifier->markDisposed();  // the chat closed while the tools run
    notifier->showToolProgress(replyId, AgentEvent{AgentEventKind::toolCalled, QStringLiteral("arxiv_search_papers")});
    EXPECT_EQ(statusLine(), QStringLiteral("Reading arXiv: get papers…"));
    EXPECT_EQ(log.snapshots.size(), published);

    // The run ends only through its cancel token, so without this the task would never finish. It
    // works on a disposed notifier too.
    notifier->cancel();
    runTask(std::move(running));
    EXPECT_EQ(server.served(), 0u);
}

// When the tools give no usable answer, the same question goes on to the normal streamed turn. It
// fills the exchange already in view, so there are still two messages and not four.
TEST_F(ChatTurnTest, PaperToolsNotServingFallBackToTheStreamedTurn) {
    struct Case {
        RunnerEnd end;
        bool without;
    } cases[] = {{RunnerEnd::reason, true}, {RunnerEnd::none, false}};
    for (const Case& c : cases) {
        RunnerScript script;
        script.end = c.end;
        ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"Streamed"})});
        auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), paperTools(&script));
        runTask(notifier->send(QStringLiteral("Q"), mapTarget()));
        ASSERT_EQ(notifier->state().messages.size(), 2);
        EXPECT_EQ(notifier->state().messages[1].text, QStringLiteral("Streamed"));
        EXPECT_EQ(notifier->state().messages[1].answeredWithoutArticleData, c.without);
        EXPECT_FALSE(notifier->state().isSending);
        // Both cases share the fixture's database, so the rows of the first are removed before the
        // second runs.
        run(QStringLiteral("DELETE FROM map_chat_messages"));
    }
}

// Both endings take the placeholder away, keep the question in view and store nothing; only the
// failure sets an error. Neither may fall back to streaming, which served() == 0 shows. This
// differs from a failed streamed turn, where the question is stored.
TEST_F(ChatTurnTest, PaperToolFailureAndStopEndTheTurnWithoutStoring) {
    struct Case {
        RunnerEnd end;
        bool error;
    } cases[] = {{RunnerEnd::fail, true}, {RunnerEnd::waitForStop, false}};
    for (const Case& c : cases) {
        RunnerScript script;
        script.end = c.end;
        ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"x"})});
        auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), paperTools(&script));
        auto running = notifier->send(QStringLiteral("Q"), mapTarget());
        if (c.end == RunnerEnd::waitForStop) {
            // Waits until the run has started, so the stop reaches the tools themselves and not an
            // earlier step.
            ASSERT_TRUE(spinUntil([&] { return script.calls == 1; }));
            notifier->cancel();
        }
        runTask(std::move(running));
        EXPECT_EQ(notifier->state().error.has_value(), c.error);
        EXPECT_FALSE(notifier->state().isSending);
        EXPECT_EQ(notifier->state().messages.size(), 1);
        EXPECT_EQ(server.served(), 0u);
        EXPECT_TRUE(storedRows().isEmpty());
    }
    EXPECT_TRUE(logged(QStringLiteral("[chat] the article tool turn failed err=")));
}

// The lookup can be reached in two ways, directly or after the tools gave no answer, and a stop
// has to work in both. The second way already has a reply placeholder to take back.
TEST_F(ChatTurnTest, StopDuringTheLookupEndsTheTurnBeforeAnythingStreams) {
    for (const bool afterPaperTools : {false, true}) {
        SCOPED_TRACE(afterPaperTools ? "after the paper tools" : "a new question");
        RunnerScript script;
        script.end = RunnerEnd::none;
        ManualGate gate;
        PaperServices papers = afterPaperTools ? paperTools(&script) : PaperServices{};
        // Takes only the lookup from the other set of services, so the tool functions from
        // paperTools() stay in place.
        papers.lookUpGrounding = groundedWith(lensPapers(), &gate).lookUpGrounding;
        ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"Should not stream"})});
        auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), papers);

        auto running = notifier->send(QStringLiteral("Q"), mapTarget());
        // No event loop has run yet. A QCoro task starts at once and runs to its first real wait,
        // which is here the closed gate, so the flag is already set when send() returns.
        ASSERT_TRUE(notifier->state().isGrounding);
        notifier->cancel();
        // The turn ends without waiting for the lookup; its late answer changes nothing.
        runTask(std::move(running));
        EXPECT_FALSE(notifier->state().isGrounding);
        // Lets the lookup answer after its turn has ended, and processEvents() delivers anything
        // that was queued by it. The checks below would then show a late reply, flag or error.
        gate.open();
        QCoreApplication::processEvents();

        EXPECT_EQ(server.served(), 0u);
        EXPECT_FALSE(notifier->state().isSending);
        EXPECT_FALSE(notifier->state().error);
        // The question stays in view, so its text is not lost; nothing is stored.
        ASSERT_EQ(notifier->state().messages.size(), 1);
        EXPECT_EQ(notifier->state().messages[0].text, QStringLiteral("Q"));
        EXPECT_TRUE(storedRows().isEmpty());
    }
}

// On this path the exchange is in view and isSending is set before the lookup starts, so a lookup
// that throws has more to undo than on a fresh question. The failure must take back the
// placeholder, lower both flags, set the error and release the claim, and it must not escape from
// send().
TEST_F(ChatTurnTest, LookupFailureAfterThePaperToolsGoesThroughTheFailureHandler) {
    RunnerScript script;
    script.end = RunnerEnd::none;
    PaperServices papers = paperTools(&script);
    papers.lookUpGrounding = [](QList<GroundingQuery>, std::optional<QuestionPair>) { return test::failGrounding(); };
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"x"})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()), papers);

    runTask(notifier->send(QStringLiteral("Q"), mapTarget()));

    EXPECT_FALSE(notifier->state().isSending);
    EXPECT_FALSE(notifier->state().isGrounding);
    EXPECT_TRUE(notifier->state().error);
    ASSERT_EQ(notifier->state().messages.size(), 1);
    EXPECT_FALSE(notifier->state().messages[0].pending);
    EXPECT_EQ(registry_->current().kind, AiActivityKind::none);
}

}  // namespace
}  // namespace tarnwell
