/*
 * Runs the model on the code behind one node, shows what it proposes and writes the proposal to
 * the map once it is accepted. A run changes ExtendFromCodeState, whose changed signal calls
 * refresh; extendFromCodeBodyOf turns that state into one body, and rebuildBody makes its widgets.
 * Accept passes the proposal to applyProposal, which writes it through the session, opens the
 * review and starts the indexing. Closing ends the session, and closed_ keeps later signals and
 * results out of the dialog. Much of the work is asynchronous, so after a wait the dialog and the
 * scope are reached through guarded pointers.
 */
#include "app/analysis/ui/extend_from_code_dialog.h"

#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/search_index_pass.h"
#include "app/analysis/project/project_folder_of_map.h"
#include "app/analysis/ui/analysis_menu_actions.h"
#include "app/analysis/ui/analysis_panel_host.h"
#include "app/core/async.h"
#include "app/editor/ai_review.h"
#include "app/editor/editor_analysis_places.h"
#include "app/editor/map_layout.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/undo_history.h"
#include "app/logging/logger.h"
#include "app/settings/screen/settings_screen.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/ai_waiting_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/plain_label.h"
#include "app/ui/swap_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace tarnwell {

namespace {

constexpr int kMaxWidth = 600;
constexpr double kMaxHeightShare = 0.85;
constexpr int kPreferredHeight = 560;

QLabel* mutedLabel(const QString& text, const QString& key = {}) {
    QLabel* label = plainLabel(text, key);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* glyphLabel(const QString& glyph, int size) {
    auto* label = new QLabel(glyph);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // Two pixels less than the square, so that the sign fits inside the fixed size set below.
    font.setPixelSize(size - 2);
    font.setBold(true);
    label->setFont(font);
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A small picture in the palette's text colour; glyph fonts lack some of these signs.
QLabel* paintedIcon(int size, const std::function<void(QPainter&, qreal side)>& draw) {
    auto* label = new QLabel;
    const qreal ratio = label->devicePixelRatioF();
    // The pixmap is made in device pixels: a 16 pixel icon at ratio 2 gets 32 by 32. Setting the
    // ratio on it lets the draw functions go on counting in logical units from 0 to 16.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = label->palette().color(QPalette::WindowText);
    painter.setPen(QPen(colour, 1.5));
    painter.setBrush(colour);
    draw(painter, size);
    // Painting has to end before the label takes the pixmap, as it must not be copied while a
    // painter is active on it.
    painter.end();
    label->setPixmap(pixmap);
    label->setFixedSize(size, size);
    return label;
}

// A head and shoulders: the user's own version.
QLabel* personIcon(int size) {
    return paintedIcon(size, [](QPainter& painter, qreal side) {
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(side * 0.32, side * 0.08, side * 0.36, side * 0.36));
        // Qt counts angles in sixteenths of a degree, so 180 * 16 is the upper half of the
        // ellipse. Its box reaches down to 1.36 of the side, but the flat edge lies at its middle,
        // 0.52 + 0.42 = 0.94, which is still inside the picture.
        painter.drawChord(QRectF(side * 0.12, side * 0.52, side * 0.76, side * 0.84), 0, 180 * 16);
    });
}

// An "i" in a ring.
QLabel* infoIcon(int size) {
    return paintedIcon(size, [](QPainter& painter, qreal side) {
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(1, 1, side - 2, side - 2));
        painter.drawLine(QPointF(side / 2, side * 0.44), QPointF(side / 2, side * 0.74));
        // The colour is read before the pen is switched off, because setPen(Qt::NoPen) replaces
        // the pen and its colour with it.
        const QColor colour = painter.pen().color();
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(side / 2, side * 0.29), side * 0.06, side * 0.06);
    });
}

QString fieldWord(ReconcileField field) {
    switch (field) {
        case ReconcileField::title: return QStringLiteral("title");
        case ReconcileField::detail: return QStringLiteral("description");
        case ReconcileField::role: return QStringLiteral("look");
        // The stale mark has no word here; keptLine asks only for the three fields above.
        default: return {};
    }
}

// A heading over rows of an icon, a title and an optional second line.
QWidget* reviewGroup(const QString& heading, const QList<QWidget*>& rows) {
    auto* group = new QWidget;
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    QLabel* title = plainLabel(heading);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    for (QWidget* row : rows) column->addWidget(row);
    return group;
}

QWidget* reviewRow(const QString& key, QLabel* icon, const QString& title, const QString& second) {
    auto* row = new QWidget;
    row->setObjectName(key);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(plainLabel(title));
    if (!second.isEmpty()) texts->addWidget(mutedLabel(second));
    line->addLayout(texts, 1);
    // The row is read out as one sentence pair, "Title. Second line", or as the title alone when
    // there is no second line.
    row->setAccessibleName(second.isEmpty() ? title : title + QStringLiteral(". ") + second);
    return row;
}

// What a shown result depends on: the body is rebuilt only when it changes.
QString resultSignature(const ManualExpansionResult& result) {
    if (const auto* failed = std::get_if<ManualExpansionFailed>(&result))
        return failed->message + u'\n' + failed->details.value_or(QString());
    if (const auto* empty = std::get_if<ManualExpansionEmpty>(&result)) return empty->reason;
    const auto* proposal = std::get_if<ManualExpansionProposal>(&result);
    // A stopped result has no content to compare and gives an empty signature; refresh puts the
    // body's number in front, which keeps it apart from the other bodies.
    if (!proposal) return {};
    QStringList parts;
    for (const NodeProposal& child : proposal->toAdd) parts << child.key + u'=' + child.title + u'=' + child.detail;
    for (const ProposalUpdate& update : proposal->toUpdate)
        parts << update.nodeId + u'=' + update.currentTitle + u'=' + changePhrases(update);
    for (const ProposalKept& kept : proposal->kept) parts << kept.nodeId + u'=' + kept.currentTitle + u'=' + keptLine(kept);
    // The notes count as shown content too, so a change in them alone, such as another number of
    // children left out, also rebuilds the body.
    return parts.join(u'\n') + u'\n' + proposalNotes(*proposal).join(u'\n');
}

}  // namespace

// Only 1 takes the singular: 1 gives "1 child to add", while 0 and 3 give "0 children to add" and
// "3 children to add".
QString countPhrase(int n, const QString& singular, const QString& plural, const QString& suffix) {
    return QString::number(n) + u' ' + (n == 1 ? singular : plural) + u' ' + suffix;
}

// The fields are walked in a fixed order, so the same set of changes gives the same text, which
// resultSignature relies on. A new title "Shop" together with a new role gives "renamed to “Shop”
// · a new look".
QString changePhrases(const ProposalUpdate& update) {
    QStringList phrases;
    for (const ReconcileField field : {ReconcileField::title, ReconcileField::detail, ReconcileField::role,
                                       ReconcileField::stale}) {
        if (!update.fields.contains(field)) continue;
        switch (field) {
            case ReconcileField::title:
                phrases << QStringLiteral("renamed to \u201c") + update.newTitle.value_or(QString()) +
                               QStringLiteral("\u201d");
                break;
            case ReconcileField::detail: phrases << QStringLiteral("a new description"); break;
            case ReconcileField::role: phrases << QStringLiteral("a new look"); break;
            case ReconcileField::stale: phrases << QStringLiteral("found again: no longer marked stale"); break;
            default: break;
        }
    }
    return phrases.join(QStringLiteral(" \u00b7 "));
}

QString keptLine(const ProposalKept& kept) {
    QStringList words;
    for (const ReconcileField field : {ReconcileField::title, ReconcileField::detail, ReconcileField::role})
        if (kept.fields.contains(field)) words << fieldWord(field);
    return QStringLiteral("Your ") + words.join(QStringLiteral(" and ")) + QStringLiteral(" stays.");
}

// Each note appears only when its count or flag is set, so the list may be empty. The limit named
// in the first note is the size of the proposal's children: with 3 left out and 12 children it
// reads "3 more children left out: a node of this analysis holds at most 12. The node is marked
// so."
QStringList proposalNotes(const ManualExpansionProposal& proposal) {
    QStringList notes;
    if (proposal.leftOut > 0)
        notes << countPhrase(proposal.leftOut, QStringLiteral("more child"), QStringLiteral("more children"),
                             QStringLiteral("left out")) +
                     QStringLiteral(": a node of this analysis holds at most ") +
                     QString::number(proposal.children.size()) + QStringLiteral(". The node is marked so.");
    if (proposal.marksCleared) notes << QStringLiteral("The mark of the earlier attempt comes off this node.");
    if (proposal.foundAgain > 0)
        notes << countPhrase(proposal.foundAgain, QStringLiteral("child"), QStringLiteral("children"),
                             QStringLiteral("already as found")) +
                     u'.';
    return notes;
}

QString toolCallLine(int calls, const QString& lastTool) {
    return QString::number(calls) + QStringLiteral(" tool call") + (calls == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" \u00b7 ") + lastTool;
}

// A stop wins over whatever result was stored with it. The outcome carries its result as std::any,
// so one of another type counts as no result instead of throwing.
std::optional<ManualExpansionResult> resultOf(const ExtendFromCodeState& state) {
    if (!state.outcome) return std::nullopt;
    if (state.outcome->stopped) return ManualExpansionStopped{};
    if (const auto* result = std::any_cast<ManualExpansionResult>(&state.outcome->result)) return *result;
    return std::nullopt;
}

// The order of the tests decides which body wins. A busy notice hides everything else, and a
// stopped outcome ends the working body even while running is still set. A failure goes before a
// result, and having neither means the work has not got that far.
ExtendFromCodeBody extendFromCodeBodyOf(const ExtendFromCodeState& state) {
    if (state.busyNotice) return ExtendFromCodeBody::busy;
    const std::optional<ManualExpansionResult> result = resultOf(state);
    const bool stopped = result && std::holds_alternative<ManualExpansionStopped>(*result);
    if (state.running && !stopped) return ExtendFromCodeBody::working;
    if (state.failure) return ExtendFromCodeBody::refusal;
    if (!result) return ExtendFromCodeBody::preparing;
    if (stopped) return ExtendFromCodeBody::stopped;
    if (std::holds_alternative<ManualExpansionFailed>(*result)) return ExtendFromCodeBody::failed;
    if (std::holds_alternative<ManualExpansionEmpty>(*result)) return ExtendFromCodeBody::empty;
    // What is left is taken for a proposal, and rebuildBody then calls std::get for it. A further
    // alternative in the result needs its own test above, or that call would throw.
    return ExtendFromCodeBody::proposal;
}

// The later initialisers read map_, node_ and sheetId_ after the parameters were moved into them,
// so these members must be declared before projectFolder_ and link_ in the class.
ExtendFromCodeDialog::ExtendFromCodeDialog(ProviderScope& scope, MapDocument map, QString sheetId, MapNode node,
                                           QWidget* parent)
    : FramedDialog(parent),
      scope_(&scope),
      map_(std::move(map)),
      sheetId_(std::move(sheetId)),
      node_(std::move(node)),
      projectFolder_(scope.read(projectFolderOfMap(map_.id))->state()),
      registry_(scope.read(modelActivityRegistryProvider)),
      link_(linkManualExpansion(scope, map_.id, node_.id, sheetId_)) {
    setObjectName(QStringLiteral("extend-code-dialog"));
    setWindowTitle(QStringLiteral("Extend from code"));
    const std::shared_ptr<AnalysisPanelSeams> seams = scope.read(analysisPanelSeamsProvider);
    clock_ = seams->clock ? seams->clock : std::make_shared<SystemClock>();
    state_ = std::make_unique<ExtendFromCodeState>(registry_, clock_, map_.id, node_.id, projectFolder_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    QLabel* codeIcon = glyphLabel(QStringLiteral("</>"), 22);
    QFont mono = codeIcon->font();
    mono.setFamily(QStringLiteral("monospace"));
    // Three characters have to share the 22 pixel square, so the 20 pixel font that glyphLabel
    // sets for a single sign is replaced by a smaller one.
    mono.setPixelSize(11);
    codeIcon->setFont(mono);
    header->addWidget(codeIcon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    QLabel* title = plainLabel(QStringLiteral("Extend from code"), QStringLiteral("extend-code-title"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    title->setFont(titleFont);
    titles->addWidget(title);
    const QString nodeTitle = htmlToLines(node_.text, true);
    QLabel* subtitle = mutedLabel(nodeTitle, QStringLiteral("extend-code-node"));
    subtitle->setWordWrap(false);
    subtitle->setToolTip(nodeTitle);
    // One line, cut with an ellipsis at the width the dialog can give it.
    subtitle->setText(subtitle->fontMetrics().elidedText(nodeTitle, Qt::ElideRight, kMaxWidth - 120));
    subtitle->setMinimumWidth(0);
    // The full title must not widen the dialog; with Ignored the layout gives the label whatever
    // width is left.
    subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    column->addLayout(header);

    bodyScroll_ = new QScrollArea;
    bodyScroll_->setObjectName(QStringLiteral("extend-code-body"));
    bodyScroll_->setWidgetResizable(true);
    bodyScroll_->setFrameShape(QFrame::NoFrame);
    bodyScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(bodyScroll_, 1);

    cancel_ = textButton(QStringLiteral("Cancel"), QStringLiteral("extend-code-cancel"));
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    accept_ = filledButton(QStringLiteral("Accept"), QStringLiteral("extend-code-accept"));
    // The text is taken away while a proposal is written, and the minimum width keeps the button
    // from shrinking around the spinner.
    accept_->setMinimumWidth(96);
    // A child of the button outside any layout, so refresh centres it by hand.
    acceptSpinner_ = new BusySpinner(16, accept_);
    acceptSpinner_->hide();
    connect(accept_, &QPushButton::clicked, this, &ExtendFromCodeDialog::apply);
    column->addWidget(new DialogActions({cancel_, accept_}));

    connect(state_.get(), &ExtendFromCodeState::changed, this, &ExtendFromCodeDialog::refresh);
    // Waiting for the model: the work starts by itself once the holder lets it go.
    connect(registry_.get(), &NotifierBase::changed, this, [this] {
        // The registry changes for other reasons too. Only a dialog that shows a busy notice may
        // start by this route; the others have their work running, done or waiting for a click.
        if (state_->busyNotice && !registry_->current().blocks(AiActivityKind::analysis)) run();
    });
    refresh();
}

// The signals are cut first, so that closing the state cannot call refresh on a dialog being
// destroyed. After done the session pointer is already empty, and closeSession does not close that
// session twice.
ExtendFromCodeDialog::~ExtendFromCodeDialog() {
    state_->disconnect(this);
    closeSession();
}

void ExtendFromCodeDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog gets a show event each time it becomes visible again, but the size and the first
    // run belong to the first one.
    if (startedOnce_) return;
    startedOnce_ = true;
    applySize();
    // After the first frame, so that the dialog is on screen before the work begins.
    QTimer::singleShot(0, this, &ExtendFromCodeDialog::run);
}

// Fits the dialog to the window of its parent and leaves the size alone when there is none. A
// window of 1000 by 800 gives 600 by 560, since 85% of 800 is 680. One of 500 by 600 gives 468 by
// 510. The smallest width is 360, or less when the window itself leaves less.
void ExtendFromCodeDialog::applySize() {
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window) return;
    const int width = std::min(kMaxWidth, std::max(0, window->width() - 32));
    const int height = std::min(int(window->height() * kMaxHeightShare), kPreferredHeight);
    placeDialogOnWindow(this, window, {QSize(std::min(width, 360), 0), QSize(width, height)}, false);
}

// The common start for the first show, the retry buttons, a relocated folder and a model that
// became free. A timer or signal may still arrive after closing, hence the test.
void ExtendFromCodeDialog::run() {
    if (closed_) return;
    detach(state_->run(link_.seam));
}

// Ends the work but keeps the session and the dialog, so that the retry on the stopped card can
// start another run.
void ExtendFromCodeDialog::stop() { state_->stop(); }

void ExtendFromCodeDialog::apply() {
    const std::optional<ManualExpansionResult> result = resultOf(*state_);
    const auto* proposal = result ? std::get_if<ManualExpansionProposal>(&*result) : nullptr;
    // Accept works only on a finished proposal with a live session and scope. The applying_ test
    // makes a second click do nothing, so one proposal is not written twice.
    if (closed_ || applying_ || state_->running || !proposal || !*link_.session || !scope_) return;
    applying_ = true;
    // Refreshed before the writing starts, so that the button is already disabled and shows its
    // spinner during the first wait.
    refresh();
    detach(applyProposal(this, scope_, *link_.session, *proposal, map_.id, sheetId_));
}

// Touches no member except through the guarded dialog pointer, and takes the rest by value. The
// user may close the dialog during any of the waits, and the shared session pointer keeps the
// session alive until the writing is over.
QCoro::Task<> ExtendFromCodeDialog::applyProposal(QPointer<ExtendFromCodeDialog> dialog, QPointer<ProviderScope> scope,
                                                  std::shared_ptr<ManualExpansion> session,
                                                  ManualExpansionProposal proposal, QString mapId, QString sheetId) {
    const auto failWith = [dialog](const QString& message) {
        if (!dialog) return;
        dialog->applying_ = false;
        // Dropping the outcome takes the proposal away as well. The failure alone would change the
        // body, but refresh would still find a proposal, keep "Discard" and enable Accept for it.
        dialog->state_->outcome.reset();
        dialog->state_->failure = message;
        dialog->refresh();
    };
    // Read before the first wait, while the scope that apply has just tested is still there.
    // Afterwards it has to be tested again.
    const std::shared_ptr<UndoHistory> history = scope->read(undoHistoryFor(mapId));
    ManualApplyResult applied;
    try {
        // An earlier change under review keeps its rows: the next review's Undo would delete them.
        auto ending = dismissAiReview(*scope, mapId, false);
        co_await ending;
        if (!scope) co_return;
        auto applying = session->apply(std::move(proposal), MapLayout::forSheet(*scope, mapId, sheetId), history);
        applied = co_await applying;
    } catch (...) {
        // An exception is logged in full, while the user gets the general message and can try
        // again. A refusal below is no exception and brings its own text.
        logError(QStringLiteral("[analysis] a manual expansion could not be written"), std::current_exception());
        failWith(kManualTryAgain);
        co_return;
    }
    if (const auto* refused = std::get_if<ManualApplyRefused>(&applied)) {
        failWith(refused->message);
        co_return;
    }
    // The change is written and on the undo stack whether or not the dialog is still open: the
    // review, the reload and the indexing follow it either way.
    if (!scope) co_return;
    const EditBatchResult& batch = std::get<ManualApplyDone>(applied).batch;
    reviewAppliedBatch(*scope, mapId, sheetId, batch, *history);
    // The lambda captures nothing and takes its values as parameters. Captures live in the lambda
    // object, which is gone after this statement, while parameters are kept in the coroutine until
    // the indexing ends.
    detach([](std::shared_ptr<SearchIndexer> indexer, QString map) -> QCoro::Task<> {
        auto indexing = indexer->ensureIndexed(std::move(map));
        co_await indexing;
    }(scope->read(searchIndexerProvider), mapId));
    if (!dialog) co_return;
    dialog->applying_ = false;
    // A dialog closed during the writing may still exist; its done has already run, so it is not
    // accepted as well.
    if (!dialog->closed_) dialog->accept();
}

// Lets the user point the map at another folder and acts on the answer. No answer text means it
// worked: the failure is cleared and the work runs again. A text is shown as the new failure, and
// an empty one leaves the refusal as it stands.
void ExtendFromCodeDialog::relocateAndRun() {
    if (!scope_) return;
    QPointer<ExtendFromCodeDialog> self(this);
    detach([](QPointer<ExtendFromCodeDialog> self, QPointer<ProviderScope> scope, QString mapId) -> QCoro::Task<> {
        if (!scope) co_return;
        auto repointing = relocateProjectFolder(*scope, QPointer<QWidget>(self.data()), mapId);
        const std::optional<QString> answer = co_await repointing;
        if (!self || self->closed_) co_return;
        if (!answer) {
            // workingBody takes the folder's name from this member, so it is read again before the
            // new run shows it.
            if (scope) self->projectFolder_ = scope->read(projectFolderOfMap(mapId))->state();
            self->state_->failure.reset();
            self->run();
        } else if (!answer->isEmpty()) {
            self->state_->failure = *answer;
            self->refresh();
        }
    }(self, scope_, map_.id));
}

// QDialog sends accept, reject and the Escape key through here, so each of these ways out ends the
// session before the dialog finishes.
void ExtendFromCodeDialog::done(int result) {
    closeSession();
    QDialog::done(result);
}

void ExtendFromCodeDialog::closeSession() {
    // Set before the state is closed, so that a changed signal sent while closing finds refresh
    // switched off.
    closed_ = true;
    // Cancels the work ("sheet_closed") and lets the model go; a result arriving later is dropped.
    state_->close();
    if (const std::shared_ptr<ManualExpansion> session = *link_.session) {
        // The local copy keeps the session alive for the coroutine below. With the shared pointer
        // emptied, apply refuses to start and a second call finds nothing to close.
        link_.session->reset();
        detach([](std::shared_ptr<ManualExpansion> closing) -> QCoro::Task<> {
            auto ending = closing->close();
            co_await ending;
        }(session));
    }
}

// Called for each change of the state, down to a single tool call. The key holds what the body is
// built from, and the widgets are replaced only when it differs, so the scroll position and the
// running banner survive the other calls.
void ExtendFromCodeDialog::refresh() {
    if (closed_) return;
    const ExtendFromCodeBody body = extendFromCodeBodyOf(*state_);
    const std::optional<ManualExpansionResult> result = resultOf(*state_);
    // The body's number keeps apart bodies whose remaining text is equal: preparing and stopped
    // both add nothing to it.
    QString key = QString::number(int(body));
    switch (body) {
        case ExtendFromCodeBody::busy: key += state_->busyNotice->message; break;
        case ExtendFromCodeBody::refusal: key += *state_->failure; break;
        case ExtendFromCodeBody::working:
            // The banner's label depends on prepared and its clock on startedAt, so the end of the
            // preparation and a new run each build a new banner. The tool calls are left out and
            // updated in place below.
            key += (state_->prepared ? u'p' : u'-') + QString::number(state_->startedAt.time_since_epoch().count());
            break;
        default:
            if (result) key += resultSignature(*result);
            break;
    }
    if (key != shownKey_) {
        shownKey_ = key;
        rebuildBody(body);
    }
    // Only the working body has this line; rebuildBody clears the pointer for the others.
    if (toolLine_) {
        const int calls = state_->toolCallCount;
        toolLine_->setVisible(calls > 0);
        toolLine_->setText(toolCallLine(calls, state_->lastTool.value_or(QString())));
    }

    const auto* proposal = result ? std::get_if<ManualExpansionProposal>(&*result) : nullptr;
    cancel_->setText(proposal ? QStringLiteral("Discard") : QStringLiteral("Cancel"));
    // A proposal may be worth showing without anything to write, for instance when it lists only
    // kept nodes. It can then be discarded but not accepted.
    accept_->setEnabled(!state_->running && !applying_ && proposal && proposal->hasChanges());
    accept_->setText(applying_ ? QString() : QStringLiteral("Accept"));
    acceptSpinner_->setVisible(applying_);
    acceptSpinner_->move((accept_->width() - acceptSpinner_->width()) / 2,
                         (accept_->height() - acceptSpinner_->height()) / 2);
}

void ExtendFromCodeDialog::rebuildBody(ExtendFromCodeBody body) {
    shownBody_ = body;
    // The line belongs to the body about to be replaced, so the pointer is cleared first;
    // workingBody sets it again if it is needed.
    toolLine_ = nullptr;
    // The state is read again here, and the std::get calls below rest on body having been worked
    // out from this same state. Call this only with a fresh answer of extendFromCodeBodyOf.
    const std::optional<ManualExpansionResult> result = resultOf(*state_);
    QPointer<ExtendFromCodeDialog> self(this);
    const auto retry = [self] {
        if (self) self->run();
    };
    const auto diagnostics = [self] {
        if (self && self->scope_) openAiSettings(*self->scope_, self);
    };
    QWidget* content = nullptr;
    switch (body) {
        case ExtendFromCodeBody::busy:
            content = new ModelBusyBanner(state_->busyNotice->message, state_->busyNotice->stop);
            break;
        case ExtendFromCodeBody::refusal: content = refusalBody(*state_->failure); break;
        case ExtendFromCodeBody::preparing:
            content = mutedLabel(QStringLiteral("Getting the project ready\u2026"), QStringLiteral("extend-code-preparing"));
            break;
        case ExtendFromCodeBody::stopped:
            content = new AiFailureCard(QStringLiteral("Stopped."), QString(), retry, diagnostics);
            break;
        case ExtendFromCodeBody::failed: {
            const auto& failed = std::get<ManualExpansionFailed>(*result);
            content = new AiFailureCard(failed.message, failed.details.value_or(QString()), retry, diagnostics);
            break;
        }
        case ExtendFromCodeBody::empty:
            content = plainLabel(QStringLiteral("The model found nothing beneath this node: ") +
                                     std::get<ManualExpansionEmpty>(*result).reason,
                                 QStringLiteral("extend-code-empty"));
            break;
        case ExtendFromCodeBody::proposal: content = proposalBody(std::get<ManualExpansionProposal>(*result)); break;
        case ExtendFromCodeBody::working: content = workingBody(); break;
    }
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 4, 0, 4);
    column->addWidget(content);
    // The stretch takes the spare height, so a short body stays at the top of the scroll area.
    column->addStretch(1);
    swapScrollWidget(bodyScroll_, holder);
}

QWidget* ExtendFromCodeDialog::refusalBody(const QString& error) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("extend-code-refusal"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(infoIcon(20), 0, Qt::AlignTop);
    row->addWidget(plainLabel(error, QStringLiteral("extend-code-error")), 1);
    column->addLayout(row);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    // The text of the failure decides whether the relocate button is offered, so a message about a
    // moved folder has to arrive here unchanged. Try again is offered in either case.
    if (isMovedFolderText(error)) {
        QPushButton* relocate = textButton(QStringLiteral("Choose the new location\u2026"), QStringLiteral("extend-code-relocate"));
        connect(relocate, &QPushButton::clicked, this, &ExtendFromCodeDialog::relocateAndRun);
        actions->addWidget(relocate);
    }
    QPushButton* retry = textButton(QStringLiteral("Try again"), QStringLiteral("extend-code-retry"));
    connect(retry, &QPushButton::clicked, this, &ExtendFromCodeDialog::run);
    actions->addWidget(retry);
    column->addLayout(actions);
    return view;
}

QWidget* ExtendFromCodeDialog::workingBody() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    AiWorkingBanner::Options options;
    options.label = state_->prepared ? QStringLiteral("Reading the code of ") + folderNameOfMap(projectFolder_) +
                                           QStringLiteral("\u2026")
                                     : QStringLiteral("Getting the project ready\u2026");
    options.startedAt = state_->startedAt;
    // The callback is kept by the banner, so it holds a guarded pointer instead of the dialog
    // itself.
    options.onStop = [self = QPointer<ExtendFromCodeDialog>(this)] {
        if (self) self->stop();
    };
    column->addWidget(new AiWorkingBanner(std::move(options), clock_));
    toolLine_ = mutedLabel(QString(), QStringLiteral("extend-code-tools"));
    // Starts hidden and empty; refresh fills it right after the body is built and shows it from
    // the first tool call on.
    toolLine_->hide();
    column->addWidget(toolLine_);
    return content;
}

QWidget* ExtendFromCodeDialog::proposalBody(const ManualExpansionProposal& proposal) {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("extend-code-review"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // Kept nodes alone are enough for the groups below, since the user should see which of their
    // own texts stay. The sentence appears only when there is neither a change nor a kept node.
    if (!proposal.hasChanges() && proposal.kept.isEmpty()) {
        column->addWidget(plainLabel(QStringLiteral("The code holds nothing new beneath this node."),
                                     QStringLiteral("extend-code-nothing-new")));
    } else {
        if (!proposal.toAdd.isEmpty()) {
            QList<QWidget*> rows;
            for (const NodeProposal& child : proposal.toAdd)
                rows << reviewRow(QStringLiteral("extend-code-add-") + child.key, glyphLabel(QStringLiteral("+"), 16),
                                  child.title, child.detail);
            column->addWidget(reviewGroup(countPhrase(int(proposal.toAdd.size()), QStringLiteral("child"),
                                                      QStringLiteral("children"), QStringLiteral("to add")),
                                          rows));
        }
        if (!proposal.toUpdate.isEmpty()) {
            QList<QWidget*> rows;
            for (const ProposalUpdate& update : proposal.toUpdate)
                rows << reviewRow(QStringLiteral("extend-code-update-") + update.nodeId,
                                  glyphLabel(QStringLiteral("\u270e"), 16), update.currentTitle, changePhrases(update));
            column->addWidget(reviewGroup(countPhrase(int(proposal.toUpdate.size()), QStringLiteral("node"),
                                                      QStringLiteral("nodes"), QStringLiteral("to update")),
                                          rows));
        }
        if (!proposal.kept.isEmpty()) {
            QList<QWidget*> rows;
            for (const ProposalKept& kept : proposal.kept)
                rows << reviewRow(QStringLiteral("extend-code-kept-") + kept.nodeId, personIcon(16), kept.currentTitle,
                                  keptLine(kept));
            column->addWidget(reviewGroup(countPhrase(int(proposal.kept.size()), QStringLiteral("node"),
                                                      QStringLiteral("nodes"), QStringLiteral("kept as you wrote them")),
                                          rows));
        }
    }
    // The notes follow in both cases, so even a body with nothing new can say how many children
    // were already as found.
    for (const QString& note : proposalNotes(proposal)) column->addWidget(mutedLabel(note));
    return content;
}

// Asks for consent to remote AI use before the dialog exists, so a refusal leaves nothing to clean
// up. The scope reference is used only before the wait; afterwards the guarded pointers tell
// whether the widget and the scope are still there.
QCoro::Task<> openExtendFromCodeDialog(QPointer<QWidget> from, ProviderScope& scope, MapDocument map, QString sheetId,
                                       MapNode node) {
    QPointer<ProviderScope> alive(&scope);
    auto asking = askRemoteAiUse(scope, from);
    if (!co_await asking || !from || !alive) co_return;
    auto* dialog = new ExtendFromCodeDialog(*alive, std::move(map), std::move(sheetId), std::move(node), from);
    // The dialog deletes itself once closed, which is why the coroutines it starts test their
    // pointer to it after waiting.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    openDismissibleDialog(dialog);
}

void installExtendFromCodeDialog(ProviderScope& scope) {
    QPointer<ProviderScope> alive(&scope);
    // The opener is stored in an object read from the scope and may be called much later, so it
    // holds a guarded pointer and does nothing once the scope is gone.
    scope.read(editorAnalysisPlacesProvider)->extendFromCodeOpener = [alive](QWidget* from, MapDocument map,
                                                                              QString sheetId, MapNode node) {
        if (alive) detach(openExtendFromCodeDialog(from, *alive, std::move(map), std::move(sheetId), std::move(node)));
    };
}

}  // namespace tarnwell
