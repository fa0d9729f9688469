/*
 * Builds the revert dialog from a plan and turns the user's answer into a bool that a coroutine
 * can wait for. installRevertConfirmation stores a function in the scope's provider; each call of
 * it looks up the window, opens the dialog through confirmRevert and yields the answer.
 */
#include "app/analysis/ui/revert_dialog.h"

#include "app/analysis/engine/revert_command.h"
#include "app/analysis/ui/analysis_menu.h"
#include "app/core/providers.h"
#include "app/ui/awaited_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

AppDialogParts revertParts(const RevertPlan& plan, std::optional<AnalysisLens> lens) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(plainLabel(revertRemovesText(plan, lens), "ca_revert_removes"));
    // The spacing belongs to the optional paragraph, so a plan that keeps nothing worth telling
    // leaves no double gap.
    if (const std::optional<QString> keeps = revertKeepsText(plan)) {
        column->addSpacing(12);
        column->addWidget(plainLabel(*keeps, "ca_revert_keeps"));
    }
    column->addSpacing(12);
    column->addWidget(plainLabel(QStringLiteral("You can undo this.")));
    AppDialogParts parts;
    parts.title = new QLabel(QStringLiteral("Revert this analysis?"));
    parts.content = content;
    // The constructor finds the buttons by these keys. A key changed in one place only would make
    // findChild return nullptr and leave that button unconnected.
    parts.actions = {safeAnswerButton(QStringLiteral("Cancel"), QStringLiteral("ca_revert_cancel")),
                     destructiveButton(QStringLiteral("Revert"), QStringLiteral("ca_revert_confirm"))};
    return parts;
}

}  // namespace

RevertAnalysisDialog::RevertAnalysisDialog(const RevertPlan& plan, std::optional<AnalysisLens> lens, QWidget* parent)
    : AppDialog(revertParts(plan, lens), parent) {
    setObjectName(QStringLiteral("ca_revert_dialog"));
    connect(findChild<QPushButton*>(QStringLiteral("ca_revert_cancel")), &QPushButton::clicked, this, &QDialog::reject);
    connect(findChild<QPushButton*>(QStringLiteral("ca_revert_confirm")), &QPushButton::clicked, this,
            &QDialog::accept);
}

// The plan and lens are taken by value because the coroutine goes on after its caller's references
// may have ended.
QCoro::Task<bool> confirmRevert(QPointer<QWidget> context, RevertPlan plan, std::optional<AnalysisLens> lens) {
    if (!context) co_return false;
    // The parent window can delete the dialog during the wait, so the pointer must be able to turn
    // null and is tested before deleteLater.
    QPointer<RevertAnalysisDialog> dialog = new RevertAnalysisDialog(plan, lens, context->window());
    auto closed = awaitDialog(dialog);
    const std::optional<int> answer = co_await std::move(closed);
    if (dialog) dialog->deleteLater();
    // No answer, a rejection or a context that has gone in the meantime all count as no.
    co_return answer == QDialog::Accepted&& context;
}

void installRevertConfirmation(ProviderScope& scope, std::function<QWidget*()> window) {
    scope.read(confirmRevertProvider)->confirm = [window = std::move(window)](const RevertPlan& plan,
                                                                              std::optional<AnalysisLens> lens) {
        return confirmRevert(QPointer<QWidget>(window ? window() : nullptr), plan, lens);
    };
}

}  // namespace tarnwell
