/*
 * Shows the progress of one run as a card. refresh() rewrites the widgets from the notifier's
 * current state and the inputs last given to setInputs(); it runs on each change of the notifier,
 * each tick of the elapsed clock and each new set of inputs, and ends by emitting refreshed so
 * that the owner can place the card again. The runPanel functions decide wording, tone and which
 * buttons apply, and the code here turns their answers into widgets. Skip and the stop of a run go
 * straight to the notifier, the other buttons to the owner's callbacks.
 */
#include "app/analysis/ui/analysis_run_panel.h"

#include "app/analysis/ui/analysis_run_panel_texts.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

namespace tarnwell {

namespace {

// Labelled buttons from this window width, icon buttons below it.
constexpr int kLabelledButtonsWidth = 480;

QColor toneColour(RunPanelTone tone, const QPalette& palette) {
    switch (tone) {
        case RunPanelTone::error:
            return errorColour(palette);
        case RunPanelTone::muted:
            return mutedColour(palette);
        case RunPanelTone::primary:
            // Primary shares the highlight colour below with any value the switch does not name.
            break;
    }
    return palette.color(QPalette::Highlight);
}

// The mark before the headline once the run has an outcome; none while the spinner turns. Marks
// that fonts draw as colour emoji are avoided: they would ignore the tone.
std::optional<std::pair<QString, RunPanelTone>> iconMark(RunPanelIcon icon) {
    switch (icon) {
        case RunPanelIcon::spinner:
            return std::nullopt;
        case RunPanelIcon::finished:
            return std::pair(QStringLiteral("\u2713"), RunPanelTone::primary);
        case RunPanelIcon::stopped:
            return std::pair(QStringLiteral("\u25A0"), RunPanelTone::muted);
        case RunPanelIcon::failed:
            return std::pair(QStringLiteral("!"), RunPanelTone::error);
        case RunPanelIcon::reverted:
            return std::pair(QStringLiteral("\u21B6"), RunPanelTone::muted);
    }
    return std::nullopt;
}

// A text button with its label, or a 40 x 40 icon button whose tooltip is its only text.
void shapeButton(QPushButton* button, bool labelled, const QString& label, const QIcon& icon, const QString& tooltip) {
    button->setToolTip(tooltip);
    if (labelled) {
        button->setText(label);
        button->setIcon(QIcon());
        // The icon form fixes both minimum and maximum at 40, so both limits have to be lifted
        // here; otherwise a button that was an icon before would cut off its label.
        button->setMinimumSize(0, 0);
        button->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        button->setText(QString());
        button->setIcon(icon);
        button->setFixedSize(40, 40);
    }
}

}  // namespace

// Changes only WindowText, the role in which labels draw their text. A push button draws its text
// in ButtonText and would keep its colour.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

void shapeAsAnalysisCard(QFrame* card) {
    card->setFrameShape(QFrame::StyledPanel);
    // The card floats over the canvas, which would show through without a filled background.
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::Base);
    card->setMaximumWidth(560);
}

// The notifier must not be null, as both the clock's end test and listen() read its state. The end
// test looks at progress_ on each call and so follows a later setProgressNotifier(). An empty
// clock falls back to the system clock, an empty timer to realTimer.
AnalysisRunPanel::AnalysisRunPanel(std::shared_ptr<AnalysisProgressNotifier> progress, Timer timer,
                                   std::shared_ptr<const Clock> clock, QWidget* parent)
    : QFrame(parent),
      progress_(std::move(progress)),
      time_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      clock_([this] { return progress_->state().phase == AnalysisPanelPhase::ended; },
             timer ? std::move(timer) : Timer(realTimer)) {
    setObjectName(QStringLiteral("ca_progress_panel"));
    shapeAsAnalysisCard(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 4, 12, 12);
    column->setSpacing(4);

    auto* header = new QWidget;
    // Leaves room for the 40 pixel icon buttons and keeps the header from shrinking below this
    // when they are hidden.
    header->setMinimumHeight(48);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    spinner_ = new BusySpinner(20);
    row->addWidget(spinner_);
    mark_ = new QLabel;
    mark_->setObjectName(QStringLiteral("ca_progress_icon"));
    mark_->setFixedSize(20, 20);
    mark_->setAlignment(Qt::AlignCenter);
    row->addWidget(mark_);
    headline_ = plainLabel(QString(), "ca_progress_headline");
    QFont strong = headline_->font();
    strong.setBold(true);
    headline_->setFont(strong);
    row->addWidget(headline_, 1);
    skip_ = textButton(QString(), QStringLiteral("ca_btn_skip_index"));
    skip_->setText(QStringLiteral("Skip"));
    skip_->setToolTip(QStringLiteral("Leave the rest unindexed: a search indexes it when it needs it"));
    // Reads progress_ at the click, so the button reaches the current run even after the notifier
    // was exchanged.
    connect(skip_, &QPushButton::clicked, this, [this] { progress_->stopIndexing(); });
    row->addWidget(skip_);
    stop_ = textButton(QString(), QStringLiteral("ca_btn_stop_run"));
    connect(stop_, &QPushButton::clicked, this, [this] { clickStop(); });
    row->addWidget(stop_);
    // Resume, Revert and Dismiss share one holder, so refresh() can hide them together while a run
    // goes on and still choose among them one by one.
    actions_ = new QWidget;
    auto* buttons = new QHBoxLayout(actions_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(4);
    resume_ = textButton(QString(), QStringLiteral("ca_btn_resume_run"));
    revert_ = textButton(QString(), QStringLiteral("ca_btn_revert_run"));
    dismiss_ = textButton(QString(), QStringLiteral("ca_btn_dismiss_run"));
    // The callbacks may replace this panel: each is copied before it runs.
    connect(resume_, &QPushButton::clicked, this, [this] {
        if (auto run = callbacks_.onResume) run();
    });
    connect(revert_, &QPushButton::clicked, this, [this] {
        if (auto run = callbacks_.onRevert) run();
    });
    connect(dismiss_, &QPushButton::clicked, this, [this] {
        if (auto run = callbacks_.onDismiss) run();
    });
    buttons->addWidget(resume_);
    buttons->addWidget(revert_);
    buttons->addWidget(dismiss_);
    row->addWidget(actions_);
    column->addWidget(header);

    level_ = plainLabel(QString(), "ca_progress_level");
    column->addWidget(level_);
    counts_ = plainLabel(QString(), "ca_step_counter");
    column->addWidget(counts_);
    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("ca_progress_bar"));
    bar_->setAccessibleName(QStringLiteral("Analysis progress"));
    bar_->setTextVisible(false);
    bar_->setFixedHeight(4);
    column->addWidget(bar_);

    connect(&clock_, &RunElapsedClockState::tick, this, [this] { refresh(); });
    // Comes last, because listen() refreshes at once and writes to the widgets built above.
    listen();
}

AnalysisRunPanel::~AnalysisRunPanel() {
    // Before stopIndexing(), whose state change could otherwise refresh a panel that is being torn
    // down.
    disconnect(listener_);
    // An index pass still in flight ends with the panel that shows it.
    progress_->stopIndexing();
}

// Connects and then catches up at once, because changes made before the connection never reached
// this panel. syncTicker() follows each change so that the ticker can react to a run that has
// ended.
void AnalysisRunPanel::listen() {
    listener_ = connect(progress_.get(), &NotifierBase::changed, this, [this] {
        refresh();
        clock_.syncTicker();
    });
    refresh();
    clock_.syncTicker();
}

void AnalysisRunPanel::setProgressNotifier(std::shared_ptr<AnalysisProgressNotifier> progress) {
    // The host calls this on each rebuild, mostly with the notifier already in use; connecting
    // again would be wasted work.
    if (progress == progress_) return;
    // Must come before the exchange, or the earlier run would go on refreshing this panel.
    disconnect(listener_);
    progress_ = std::move(progress);
    listen();
}

// Replaces all the inputs together: a callback left empty here takes its button away, and a
// missing message clears the earlier one.
void AnalysisRunPanel::setInputs(RunPanelCallbacks callbacks, std::optional<QString> message,
                                 std::optional<StalePassResult> stalePass) {
    callbacks_ = std::move(callbacks);
    message_ = std::move(message);
    stalePass_ = std::move(stalePass);
    refresh();
}

// One button serves two purposes. The same question that made refresh() show it is asked again
// with the current state: while an action is starting the click goes to the owner, otherwise it
// stops the run.
void AnalysisRunPanel::clickStop() {
    if (runPanelTrailing(progress_->state(), bool(callbacks_.onStopStarting)) == RunPanelTrailing::stopStarting) {
        if (auto run = callbacks_.onStopStarting) run();
        return;
    }
    progress_->stop();
}

void AnalysisRunPanel::refresh() {
    // A copy, so that all parts of the card describe the same moment.
    AnalysisProgress progress = progress_->state();
    const QPalette& colours = palette();

    const std::optional<std::pair<QString, RunPanelTone>> mark = iconMark(runPanelIcon(progress));
    // Spinner and mark exclude each other: without a mark the run is still going.
    spinner_->setVisible(!mark);
    mark_->setVisible(bool(mark));
    if (mark) {
        mark_->setText(mark->first);
        setTextColour(mark_, toneColour(mark->second, colours));
    }
    headline_->setText(runPanelHeadline(progress));
    headline_->setToolTip(runPanelHeadlineTooltip(progress));

    const RunPanelTrailing trailing = runPanelTrailing(progress, bool(callbacks_.onStopStarting));
    skip_->setVisible(trailing == RunPanelTrailing::skipIndexing);
    stop_->setVisible(trailing == RunPanelTrailing::stopRun || trailing == RunPanelTrailing::stopStarting);
    // After a stop request the button reads Stopping… and is disabled until the state moves on.
    // Stopping an action that is only starting does not go through this form.
    const bool stopping = trailing == RunPanelTrailing::stopRun && progress.stopping;
    stop_->setText(stopping ? QStringLiteral("Stopping…") : QStringLiteral("Stop"));
    stop_->setEnabled(!stopping);
    actions_->setVisible(trailing == RunPanelTrailing::actions);
    // Needs both a callback and a run that stopped short, so a finished run offers no Resume even
    // when the host gives one.
    const bool showResume = callbacks_.onResume && runStoppedShort(progress);
    const bool showRevert = bool(callbacks_.onRevert);
    // Measured on the window and not on the card, whose width is capped: 479 gives icons, 480
    // gives labels. The host calls refresh() on a resize of the canvas to have this decided again.
    const bool labelled = window()->width() >= kLabelledButtonsWidth;
    resume_->setVisible(showResume);
    shapeButton(resume_, labelled, QStringLiteral("Resume"), themedIcon("play_arrow"), resumeTooltip(progress));
    revert_->setVisible(showRevert);
    shapeButton(revert_, labelled, QStringLiteral("Revert"), themedIcon("undo"),
                QStringLiteral("Take back what this analysis added to the map"));
    // With neither Resume nor Revert beside it, Dismiss has room for its label even in a narrow
    // window.
    shapeButton(dismiss_, labelled || (!showResume && !showRevert), QStringLiteral("Dismiss"), themedIcon("close"),
                QStringLiteral("Dismiss"));

    const RunPanelLine line = runPanelLevelLine(progress, message_, stalePass_);
    level_->setObjectName(progress.indexing ? QStringLiteral("ca_phase_embed") : QStringLiteral("ca_progress_level"));
    level_->setText(line.text);
    // The tooltip repeats the text in full, for when the line is too long for the card.
    level_->setToolTip(line.text);
    setTextColour(level_, line.isError ? errorColour(colours) : colours.color(QPalette::WindowText));
    counts_->setText(runPanelCountsLine(progress, Timestamp::now(*time_)));

    const std::optional<double> value = runPanelBarValue(progress);
    if (value) {
        // The bar counts in thousandths: a value of 0.6667 is rounded to 667. Without a value the
        // range 0 to 0 below makes Qt show a moving bar with no stated progress.
        bar_->setRange(0, 1000);
        bar_->setValue(int(std::lround(*value * 1000)));
    } else {
        bar_->setRange(0, 0);
    }
    const QString barStyle =
        QStringLiteral("QProgressBar { border: none; background: %1; } QProgressBar::chunk { background: %2; }")
            .arg(colours.color(QPalette::Midlight).name(), toneColour(runPanelBarTone(progress), colours).name());
    // Each second refreshes the panel: the style is parsed again only when the tone changed.
    if (bar_->styleSheet() != barStyle) bar_->setStyleSheet(barStyle);
    // Last, once texts and visibility are set, because the host measures the card's height in
    // response.
    Q_EMIT refreshed();
}

}  // namespace tarnwell
