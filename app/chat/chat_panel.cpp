/*
 * Shows a conversation with the model and keeps the page in step with the notifier that holds the
 * messages. The constructor builds the widgets once; after that, a change in the conversation, the
 * settings or the model registry leads to rebuild(), which reads the current states and adjusts
 * what is shown. User actions go the other way: they call the notifier, and its change signal
 * brings the result back to the bubbles. Two flags steer scrolling: followingEnd_ keeps a growing
 * list at its end, and isResendingEarlier_ suppresses the scroll to the end while an exchange is
 * replaced.
 */
#include "app/chat/chat_panel.h"

#include "app/chat/chat_message_view.h"
#include "app/core/async.h"
#include "app/llm/model_activity.h"
#include "app/richtext/rich_text_draft.h"
#include "app/richtext/rich_text_input_widget.h"
#include "app/settings/provider_presets.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/ai_waiting_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/page_stack.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/scroll_edge_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace tarnwell {

namespace {

// Plain text format keeps markup in a string literal: "<b>" shows as those three characters. The
// label has no parent until a layout takes it.
QLabel* plainText(const QString& text, const char* key) {
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(key));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QToolButton* titleAction(const char* icon, const QString& tooltip, const char* key) {
    auto* button = new QToolButton;
    button->setObjectName(QLatin1String(key));
    setIconOnly(button, QString::fromLatin1(icon), tooltip);
    button->setAutoRaise(true);
    return button;
}

// Expects a count of at least 1, which rebuild() checks first. A count of 3 gives "3 earlier
// messages were not sent to the model…"; 1 has its own sentence.
QString omittedText(int count) {
    if (count == 1) return QStringLiteral("The earliest message was not sent to the model: the chat is too long for it.");
    return QString::number(count) + QStringLiteral(" earlier messages were not sent to the model: the chat is too long for it.");
}

}  // namespace

// The order matters: many widget pointers have no initial value, so everything rebuild() touches
// must be built before the signals are connected and before the first rebuild() at the end.
ChatPanel::ChatPanel(ChatPanelInputs inputs, ChatPanelServices services, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      services_(std::move(services)),
      composerDocument_(std::make_unique<RichTextDraft>()) {
    setObjectName(QStringLiteral("chat_panel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeTitleBar());

    messageArea_ = new QStackedWidget;
    messageArea_->setObjectName(QStringLiteral("chat-message-area"));
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("chat-empty-state"));
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    auto* sparkle = iconLabel(QStringLiteral("auto_awesome"), 48, QPalette::Highlight);
    sparkle->setObjectName(QStringLiteral("chat-empty-icon"));
    sparkle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(sparkle);
    emptyTitle_ = plainText({}, "chat-empty-title");
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle_);
    emptySubtitle_ = plainText({}, "chat-empty-subtitle");
    emptySubtitle_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptySubtitle_);
    emptyColumn->addStretch(1);
    // The empty state is added first and so has index 0; the message list becomes index 1.
    // rebuild() picks the page by these numbers.
    messageArea_->addWidget(empty);

    list_ = new QScrollArea;
    list_->setObjectName(QStringLiteral("chat-message-list"));
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* listContent = new QWidget;
    listContent->setObjectName(QStringLiteral("chat-message-column"));
    listColumn_ = new QVBoxLayout(listContent);
    listColumn_->setContentsMargins(0, 8, 0, 8);
    listColumn_->setSpacing(0);
    // Every bubble but the last stands in a column of its own: a streamed reply then lays out the
    // list's three items, and the settled bubbles keep their places without being asked again.
    settled_ = new QWidget;
    settled_->setObjectName(QStringLiteral("chat-settled-messages"));
    settledColumn_ = new QVBoxLayout(settled_);
    settledColumn_->setContentsMargins(0, 0, 0, 0);
    settledColumn_->setSpacing(0);
    // Item 0 of the list column is the settled block. syncBubbles() inserts the last bubble at
    // index 1, between this block and the stretch, which pushes short conversations to the top.
    listColumn_->addWidget(settled_);
    listColumn_->addStretch(1);
    // The list grows as a reply streams in: only what it gains is painted, not every message in view.
    listContent->setAttribute(Qt::WA_StaticContents);
    list_->setWidget(listContent);
    messageArea_->addWidget(list_);
    // Bubbles settle their heights over several layout passes after they are shown: a list
    // scrolled to its end stays there until the user scrolls it.
    QScrollBar* bar = list_->verticalScrollBar();
    // With an animation at hand, its target moves to the new maximum, because setting the bar
    // directly would compete with the animation's own steps. Otherwise the bar jumps to the end.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (!followingEnd_) return;
        if (scrollAnimation_) scrollAnimation_->setEndValue(maximum);
        else bar->setValue(maximum);
    });
    // Qt emits actionTriggered for slider actions such as a drag, a step or the wheel, but not for
    // setValue(). The following above therefore does not switch itself off, while the user's own
    // scrolling does.
    connect(bar, &QScrollBar::actionTriggered, this, [this] {
        followingEnd_ = false;
        if (scrollAnimation_) scrollAnimation_->stop();
    });
    column->addWidget(messageArea_, 1);

    omitted_ = plainText({}, "omitted-earlier-hint");
    omitted_->setContentsMargins(16, 4, 16, 4);
    column->addWidget(omitted_);
    failureSlot_ = new QWidget;
    failureSlot_->setObjectName(QStringLiteral("chat-failure-notice"));
    // A layout constructed with a widget installs itself on it, so the pointer need not be kept:
    // layout() returns it.
    new QVBoxLayout(failureSlot_);
    failureSlot_->layout()->setContentsMargins(16, 4, 16, 4);
    column->addWidget(failureSlot_);
    busySlot_ = new QWidget;
    busySlot_->setObjectName(QStringLiteral("chat-busy-slot"));
    new QVBoxLayout(busySlot_);
    busySlot_->layout()->setContentsMargins(16, 4, 16, 4);
    column->addWidget(busySlot_);
    column->addWidget(makeComposer());

    // Only a change in the conversation scrolls to the end. A change in the settings or the
    // registry rebuilds without moving the reader's place.
    connect(services_.notifier.get(), &NotifierBase::changed, this, [this] {
        rebuild();
        scrollToEndAfterFrame();
    });
    connect(services_.settings.get(), &NotifierBase::changed, this, &ChatPanel::rebuild);
    connect(services_.registry.get(), &NotifierBase::changed, this, &ChatPanel::rebuild);
    rebuild();
}

// Members are destroyed before the QWidget base deletes the child widgets. Left to that order, the
// input would outlive composerDocument_, which it refers to.
ChatPanel::~ChatPanel() {
    // The input edits the draft: it goes first.
    delete composerArea_;
}

QWidget* ChatPanel::makeTitleBar() {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("chat-title-bar"));
    bar->setMinimumHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(makePageBackButton(this, QStringLiteral("chat-back")));
    // Set once: rebuild() does not refresh this label, so it keeps the title the page was opened
    // with.
    title_ = new QLabel(title());
    title_->setObjectName(QStringLiteral("chat-title"));
    title_->setTextFormat(Qt::PlainText);
    setScaledFont(title_, 1.4);
    row->addWidget(title_, 1);
    cloudChip_ = new QLabel(QStringLiteral("\u2601 Cloud"));
    cloudChip_->setObjectName(QStringLiteral("cloud-provider-chip"));
    cloudChip_->setTextFormat(Qt::PlainText);
    cloudChip_->setStyleSheet(QStringLiteral("border: 1px solid palette(mid); border-radius: 8px; padding: 2px 8px;"));
    row->addWidget(cloudChip_);
    clear_ = titleAction("delete_sweep", QStringLiteral("Clear conversation"), "chat-clear-conversation");
    connect(clear_, &QToolButton::clicked, this, &ChatPanel::confirmClearConversation);
    row->addWidget(clear_);
    auto* settings = titleAction("settings", QStringLiteral("Settings"), "chat-settings");
    connect(settings, &QToolButton::clicked, this, [this] {
        // An empty std::function throws when called, hence the check; without a handler the button
        // does nothing.
        if (services_.openSettings) services_.openSettings(this);
    });
    row->addWidget(settings);
    return bar;
}

// Builds two nested stacks that rebuild() switches by index. In composerArea_, 0 is the composer
// and 1 the button that leads to the settings; in sendControl_, 0 is the send button and 1 the
// spinner with the stop button.
QWidget* ChatPanel::makeComposer() {
    composerArea_ = new QStackedWidget;
    composerArea_->setObjectName(QStringLiteral("chat-composer-area"));
    auto* composer = new QWidget;
    composer->setObjectName(QStringLiteral("chat-composer"));
    auto* row = new QHBoxLayout(composer);
    row->setContentsMargins(12, 8, 12, 12);
    RichTextInputOptions options;
    options.hint =
        inputs_.node ? QStringLiteral("Ask about this node\u2026") : QStringLiteral("Ask about this map\u2026");
    options.minHeight = 44;
    options.maxHeight = 160;
    // The input works on the draft owned by the page, so composerText() and sendFromComposer()
    // read and clear the document directly.
    input_ = new RichTextInput(*composerDocument_, options);
    input_->setObjectName(QStringLiteral("chat-composer-input"));
    input_->editor()->installEventFilter(this);
    composerEditor_ = input_->editor();
    row->addWidget(input_, 1, Qt::AlignBottom);

    sendControl_ = new QStackedWidget;
    sendControl_->setObjectName(QStringLiteral("chat-send-control"));
    // A fixed size for both pages keeps the input's width unchanged when the send button gives way
    // to the spinner.
    sendControl_->setFixedSize(44, 44);
    send_ = new QPushButton(themedIcon(QStringLiteral("send")), QString());
    send_->setObjectName(QStringLiteral("chat-send-button"));
    send_->setToolTip(QStringLiteral("Send"));
    connect(send_, &QPushButton::clicked, this, &ChatPanel::sendFromComposer);
    sendControl_->addWidget(send_);
    auto* stopping = new QWidget;
    auto* ringBox = new QGridLayout(stopping);
    ringBox->setContentsMargins(0, 0, 0, 0);
    ringBox->addWidget(new BusySpinner(40), 0, 0, Qt::AlignCenter);
    stop_ = new QToolButton;
    stop_->setObjectName(QStringLiteral("chat-stop-button"));
    setIconOnly(stop_, QStringLiteral("stop"), QStringLiteral("Stop generating"));
    stop_->setAutoRaise(true);
    connect(stop_, &QToolButton::clicked, this, [notifier = services_.notifier] { notifier->cancel(); });
    // Shares grid cell 0,0 with the spinner. Being added later, the button lies above it and
    // receives the clicks.
    ringBox->addWidget(stop_, 0, 0, Qt::AlignCenter);
    sendControl_->addWidget(stopping);
    row->addWidget(sendControl_, 0, Qt::AlignBottom);
    composerArea_->addWidget(composer);

    auto* configure = new QPushButton(themedIcon(QStringLiteral("settings")),
                                      QStringLiteral("Configure AI settings to start chatting"));
    configure->setObjectName(QStringLiteral("chat-configure-ai"));
    connect(configure, &QPushButton::clicked, this, [this] {
        if (services_.openSettings) services_.openSettings(this);
    });
    auto* configureBox = new QWidget;
    auto* configureRow = new QHBoxLayout(configureBox);
    configureRow->setContentsMargins(12, 8, 12, 12);
    configureRow->addWidget(configure);
    composerArea_->addWidget(configureBox);
    return composerArea_;
}

QString ChatPanel::title() const {
    if (inputs_.node) return QStringLiteral("AI Chat: ") + inputs_.node->text;
    return QStringLiteral("Chat \u2014 ") + inputs_.map.title;
}

// Searches from the newest message back, so a reply at the end is skipped. Gives nothing when the
// conversation has no user message.
std::optional<QString> ChatPanel::lastUserMessageId() const {
    const QList<ChatMessage>& messages = services_.notifier->state().messages;
    for (auto it = messages.crbegin(); it != messages.crend(); ++it)
        if (it->role == MessageRole::user) return it->id;
    return std::nullopt;
}

QString ChatPanel::composerText() const { return composerDocument_->document()->toPlainText().trimmed(); }

ChatTarget ChatPanel::target() const { return ChatTarget{inputs_.mapId, inputs_.map, inputs_.node, inputs_.nodes}; }

std::optional<ModelBusyNotice> ChatPanel::busyNotice() const { return chatBusyText(services_.registry->current()); }

// Brings the whole page in line with the current states. It can run at any time and repeatedly:
// syncBubbles(), showFailure() and showBusy() compare with what they last showed and leave
// unchanged widgets alone, which matters because a streaming reply calls this again and again.
void ChatPanel::rebuild() {
    const ChatState& state = services_.notifier->state();
    const AiSettings& settings = services_.settings->state();
    const bool configured = settings.isUsable();
    const auto busy = busyNotice();

    const bool cloud = isCloudProvider(settings.providerId);
    cloudChip_->setVisible(cloud);
    if (cloud)
        cloudChip_->setToolTip(QStringLiteral("Sent to ") + providerPresetById(settings.providerId).label +
                               QStringLiteral(" over the internet"));
    clear_->setVisible(!state.messages.isEmpty());

    if (state.messages.isEmpty()) {
        emptyTitle_->setText(configured ? QStringLiteral("Ask anything about this map") : QStringLiteral("No AI configured"));
        emptySubtitle_->setText(configured ? QStringLiteral("The map structure will be included in context.")
                                           : QStringLiteral("Open Settings to enter your API key."));
        messageArea_->setCurrentIndex(0);
    } else {
        messageArea_->setCurrentIndex(1);
    }
    const QString resendLabel =
        settings.model.isEmpty() ? QStringLiteral("Resend") : QStringLiteral("Resend to ") + settings.model;
    // A resend is offered only while nothing is being sent or looked up and the model is free.
    syncBubbles(state, resendLabel, !state.isSending && !state.isGrounding && !busy);

    omitted_->setVisible(state.omittedCount >= 1);
    if (state.omittedCount >= 1) omitted_->setText(omittedText(state.omittedCount));
    // An error is hidden while a new send runs.
    showFailure(state.isSending ? std::nullopt : state.error);
    showBusy(busy);

    composerArea_->setCurrentIndex(configured ? 0 : 1);
    // Papers are looked up before the question shows: the ring says the send was taken.
    sendControl_->setCurrentIndex(state.isSending || state.isGrounding ? 1 : 0);
    // This disables the button alone. Enter does not pass through it, so sendFromComposer() checks
    // for a busy model itself.
    send_->setEnabled(!busy);
}

// Takes the cheapest of three ways to match the bubbles to the messages: update the one message
// known to have changed, compare the messages when the ids and their order are the same, or place
// the bubbles anew. After the last way, bubbles_ holds exactly the ids in shownIds_, and the two
// shorter ways rely on that when they use a bubble without a null check.
void ChatPanel::syncBubbles(const ChatState& state, const QString& resendLabel, bool resendEnabled) {
    const bool resendChanged = resendLabel != shownResendLabel_ || resendEnabled != shownResendEnabled_;
    shownResendLabel_ = resendLabel;
    shownResendEnabled_ = resendEnabled;
    // An empty function means no resend, as for replies or while resending is disabled. The id is
    // captured by value because the callback outlives the message reference.
    const auto resendOf = [&](const ChatMessage& message) -> std::function<void()> {
        if (!resendEnabled || message.role != MessageRole::user) return {};
        return [this, id = message.id] { resendFromBubble(id); };
    };
    // Must be asked before the next line overwrites the revision. On the first call there is no
    // revision, so the shortest way is not taken before any bubble exists.
    const auto edited = shownRevision_ ? services_.notifier->editedAloneSince(*shownRevision_) : std::nullopt;
    shownRevision_ = services_.notifier->revision();
    // A changed label or availability concerns the other bubbles too, so it rules out updating one
    // alone.
    if (edited && !resendChanged) {
        // A streamed piece: one message changed where it stands, and the others are not looked at.
        const ChatMessage& message = state.messages.at(*edited);
        ChatMessageBubble* bubble = bubbles_.value(message.id);
        if (!(bubble->message() == message)) bubble->setMessage(message);
        return;
    }
    QStringList ids;
    ids.reserve(state.messages.size());
    for (const ChatMessage& message : state.messages) ids.append(message.id);
    if (ids == shownIds_) {
        // A streamed piece: the same messages in the same order, and only the changed ones shown again.
        for (const ChatMessage& message : state.messages) {
            ChatMessageBubble* bubble = bubbles_.value(message.id);
            if (!(bubble->message() == message)) bubble->setMessage(message);
            if (resendChanged) bubble->setResend(resendLabel, resendOf(message));
        }
        return;
    }
    shownIds_ = ids;
    const ChatBubbleContext context{services_.notifier, inputs_.mapId,
                                    inputs_.node ? std::optional(inputs_.node->id) : std::nullopt};
    for (qsizetype i = 0; i < state.messages.size(); ++i) {
        const ChatMessage& message = state.messages[i];
        const bool last = i + 1 == state.messages.size();
        QVBoxLayout* column = last ? listColumn_ : settledColumn_;
        // The last message goes to index 1 of the list column, the others to their own index in
        // the settled column. Going from [a, b] to [a, b, c], a stays at settled 0, b moves from
        // the list column to settled 1, and c is created at list index 1.
        const int at = last ? 1 : int(i);
        ChatMessageBubble* bubble = bubbles_.value(message.id);
        if (!bubble) {
            bubble = new ChatMessageBubble(message, context, resendLabel, resendOf(message));
            bubbles_.insert(message.id, bubble);
            column->insertWidget(at, bubble);
            continue;
        }
        if (!(bubble->message() == message)) bubble->setMessage(message);
        bubble->setResend(resendLabel, resendOf(message));
        // itemAt() gives null past the end of the column, which also means that the bubble is not
        // in its place yet.
        if (QLayoutItem* item = column->itemAt(at); !item || item->widget() != bubble) {
            // Layouts make their widgets children of the widget they lie on, so the parent tells
            // which column holds the bubble now.
            QVBoxLayout* from = bubble->parentWidget() == settled_ ? settledColumn_ : listColumn_;
            from->removeWidget(bubble);
            column->insertWidget(at, bubble);
            // Moved to the other column: shown at once, not a frame later.
            bubble->show();
        }
    }
    // Bubbles of vanished messages go last. Until then they may still stand in a column, but
    // insertions push them back: from [a, b] to [c], c takes list index 1, b slips to 2, and then
    // a and b are deleted.
    const QSet<QString> present(ids.cbegin(), ids.cend());
    for (auto it = bubbles_.begin(); it != bubbles_.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        delete it.value();
        // erase() returns the next entry, so the iterator is advanced separately only for bubbles
        // that stay.
        it = bubbles_.erase(it);
    }
}

void ChatPanel::showFailure(const std::optional<QString>& error) {
    const QString text = error.value_or(QString());
    // The text alone cannot tell an error with an empty message from no error, since both give an
    // empty string; the card's presence settles it. An unchanged error keeps its card through
    // further rebuilds.
    if (text == shownFailure_ && (failureCard_ != nullptr) == error.has_value()) return;
    delete failureCard_;
    failureCard_ = nullptr;
    shownFailure_ = text;
    if (error) {
        failureCard_ = new AiFailureCard(*error, QString(), {}, [this] {
            if (services_.runDiagnostics) services_.runDiagnostics(this);
        });
        failureSlot_->layout()->addWidget(failureCard_);
    }
    failureSlot_->setVisible(failureCard_ != nullptr);
}

void ChatPanel::showBusy(const std::optional<ModelBusyNotice>& notice) {
    const QString text = notice ? notice->message : QString();
    // The same test as in showFailure(): the banner is replaced only when the message changes or
    // the notice comes or goes.
    if (text == shownBusy_ && (busyBanner_ != nullptr) == notice.has_value()) return;
    delete busyBanner_;
    busyBanner_ = nullptr;
    shownBusy_ = text;
    if (notice) {
        busyBanner_ = new ModelBusyBanner(notice->message, notice->stop);
        busySlot_->layout()->addWidget(busyBanner_);
    }
    busySlot_->setVisible(busyBanner_ != nullptr);
}

// Reached from the send button and from Enter. Blank input is refused because composerText() trims
// it to nothing.
void ChatPanel::sendFromComposer() {
    if (busyNotice()) return;
    const QString text = composerText();
    if (text.isEmpty()) return;
    // The text stays in the composer unless the conversation takes it now.
    const ChatState& state = services_.notifier->state();
    const AiSettings& settings = services_.settings->state();
    // Every check comes before the text is removed, so a refused send loses nothing the user
    // typed.
    if (state.isSending || state.isGrounding || !settings.loaded || !settings.isUsable()) return;
    QTextCursor cursor(composerDocument_->document());
    cursor.select(QTextCursor::Document);
    // Removal through a cursor is an ordinary edit, which undo can bring back where the document
    // records it; QTextDocument::clear() would drop the undo history.
    cursor.removeSelectedText();
    input_->editor()->setTextCursor(cursor);
    // The call gets its own copies of the text and the target and needs nothing from the page
    // afterwards.
    detachOn(services_.notifier, [text, target = target()](ChatNotifier& chat) { return chat.send(text, target); });
    scrollToEndAfterFrame();
}

bool ChatPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == composerEditor_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The main Enter key only: keypad Enter and Shift+Enter break the line.
        if (key->key() == Qt::Key_Return && !(key->modifiers() & Qt::ShiftModifier)) {
            // The key is consumed even when the send is refused, so Enter never adds a line break
            // here. Only Shift is tested: Ctrl+Enter sends as well.
            sendFromComposer();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Loads the conversation on the first show only; later shows, as after hiding the page, stop at
// the flag. The load waits for the event loop, and with the page as the timer's context it is
// dropped if the page is destroyed first.
void ChatPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (loadScheduled_) return;
    loadScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        const auto notifier = services_.notifier;
        detachOn(notifier, [mapId = inputs_.mapId, node = inputs_.node](ChatNotifier& chat) {
            return node ? chat.loadNodeChat(mapId, node->id) : chat.loadMapChat(mapId);
        });
        notifier->startEarlyGroundingPin();
        // A conversation loaded before this page was opened changes nothing, so nothing else scrolls.
        scrollToEndAfterFrame();
    });
}

// Waits one turn of the event loop so that new bubbles can enter the layout before the maximum is
// read. The flag is tested again inside because a resend may have begun in between.
void ChatPanel::scrollToEndAfterFrame() {
    if (isResendingEarlier_) return;
    QTimer::singleShot(0, this, [this] {
        if (isResendingEarlier_) return;
        followingEnd_ = true;
        QScrollBar* bar = list_->verticalScrollBar();
        // Stops the previous scroll first, so that two animations do not drive the same bar. If
        // the list grows after this, the rangeChanged handler moves the target.
        if (scrollAnimation_) scrollAnimation_->stop();
        scrollAnimation_ = animateScrollBar(bar, bar->maximum(), 300, this);
    });
}

// For any message but the last user message, the page stays where the user is reading. The flag
// must be set before resend() starts, because the changes it causes call scrollToEndAfterFrame().
// Resending the last user message scrolls as a normal send does.
void ChatPanel::resendFromBubble(const QString& messageId) {
    if (messageId != lastUserMessageId()) {
        isResendingEarlier_ = true;
        followingEnd_ = false;
    }
    QPointer<ChatPanel> page(this);
    // Everything is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda, a temporary that is gone after this
    // statement although the coroutine may still be suspended.
    detach([](QPointer<ChatPanel> page, std::shared_ptr<ChatNotifier> notifier, QString messageId, ChatTarget target,
              std::optional<QString> nodeId) -> QCoro::Task<> {
        std::optional<ReplacedExchange> replaced;
        try {
            auto resending = notifier->resend(messageId, target);
            replaced = co_await std::move(resending);
        } catch (...) {
            // Reset on failure too, or the page would never scroll to its end again. The exception
            // then goes on to the caller.
            if (page) page->isResendingEarlier_ = false;
            throw;
        }
        if (page) page->isResendingEarlier_ = false;
        // No notice appears when nothing was replaced or when the page has gone, since it needs
        // the page's window.
        if (!replaced || !page) co_return;
        // The notice's Undo holds the conversation and the ids, not the page.
        showAppSnackBar(
            page->window(), QStringLiteral("Reply replaced"), QStringLiteral("Undo"),
            [page, notifier, exchange = *replaced, mapId = target.mapId, nodeId] {
                // Undo changes the conversation as well, so scrolling is suppressed until it
                // finishes or fails, whichever message was resent.
                if (page) page->isResendingEarlier_ = true;
                detach([](QPointer<ChatPanel> page, std::shared_ptr<ChatNotifier> notifier, ReplacedExchange exchange,
                          QString mapId, std::optional<QString> nodeId) -> QCoro::Task<> {
                    try {
                        auto undoing = notifier->undoReplace(std::move(exchange), std::move(mapId), std::move(nodeId));
                        co_await std::move(undoing);
                    } catch (...) {
                        if (page) page->isResendingEarlier_ = false;
                        throw;
                    }
                    if (page) page->isResendingEarlier_ = false;
                }(page, notifier, exchange, mapId, nodeId));
            },
            std::chrono::seconds(8));
    }(page, services_.notifier, messageId, target(), inputs_.node ? std::optional(inputs_.node->id) : std::nullopt));
}

void ChatPanel::confirmClearConversation() {
    // The action captures the notifier and ids by value, not the page. Cleared bubbles disappear
    // through the notifier's change signal and rebuild().
    confirmWithDialog(this, QStringLiteral("chat-clear-dialog"), QStringLiteral("Clear conversation?"),
                      QStringLiteral("This removes all messages in this chat."), QStringLiteral("Clear"),
                      [notifier = services_.notifier, mapId = inputs_.mapId,
                       nodeId = inputs_.node ? std::optional(inputs_.node->id) : std::nullopt] {
                          detachOn(notifier, [mapId, nodeId](ChatNotifier& chat) { return chat.clear(mapId, nodeId); });
                      });
}

}  // namespace tarnwell
