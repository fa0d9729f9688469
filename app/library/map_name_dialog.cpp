/*
 * Builds the library's two map dialogs: one asks for a name, the other confirms a deletion. Each
 * is put together from AppDialogParts and then wired to its buttons. The answer goes to the
 * caller's callback from the accepted signal, so cancelling calls nothing. Neither dialog touches
 * the map itself; that is left to the callback.
 */
#include "app/library/map_name_dialog.h"

#include "app/ui/ai_failure_widget.h"
#include "app/ui/themed_icon.h"
#include "app/ui/dismissible_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace tarnwell {

namespace {

QLabel* titleLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

}  // namespace

MapNameDialog::MapNameDialog(const std::optional<QString>& initial, const QString& title,
                             const QString& confirmLabel, QWidget* parent)
    : AppDialog(
          [&] {
              // The parts are needed by the base class before field_ exists, so the widgets are
              // made here and looked up again in the constructor body.
              AppDialogParts parts;
              parts.title = titleLabel(title);
              parts.content = new QLineEdit;
              parts.actions = {textButton(QStringLiteral("Cancel"), QStringLiteral("map_name_cancel")), new QPushButton(confirmLabel)};
              return parts;
          }(),
          parent) {
    setObjectName(QStringLiteral("map_name_dialog"));
    // Finds the field by type alone, so a second QLineEdit among the parts would make this lookup
    // ambiguous.
    field_ = findChild<QLineEdit*>();
    field_->setObjectName(QStringLiteral("map_name_field"));
    field_->setPlaceholderText(QStringLiteral("Map name"));
    field_->setAccessibleName(QStringLiteral("Map name"));
    field_->setText(initial.value_or(QString()));
    // Typing at once replaces the old name.
    field_->selectAll();
    field_->setMinimumWidth(320);
    auto* cancel = findChild<QPushButton*>(QStringLiteral("map_name_cancel"));
    QPushButton* confirm = nullptr;
    // Confirm is whichever button is not Cancel. With a third button the last one found would win,
    // so name any new button and exclude it here.
    for (auto* button : findChildren<QPushButton*>())
        if (button != cancel) confirm = button;
    confirm->setObjectName(QStringLiteral("map_name_confirm"));
    confirm->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, this, &MapNameDialog::submit);
    connect(field_, &QLineEdit::returnPressed, this, &MapNameDialog::submit);
    field_->setFocus();
}

void MapNameDialog::submit() {
    const QString trimmed = field_->text().trimmed();
    // An empty or blank name leaves the dialog open, and no callback runs.
    if (trimmed.isEmpty()) return;
    // Stored before accept(), because the accepted handler reads name(). "  Caves  " is handed
    // over as "Caves".
    name_ = trimmed;
    accept();
}

void askMapName(QWidget* parent, const std::optional<QString>& initial, const QString& title,
                const QString& confirmLabel, std::function<void(QString)> onName) {
    auto* dialog = new MapNameDialog(initial, title, confirmLabel, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The name is read while the dialog still exists, before the deletion on close. The lambda
    // holds its own copy of onName, so the callback does not depend on the caller's variable.
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, onName] { onName(dialog->name()); });
    openBlockingDialog(dialog);
}

void confirmMapDelete(QWidget* parent, const QString& mapTitle, std::function<void()> onConfirmed) {
    auto* text = new QLabel(QStringLiteral("This permanently removes the map and all of its nodes, edges, styles, and "
                                           "AI research notes.\n\nThis action cannot be undone."));
    text->setObjectName(QStringLiteral("delete_map_text"));
    text->setWordWrap(true);
    auto* cancel = safeAnswerButton(QStringLiteral("Cancel"), QStringLiteral("delete_map_cancel"));
    auto* confirm = destructiveButton(QStringLiteral("Delete"), QStringLiteral("delete_map_confirm"));
    AppDialogParts parts;
    parts.icon = themedIcon(QStringLiteral("delete_forever"), errorColour);
    // A map whose title cannot be read is named by what it is.
    parts.title =
        titleLabel(mapTitle.isEmpty() ? QStringLiteral("Delete this map?")
                                      : QStringLiteral("Delete \u201C") + mapTitle + QStringLiteral("\u201D?"));
    parts.content = text;
    parts.actions = {cancel, confirm};
    // Moving the parts hands over pointers, not new widgets, so cancel and confirm can still be
    // connected below, once there is a dialog to receive their clicks.
    auto* dialog = new AppDialog(std::move(parts), parent);
    dialog->setObjectName(QStringLiteral("delete_map_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Caps the width so that the long warning wraps instead of stretching the dialog.
    dialog->setMaximumWidth(480);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    // Only acceptance reaches the callback; rejecting the dialog ends it without a word to the
    // caller.
    QObject::connect(dialog, &QDialog::accepted, dialog, [onConfirmed] { onConfirmed(); });
    openBlockingDialog(dialog);
}

}  // namespace tarnwell
