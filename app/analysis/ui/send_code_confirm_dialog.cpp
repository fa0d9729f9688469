/*
 * Asks before source code leaves the computer. confirmRemoteAiUse reads the AI settings,
 * classifies the address they lead to and opens the dialog only when that is not loopback. The
 * dialog wraps the shared endpoint notice, worded for source code, and its two buttons become the
 * coroutine's bool.
 */
#include "app/analysis/ui/send_code_confirm_dialog.h"

#include "app/core/providers.h"
#include "app/llm/endpoint_reach_notice.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/provider_presets.h"
#include "app/settings/screen/endpoint_reach_notice_widget.h"
#include "app/ui/awaited_dialog.h"

#include <QLabel>
#include <QPushButton>

namespace tarnwell {

namespace {

const QString kSentCode = QStringLiteral("the source code in this folder");

AppDialogParts confirmParts(EndpointReach reach, const QString& providerLabel) {
    auto* notice = new EndpointReachNoticeWidget;
    notice->setTexts(endpointReachTexts(reach, providerLabel, false, kSentCode));
    AppDialogParts parts;
    parts.title = new QLabel(QStringLiteral("Send the code off this computer?"));
    parts.content = notice;
    // These keys are looked up again in the constructor to connect the buttons, so both places
    // must change together.
    parts.actions = {textButton(QStringLiteral("Cancel"), QStringLiteral("ca_endpoint_cancel")),
                     filledButton(QStringLiteral("Continue"), QStringLiteral("ca_endpoint_continue"))};
    return parts;
}

}  // namespace

SendCodeConfirmDialog::SendCodeConfirmDialog(EndpointReach reach, const QString& providerLabel, QWidget* parent)
    : AppDialog(confirmParts(reach, providerLabel), parent) {
    setObjectName(QStringLiteral("ca_endpoint_confirm"));
    connect(findChild<QPushButton*>(QStringLiteral("ca_endpoint_cancel")), &QPushButton::clicked, this,
            &QDialog::reject);
    connect(findChild<QPushButton*>(QStringLiteral("ca_endpoint_continue")), &QPushButton::clicked, this,
            &QDialog::accept);
}

QCoro::Task<bool> confirmRemoteAiUse(QPointer<QWidget> context, ProviderScope& scope) {
    // The settings are read before the wait, and the scope reference isn't touched after it, when
    // the scope might be gone.
    const AiSettings settings = scope.read(aiSettingsProvider)->state();
    const EndpointReach reach = classifyEndpointReach(settings.effectiveBaseUrl());
    // Comes before the context test, so a local model is allowed even without a window to ask
    // over.
    if (reach == EndpointReach::loopback) co_return true;
    if (!context) co_return false;
    // The dialog belongs to the window and may be deleted with it during the wait; the QPointer
    // notices that.
    QPointer<SendCodeConfirmDialog> dialog =
        new SendCodeConfirmDialog(reach, providerPresetById(settings.providerId).label, context->window());
    auto closed = awaitDialog(dialog);
    const std::optional<int> answer = co_await std::move(closed);
    if (dialog) dialog->deleteLater();
    // Closing without an answer counts as a refusal, as does a context that vanished while the
    // question was open.
    co_return answer == QDialog::Accepted && context;
}

}  // namespace tarnwell
