#include "app/security/unlock/lock_gate_widget.h"

#include "app/core/async.h"
#include "app/security/unlock/keychain_availability.h"
#include "app/security/unlock/start_gate_page.h"
#include "app/security/unlock/unlock_page.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/ui/snack_bar_widget.h"

#include <QPointer>
#include <QVBoxLayout>

namespace tarnwell {

LockGate::LockGate(std::shared_ptr<UnlockStateNotifier> notifier, ShellFactory makeShell, QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)), makeShell_(std::move(makeShell)), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("lock_gate"));
    layout_->setContentsMargins(0, 0, 0, 0);
    connect(notifier_.get(), &UnlockStateNotifier::changed, this, &LockGate::follow);
    follow();
}

void LockGate::follow() {
    const UnlockState& state = notifier_->state();
    // The unlock page keeps what was typed while it is asked again (a new notice, for one).
    const bool samePage = shown_ && shown_->status == state.status &&
                          (state.status == UnlockStatus::needsUnlock ? shown_->usesKeyFile == state.usesKeyFile
                                                                      : *shown_ == state);
    shown_ = state;
    if (samePage && page_) return;
    QWidget* next = pageFor(state);
    if (page_) {
        layout_->removeWidget(page_);
        // A page on its way out takes no focus: the shell's page stack still focuses the screen it
        // pops back to after a lock, and would take the focus from the unlock page's passphrase.
        page_->setEnabled(false);
        page_->hide();
        page_->deleteLater();
    }
    page_ = next;
    layout_->addWidget(page_);
    page_->show();
    // The shell has no place of its own for what the start found, such as a read-only data folder.
    if (state.status == UnlockStatus::unlocked && state.notice) showAppSnackBar(window(), *state.notice);
    Q_EMIT pageChanged(page_);
}

QWidget* LockGate::pageFor(const UnlockState& state) {
    switch (state.status) {
    case UnlockStatus::loading: return new SplashPage(notifier_);
    case UnlockStatus::needsSetup:
    case UnlockStatus::needsUnlock: {
        auto* page = new UnlockPage(notifier_, state.status == UnlockStatus::needsSetup, state.usesKeyFile);
        detach([](QPointer<UnlockPage> unlockPage) -> QCoro::Task<> {
            auto probe = keychainAnswers();
            const bool available = co_await std::move(probe);
            if (unlockPage) unlockPage->setKeychainAvailable(available);
        }(QPointer<UnlockPage>(page)));
        return page;
    }
    case UnlockStatus::orphanedDatabase:
        return new OrphanedDatabasePage(notifier_, state.previousDataDirectory, state.tooShortDatabaseBytes);
    case UnlockStatus::unlocked: return makeShell_();
    case UnlockStatus::loadError: return new DatabaseErrorPage(notifier_, state.errorMessage, state.dataDirectory);
    case UnlockStatus::anotherCopyRunning: return new AnotherCopyPage;
    case UnlockStatus::missingDataFolder:
        return new MissingDataFolderPage(notifier_, state.dataDirectory.value_or(QString()), state.previousDataDirectory);
    }
    return new QWidget;
}

}  // namespace tarnwell
