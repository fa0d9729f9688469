#pragma once
// Retry, go back to the previous data directory (when one is known), choose another one, or go
// back to the default location.

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QPushButton;

namespace tarnwell {

class BusySpinner;
class UnlockStateNotifier;

class DataDirectoryActions : public QWidget {
    Q_OBJECT
public:
    DataDirectoryActions(std::shared_ptr<UnlockStateNotifier> notifier, bool showRetry,
                         const std::optional<QString>& previousDirectory = std::nullopt, QWidget* parent = nullptr);

    // The Retry button's text, where a page words it otherwise.
    void setRetryText(const QString& text);

private:
    // Runs one action with every button disabled; an error is passed on to the error hook.
    void run(std::function<QCoro::Task<>()> action);
    void setBusy(bool busy);

    std::shared_ptr<UnlockStateNotifier> notifier_;
    QList<QPushButton*> buttons_;
    BusySpinner* spinner_;
};

// The folder dialog's answer, or none when cancelled.
QCoro::Task<std::optional<QString>> chooseDataDirectory();

}  // namespace tarnwell
