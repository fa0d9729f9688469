#pragma once
// Decides at start how the data directory can be opened, and carries out what the start pages
// ask for: unlock, set-up, lock, retry elsewhere, delete and start over.

#include "app/core/providers.h"
#include "app/security/unlock/unlock_services.h"
#include "app/security/unlock/unlock_state.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class DataDirNotifier;

class UnlockStateNotifier : public Notifier<UnlockState>, public std::enable_shared_from_this<UnlockStateNotifier> {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kDecisionTimeLimit{20};
    // Completes when the decision's time is up.
    using TimeLimit = std::function<QCoro::Task<>()>;
    static TimeLimit timer(std::chrono::milliseconds limit);

    UnlockStateNotifier(std::shared_ptr<UnlockServices> services, std::shared_ptr<DataDirNotifier> dataDir,
                        TimeLimit timeLimit = timer(kDecisionTimeLimit));

    // The start decision under its time limit. Completes when the decision or the limit settled the
    // state. Only the latest decision applies its result: one overtaken by its limit, or by a newer
    // decision, changes nothing (a key it placed in the session meanwhile is wiped).
    QCoro::Task<> decideWithTimeout();
    QCoro::Task<> setLoadError(QString message);
    QCoro::Task<> retry();
    // `notice`: what the shell says once it shows.
    void markUnlocked(std::optional<QString> notice = std::nullopt);
    QCoro::Task<> migrateSettings();

    QCoro::Task<UnlockResult> unlock(QString passphrase, std::optional<QByteArray> keyFileBytes, bool remember);
    // success, wrongCredentials or notInitialized (no readable key header).
    QCoro::Task<UnlockResult> tryUnlock(QString passphrase, std::optional<QByteArray> keyFileBytes);
    // Writes the key header only once a legacy plaintext database is encrypted under the new key;
    // a failure before that leaves no header behind and the session locked.
    QCoro::Task<> setUp(QString passphrase, std::optional<QByteArray> keyFileBytes, bool remember);
    QCoro::Task<> lock();
    QCoro::Task<> resetAndStartOver();
    // The user's word for a new database where the data directory went missing: the directory is
    // made again, empty, and the decision runs again (to set-up).
    QCoro::Task<> startAfreshInMissingFolder();
    // A blank or missing path means the default location.
    QCoro::Task<> setDataDirectoryAndRetry(std::optional<QString> path);

Q_SIGNALS:
    void decisionSettled();

private:
    QCoro::Task<> decide(quint64 generation);
    QCoro::Task<> runDecision(quint64 generation);
    QCoro::Task<> runTimeLimit(quint64 generation);
    bool isCurrent(quint64 generation) const { return generation_ == generation; }
    void settle(quint64 generation);
    QCoro::Task<UnlockState> needsUnlockState(std::optional<QString> notice);
    // The lock may have been out of reach when the start decided (a full disk, a folder that refuses
    // writes) and been taken by another copy since: then nothing is made or opened beside that copy,
    // and the state says it runs.
    QCoro::Task<bool> noOtherCopyHoldsTheLock();
    // Marks the folder as the one that holds the data; a failure costs only the notice of its loss.
    QCoro::Task<> noteHeldFolder(QString folder);

    std::shared_ptr<UnlockServices> services_;
    std::shared_ptr<DataDirNotifier> dataDir_;
    TimeLimit timeLimit_;
    quint64 generation_ = 0;
    quint64 settledThrough_ = 0;
};

// The unlock state of the running program, for the screens that lock it or decide again; the
// shell fills it in when it builds the notifier.
struct UnlockStateHandle {
    std::weak_ptr<UnlockStateNotifier> notifier;
};
extern const Provider<UnlockStateHandle> unlockStateProvider;

// What the set-up and unlock pages say when the program lock could not be taken in the folder.
QString programLockUnavailableNotice(const QString& folder);

extern const char kDecisionTimedOutMessage[];
extern const char kDatabaseNotOpenedPrefix[];
extern const char kPlaintextDatabaseWithHeaderMessage[];

}  // namespace tarnwell
