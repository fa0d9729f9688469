/*
 * Shows the user where this copy was installed from and how it is updated. The card names the
 * source and either says that the source keeps the app current or adds a block with the update
 * command. The block's button sends the command to the clipboard channel and confirms in a snack
 * bar once the call has returned.
 */
#include "app/update/install_source_view.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"
#include "bridge/channel_names.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

InstallCommandBlock::InstallCommandBlock(const QString& command, QWidget* parent)
    : QFrame(parent), command_(command) {
    setObjectName(QStringLiteral("install_command_block"));
    setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 4, 4);
    auto* text = new QLabel(command);
    text->setObjectName(QStringLiteral("install_command"));
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(text, 1);
    auto* copyButton = new QToolButton;
    copyButton->setObjectName(QStringLiteral("install_command_copy"));
    setIconOnly(copyButton, QStringLiteral("content_copy"), QStringLiteral("Copy command"));
    copyButton->setAutoRaise(true);
    row->addWidget(copyButton);
    connect(copyButton, &QToolButton::clicked, this, &InstallCommandBlock::copy);
}

void InstallCommandBlock::copy() {
    // The lambda captures nothing and takes its data as parameters, because it is destroyed at the
    // end of this statement while the coroutine may go on; parameters move into the coroutine's
    // own frame, captures would be lost with the lambda.
    detach([](QPointer<InstallCommandBlock> block, QString command) -> QCoro::Task<> {
        const Channel clipboard(QString::fromLatin1(bridge::channels::kClipboard));
        auto call = clipboard.invoke(QStringLiteral("setText"), command);
        // If the call throws, the confirmation is skipped; if the block is gone by then, only the
        // message is dropped.
        co_await std::move(call);
        if (block) showAppSnackBar(block->window(), QStringLiteral("Command copied."));
    }(QPointer<InstallCommandBlock>(this), command_));
}

InstallSourceCard::InstallSourceCard(const InstallSource& source, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("install_source_card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(6);
    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel;
    setIconPixmap(icon, QStringLiteral("storefront"), 18, QPalette::WindowText);
    heading->addWidget(icon);
    auto* installedFrom = new QLabel(QStringLiteral("Installed from ") + source.displayName());
    installedFrom->setObjectName(QStringLiteral("install_source_name"));
    heading->addWidget(installedFrom, 1);
    column->addLayout(heading);
    auto* explanation = new QLabel;
    explanation->setObjectName(QStringLiteral("install_source_text"));
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    // The command decides the wording. Google Play has none and reads "Google Play keeps this app
    // up to date."; Scoop has one and reads "Updates come from Scoop. To update now, run:" above
    // "scoop update tarnwell".
    if (!source.updateCommand) {
        explanation->setText(source.displayName() + QStringLiteral(" keeps this app up to date."));
        return;
    }
    explanation->setText(QStringLiteral("Updates come from ") + source.displayName() +
                         QStringLiteral(". To update now, run:"));
    column->addSpacing(2);
    column->addWidget(new InstallCommandBlock(*source.updateCommand));
}

}  // namespace tarnwell
