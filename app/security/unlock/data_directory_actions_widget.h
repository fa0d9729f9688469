#pragma once
// Retry, choose another data directory, or go back to the default location.

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QPushButton;

namespace tarnwell {

class BusySpinner;
class UnlockStateNotifier;

class DataDirectoryActions : public QWidget {
    Q_OBJECT
public:
    DataDirectoryActions(std::shared_ptr<UnlockStateNotifier> notifier, bool showRetry, QWidget* parent = nullptr);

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
