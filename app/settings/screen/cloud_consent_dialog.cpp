/*
 * Builds the consent question for one cloud provider and reports the choice through a callback.
 * The provider's label is worked into the paragraphs and the title, and the finished content and
 * buttons are moved into an AppDialog. The buttons merely end the dialog; its finished signal
 * alone calls the callback, so each way of finishing goes through one place. Nothing is stored
 * here, which leaves recording the consent to the caller.
 */
#include "app/settings/screen/cloud_consent_dialog.h"

#include "app/ui/app_dialog.h"
#include "app/ui/themed_icon.h"
#include "app/ui/dismissible_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <memory>

namespace tarnwell {
// answer is called without a test for emptiness, so it must hold a callable; an empty
// std::function would throw when the dialog finishes.
void askCloudConsent(QWidget* parent, const QString& label, std::function<void(bool)> answer) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(plainLabel(label + QStringLiteral(" runs on their servers, not on your machine. When you use an AI "
                                                     "feature, what the model needs to answer is sent to them over the "
                                                     "internet:")));
    // These lines pass through QLatin1String, so they must stay within Latin-1; the bullet lies
    // outside it and comes from the QStringLiteral.
    for (const char* line : {"the outline of the map you are working on", "the text of the node you act on, and its notes",
                             "the messages in that chat"})
        column->addWidget(plainLabel(QStringLiteral("\u2022  ") + QLatin1String(line)));
    column->addWidget(plainLabel(QStringLiteral("Your maps stay encrypted on this device, and your API key is stored "
                                             "encrypted here too. Ollama and LM Studio remain available and send "
                                             "nothing anywhere.")));
    // The label appears twice, at the start and in the last sentence, so it has to read well in
    // the middle of a sentence.
    column->addWidget(plainLabel(
        QStringLiteral("This app is not affiliated with ") + label +
            QStringLiteral(". Using them here is an agreement between you and them: their terms, privacy policy, "
                           "pricing and availability govern it, and any account, billing or support matter is yours to "
                           "take up with them. Read their terms and privacy policy before you turn this on. Deleting a "
                           "chat here deletes it here. What was already sent stays with ") +
            label + QStringLiteral(" for as long as their retention policy says, and nothing in this app can reach it."),
        "cloud-consent-disclaimer"));
    auto* warranty = plainLabel(QString(), "cloud-consent-warranty");
    warranty->hide();
    column->addWidget(warranty);

    auto* decline = new QPushButton(QStringLiteral("Keep it local"));
    decline->setObjectName(QStringLiteral("cloud-consent-decline"));
    decline->setFlat(true);
    auto* accept = new QPushButton(QStringLiteral("Use it anyway"));
    accept->setObjectName(QStringLiteral("cloud-consent-accept"));
    accept->setDefault(true);

    AppDialogParts parts;
    parts.icon = themedIcon(QStringLiteral("cloud_upload"));
    parts.title = new QLabel(QStringLiteral("Send your maps to ") + label + QStringLiteral("?"));
    parts.content = content;
    parts.actions = {decline, accept};
    parts.scrollable = true;
    // parts is spent after this move. The connections below use the separate decline and accept
    // pointers, which remain valid.
    auto* dialog = new AppDialog(std::move(parts), parent);
    dialog->setObjectName(QStringLiteral("cloud-consent-dialog"));
    // No pointer to the dialog is kept, so it has to delete itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(decline, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    // Any result other than Accepted counts as a refusal: Escape rejects the dialog, for example,
    // and gives answer(false).
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answer = std::move(answer)](int result) { answer(result == QDialog::Accepted); });
    // Opened last, when the connections are in place, so that no result can be missed.
    openBlockingDialog(dialog);
}

}  // namespace tarnwell
