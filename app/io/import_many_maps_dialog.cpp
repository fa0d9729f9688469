/*
 * Asks one yes-or-no question and hands the answer back to an awaiting coroutine. The free
 * function builds the labels and buttons, the dialog finds the buttons again by object name and
 * ties them to accept and reject, and askToAddManyMaps waits for the result. Whatever is not a
 * plain accept counts as leaving the file out.
 */
#include "app/io/import_many_maps_dialog.h"

#include "app/ui/awaited_dialog.h"

#include <QLabel>
#include <QLocale>
#include <QPushButton>

namespace tarnwell {

namespace {

AppDialogParts manyMapsParts(const QString& fileName, qsizetype mapCount) {
    const QString count = QLocale().toString(mapCount);
    // Both values go into one arg call, so a file name that itself holds "%2" is not filled in
    // with the count.
    QLabel* text = plainLabel(QStringLiteral("“%1” holds %2 sheets. Each becomes a map of its own in the library.")
                                  .arg(fileName, count),
                              QStringLiteral("many_maps_text"));
    text->setMinimumWidth(360);
    return AppDialogParts{{},
                          plainLabel(QStringLiteral("Add %1 maps?").arg(count), QStringLiteral("many_maps_title")),
                          text,
                          {textButton(QStringLiteral("Leave out"), QStringLiteral("many_maps_leave_out")),
                           filledButton(QStringLiteral("Add %1 maps").arg(count), QStringLiteral("many_maps_add"))}};
}

}  // namespace

ImportManyMapsDialog::ImportManyMapsDialog(const QString& fileName, qsizetype mapCount, QWidget* parent)
    : AppDialog(manyMapsParts(fileName, mapCount), parent) {
    setObjectName(QStringLiteral("many_maps_dialog"));
    connect(findChild<QPushButton*>(QStringLiteral("many_maps_leave_out")), &QPushButton::clicked, this,
            &QDialog::reject);
    connect(findChild<QPushButton*>(QStringLiteral("many_maps_add")), &QPushButton::clicked, this, &QDialog::accept);
}

QCoro::Task<bool> askToAddManyMaps(QPointer<QWidget> context, QString fileName, qsizetype mapCount) {
    if (!context) co_return false;
    // Guarded, because the dialog is a child of the window and can be destroyed with it during the
    // wait.
    QPointer<ImportManyMapsDialog> dialog = new ImportManyMapsDialog(fileName, mapCount, context->window());
    auto closed = awaitDialog(dialog, /*dismissible=*/true);
    const std::optional<int> answer = co_await std::move(closed);
    if (dialog) dialog->deleteLater();
    // The context is tested again after the wait: an accept counts only while the screen is still
    // there.
    co_return answer == QDialog::Accepted && context;
}

}  // namespace tarnwell
