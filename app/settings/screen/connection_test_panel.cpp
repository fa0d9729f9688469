#include "app/settings/screen/connection_test_panel.h"

#include "app/llm/connection_test.h"
#include "app/llm/failure_texts.h"
#include "app/settings/provider_presets.h"
#include "app/ui/snack_bar_widget.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

QString statusText(const ConnectionTestStage& stage) {
    switch (stage.status) {
    case LlmDiagnosticStatus::pending: return QStringLiteral("\u25CB");
    case LlmDiagnosticStatus::running: return QStringLiteral("\u25D4");
    case LlmDiagnosticStatus::passed: return QStringLiteral("\u2713");
    case LlmDiagnosticStatus::failed: return QStringLiteral("\u2717");
    case LlmDiagnosticStatus::notChecked: return QStringLiteral("\u2013");
    }
    return {};
}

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
    return {QStringLiteral("Connection failed"), QStringLiteral("#B3261E")};
}

QPushButton* actionButton(const char* key, const QString& text) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(key));
    return button;
}

}  // namespace

ConnectionTestPanel::ConnectionTestPanel(std::shared_ptr<ConnectionTestNotifier> notifier, std::function<void()> retry,
                                         QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)) {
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
    for (const LlmDiagnosticStage stage : diagnosticStages()) {
        auto* row = new QLabel;
        row->setObjectName(QStringLiteral("diagnostic-stage-") + name(stage));
        row->setTextFormat(Qt::PlainText);
        row->setWordWrap(true);
        stageRows_ << row;
        column->addWidget(row);
    }
    sample_ = new QLabel(QStringLiteral("The server answered with the selected model."));
    sample_->setObjectName(QStringLiteral("diagnostics-sample-reply"));
    column->addWidget(sample_);
    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("diagnostics-error"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);

    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("diagnostics-actions"));
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    cancel_ = actionButton("diagnostics-cancel-button", QStringLiteral("Cancel"));
    retry_ = actionButton("diagnostics-retry-button", QStringLiteral("Retry"));
    retry_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    copy_ = actionButton("diagnostics-copy-button", QStringLiteral("Copy report"));
    row->addWidget(cancel_);
    row->addWidget(retry_);
    row->addWidget(copy_);
    column->addWidget(actions);
    connect(cancel_, &QPushButton::clicked, this, [this] { notifier_->cancel(); });
    connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] { retry(); });
    connect(copy_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(formatConnectionTestReport(notifier_->state()));
        if (isVisible()) showAppSnackBar(window(), QStringLiteral("Copied"));
    });
    connect(notifier_.get(), &NotifierBase::changed, this, &ConnectionTestPanel::refresh);
    refresh();
}

void ConnectionTestPanel::refresh() {
    const ConnectionTestState& state = notifier_->state();
    setVisible(state.phase != LlmDiagnosticPhase::idle);
    if (state.phase == LlmDiagnosticPhase::idle) return;
    const auto [headline, colour] = headlineOf(state);
    headline_->setText(headline);
    setStyleSheet(QStringLiteral("#diagnostics-card { border-left: 4px solid %1; }").arg(colour));
    elapsed_->setText(formatDurationHms(state.elapsed));
    for (int i = 0; i < stageRows_.size(); ++i) {
        const LlmDiagnosticStage stage = diagnosticStages()[i];
        ConnectionTestStage shown{stage, LlmDiagnosticStatus::pending, std::nullopt, std::nullopt};
        for (const ConnectionTestStage& s : state.stages)
            if (s.stage == stage) shown = s;
        QString text = statusText(shown) + QStringLiteral("  ") + stageTitle(stage);
        if (shown.status == LlmDiagnosticStatus::notChecked) text += QStringLiteral(" \u2014 Not checked");
        else if (shown.detail) text += QStringLiteral(" \u2014 ") + *shown.detail;
        stageRows_[i]->setText(text);
    }
    sample_->setVisible(state.phase == LlmDiagnosticPhase::passed);
    error_->setVisible(state.phase == LlmDiagnosticPhase::failed && state.errorMessage.has_value());
    error_->setText(state.errorMessage.value_or(QString()));
    const bool running = state.phase == LlmDiagnosticPhase::running;
    cancel_->setVisible(running);
    retry_->setVisible(!running);
    copy_->setVisible(!running);
}

}  // namespace tarnwell
