// Loading a conversation, and the user's actions on it: resend with undo, clear, delete, styled copy; and
// the updates of one message a turn makes.

#include "tests/chat/chat_fixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::ChatFixture;
using test::chatSettings;
using test::openAiReply;
using test::runTask;
using test::ScriptedModel;

// The real conversation, whose state a test may also set outright.
class ShownChat : public ChatNotifier {
public:
    using ChatNotifier::ChatNotifier;
    // The setter of the base class is opened up here so that a case can begin from a state that no
    // turn produced. A state set this way counts as a change of the whole conversation, not as an
    // edit of one message.
    void show(ChatState state) { setState(std::move(state)); }
};

// Cases share one pattern: store rows through a notifier, load them, act, then compare the
// messages in memory with the stored rows. The rows have to be stored before the first load,
// because a second load of the same map keeps what is in memory.
class ChatActionsTest : public ChatFixture {
protected:
    // A stored question and reply, a second later than the exchange before.
    std::pair<ChatMessage, ChatMessage> storeExchange(ChatNotifier& notifier, const QString& question,
                                                      const QString& reply, bool node = false) {
        // Rows load by created_at, and on a tie user rows come before assistant rows. Two
        // exchanges at one moment would therefore load as question, question, reply, reply; the
        // step of one second keeps each pair together.
        clock_->advance(1s);
        ChatMessage asked = ChatMessage::user(question, std::nullopt, clock_.get());
        ChatMessage answer = ChatMessage::assistant(reply, clock_.get());
        answer.modelName = QStringLiteral("old-model");
        answer.rawResponse = reply;
        // The reply is dated 1000 microseconds after its question, whatever the clock gave the two
        // messages. Time alone then puts it behind its question and still well before the next
        // exchange, which starts a second later.
        answer.createdAt = Timestamp::fromMicrosecondsSinceEpoch(asked.createdAt.microsecondsSinceEpoch() + 1000);
        for (const ChatMessage& message : {asked, answer}) {
            // Node messages go to their own table under node c03, map messages to the map's table;
            // both name map m1. The clear test needs both kinds side by side to show that one
            // conversation is emptied without the other.
            if (node)
                runTask(notifier.persistNodeMessage(QStringLiteral("m1"), message, QStringLiteral("c03")));
            else
                runTask(notifier.persistMapMessage(QStringLiteral("m1"), message));
        }
        return {asked, answer};
    }

    QStringList texts(const ChatNotifier& notifier) {
        QStringList out;
        for (const ChatMessage& message : notifier.state().messages) out << message.text;
        return out;
    }

    // A notifier that has loaded nothing yet must read the database, so comparing its messages
    // with those of the notifier under test shows whether an action was really stored and not just
    // shown. No model server is started at its address; loading does not need one.
    std::shared_ptr<ChatNotifier> reloaded() {
        auto fresh = makeNotifier(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
        runTask(fresh->loadMapChat(QStringLiteral("m1")));
        return fresh;
    }
};

TEST_F(ChatActionsTest, LoadSplitsSourcesReadsUnknownRolesAsQuestionsAndLoadsOnce) {
    auto notifier = makeNotifier(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    // Rows a and b share created_at 5 and b is inserted first, so neither the time nor the order
    // of insertion puts the question on top. The tie is settled by role: "user" sorts after
    // "assistant", and in descending order it comes first.
    run(QStringLiteral("INSERT INTO map_chat_messages (id, map_id, role, content, created_at) VALUES "
                       "('b', 'm1', 'assistant', 'Reply\n\nSources:\n- T (arXiv:2401.00001)', 5), "
                       "('a', 'm1', 'user', 'Question', 5), "
                       "('c', 'm1', 'tool', 'Odd role', 6), "
                       "('d', 'm1', 'assistant', 'Broken\n\nSources:\n- T (arXiv:1)\n', 7)"));
    runTask(notifier->loadMapChat(QStringLiteral("m1")));

    const auto& messages = notifier->state().messages;
    ASSERT_EQ(texts(*notifier), (QStringList{QStringLiteral("Question"), QStringLiteral("Reply"),
                                             QStringLiteral("Odd role"),
                                             QStringLiteral("Broken\n\nSources:\n- T (arXiv:1)\n")}));
    EXPECT_EQ(messages[1].sources,
              (QList<PaperSource>{{QStringLiteral("2401.00001"), QStringLiteral("T"),
                                   QStringLiteral("https://arxiv.org/abs/2401.00001")}}));
    EXPECT_EQ(messages[2].role, MessageRole::user);
    // The newline after the last source breaks the stored form, so row d keeps its whole text,
    // marker included, and gets no sources. Nothing of a reply is lost when its tail cannot be
    // read.
    EXPECT_FALSE(messages[3].sources);
    for (const ChatMessage& message : messages) EXPECT_FALSE(message.pending);

    // A second load of the same map keeps what is in memory.
    run(QStringLiteral("DELETE FROM map_chat_messages"));
    // The table is empty by now, so a load that read it again would leave no messages. Four
    // remaining messages show that the second call did not replace the list.
    runTask(notifier->loadMapChat(QStringLiteral("m1")));
    EXPECT_EQ(messages.size(), 4);
}

TEST_F(ChatActionsTest, RestoreAfterTurnRemovesOrPutsTheOldExchangeBack) {
    auto notifier = makeNotifier(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    const auto [question, reply] = storeExchange(*notifier, QStringLiteral("Q"), QStringLiteral("Old reply"));
    runTask(notifier->loadMapChat(QStringLiteral("m1")));

    // These two stand for what a running resend shows: the question with its new prompt, and an
    // empty pending reply. Both keep their old ids, since updateMessage finds its target by id and
    // restoreAfterTurn has to find the same messages again.
    ChatMessage fresh = question;
    fresh.rawPrompt = QStringLiteral("new prompt");
    ChatMessage placeholder = reply.copyWith({.text = QString(), .pending = true});
    notifier->updateMessage(question.id, [&](const ChatMessage&) { return fresh; });
    notifier->updateMessage(reply.id, [&](const ChatMessage&) { return placeholder; });
    // Given the replaced exchange, both messages return in full: the question loses the new prompt
    // and the reply gets its text back, no longer pending.
    notifier->restoreAfterTurn(reply.id, ReplacedExchange{question, reply});
    EXPECT_EQ(notifier->state().messages, (QList<ChatMessage>{question, reply}));

    // Without a replaced exchange there is nothing to go back to, so the message with the reply's
    // id is removed and the question stays.
    notifier->restoreAfterTurn(reply.id, std::nullopt);
    EXPECT_EQ(notifier->state().messages, QList<ChatMessage>{question});
}

TEST_F(ChatActionsTest, ResendReplacesTheReplyUnderItsIdAndUndoBringsItBack) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"New reply"})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));
    const auto [question, reply] = storeExchange(*notifier, QStringLiteral("Q"), QStringLiteral("Old reply"));
    runTask(notifier->loadMapChat(QStringLiteral("m1")));

    // The result carries the old exchange, which is all undoReplace needs later. It is empty when
    // no reply was replaced or the turn failed, so callers must check it before they offer an
    // undo.
    const auto replaced = runTask(notifier->resend(question.id, mapTarget()));

    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->reply->text, QStringLiteral("Old reply"));
    ASSERT_EQ(notifier->state().messages.size(), 2);
    // The new reply takes over the old id. Its row is therefore overwritten instead of added,
    // which is why two rows are stored below and not three, now with the model name from the
    // settings.
    EXPECT_EQ(notifier->state().messages[1].id, reply.id);
    EXPECT_EQ(notifier->state().messages[1].text, QStringLiteral("New reply"));
    EXPECT_EQ(storedRows(), (QStringList{QStringLiteral("user|Q|<null>|<null>"),
                                         QStringLiteral("assistant|New reply|qwen-test|New reply")}));
    // The resent question carries the new prompt; the history before it was empty.
    EXPECT_TRUE(notifier->state().messages[0].rawPrompt->endsWith(QStringLiteral("### user\nQ")));

    runTask(notifier->undoReplace(*replaced, QStringLiteral("m1"), std::nullopt));
    EXPECT_EQ(texts(*notifier), (QStringList{QStringLiteral("Q"), QStringLiteral("Old reply")}));
    // Memory and database are checked apart: the first comparison would also pass if undo changed
    // only what is shown. The old row returns whole, with the model name and raw response that
    // storeExchange gave it.
    EXPECT_EQ(texts(*reloaded()), (QStringList{QStringLiteral("Q"), QStringLiteral("Old reply")}));
    EXPECT_EQ(storedRows(), (QStringList{QStringLiteral("user|Q|<null>|<null>"),
                                         QStringLiteral("assistant|Old reply|old-model|Old reply")}));
}

TEST_F(ChatActionsTest, ResendOfAnEarlierQuestionWithoutReplyInsertsOneAndKeepsLaterMessages) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"Answer one"})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));
    clock_->advance(1s);
    const ChatMessage lonely = ChatMessage::user(QStringLiteral("One"), std::nullopt, clock_.get());
    runTask(notifier->persistMapMessage(QStringLiteral("m1"), lonely));
    // This moves the clock a second past the lonely question. A reply dated by the clock at the
    // time of the resend would sort behind "Two", so the inserted one needs a time between the two
    // questions.
    storeExchange(*notifier, QStringLiteral("Two"), QStringLiteral("Answer two"));
    runTask(notifier->loadMapChat(QStringLiteral("m1")));

    const auto replaced = runTask(notifier->resend(lonely.id, mapTarget()));

    EXPECT_FALSE(replaced);  // nothing was replaced: no undo
    EXPECT_EQ(texts(*notifier), (QStringList{QStringLiteral("One"), QStringLiteral("Answer one"), QStringLiteral("Two"),
                                             QStringLiteral("Answer two")}));
    // The reloaded list is ordered by the stored times, so equality here shows that the inserted
    // reply was stored with a time that keeps it at its place, not merely put there in memory.
    EXPECT_EQ(texts(*reloaded()), texts(*notifier));
    const auto body = server.bodies().at(0)["messages"];
    EXPECT_EQ(body.size(), 2u);  // the system prompt and the question: later messages are not history
}

TEST_F(ChatActionsTest, FailedResendPutsTheOldExchangeBackAndStoresNothing) {
    // The server drops the connection before it sends a single piece, so the turn ends in an error
    // with no partial text to keep.
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {}, /*dropped=*/true)});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));
    const auto [question, reply] = storeExchange(*notifier, QStringLiteral("Q"), QStringLiteral("Old reply"));
    runTask(notifier->loadMapChat(QStringLiteral("m1")));

    // A failed resend returns nothing, so no undo is offered. The old reply is back in memory
    // under its id, the error stays for the page to show, and the rows are those from before, old
    // model name included.
    EXPECT_FALSE(runTask(notifier->resend(question.id, mapTarget())));

    EXPECT_EQ(texts(*notifier), (QStringList{QStringLiteral("Q"), QStringLiteral("Old reply")}));
    EXPECT_EQ(notifier->state().messages[1].id, reply.id);
    EXPECT_TRUE(notifier->state().error);
    EXPECT_FALSE(notifier->state().isSending);
    EXPECT_EQ(storedRows(), (QStringList{QStringLiteral("user|Q|<null>|<null>"),
                                         QStringLiteral("assistant|Old reply|old-model|Old reply")}));
}

TEST_F(ChatActionsTest, UndoAfterTheNewReplyWasDeletedRestoresOnlyTheQuestion) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"New reply"})});
    auto notifier = makeNotifier(chatSettings("lmstudio", server.baseUrl()));
    const auto [question, reply] = storeExchange(*notifier, QStringLiteral("Q"), QStringLiteral("Old reply"));
    runTask(notifier->loadMapChat(QStringLiteral("m1")));
    const auto replaced = runTask(notifier->resend(question.id, mapTarget()));
    ASSERT_TRUE(replaced);

    // The new reply carries the old reply's id, so this deletes the row that undo would otherwise
    // write back. Undo respects the deletion: it restores the question and does not bring the
    // reply back. The empty second argument selects the map conversation, not a node's.
    runTask(notifier->deleteMessage(reply.id, std::nullopt));
    runTask(notifier->undoReplace(*replaced, QStringLiteral("m1"), std::nullopt));

    EXPECT_EQ(texts(*notifier), QStringList{QStringLiteral("Q")});
    EXPECT_EQ(storedRows(), QStringList{QStringLiteral("user|Q|<null>|<null>")});
}

TEST_F(ChatActionsTest, ClearLeavesOneTombstonePerMessageAndOnlyThatConversation) {
    auto notifier = makeNotifier(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    storeExchange(*notifier, QStringLiteral("Q1"), QStringLiteral("A1"));
    storeExchange(*notifier, QStringLiteral("Q2"), QStringLiteral("A2"));
    auto nodeChat = makeNotifier(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    storeExchange(*nodeChat, QStringLiteral("NQ"), QStringLiteral("NA"), /*node=*/true);
    runTask(notifier->loadMapChat(QStringLiteral("m1")));
    runTask(nodeChat->loadNodeChat(QStringLiteral("m1"), QStringLiteral("c03")));

    runTask(notifier->clear(QStringLiteral("m1"), std::nullopt));
    // Equality with a fresh ChatState covers every compared field at once, so a leftover error or
    // count of omitted messages would fail here as well as a leftover message.
    EXPECT_EQ(notifier->state(), ChatState());
    EXPECT_EQ(count(QStringLiteral("map_chat_messages")), 0);
    // Two exchanges make four messages and so four deletion records. The node conversation of the
    // same map has to keep its two rows until its own clear, which then leaves two records under
    // its own table name.
    EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral(
                  "SELECT COUNT(*) FROM deletions WHERE table_name = 'map_chat_messages'"))),
              4);
    EXPECT_EQ(count(QStringLiteral("node_chat_messages")), 2);

    runTask(nodeChat->clear(QStringLiteral("m1"), QStringLiteral("c03")));
    EXPECT_EQ(count(QStringLiteral("node_chat_messages")), 0);
    EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral(
                  "SELECT COUNT(*) FROM deletions WHERE table_name = 'node_chat_messages'"))),
              2);
}

TEST_F(ChatActionsTest, DeleteOneMessageLeavesItsPartner) {
    auto notifier = makeNotifier(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    const auto [question, reply] = storeExchange(*notifier, QStringLiteral("Q"), QStringLiteral("A"));
    runTask(notifier->loadMapChat(QStringLiteral("m1")));
    runTask(notifier->deleteMessage(reply.id, std::nullopt));
    EXPECT_EQ(texts(*notifier), QStringList{QStringLiteral("Q")});
    EXPECT_EQ(storedRows(), QStringList{QStringLiteral("user|Q|<null>|<null>")});
}

TEST_F(ChatActionsTest, StyledCopyUpdatesOnlyContentHtmlWithoutAStamp) {
    auto notifier = makeNotifier(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    const QString replyId = storeExchange(*notifier, QStringLiteral("Q"), QStringLiteral("A")).second.id;
    runTask(notifier->loadMapChat(QStringLiteral("m1")));
    // Reads the row afresh at each call, so the values before and after an edit come from the
    // database and not from the notifier's memory.
    const auto stamp = [&] {
        return rows(QStringLiteral("SELECT content, content_html, rev_counter FROM map_chat_messages WHERE id = ?"),
                    {replyId})
            .first();
    };
    const SqlRow before = stamp();

    runTask(notifier->setContentHtml(replyId, QStringLiteral("<p><b>A</b></p>"), std::nullopt));
    SqlRow after = stamp();
    EXPECT_EQ(after.value(QStringLiteral("content_html")), SqlValue(QStringLiteral("<p><b>A</b></p>")));
    EXPECT_EQ(after.value(QStringLiteral("content")), before.value(QStringLiteral("content")));
    // The styled copy is written without raising rev_counter, and the content stays as it was. A
    // change that routed this write through the ordinary message update could break either.
    EXPECT_EQ(after.value(QStringLiteral("rev_counter")), before.value(QStringLiteral("rev_counter")));
    EXPECT_EQ(notifier->messageById(replyId)->contentHtml, QStringLiteral("<p><b>A</b></p>"));
    EXPECT_EQ(notifier->messageById(replyId)->text, QStringLiteral("A"));

    // An empty argument clears the stored copy. This differs from copyWith, where a field left out
    // keeps its old value.
    runTask(notifier->setContentHtml(replyId, std::nullopt, std::nullopt));
    EXPECT_EQ(stamp().value(QStringLiteral("content_html")), SqlValue());
}

// A streamed piece changes its message where it stands; a page learns where only when that edit is
// the one change after the state it shows, and every other change asks it to look at all messages.
TEST_F(ChatActionsTest, AnUpdateEditsOneMessageInPlaceAndNamesItOnlyToAPageThatMissedNothingElse) {
    auto chat = makeNotifier<ShownChat>([] { return chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")); });
    ChatState state;
    // Message 3 is the empty reply being streamed; 0 to 2 are the neighbours that must not change.
    // The sending flag, the error and the omitted count are set to values other than the defaults,
    // so that the checks below can tell kept fields from reset ones.
    state.messages << ChatMessage::user(QStringLiteral("First?")) << ChatMessage::assistant(QStringLiteral("First"))
                   << ChatMessage::user(QStringLiteral("Second?")) << ChatMessage::assistant();
    state.isSending = true;
    state.error = QStringLiteral("Old failure");
    state.omittedCount = 2;
    chat->show(state);
    // A page remembers the revision it has shown and later asks what changed since. Each change
    // raises the revision by one, so shown + 1 is the state after the first edit below.
    const quint64 shown = chat->revision();
    EXPECT_FALSE(chat->editedAloneSince(shown)) << "nothing changed since";
    EXPECT_FALSE(chat->editedAloneSince(shown - 1)) << "a state set outright is no edit";

    const ChatState before = chat->state();
    chat->updateMessageText(state.messages[3].id, QStringLiteral("Partial"), true);
    // One edit lies between the shown revision and the present one, so its index, 3, is enough for
    // the page to refresh. From shown - 1 there are two changes, the state set outright and the
    // edit, and the answer is empty.
    EXPECT_EQ(chat->editedAloneSince(shown), std::optional<qsizetype>(3));
    EXPECT_FALSE(chat->editedAloneSince(shown - 1)) << "a page that missed a change looks at everything";
    EXPECT_EQ(before.messages[3].text, QString()) << "a copy keeps what it saw";
    const ChatState& now = chat->state();
    EXPECT_EQ(now.messages[3].text, QStringLiteral("Partial"));
    EXPECT_TRUE(now.messages[3].pending);
    EXPECT_EQ(now.messages.mid(0, 3), state.messages.mid(0, 3));
    EXPECT_TRUE(now.isSending);
    EXPECT_EQ(now.omittedCount, 2);
    EXPECT_FALSE(now.error) << "an update clears the error";

    chat->updateMessage(state.messages[0].id, [](const ChatMessage& m) { return m.copyWith({.statusLine = "x"}); });
    // Asked from shown + 1, only the second edit is new, and the answer is index 0. Asked from
    // shown, it would span two edits.
    EXPECT_EQ(chat->editedAloneSince(shown + 1), std::optional<qsizetype>(0));
    EXPECT_EQ(chat->state().messages[0].statusLine, QStringLiteral("x"));

    const ChatMessage other = ChatMessage::assistant(QStringLiteral("Another reply"));
    // The cases run in order and build on each other: the first puts a message with another id at
    // position 3, the second finds nothing to change, and the third removes the message the first
    // one put there.
    const struct {
        const char* change;
        std::function<void()> apply;
    } notAlone[] = {
        {"a message given another id",
         [&] { chat->updateMessage(state.messages[3].id, [&](const ChatMessage&) { return other; }); }},
        {"no message with the id", [&] { chat->updateMessageText(QStringLiteral("missing"), QStringLiteral("?"), true); }},
        {"a message taken away", [&] { chat->restoreAfterTurn(other.id, std::nullopt); }},
    };
    for (const auto& change : notAlone) {
        const quint64 seen = chat->revision();
        QSignalSpy changed(chat.get(), &NotifierBase::changed);
        change.apply();
        EXPECT_EQ(changed.count(), 1) << change.change;
        EXPECT_EQ(chat->revision(), seen + 1) << change.change;
        // Even the update with an unknown id notifies once and raises the revision. The page then
        // gets no index and must look at all messages, which is the answer that holds in each of
        // these cases.
        EXPECT_FALSE(chat->editedAloneSince(seen)) << change.change;
    }
    EXPECT_EQ(chat->state().messages.size(), 3);
    EXPECT_EQ(chat->state().messages.last().id, state.messages[2].id);
}

}  // namespace
}  // namespace tarnwell
