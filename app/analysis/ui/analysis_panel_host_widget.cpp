/*
 * Keeps at most one analysis card over the bottom of an editor's canvas. Changed notifiers, a
 * newly read run summary and the cards' own buttons alter a few fields and then call rebuild(),
 * which gathers them into AnalysisCardInputs, lets chooseAnalysisCard pick, drops the other cards
 * and feeds the chosen one before place() sets the geometry. Resume, revert and relocate go
 * through runGuarded(), which lets one action run at a time and turns its answer into message_.
 * attach() has to come first: without a canvas and a map id rebuild() returns at once.
 */
#include "app/analysis/ui/analysis_panel_host_widget.h"

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/ui/analysis_menu_actions.h"
#include "app/analysis/ui/analysis_resume_banner_widget.h"
#include "app/analysis/ui/analysis_run_panel.h"
#include "app/analysis/ui/analysis_starting_card_widget.h"
#include "app/analysis/ui/system_seams_widget.h"
#include "app/core/async.h"
#include "app/editor/editor_analysis_places.h"
#include "app/logging/logger.h"
#include "app/ui/scroll_edges.h"
#include "app/ui/snack_bar_widget.h"

#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {

// Space between a card and the edges of the canvas.
constexpr int kCardMargin = 12;
// The same 560 that shapeAsAnalysisCard sets as a card's maximum width; a larger value here would
// leave the host wider than the card inside it.
constexpr int kCardMaxWidth = 560;

// Only a refusal yields text; any other outcome gives nullopt, which guarded() settles as no
// message.
std::optional<QString> refusalOf(const ActionOutcome& outcome) {
    if (const auto* refused = std::get_if<ActionRefused>(&outcome)) return refused->message;
    return std::nullopt;
}

// The ids are taken by value because the coroutine suspends while the question is open: attach()
// may set other ids on the host meanwhile, and the resume must still go to the sheet it was asked
// for.
QCoro::Task<std::optional<QString>> resumeAfterAsking(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                                      QString sheetId) {
    auto ask = askRemoteAiUse(scope, screen);
    // A no ends quietly: nothing is started and the card shows no message.
    if (!co_await ask) co_return std::nullopt;
    auto start = scope.read(analysisActionsProvider)->resume(mapId, sheetId);
    co_return refusalOf(co_await start);
}

// The project folder moved: its new location, then a resume at once (the user already agreed to
// the model before). Cancelling the choice keeps the message that offered it.
QCoro::Task<std::optional<QString>> relocateThenResume(ProviderScope& scope, QPointer<QWidget> screen, QString mapId,
                                                       QString sheetId, std::optional<QString> shownBefore) {
    auto relocate = relocateProjectFolder(scope, screen, mapId);
    const std::optional<QString> refusal = co_await relocate;
    // Three answers are told apart: nullopt goes on to the resume, an empty text stands for a
    // cancelled choice and brings back shownBefore, and any other text becomes the new message.
    if (refusal) co_return refusal->isEmpty() ? shownBefore : refusal;
    auto start = scope.read(analysisActionsProvider)->resume(mapId, sheetId);
    co_return refusalOf(co_await start);
}

}  // namespace

AnalysisPanelHost::AnalysisPanelHost(ProviderScope& scope, QWidget* parent) : QWidget(parent), scope_(scope) {
    setObjectName(QStringLiteral("ca_panel_host"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // The host filters its own events too, so that a LayoutRequest caused by a card's changed
    // content reaches place() through eventFilter().
    installEventFilter(this);
    hide();
    connect(&scope_, &ProviderScope::invalidated, this, [this](const QString& name, const QString& argument) {
        // The two summaries count only under this host's own map or sheet key, while the live
        // session counts whatever its argument.
        const bool ours = (name == QStringLiteral("mapRunSummaryProvider") && argument == mapId_) ||
                          (name == QStringLiteral("sheetRunSummaryProvider") &&
                           argument == keyText(RunSheetKey{mapId_, sheetId_})) ||
                          name == QStringLiteral("liveSessionProvider");
        // Several of these providers may be invalidated in one go; the flag folds them into a
        // single reload.
        if (!ours || summaryReloadQueued_) return;
        // After the invalidation has finished: the next read creates the provider afresh.
        summaryReloadQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            summaryReloadQueued_ = false;
            loadSummary();
        });
    });
}

// May be called again and again on one host. Another map resets the message, the forced show and
// the watches; another sheet of the same map resets only the message and the summary. Dismissals
// stay in both cases.
void AnalysisPanelHost::attach(QWidget* canvasArea, const QString& mapId, const QString& sheetId) {
    const bool newMap = mapId != mapId_;
    const bool newSheet = newMap || sheetId != sheetId_;
    if (area_) area_->removeEventFilter(this);
    area_ = canvasArea;
    canvasArea->installEventFilter(this);
    // The nearest MapPageShell above the canvas gives the inset. The search is skipped while an
    // inset is known, so a later attach() does not connect to it a second time.
    for (QWidget* above = canvasArea; above && !pageInset_; above = above->parentWidget()) {
        if (auto* page = qobject_cast<MapPageShell*>(above)) {
            pageInset_ = page->bottomInset();
            connect(pageInset_, &DeferredDoubleNotifier::changed, this, [this] { place(); });
        }
    }
    connect(canvasArea, &QObject::destroyed, this, [this, canvasArea] {
        // A QPointer already reads null when destroyed is emitted, so the null test covers the
        // canvas in use. If area_ holds a newer canvas, the end of the old one changes nothing.
        if (area_.isNull() || area_.data() == canvasArea) {
            area_ = nullptr;
            clearCards(AnalysisCard::none);
            shown_ = AnalysisCard::none;
            hide();
        }
    });
    // Set before the calls below, since watchMap() and loadSummary() look up their providers by
    // these ids.
    mapId_ = mapId;
    sheetId_ = sheetId;
    if (newMap) {
        message_.reset();
        forceShow_ = false;
        watchMap();
        detach(reloadAnalysisOfMap(scope_, mapId_));
    } else if (newSheet) {
        message_.reset();
    }
    if (newSheet) {
        // Emptied before the read starts, so that the banner of the previous sheet does not stand
        // over the new one while the read is pending.
        summary_.reset();
        loadSummary();
    }
    // Needed even with the same map and sheet: the canvas may be a new widget, and the card has to
    // be placed over it.
    rebuild();
}

QWidget* AnalysisPanelHost::card() const {
    switch (shown_) {
        case AnalysisCard::runPanel:
            return panel_;
        case AnalysisCard::banner:
            return banner_;
        case AnalysisCard::starting:
            return starting_;
        case AnalysisCard::none:
            break;
    }
    return nullptr;
}

// The old connections go first; otherwise a request for the map just left would still bring up a
// card here.
void AnalysisPanelHost::watchMap() {
    for (const QMetaObject::Connection& watch : mapWatches_) disconnect(watch);
    mapWatches_.clear();
    mapWatches_ << connect(scope_.read(showPanelRequests(mapId_)).get(), &NotifierBase::changed, this, [this] {
        // Stays set until a dismissal or another map clears it, so later rebuilds keep the card.
        forceShow_ = true;
        rebuild();
    });
    mapWatches_ << connect(scope_.read(pendingActionToken(mapId_)).get(), &NotifierBase::changed, this, [this] {
        watchPendingToken();
        rebuild();
    });
    watchPendingToken();
}

// Follows the cancellation of the token now held. It runs again on each change of the notifier,
// because a connection to an earlier token says nothing about its successor.
void AnalysisPanelHost::watchPendingToken() {
    disconnect(tokenCancelled_);
    if (const std::optional<CancelToken>& token = scope_.read(pendingActionToken(mapId_))->state())
        tokenCancelled_ = connect(token->signal(), &CancelSignal::canceled, this, [this] { rebuild(); });
}

// Called by each rebuild() before it reads controller_, so a different controller from the
// provider is picked up there. The comparison keeps it at one connection per controller.
void AnalysisPanelHost::watchController() {
    AnalysisRunController* controller = scope_.read(analysisRunControllerProvider).get();
    if (controller == controller_) return;
    disconnect(controllerChanged_);
    controller_ = controller;
    controllerChanged_ = connect(controller, &NotifierBase::changed, this, [this] { rebuild(); });
}

void AnalysisPanelHost::loadSummary() {
    if (mapId_.isEmpty()) return;
    // Numbers the reads so that overlapping ones cannot mix: with reads 4 and 5 under way, only 5
    // is taken, even when 4 ends last.
    const quint64 generation = ++summaryGeneration_;
    detach(awaitSummary(this, scope_.read(sheetRunSummaryProvider(RunSheetKey{mapId_, sheetId_})), generation));
}

// Static, with the host as a QPointer, because the read may end after the host is gone and a bare
// this could not be tested for that.
QCoro::Task<> AnalysisPanelHost::awaitSummary(QPointer<AnalysisPanelHost> host,
                                              std::shared_ptr<RunSummaryFuture> future, quint64 generation) {
    // Stays empty when the read fails. The code below still stores it, so a failed read leaves the
    // host without a summary instead of with an outdated one.
    std::optional<AnalysisRunSummary> summary;
    try {
        auto read = future->value();
        summary = co_await read;
    } catch (...) {
        logDebug(QStringLiteral("[analysis] the run summary of a sheet could not be read"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    // Only the newest request speaks, and only while the host is there.
    if (!host || host->summaryGeneration_ != generation) co_return;
    host->summary_ = std::move(summary);
    host->rebuild();
}

// The pointers are emptied at once although the widgets live until the event loop deletes them; a
// later rebuild() therefore makes a new card and does not reuse one that is about to go.
void AnalysisPanelHost::clearCards(AnalysisCard keep) {
    // Later: a card's own button may be what asked for this.
    const auto drop = [](QWidget* card) {
        if (!card) return;
        // A hidden widget takes no room in a layout, so the old card does not add to the height
        // that place() measures before the deletion.
        card->hide();
        card->deleteLater();
    };
    if (keep != AnalysisCard::runPanel) drop(std::exchange(panel_, nullptr));
    if (keep != AnalysisCard::banner) drop(std::exchange(banner_, nullptr));
    if (keep != AnalysisCard::starting) drop(std::exchange(starting_, nullptr));
}

// A card that stays chosen keeps its widget and only receives new inputs, which is why any change
// may simply call this.
void AnalysisPanelHost::rebuild() {
    if (!area_ || mapId_.isEmpty()) return;
    watchController();
    const std::shared_ptr<AnalysisSession> session = controller_->state();
    const std::optional<CancelToken> token = scope_.read(pendingActionToken(mapId_))->state();
    AnalysisCardInputs inputs;
    inputs.liveSessionOfMap = session && session->mapId() == mapId_;
    inputs.stopStartingOffered = token && !token->isCanceled();
    inputs.summary = summary_;
    inputs.forceShow = forceShow_;
    inputs.dismissedRunIds = dismissed_;
    const AnalysisCard chosen = chooseAnalysisCard(inputs);
    clearCards(chosen);
    shown_ = chosen;

    // Left empty unless there is a token still to cancel; the run panel and the banner take an
    // empty function to mean that no action is starting.
    std::function<void()> onStopStarting;
    if (inputs.stopStartingOffered) onStopStarting = [this] { stopStarting(); };
    switch (chosen) {
        // Rests on chooseAnalysisCard picking this card only with a live session of the map:
        // session is dereferenced here without a test. The banner branch relies on a loaded
        // summary in the same way.
        case AnalysisCard::runPanel: {
            if (!panel_) {
                const std::shared_ptr<AnalysisPanelSeams> seams = scope_.read(analysisPanelSeamsProvider);
                panel_ = new AnalysisRunPanel(session->progress(), seams->timer, seams->clock, this);
                layout()->addWidget(panel_);
                // The panel also refreshes on progress and on clock ticks, without a rebuild; this
                // is how its new height then reaches place().
                connect(panel_, &AnalysisRunPanel::refreshed, this, [this] { place(); });
            } else {
                panel_->setProgressNotifier(session->progress());
            }
            RunPanelCallbacks callbacks;
            callbacks.onDismiss = [this] { dismissPanel(); };
            // While an action runs, the missing callbacks make the panel hide Resume and Revert.
            // The banner keeps its buttons on show and disables them by the busy flag instead.
            if (!busy_) {
                callbacks.onResume = [this] { resume(); };
                callbacks.onRevert = [this] { revert(); };
            }
            callbacks.onStopStarting = onStopStarting;
            std::optional<StalePassResult> stalePass;
            if (session->outcome()) stalePass = session->outcome()->stalePass;
            panel_->setInputs(std::move(callbacks), message_, std::move(stalePass));
            setObjectName(QStringLiteral("ca_panel_") + session->digest().runId);
            break;
        }
        case AnalysisCard::banner: {
            if (!banner_) {
                banner_ = new AnalysisResumeBanner(this);
                layout()->addWidget(banner_);
            }
            ResumeBannerCallbacks callbacks;
            callbacks.onResume = [this] { resume(); };
            callbacks.onRevert = [this] { revert(); };
            // The id is copied, so Keep dismisses the run this banner was filled with.
            callbacks.onKeep = [this, runId = summary_->run.run.id] { dismissRun(runId); };
            // Offered only while the current message passes isMovedFolderText. runGuarded() clears
            // the message, so the button goes away as soon as an action starts.
            if (message_ && isMovedFolderText(*message_)) callbacks.onRelocate = [this] { relocate(); };
            callbacks.onStopStarting = onStopStarting;
            banner_->setBanner(*summary_, busy_, message_, std::move(callbacks));
            setObjectName(QStringLiteral("ca_banner_") + summary_->run.run.id);
            break;
        }
        case AnalysisCard::starting:
            if (!starting_) {
                starting_ = new AnalysisStartingCard([this] { stopStarting(); }, this);
                layout()->addWidget(starting_);
            }
            setObjectName(QStringLiteral("ca_panel_host"));
            break;
        case AnalysisCard::none:
            setObjectName(QStringLiteral("ca_panel_host"));
            break;
    }
    // Before place(), because a card still hidden would not count in the measured height.
    if (QWidget* shown = card()) shown->show();
    setVisible(chosen != AnalysisCard::none);
    place();
}

// Centres the host at the bottom of the canvas. On a canvas 1000 wide and 700 high, a card 90 high
// with no lift gets width 560, x 220 and y 700 - 90 - 12 = 598; on one 400 wide it gets width 376
// and x 12.
void AnalysisPanelHost::place() {
    if (!area_ || shown_ == AnalysisCard::none) return;
    // As a child of the canvas the host counts from the canvas's own corner; as its sibling it
    // needs the canvas's position in the shared parent.
    const QRect canvas = parentWidget() == area_ ? area_->rect() : area_->geometry();
    const int width = std::min(kCardMaxWidth, std::max(0, canvas.width() - 2 * kCardMargin));
    // Applies pending layout changes first, or the height below could still be that of the earlier
    // content.
    layout()->activate();
    // Wrapped text makes the height depend on the width, so the width is settled before this.
    const int height = layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : layout()->sizeHint().height();
    const int lift = pageInset_ ? qRound(pageInset_->value()) : 0;
    setGeometry(canvas.x() + (canvas.width() - width) / 2, canvas.y() + canvas.height() - height - kCardMargin - lift,
                width, height);
    // A canvas added to the same parent later would otherwise lie over the host.
    raise();
}

bool AnalysisPanelHost::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == this && type == QEvent::LayoutRequest) {
        // Put off, because a filter runs before the widget has handled the event itself.
        QTimer::singleShot(0, this, [this] { place(); });
    } else if (watched == area_ && (type == QEvent::Resize || type == QEvent::Move)) {
        // The run panel's buttons follow the window's width.
        if (panel_) panel_->refresh();
        place();
    }
    return QWidget::eventFilter(watched, event);
}

// A click while another action runs is ignored. The rebuild before the start removes the old
// message and takes the buttons out of use.
void AnalysisPanelHost::runGuarded(std::function<QCoro::Task<std::optional<QString>>()> action) {
    if (busy_) return;
    busy_ = true;
    message_.reset();
    rebuild();
    detach(guarded(this, mapId_, std::move(action)));
}

QCoro::Task<> AnalysisPanelHost::guarded(QPointer<AnalysisPanelHost> host, QString mapId,
                                         std::function<QCoro::Task<std::optional<QString>>()> action) {
    const auto settle = [&host, &mapId](std::optional<QString> text) {
        if (!host || host->mapId_ != mapId) return;
        host->busy_ = false;
        // An empty text counts as no message, so an action may end quietly with either form.
        host->message_ = text && !text->isEmpty() ? std::move(text) : std::nullopt;
        host->rebuild();
    };
    std::optional<QString> text;
    try {
        auto run = action();
        text = co_await run;
    } catch (...) {
        // Settled before the exception travels on, so that a failed action does not leave the card
        // busy.
        settle(std::nullopt);
        throw;
    }
    settle(std::move(text));
}

void AnalysisPanelHost::resume() {
    runGuarded([this] { return resumeAfterAsking(scope_, this, mapId_, sheetId_); });
}

void AnalysisPanelHost::revert() {
    runGuarded([this] { return revertLatestRun(scope_, this, mapId_, sheetId_); });
}

void AnalysisPanelHost::relocate() {
    // Copied before runGuarded() clears it. A cancelled folder choice hands the text back, and
    // with it the button that offers the choice again.
    const std::optional<QString> shownBefore = message_;
    runGuarded([this, shownBefore] { return relocateThenResume(scope_, this, mapId_, sheetId_, shownBefore); });
}

// The id goes into the set before the rebuild, so the card leaves at once without waiting for
// dismissBanner(). The forced show has to end as well, since it would override the dismissal.
void AnalysisPanelHost::dismissRun(const QString& runId) {
    dismissed_.insert(runId);
    forceShow_ = false;
    message_.reset();
    rebuild();
    detach(scope_.read(analysisActionsProvider)->dismissBanner(mapId_, sheetId_));
}

void AnalysisPanelHost::dismissPanel() {
    const std::shared_ptr<AnalysisRunController> controller = scope_.read(analysisRunControllerProvider);
    std::optional<QString> runId;
    // Read before dismissSession(), after which the controller may hold no session. The run is
    // then dismissed by its id too, or it could return as a banner from the sheet's summary.
    if (const std::shared_ptr<AnalysisSession> session = controller->state()) runId = session->digest().runId;
    controller->dismissSession();
    if (runId) dismissRun(*runId);
}

// With no pending token this only rebuilds, which removes a Stop that has nothing to cancel.
void AnalysisPanelHost::stopStarting() {
    if (std::optional<CancelToken> token = scope_.read(pendingActionToken(mapId_))->state())
        token->cancel(QStringLiteral("stopped"));
    rebuild();
}

void installAnalysisPanels(ProviderScope& scope, AnalysisPanelSeams seams) {
    // Only the folder choice gets its default here. An empty confirmRemoteAiUse stays empty and
    // counts as a no, and the run panel itself replaces an empty timer or clock.
    if (!seams.pickFolder)
        seams.pickFolder = [](QWidget* parent) { return chooseFolderWithDialog(parent, std::nullopt); };
    *scope.read(analysisPanelSeamsProvider) = std::move(seams);
    const std::shared_ptr<EditorAnalysisPlaces> places = scope.read(editorAnalysisPlacesProvider);
    // This closure and the menu one below keep a reference to the scope, so the scope must outlive
    // the places that hold them.
    places->attachToCanvas = [&scope](QWidget* canvasArea, const QString& mapId, const QString& sheetId) {
        // The host sits beside the canvas, so that it stays when the editor turns to another sheet.
        QWidget* holder = canvasArea->parentWidget() ? canvasArea->parentWidget() : canvasArea;
        // Looks among direct children only, so a host deeper down, under another holder, is not
        // taken for this one.
        auto* host = holder->findChild<AnalysisPanelHost*>(QString(), Qt::FindDirectChildrenOnly);
        if (!host) host = new AnalysisPanelHost(scope, holder);
        host->attach(canvasArea, mapId, sheetId);
    };
    places->addMapMenuEntries = [&scope](QMenu* menu, QWidget* editor, const QString& mapId, const QString& sheetId) {
        addAnalysisMenuEntries(scope, menu, editor, mapId, sheetId);
    };
}

}  // namespace tarnwell
