/*
 * Lets the user set a feed URL for this install. editUpdateSource reads the stored override and
 * the address in effect, shows both in an UpdateSourceDialog, waits for it to finish and stores
 * the entered text if Save was pressed. The dialog finds its widgets by object name, so the names
 * set in sourceParts must match those looked up in the constructor and in enteredUrl. The view and
 * the dialog can go away during a wait, so both are held through QPointer and checked again.
 */
#include "app/update/update_source_dialog.h"

#include "app/ui/snack_bar_widget.h"
#include "app/update/update_settings.h"
#include "app/ui/dismissible_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace tarnwell {

namespace {

AppDialogParts sourceParts(const QString& overrideUrl, const QString& effectiveUrl) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLabel(QStringLiteral("Currently checking")));
    auto* effective = new QLabel(effectiveUrl);
    effective->setObjectName(QStringLiteral("update_source_effective"));
    effective->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(effective);
    column->addSpacing(8);
    column->addWidget(new QLabel(overrideUrl.isEmpty() ? QStringLiteral("(built-in default \u2014 no override set)")
                                                       : QStringLiteral("(per-install override)")));
    column->addSpacing(12);
    column->addWidget(new QLabel(QStringLiteral("Custom feed URL (leave empty for default)")));
    auto* field = new QLineEdit(overrideUrl);
    field->setObjectName(QStringLiteral("update_source_field"));
    field->setPlaceholderText(QStringLiteral("https://downloads.example.com/tarnwell/"));
    column->addWidget(field);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("update_source_cancel"));
    cancel->setFlat(true);
    auto* save = new QPushButton(QStringLiteral("Save"));
    save->setObjectName(QStringLiteral("update_source_save"));
    save->setDefault(true);
    auto* title = new QLabel(QStringLiteral("Update source"));
    return AppDialogParts{{}, title, content, {cancel, save}};
}

}  // namespace

UpdateSourceDialog::UpdateSourceDialog(const QString& overrideUrl, const QString& effectiveUrl, QWidget* parent)
    : AppDialog(sourceParts(overrideUrl, effectiveUrl), parent) {
    setObjectName(QStringLiteral("update_source_dialog"));
    // The base constructor has already received the parts, so the buttons can be looked up here.
    // Save finishes with Accepted, the one answer after which editUpdateSource stores anything.
    connect(findChild<QPushButton*>(QStringLiteral("update_source_cancel")), &QPushButton::clicked, this, &QDialog::reject);
    connect(findChild<QPushButton*>(QStringLiteral("update_source_save")), &QPushButton::clicked, this, &QDialog::accept);
}

QString UpdateSourceDialog::enteredUrl() const {
    return findChild<QLineEdit*>(QStringLiteral("update_source_field"))->text();
}

// Both arguments are taken by value because the coroutine can still be running after the caller's
// own objects are gone.
QCoro::Task<> editUpdateSource(QPointer<QWidget> view, QString builtInFeedUrl) {
    const QString overrideUrl = co_await readFeedUrlOverride();
    auto readEffective = effectiveFeedUrl(builtInFeedUrl);
    const QString effective = co_await std::move(readEffective);
    if (!view) co_return;
    QPointer<UpdateSourceDialog> dialog = new UpdateSourceDialog(overrideUrl, effective, view->window());
    openBlockingDialog(dialog);
    const int answer = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog) co_return;
    // The text is copied out before the dialog is scheduled for deletion, which happens after
    // Cancel as well as after Save.
    const QString entered = dialog->enteredUrl();
    dialog->deleteLater();
    if (answer != QDialog::Accepted) co_return;
    auto save = saveFeedUrlOverride(entered);
    co_await std::move(save);
    // The save has been awaited by now, so a closed view costs only the message.
    if (view) showAppSnackBar(view->window(), QStringLiteral("Update source saved."));
}

}  // namespace tarnwell
