#include "app/chat/chat_message_view.h"

#include "app/chat/chat_notifier.h"
#include "app/core/async.h"
#include "app/core/text_helpers.h"
#include "app/core/worker.h"
#include "app/gui/colour_blend.h"
#include "app/gui/desktop_links.h"
#include "app/richtext/markdown_document.h"
#include "app/richtext/markdown_note_html.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/richtext/rich_text_draft.h"
#include "app/richtext/rich_text_input_widget.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/font_scale.h"
#include "app/ui/plain_label.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"
#include "app/ui/dismissible_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <map>

namespace tarnwell {

namespace {

constexpr double kBubbleWidthShare = 0.78;

QString colourCss(const QColor& colour) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

QLabel* lineLabel(const QString& text, const QString& key = {}) { return plainLabel(text, key, LabelWrap::none); }

QFont smaller(QFont font, double factor = 0.85) { return scaledFont(std::move(font), factor); }

void styleAsLink(QLabel* label, const QTextCharFormat& format) {
    QFont font = label->font();
    font.setUnderline(true);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colourCss(format.foreground().color())));
    label->setCursor(Qt::PointingHandCursor);
}

// A paper's title in the link style, and "arXiv:" with its id under it in the small link style.
void addPaperLinks(QVBoxLayout* column, const QWidget* owner, const QString& title, const QString& arxivId,
                   const QString& keyPrefix) {
    auto* titleLabel = lineLabel(title, keyPrefix + QStringLiteral("-title"));
    titleLabel->setWordWrap(true);
    styleAsLink(titleLabel, linkTextStyle(owner));
    column->addWidget(titleLabel);
    auto* id = lineLabel(QStringLiteral("arXiv:") + arxivId, keyPrefix + QStringLiteral("-id"));
    id->setFont(smaller(owner->font()));
    styleAsLink(id, linkTextStyle(owner));
    column->addWidget(id);
}

// Abstract pages are web pages; anything else a stored list holds is not opened.
void openAbstractPage(const QString& url) {
    if (QUrl(url).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) openLinkExternally(url);
}

QToolButton* bubbleAction(const char* icon, const QString& label, const QString& key, std::function<void()> action) {
    auto* button = new QToolButton;
    button->setObjectName(key);
    setIconOnly(button, QString::fromLatin1(icon), label);
    // Smaller than the text: the row sits under every message.
    const int side = iconSideFor(button->font()) * 3 / 4;
    button->setIconSize(QSize(side, side));
    button->setAutoRaise(true);
    button->setEnabled(bool(action));
    if (action) QObject::connect(button, &QToolButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

}  // namespace

void confirmWithDialog(QWidget* parent, const QString& key, const QString& title, const QString& text,
                  const QString& confirmLabel, std::function<void()> onConfirmed) {
    auto* cancel = safeAnswerButton(QStringLiteral("Cancel"), key + QStringLiteral("-cancel"));
    auto* confirm = destructiveButton(confirmLabel, key + QStringLiteral("-confirm"));
    AppDialogParts parts;
    parts.title = lineLabel(title);
    parts.content = plainLabel(text);
    parts.actions = {cancel, confirm};
    // On the window: confirming may remove the asking bubble while the dialog still finishes.
    auto* dialog = new AppDialog(std::move(parts), parent->window());
    dialog->setObjectName(key);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(dialog, &QDialog::accepted, parent, [onConfirmed = std::move(onConfirmed)] { onConfirmed(); });
    openBlockingDialog(dialog);
}

std::optional<QString> documentHtmlOrNull(const RichTextDraft& draft) {
    const QString html = draft.html();
    if (html.trimmed().isEmpty()) return std::nullopt;
    return html;
}

QString stylingStartHtml(const ChatMessage& message) {
    static const QRegularExpression noteTags(QStringLiteral("</(b|i|u|s|mark)>"));
    static const QRegularExpression markdownMarks(QStringLiteral("\\*\\*|~~|(^|>)\\s*#{1,6}\\s|(^|>)\\s*\\*\\s"),
                                                  QRegularExpression::MultilineOption);
    if (message.contentHtml && message.contentHtml->contains(noteTags) && !message.contentHtml->contains(markdownMarks))
        return *message.contentHtml;
    return markdownToNoteHtml(message.text);
}

void showCopiedNotice(QWidget* context) {
    showAppSnackBar(context->window(), QStringLiteral("Copied"), {}, {}, std::chrono::seconds(2));
}

QTextCharFormat linkTextStyle(const QWidget* context, QTextCharFormat base) {
    const QColor primary = context->palette().color(QPalette::Highlight);
    base.setForeground(primary);
    base.setFontUnderline(true);
    base.setUnderlineColor(primary);
    return base;
}

// --- ReasoningSection --------------------------------------------------------------------------

ReasoningSection::ReasoningSection(const QString& reasoning, bool initiallyExpanded, QWidget* parent)
    : QWidget(parent), initiallyExpanded_(initiallyExpanded) {
    setObjectName(QStringLiteral("reasoning-section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    toggle_ = new QToolButton;
    toggle_->setObjectName(QStringLiteral("reasoning-toggle"));
    toggle_->setText(QStringLiteral("Reasoning"));
    toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle_->setAutoRaise(true);
    toggle_->setStyleSheet(QStringLiteral("color: %1;").arg(colourCss(mutedColour(palette()))));
    connect(toggle_, &QToolButton::clicked, this, [this] {
        expandedOverride_ = !isExpanded();
        apply();
    });
    column->addWidget(toggle_, 0, Qt::AlignLeft);
    text_ = lineLabel(reasoning, QStringLiteral("reasoning-text"));
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setFont(smaller(text_->font()));
    text_->setContentsMargins(16, 0, 0, 0);
    column->addWidget(text_);
    apply();
}

void ReasoningSection::update(const QString& reasoning, bool initiallyExpanded) {
    if (text_->text() != reasoning) text_->setText(reasoning);
    initiallyExpanded_ = initiallyExpanded;
    apply();
}

void ReasoningSection::apply() {
    const bool expanded = isExpanded();
    toggle_->setArrowType(expanded ? Qt::UpArrow : Qt::DownArrow);
    text_->setVisible(expanded);
}

// --- SourcesList -------------------------------------------------------------------------------

SourcesList::SourcesList(const QList<PaperSource>& sources, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("research_sources"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(2);
    header_ = new QToolButton;
    header_->setObjectName(QStringLiteral("research_sources-header"));
    header_->setIcon(themedIcon(QStringLiteral("data_object")));
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setAutoRaise(true);
    connect(header_, &QToolButton::clicked, this, [this] {
        open_ = !open_;
        rows_->setVisible(open_);
    });
    column->addWidget(header_, 0, Qt::AlignLeft);
    rows_ = new QWidget;
    rows_->setObjectName(QStringLiteral("research_sources-rows"));
    new QVBoxLayout(rows_);
    rows_->layout()->setContentsMargins(8, 0, 0, 0);
    rows_->setVisible(false);
    column->addWidget(rows_);
    setSources(sources);
}

void SourcesList::setSources(const QList<PaperSource>& sources) {
    if (sources == sources_ && !header_->text().isEmpty()) return;
    sources_ = sources;
    header_->setText(QStringLiteral("Sources (%1)").arg(sources_.size()));
    rebuild();
}

namespace {

// A dense row that opens its address when clicked.
class SourceRow : public QWidget {
public:
    SourceRow(const PaperSource& source, QWidget* parent = nullptr) : QWidget(parent), url_(source.url) {
        setObjectName(QStringLiteral("research_source-row"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 2, 0, 2);
        column->setSpacing(0);
        addPaperLinks(column, this, source.title, source.arxivId, QStringLiteral("research_source"));
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openAbstractPage(url_);
    }

private:
    QString url_;
};

}  // namespace

void SourcesList::rebuild() {
    while (QLayoutItem* item = rows_->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const PaperSource& source : sources_) rows_->layout()->addWidget(new SourceRow(source));
}

// --- ReplyPieces -------------------------------------------------------------------------------

namespace {

// About what one turn of the event loop may spend writing and laying out a piece of a reply.
constexpr qsizetype kReplyPieceChars = 32'000;

// Where a finished reply is cut into pieces: 0 and each later start. A cut is where the Markdown
// allows one (the text before it writes the same blocks whatever follows), so the pieces written
// one after another hold the blocks the whole would. A short reply, or one with no cut, is one piece.
QList<qsizetype> replyPieceStarts(const QString& markdown) {
    QList<qsizetype> starts{0};
    if (markdown.size() <= 2 * kReplyPieceChars) return starts;
    MarkdownCuts cuts;
    for (qsizetype end = kReplyPieceChars; end < markdown.size(); end += kReplyPieceChars) {
        cuts.read(QString::fromRawData(markdown.constData(), end));
        if (cuts.lastCut() > starts.last()) starts << cuts.lastCut();
    }
    // A construct that reaches back (a link definition) may change what came before any cut.
    cuts.read(markdown);
    if (cuts.blocked()) return {0};
    return starts;
}

// A finished reply in pieces, each in a view of its own. The last piece, where the list is
// scrolled to, is written at once; the others stand as blanks of about their height and are
// shown one a turn of the event loop, from the end back, so a reply of a megabyte does not keep
// the window from its events while all of it is laid out. A worker writes the pieces without
// formulas ahead of their turn, so the window's thread only lays them out. Between two pieces goes
// the space the whole document would put between their blocks.
class ReplyPieces : public QWidget {
public:
    explicit ReplyPieces(QWidget* parent = nullptr) : QWidget(parent) {
        column_ = new QVBoxLayout(this);
        column_->setContentsMargins(0, 0, 0, 0);
        column_->setSpacing(0);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        next_.setInterval(0);
        connect(&next_, &QTimer::timeout, this, [this] {
            // A piece the worker writes waits for it; its arrival starts the turns again.
            if (nextPiece_ < 0 || (!written_.count(nextPiece_) && writtenAway(nextPiece_))) return next_.stop();
            showPiece(nextPiece_--);
            if (nextPiece_ < 0) next_.stop();
        });
    }

    void setMarkdown(const QString& markdown) {
        if (markdown == markdown_ && !pieces_.isEmpty()) return;
        // Forgotten first: a view being deleted still passes its last events through the filter.
        pieces_.clear();
        gaps_.clear();
        while (QLayoutItem* item = column_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        written_.clear();
        ++generation_;
        workerFailed_ = false;
        markdown_ = markdown;
        starts_ = replyPieceStarts(markdown_);
        for (int i = 0; i < starts_.size(); ++i) {
            if (i > 0) {
                gaps_ << new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
                column_->addItem(gaps_.last());
            }
            auto* blank = new QWidget;
            blank->setObjectName(QStringLiteral("chat-message-piece-blank"));
            blank->setFixedHeight(estimatedHeight(pieceText(i)));
            pieces_ << blank;
            column_->addWidget(blank);
        }
        showPiece(int(pieces_.size()) - 1);
        nextPiece_ = int(pieces_.size()) - 2;
        if (nextPiece_ < 0) return;
        writeRestAway();
        next_.start();
    }

    void wrapAt(int width) {
        wrapWidth_ = width;
        for (QWidget* piece : pieces_)
            if (auto* view = qobject_cast<RichMarkdownView*>(piece)) view->wrapAt(width);
    }

protected:
    // A selection dragged out of a piece goes on into the pieces the pointer reaches, and select-all
    // and copy in a piece take in all of them, as in one document.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const int index = pieceOf(watched);
        if (index < 0) return false;
        if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            dragFrom_ = index;
            for (int i = 0; i < pieces_.size(); ++i)
                if (i != index) select(i, 0, 0);
        } else if (event->type() == QEvent::MouseMove) {
            const auto* move = static_cast<QMouseEvent*>(event);
            if (dragFrom_ == index && (move->buttons() & Qt::LeftButton))
                dragTo(mapFromGlobal(move->globalPosition().toPoint()));
        } else if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::SelectAll)) {
                for (int i = 0; i < pieces_.size(); ++i) select(i, 0, -1);
                return true;
            }
            if (key->matches(QKeySequence::Copy)) {
                QStringList texts;
                for (QWidget* piece : pieces_)
                    if (auto* view = qobject_cast<RichMarkdownView*>(piece); view && view->textCursor().hasSelection())
                        texts << view->copiedText();
                if (texts.size() > 1) {
                    QApplication::clipboard()->setText(texts.join(u'\n'));
                    return true;
                }
            }
        }
        return false;
    }

private:
    int pieceOf(const QObject* object) const {
        for (int i = 0; i < pieces_.size(); ++i)
            if (auto* view = qobject_cast<RichMarkdownView*>(pieces_[i]);
                view && (object == view || object == view->viewport()))
                return i;
        return -1;
    }

    // Selects from `anchor` to `position` in a written piece; -1 stands for its end.
    void select(int index, int anchor, int position) {
        auto* view = qobject_cast<RichMarkdownView*>(pieces_[index]);
        if (!view) return;
        QTextCursor cursor(view->document());
        const int end = view->document()->characterCount() - 1;
        cursor.setPosition(anchor < 0 ? end : anchor);
        cursor.setPosition(position < 0 ? end : position, QTextCursor::KeepAnchor);
        view->setTextCursor(cursor);
    }

    // The drag's piece selects itself; the pieces up to the pointer are taken whole, and the one
    // under it up to the pointer, from its edge nearer the drag's start.
    void dragTo(QPoint at) {
        int target = 0;
        while (target + 1 < pieces_.size() && at.y() >= pieces_[target]->geometry().bottom()) ++target;
        for (int i = 0; i < pieces_.size(); ++i) {
            if (i == dragFrom_) continue;
            const bool down = i > dragFrom_;
            if (i == target) {
                auto* view = qobject_cast<RichMarkdownView*>(pieces_[i]);
                if (!view) continue;
                const int hit = view->cursorForPosition(view->viewport()->mapFrom(this, at)).position();
                select(i, down ? 0 : -1, hit);
            } else if ((i - dragFrom_) * (target - i) > 0) {
                select(i, down ? 0 : -1, down ? -1 : 0);
            } else {
                select(i, 0, 0);
            }
        }
    }

    static QStringView pieceIn(const QString& markdown, const QList<qsizetype>& starts, int index) {
        const qsizetype end = index + 1 < starts.size() ? starts[index + 1] : markdown.size();
        return QStringView(markdown).sliced(starts[index], end - starts[index]);
    }

    QStringView pieceText(int index) const { return pieceIn(markdown_, starts_, index); }

    // The last piece is written at once, here; the others without formulas on the worker, unless
    // it failed.
    bool writtenAway(int index) const {
        return !workerFailed_ && index + 1 < pieces_.size() && RichMarkdownView::writableAway(pieceText(index));
    }

    // Starts the worker on the pieces not shown yet that it may write.
    void writeRestAway() {
        QList<int> away;
        for (int i = nextPiece_; i >= 0; --i)
            if (writtenAway(i)) away << i;
        // In the colours a new view has: a piece's view is written before it is placed.
        if (!away.isEmpty())
            detach(writeAway(this, generation_, markdown_, starts_, std::move(away), QApplication::palette()));
    }

    // Writes the pieces in turn on a worker, each handed back before the next is begun, until the
    // reply is written or shown anew, or its view is gone.
    static QCoro::Task<> writeAway(QPointer<ReplyPieces> self, int generation, QString markdown,
                                   QList<qsizetype> starts, QList<int> pieces, QPalette palette) {
        QThread* home = QThread::currentThread();
        for (const int index : pieces) {
            std::optional<WrittenMarkdown> written;
            try {
                written = co_await runOnWorker([&] {
                    return RichMarkdownView::writeAway(pieceIn(markdown, starts, index).toString(), palette, home);
                });
            } catch (...) {
                reportUnhandledAsyncError(std::current_exception());
            }
            if (!self || self->generation_ != generation) co_return;
            // Failed, the worker's pieces not written yet are written here in their turns.
            self->workerFailed_ = !written;
            if (written) self->written_.emplace(index, std::move(*written));
            if (!self->next_.isActive() && self->nextPiece_ >= 0) self->next_.start();
            if (!written) co_return;
        }
    }

    // A line of text for each line of the source and each width's worth of characters in it.
    int estimatedHeight(QStringView text) const {
        const QFontMetrics metrics = fontMetrics();
        const int perLine = std::max(1, (wrapWidth_ > 0 ? wrapWidth_ : 600) / std::max(1, metrics.averageCharWidth()));
        qint64 lines = 0;
        for (QStringView line : text.tokenize(u'\n'))
            if (!line.trimmed().isEmpty()) lines += (line.size() + perLine - 1) / perLine;
        return int(std::min<qint64>(lines * metrics.lineSpacing(), QWIDGETSIZE_MAX));
    }

    void showPiece(int index) {
        QWidget* blank = pieces_[index];
        if (qobject_cast<RichMarkdownView*>(blank)) return;
        auto* view = new RichMarkdownView;
        view->setObjectName(QStringLiteral("chat-message-text"));
        if (wrapWidth_ > 0) view->wrapAt(wrapWidth_);
        if (const auto written = written_.find(index); written != written_.end()) {
            view->showWritten(std::move(written->second));
            written_.erase(written);
        } else {
            view->setMarkdown(pieceText(index).toString());
        }
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
        delete column_->replaceWidget(blank, view);
        delete blank;
        pieces_[index] = view;
        if (index > 0) fitGap(index - 1);
        if (index + 1 < pieces_.size()) fitGap(index);
    }

    // The space between pieces `before` and `before + 1` once both are written: the larger of the
    // last block's bottom margin and the next first block's top margin, as a document lays out.
    void fitGap(int before) {
        const auto* above = qobject_cast<RichMarkdownView*>(pieces_[before]);
        const auto* below = qobject_cast<RichMarkdownView*>(pieces_[before + 1]);
        if (!above || !below) return;
        const qreal margin = std::max(above->document()->lastBlock().blockFormat().bottomMargin(),
                                      below->document()->firstBlock().blockFormat().topMargin());
        const int height = int(std::ceil(margin * below->viewport()->logicalDpiY() / 96.0));
        if (gaps_[before]->sizeHint().height() == height) return;
        gaps_[before]->changeSize(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
        column_->invalidate();
    }

    QVBoxLayout* column_;
    QString markdown_;
    QList<qsizetype> starts_;
    QList<QWidget*> pieces_;  // a view once written, a blank before
    QList<QSpacerItem*> gaps_;
    QTimer next_;
    int nextPiece_ = -1;  // the next to write, from the end back
    int wrapWidth_ = -1;
    int dragFrom_ = -1;  // the piece a selection is being dragged from
    std::map<int, WrittenMarkdown> written_;  // by piece: written by the worker, not yet shown
    int generation_ = 0;                      // of the text shown: a worker writing an older one stops
    bool workerFailed_ = false;
};

}  // namespace

// --- ChatMessageBubble -------------------------------------------------------------------------

ChatMessageBubble::ChatMessageBubble(ChatMessage message, ChatBubbleContext context, QString resendLabel,
                                     std::function<void()> onResend, QWidget* parent)
    : QWidget(parent),
      message_(std::move(message)),
      context_(std::move(context)),
      resendLabel_(std::move(resendLabel)),
      onResend_(std::move(onResend)) {
    const bool question = message_.role == MessageRole::user;
    setObjectName(QStringLiteral("chat-bubble-") + message_.id);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    card_ = new QFrame;
    card_->setObjectName(question ? QStringLiteral("chat-bubble-question") : QStringLiteral("chat-bubble-reply"));
    // A quarter of the accent over the page: pale in the light theme, deep in the dark one, so the
    // text keeps its contrast in both.
    const QColor tint = question ? blend(palette().color(QPalette::Highlight), 0.25, palette().color(QPalette::Base))
                                 : palette().color(QPalette::AlternateBase);
    // The small corner sits on the speaker's side.
    card_->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 14px; %3: 4px; }")
                             .arg(card_->objectName(), colourCss(tint),
                                  question ? QStringLiteral("border-bottom-right-radius")
                                           : QStringLiteral("border-bottom-left-radius")));
    card_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    column_ = new QVBoxLayout(card_);
    column_->setContentsMargins(12, 8, 12, 8);
    column_->setSpacing(4);
    withoutData_ = lineLabel(QStringLiteral("Answered without article data"), QStringLiteral("chat-without-article-data"));
    withoutData_->setFont(smaller(withoutData_->font()));
    withoutData_->setStyleSheet(QStringLiteral("color: %1;").arg(colourCss(mutedColour(palette()))));
    auto* spinner = new BusySpinner(16);
    spinner->setObjectName(QStringLiteral("chat-pending-ring"));
    ring_ = spinner;
    // Slots in column order: reasoning, body, sources, the no-data line, the footer, the ring.
    column_->addWidget(withoutData_);
    column_->addWidget(ring_, 0, Qt::AlignLeft);
    // The card takes the width up to its limit, the spacer the rest.
    if (question) row->addStretch(1);
    row->addWidget(card_, 100);
    if (!question) row->addStretch(1);
    setMessage(message_);
}

ChatMessageBubble::~ChatMessageBubble() = default;

void ChatMessageBubble::setMessage(const ChatMessage& message) {
    const bool footerChanged = !footer_ || message.pending != message_.pending ||
                               message.modelName != message_.modelName || message.createdAt != message_.createdAt;
    message_ = message;
    refreshReasoning();
    refreshBody(false);
    refreshSources();
    withoutData_->setVisible(message_.role != MessageRole::user && !message_.pending &&
                             message_.answeredWithoutArticleData);
    if (footerChanged) refreshFooter();
    footer_->setVisible(!message_.pending && !isStyling());
    ring_->setVisible(message_.pending);
    if (parentWidget()) fitWidth();
}

void ChatMessageBubble::setResend(const QString& label, std::function<void()> onResend) {
    const bool changed = label != resendLabel_ || bool(onResend) != bool(onResend_);
    resendLabel_ = label;
    onResend_ = std::move(onResend);
    if (changed && message_.role == MessageRole::user) {
        refreshFooter();
        footer_->setVisible(!message_.pending && !isStyling());
    }
}

void ChatMessageBubble::refreshReasoning() {
    if (message_.reasoning.isEmpty()) {
        delete reasoning_;
        return;
    }
    const bool thinking = message_.text.isEmpty() && message_.pending;
    if (reasoning_) {
        reasoning_->update(message_.reasoning, thinking);
        return;
    }
    reasoning_ = new ReasoningSection(message_.reasoning, thinking);
    column_->insertWidget(0, reasoning_);
}

void ChatMessageBubble::refreshBody(bool force) {
    if (isStyling()) return;
    BodyKind kind;
    QString source;
    if (!message_.text.isEmpty() || !message_.pending) {
        const bool styled = message_.contentHtml && !message_.contentHtml->isEmpty();
        kind = styled ? BodyKind::styledCopy : BodyKind::markdown;
        source = styled ? *message_.contentHtml : message_.text;
    } else {
        kind = BodyKind::pendingLine;
        source = !message_.statusLine.isEmpty() ? message_.statusLine
                 : !message_.reasoning.isEmpty() ? QStringLiteral("Thinking\u2026")
                                                 : QStringLiteral("\u2026");
    }
    if (!force && kind == bodyKind_ && source == bodySource_) return;
    const int at = reasoning_ ? 1 : 0;
    if (kind != bodyKind_ || !body_) {
        delete body_;
        switch (kind) {
            case BodyKind::markdown: {
                // A streamed reply stays in the one view it was written into as it grew.
                if (!message_.pending && source.size() > 2 * kReplyPieceChars) {
                    auto* pieces = new ReplyPieces;
                    if (parentWidget()) pieces->wrapAt(bodyWidth());
                    body_ = pieces;
                    break;
                }
                auto* view = new RichMarkdownView;
                view->setObjectName(QStringLiteral("chat-message-text"));
                if (parentWidget()) view->wrapAt(bodyWidth());
                body_ = view;
                break;
            }
            case BodyKind::styledCopy: {
                auto* preview = new MarkdownPreview;
                preview->setObjectName(QStringLiteral("chat-message-styled"));
                body_ = preview;
                break;
            }
            default: {
                auto* line = lineLabel({}, QStringLiteral("chat-pending-line"));
                QFont font = line->font();
                font.setItalic(true);
                line->setFont(font);
                line->setStyleSheet(QStringLiteral("color: %1;").arg(colourCss(mutedColour(palette()))));
                body_ = line;
            }
        }
        column_->insertWidget(at, body_);
    }
    bodyKind_ = kind;
    bodySource_ = source;
    switch (kind) {
        case BodyKind::markdown:
            if (auto* pieces = dynamic_cast<ReplyPieces*>(body_.data()))
                pieces->setMarkdown(source);
            else
                static_cast<RichMarkdownView*>(body_.data())->setMarkdown(source);
            break;
        case BodyKind::styledCopy: static_cast<MarkdownPreview*>(body_.data())->setNoteHtml(source); break;
        default: static_cast<QLabel*>(body_.data())->setText(source);
    }
}

void ChatMessageBubble::refreshSources() {
    const bool shown = message_.role != MessageRole::user && !message_.pending && message_.sources &&
                       !message_.sources->isEmpty();
    if (!shown) {
        delete sources_;
        return;
    }
    if (sources_) {
        sources_->setSources(*message_.sources);
        return;
    }
    sources_ = new SourcesList(*message_.sources);
    column_->insertWidget(column_->indexOf(withoutData_), sources_);
}

void ChatMessageBubble::refreshFooter() {
    const int at = footer_ ? column_->indexOf(footer_) : column_->indexOf(withoutData_) + 1;
    delete footer_;
    footer_ = new QWidget;
    footer_->setObjectName(QStringLiteral("chat-bubble-footer"));
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    row->addStretch(1);
    const QColor muted = mutedColour(palette());
    if (message_.role != MessageRole::user && !message_.modelName.isEmpty()) {
        auto* tag = lineLabel(message_.modelName, QStringLiteral("chat-model-tag"));
        tag->setFont(smaller(tag->font(), 0.8));
        tag->setMaximumWidth(160);
        tag->setText(tag->fontMetrics().elidedText(message_.modelName, Qt::ElideRight, 150));
        tag->setToolTip(message_.modelName);
        tag->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 6px; padding: 0 4px;").arg(colourCss(muted)));
        row->addWidget(tag);
    }
    auto* time = lineLabel(formatHourMinute(QDateTime::fromMSecsSinceEpoch(message_.createdAt.millisecondsSinceEpoch())),
                            QStringLiteral("chat-message-time"));
    time->setFont(smaller(time->font(), 0.8));
    time->setStyleSheet(QStringLiteral("color: %1;").arg(colourCss(muted)));
    row->addWidget(time);
    row->addWidget(bubbleAction("text_format", QStringLiteral("Style text"), QStringLiteral("chat-style-text"),
                                [this] { initMessageRichText(); }));
    if (message_.role == MessageRole::user)
        row->addWidget(bubbleAction("refresh", resendLabel_, QStringLiteral("chat-resend"), onResend_));
    row->addWidget(bubbleAction("content_copy", QStringLiteral("Copy message"), QStringLiteral("chat-copy-message"),
                                [this] { copyMessageText(); }));
    row->addWidget(bubbleAction("delete_outline", QStringLiteral("Delete message"),
                                QStringLiteral("chat-delete-message"), [this] { confirmDeleteMessage(); }));
    column_->insertWidget(at, footer_);
}

void ChatMessageBubble::initMessageRichText() {
    if (isStyling()) return;
    stylingDocument_ = std::make_unique<RichTextDraft>(stylingStartHtml(message_));
    isStyling_ = true;
    const int at = column_->indexOf(body_);
    delete body_;
    auto* editor = new QWidget;
    editor->setObjectName(QStringLiteral("chat-styling-editor"));
    auto* column = new QVBoxLayout(editor);
    column->setContentsMargins(0, 0, 0, 0);
    RichTextInputOptions options;
    options.minHeight = 60;
    options.maxHeight = 360;
    options.toolbar = true;
    options.autofocus = true;
    column->addWidget(new RichTextInput(*stylingDocument_, options));
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = textButton(QStringLiteral("Cancel"), QStringLiteral("chat-styling-cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { cancelStyling(); });
    auto* done = new QPushButton(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("chat-styling-done"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, [this] { finishStyling(); });
    actions->addWidget(cancel);
    actions->addWidget(done);
    column->addLayout(actions);
    body_ = editor;
    bodyKind_ = BodyKind::styling;
    column_->insertWidget(at, editor);
    footer_->setVisible(false);
    fitWidth();
}

void ChatMessageBubble::leaveStyling() {
    isStyling_ = false;
    // The input is deleted before the draft it edits.
    delete body_;
    stylingDocument_.reset();
    bodyKind_ = BodyKind::none;
    refreshBody(true);
    footer_->setVisible(!message_.pending);
    fitWidth();
}

void ChatMessageBubble::cancelStyling() {
    if (!isStyling()) return;
    leaveStyling();
}

void ChatMessageBubble::finishStyling() {
    if (!isStyling()) return;
    if (QWidget* focused = QApplication::focusWidget(); focused && body_ && body_->isAncestorOf(focused))
        focused->clearFocus();
    std::optional<std::optional<QString>> save;
    if (stylingDocument_->hasChanges()) save = documentHtmlOrNull(*stylingDocument_);
    if (save) {
        detachOn(context_.notifier, [id = message_.id, html = *save, nodeId = context_.nodeId](ChatNotifier& chat) {
            return chat.setContentHtml(id, html, nodeId);
        });
    }
    // The editor goes at the end of this event: its own signals may still be on the stack.
    QTimer::singleShot(0, this, [this] {
        if (isStyling()) leaveStyling();
    });
}

void ChatMessageBubble::confirmDeleteMessage() {
    QPointer<ChatMessageBubble> self(this);
    confirmWithDialog(this, QStringLiteral("chat-delete-dialog"), QStringLiteral("Delete message?"),
                 QStringLiteral("This deletes only this message from the conversation."), QStringLiteral("Delete"),
                 [self, notifier = context_.notifier, id = message_.id, nodeId = context_.nodeId] {
                     if (self)
                         detachOn(notifier, [id, nodeId](ChatNotifier& chat) { return chat.deleteMessage(id, nodeId); });
                 });
}

void ChatMessageBubble::copyMessageText() {
    QApplication::clipboard()->setText(message_.text);
    showCopiedNotice(this);
}

QSize ChatMessageBubble::sizeHint() const { return {width(), heightForWidth(width())}; }

void ChatMessageBubble::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ParentChange || !parentWidget()) return;
    // Inserted: at the list's width and within its cap at once, so its reply is laid out once.
    resize(parentWidget()->width(), height());
    fitWidth();
    if (auto* view = qobject_cast<RichMarkdownView*>(body_.data()))
        view->wrapAt(bodyWidth());
    else if (auto* pieces = dynamic_cast<ReplyPieces*>(body_.data()))
        pieces->wrapAt(bodyWidth());
}

void ChatMessageBubble::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitWidth();
}

void ChatMessageBubble::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitWidth();
}

namespace {

// Longer texts are taken to fill the bubble, so a streamed reply is not measured piece by piece.
constexpr int kShortTextChars = 2'000;

// The longest line of a short text laid out within `room`, measured on a copy so the view keeps
// the one layout it is shown at; none when the text wraps there or holds formulas, which a copy
// cannot lay out.
std::optional<int> shortTextWidth(const QTextDocument& text, int room) {
    if (text.characterCount() > kShortTextChars || text.toRawText().contains(QChar::ObjectReplacementCharacter))
        return std::nullopt;
    const std::unique_ptr<QTextDocument> probe(text.clone());
    probe->setTextWidth(room);
    const qreal widest = probe->idealWidth();
    for (QTextBlock block = probe->begin(); block.isValid(); block = block.next())
        if (block.layout()->lineCount() > 1) return std::nullopt;
    return std::min(room, int(std::ceil(widest)));
}

}  // namespace

std::optional<int> ChatMessageBubble::bodyTextWidth(QTextDocument& text, int room) {
    // A text that fitted still fits, with the same longest line, in as much room or more; one that
    // wrapped still wraps in as little or less. Resizing the window asks every bubble again.
    BodyMeasure& last = bodyMeasure_;
    if (last.document == &text && last.revision == text.revision() &&
        (last.width ? *last.width <= room : room <= last.room))
        return last.width;
    last = {&text, text.revision(), room, shortTextWidth(text, room)};
    return last.width;
}

void ChatMessageBubble::fitWidth() {
    const int cap = int(window()->width() * kBubbleWidthShare);
    const int limit = std::min(cap, contentWidth(cap));
    if (card_->maximumWidth() != limit) card_->setMaximumWidth(limit);
}

int ChatMessageBubble::contentWidth(int cap) {
    const QMargins row = layout()->contentsMargins();
    const QMargins column = column_->contentsMargins();
    const int room = std::min(cap, width() - row.left() - row.right()) - column.left() - column.right();
    if (room <= 0) return cap;
    int widest = 0;
    for (int i = 0; i < column_->count(); ++i) {
        QWidget* part = column_->itemAt(i)->widget();
        if (!part || part->isHidden()) continue;
        if (part == body_.data()) {
            if (auto* view = qobject_cast<RichMarkdownView*>(part)) {
                const std::optional<int> lines = bodyTextWidth(*view->document(), room);
                if (!lines) return cap;
                widest = std::max(widest, *lines);
                continue;
            }
            // Reply pieces, a styled copy and the styling editor take all the room.
            if (bodyKind_ != BodyKind::pendingLine) return cap;
        } else if (part == reasoning_.data() || part == sources_.data()) {
            return cap;
        }
        widest = std::max(widest, part->sizeHint().width());
    }
    return widest + column.left() + column.right();
}

int ChatMessageBubble::bodyWidth() const {
    const QMargins row = layout()->contentsMargins();
    const QMargins column = column_->contentsMargins();
    return std::min(card_->maximumWidth(), width() - row.left() - row.right()) - column.left() - column.right();
}

// --- Paper rows --------------------------------------------------------------------------------

QString paperHitDetailLine(const PaperHit& hit) {
    QStringList parts;
    if (hit.paper.created && hit.paper.created->size() >= 4) parts << hit.paper.created->left(4);
    if (!hit.paper.categories.isEmpty()) parts << hit.paper.categories.join(u' ');
    if (hit.topic) parts << *hit.topic;
    return parts.join(QStringLiteral(" \u00b7 "));
}

PaperHitTile::PaperHitTile(PaperHit hit, QWidget* parent) : QWidget(parent), hit_(std::move(hit)) {
    setObjectName(QStringLiteral("paper-hit-") + hit_.paper.id);
    setCursor(Qt::PointingHandCursor);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 6, 16, 6);
    column->setSpacing(1);
    addPaperLinks(column, this, hit_.paper.title, hit_.paper.id, QStringLiteral("paper-hit"));
    if (const QString line = paperHitDetailLine(hit_); !line.isEmpty())
        column->addWidget(lineLabel(line, QStringLiteral("paper-hit-details")));
    if (const QString authors = hit_.paper.authors.value_or(QString()); !authors.isEmpty()) {
        auto* label = lineLabel(authors, QStringLiteral("paper-hit-authors"));
        label->setMinimumWidth(1);
        label->setText(label->fontMetrics().elidedText(authors, Qt::ElideRight, 600));
        column->addWidget(label);
    }
    // Data-set abstracts keep their line breaks and runs of blanks; the row shows flowing text.
    if (const QString abstract = hit_.paper.abstract.value_or(QString()).simplified(); !abstract.isEmpty()) {
        auto* label = lineLabel(abstract, QStringLiteral("paper-hit-abstract"));
        label->setWordWrap(true);
        // Three lines at most; the cut ends with an ellipsis.
        const QFontMetrics metrics = label->fontMetrics();
        label->setText(metrics.elidedText(abstract, Qt::ElideRight, 3 * 560));
        label->setMaximumHeight(3 * metrics.lineSpacing());
        column->addWidget(label);
    }
}

void PaperHitTile::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        openAbstractPage(QString::fromLatin1(kArxivAbstractBase) + hit_.paper.id);
}

RetryMessageRow::RetryMessageRow(const QString& message, std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("paper-search-message"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    auto* text = lineLabel(message, QStringLiteral("paper-search-message-text"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    if (onRetry) {
        auto* retry = textButton(QStringLiteral("Retry"), QStringLiteral("paper-search-retry"));
        connect(retry, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] { onRetry(); });
        row->addWidget(retry);
    }
}

}  // namespace tarnwell
