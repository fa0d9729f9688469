#pragma once
// The page on which the user talks with the model about a map or one node: title bar, messages,
// the notices under them and the composer. The conversation's notifier outlives the page: a turn
// that runs when the page goes stores its reply, and reopening shows it again.

#include "app/chat/chat_notifier.h"

#include <QHash>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tarnwell {

class ChatMessageBubble;
class RichTextDraft;
class RichTextInput;

// What the page is opened with.
struct ChatPanelInputs {
    QString mapId;
    MapDocument map;
    std::optional<MapNode> node;          // absent for a map chat
    std::optional<QList<MapNode>> nodes;  // the opener's node list, when it has one
};

// Where the page finds the conversation, the settings and the model's other users; the editor
// fills it from the application's scope (open_chat_panel.h).
struct ChatPanelServices {
    std::shared_ptr<ChatNotifier> notifier;
    std::shared_ptr<Notifier<AiSettings>> settings;
    std::shared_ptr<ModelActivityRegistry> registry;
    // The Settings page on its AI tab, without and with the connection diagnostics.
    std::function<void(QWidget* from)> openSettings;
    std::function<void(QWidget* from)> runDiagnostics;
};

class ChatPanel : public QWidget {
    Q_OBJECT
public:
    ChatPanel(ChatPanelInputs inputs, ChatPanelServices services, QWidget* parent = nullptr);
    ~ChatPanel() override;

    QString title() const;
    std::optional<QString> lastUserMessageId() const;
    bool isResendingEarlier() const { return isResendingEarlier_; }
    RichTextDraft& composerDocument() const { return *composerDocument_; }
    // The trimmed plain text of the composer.
    QString composerText() const;
    ChatMessageBubble* bubbleFor(const QString& messageId) const { return bubbles_.value(messageId); }
    QScrollArea* messageList() const { return list_; }
    // The running or last scroll to the end; none before the first.
    QPropertyAnimation* scrollAnimation() const { return scrollAnimation_; }

    void sendFromComposer();
    void scrollToEndAfterFrame();
    void resendFromBubble(const QString& messageId);
    void confirmClearConversation();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeTitleBar();
    QWidget* makeComposer();
    void rebuild();
    void syncBubbles(const ChatState& state, const QString& resendLabel, bool resendEnabled);
    ChatTarget target() const;
    std::optional<ModelBusyNotice> busyNotice() const;
    void showFailure(const std::optional<QString>& error);
    void showBusy(const std::optional<ModelBusyNotice>& notice);

    ChatPanelInputs inputs_;
    ChatPanelServices services_;
    std::unique_ptr<RichTextDraft> composerDocument_;
    bool isResendingEarlier_ = false;
    bool loadScheduled_ = false;
    bool followingEnd_ = false;

    QLabel* title_;
    QLabel* cloudChip_;
    QToolButton* clear_;
    QStackedWidget* messageArea_;
    QLabel* emptyTitle_;
    QLabel* emptySubtitle_;
    QScrollArea* list_;
    QVBoxLayout* listColumn_;
    // Every bubble but the last, in order.
    QWidget* settled_;
    QVBoxLayout* settledColumn_;
    QHash<QString, ChatMessageBubble*> bubbles_;
    // The message ids in the order their bubbles stand, and the resend offer they were given.
    QStringList shownIds_;
    // The conversation's revision the bubbles show; none before they show any.
    std::optional<quint64> shownRevision_;
    QString shownResendLabel_;
    bool shownResendEnabled_ = false;
    QLabel* omitted_;
    QWidget* failureSlot_;
    QWidget* failureCard_ = nullptr;
    QString shownFailure_;
    QWidget* busySlot_;
    QWidget* busyBanner_ = nullptr;
    QString shownBusy_;
    QStackedWidget* composerArea_;
    RichTextInput* input_;
    // Compared only: the filter may see it while it goes.
    const QObject* composerEditor_ = nullptr;
    QStackedWidget* sendControl_;
    QPushButton* send_;
    QToolButton* stop_;
    QPointer<QPropertyAnimation> scrollAnimation_;
};

}  // namespace tarnwell
