/*
 * Builds the research dialog around a shared ResearchPanelState and redraws it from that state
 * instead of tracking the request itself. Input goes down into the state through ask(), the stop
 * action and the replace prompt. What comes back, from the state, the activity registry, the
 * settings and the node's contribution rows, ends in refresh(). That method sets the simple labels
 * directly and compares remembered keys to spare the busy banner, the body and the footer needless
 * rebuilding. The state is shared and may outlive the dialog, so finishing the dialog and
 * destroying it both call close() on it.
 */
#include "app/edits/research_panel.h"

#include "app/chat/chat_message_view.h"
#include "app/core/async.h"
#include "app/editor/ai_contributions.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/ai_waiting_widget.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/swap_widget.h"
#include "app/ui/themed_icon.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace tarnwell {

namespace {

// Kept free on both opposite sides, so the size calculation takes each one off twice.
constexpr int kSideInset = 40;
constexpr int kTopBottomInset = 24;

// The order of the tests is the precedence: a running request hides whatever the earlier flags
// say, and an error is named only when the note is neither saved, shown as existing nor awaiting
// review.
QString statusText(const ResearchPanelFields& s) {
    if (s.asking) return s.statusLine.value_or(QStringLiteral("Generating reply from LLM\u2026"));
    if (s.saved) return QStringLiteral("Saved as note");
    if (s.showingExistingNote) return QStringLiteral("Existing note");
    if (s.reviewReady) return QStringLiteral("Reply ready \u2014 review or replace the existing note.");
    if (s.errorMessage) return QStringLiteral("AI error");
    return QStringLiteral("AI note");
}

}  // namespace

// A window 300 wide gives 300 - 80 = 220, and the minimum width drops from 320 to 220 with it, so
// the minimum never exceeds the maximum. A window 60 wide would give -20 and is held at 0.
PanelConstraints researchPanelConstraints(QSize window, bool expanded) {
    const int width = std::clamp(window.width() - 2 * kSideInset, 0, 620);
    const double height = sidePanelMaxHeight(window, 440, 0.7);
    // A window 400 high leaves at most 400 - 48 = 352, whatever height the side panel rule allows.
    // The inner max keeps the upper bound from falling below 0, since std::clamp is undefined when
    // its bounds are reversed.
    const int maxHeight = std::clamp(int(height), 0, std::max(0, window.height() - 2 * kTopBottomInset));
    return expandedPanelConstraints({QSize(std::min(320, width), 0), QSize(width, maxHeight)}, expanded, window);
}

// The question and buttons are created without a parent; adding them to the grid, which is already
// installed on this widget, gives them one. The closing arrange(true) therefore also settles their
// ownership, and the first resize corrects the guess of one row.
ReplaceNotePrompt::ReplaceNotePrompt(std::function<void()> keep, std::function<void()> replace, QWidget* parent)
    : QWidget(parent),
      question_(plainLabel(QStringLiteral("Replace existing note with this AI response?"),
                           QStringLiteral("node-research-replace-question"))),
      keep_(new QPushButton(QStringLiteral("Keep existing"))),
      replace_(new QPushButton(QStringLiteral("Replace note"))),
      grid_(new QGridLayout(this)) {
    setObjectName(QStringLiteral("node-research-replace-prompt"));
    grid_->setContentsMargins(0, 0, 0, 0);
    keep_->setObjectName(QStringLiteral("node-research-keep-existing-button"));
    keep_->setFlat(true);
    replace_->setObjectName(QStringLiteral("node-research-replace-note-button"));
    replace_->setDefault(true);
    connect(keep_, &QPushButton::clicked, this, [keep = std::move(keep)] { keep(); });
    connect(replace_, &QPushButton::clicked, this, [replace = std::move(replace)] { replace(); });
    arrange(true);
}

void ReplaceNotePrompt::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(event->size().width() >= kOneRowWidth);
}

// Places the same three widgets in one of two forms. A resize that stays on the same side of
// kOneRowWidth returns at once, while arranged_ makes sure that the first call does its work
// whatever oneRow_ starts as.
void ReplaceNotePrompt::arrange(bool oneRow) {
    if (arranged_ && oneRow == oneRow_) return;
    arranged_ = true;
    oneRow_ = oneRow;
    // Taking a widget out of the grid neither deletes nor reparents it, so the three can be added
    // again at their new cells.
    for (QWidget* widget : {static_cast<QWidget*>(question_), static_cast<QWidget*>(keep_), static_cast<QWidget*>(replace_)})
        grid_->removeWidget(widget);
    for (int column = 0; column < 3; ++column) grid_->setColumnStretch(column, 0);
    if (oneRow) {
        // Lifts the cap that the two-row form may have set; otherwise the buttons would stay
        // narrow after the panel widens.
        keep_->setMaximumWidth(QWIDGETSIZE_MAX);
        replace_->setMaximumWidth(QWIDGETSIZE_MAX);
        grid_->addWidget(question_, 0, 0);
        grid_->addWidget(keep_, 0, 1);
        grid_->addWidget(replace_, 0, 2);
        grid_->setColumnStretch(0, 1);
    } else {
        // Each button takes at most half of the width.
        const int half = std::max(0, width() / 2 - grid_->horizontalSpacing());
        keep_->setMaximumWidth(half);
        replace_->setMaximumWidth(half);
        // The question spans all three columns. Below it column 0 stays empty and takes the
        // stretch, which pushes the two buttons to the right.
        grid_->addWidget(question_, 0, 0, 1, 3);
        grid_->addWidget(keep_, 1, 1, Qt::AlignRight);
        grid_->addWidget(replace_, 1, 2, Qt::AlignRight);
        grid_->setColumnStretch(0, 1);
    }
}

ResearchPanel::ResearchPanel(AiEditScreenServices services, MapNode node, ReflowContext reflow, QWidget* parent)
    : FramedDialog(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("node-research-panel"));
    // A notice may arrive after the panel is gone, so it is shown on the parent's window and not
    // on the dialog. The QPointer turns null if that window is destroyed too, and the notice is
    // then dropped.
    QPointer<QWidget> window(parent ? parent->window() : nullptr);
    services_.edits.showNotice = [window](const QString& notice) {
        if (window) showAppSnackBar(window, notice);
    };
    // The state takes the services by value, so showNotice has to be set before this line; set
    // later, it would not reach the state's copy.
    state_ = std::make_shared<ResearchPanelState>(services_.edits, std::move(node), std::move(reflow));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(8);
    expandToggle_ = new ExpandToggleButton(false, [this](bool expanded) {
        // applySize() reads shownExpanded_, so the new value is stored before the panel is placed
        // again.
        shownExpanded_ = expanded;
        expandToggle_->setExpanded(expanded);
        applySize();
    });
    expandToggle_->setObjectName(QStringLiteral("node-research-expand"));
    // The header's callback rejects the dialog, which leads to QDialog::finished and from there to
    // closing the state.
    column->addWidget(new PanelHeader(
        panelTitleWithSubtitle(QStringLiteral("AI Research"), state_->node().text, QStringLiteral("node-research")),
        iconLabel(QStringLiteral("auto_awesome"), 24, QPalette::Highlight), {expandToggle_}, true,
        [this] { reject(); }));

    auto* askRow = new QHBoxLayout;
    askRow->setContentsMargins(20, 0, 20, 0);
    question_ = new QLineEdit(state_->state().question);
    question_->setObjectName(QStringLiteral("node-research-question"));
    question_->setPlaceholderText(QStringLiteral("Ask something about this node\u2026"));
    // textEdited reports typing but not setText, so text set by code does not come through here;
    // ask() reads the field once more for that reason.
    connect(question_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setQuestion(text); });
    // The keyboard's send action reaches the request even while the button is disabled.
    connect(question_, &QLineEdit::returnPressed, this, &ResearchPanel::ask);
    askRow->addWidget(question_, 1);
    askButton_ = new QPushButton(QStringLiteral("Ask"));
    askButton_->setObjectName(QStringLiteral("node-research-ask-button"));
    askButton_->setMinimumWidth(110);
    // A child of the button placed by hand, outside any layout; the asking label starts with
    // spaces to leave room for it.
    askSpinner_ = new BusySpinner(14, askButton_);
    askSpinner_->move(10, 8);
    askSpinner_->hide();
    connect(askButton_, &QPushButton::clicked, this, &ResearchPanel::ask);
    askRow->addWidget(askButton_);
    column->addLayout(askRow);

    // An empty holder keeps the banner's place in the column, so that a banner can come and go
    // without touching the rows around it.
    busySlot_ = new QWidget;
    busySlot_->setObjectName(QStringLiteral("node-research-busy-slot"));
    new QVBoxLayout(busySlot_);
    busySlot_->layout()->setContentsMargins(20, 0, 20, 0);
    column->addWidget(busySlot_);

    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(20, 0, 20, 0);
    statusRow->addWidget(iconLabel(QStringLiteral("description"), 18));
    status_ = plainLabel({}, QStringLiteral("node-research-status"));
    statusRow->addWidget(status_, 1);
    modelChip_ = plainLabel({}, QStringLiteral("node-research-model-chip"));
    modelChip_->setWordWrap(false);
    modelChip_->setStyleSheet(QStringLiteral("QLabel { font-size: 11px; border: 1px solid palette(mid); "
                                             "border-radius: 8px; padding: 1px 6px; }"));
    modelChip_->setMaximumWidth(180);
    statusRow->addWidget(modelChip_);
    copy_ = new QPushButton(QStringLiteral("Copy reply"));
    copy_->setObjectName(QStringLiteral("node-research-copy-button"));
    copy_->setFlat(true);
    connect(copy_, &QPushButton::clicked, this, &ResearchPanel::copyReply);
    statusRow->addWidget(copy_);
    column->addLayout(statusRow);

    bodyScroll_ = new QScrollArea;
    bodyScroll_->setObjectName(QStringLiteral("node-research-body"));
    bodyScroll_->setWidgetResizable(true);
    bodyScroll_->setFrameShape(QFrame::NoFrame);
    bodyScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(bodyScroll_, 1);

    footer_ = new QWidget;
    footer_->setObjectName(QStringLiteral("node-research-footer"));
    new QVBoxLayout(footer_);
    footer_->layout()->setContentsMargins(20, 0, 20, 0);
    column->addWidget(footer_);

    // Connected after the widgets are built: refresh() writes to nearly all of them, and their
    // pointers have no value before that.
    connect(state_.get(), &NotifierBase::changed, this, &ResearchPanel::refresh);
    connect(services_.edits.registry.get(), &NotifierBase::changed, this, &ResearchPanel::refresh);
    // The settings signal and the contribution scope below are optional. Without them the panel
    // still works, but does not follow later settings changes or learn which model wrote earlier
    // notes.
    if (services_.settingsChanges)
        connect(services_.settingsChanges.get(), &NotifierBase::changed, this, &ResearchPanel::refresh);
    if (services_.edits.scope)
        followNodeContributions(*services_.edits.scope, NodeRef{state_->node().mapId, state_->node().id}, this,
                                [this](QList<DbAiContribution> rows) {
                                    // refresh() hands these rows to researchModelLabel, so they
                                    // are stored before it runs.
                                    contributions_ = std::move(rows);
                                    refresh();
                                });
    // A request that runs when the panel goes ends quietly; its reply is dropped.
    connect(this, &QDialog::finished, this, [this] { state_->close(); });
    // Nothing has changed yet, so no signal would fill the labels, the body and the footer for the
    // first showing.
    refresh();
}

// Covers a panel deleted without finishing. The disconnect comes first because close() may
// announce a change, and refresh() must not run on a panel being torn down. After a normal finish
// this is the second close() on the same state.
ResearchPanel::~ResearchPanel() {
    state_->disconnect(this);
    state_->close();
}

// Sizing and the early lookup belong to the first showing; hiding and showing the dialog again
// repeats neither.
void ResearchPanel::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (firstFrameDone_) return;
    firstFrameDone_ = true;
    applySize();
    std::weak_ptr<ResearchPanelState> weak = state_;
    // The zero timer lets control return to the event loop before the lookup starts. With the
    // panel as its context the call is dropped if the panel dies first, and the weak pointer keeps
    // the waiting timer from prolonging the state's life.
    QTimer::singleShot(0, this, [weak] {
        if (const auto state = weak.lock()) state->startEarlyPaperLookup();
    });
}

// Without a parent window there is nothing to measure against, and the dialog keeps the size it
// has.
void ResearchPanel::applySize() {
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window) return;
    placeDialogOnWindow(this, window, researchPanelConstraints(window->size(), shownExpanded_), shownExpanded_);
}

// Shared by the button, the Return key and the failure card's retry. The request is detached, so
// this returns while it is still running and its progress arrives through refresh().
void ResearchPanel::ask() {
    state_->setQuestion(question_->text());
    detach(state_->askResearch());
}

// Copies the state's text as it stands, not the rendered view: the reply, or the existing note's
// plain text while that note is shown.
void ResearchPanel::copyReply() {
    QGuiApplication::clipboard()->setText(state_->state().text);
    showAppSnackBar(window(), QStringLiteral("Copied"), {}, {}, std::chrono::seconds(2));
}

void ResearchPanel::refresh() {
    const ResearchPanelFields& s = state_->state();
    // Once the state is closed, late signals from the registry or the settings change nothing
    // here.
    if (!s.shown) return;
    const AiSettings settings = services_.edits.settings();
    const ModelActivity holder = services_.edits.registry->current();
    const bool blocked = holder.blocks(AiActivityKind::research);

    // Tested in this order because unloaded settings cannot yet be judged: they read as loading
    // and not as missing configuration.
    askButton_->setText(s.asking              ? QStringLiteral("     Asking\u2026")
                        : !settings.loaded    ? QStringLiteral("Loading\u2026")
                        : !settings.isUsable() ? QStringLiteral("Not configured")
                                              : QStringLiteral("Ask"));
    askSpinner_->setVisible(s.asking);
    askButton_->setEnabled(!s.asking && !blocked && settings.loaded && settings.isUsable());

    const auto notice = blocked ? modelBusyText(holder, AiActivityKind::research, QStringLiteral("ask")) : std::nullopt;
    const QString busy = notice ? notice->message : QString();
    // refresh() runs on any state change, so the banner is replaced only when its wording differs
    // and does not flicker meanwhile.
    if (busy != shownBusy_) {
        shownBusy_ = busy;
        QLayout* slot = busySlot_->layout();
        retireLayoutItems(slot);
        if (notice) {
            auto* banner = new ModelBusyBanner(notice->message, notice->stop);
            slot->addWidget(banner);
            banner->show();
        }
    }

    status_->setText(statusText(s));
    const std::optional<QString> model = researchModelLabel(s, contributions_);
    modelChip_->setVisible(model.has_value());
    if (model) {
        // 160 px of text plus 6 px of padding and a 1 px border on both sides makes 174, which
        // fits the chip's maximum of 180. The tooltip carries the full name.
        modelChip_->setText(modelChip_->fontMetrics().elidedText(*model, Qt::ElideRight, 160));
        modelChip_->setToolTip(*model);
    }
    copy_->setEnabled(!s.text.isEmpty());
    rebuildBody();
    rebuildFooter();
}

// Condenses what the body would show into a key and returns early when it is unchanged, so an
// unrelated refresh does not reset the scroll position. The key's branches follow the same order
// as the widget branches below; a new kind of body needs a place in both. A reply "Yes" without
// papers and article data gives "text/Yes0a", and with two papers and article data "text/Yes2-".
// While asking, the key holds the start time and not the growing text, so one banner stays for the
// whole request.
void ResearchPanel::rebuildBody() {
    const ResearchPanelFields& s = state_->state();
    QString key;
    if (s.asking)
        key = QStringLiteral("asking/") + QString::number(s.startedAt ? s.startedAt->time_since_epoch().count() : 0);
    else if (s.errorMessage)
        key = QStringLiteral("error/") + *s.errorMessage + s.errorDetails.value_or(QString());
    else if (s.text.isEmpty())
        key = QStringLiteral("empty");
    else if (s.showingExistingNote)
        key = QStringLiteral("existing/") + s.existingNote;
    else
        key = QStringLiteral("text/") + s.text + QString::number(s.papers.size()) + (s.answeredWithoutArticleData ? u'a' : u'-');
    if (key == bodyKey_) return;
    bodyKey_ = key;

    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("node-research-body-content"));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(20, 4, 20, 4);
    if (s.asking) {
        AiWorkingBanner::Options options;
        options.label = QStringLiteral("Generating reply from LLM\u2026");
        options.startedAt = s.startedAt.value_or(services_.edits.clock->now());
        options.onStop = [this] { state_->stopResearch(); };
        options.onRunDiagnostics = [this] { services_.runDiagnostics(this); };
        column->addWidget(new AiWorkingBanner(std::move(options), services_.edits.clock));
    } else if (s.errorMessage) {
        // Retrying goes through ask(), so it sends the question now in the field, which may differ
        // from the one that failed.
        column->addWidget(new AiFailureCard(*s.errorMessage, s.errorDetails.value_or(QString()), [this] { ask(); },
                                            [this] { services_.runDiagnostics(this); }));
    } else if (s.text.isEmpty()) {
        // Together with the stretch at the end this centres the placeholder vertically; the other
        // bodies have just the one below and sit at the top.
        column->addStretch(1);
        auto* sparkle = iconLabel(QStringLiteral("auto_awesome"), 40, QPalette::Highlight);
        sparkle->setObjectName(QStringLiteral("node-research-placeholder-icon"));
        sparkle->setAlignment(Qt::AlignCenter);
        column->addWidget(sparkle);
        auto* hint = plainLabel(QStringLiteral("Ask a question to generate a note\nfor this node."),
                                QStringLiteral("node-research-placeholder"));
        hint->setAlignment(Qt::AlignCenter);
        hint->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(hint);
    } else if (s.showingExistingNote) {
        auto* note = new MarkdownPreview;
        note->setObjectName(QStringLiteral("node-research-existing-note"));
        note->setNoteHtml(s.existingNote);
        column->addWidget(note);
    } else {
        // A fresh reply is Markdown text, unlike the existing note above, which is stored as HTML
        // and needs the other view.
        auto* reply = new RichMarkdownView;
        reply->setObjectName(QStringLiteral("node-research-reply"));
        reply->setMarkdown(s.text);
        column->addWidget(reply);
        if (!s.papers.isEmpty()) column->addWidget(new SourcesList(s.papers));
        if (s.answeredWithoutArticleData) {
            auto* note = plainLabel(QStringLiteral("Answered without article data"),
                                    QStringLiteral("node-research-no-article-data"));
            note->setForegroundRole(QPalette::PlaceholderText);
            column->addWidget(note);
        }
    }
    column->addStretch(1);
    swapScrollWidget(bodyScroll_, holder);
}

// A pending review outranks the saved and existing-note lines, because it is the one footer that
// waits for a decision.
void ResearchPanel::rebuildFooter() {
    const ResearchPanelFields& s = state_->state();
    const QString key = s.reviewReady ? QStringLiteral("review")
                        : s.saved     ? QStringLiteral("saved")
                        : s.showingExistingNote ? QStringLiteral("existing")
                                                : QString();
    // The count matters on the first call: an empty key already equals the initial footerKey_, and
    // returning then would skip hiding the unused footer.
    if (key == footerKey_ && footer_->layout()->count() > 0) return;
    footerKey_ = key;
    QLayout* slot = footer_->layout();
    retireLayoutItems(slot);
    footer_->setVisible(!key.isEmpty());
    if (key.isEmpty()) return;
    QWidget* shown = nullptr;
    if (s.reviewReady) {
        // The prompt's callbacks hold the state weakly, so the buttons do not keep it alive, and a
        // click after it is gone does nothing.
        std::weak_ptr<ResearchPanelState> weak = state_;
        shown = new ReplaceNotePrompt(
            [weak] {
                if (const auto state = weak.lock()) state->keepExistingNote();
            },
            [weak] {
                if (const auto state = weak.lock()) detach(state->saveResearchNote());
            });
    } else {
        shown = new QWidget;
        auto* row = new QHBoxLayout(shown);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(iconLabel(s.saved ? QStringLiteral("check_circle") : QStringLiteral("edit_note"), 18));
        row->addWidget(plainLabel(s.saved ? QStringLiteral("Saved as note")
                                          : QStringLiteral("Showing existing note \u2014 Ask to replace"),
                                  QStringLiteral("node-research-footer-text")),
                       1);
    }
    slot->addWidget(shown);
    // Shown now, not when the event loop comes back: the footer is read as soon as the state changed.
    shown->show();
}

}  // namespace tarnwell
