// The chat page driven by its keys over the real conversation, a real database and fake model
// servers on 127.0.0.1: what it shows in each state, the composer's keys, stopping, and the bubbles.

#include "app/chat/chat_message_view.h"
#include "tests/support/dialog_keys.h"
#include "app/chat/chat_message_view.h"
#include "app/chat/chat_panel.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/richtext/rich_text_draft.h"
#include "app/richtext/rich_text_input_widget.h"
#include "tests/chat/chat_fixture.h"
#include "tests/support/contrast.h"
#include "tests/support/local_http_server.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QThreadPool>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::ChatFixture;
using test::chatSettings;
using test::openAiReply;
using test::runTask;
using test::ScriptedModel;
using test::spinUntil;

// One settings object feeds both the page and the conversation, so a single call to set changes
// what the two see, as a change by the user would.
class SettingsDouble : public Notifier<AiSettings> {
public:
    using Notifier<AiSettings>::Notifier;
    void set(AiSettings settings) { setState(std::move(settings)); }
};

// The real conversation, whose state a test may also set outright.
class ShownChat : public ChatNotifier {
public:
    using ChatNotifier::ChatNotifier;
    void show(ChatState state) { setState(std::move(state)); }
};

// Stands in for the desktop's handler of links. QDesktopServices calls its handler by the slot's
// name, so open has to be a slot known to the meta-object system; this is why the class needs
// Q_OBJECT and the file includes its own moc output at the end.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url.toString()); }
};

// A cloud provider needs a key and the user's consent under its own id before it counts as usable.
// The address still points to this machine, so a case with these settings does not reach the
// provider.
AiSettings cloudSettings(const char* provider) {
    AiSettings settings = chatSettings(provider, QStringLiteral("http://127.0.0.1:1"));
    settings.apiKey = QStringLiteral("sk-test");
    settings.cloudConsent = {QString::fromLatin1(provider)};
    return settings;
}

class ChatPanelTest : public ChatFixture {
protected:
    // Members are destroyed in reverse order, which would take opened_ away before the page whose
    // callbacks append to it. Closing the page first keeps all it refers to alive until it is
    // gone.
    ~ChatPanelTest() override { panel_.reset(); }

    // The page over a loaded conversation (about the map, or about node c03).
    void open(const AiSettings& settings, bool node = false) {
        settings_->set(settings);
        // The conversation reads the settings through this function at each use instead of keeping
        // a copy, so a later settings_->set takes effect without opening the page again.
        notifier_ = makeNotifier<ShownChat>([held = settings_] { return held->state(); });
        runTask(node ? notifier_->loadNodeChat(QStringLiteral("m1"), QStringLiteral("c03"))
                     : notifier_->loadMapChat(QStringLiteral("m1")));
        openPage(node);
    }

    // A page over the conversation as it stands.
    void openPage(bool node = false) {
        // The old page goes before the new one is built, so there are never two pages on one
        // conversation. Pointers to bubbles of the earlier page are dead after this call.
        panel_.reset();
        ChatPanelInputs inputs{QStringLiteral("m1"), map_, std::nullopt, map_.nodes};
        if (node) inputs.node = test::nodeOf(map_, QStringLiteral("c03"));
        // The two callbacks only note which button was used, in order, instead of opening a dialog
        // that would block the test.
        ChatPanelServices services{notifier_, settings_, registry_,
                                   [this](QWidget*) { opened_ << QStringLiteral("settings"); },
                                   [this](QWidget*) { opened_ << QStringLiteral("diagnostics"); }};
        panel_ = std::make_unique<ChatPanel>(std::move(inputs), std::move(services));
        // The fixed size matters to the cases that measure bubbles: their limit is a share of the
        // window's width, and 0.78 of 800 is 624 pixels.
        panel_->resize(800, 700);
        panel_->show();
        QCoreApplication::processEvents();
    }

    template <class T = QWidget>
    T* find(const QString& key) const {
        return panel_->findChild<T*>(key);
    }
    // Visible in Qt's sense: the widget and all its parents up to the window are shown. A widget
    // that was never created counts as not shown, so callers need not tell the two apart.
    bool shown(const QString& key) const {
        const QWidget* widget = find(key);
        return widget && widget->isVisible();
    }
    QTextEdit* composer() const { return find<RichTextInput>(QStringLiteral("chat-composer-input"))->editor(); }
    QString composerPlain() const { return composer()->toPlainText(); }
    // Appends at the cursor through real key events, so the text takes the same path as a user's
    // typing. The focus is set first, because the page may have moved it.
    void type(const QString& text) {
        composer()->setFocus();
        QTest::keyClicks(composer(), text);
    }

    static ChatMessage reply(const QString& text, bool pending = false) {
        ChatMessage message = ChatMessage::assistant(text);
        message.pending = pending;
        message.modelName = QStringLiteral("qwen-test");
        return message;
    }
    // Question i stands at index 2i and its answer at 2i + 1; exchange(2) gives four messages, and
    // messages[3] is "Answer 1". The messages exist in memory only. A case that checks rows must
    // also persist them.
    ChatState exchange(int pairs = 1) const {
        ChatState state;
        for (int i = 0; i < pairs; ++i)
            state.messages << ChatMessage::user(QStringLiteral("Question %1").arg(i)) << reply(QStringLiteral("Answer %1").arg(i));
        return state;
    }

    std::shared_ptr<SettingsDouble> settings_ = std::make_shared<SettingsDouble>(AiSettings::defaults());
    std::shared_ptr<ShownChat> notifier_;
    std::unique_ptr<ChatPanel> panel_;
    QStringList opened_;
};

TEST_F(ChatPanelTest, TitlesAndHintsNameTheMapOrTheNode) {
    // Both kinds of conversation are opened in turn. The title of the node's page comes from node
    // c03 and that of the map's page from the map, so a page that lost its node would show the
    // map's words.
    for (const bool node : {false, true}) {
        open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")), node);
        EXPECT_EQ(find<QLabel>(QStringLiteral("chat-title"))->text(),
                  node ? QStringLiteral("AI Chat: Lens 3") : QStringLiteral("Chat \u2014 Physics"));
        EXPECT_EQ(composer()->placeholderText(),
                  node ? QStringLiteral("Ask about this node\u2026") : QStringLiteral("Ask about this map\u2026"));
    }
}

TEST_F(ChatPanelTest, ShowsEachStateOfTheConversation) {
    AiSettings usable = chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1"));
    AiSettings unusable = usable;
    // Clearing the model name is enough to make otherwise complete settings unusable.
    unusable.model.clear();
    // Each row gives the inputs first and then what the page has to show. The rows vary one
    // condition at a time from a usable local provider, so a failure, named by its trace, points
    // at the rule that changed.
    const struct {
        const char* what;
        AiSettings settings;
        int pairs;
        int omitted;
        std::optional<QString> error;
        bool sending;
        bool analysisRuns;
        // What shows.
        QString emptyTitle;  // empty: the list shows
        QString omittedHint;
        // Empty means that no chip is shown. The openai and anthropic rows expect one; the rows
        // for lmstudio and ollama, which run at a local address, do not.
        std::optional<QString> chipTooltip;
        // The failure card waits for the turn to end: the same error shows no card while isSending
        // is set and shows it afterwards.
        bool failure;
        bool busy;
        bool composerShown;
        // Checked only where the composer is shown and nothing is being sent. In the other rows,
        // such as the one with empty and unusable settings, the value is a filler.
        bool sendEnabled;
        // Needs a question to look at, so it is checked only for rows with at least one pair.
        // Without a model name the button stays enabled but its label falls back to plain
        // "Resend".
        bool resendEnabled;
        QString resendLabel;
    } cases[] = {
        {"empty, usable", usable, 0, 0, {}, false, false, "Ask anything about this map", {}, {}, false, false, true, true,
         false, {}},
        {"empty, unusable", unusable, 0, 0, {}, false, false, "No AI configured", {}, {}, false, false, false, true,
         false, {}},
        {"omitted 0", usable, 2, 0, {}, false, false, {}, {}, {}, false, false, true, true, true, "Resend to qwen-test"},
        {"omitted 1", usable, 2, 1, {}, false, false, {},
         "The earliest message was not sent to the model: the chat is too long for it.", {}, false, false, true, true,
         true, "Resend to qwen-test"},
        {"omitted 3", usable, 3, 3, {}, false, false, {},
         "3 earlier messages were not sent to the model: the chat is too long for it.", {}, false, false, true, true,
         true, "Resend to qwen-test"},
        {"openai", cloudSettings("openai"), 1, 0, {}, false, false, {}, {}, "Sent to OpenAI over the internet", false,
         false, true, true, true, "Resend to qwen-test"},
        {"anthropic", cloudSettings("anthropic"), 1, 0, {}, false, false, {}, {},
         "Sent to Claude (Anthropic) over the internet", false, false, true, true, true, "Resend to qwen-test"},
        {"ollama", chatSettings("ollama", QStringLiteral("http://127.0.0.1:1")), 1, 0, {}, false, false, {}, {}, {},
         false, false, true, true, true, "Resend to qwen-test"},
        {"error while sending", usable, 1, 0, QStringLiteral("Server said no"), true, false, {}, {}, {}, false, false,
         true, true, false, "Resend to qwen-test"},
        {"error after the turn", usable, 1, 0, QStringLiteral("Server said no"), false, false, {}, {}, {}, true, false,
         true, true, true, "Resend to qwen-test"},
        {"analysis holds the model", usable, 1, 0, {}, false, true, {}, {}, {}, false, true, true, false, false,
         "Resend to qwen-test"},
        {"no model name", unusable, 1, 0, {}, false, false, {}, {}, {}, false, false, false, true, true, "Resend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.settings);
        // The claim on the model is kept in this variable, which lives until the end of the round,
        // so the model counts as busy during all the checks and the next case starts with a new
        // one.
        std::optional<ModelClaimResult> analysis;
        if (c.analysisRuns)
            analysis.emplace(registry_->tryBegin(AiActivityKind::analysis, QStringLiteral("m1"), QStringLiteral("Proj")));
        ChatState state = exchange(c.pairs);
        state.omittedCount = c.omitted;
        state.error = c.error;
        state.isSending = c.sending;
        // All fields arrive in one change. Setting them one after another through updates would
        // clear the error on the way, since an update drops it.
        notifier_->show(state);
        QCoreApplication::processEvents();

        EXPECT_EQ(shown(QStringLiteral("chat-empty-state")), !c.emptyTitle.isEmpty());
        if (!c.emptyTitle.isEmpty()) {
            EXPECT_EQ(find<QLabel>(QStringLiteral("chat-empty-title"))->text(), c.emptyTitle);
        }
        EXPECT_EQ(shown(QStringLiteral("chat-clear-conversation")), c.pairs > 0);
        EXPECT_EQ(shown(QStringLiteral("omitted-earlier-hint")), !c.omittedHint.isEmpty());
        if (!c.omittedHint.isEmpty()) {
            EXPECT_EQ(find<QLabel>(QStringLiteral("omitted-earlier-hint"))->text(), c.omittedHint);
        }
        EXPECT_EQ(shown(QStringLiteral("cloud-provider-chip")), c.chipTooltip.has_value());
        if (c.chipTooltip) {
            EXPECT_EQ(find(QStringLiteral("cloud-provider-chip"))->toolTip(), *c.chipTooltip);
        }
        EXPECT_EQ(shown(QStringLiteral("ai-failure-card")), c.failure);
        EXPECT_EQ(shown(QStringLiteral("ai-busy-notice")), c.busy);
        EXPECT_EQ(shown(QStringLiteral("chat-composer-input")), c.composerShown);
        EXPECT_EQ(shown(QStringLiteral("chat-configure-ai")), !c.composerShown);
        // Stop needs both conditions: settings that show the composer at all, and a turn that is
        // running.
        EXPECT_EQ(shown(QStringLiteral("chat-stop-button")), c.composerShown && c.sending);
        if (c.composerShown && !c.sending) {
            EXPECT_EQ(find(QStringLiteral("chat-send-button"))->isEnabled(), c.sendEnabled);
        }
        if (c.pairs > 0) {
            // Looked up inside the bubble and not on the page, because each question has a button
            // of the same name.
            const auto* resend =
                panel_->bubbleFor(state.messages.first().id)->findChild<QToolButton*>(QStringLiteral("chat-resend"));
            ASSERT_NE(resend, nullptr);
            EXPECT_EQ(resend->toolTip(), c.resendLabel);
            EXPECT_EQ(resend->isEnabled(), c.resendEnabled);
            EXPECT_EQ(panel_->bubbleFor(state.messages[1].id)->findChild<QToolButton*>(QStringLiteral("chat-resend")),
                      nullptr)
                << "replies offer no resend";
        }
    }
}

TEST_F(ChatPanelTest, LookingUpPapersForANewQuestionShowsTheRingWithItsStop) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    // Only isGrounding is set, while isSending stays off and the list is empty. The stop button
    // must depend on either flag, or the user could not end a slow lookup that comes before the
    // message is sent.
    ChatState grounding;
    grounding.isGrounding = true;
    notifier_->show(grounding);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown(QStringLiteral("chat-stop-button")));
    EXPECT_FALSE(shown(QStringLiteral("chat-send-button")));
}

TEST_F(ChatPanelTest, ALongConversationOpensAndLoadsScrolledToItsEnd) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    ChatState loaded = exchange(30);
    const QString rich = QStringLiteral("## Answer\n\nA **plan**\n\nFormula: $E = mc^2$\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
    // Replies stand at the odd indices. Each gets a heading, a table and a formula, whose height
    // can change after the first layout; plain one-line replies would settle at once and prove
    // little about the scroll position.
    for (qsizetype i = 1; i < loaded.messages.size(); i += 2) loaded.messages[i].text = rich;
    // The two ways to the same view differ in timing: first the messages arrive on a page that is
    // already open, then a new page is built over messages that are already there.
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "a page opened over a conversation that is already loaded" : "a conversation loaded");
        if (reopened) openPage();
        else notifier_->show(loaded);
        const QScrollBar* bar = find<QScrollArea>(QStringLiteral("chat-message-list"))->verticalScrollBar();
        // A maximum above 0 is part of the condition because an empty or unfinished list has both
        // value and maximum at 0, which would pass before anything was laid out.
        ASSERT_TRUE(spinUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
        // Bubbles may settle their heights later still.
        QTest::qWait(500);
        // The end must still be the end after the wait: if a bubble grows and the maximum rises
        // with it, the bar has to follow.
        EXPECT_EQ(bar->value(), bar->maximum());
    }
}

TEST_F(ChatPanelTest, SettingsButtonsOpenTheAiTabAndTheFailureCardRunsDiagnostics) {
    AiSettings unusable = chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1"));
    unusable.model.clear();
    open(unusable);
    // This button exists for unusable settings, where it takes the composer's place; the tool
    // button in the next line is there as well. Both must lead to the same callback, hence
    // "settings" twice below.
    QTest::mouseClick(find<QPushButton>(QStringLiteral("chat-configure-ai")), Qt::LeftButton);
    find<QToolButton>(QStringLiteral("chat-settings"))->click();
    ChatState failed = exchange();
    failed.error = QStringLiteral("Server said no");
    notifier_->show(failed);
    find<QPushButton>(QStringLiteral("ai-error-diagnostics-button"))->click();
    EXPECT_EQ(opened_, (QStringList{"settings", "settings", "diagnostics"}));
    EXPECT_EQ(find(QStringLiteral("ai-error-retry-button")), nullptr) << "the chat offers no retry on the card";
}

TEST_F(ChatPanelTest, EnterSendsWhileShiftEnterAndKeypadEnterBreakTheLine) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"Hi ", "there"})});
    open(chatSettings("lmstudio", server.baseUrl()));

    type(QStringLiteral("Hello"));
    // Three keys that look alike are told apart: Return with Shift and Enter on the keypad break
    // the line, while plain Return sends. Nothing may reach the server until then, which the count
    // of 0 checks.
    QTest::keyClick(composer(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(composer(), QStringLiteral("again"));
    QTest::keyClick(composer(), Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClicks(composer(), QStringLiteral("more"));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel_->composerText(), QStringLiteral("Hello\nagain\nmore"));
    EXPECT_EQ(server.served(), 0u);

    QTest::keyClick(composer(), Qt::Key_Return);
    // Checked before any events are processed: the composer is cleared as soon as the conversation
    // accepts the text, not when the reply arrives.
    EXPECT_EQ(composerPlain(), QString()) << "a taken send clears the composer";
    QCoreApplication::processEvents();
    ASSERT_NE(panel_->scrollAnimation(), nullptr) << "sending scrolls to the end";
    EXPECT_EQ(panel_->scrollAnimation()->duration(), 300);
    EXPECT_EQ(panel_->scrollAnimation()->easingCurve().type(), QEasingCurve::BezierSpline);
    // Two messages alone would not do, because the reply is in the list as a pending placeholder
    // from early on. The turn is over when it is no longer pending.
    ASSERT_TRUE(spinUntil([&] {
        const auto& messages = notifier_->state().messages;
        return messages.size() == 2 && !messages[1].pending;
    }));
    EXPECT_EQ(notifier_->state().messages[0].text, QStringLiteral("Hello\nagain\nmore"));
    EXPECT_EQ(notifier_->state().messages[1].text, QStringLiteral("Hi there"));
    const auto* shownReply =
        panel_->bubbleFor(notifier_->state().messages[1].id)->findChild<RichMarkdownView*>(QStringLiteral("chat-message-text"));
    ASSERT_NE(shownReply, nullptr);
    EXPECT_EQ(shownReply->toPlainText(), QStringLiteral("Hi there"));
    EXPECT_EQ(server.served(), 1u);
}

TEST_F(ChatPanelTest, TextTypedDuringAReplySurvivesEnterAndStopLogsOnce) {
    // The first reply sends "Partial" and then holds the connection open, which keeps the turn
    // running for as long as the test needs. The second script serves the question sent after the
    // stop.
    ScriptedModel server("/v1/chat/completions", "text/event-stream",
                         {openAiReply("", {"Partial"}, false, /*held=*/true), openAiReply("", {"Second answer"})});
    open(chatSettings("lmstudio", server.baseUrl()));
    type(QStringLiteral("First"));
    QTest::keyClick(composer(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] {
        const auto& messages = notifier_->state().messages;
        return messages.size() == 2 && messages[1].text == QStringLiteral("Partial");
    }));
    ASSERT_TRUE(shown(QStringLiteral("chat-stop-button")));

    type(QStringLiteral("Next question"));
    QTest::keyClick(composer(), Qt::Key_Return);
    // click() works on a button that is hidden, so this reaches the send path even while the stop
    // button is shown in its place. Both ways of sending are refused during a turn, the server
    // sees no second request, and the typed text stays.
    find<QPushButton>(QStringLiteral("chat-send-button"))->click();
    EXPECT_EQ(panel_->composerText(), QStringLiteral("Next question")) << "a send the conversation refuses keeps the text";
    EXPECT_EQ(server.served(), 1u);

    find<QToolButton>(QStringLiteral("chat-stop-button"))->click();
    // The second click comes before the turn has wound down. It must do no harm and must not be
    // logged again, so exactly one line is expected.
    find<QToolButton>(QStringLiteral("chat-stop-button"))->click();
    ASSERT_TRUE(spinUntil([&] { return !notifier_->state().isSending; }));
    EXPECT_EQ(log_.linesWith(QStringLiteral("[chat] cancelled by user")).size(), 1);
    EXPECT_TRUE(shown(QStringLiteral("chat-send-button")));

    // The text kept from before is sent now, without typing it again.
    QTest::keyClick(composer(), Qt::Key_Return);
    EXPECT_EQ(composerPlain(), QString());
    ASSERT_TRUE(spinUntil([&] {
        const auto& messages = notifier_->state().messages;
        return !messages.isEmpty() && messages.last().text == QStringLiteral("Second answer") && !messages.last().pending;
    }));
    // Counted from the end, since this check should not depend on how many messages the stopped
    // turn left behind.
    EXPECT_EQ(notifier_->state().messages[notifier_->state().messages.size() - 2].text, QStringLiteral("Next question"));
}

TEST_F(ChatPanelTest, ABusyModelOrUnloadedSettingsTakeNoSendAndKeepTheText) {
    AiSettings notLoaded = chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1"));
    // Everything else is filled in, so the refusal can only come from the settings not being
    // loaded yet.
    notLoaded.loaded = false;
    open(notLoaded);
    type(QStringLiteral("Kept"));
    QTest::keyClick(composer(), Qt::Key_Return);
    EXPECT_EQ(panel_->composerText(), QStringLiteral("Kept"));

    settings_->set(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    // With loaded settings the remaining obstacle is the analysis, whose claim is held by this
    // variable until the test ends. The conversation refuses the send, and the page must keep the
    // text because it clears the composer only for a send that was taken.
    auto analysis = registry_->tryBegin(AiActivityKind::analysis, QStringLiteral("m1"), QStringLiteral("Proj"));
    QTest::keyClick(composer(), Qt::Key_Return);
    EXPECT_EQ(panel_->composerText(), QStringLiteral("Kept"));
    EXPECT_TRUE(notifier_->state().messages.isEmpty());
}

TEST_F(ChatPanelTest, BubblesStayPerMessageAndOnlyTheChangedOneRendersAgain) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    ChatState state = exchange();
    // An empty pending reply after a finished exchange is the state right after a send. It gives
    // the test one bubble that streams and another, the first question, that must be left alone.
    ChatMessage pending = reply({}, /*pending=*/true);
    state.messages << ChatMessage::user(QStringLiteral("Why?")) << pending;
    state.isSending = true;
    notifier_->show(state);
    QCoreApplication::processEvents();

    ChatMessageBubble* question = panel_->bubbleFor(state.messages[0].id);
    ChatMessageBubble* streaming = panel_->bubbleFor(pending.id);
    ASSERT_TRUE(question && streaming);
    EXPECT_EQ(streaming->findChild<QLabel*>(QStringLiteral("chat-pending-line"))->text(), QStringLiteral("\u2026"));
    EXPECT_FALSE(streaming->findChild<QWidget*>(QStringLiteral("chat-bubble-footer"))->isVisible());
    EXPECT_TRUE(streaming->findChild<QWidget*>(QStringLiteral("chat-pending-ring"))->isVisible());

    const auto* questionText = question->findChild<RichMarkdownView*>(QStringLiteral("chat-message-text"));
    // The spy counts changes to the question's document from here on. Rendering the same text
    // again would look the same on the screen but would still fire this signal, so a count of 0
    // shows that no work was done.
    QSignalSpy questionRendered(questionText->document(), &QTextDocument::contentsChanged);

    // Reasoning arrives before any text. The pending line changes from the bare ellipsis to
    // "Thinking…", and the section opens by itself since there is nothing else to read.
    notifier_->updateMessage(pending.id, [](const ChatMessage& m) { return m.copyWith({.reasoning = QStringLiteral("Hmm")}); });
    QCoreApplication::processEvents();
    auto* reasoning = streaming->findChild<ReasoningSection*>();
    ASSERT_NE(reasoning, nullptr);
    EXPECT_TRUE(reasoning->isExpanded()) << "open while only reasoning has arrived";
    EXPECT_EQ(streaming->findChild<QLabel*>(QStringLiteral("chat-pending-line"))->text(), QStringLiteral("Thinking\u2026"));
    // Plain text keeps markup inside the model's reasoning from being interpreted by the label.
    EXPECT_EQ(streaming->findChild<QLabel*>(QStringLiteral("reasoning-text"))->textFormat(), Qt::PlainText);

    notifier_->updateMessageText(pending.id, QStringLiteral("The answer"), true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(reasoning->isExpanded()) << "closed once text exists";
    // The user opens the section again after it closed itself. From then on that choice wins: the
    // next piece of text must not close it a second time.
    QTest::mouseClick(streaming->findChild<QToolButton*>(QStringLiteral("reasoning-toggle")), Qt::LeftButton);
    EXPECT_TRUE(reasoning->isExpanded());
    notifier_->updateMessageText(pending.id, QStringLiteral("The answer grows"), true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(reasoning->isExpanded()) << "the user's choice survives later pieces";

    // The same pointers as at the start: updates go into the existing bubbles. Building a bubble
    // anew would lose state such as the opened reasoning section.
    EXPECT_EQ(panel_->bubbleFor(state.messages[0].id), question);
    EXPECT_EQ(panel_->bubbleFor(pending.id), streaming);
    EXPECT_EQ(questionRendered.count(), 0) << "a streamed piece renders only its own bubble";

    // The turn's last update ends the pending state and brings the sources together. The ring
    // gives way to the footer, and the list of sources appears closed, with its count of 2 in the
    // title.
    notifier_->updateMessage(pending.id, [](const ChatMessage& m) {
        return m.copyWith({.pending = false, .sources = QList<PaperSource>{paperSourceForId("2401.00001", "First paper"),
                                                                            paperSourceForId("2401.00002", "Second paper")}});
    });
    QCoreApplication::processEvents();
    auto* sources = streaming->findChild<SourcesList*>(QStringLiteral("research_sources"));
    ASSERT_NE(sources, nullptr);
    EXPECT_FALSE(sources->isOpen());
    EXPECT_EQ(sources->findChild<QToolButton*>()->text(), QStringLiteral("Sources (2)"));
    EXPECT_TRUE(streaming->findChild<QWidget*>(QStringLiteral("chat-bubble-footer"))->isVisible());
    EXPECT_FALSE(streaming->findChild<QWidget*>(QStringLiteral("chat-pending-ring"))->isVisible());
    EXPECT_EQ(questionRendered.count(), 0);
}

// An update reaches the bubble of its own message, first, last or between, on a page opened before
// or after it, and a list set anew between two updates is shown whole.
TEST_F(ChatPanelTest, AnUpdateShowsInTheBubbleOfItsMessageWhereverItStands) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    ChatState state = exchange(2);
    notifier_->show(state);
    // Edited on the old page, just before a new one is opened. The new page never receives this
    // change as a signal and has to take it from the conversation's present state.
    notifier_->updateMessageText(state.messages[3].id, QStringLiteral("Edited before the page"), false);
    openPage();
    const auto shownText = [this](const QString& id) {
        const auto* view = panel_->bubbleFor(id)->findChild<RichMarkdownView*>(QStringLiteral("chat-message-text"));
        return view ? view->toPlainText() : QString();
    };
    EXPECT_EQ(shownText(state.messages[3].id), QStringLiteral("Edited before the page"));

    // The order is deliberately not that of the list: a middle message, the first, the last,
    // another middle one. A page that always refreshed its last bubble, as streaming alone would
    // allow, fails in the first round.
    for (const int at : {1, 0, 3, 2}) {
        const QString text = QStringLiteral("Edited at %1").arg(at);
        notifier_->updateMessageText(state.messages[at].id, text, false);
        QCoreApplication::processEvents();
        // All bubbles are compared, not just the edited one, so an edit that lands in the wrong
        // bubble as well as the right one is noticed.
        for (int i = 0; i < state.messages.size(); ++i)
            EXPECT_EQ(panel_->bubbleFor(state.messages[i].id)->message(), notifier_->state().messages[i]) << at << i;
        EXPECT_EQ(shownText(state.messages[at].id), text);
    }

    ChatState replaced = notifier_->state();
    const ChatMessage fresh = reply(QStringLiteral("A different answer"));
    replaced.messages[1] = fresh;
    notifier_->show(replaced);
    // No events are processed between the new list and this edit, so the page may handle both in
    // one refresh. If it took the edit for the only change, it would keep the bubble of the
    // message that was replaced.
    notifier_->updateMessageText(fresh.id, QStringLiteral("A different answer, edited"), false);
    QCoreApplication::processEvents();
    // The id is gone from the list, so its bubble has to be gone too; the new message gets its own
    // at the same place.
    EXPECT_EQ(panel_->bubbleFor(state.messages[1].id), nullptr);
    ASSERT_NE(panel_->bubbleFor(fresh.id), nullptr);
    EXPECT_EQ(shownText(fresh.id), QStringLiteral("A different answer, edited"));
}

// A new reply is laid out at once at the width it is shown at, and its streamed pieces are never
// laid out at another width to answer a size hint; its height is its text's height throughout.
TEST_F(ChatPanelTest, AReplyIsLaidOutOnlyAtTheWidthItIsShownAt) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    // Already wrapped: while a reply still fits on one line its bubble, and so its width, grows.
    ChatMessage pending = reply(QStringLiteral("First words ").repeated(20), true);
    ChatState state;
    state.messages << ChatMessage::user(QStringLiteral("Why?")) << pending;
    state.isSending = true;
    notifier_->show(state);
    auto* text = panel_->bubbleFor(pending.id)->findChild<RichMarkdownView*>(QStringLiteral("chat-message-text"));
    ASSERT_NE(text, nullptr);
    QList<qreal> laidOutWidths;
    // Each layout of the document that changes its size reports the width it was done at. This
    // reveals a passing layout at another width, which the final geometry would no longer show.
    QObject::connect(text->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
                     [&laidOutWidths](const QSizeF& size) { laidOutWidths << size.width(); });
    QCoreApplication::processEvents();
    const int shownWidth = text->viewport()->width();
    EXPECT_EQ(text->document()->textWidth(), shownWidth);
    QString streamed = pending.text;
    for (int piece = 0; piece < 60; ++piece) {
        // Every twentieth piece ends a paragraph, so the 60 pieces give three paragraphs and the
        // reply grows both within a line and by whole blocks.
        streamed += piece % 20 == 19 ? QStringLiteral("end.\n\n") : QStringLiteral("word ");
        notifier_->updateMessageText(pending.id, streamed, true);
        QCoreApplication::processEvents();
        // The height must fit after each piece and not just at the end. Rounding up matters: with
        // the fraction cut off, the last line would be a pixel short.
        ASSERT_EQ(text->height(), int(std::ceil(text->document()->size().height()))) << "after piece " << piece;
    }
    EXPECT_EQ(text->viewport()->width(), shownWidth);
    EXPECT_GT(text->height(), 3 * text->fontMetrics().lineSpacing()) << "the pieces fill several lines";
    // Without a recorded width the loop below would pass without having compared anything.
    ASSERT_FALSE(laidOutWidths.isEmpty());
    for (const qreal width : laidOutWidths) EXPECT_EQ(width, shownWidth);
}

// A long reply's text: `formulaEvery`-th unit ends with a display formula, none when 0. Pieces
// without formulas are written on a worker, the others on the window's thread.
struct LongReplyCase {
    const char* name;
    int formulaEvery;
};

// Adds the texts and lookups for replies long enough to be shown in pieces. The parameter decides
// how many formulas the text has and thereby which thread writes which piece.
class LongReplyTest : public ChatPanelTest, public ::testing::WithParamInterface<LongReplyCase> {
protected:
    static QString longReplyText(int formulaEvery) {
        // Cuts fall before headings (a top margin) and after display formulas (a bottom margin), so
        // the space between two pieces must be what one document puts between their blocks.
        const QString unit = QStringLiteral(
            "## Part\n\nSome **bold** words and a [link](https://example.org).\n\n- one\n- two\n\n"
            "| a | b |\n|---|---|\n| 1 | 2 |\n\n");
        QString text;
        // Without formulas a round adds 131 characters, so 1146 rounds pass the limit of 150,000.
        // With a formula in each 350th round there are three, after rounds 350, 700 and 1050,
        // which leaves most of the text free of them.
        for (int i = 1; text.size() < 150'000; ++i) {
            text += unit;
            if (formulaEvery > 0 && i % formulaEvery == 0) text += QStringLiteral("$$\nx^2\n$$\n\n");
            text += QStringLiteral("A closing paragraph.\n\n");
        }
        return text;
    }
    // The reply's written pieces, top down.
    static QList<RichMarkdownView*> piecesOf(const ChatMessageBubble* bubble) {
        QList<RichMarkdownView*> shown = bubble->findChildren<RichMarkdownView*>(QStringLiteral("chat-message-text"));
        // Pieces are not written from top to bottom, since the end comes first, so the order in
        // which they are found says nothing about their place. Their vertical position does.
        std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
        return shown;
    }
    static bool allWritten(const ChatMessageBubble* bubble) {
        // Parts not yet written are held by blank widgets of this name. The reply is complete when
        // none is left.
        return spinUntil([bubble] { return !bubble->findChild<QWidget*>(QStringLiteral("chat-message-piece-blank")); });
    }
};

INSTANTIATE_TEST_SUITE_P(Formulas, LongReplyTest,
                         ::testing::Values(LongReplyCase{"InEveryPiece", 1}, LongReplyCase{"InSomePieces", 350},
                                           LongReplyCase{"InNone", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(LongReplyTest, ShowsItsEndAtOnceAndThenReadsAsOneDocument) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    const QString text = longReplyText(GetParam().formulaEvery);
    const ChatMessage longReply = reply(text);
    ChatState state;
    state.messages << ChatMessage::user(QStringLiteral("Everything?")) << longReply;
    notifier_->show(state);
    ChatMessageBubble* bubble = panel_->bubbleFor(longReply.id);
    // Counted right after show, before events are processed: the page opens at the end of a
    // conversation, so the last piece has to be there at once while the rest may follow.
    ASSERT_EQ(piecesOf(bubble).size(), 1) << "only the end is written at once";
    const QList<QWidget*> blanks = bubble->findChildren<QWidget*>(QStringLiteral("chat-message-piece-blank"));
    EXPECT_GE(blanks.size(), 3);
    const QLayout* column = piecesOf(bubble).first()->parentWidget()->layout();
    EXPECT_EQ(column->itemAt(column->count() - 1)->widget(), piecesOf(bubble).first()) << "the end is the piece written";

    ASSERT_TRUE(allWritten(bubble));
    QCoreApplication::processEvents();
    const QList<RichMarkdownView*> pieces = piecesOf(bubble);
    // The yardstick for everything below: the same text in a single view with the same font,
    // palette and width. The height of 100 has no bearing, as the needed height is asked for by
    // width.
    RichMarkdownView whole;
    whole.setFont(pieces.first()->font());
    whole.setPalette(pieces.first()->palette());
    const int width = pieces.first()->width();
    whole.resize(width, 100);
    whole.wrapAt(width);
    whole.setMarkdown(text);
    QStringList texts;
    for (const RichMarkdownView* piece : pieces) {
        EXPECT_EQ(piece->width(), width);
        texts << piece->toPlainText();
    }
    // Each piece ends where a block of the whole ends, so one newline between the pieces restores
    // the text. A block lost, doubled or split at a cut would show here.
    EXPECT_EQ(texts.join(u'\n'), whole.toPlainText());
    // Formulas are typeset a moment after they are written, in the pieces as in the whole.
    const QWidget* body = pieces.first()->parentWidget();
    // Spins instead of comparing once, because a formula changes the height when it is typeset.
    // Equality covers the margins at the cuts: a heading's top margin or a formula's bottom margin
    // counted twice or dropped would leave a difference.
    EXPECT_TRUE(spinUntil([&] { return body->height() == whole.heightForWidth(width); }))
        << body->height() << " against " << whole.heightForWidth(width);

    // Select-all and copy in any piece take the whole reply, as the one document's would.
    whole.selectAll();
    whole.copy();
    const QString wholeCopy = QApplication::clipboard()->text();
    // Emptied so that a copy that does nothing cannot pass on the text left there by the line
    // above.
    QApplication::clipboard()->clear();
    // The second piece is used, which is neither the first nor the last, so the selection has to
    // spread in both directions.
    pieces[1]->setFocus();
    QTest::keySequence(pieces[1], QKeySequence::SelectAll);
    QTest::keySequence(pieces[1], QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), wholeCopy);

    // A press in one piece takes the selection away from the others.
    QTest::mouseClick(pieces[3]->viewport(), Qt::LeftButton, {}, QPoint(2, 2));
    for (const RichMarkdownView* piece : pieces) EXPECT_FALSE(piece->textCursor().hasSelection());

    // A drag from the first piece into the third selects the rest of the first, all of the
    // second and the third up to the pointer.
    QWidget* from = pieces[0]->viewport();
    const QPoint start(2, 2);
    QTest::mousePress(from, Qt::LeftButton, {}, start);
    // A point 5 pixels below the top of the third piece, in the coordinates of the common parent.
    // The move and the release go to the first piece, as Qt keeps sending them to the widget where
    // the button was pressed, and mapFrom turns the point into one below that widget.
    const QPoint into(20, pieces[2]->y() + 5);
    QTest::mouseMove(from, from->mapFrom(body, into));
    QTest::mouseRelease(from, Qt::LeftButton, {}, from->mapFrom(body, into));
    EXPECT_EQ(pieces[1]->textCursor().selectionStart(), 0);
    // characterCount includes the final paragraph separator, behind which no cursor can stand, so
    // the last position is the count less one.
    EXPECT_EQ(pieces[1]->textCursor().selectionEnd(), pieces[1]->document()->characterCount() - 1);
    EXPECT_EQ(pieces[2]->textCursor().selectionStart(), 0);
    EXPECT_GT(pieces[2]->textCursor().selectionEnd(), 0);
    EXPECT_FALSE(pieces[3]->textCursor().hasSelection());
    pieces[0]->setFocus();
    QTest::keySequence(pieces[0], QKeySequence::Copy);
    // What the clipboard should hold is put together from each piece's own selection, with a
    // newline at each cut. The check that the first part is not empty makes sure the drag began in
    // the first piece.
    const QString dragged =
        QStringList{pieces[0]->copiedText(), pieces[1]->copiedText(), pieces[2]->copiedText()}.join(u'\n');
    EXPECT_FALSE(pieces[0]->copiedText().isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), dragged);
    // The same stretch of the one document copies the same text.
    const int third = pieces[0]->document()->characterCount() + pieces[1]->document()->characterCount();
    QTextCursor same(whole.document());
    same.setPosition(pieces[0]->textCursor().selectionStart());
    same.setPosition(third + pieces[2]->textCursor().selectionEnd(), QTextCursor::KeepAnchor);
    whole.setTextCursor(same);
    EXPECT_EQ(whole.copiedText(), dragged);
}

// The worker's pieces of a text replaced, in colours changed, or of a page closed, while they are
// written never reach the page.
TEST_F(LongReplyTest, ShownAnewRecolouredOrClosedWhileItsPiecesAreWritten) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    // The text is built with 0 and not with GetParam, which may not be called here: this case is
    // not one of the parameterised ones. No formulas means that the pieces go to the worker, which
    // is what the case is about.
    ChatMessage longReply = reply(longReplyText(0));
    ChatState state;
    state.messages << ChatMessage::user(QStringLiteral("Everything?")) << longReply;
    notifier_->show(state);
    QCoreApplication::processEvents();
    // One word differs in every round of the text, so a piece left over from the first version
    // would show wherever it landed.
    const QString replaced = QString(longReplyText(0)).replace(QStringLiteral("closing"), QStringLiteral("last"));
    longReply.text = replaced;
    state.messages[1] = longReply;
    // Shown under the same id while pieces of the first text may still be on their way. Each must
    // be dropped when it arrives, for its text is no longer the message's.
    notifier_->show(state);
    ChatMessageBubble* bubble = panel_->bubbleFor(longReply.id);
    ASSERT_TRUE(allWritten(bubble));
    QStringList texts;
    for (const RichMarkdownView* piece : piecesOf(bubble)) texts << piece->toPlainText();
    RichMarkdownView whole;
    whole.setMarkdown(replaced);
    EXPECT_EQ(texts.join(u'\n'), whole.toPlainText());

    longReply.text = longReplyText(0);
    state.messages[1] = longReply;
    notifier_->show(state);
    QCoreApplication::processEvents();
    // As a change of theme does.
    const QPalette before = QApplication::palette();
    // The palette belongs to the whole application. The guard puts it back even when an assertion
    // leaves the test early, so later cases are not drawn in these colours.
    const auto restore = qScopeGuard([before] { QApplication::setPalette(before); });
    QPalette recoloured = before;
    recoloured.setColor(QPalette::Highlight, QColor(0x12, 0x9a, 0x34));
    // Changed after the pieces were started, so some may have been written with the old link
    // colour. The page must not show those as they are.
    QApplication::setPalette(recoloured);
    ASSERT_TRUE(allWritten(bubble));
    // Takes the colour of the first link in a piece. Each round of the text has a link, so every
    // piece holds one; a piece without would give an invalid colour and fail the comparison.
    const auto linkColour = [](const QTextDocument& document) {
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().isAnchor()) return it.fragment().charFormat().foreground().color();
        return QColor();
    };
    for (const RichMarkdownView* piece : piecesOf(bubble))
        EXPECT_EQ(linkColour(*piece->document()), piece->palette().color(QPalette::Highlight))
            << "piece at " << piece->y();

    longReply.text = replaced;
    state.messages[1] = longReply;
    notifier_->show(state);
    // QPointer turns null when the bubble is deleted, so the test can ask about it afterwards
    // without touching freed memory.
    QPointer<ChatMessageBubble> closed = panel_->bubbleFor(longReply.id);
    panel_.reset();
    // The order forces the late case: the page is gone, the worker then finishes, and the results
    // it posted are delivered. A delivery that still used the closed page would fail here and not
    // in some later test.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(closed.isNull());
}

TEST_F(ChatPanelTest, QuestionsSitRightAndRepliesLeftWithinTheWidthShare) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    ChatState state;
    // A run of 400 letters has no place to break between words, so it would push a bubble past its
    // limit if the width were not enforced.
    state.messages << ChatMessage::user(QString(400, u'q')) << reply(QString(400, u'r'));
    notifier_->show(state);
    QCoreApplication::processEvents();
    // Laying out the bubbles can post further events, such as a new width for the text; the second
    // round takes care of those before anything is measured.
    QCoreApplication::processEvents();
    const auto* question = panel_->bubbleFor(state.messages[0].id)->findChild<QWidget*>(QStringLiteral("chat-bubble-question"));
    const auto* answer = panel_->bubbleFor(state.messages[1].id)->findChild<QWidget*>(QStringLiteral("chat-bubble-reply"));
    ASSERT_TRUE(question && answer);
    const int listWidth = panel_->messageList()->viewport()->width();
    // A tenth of the list's width separates the two sides: a question starts beyond it and a reply
    // before it. The limit of 0.78 applies to both.
    EXPECT_GT(question->geometry().left(), listWidth / 10) << "pushed to the right";
    EXPECT_LT(answer->geometry().left(), listWidth / 10);
    EXPECT_LE(question->width(), int(panel_->window()->width() * 0.78));
    EXPECT_LE(answer->width(), int(panel_->window()->width() * 0.78));
}

TEST_F(ChatPanelTest, AShortMessageGetsABubbleOfItsOwnSizeAndALongOneTheWholeShare) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    ChatState state;
    // The last reply begins with a short paragraph and goes on with a long one. The widest
    // paragraph has to decide the width, or the bubble would be sized for "Short" alone.
    state.messages << ChatMessage::user(QStringLiteral("Third try")) << reply(QStringLiteral("Done."))
                   << ChatMessage::user(QString(400, u'q')) << reply(QStringLiteral("Short\n\n") + QString(400, u'r'));
    notifier_->show(state);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const int share = int(panel_->window()->width() * 0.78);
    // Questions stand at even indices and replies at odd ones, and their cards carry different
    // names.
    const auto card = [&](int i) {
        return panel_->bubbleFor(state.messages[i].id)
            ->findChild<QWidget*>(i % 2 ? QStringLiteral("chat-bubble-reply") : QStringLiteral("chat-bubble-question"));
    };
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(card(i));
        // Half the share is a generous bound. What counts is that a few words do not stretch the
        // bubble, while the following checks make sure it was not made too narrow for its footer
        // or its single line.
        EXPECT_LT(card(i)->width(), share / 2) << "a few words";
        auto* footer = card(i)->findChild<QWidget*>(QStringLiteral("chat-bubble-footer"));
        ASSERT_TRUE(footer);
        EXPECT_LE(footer->geometry().right(), card(i)->width()) << "the footer fits";
        auto* text = card(i)->findChild<QTextEdit*>(QStringLiteral("chat-message-text"));
        ASSERT_TRUE(text);
        EXPECT_FALSE(text->horizontalScrollBar()->isVisible()) << "the text fits without scrolling";
        EXPECT_EQ(text->document()->lineCount(), 1) << "and is not wrapped";
    }
    for (int i : {2, 3}) {
        SCOPED_TRACE(i);
        const QWidget* bubble = panel_->bubbleFor(state.messages[i].id);
        const QMargins margins = bubble->layout()->contentsMargins();
        // The space inside the bubble's margins can be less than the share of the window, for
        // instance when a scroll bar takes some of the list. The card must then fill that space
        // and not run over it.
        const int room = bubble->width() - margins.left() - margins.right();
        EXPECT_EQ(card(i)->width(), std::min(share, room)) << "a long text takes the whole share";
    }
    EXPECT_EQ(card(1)->geometry().left(), card(3)->geometry().left()) << "replies keep to the left edge";
    EXPECT_EQ(card(0)->geometry().right(), card(2)->geometry().right()) << "questions keep to the right edge";
}

TEST_F(ChatPanelTest, AQuestionsTextStandsOutFromItsBubbleInTheLightAndTheDarkTheme) {
    const QPalette before = QApplication::palette();
    struct Case {
        const char* theme;
        QColor page, text, accent;
    };
    const Case cases[] = {{"light", QColor(0xF8, 0xF9, 0xFB), QColor(0x1A, 0x1C, 0x1E), QColor(0x1E, 0x5A, 0xA8)},
                          {"dark", QColor(0x11, 0x14, 0x18), QColor(0xE3, 0xE3, 0xE3), QColor(0xA8, 0xC7, 0xFA)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme);
        // Built from the palette saved at the start and not from the round before, so no colour of
        // the light theme carries over into the dark one.
        QPalette palette = before;
        palette.setColor(QPalette::Base, c.page);
        palette.setColor(QPalette::Window, c.page);
        palette.setColor(QPalette::WindowText, c.text);
        palette.setColor(QPalette::Text, c.text);
        palette.setColor(QPalette::Highlight, c.accent);
        // Set before the page is opened, so the bubble is drawn with these colours from the start.
        QApplication::setPalette(palette);
        open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
        ChatState state;
        state.messages << ChatMessage::user(QStringLiteral("q"));
        notifier_->show(state);
        QCoreApplication::processEvents();
        auto* card = panel_->bubbleFor(state.messages[0].id)->findChild<QWidget*>(QStringLiteral("chat-bubble-question"));
        ASSERT_TRUE(card);
        const QImage shot = card->grab().toImage();
        // One pixel 20 in from the right edge, at half height, is taken as the bubble's fill. The
        // question is a single letter so that its text stays away from that spot.
        const QColor fill = shot.pixelColor(shot.width() - 20, shot.height() / 2);
        // The fill is mixed by the page, so it is measured from the picture and compared with the
        // text colour that was set; the ratio has to reach 4.5 in both themes.
        EXPECT_GE(test::contrastRatio(fill, c.text), 4.5) << fill.name().toStdString();
    }
    QApplication::setPalette(before);
}

TEST_F(ChatPanelTest, ResendAndUndoBringTheOldReplyBackWithoutScrollingForAnEarlierQuestion) {
    ScriptedModel server("/v1/chat/completions", "text/event-stream", {openAiReply("", {"Fresh reply"})});
    open(chatSettings("lmstudio", server.baseUrl()));
    ChatState state = exchange(2);
    // show fills only the memory. The rows are needed too, because the resend and the undo write
    // to them.
    for (const ChatMessage& message : state.messages) runTask(notifier_->persistMapMessage(QStringLiteral("m1"), message));
    notifier_->show(state);
    QCoreApplication::processEvents();

    // The first of two questions, so messages follow the reply that will be replaced. For the last
    // question the page would have reason to scroll to the end; here that would carry the reader
    // away from the place.
    panel_->resendFromBubble(state.messages[0].id);
    EXPECT_TRUE(panel_->isResendingEarlier());
    // An earlier animation may still be held by the page. Comparing pointers afterwards tells a
    // new scroll from that old one.
    QPropertyAnimation* before = panel_->scrollAnimation();
    ASSERT_TRUE(spinUntil([&] { return !panel_->isResendingEarlier(); }));
    EXPECT_EQ(notifier_->state().messages[1].text, QStringLiteral("Fresh reply"));
    EXPECT_EQ(notifier_->state().messages[1].id, state.messages[1].id);
    EXPECT_EQ(notifier_->state().messages[3].text, QStringLiteral("Answer 1")) << "later messages stay";
    EXPECT_TRUE(!panel_->scrollAnimation() || panel_->scrollAnimation() == before)
        << "an earlier question's resend does not scroll";

    // Looked up from the window, as the bar with the undo is not part of any bubble.
    auto* undo = panel_->window()->findChild<QAbstractButton*>(QStringLiteral("snack_bar_action"));
    ASSERT_NE(undo, nullptr);
    EXPECT_EQ(undo->text(), QStringLiteral("Undo"));
    undo->click();
    ASSERT_TRUE(spinUntil([&] { return notifier_->state().messages[1].text == QStringLiteral("Answer 0"); }));
    // The text can be back in memory before the page has finished the undo, so this waits for the
    // page as well before its bubble is read.
    ASSERT_TRUE(spinUntil([&] { return !panel_->isResendingEarlier(); }));
    EXPECT_EQ(panel_->bubbleFor(state.messages[1].id)->message().text, QStringLiteral("Answer 0"))
        << "the page shows the reply that came back";
}

TEST_F(ChatPanelTest, StyledCopyIsSavedOnDoneAndCancelSavesNothing) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    ChatState state = exchange();
    for (const ChatMessage& message : state.messages) runTask(notifier_->persistMapMessage(QStringLiteral("m1"), message));
    notifier_->show(state);
    QCoreApplication::processEvents();
    ChatMessageBubble* bubble = panel_->bubbleFor(state.messages[1].id);

    bubble->findChild<QToolButton*>(QStringLiteral("chat-style-text"))->click();
    ASSERT_TRUE(bubble->isStyling());
    EXPECT_FALSE(bubble->findChild<QWidget*>(QStringLiteral("chat-bubble-footer"))->isVisible());
    // The footer is hidden while the editor is open. This update concerns the other message, and a
    // page that rebuilt all bubbles for it would throw away the user's unfinished styling.
    notifier_->updateMessage(state.messages[0].id, [](const ChatMessage& m) { return m.copyWith({.statusLine = "x"}); });
    EXPECT_TRUE(bubble->isStyling()) << "other updates leave the editor open";
    bubble->findChild<QPushButton*>(QStringLiteral("chat-styling-cancel"))->click();
    EXPECT_FALSE(bubble->isStyling());

    bubble->findChild<QToolButton*>(QStringLiteral("chat-style-text"))->click();
    // A cursor on the editor's own document makes the whole text bold, the way a format button
    // would, without needing the editor's toolbar.
    QTextCursor all(bubble->stylingDocument()->document());
    all.select(QTextCursor::Document);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    all.mergeCharFormat(bold);
    bubble->findChild<QPushButton*>(QStringLiteral("chat-styling-done"))->click();
    // The copy is written to the database first, so it shows up in the message only after some
    // events have run.
    ASSERT_TRUE(spinUntil([&] { return notifier_->state().messages[1].contentHtml.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(notifier_->state().messages[1].contentHtml->contains(QStringLiteral("<b>")));
    EXPECT_FALSE(bubble->isStyling());
    EXPECT_NE(bubble->findChild<QWidget*>(QStringLiteral("chat-message-styled")), nullptr)
        << "the saved copy shows instead of the Markdown";

    bubble->findChild<QToolButton*>(QStringLiteral("chat-copy-message"))->click();
    // The question and answer count from 0, so messages[1] is "Answer 0". The clipboard gets the
    // message's text, without the bold of the styled copy.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Answer 0")) << "the copy is of the text";
}

TEST_F(ChatPanelTest, DeleteAndClearAskFirstAndRemoveStoredRows) {
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));
    ChatState state = exchange(2);
    for (const ChatMessage& message : state.messages) runTask(notifier_->persistMapMessage(QStringLiteral("m1"), message));
    notifier_->show(state);
    QCoreApplication::processEvents();
    // The buttons are named after their dialog: "chat-delete-dialog" with "-cancel" gives the name
    // looked for. The assertion leaves only this helper, so a missing dialog is reported with its
    // name.
    const auto answer = [&](const QString& dialogKey, const char* button) {
        auto* dialog = panel_->findChild<QDialog*>(dialogKey);
        ASSERT_NE(dialog, nullptr) << dialogKey.toStdString();
        dialog->findChild<QPushButton*>(dialogKey + QString::fromLatin1(button))->click();
        QCoreApplication::processEvents();
    };

    panel_->bubbleFor(state.messages[1].id)->findChild<QToolButton*>(QStringLiteral("chat-delete-message"))->click();
    // Cancel comes first, to show that the click on the bubble does nothing by itself. The same
    // button must then offer the dialog a second time.
    answer(QStringLiteral("chat-delete-dialog"), "-cancel");
    EXPECT_EQ(notifier_->state().messages.size(), 4);
    panel_->bubbleFor(state.messages[1].id)->findChild<QToolButton*>(QStringLiteral("chat-delete-message"))->click();
    answer(QStringLiteral("chat-delete-dialog"), "-confirm");
    // Waits for the database, where one of four rows goes. The page is checked afterwards: the
    // deleted reply has no bubble left and its question keeps its own.
    ASSERT_TRUE(spinUntil([&] { return storedRows().size() == 3; }));
    EXPECT_EQ(notifier_->state().messages.size(), 3) << "the reply goes, its question stays";
    EXPECT_EQ(panel_->bubbleFor(state.messages[1].id), nullptr);
    EXPECT_NE(panel_->bubbleFor(state.messages[0].id), nullptr);

    find<QToolButton>(QStringLiteral("chat-clear-conversation"))->click();
    answer(QStringLiteral("chat-clear-dialog"), "-confirm");
    ASSERT_TRUE(spinUntil([&] { return storedRows().isEmpty() && notifier_->state().messages.isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown(QStringLiteral("chat-empty-state")));
    EXPECT_FALSE(shown(QStringLiteral("chat-clear-conversation")));
}

TEST(ChatStylingStart, StoredCopyOnlyWhenItHoldsTagsAndNoMarkdownMarks) {
    // A stored copy is reused only when it carries real styling. The third row has none beyond its
    // paragraph, and the last three still hold Markdown marks, a sign that the copy was not made
    // from rendered text; for these the styling starts from the message itself.
    const struct {
        const char* what;
        std::optional<QString> contentHtml;
        bool fromStoredCopy;
    } cases[] = {
        {"no copy", std::nullopt, false},
        {"copy with bold", QStringLiteral("<p><b>Answer</b></p>"), true},
        {"copy without tags", QStringLiteral("<p>Answer</p>"), false},
        {"copy still holding **", QStringLiteral("<p><b>A</b> **x**</p>"), false},
        {"copy holding a heading mark", QStringLiteral("<p><i>A</i></p>\n## Title"), false},
        {"copy holding a list star", QStringLiteral("<p><u>A</u></p><p>* item</p>"), false},
    };
    for (const auto& c : cases) {
        ChatMessage message = ChatMessage::assistant(QStringLiteral("**Answer**"));
        message.contentHtml = c.contentHtml;
        const QString start = stylingStartHtml(message);
        // Equality with the stored copy is the test for reuse, and the expectation runs both ways:
        // the one good copy must come back unchanged, and each of the others must not.
        EXPECT_EQ(start == c.contentHtml.value_or(QString()), c.fromStoredCopy) << c.what << ": " << start.toStdString();
    }
}

TEST(PaperHitDetails, JoinsYearCategoriesAndTopic) {
    // The year is the first four characters of the date: "2024-01-05" gives 2024, while "24" is
    // too short and leaves no year. Parts that are missing take their separator with them, so no
    // line begins or ends with a dot, and a hit with nothing to tell gives an empty line.
    const struct {
        std::optional<QString> created;
        QStringList categories;
        std::optional<QString> topic;
        QString line;
    } cases[] = {
        {"2024-01-05", {"cs.CL", "cs.LG"}, QStringLiteral("Parsing"), "2024 \u00b7 cs.CL cs.LG \u00b7 Parsing"},
        {"24", {"cs.CL"}, std::nullopt, "cs.CL"},
        {std::nullopt, {"cs.CL"}, std::nullopt, "cs.CL"},
        {"2023-11-02", {}, QStringLiteral("Graphs"), "2023 \u00b7 Graphs"},
        {"", {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        PaperHit hit;
        hit.paper.created = c.created;
        hit.paper.categories = c.categories;
        hit.topic = c.topic;
        EXPECT_EQ(paperHitDetailLine(hit), c.line);
    }
}

TEST_F(ChatPanelTest, AHostileReplyLoadsNothingRemoteAndOpensOnlyWebAndMailLinks) {
    test::LocalHttpServer remote;
    // Answers any path and keeps a list of requests. An image or page that the reply tried to load
    // would therefore succeed and be recorded, not fail unseen.
    remote.server().Get(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    remote.start();
    const QString base = remote.baseUrl();
    open(chatSettings("lmstudio", QStringLiteral("http://127.0.0.1:1")));

    QString hostile = QStringLiteral("<img src=\"%1/raw.png\"><script>alert(1)</script>\n\n"
                                     "![remote](%1/md.png)\n\n"
                                     "[file](file:///etc/passwd) [web](https://example.org/a) [mail](mailto:a@b.co) "
                                     "[js](javascript:alert(1)) <file:///etc/hosts> [local](%1/page)\n\n")
                          .arg(base);
    // Three shapes that are costly for a parser: 3000 nested quotes, 3000 open brackets, and a
    // list 200 levels deep whose last line is indented by 398 blanks. Ordinary text then fills the
    // reply up to a million characters.
    hostile += QString(3000, u'>') + QStringLiteral(" deep\n\n") + QString(3000, u'[') + QStringLiteral("x\n\n");
    for (int depth = 0; depth < 200; ++depth) hostile += QString(depth * 2, u' ') + QStringLiteral("- level\n");
    while (hostile.size() < 1'000'000) hostile += QStringLiteral("Some **bold** and _italic_ text with `code`.\n\n");
    ChatState state;
    ChatMessage hostileReply = reply(hostile);
    // Put together by hand, because paperSourceForId would build an arXiv address from the id. The
    // row of this source is clicked below like any other.
    hostileReply.sources = QList<PaperSource>{{"1", "Local file", "file:///etc/passwd"}};
    state.messages << ChatMessage::user(QStringLiteral("Go")) << hostileReply;
    notifier_->show(state);
    QCoreApplication::processEvents();

    auto* view = panel_->bubbleFor(hostileReply.id)->findChild<RichMarkdownView*>(QStringLiteral("chat-message-text"));
    ASSERT_NE(view, nullptr);
    // Collects each distinct link target from the rendered document, in the order of the text.
    // Taking them from there and not from the Markdown means that only links a user could really
    // click are tried.
    QStringList anchors;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (const QString href = it.fragment().charFormat().anchorHref(); !href.isEmpty() && !anchors.contains(href))
                anchors << href;
    EXPECT_GE(anchors.size(), 3) << "the links are there to click";

    UrlRecorder recorder;
    const char* schemes[] = {"http", "https", "mailto", "file", "javascript"};
    // The recorder takes over all five schemes, including the two that must not be opened. No
    // program starts during the test, and a wrong call would be seen instead of lost.
    for (const char* scheme : schemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    // The signal is sent directly, as a click on the link would send it, so the page's own filter
    // decides what goes on to the desktop.
    for (const QString& href : anchors) Q_EMIT view->anchorClicked(QUrl(href));
    auto* sources = panel_->bubbleFor(hostileReply.id)->findChild<SourcesList*>();
    // The list of sources starts closed, so it has to be opened before its row can be clicked.
    QTest::mouseClick(sources->findChild<QToolButton*>(), Qt::LeftButton);
    QWidget* row = sources->findChild<QWidget*>(QStringLiteral("research_source-row"));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton);
    // The recorder lives only until the end of this test, so the handlers are taken back before
    // the results are looked at.
    for (const char* scheme : schemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));

    for (const QString& opened : recorder.opened) {
        const QString scheme = QUrl(opened).scheme();
        EXPECT_TRUE(scheme == "http" || scheme == "https" || scheme == "mailto") << opened.toStdString();
    }
    // The loop above would also pass if nothing had been opened. These two lines make sure that
    // web and mail links still work.
    EXPECT_TRUE(recorder.opened.contains(QStringLiteral("https://example.org/a")));
    EXPECT_TRUE(recorder.opened.contains(QStringLiteral("mailto:a@b.co")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(remote.requests().empty()) << "nothing is fetched for the reply";
}

// Return deleted the message (or cleared the conversation): the confirmation was the default.
TEST(ChatConfirmation, ReturnAnswersCancel) {
    QWidget window;
    window.show();
    bool confirmed = false;
    confirmWithDialog(&window, QStringLiteral("chat-delete-dialog"), QStringLiteral("Delete message?"),
                      QStringLiteral("This removes the message."), QStringLiteral("Delete"), [&confirmed] { confirmed = true; });
    auto* dialog = window.findChild<QDialog*>(QStringLiteral("chat-delete-dialog"));
    ASSERT_NE(dialog, nullptr);
    // Pressing Return has to give the rejected result, and the action passed in must not run. A
    // stray key press then costs the user a dialog and not a message.
    EXPECT_EQ(test::answerToReturn(dialog), QDialog::Rejected);
    EXPECT_FALSE(confirmed);
}

}  // namespace
}  // namespace tarnwell

#include "chat_panel_test.moc"
