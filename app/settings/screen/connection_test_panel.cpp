/*
 * Shows the progress and outcome of a connection test as a card that follows a shared notifier.
 * The notifier holds the state; each change signal runs refresh, which derives the headline, stage
 * rows, error box and visible buttons from it. The helpers at the top translate test states into
 * texts, colours and row states. Cancel goes straight to the notifier, while retrying and fixing
 * are left to callbacks from the owner.
 */
#include "app/settings/screen/connection_test_panel.h"

#include "app/core/elapsed_ticker.h"
#include "app/llm/connection_test.h"
#include "app/settings/provider_presets.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

// Has no default case, so a compiler that checks enum switches can point out a status added later.
// The return after the switch covers values outside the enum.
PhaseRowStatus rowStatus(LlmDiagnosticStatus status) {
    switch (status) {
    case LlmDiagnosticStatus::pending: return PhaseRowStatus::pending;
    case LlmDiagnosticStatus::running: return PhaseRowStatus::active;
    case LlmDiagnosticStatus::passed: return PhaseRowStatus::done;
    case LlmDiagnosticStatus::failed: return PhaseRowStatus::failed;
    case LlmDiagnosticStatus::notChecked: return PhaseRowStatus::skipped;
    }
    return PhaseRowStatus::pending;
}

// Returns the headline and the colour of the card's edge. Only a failed phase reaches the second
// switch, where a known runtime fault gives a more exact headline: a preset labelled Ollama with
// notRunning gives "Ollama is not running".
std::pair<QString, QString> headlineOf(const ConnectionTestState& state) {
    const QString label = providerPresetById(state.providerId).label;
    switch (state.phase) {
    case LlmDiagnosticPhase::idle:
    case LlmDiagnosticPhase::running: return {QStringLiteral("Testing connection\u2026"), QStringLiteral("#3A7BD5")};
    case LlmDiagnosticPhase::passed: return {QStringLiteral("Connection OK"), QStringLiteral("#3A7BD5")};
    case LlmDiagnosticPhase::canceled: return {QStringLiteral("Test canceled"), QStringLiteral("#808080")};
    case LlmDiagnosticPhase::failed: break;
    }
    switch (state.runtimeFault) {
    case LocalRuntimeFault::notInstalled: return {label + QStringLiteral(" is not installed"), QStringLiteral("#8A5A00")};
    case LocalRuntimeFault::notRunning: return {label + QStringLiteral(" is not running"), QStringLiteral("#8A5A00")};
    case LocalRuntimeFault::modelNotDownloaded:
        return {state.model + QStringLiteral(" is not downloaded"), QStringLiteral("#8A5A00")};
    case LocalRuntimeFault::none: break;
    }
    // A failure with no runtime fault gets the general text and a colour of its own.
    return {QStringLiteral("Connection failed"), QStringLiteral("#B3261E")};
}

// "Install Ollama", "Start Ollama" or "Download <model>"; empty when the failure names no runtime fault.
QString fixLabel(const ConnectionTestState& state) {
    // Without this test, a fault held in the state during another phase would still produce a
    // label.
    if (state.phase != LlmDiagnosticPhase::failed) return {};
    const QString label = providerPresetById(state.providerId).label;
    switch (state.runtimeFault) {
    case LocalRuntimeFault::notInstalled: return QStringLiteral("Install ") + label;
    case LocalRuntimeFault::notRunning: return QStringLiteral("Start ") + label;
    case LocalRuntimeFault::modelNotDownloaded: return QStringLiteral("Download ") + state.model;
    case LocalRuntimeFault::none: break;
    }
    return {};
}

QPushButton* actionButton(const char* key, const QString& text) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(key));
    return button;
}

}  // namespace

// retry must hold a callable, since its button calls it unchecked. fix may be empty; canFix_ notes
// this before fix is moved away in the body, and refresh then keeps the button hidden.
ConnectionTestPanel::ConnectionTestPanel(std::shared_ptr<ConnectionTestNotifier> notifier, std::function<void()> retry,
                                         std::function<void()> fix, QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)), canFix_(bool(fix)) {
    setObjectName(QStringLiteral("diagnostics-card"));
    auto* column = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    headline_ = new QLabel;
    headline_->setObjectName(QStringLiteral("diagnostics-headline"));
    head->addWidget(headline_, 1);
    elapsed_ = new QLabel;
    elapsed_->setObjectName(QStringLiteral("diagnostics-elapsed"));
    head->addWidget(elapsed_);
    column->addLayout(head);
    stages_ = new QVBoxLayout;
    stages_->setSpacing(4);
    column->addLayout(stages_);
    // The text is fixed; refresh only shows it after a passed test and hides it otherwise.
    sample_ = new QLabel(QStringLiteral("The server answered with the selected model."));
    sample_->setObjectName(QStringLiteral("diagnostics-sample-reply"));
    column->addWidget(sample_);
    // An empty holder with a layout; refresh puts the details box in it when there is a failure to
    // show.
    error_ = new QWidget;
    error_->setObjectName(QStringLiteral("diagnostics-error"));
    (new QVBoxLayout(error_))->setContentsMargins(0, 0, 0, 0);
    column->addWidget(error_);

    fix_ = actionButton("diagnostics-fix-runtime-button", QString());
    fix_->setIcon(themedIcon(QStringLiteral("build")));
    cancel_ = actionButton("diagnostics-cancel-button", QStringLiteral("Cancel"));
    retry_ = actionButton("diagnostics-retry-button", QStringLiteral("Retry"));
    retry_->setIcon(themedIcon(QStringLiteral("refresh")));
    copy_ = actionButton("diagnostics-copy-button", QStringLiteral("Copy report"));
    auto* actions = new ResponsiveActions({fix_, cancel_, retry_, copy_});
    actions->setObjectName(QStringLiteral("diagnostics-actions"));
    column->addWidget(actions);
    if (fix) connect(fix_, &QPushButton::clicked, this, [fix = std::move(fix)] { fix(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { notifier_->cancel(); });
    connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] { retry(); });
    connect(copy_, &QPushButton::clicked, this, [this] {
        // Reads the state at the time of the click. The clipboard is set in any case, but the
        // notice appears only while the panel is visible.
        QApplication::clipboard()->setText(formatConnectionTestReport(notifier_->state()));
        if (isVisible()) showAppSnackBar(window(), QStringLiteral("Copied"));
    });
    connect(notifier_.get(), &NotifierBase::changed, this, &ConnectionTestPanel::refresh);
    // The notifier may already hold a running or finished test, for which no further change signal
    // need come.
    refresh();
}

void ConnectionTestPanel::refresh() {
    const ConnectionTestState& state = notifier_->state();
    setVisible(state.phase != LlmDiagnosticPhase::idle);
    // The widgets keep their old contents while hidden; the next state that is not idle overwrites
    // them before they matter.
    if (state.phase == LlmDiagnosticPhase::idle) return;
    const auto [headline, colour] = headlineOf(state);
    headline_->setText(headline);
    // The selector matches the object name set in the constructor, which keeps the border off the
    // child widgets. The two names must change together.
    setStyleSheet(QStringLiteral("#diagnostics-card { border-left: 4px solid %1; }").arg(colour));
    elapsed_->setText(formatWaitTime(state.elapsed));
    // The rows are made afresh from the state; a stage missing from it is pending.
    while (QLayoutItem* item = stages_->takeAt(0)) {
        // takeAt only detaches the item from the layout, so the widget and the item each need
        // deleting, the widget first because it is reached through the item.
        delete item->widget();
        delete item;
    }
    // The order and number of rows come from diagnosticStages, not from the state. If only the
    // first stage has been reported, it shows its status and the rest show as pending.
    for (const LlmDiagnosticStage stage : diagnosticStages()) {
        ConnectionTestStage shown{stage, LlmDiagnosticStatus::pending, std::nullopt, std::nullopt};
        // The loop does not stop at a match, so the last entry wins if a stage occurs twice.
        for (const ConnectionTestStage& s : state.stages)
            if (s.stage == stage) shown = s;
        auto* row = new PhaseRow(stageTitle(stage), rowStatus(shown.status), shown.detail.value_or(QString()));
        row->setObjectName(QStringLiteral("diagnostic-stage-") + name(stage));
        stages_->addWidget(row);
    }
    sample_->setVisible(state.phase == LlmDiagnosticPhase::passed);
    // A failure without a message shows the headline and rows but no box.
    const bool failed = state.phase == LlmDiagnosticPhase::failed && state.errorMessage.has_value();
    error_->setVisible(failed);
    // A box lives as long as its failure, so an opened details view stays open across clock ticks.
    const std::pair<QString, QString> shownError{state.errorMessage.value_or(QString()),
                                                 state.rawDetails.value_or(QString())};
    // The clock changes the state while the texts stay equal, and then the box is left alone. The
    // pair is not reset when a later run hides the box, so the same failure coming back shows the
    // same box again.
    if (failed && shownError != shownError_) {
        shownError_ = shownError;
        // On the first failure there is no box yet; findChild returns null and deleting null does
        // nothing.
        delete error_->findChild<AiFailureDetailsBox*>();
        error_->layout()->addWidget(new AiFailureDetailsBox(shownError.first, shownError.second,
                                                            QStringLiteral("diagnostics-show-details-button")));
    }
    const bool running = state.phase == LlmDiagnosticPhase::running;
    const QString fixText = fixLabel(state);
    fix_->setText(fixText);
    // Needs both a callback from the owner and a fault that fixLabel can name, so a general
    // failure offers no fix.
    fix_->setVisible(canFix_ && !running && !fixText.isEmpty());
    // Cancel is shown only during a run, and Retry and Copy report only outside one, so a passed
    // or cancelled test can also be repeated or copied.
    cancel_->setVisible(running);
    retry_->setVisible(!running);
    copy_->setVisible(!running);
}

}  // namespace tarnwell
