/*
 * Lets the user switch a key file on and pick one, and reports both to the owner through
 * callbacks. The setters store a flag or a name and end in refresh(), which derives the state of
 * the child widgets from them. A pick runs detached through the dialog, a read on a worker thread
 * and onPicked; the field does not show the new name by itself, so the owner has to hand the
 * choice back with setChoice().
 */
#include "app/security/unlock/key_file_field_widget.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/core/worker.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/ui/file_dialogs.h"
#include "app/ui/themed_icon.h"
#include "bridge/channel_names.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

QCoro::Task<KeyFileChoice> readKeyFileChoice(QString path) {
    auto read = runOnWorker([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemException(file.errorString(), path, std::nullopt);
        return file.readAll();
    });
    QByteArray bytes = co_await std::move(read);
    // Only the last path segment becomes the name: /home/me/my.key is shown as my.key.
    co_return KeyFileChoice{QFileInfo(path).fileName(), std::move(bytes)};
}

QCoro::Task<std::optional<QString>> chooseKeyFilePath() {
    const Channel dialogs(QString::fromLatin1(bridge::channels::kFileDialogs));
    const QVariantMap arguments{{QStringLiteral("multiple"), false},
                                {QStringLiteral("initialDirectory"), fileDialogStartFolder()}};
    auto call = dialogs.invoke(QStringLiteral("openFile"), arguments);
    // Named, not a temporary inside the await: g++ 12 mishandles those.
    const QVariant chosen = co_await std::move(call);
    // The answer is a list even though one file is asked for; a null answer converts to an empty
    // list and so counts as cancelled.
    const QStringList paths = chosen.toStringList();
    if (paths.isEmpty()) co_return std::nullopt;
    rememberFileDialogChoice(paths.first(), false);
    co_return paths.first();
}

KeyFileField::KeyFileField(const QString& title, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)), toggle_(new QCheckBox(title)), fileName_(new QLabel),
      pickButton_(new QPushButton) {
    setObjectName(QStringLiteral("key_file_field"));
    toggle_->setObjectName(QStringLiteral("key_file_toggle"));
    fileName_->setObjectName(QStringLiteral("key_file_name"));
    pickButton_->setObjectName(QStringLiteral("key_file_pick"));
    pickButton_->setIcon(themedIcon(QStringLiteral("key")));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(toggle_);
    column->addWidget(fileName_);
    auto* pickRow = new QHBoxLayout;
    pickRow->addWidget(pickButton_);
    pickRow->addStretch(1);
    column->addLayout(pickRow);

    // clicked, unlike toggled, is not emitted by setChecked(), so refresh() can set the box
    // without calling onToggle.
    connect(toggle_, &QCheckBox::clicked, this, [this](bool checked) {
        if (callbacks_.onToggle) callbacks_.onToggle(checked);
        // Puts the box back to what enabled_ says, so a click shows only once the owner has called
        // setEnabledChoice().
        refresh();
    });
    connect(pickButton_, &QPushButton::clicked, this, &KeyFileField::pick);
    refresh();
}

void KeyFileField::setEnabledChoice(bool enabled) {
    enabled_ = enabled;
    refresh();
}

void KeyFileField::setRequired(bool required) {
    required_ = required;
    refresh();
}

void KeyFileField::setChoice(const std::optional<KeyFileChoice>& choice) {
    choiceName_ = choice ? std::optional<QString>(choice->name) : std::nullopt;
    refresh();
}

void KeyFileField::setBusy(bool busy) {
    busy_ = busy;
    refresh();
}

void KeyFileField::refresh() {
    // required_ wins over enabled_: the box is then checked and locked, whatever was chosen
    // before.
    const bool on = required_ || enabled_;
    toggle_->setChecked(on);
    toggle_->setEnabled(!required_ && callbacks_.onToggle);
    fileName_->setVisible(on);
    pickButton_->setVisible(on);
    const QString name = choiceName_.value_or(QStringLiteral("No file selected"));
    fileName_->setToolTip(name);
    // Cuts the name to the widget's width less 8 pixels, but allows at least 80: width 300 gives
    // 292, width 60 still gives 80. The tooltip holds the whole name.
    fileName_->setText(fileName_->fontMetrics().elidedText(name, Qt::ElideRight, std::max(80, width() - 8)));
    pickButton_->setText(choiceName_ ? QStringLiteral("Change key file") : QStringLiteral("Select key file"));
    pickButton_->setEnabled(!busy_);
}

void KeyFileField::pick() {
    QPointer<KeyFileField> self(this);
    detach([](QPointer<KeyFileField> field) -> QCoro::Task<> {
        std::optional<QString> path;
        try {
            auto choose = chooseKeyFilePath();
            path = co_await std::move(choose);
            if (!path) co_return;
            auto read = readKeyFileChoice(*path);
            KeyFileChoice choice = co_await std::move(read);
            // The dialog and the read can outlast the widget, so the field is checked before its
            // callbacks are touched.
            if (field && field->callbacks_.onPicked) field->callbacks_.onPicked(std::move(choice));
        } catch (...) {
            const auto error = std::current_exception();
            // Logged even when the field is gone and can no longer pass the message on.
            logError(QStringLiteral("[keyfile] the chosen key file could not be read"), error);
            if (field && field->callbacks_.onError)
                field->callbacks_.onError(QStringLiteral("Could not read the selected key file: ") + errorText(error));
        }
    }(self));
}

}  // namespace tarnwell
