/*
 * Decides whether the data directory needs set-up, a passphrase, or opens with the cached key, and
 * carries out the actions of the start pages. Each start decision gets a generation number and
 * races a time limit; a decision that is no longer the current generation must not apply its
 * result. The outcome goes out through setState, while the derived key travels separately as the
 * session master key that the database services read. Unlock and set-up ask for the program lock
 * again before they touch a key, and report unlocked only after the settings migrations have run.
 */
#include "app/security/unlock/unlock_state_notifier.h"

#include "app/core/async.h"
#include "app/core/next_emission.h"
#include "app/db/write_failure.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "app/security/keychain_cache.h"
#include "app/storage/master_key.h"
#include "app/security/unlock/settings_migrations.h"
#include "app/settings/data_dir_notifier.h"
#include "app/storage/data_directory.h"

#include <QStringList>

#include <qcoro/qcorotimer.h>

namespace tarnwell {

const char kDecisionTimedOutMessage[] =
    "Opening the database timed out. The directory may be unavailable or the database may be locked by another "
    "process.";
const char kDatabaseNotOpenedPrefix[] = "The database could not be opened: ";
// Holds a dash outside ASCII, so it is read with fromUtf8; the prefix above is plain ASCII and can
// be read as Latin-1.
const char kPlaintextDatabaseWithHeaderMessage[] =
    "The database in this directory is not encrypted, but a credentials header is present \u2014 most likely written "
    "by a previous app build that lacked encryption support. It cannot be opened with these credentials. Choose a "
    "different data directory, or reset to the default location.";

// With the folder "/data" the sentence starts "Tarnwell could not make its lock file in /data, so
// it cannot tell"; with an empty one the " in ..." part drops out and the rest still reads as a
// sentence.
QString programLockUnavailableNotice(const QString& folder) {
    const QString where = folder.isEmpty() ? QString() : QStringLiteral(" in ") + folder;
    return QStringLiteral("Tarnwell could not make its lock file") + where +
           QStringLiteral(", so it cannot tell whether another copy of it is running. Start no other copy while this "
                          "one runs.");
}

namespace {

// The plaintext magic, and the salt of an encrypted file: no database of either kind is shorter.
constexpr qint64 kDatabaseHeaderBytes = 16;

const char kCachedKeyFailedNotice[] =
    "Your saved credentials could not open the database. Please re-enter your passphrase.";
const char kAcceptedButNotOpenedNotice[] =
    "Passphrase accepted, but the database could not be opened. Your data may be corrupted or encrypted with a "
    "different key.";

QCoro::Task<QString> lockUnavailableNotice() {
    QString folder;
    try {
        auto locating = applicationSupportDirectory();
        folder = co_await std::move(locating);
    } catch (...) {
        // Said without the folder.
    }
    co_return programLockUnavailableNotice(folder);
}

// The data is open whether or not the keychain takes the key, so a refusal is only logged.
QCoro::Task<> rememberKey(std::shared_ptr<MasterKey> key) {
    try {
        auto cache = cacheMasterKey(std::move(key));
        co_await std::move(cache);
    } catch (...) {
        logWarn(QStringLiteral("[crypto] key not remembered"), {TypeLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace

// Each call of the returned function starts a new wait. The coroutine reads the limit from the
// function object, which must therefore outlive the wait; runTimeLimit sees to that by keeping the
// notifier, and so timeLimit_, alive.
UnlockStateNotifier::TimeLimit UnlockStateNotifier::timer(std::chrono::milliseconds limit) {
    return [limit]() -> QCoro::Task<> { co_await QCoro::sleepFor(limit); };
}

UnlockStateNotifier::UnlockStateNotifier(std::shared_ptr<UnlockServices> services,
                                         std::shared_ptr<DataDirNotifier> dataDir, TimeLimit timeLimit)
    : services_(std::move(services)), dataDir_(std::move(dataDir)), timeLimit_(std::move(timeLimit)) {}

// Starts the decision and its limit side by side and waits until either has settled this
// generation. The loop tests the number and not just the signal, because the signal may belong to
// an older decision. A newer decision that settles also ends the wait: with generation 1 overtaken
// by 2, settle(2) releases both callers.
QCoro::Task<> UnlockStateNotifier::decideWithTimeout() {
    const auto self = shared_from_this();
    const quint64 generation = ++generation_;
    detach(runDecision(generation));
    detach(runTimeLimit(generation));
    while (settledThrough_ < generation) co_await NextEmission(this, &UnlockStateNotifier::decisionSettled);
}

// The maximum keeps a late, older settle from moving the mark back: after settle(3), settle(1)
// leaves it at 3. The mark is raised before the signal, so that a woken waiter already finds it.
void UnlockStateNotifier::settle(quint64 generation) {
    settledThrough_ = std::max(settledThrough_, generation);
    Q_EMIT decisionSettled();
}

QCoro::Task<> UnlockStateNotifier::runDecision(quint64 generation) {
    // Holds the notifier until the coroutine ends; it runs detached, so no caller need be keeping
    // it alive. This requires that the notifier is owned by a shared_ptr.
    const auto self = shared_from_this();
    std::exception_ptr error;
    try {
        auto decision = decide(generation);
        co_await std::move(decision);
    } catch (...) {
        // Carried out of the handler because C++ allows no co_await inside a catch block. An error
        // of an overtaken decision is dropped below.
        error = std::current_exception();
    }
    if (error && isCurrent(generation)) {
        auto failed = setLoadError(QString::fromLatin1(kDatabaseNotOpenedPrefix) + errorText(error));
        co_await std::move(failed);
    }
    // Asked again because the limit may have run out while the error state was being built;
    // runTimeLimit then does the settling.
    if (isCurrent(generation)) settle(generation);
}

QCoro::Task<> UnlockStateNotifier::runTimeLimit(quint64 generation) {
    const auto self = shared_from_this();
    auto limit = timeLimit_();
    co_await std::move(limit);
    // Nothing to do when a newer decision took over or this one settled in time; the wait itself
    // is not cancelled when the decision finishes early.
    if (!isCurrent(generation) || settledThrough_ >= generation) co_return;
    // The decision goes on but may no longer apply anything.
    ++generation_;
    // By now the generation has moved on, so settle gets the old number, the one the caller waits
    // for. For example, generation 1 times out, generation_ becomes 2, settle(1) releases the
    // caller, and a retry runs as 3.
    auto failed = setLoadError(QString::fromUtf8(kDecisionTimedOutMessage));
    co_await std::move(failed);
    settle(generation);
}

// Only builds the state and leaves setting it to the caller, so that decide can first check that
// it is still current.
QCoro::Task<UnlockState> UnlockStateNotifier::needsUnlockState(std::optional<QString> notice) {
    auto usesKeyFile = headerUsesKeyFile();
    UnlockState state;
    state.status = UnlockStatus::needsUnlock;
    state.usesKeyFile = co_await std::move(usesKeyFile);
    state.notice = std::move(notice);
    co_return state;
}

// Swallows the failure on purpose: callers use it in the middle of a start or after the key header
// is written, where a missing record is no reason to stop.
QCoro::Task<> UnlockStateNotifier::noteHeldFolder(QString folder) {
    try {
        auto noting = setHeldDataDirectory(std::move(folder));
        co_await std::move(noting);
    } catch (...) {
        logWarn(QStringLiteral("[settings] the data directory holding the database was not remembered"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

// The steps run from the outside in: program lock, folder, leftovers of killed work, key header,
// database, cached key. An answer that settles the page ends the decision there. Since a wait may
// let the limit or a newer decision take over, isCurrent is asked again after waits, before going
// on.
QCoro::Task<> UnlockStateNotifier::decide(quint64 generation) {
    auto locking = services_->holdProgramLock();
    const ProgramLockState lock = co_await std::move(locking);
    if (!isCurrent(generation)) co_return;
    // Only a lock held by another copy stops the start. A lock that is merely unavailable lets it
    // go on, with a notice for the user.
    if (lock == ProgramLockState::heldElsewhere) {
        UnlockState state;
        state.status = UnlockStatus::anotherCopyRunning;
        setState(state);
        co_return;
    }

    // Before anything that could make a file in the folder.
    auto checking = services_->checkDataFolder();
    const DataFolderCheck folder = co_await std::move(checking);
    if (!isCurrent(generation)) co_return;
    // Ends before the rollback, the clean-up and the probes, which need a folder to work on. The
    // page gets the missing path and, if there is one, the earlier directory to go back to.
    if (folder.missing) {
        UnlockState state;
        state.status = UnlockStatus::missingDataFolder;
        state.dataDirectory = folder.folder;
        auto previous = services_->previousDataDirectoryWithDatabase();
        state.previousDataDirectory = co_await std::move(previous);
        if (isCurrent(generation)) setState(state);
        co_return;
    }

    // Said once at start: a lock not taken (no other copy is kept out, so the user is asked to), and
    // a folder that refuses writes (before any edit fails for it).
    QStringList startNotices;
    if (lock == ProgramLockState::unavailable) {
        auto telling = lockUnavailableNotice();
        startNotices << co_await std::move(telling);
        if (!isCurrent(generation)) co_return;
    }
    if (!folder.writable) startNotices << dataFolderUnwritableSentence(folder.folder);
    const std::optional<QString> startNotice =
        startNotices.isEmpty() ? std::nullopt : std::optional<QString>(startNotices.join(QStringLiteral("\n\n")));
    // Puts the specific notice first and the start notice after a blank line; with only one of
    // them, that one stands alone. The start notice is captured by reference, so this must not be
    // kept beyond the decision.
    const auto withStartNotice = [&startNotice](std::optional<QString> notice) -> std::optional<QString> {
        if (!startNotice) return notice;
        return notice ? *notice + QStringLiteral("\n\n") + *startNotice : *startNotice;
    };

    // Comes before the header and database are probed, so that the probes judge the files as they
    // are after the rollback.
    auto recover = services_->recoverInterruptedRekey();
    co_await std::move(recover);
    if (!isCurrent(generation)) co_return;
    // After the rollback, which reads some of what would otherwise count as left over.
    auto tidy = services_->removeLeftovers();
    co_await std::move(tidy);
    if (!isCurrent(generation)) co_return;

    auto headerProbe = keyHeaderExists();
    const bool hasHeader = co_await std::move(headerProbe);
    if (!isCurrent(generation)) co_return;
    // Without a header no key can be derived from a passphrase, so an encrypted database here
    // cannot be unlocked and counts as orphaned. Otherwise set-up follows, which also encrypts a
    // legacy plaintext database.
    if (!hasHeader) {
        auto encryptedProbe = services_->encryptedDatabaseExists();
        const bool orphaned = co_await std::move(encryptedProbe);
        if (!isCurrent(generation)) co_return;
        UnlockState state;
        state.status = orphaned ? UnlockStatus::orphanedDatabase : UnlockStatus::needsSetup;
        if (!orphaned) state.notice = startNotice;
        if (orphaned) {
            auto measuring = services_->databaseFileSize();
            const std::optional<qint64> size = co_await std::move(measuring);
            // A file of 0 or 15 bytes is reported as too short; one of 16 bytes, or no file,
            // leaves the field empty.
            if (size && *size < kDatabaseHeaderBytes) state.tooShortDatabaseBytes = size;
            auto previous = services_->previousDataDirectoryWithDatabase();
            state.previousDataDirectory = co_await std::move(previous);
            if (!isCurrent(generation)) co_return;
        }
        setState(state);
        co_return;
    }

    // The header shows that the folder is in use, so it is recorded as the holder of the data if
    // it was not yet. A later start can then tell a lost folder from a first start.
    if (!folder.held) {
        auto noting = noteHeldFolder(folder.folder);
        co_await std::move(noting);
        if (!isCurrent(generation)) co_return;
    }

    auto plaintextProbe = services_->databaseIsPlaintext();
    const bool plaintext = co_await std::move(plaintextProbe);
    if (!isCurrent(generation)) co_return;
    // Set-up encrypts before it writes the header, so a finished set-up does not leave this pair.
    // The decision stops here, before any key is tried on the file.
    if (plaintext) {
        auto failed = setLoadError(QString::fromUtf8(kPlaintextDatabaseWithHeaderMessage));
        co_await std::move(failed);
        co_return;
    }

    auto cached = unlockWithCachedKey();
    const std::shared_ptr<MasterKey> key = co_await std::move(cached);
    if (!isCurrent(generation)) {
        // A successful call has already put the key in the session, so an overtaken decision must
        // take it out again. The comparison is by pointer: a different key placed there meanwhile,
        // such as by an unlock, stays.
        if (key && sessionMasterKey() == key) clearSessionMasterKey();
        co_return;
    }
    // No cached key is the ordinary case for a user who did not ask to be remembered, so only the
    // start notice is shown, with no word of a failure.
    if (!key) {
        auto next = needsUnlockState(startNotice);
        UnlockState state = co_await std::move(next);
        if (isCurrent(generation)) setState(state);
        co_return;
    }

    // Also true when there is no database file yet, so a header with a fitting cached key is
    // enough to go on to unlocked.
    auto opens = services_->sessionKeyOpensDatabase();
    const bool keyOpensDatabase = co_await std::move(opens);
    if (!isCurrent(generation)) {
        if (sessionMasterKey() == key) clearSessionMasterKey();
        co_return;
    }
    if (keyOpensDatabase) {
        // The migrations wait until the key is proven, since the credential store they work on
        // lies over the open database.
        auto legacy = services_->migrateLegacySettingsFile();
        co_await std::move(legacy);
        auto migrations = migrateSettings();
        co_await std::move(migrations);
        // Unlocked only with the key this decision found still in the session.
        if (isCurrent(generation) && sessionMasterKey() == key && sessionKeyIsLive()) markUnlocked(startNotice);
        co_return;
    }

    logWarn(QStringLiteral("encryption: cached key did not open DB, prompting unlock"));
    // Forgotten in the cache too, or the next start would try the same key and fail again.
    auto forget = deleteCachedMasterKey();
    co_await std::move(forget);
    clearSessionMasterKey();
    auto next = needsUnlockState(
        withStartNotice(services_->sqlCipherUnavailableMessage(QString::fromUtf8(kCachedKeyFailedNotice))));
    UnlockState state = co_await std::move(next);
    if (isCurrent(generation)) setState(state);
}

// True means the caller may go on, also when the lock is unavailable. On false the state already
// says that another copy runs, so callers only return.
QCoro::Task<bool> UnlockStateNotifier::noOtherCopyHoldsTheLock() {
    auto locking = services_->holdProgramLock();
    if (co_await std::move(locking) != ProgramLockState::heldElsewhere) co_return true;
    clearSessionMasterKey();
    UnlockState state;
    state.status = UnlockStatus::anotherCopyRunning;
    setState(state);
    co_return false;
}

// Drops the session key first, so that an error page does not leave one in use. The state is set
// once, after the path is looked up, and a failed lookup still gives the error its page.
QCoro::Task<> UnlockStateNotifier::setLoadError(QString message) {
    const auto self = shared_from_this();
    clearSessionMasterKey();
    UnlockState state;
    state.status = UnlockStatus::loadError;
    state.errorMessage = std::move(message);
    try {
        auto directory = dataDirectory();
        state.dataDirectory = co_await std::move(directory);
    } catch (...) {
        // The page then shows no path.
    }
    setState(state);
}

QCoro::Task<> UnlockStateNotifier::retry() {
    const auto self = shared_from_this();
    clearSessionMasterKey();
    // The default state is loading, which replaces the old page while the new decision runs.
    setState(UnlockState{});
    auto decision = decideWithTimeout();
    co_await std::move(decision);
}

// Reopening comes before the state change, so that whatever reacts to unlocked already reads with
// the new key.
void UnlockStateNotifier::markUnlocked(std::optional<QString> notice) {
    services_->reopenAfterUnlock();
    UnlockState state;
    state.status = UnlockStatus::unlocked;
    state.notice = std::move(notice);
    setState(state);
}

QCoro::Task<> UnlockStateNotifier::migrateSettings() {
    // Held in a local because the migration gets only a reference, which must stay valid across
    // the wait.
    const std::shared_ptr<CredentialStore> store = services_->credentialStore();
    auto migration = migrateSettingsSchema(*store);
    co_await std::move(migration);
}

// Checks the passphrase against the key header alone; the database is not touched and the state
// does not change. Only a verified key enters the session, and a failed attempt leaves an earlier
// session key where it was.
QCoro::Task<UnlockResult> UnlockStateNotifier::tryUnlock(QString passphrase, std::optional<QByteArray> keyFileBytes) {
    auto read = readKeyHeader();
    const std::optional<KeyHeader> header = co_await std::move(read);
    if (!header) co_return UnlockResult::notInitialized;
    auto derivation = deriveKeyWithHeader(std::move(passphrase), std::move(keyFileBytes), *header);
    auto key = std::make_shared<MasterKey>(co_await std::move(derivation));
    if (!verifyMasterKey(*key, *header)) {
        // The rejected key is wiped here instead of being left in memory until its owner lets go.
        key->wipe();
        co_return UnlockResult::wrongCredentials;
    }
    setSessionMasterKey(std::move(key));
    co_return UnlockResult::success;
}

// Failures come back in two ways. Wrong credentials or a missing header are only returned, so the
// present page stays; for dbError the new state is already set when the result arrives.
QCoro::Task<UnlockResult> UnlockStateNotifier::unlock(QString passphrase, std::optional<QByteArray> keyFileBytes,
                                                      bool remember) {
    const auto self = shared_from_this();
    auto alone = noOtherCopyHoldsTheLock();
    if (!co_await std::move(alone)) co_return UnlockResult::dbError;
    auto attempt = tryUnlock(std::move(passphrase), std::move(keyFileBytes));
    const UnlockResult result = co_await std::move(attempt);
    if (result != UnlockResult::success) co_return result;

    auto opens = services_->sessionKeyOpensDatabase();
    // The key fits the header but not the database. It must leave the session before the user is
    // asked again, or readers would go on using it.
    if (!co_await std::move(opens)) {
        clearSessionMasterKey();
        auto next = needsUnlockState(services_->sqlCipherUnavailableMessage(QString::fromUtf8(kAcceptedButNotOpenedNotice)));
        setState(co_await std::move(next));
        co_return UnlockResult::dbError;
    }
    auto legacy = services_->migrateLegacySettingsFile();
    co_await std::move(legacy);
    auto migrations = migrateSettings();
    co_await std::move(migrations);
    // Caching waits until the key has opened the database, so a key that fails there is not kept
    // for the next start.
    if (remember) {
        auto cache = rememberKey(sessionMasterKey());
        co_await std::move(cache);
    }
    markUnlocked();
    co_return UnlockResult::success;
}

QCoro::Task<> UnlockStateNotifier::setUp(QString passphrase, std::optional<QByteArray> keyFileBytes, bool remember) {
    const auto self = shared_from_this();
    auto alone = noOtherCopyHoldsTheLock();
    if (!co_await std::move(alone)) co_return;
    auto creation = createKeyHeader(std::move(passphrase), std::move(keyFileBytes));
    auto [key, header] = co_await std::move(creation);
    // Placed in the session before the work below, because the encryption of a legacy database
    // takes the session key.
    setSessionMasterKey(key);
    try {
        // A first start's folder may not exist yet; set-up is the user's word to make it.
        auto making = services_->makeDataFolder();
        co_await std::move(making);
        auto encryption = services_->encryptLegacyDatabase();
        co_await std::move(encryption);
        // Written last: a header beside a database that is still plaintext would send the next
        // start to the load error page.
        auto write = writeKeyHeader(header);
        co_await std::move(write);
    } catch (...) {
        // Takes back the key set above and passes the error on; the state is untouched, so the
        // set-up page stays.
        clearSessionMasterKey();
        throw;
    }
    // Recorded only now that the folder holds a key header; noted earlier, a failed set-up would
    // leave a record of data that was never made.
    auto locating = dataDirectory();
    auto noting = noteHeldFolder(co_await std::move(locating));
    co_await std::move(noting);
    auto migrations = migrateSettings();
    co_await std::move(migrations);
    if (remember) {
        auto cache = rememberKey(key);
        co_await std::move(cache);
    }
    UnlockState state;
    state.status = UnlockStatus::unlocked;
    setState(state);
}

// The database closes while the key is still there, and the cached key goes too, since otherwise
// the next start would unlock without asking.
QCoro::Task<> UnlockStateNotifier::lock() {
    const auto self = shared_from_this();
    services_->closeDatabase();
    auto forget = deleteCachedMasterKey();
    co_await std::move(forget);
    clearSessionMasterKey();
    auto next = needsUnlockState(std::nullopt);
    setState(co_await std::move(next));
}

QCoro::Task<> UnlockStateNotifier::resetAndStartOver() {
    const auto self = shared_from_this();
    // Outside the try block on purpose: if deletion fails, the error reaches the caller with the
    // folder's record, the session key and the state unchanged.
    auto removal = services_->deleteDatabaseFiles();
    co_await std::move(removal);
    // The folder holds no data now: a start before the set-up is a first start there, not a folder
    // whose data went missing.
    try {
        auto forgetting = setHeldDataDirectory(QString());
        co_await std::move(forgetting);
    } catch (...) {
        logWarn(QStringLiteral("[settings] the emptied data directory was not forgotten"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    clearSessionMasterKey();
    UnlockState state;
    state.status = UnlockStatus::needsSetup;
    setState(state);
}

// Unlike resetAndStartOver, a failure to clear the record is not just logged here: it leads to the
// load error page, and the decision does not run again.
QCoro::Task<> UnlockStateNotifier::startAfreshInMissingFolder() {
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        // Made first: a folder that cannot be made keeps its record, and its page.
        auto making = services_->makeDataFolder();
        co_await std::move(making);
        auto forgetting = setHeldDataDirectory(QString());
        co_await std::move(forgetting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto failed = setLoadError(errorText(failure));
        co_await std::move(failed);
        co_return;
    }
    auto again = retry();
    co_await std::move(again);
}

QCoro::Task<> UnlockStateNotifier::setDataDirectoryAndRetry(std::optional<QString> path) {
    const auto self = shared_from_this();
    // "  /data " becomes "/data"; a missing path and one of blanks only both become empty, which
    // selects the default location.
    const QString directory = path ? path->trimmed() : QString();
    try {
        // Must be read before the new directory is set, since afterwards the lookup would give the
        // new one.
        auto locating = dataDirectory();
        const QString before = co_await std::move(locating);
        auto remembering = rememberPreviousDataDirectory(before);
        co_await std::move(remembering);
    } catch (...) {
        // Only the way back is lost.
        logWarn(QStringLiteral("[settings] the previous data directory was not remembered"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    // Not caught: if the change fails, the database stays open and no new decision starts.
    auto set = dataDir_->set(directory);
    co_await std::move(set);
    // Closed after the change, because the next reader opens it again; closed earlier, a reader
    // during the wait could reopen the one in the old directory.
    services_->closeDatabase();
    auto again = retry();
    co_await std::move(again);
}

// The handle starts empty and holds only a weak reference, so users must lock it and expect null
// before the shell has filled it in or after the notifier is gone.
const Provider<UnlockStateHandle> unlockStateProvider(QStringLiteral("unlockStateProvider"), [](ProviderRef&) {
    return std::make_shared<UnlockStateHandle>();
});

}  // namespace tarnwell
