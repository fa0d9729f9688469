#pragma once
// Shows the page for the unlock state: splash, set-up, unlock, orphaned database, load error, or
// the app shell once the data is open.

#include "app/security/unlock/unlock_state.h"

#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace tarnwell {

class UnlockStateNotifier;

class LockGate : public QWidget {
    Q_OBJECT
public:
    using ShellFactory = std::function<QWidget*()>;
    LockGate(std::shared_ptr<UnlockStateNotifier> notifier, ShellFactory makeShell, QWidget* parent = nullptr);

    QWidget* currentPage() const { return page_; }

Q_SIGNALS:
    void pageChanged(QWidget* page);

private:
    void follow();
    QWidget* pageFor(const UnlockState& state);

    std::shared_ptr<UnlockStateNotifier> notifier_;
    ShellFactory makeShell_;
    QVBoxLayout* layout_;
    QWidget* page_ = nullptr;
    std::optional<UnlockState> shown_;
};

}  // namespace tarnwell
