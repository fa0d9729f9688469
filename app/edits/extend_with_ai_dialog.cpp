/*
 * Builds and drives the dialog that asks a model for changes to a map or a node and applies them
 * on request. The shared ExtendDialogState owns the run, and the widgets keep little beyond what
 * was last shown. A button calls into the state, the state signals a change, and refresh() redraws
 * from its fields, rebuilding the body through rebuildBody() when a key made from the visible
 * values differs. The run starts without a click through startIfFree(), tried at construction and
 * again when the model registry or the settings change. The two subclasses differ in the target
 * they pass.
 */
#include "app/edits/extend_with_ai_dialog.h"

#include "app/chat/chat_message_view.h"
#include "app/core/async.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/ai_waiting_widget.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/swap_widget.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {

// Each inset is left free on both sides of the dialog, so it is taken off the window's size twice.
constexpr int kSideInset = 40;
constexpr int kTopBottomInset = 24;

// Zero gets a sentence of its own: a reply without map changes is a normal result, not a failure.
QString readyText(int count) {
    return count > 0 ? changeCount(count) + QStringLiteral(" ready to apply.")
                     : QStringLiteral("Reply ready \u2014 no map changes suggested.");
}

}  // namespace

// A node dialog in a window 500 wide and 500 high gets a width of 420 and a height of 436: 0.75 of
// 500 is raised to 480, then cut to 500 - 64. In a window 1000 high it is 750 cut to 740. The
// minimum width follows the width down, so a window 300 wide gives 220 for both and the minimum
// never exceeds the maximum.
PanelConstraints extendDialogConstraints(QSize window, bool nodeDialog, bool expanded) {
    const int width = std::clamp(window.width() - 2 * kSideInset, 0, 680);
    const int minWidth = std::min(320, width);
    double height = 0;
    if (nodeDialog)
        // The window less 64, as the map dialog's rule keeps too: a low window must not push the buttons out.
        height = std::min(std::clamp(0.75 * window.height(), 480.0, 740.0), double(window.height() - 64));
    else
        height = sidePanelMaxHeight(window, 480, 0.75, 740);
    // The inner max keeps the upper bound at 0 or more; std::clamp is undefined when its upper
    // bound is below its lower one, which a window under 48 high would cause.
    const int maxHeight = std::clamp(int(height), 0, std::max(0, window.height() - 2 * kTopBottomInset));
    return expandedPanelConstraints({QSize(minWidth, 0), QSize(width, maxHeight)}, expanded, window);
}

// The order of the tests is the rule. A busy model hides the body only before this dialog's run
// has started, so a started run stays visible. An error wins over a running flag, and an empty
// reply with nothing running reads as waiting, which is also the state before the automatic start.
ExtendBody extendBodyOf(const ExtendDialogFields& state, bool modelBlocked) {
    if (modelBlocked && !state.started) return ExtendBody::modelBusy;
    if (state.errorMessage) return ExtendBody::failure;
    if (state.running) return ExtendBody::running;
    if (state.reply.isEmpty()) return ExtendBody::waiting;
    return ExtendBody::result;
}

ExtendWithAiDialog::ExtendWithAiDialog(AiEditScreenServices services, ExtendTarget target, QWidget* parent)
    : FramedDialog(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("extend-ai-dialog"));
    // A notice may arrive after the window is gone, so the handler holds a guarded pointer and
    // drops the notice then. Without a parent the pointer is null from the start and notices are
    // dropped too. The handler is set before the state is made from services_.edits.
    QPointer<QWidget> window(parent ? parent->window() : nullptr);
    services_.edits.showNotice = [window](const QString& notice) {
        if (window) showAppSnackBar(window, notice);
    };
    state_ = std::make_shared<ExtendDialogState>(services_.edits, std::move(target));
    const bool node = state_->isNodeExtend();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(0);
    auto* icon = iconLabel(QStringLiteral("auto_awesome"), 24, QPalette::Highlight);
    // The new value the button passes is ignored: the state flips its own flag, and refresh() sets
    // the button from it.
    expandToggle_ = new ExpandToggleButton(false, [this](bool) { state_->toggleExpanded(); }, 18);
    expandToggle_->setObjectName(QStringLiteral("extend-ai-expand"));
    // The target was moved into the state above, so the header reads it back from there. The
    // node's text is read only for a node dialog, as a map target carries no node.
    const ExtendTarget& shown = state_->target();
    column->addWidget(new PanelHeader(panelTitleWithSubtitle(node ? QStringLiteral("Extend with AI") : QStringLiteral("Extend map with AI"),
                                                             node ? shown.node->text : shown.map.title,
                                                             QStringLiteral("extend-ai")),
                                      icon, {expandToggle_}, true, [this] { reject(); }));

    bodyScroll_ = new QScrollArea;
    bodyScroll_->setObjectName(QStringLiteral("extend-ai-body"));
    bodyScroll_->setWidgetResizable(true);
    bodyScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bodyScroll_->setStyleSheet(QStringLiteral("#extend-ai-body { border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* bodyFrame = new QWidget;
    auto* bodyColumn = new QVBoxLayout(bodyFrame);
    bodyColumn->setContentsMargins(20, 8, 20, 8);
    bodyColumn->addWidget(bodyScroll_);
    column->addWidget(bodyFrame, 1);

    summary_ = new QWidget;
    summary_->setObjectName(QStringLiteral("extend-ai-summary"));
    auto* summaryRow = new QHBoxLayout(summary_);
    summaryRow->setContentsMargins(20, 0, 20, 8);
    summaryIcon_ = new QLabel;
    summaryRow->addWidget(summaryIcon_);
    summaryText_ = plainLabel({}, QStringLiteral("extend-ai-summary-text"));
    summaryRow->addWidget(summaryText_, 1);
    column->addWidget(summary_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 0, 20, 0);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("extend-ai-cancel"));
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    apply_ = new QPushButton(QStringLiteral("Apply"));
    apply_->setObjectName(QStringLiteral("extend-ai-apply"));
    apply_->setDefault(true);
    // The label is emptied while changes are being applied; the minimum width keeps room for the
    // spinner that then takes its place.
    apply_->setMinimumWidth(96);
    // A child of the button outside any layout, so refresh() has to place it by hand.
    applySpinner_ = new BusySpinner(16, apply_);
    applySpinner_->hide();
    // Nothing waits for the task here; progress and outcome come back through the state's change
    // signal.
    connect(apply_, &QPushButton::clicked, this, [this] { detach(state_->apply()); });
    buttons->addWidget(apply_);
    column->addLayout(buttons);

    connect(state_.get(), &NotifierBase::changed, this, &ExtendWithAiDialog::refresh);
    // Another activity taking or freeing the model changes what the body shows, and a freed model
    // may be the moment the run can begin.
    connect(services_.edits.registry.get(), &NotifierBase::changed, this, [this] {
        refresh();
        startIfFree();
    });
    if (services_.settingsChanges)
        connect(services_.settingsChanges.get(), &NotifierBase::changed, this, &ExtendWithAiDialog::startIfFree);
    // The run goes on to its end; only what it finds is dropped.
    connect(this, &QDialog::finished, this, [this] { state_->close(); });
    // The first refresh always builds the body, because shownKey_ is still empty while a computed
    // key holds at least the body's number. It comes before the start so that the dialog has
    // content while the run is pending.
    refresh();
    startIfFree();
}

ExtendWithAiDialog::~ExtendWithAiDialog() {
    // Disconnecting comes first, so a change signalled by close() cannot reach refresh() on a
    // half-destroyed dialog. The state is shared and may outlive this object.
    state_->disconnect(this);
    state_->close();
}

void ExtendWithAiDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Sized at the first show only; hiding and showing the dialog again keeps the size it has.
    if (!sizedOnce_) {
        sizedOnce_ = true;
        applySize();
    }
}

// May be called any number of times; takeAutomaticStart() decides whether this call goes on to
// start a run.
void ExtendWithAiDialog::startIfFree() {
    if (!state_->takeAutomaticStart()) return;
    // The zero timer puts the start off until control is back in the event loop, so it does not
    // run inside the constructor or a change signal. Destroying the dialog cancels the timer, and
    // the weak pointer means the callback does not keep the state alive.
    std::weak_ptr<ExtendDialogState> weak = state_;
    QTimer::singleShot(0, this, [weak] {
        if (const auto state = weak.lock()) detach(state->start());
    });
}

void ExtendWithAiDialog::applySize() {
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    // Without a parent window there is nothing to measure against, and the dialog keeps the size
    // Qt gives it.
    if (!window) return;
    const bool expanded = state_->state().expanded;
    placeDialogOnWindow(this, window, extendDialogConstraints(window->size(), state_->isNodeExtend(), expanded), expanded);
}

// Safe to repeat: it reads the whole state each time and touches the costly parts, size and body,
// only on a difference.
void ExtendWithAiDialog::refresh() {
    const ExtendDialogFields& s = state_->state();
    if (!s.shown) {
        // Applied (or closed): the dialog goes.
        if (isVisible()) accept();
        return;
    }
    // Compared with the last shown value so that ordinary changes do not undo a size the user has
    // dragged.
    if (s.expanded != shownExpanded_) {
        shownExpanded_ = s.expanded;
        expandToggle_->setExpanded(s.expanded);
        applySize();
    }

    const bool blocked = services_.edits.registry->current().blocks(state_->activityKind());
    const ExtendBody body = extendBodyOf(s, blocked);
    // Rebuilt only when what it shows changes; chunks only scroll.
    QString key = QString::number(int(body));
    if (body == ExtendBody::modelBusy) key += activityLabel(services_.edits.registry->current());
    if (body == ExtendBody::failure) key += *s.errorMessage + s.errorDetails.value_or(QString());
    // A new attempt or start time changes the key too, so the banner is rebuilt with fresh
    // numbers. A missing start time counts as 0.
    if (body == ExtendBody::running)
        key += s.statusLine.value_or(QString()) + u'/' + QString::number(s.attempt) + u'/' +
               QString::number(s.startedAt ? s.startedAt->time_since_epoch().count() : 0);
    // With 5 edits, 1 dropped, 2 papers and article data the key is "45/1/2-": the leading 4 is
    // the body's number. A reply without an edit list counts as -1, which keeps it apart from an
    // empty list.
    if (body == ExtendBody::result)
        key += QString::number(s.edits ? s.edits->size() : -1) + u'/' + QString::number(s.droppedCount) + u'/' +
               QString::number(s.papers.size()) + (s.answeredWithoutArticleData ? u'a' : u'-');
    if (key != shownKey_) {
        shownKey_ = key;
        rebuildBody(body);
    }
    if (body == ExtendBody::running) scrollToEndAfterFrame();

    const int count = s.edits ? int(s.edits->size()) : 0;
    // An empty edit list still shows the row, with the text that nothing was suggested; a missing
    // list hides it.
    const bool showSummary = !s.running && !s.errorMessage && s.edits.has_value();
    summary_->setVisible(showSummary);
    summaryIcon_->setPixmap(
        themedIcon(count > 0 ? QStringLiteral("check_circle") : QStringLiteral("info"), QPalette::WindowText)
            .pixmap(QSize(18, 18), devicePixelRatioF()));
    summaryText_->setText(count > 0 ? changeCount(count) + QStringLiteral(" ready to apply")
                                    : QStringLiteral("No map changes suggested"));

    const bool canApply = !s.running && !s.applying && count > 0;
    apply_->setEnabled(canApply);
    apply_->setText(s.applying ? QString() : canApply ? QStringLiteral("Apply ") + changeCount(count) : QStringLiteral("Apply"));
    applySpinner_->setVisible(s.applying);
    // Centred in the button's own coordinates, from the size the button has at this moment.
    applySpinner_->move((apply_->width() - applySpinner_->width()) / 2, (apply_->height() - applySpinner_->height()) / 2);
}

void ExtendWithAiDialog::rebuildBody(ExtendBody body) {
    shownBody_ = body;
    const ExtendDialogFields& s = state_->state();
    QWidget* content = nullptr;
    switch (body) {
        // The registry is read again here. When modelBusyText() has no notice for the holder, the
        // banner gets a general text and an empty stop function.
        case ExtendBody::modelBusy: {
            const ModelActivity holder = services_.edits.registry->current();
            const auto notice = modelBusyText(holder, state_->activityKind(),
                                              state_->isNodeExtend() ? QStringLiteral("extend this node")
                                                                     : QStringLiteral("extend the map"));
            content = new ModelBusyBanner(notice ? notice->message : QStringLiteral("The model is in use."),
                                          notice ? notice->stop : std::function<void()>());
            break;
        }
        case ExtendBody::failure: {
            // The card's callbacks go through a guarded pointer, so a call after the dialog is
            // destroyed does nothing.
            QPointer<ExtendWithAiDialog> self(this);
            content = new AiFailureCard(*s.errorMessage, s.errorDetails.value_or(QString()),
                                        [self] {
                                            if (self) detach(self->state_->start());
                                        },
                                        [self] {
                                            if (self) self->services_.runDiagnostics(self);
                                        });
            break;
        }
        case ExtendBody::running: {
            content = new QWidget;
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            if (s.statusLine) column->addWidget(plainLabel(*s.statusLine, QStringLiteral("extend-ai-status-line")));
            AiWorkingBanner::Options options;
            options.label = QStringLiteral("Asking the model for map changes\u2026");
            // Without a recorded start the banner counts from now.
            options.startedAt = s.startedAt.value_or(services_.edits.clock->now());
            options.attempt = s.attempt;
            options.maxAttempts = s.attemptLimit;
            options.onStop = [this] { state_->stop(); };
            options.onRunDiagnostics = [this] { services_.runDiagnostics(this); };
            column->addWidget(new AiWorkingBanner(std::move(options), services_.edits.clock));
            break;
        }
        case ExtendBody::waiting:
            content = plainLabel(QStringLiteral("Waiting for AI response\u2026"), QStringLiteral("extend-ai-waiting"));
            break;
        case ExtendBody::result: content = resultBody(s); break;
    }
    // The holder gives each kind of body the same inset, and the stretch keeps short content at
    // the top of the scroll area.
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(12, 12, 12, 12);
    column->addWidget(content);
    column->addStretch(1);
    swapScrollWidget(bodyScroll_, holder);
    body_ = holder;
}

// Shows counts, sources and notes, not the reply's text. The rows after the first appear only when
// they have something to say.
QWidget* ExtendWithAiDialog::resultBody(const ExtendDialogFields& s) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(plainLabel(readyText(s.edits ? int(s.edits->size()) : 0), QStringLiteral("extend-ai-ready")));
    if (s.droppedCount > 0)
        column->addWidget(plainLabel(QStringLiteral("Left out ") + changeCount(s.droppedCount) +
                                         QStringLiteral(" naming a paper no tool returned."),
                                     QStringLiteral("extend-ai-left-out")));
    if (!s.papers.isEmpty()) column->addWidget(new SourcesList(s.papers));
    if (s.answeredWithoutArticleData) {
        auto* note = plainLabel(QStringLiteral("Answered without article data"), QStringLiteral("extend-ai-no-article-data"));
        note->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(note);
    }
    return content;
}

void ExtendWithAiDialog::scrollToEndAfterFrame() {
    QPointer<QScrollArea> scroll(bodyScroll_);
    // New content changes the scroll range only once it is laid out; after a turn of the event
    // loop maximum() can take it in.
    QTimer::singleShot(0, this, [scroll] {
        if (scroll) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    });
}

// No node and no surrounding nodes: the target is the sheet.
ExtendMapWithAiDialog::ExtendMapWithAiDialog(AiEditScreenServices services, MapDocument map, QString sheetId,
                                             QWidget* parent)
    : ExtendWithAiDialog(std::move(services), ExtendTarget{std::move(map), std::move(sheetId), std::nullopt, {}}, parent) {}

// The node goes along with the sheet's nodes, from which its surroundings are read.
ExtendNodeWithAiDialog::ExtendNodeWithAiDialog(AiEditScreenServices services, MapNode node, QList<MapNode> sheetNodes,
                                               MapDocument map, QString sheetId, QWidget* parent)
    : ExtendWithAiDialog(std::move(services),
                         ExtendTarget{std::move(map), std::move(sheetId), std::move(node), std::move(sheetNodes)}, parent) {}

}  // namespace tarnwell
