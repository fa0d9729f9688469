#pragma once
// One message of a conversation as the chat panel shows it: the bubble with its reasoning, body,
// sources and actions, the editor that keeps a styled copy, and the rows that list papers.

#include "app/chat/chat_messages.h"
#include "app/papers/find_papers.h"

#include <QLabel>
#include <QPointer>
#include <QTextCharFormat>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QFrame;
class QTextDocument;
class QToolButton;
class QVBoxLayout;

namespace tarnwell {

class ChatNotifier;
class RichTextDraft;

// The styled copy a draft makes; none when its HTML is blank.
std::optional<QString> documentHtmlOrNull(const RichTextDraft& draft);
// Where styling starts: the stored copy when it holds note tags and no Markdown marks, else the
// message's Markdown converted anew.
QString stylingStartHtml(const ChatMessage& message);
// "Copied" for 2 seconds.
void showCopiedNotice(QWidget* context);
// The standard question: "Cancel" and a filled confirming button; the dialog is keyed by `key`.
void confirmWithDialog(QWidget* parent, const QString& key, const QString& title, const QString& text,
                       const QString& confirmLabel, std::function<void()> onConfirmed);
// The base format in the primary colour, underlined in the same colour.
QTextCharFormat linkTextStyle(const QWidget* context, QTextCharFormat base = {});

// The model's reasoning behind a header that opens and closes it.
class ReasoningSection : public QWidget {
    Q_OBJECT
public:
    ReasoningSection(const QString& reasoning, bool initiallyExpanded, QWidget* parent = nullptr);
    // The user's choice, once made, outlives later values of initiallyExpanded.
    void update(const QString& reasoning, bool initiallyExpanded);
    bool isExpanded() const { return expandedOverride_.value_or(initiallyExpanded_); }

private:
    void apply();

    bool initiallyExpanded_;
    std::optional<bool> expandedOverride_;
    QToolButton* toggle_;
    QLabel* text_;
};

// "Sources (N)", closed at first; each row opens its paper's abstract page.
class SourcesList : public QWidget {
    Q_OBJECT
public:
    explicit SourcesList(const QList<PaperSource>& sources, QWidget* parent = nullptr);
    void setSources(const QList<PaperSource>& sources);
    bool isOpen() const { return open_; }

private:
    void rebuild();

    QList<PaperSource> sources_;
    bool open_ = false;
    QToolButton* header_;
    QWidget* rows_;
};

// Where a bubble reaches its conversation.
struct ChatBubbleContext {
    std::shared_ptr<ChatNotifier> notifier;
    QString mapId;
    std::optional<QString> nodeId;  // absent for a map chat
};

class ChatMessageBubble : public QWidget {
    Q_OBJECT
public:
    ChatMessageBubble(ChatMessage message, ChatBubbleContext context, QString resendLabel,
                      std::function<void()> onResend, QWidget* parent = nullptr);
    ~ChatMessageBubble() override;

    const ChatMessage& message() const { return message_; }
    // Shows the message again: only the parts it changed are rebuilt, and the styling editor and
    // the reasoning choice stay.
    void setMessage(const ChatMessage& message);
    // An absent action disables the resend control.
    void setResend(const QString& label, std::function<void()> onResend);

    bool isStyling() const { return isStyling_ && stylingDocument_ != nullptr; }
    RichTextDraft* stylingDocument() const { return stylingDocument_.get(); }
    void initMessageRichText();
    void cancelStyling();
    void finishStyling();
    void confirmDeleteMessage();
    void copyMessageText();

    // At its own width: a hint at another width would lay the reply out there too.
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refreshReasoning();
    void refreshBody(bool force);
    void refreshSources();
    void refreshFooter();
    // Within the window's share, as wide as the content asks: a short message gets a small bubble.
    void fitWidth();
    // The card width the visible parts need within `cap`.
    int contentWidth(int cap);
    // The longest line of the body's short text within `room`; none when it wraps or is long.
    std::optional<int> bodyTextWidth(QTextDocument& text, int room);
    // The width the body is shown at: the card's, less its margins.
    int bodyWidth() const;
    void leaveStyling();

    ChatMessage message_;
    ChatBubbleContext context_;
    QString resendLabel_;
    std::function<void()> onResend_;
    bool isStyling_ = false;
    std::unique_ptr<RichTextDraft> stylingDocument_;

    QFrame* card_;
    QVBoxLayout* column_;
    QPointer<ReasoningSection> reasoning_;
    QPointer<QWidget> body_;
    QPointer<SourcesList> sources_;
    QLabel* withoutData_;
    QWidget* footer_ = nullptr;
    QWidget* ring_;
    // What the body shows now, so an unchanged message does not render it again.
    enum class BodyKind { none, markdown, styledCopy, pendingLine, styling };
    BodyKind bodyKind_ = BodyKind::none;
    QString bodySource_;
    // The body text's last measure and what it was measured in.
    struct BodyMeasure {
        QPointer<QTextDocument> document;
        int revision = -1;
        int room = 0;
        std::optional<int> width;
    };
    BodyMeasure bodyMeasure_;
};

// The line under a hit's id: year, categories and topic, joined with " · ".
QString paperHitDetailLine(const PaperHit& hit);

class PaperHitTile : public QWidget {
    Q_OBJECT
public:
    explicit PaperHitTile(PaperHit hit, QWidget* parent = nullptr);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    PaperHit hit_;
};

// A message, with "Retry" when there is something to try again.
class RetryMessageRow : public QWidget {
    Q_OBJECT
public:
    RetryMessageRow(const QString& message, std::function<void()> onRetry, QWidget* parent = nullptr);
};

}  // namespace tarnwell
