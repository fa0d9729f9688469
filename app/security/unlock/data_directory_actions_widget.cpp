/*
 * Builds a column of buttons that each start one asynchronous action on the unlock notifier:
 * retry, or switch the data directory and retry. Every click goes through run(), which disables
 * all the buttons and shows the spinner until the action ends, by success or by error. The actions
 * hold the notifier themselves and run() watches the widget through a QPointer, so an action can
 * finish after the widget is destroyed.
 */
#include "app/security/unlock/data_directory_actions_widget.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/file_dialogs.h"
#include "app/ui/themed_icon.h"
#include "bridge/channel_names.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

QCoro::Task<std::optional<QString>> chooseDataDirectory() {
    const Channel dialogs(QString::fromLatin1(bridge::channels::kFileDialogs));
    auto call = dialogs.invoke(QStringLiteral("pickFolder"),
                               QVariantMap{{QStringLiteral("initialDirectory"), fileDialogStartFolder()}});
    const QVariant chosen = co_await std::move(call);
    // A null or an empty answer counts as cancelled, and nothing is remembered then.
    if (chosen.isNull() || chosen.toString().isEmpty()) co_return std::nullopt;
    rememberFileDialogChoice(chosen.toString(), true);
    co_return chosen.toString();
}

DataDirectoryActions::DataDirectoryActions(std::shared_ptr<UnlockStateNotifier> notifier, bool showRetry,
                                           const std::optional<QString>& previousDirectory, QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)), spinner_(new BusySpinner(18)) {
    setObjectName(QStringLiteral("data_directory_actions"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    const auto addButton = [this, column](const QString& key, const QString& text, const char* icon, bool flat,
                                          std::function<QCoro::Task<>()> action) {
        auto* button = new QPushButton(text);
        button->setObjectName(key);
        if (icon) button->setIcon(themedIcon(QString::fromLatin1(icon)));
        button->setFlat(flat);
        // Adding the button to the layout makes this widget its parent, which later deletes it.
        column->addWidget(button);
        buttons_ << button;
        connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] { run(action); });
    };
    // The actions capture this copy instead of the widget, since they may still be running when
    // the widget is gone.
    const std::shared_ptr<UnlockStateNotifier> target = notifier_;
    if (showRetry)
        addButton(QStringLiteral("data_dir_retry"), QStringLiteral("Retry"), "refresh", false,
                  [target] { return target->retry(); });
    if (previousDirectory) {
        addButton(QStringLiteral("data_dir_previous"), QStringLiteral("Go back to the previous data folder"), "undo",
                  false, [target, previous = *previousDirectory] { return target->setDataDirectoryAndRetry(previous); });
        auto* path = new QLabel(*previousDirectory);
        path->setObjectName(QStringLiteral("data_dir_previous_path"));
        path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        path->setWordWrap(true);
        path->setAlignment(Qt::AlignHCenter);
        column->addWidget(path);
    }
    addButton(QStringLiteral("data_dir_choose"), QStringLiteral("Choose a different data directory\u2026"),
              "folder_open", false, [target]() -> QCoro::Task<> {
                  auto choose = chooseDataDirectory();
                  const std::optional<QString> folder = co_await std::move(choose);
                  // After a cancelled dialog the directory must stay as it is; passing the empty
                  // optional on would reset it to the default location.
                  if (!folder) co_return;
                  auto retry = target->setDataDirectoryAndRetry(folder);
                  co_await std::move(retry);
              });
    addButton(QStringLiteral("data_dir_reset"), QStringLiteral("Reset to default location"), nullptr, true,
              [target] { return target->setDataDirectoryAndRetry(std::nullopt); });
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    spinner_->hide();
}

void DataDirectoryActions::setRetryText(const QString& text) {
    // Finds nothing when the widget was built with showRetry false; the call then has no effect.
    if (auto* retry = findChild<QPushButton*>(QStringLiteral("data_dir_retry"))) retry->setText(text);
}

void DataDirectoryActions::setBusy(bool busy) {
    for (QPushButton* button : buttons_) button->setEnabled(!busy);
    spinner_->setVisible(busy);
}

void DataDirectoryActions::run(std::function<QCoro::Task<>()> action) {
    setBusy(true);
    // The lambda captures nothing and takes both values as parameters, because parameters live in
    // the coroutine frame while captures would die with the temporary lambda. work must stay in
    // the frame too: the choose action reads target from its own closure after awaiting the
    // dialog.
    detach([](QPointer<DataDirectoryActions> self, std::function<QCoro::Task<>()> work) -> QCoro::Task<> {
        try {
            auto running = work();
            co_await std::move(running);
        } catch (...) {
            // The buttons come back before the error goes on, so that a failed action can be tried
            // again.
            if (self) self->setBusy(false);
            throw;
        }
        if (self) self->setBusy(false);
    }(QPointer<DataDirectoryActions>(this), std::move(action)));
}

}  // namespace tarnwell
