/*
 * Settles the start-up decision and plays the user's answers to it without any page. A test
 * arranges files, preferences, keychain entries and the fixture's services, lets decide() run to
 * its end and compares the notifier's state; then it calls unlock(), setUp(), lock() and the like
 * through runTask(). The list services->calls shows which steps ran and in what order. Calling
 * decide() again on the same directory stands for a restart, for which the session key must be
 * cleared by hand, since it belongs to the process. The last test swaps in the program's own
 * services.
 */
#include "app/security/unlock/unlock_state_notifier.h"

#include "app/core/errors.h"
#include "app/db/cipher_setup.h"
#include "app/db/database_providers.h"
#include "app/db/sqlite_connection.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "app/security/keychain_cache.h"
#include "app/security/unlock/local_unlock_services.h"
#include "app/settings/settings_store.h"
#include "tests/security/unlock/unlock_fixture.h"
#include "tests/support/run_task.h"
#include "bridge/channel_names.h"

#include <QSignalSpy>
#include <QTemporaryDir>

namespace tarnwell {
namespace {

using test::kPlainDatabaseBytes;
using test::runTask;

class UnlockDecisionTest : public test::UnlockFixture {
protected:
    // Leaves a key in the keychain as an earlier "remember" would: Base64 of its bytes under the
    // master key's name. An unlock that remembers is checked below for the same form.
    void cacheKey(const std::shared_ptr<MasterKey>& key) {
        keychain.insert(QString::fromLatin1(kKeychainMasterKeyName), QString::fromLatin1(key->bytes().toBase64()));
    }
};

enum class Database { none, plaintext, encrypted };
// rightKey belongs to the header on disk and wrongKey to some other header; with
// keychainUnavailable the keychain gives no answer, which is not the same as holding nothing.
enum class Cached { nothing, rightKey, wrongKey, keychainUnavailable };

TEST_F(UnlockDecisionTest, SettlesOneStatusForEveryFileAndKeychainSituation) {
    const QString cachedFailed =
        QStringLiteral("Your saved credentials could not open the database. Please re-enter your passphrase.");
    // The fields up to keyOpensDatabase set the scene, the rest is what must come out. In "cached
    // key, no database yet" keyOpensDatabase is false and the status is still unlocked: without a
    // database file there is nothing the key could fail to open.
    const struct Case {
        const char* label;
        bool header;
        bool headerUsesKeyFile;
        Database database;
        Cached cached;
        bool keyOpensDatabase;
        UnlockStatus status;
        bool usesKeyFile;
        std::optional<QString> notice;
        bool sessionLive;
    } cases[] = {
        {"empty directory", false, false, Database::none, Cached::nothing, true, UnlockStatus::needsSetup, false, {}, false},
        {"legacy plaintext database", false, false, Database::plaintext, Cached::nothing, true, UnlockStatus::needsSetup, false, {}, false},
        {"encrypted database without header", false, false, Database::encrypted, Cached::nothing, true, UnlockStatus::orphanedDatabase, false, {}, false},
        {"header, nothing cached", true, false, Database::encrypted, Cached::nothing, true, UnlockStatus::needsUnlock, false, {}, false},
        {"header with key file, nothing cached", true, true, Database::encrypted, Cached::nothing, true, UnlockStatus::needsUnlock, true, {}, false},
        {"keychain unavailable", true, false, Database::encrypted, Cached::keychainUnavailable, true, UnlockStatus::needsUnlock, false, {}, false},
        {"cached key of another header", true, false, Database::encrypted, Cached::wrongKey, true, UnlockStatus::needsUnlock, false, {}, false},
        {"cached key opens the database", true, false, Database::encrypted, Cached::rightKey, true, UnlockStatus::unlocked, false, {}, true},
        {"cached key, no database yet", true, false, Database::none, Cached::rightKey, false, UnlockStatus::unlocked, false, {}, true},
        {"cached key does not open the database", true, true, Database::encrypted, Cached::rightKey, false, UnlockStatus::needsUnlock, true, cachedFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The directory, keychain and call list of the case before must go, or its header or
        // cached key would decide this case too.
        QDir(dataDir()).removeRecursively();
        QDir().mkpath(dataDir());
        keychain.clear();
        services->calls.clear();
        keychainUnavailable = c.cached == Cached::keychainUnavailable;
        services->keyOpensDatabase = c.keyOpensDatabase;
        const std::optional<QByteArray> keyFile =
            c.headerUsesKeyFile ? std::optional<QByteArray>(QByteArray("key file")) : std::nullopt;
        if (c.header) {
            auto key = writeHeader(QStringLiteral("correct horse"), keyFile);
            if (c.cached == Cached::rightKey) cacheKey(key);
        }
        if (c.cached == Cached::wrongKey) {
            // Made together with a header that is thrown away, so the key is genuine but does not
            // verify against the header on disk. The decision then asks for the passphrase without
            // a notice.
            auto [other, unused] = runTask(createKeyHeader(QStringLiteral("other"), std::nullopt));
            cacheKey(other);
        }
        if (c.database == Database::plaintext) services->writeDatabase(kPlainDatabaseBytes);
        // These bytes do not start like a plain SQLite file, and that alone makes the database
        // count as encrypted; they need not be a real one.
        if (c.database == Database::encrypted) services->writeDatabase("0123456789abcdef-random");

        auto notifier = decide();
        const UnlockState& state = notifier->state();
        EXPECT_EQ(state.status, c.status) << name(state.status).toStdString();
        EXPECT_EQ(state.usesKeyFile, c.usesKeyFile);
        EXPECT_EQ(state.notice, c.notice);
        EXPECT_EQ(sessionKeyIsLive(), c.sessionLive);
        // The leftovers go only once the rollback has read what it needs.
        EXPECT_EQ(services->calls.mid(0, 2), (QStringList{QStringLiteral("recover"), QStringLiteral("removeLeftovers")}));
        // Checked both ways: an unlocked start reopens the database, and a start that ends in any
        // other status must leave it closed.
        EXPECT_EQ(services->calls.contains(QStringLiteral("reopenAfterUnlock")), c.status == UnlockStatus::unlocked);
        // A cached key that verifies but does not open the database is forgotten.
        if (c.notice) {
            EXPECT_TRUE(keychain.isEmpty());
        }
        // The key of an unlocked case would otherwise still be live when the next case checks that
        // none is.
        clearSessionMasterKey();
    }
}

// A header promises an encrypted database, so set-up and unlock would both be wrong here. The
// state carries the directory so that the page can name it.
TEST_F(UnlockDecisionTest, AHeaderBesideAPlaintextDatabaseIsALoadErrorWithTheDirectory) {
    writeHeader(QStringLiteral("correct horse"));
    services->writeDatabase(kPlainDatabaseBytes);
    auto notifier = decide();
    EXPECT_EQ(notifier->state().status, UnlockStatus::loadError);
    EXPECT_EQ(notifier->state().errorMessage, QString::fromUtf8(kPlaintextDatabaseWithHeaderMessage));
    EXPECT_EQ(notifier->state().dataDirectory, dataDir());
}

TEST_F(UnlockDecisionTest, AFailingDecisionIsALoadErrorWithItsText) {
    services->failRecovery = true;
    auto notifier = decide();
    EXPECT_EQ(notifier->state().status, UnlockStatus::loadError);
    // A fixed opening followed by the text of the error that the failing recovery raised.
    EXPECT_EQ(notifier->state().errorMessage, QStringLiteral("The database could not be opened: disk on fire"));
}

// A data directory that held the data and went away (renamed, deleted, a disk not mounted) was
// taken for a first start: set-up there would have begun an empty database in its place.
TEST_F(UnlockDecisionTest, AFolderThatHeldTheDataAndIsGoneIsNoFirstStart) {
    enum class Folder { gone, underAFile, onlyLogsAndLock, empty, withHeader };
    // "chosen" puts the folder into data_dir and "held" into data_dir_held. A chosen folder that
    // does not exist is missing even if it never held the data, while a default one is missing
    // only if it was held. A chosen folder that exists but is empty and was never held is a first
    // start.
    const struct Case {
        const char* label;
        bool chosen;
        bool held;
        Folder folder;
        UnlockStatus status;
    } cases[] = {
        {"a chosen folder that is gone", true, false, Folder::gone, UnlockStatus::missingDataFolder},
        {"a chosen folder below a file", true, false, Folder::underAFile, UnlockStatus::missingDataFolder},
        {"the default folder gone where the header was found", false, true, Folder::gone, UnlockStatus::missingDataFolder},
        {"the default folder holding only what start-up makes", false, true, Folder::onlyLogsAndLock, UnlockStatus::missingDataFolder},
        {"a chosen folder emptied where the header was found", true, true, Folder::onlyLogsAndLock, UnlockStatus::missingDataFolder},
        {"a default folder never made: a first start", false, false, Folder::gone, UnlockStatus::needsSetup},
        {"an empty default folder that never held the data", false, false, Folder::onlyLogsAndLock, UnlockStatus::needsSetup},
        {"an empty chosen folder that never held the data", true, false, Folder::empty, UnlockStatus::needsSetup},
        {"the held folder with its header", false, true, Folder::withHeader, UnlockStatus::needsUnlock},
    };
    QTemporaryDir chosenParent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        preferences.clear();
        services->calls.clear();
        QDir(dataDir()).removeRecursively();
        // The chosen folder lies in here, so the parent is emptied and made again for each case;
        // the blocker file of an earlier case goes with it.
        QDir(chosenParent.path()).removeRecursively();
        QDir().mkpath(chosenParent.path());
        QString folder = c.chosen ? chosenParent.filePath(QStringLiteral("maps")) : dataDir();
        if (c.folder == Folder::underAFile) {
            // A path that leads through a plain file can neither exist as a folder nor be created,
            // which is a different failure from a folder that is simply absent.
            QFile blocker(chosenParent.filePath(QStringLiteral("blocker")));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
            folder = blocker.fileName() + QStringLiteral("/maps");
        }
        if (c.chosen) preferences.insert(QStringLiteral("data_dir"), folder);
        if (c.held) preferences.insert(QStringLiteral("data_dir_held"), folder);
        if (c.folder == Folder::empty || c.folder == Folder::onlyLogsAndLock || c.folder == Folder::withHeader)
            QDir().mkpath(folder);
        // Start-up itself makes the logs folder and the lock file, so finding them says nothing
        // about the data. A folder holding just these two is judged like an empty one.
        if (c.folder == Folder::onlyLogsAndLock) {
            QDir(folder).mkdir(QStringLiteral("logs"));
            QFile lock(QDir(folder).filePath(QStringLiteral("tarnwell.lock")));
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        }
        // The header goes into the default data directory. That is the folder under test here,
        // because the one case with a header has no chosen folder.
        if (c.folder == Folder::withHeader) writeHeader(QStringLiteral("correct horse"));
        // Noted before the decision, so the check after it catches a folder that the decision
        // created as well as one it removed.
        const bool existed = QFileInfo(folder).isDir();

        auto notifier = decide();
        EXPECT_EQ(notifier->state().status, c.status) << name(notifier->state().status).toStdString();
        EXPECT_EQ(QFileInfo(folder).isDir(), existed) << "the decision makes no data directory";
        if (c.status != UnlockStatus::missingDataFolder) continue;
        // The state must name the folder that was looked for, whether chosen or default, so that
        // the user can tell which disk or path is meant.
        EXPECT_EQ(notifier->state().dataDirectory, folder);
        EXPECT_TRUE(services->calls.isEmpty()) << "nothing else is looked at: " << services->calls.join(u' ').toStdString();
    }
}

// A read-only data folder said nothing at start: every edit then failed with the engine's text.
TEST_F(UnlockDecisionTest, AReadOnlyDataFolderIsSaidOnceAtStartOnWhicheverPageComes) {
    const QString readOnly = QStringLiteral("The data folder can no longer be written to: ") + dataDir();
    const QString cachedFailed =
        QStringLiteral("Your saved credentials could not open the database. Please re-enter your passphrase.");
    // In the last case two notices meet: the one about the saved key comes first, then a blank
    // line, then the one about the folder. Neither may push the other out.
    const struct Case {
        const char* label;
        bool header;
        bool cached;
        bool keyOpens;
        UnlockStatus status;
        QString notice;
    } cases[] = {
        {"first start", false, false, true, UnlockStatus::needsSetup, readOnly},
        {"asked for the passphrase", true, false, true, UnlockStatus::needsUnlock, readOnly},
        {"opened by the remembered key", true, true, true, UnlockStatus::unlocked, readOnly},
        {"the remembered key fails", true, true, false, UnlockStatus::needsUnlock, cachedFailed + QStringLiteral("\n\n") + readOnly},
    };
    // Set once for all cases; whether the folder can be written to is independent of the page that
    // the other settings lead to.
    services->folderWritable = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(dataDir()).removeRecursively();
        QDir().mkpath(dataDir());
        keychain.clear();
        services->keyOpensDatabase = c.keyOpens;
        if (c.header) {
            auto key = writeHeader(QStringLiteral("correct horse"));
            if (c.cached) cacheKey(key);
            services->writeDatabase("encrypted");
        }
        auto notifier = decide();
        EXPECT_EQ(notifier->state().status, c.status) << name(notifier->state().status).toStdString();
        EXPECT_EQ(notifier->state().notice, c.notice);
        clearSessionMasterKey();
    }
    services->folderWritable = true;
    // The new header replaces that of the last case, whose failed key has been dropped from the
    // keychain. No other notice can appear, so an empty one speaks for the folder alone.
    writeHeader(QStringLiteral("correct horse"));
    EXPECT_EQ(decide()->state().notice, std::nullopt) << "a writable folder says nothing";
}

TEST_F(UnlockDecisionTest, ANewDatabaseWhereTheFolderCannotBeMadeKeepsItsPage) {
    QFile blocker(QDir(dataDir()).filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path runs through a plain file, so making the folder has to fail. It is recorded as
    // held, and so the decision calls it missing.
    const QString folder = blocker.fileName() + QStringLiteral("/tarnwell");
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [folder](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(folder));
                                         });
    preferences.insert(QStringLiteral("data_dir_held"), folder);
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::missingDataFolder);
    runTask(notifier->startAfreshInMissingFolder());
    EXPECT_EQ(notifier->state().status, UnlockStatus::loadError);
    runTask(notifier->retry());
    // The record of the held folder has to survive the failed attempt. Had it been dropped before
    // the folder was made, this retry would see a default folder that never held data and offer a
    // set-up.
    EXPECT_EQ(notifier->state().status, UnlockStatus::missingDataFolder) << "not taken for a first start since";
}

TEST_F(UnlockDecisionTest, TheFolderWhereTheHeaderIsFoundIsRemembered) {
    writeHeader(QStringLiteral("correct horse"));
    EXPECT_EQ(decide()->state().status, UnlockStatus::needsUnlock);
    // This record is what later tells a lost folder from a first start.
    EXPECT_EQ(preferences.value(QStringLiteral("data_dir_held")).toString(), dataDir());

    QTemporaryDir other;
    // The new choice exists and is empty, so it settles as a first start. The record keeps naming
    // the folder where a header was really found.
    preferences.insert(QStringLiteral("data_dir"), other.path());
    EXPECT_EQ(decide()->state().status, UnlockStatus::needsSetup);
    EXPECT_EQ(preferences.value(QStringLiteral("data_dir_held")).toString(), dataDir())
        << "a folder without a header changes nothing";
}

TEST_F(UnlockDecisionTest, AMissingFolderOffersTheWayBackAndANewDatabaseOnlyAtTheUsersWord) {
    QTemporaryDir parent;
    const QString folder = parent.filePath(QStringLiteral("maps"));
    preferences.insert(QStringLiteral("data_dir"), folder);
    preferences.insert(QStringLiteral("data_dir_held"), folder);
    services->previousWithDatabase = dataDir();
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::missingDataFolder);
    EXPECT_EQ(notifier->state().previousDataDirectory, dataDir());

    runTask(notifier->retry());
    EXPECT_EQ(notifier->state().status, UnlockStatus::missingDataFolder) << "trying again finds it still gone";
    // Trying again must only look. If it made the folder, the next decision would find an empty
    // one where the data had been.
    EXPECT_FALSE(QFileInfo::exists(folder));

    runTask(notifier->startAfreshInMissingFolder());
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsSetup);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // The user has given up the old data, so the record goes. If it stayed, quitting before the
    // set-up would make the next start call the new, empty folder lost.
    EXPECT_FALSE(preferences.contains(QStringLiteral("data_dir_held")));
}

// The limit shows the load error; the decision that answers afterwards must not unlock the
// program with the session key that the load error cleared.
TEST_F(UnlockDecisionTest, ADecisionOvertakenByItsTimeLimitAppliesNothing) {
    auto key = writeHeader(QStringLiteral("correct horse"));
    cacheKey(key);
    services->writeDatabase("encrypted bytes here");
    // Holds the probe that tries the key on the database, so the time limit can pass while the
    // decision is still in the middle of its work.
    services->gate.closed = true;

    auto notifier = makeNotifier();
    bool settled = false;
    // The coroutine takes what it needs as parameters and captures nothing: the lambda is a
    // temporary that is gone after this statement, while the coroutine goes on. The notifier is
    // copied into its frame, and the flag it refers to lives until the test ends.
    auto decision = [](std::shared_ptr<UnlockStateNotifier> n, bool& done) -> QCoro::Task<> {
        co_await n->decideWithTimeout();
        done = true;
    }(notifier, settled);
    // The decision waits in the database probe with the cached key in the session.
    WAIT_TRUE(sessionKeyIsLive());
    EXPECT_EQ(notifier->state().status, UnlockStatus::loading);

    // Ends the limit by hand, so no real time has to pass.
    timeLimit.expire();
    WAIT_TRUE(settled);
    EXPECT_EQ(notifier->state().status, UnlockStatus::loadError);
    EXPECT_EQ(notifier->state().errorMessage, QString::fromUtf8(kDecisionTimedOutMessage));

    // Created after the load error has been announced, so it counts just the signals that the late
    // decision might still send.
    QSignalSpy changes(notifier.get(), &UnlockStateNotifier::changed);
    services->gate.release();
    // Shows that the held probe has really answered. Without this wait the checks below could pass
    // simply because the old decision had not moved yet.
    WAIT_TRUE(services->calls.contains(QStringLiteral("opensProbe")));
    QCoreApplication::processEvents();
    EXPECT_EQ(notifier->state().status, UnlockStatus::loadError);
    EXPECT_FALSE(services->calls.contains(QStringLiteral("reopenAfterUnlock")));
    EXPECT_FALSE(sessionKeyIsLive());
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(UnlockDecisionTest, ADecisionWithinItsLimitIsNotReplacedWhenTheLimitPasses) {
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::needsSetup);
    // The limit still passes after the decision has settled, and must then find nothing left to
    // replace.
    timeLimit.expire();
    QCoreApplication::processEvents();
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsSetup);
}

TEST_F(UnlockDecisionTest, UnlockRefusesAWrongPassphraseAndOpensWithTheRightOne) {
    writeHeader(QStringLiteral("correct horse"));
    services->writeDatabase("encrypted");
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::needsUnlock);

    EXPECT_EQ(runTask(notifier->unlock(QStringLiteral("wrong horse"), std::nullopt, true)), UnlockResult::wrongCredentials);
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsUnlock);
    // The refused key must not stay in the session, where other code could take it for a verified
    // one.
    EXPECT_FALSE(sessionKeyIsLive());

    EXPECT_EQ(runTask(notifier->unlock(QStringLiteral("correct horse"), std::nullopt, true)), UnlockResult::success);
    EXPECT_EQ(notifier->state().status, UnlockStatus::unlocked);
    EXPECT_TRUE(sessionKeyIsLive());
    // The remembered entry is the very key of the session, so the next start can open without the
    // passphrase.
    EXPECT_EQ(keychain.value(QString::fromLatin1(kKeychainMasterKeyName)),
              QString::fromLatin1(sessionMasterKey()->bytes().toBase64()));
    EXPECT_TRUE(services->calls.contains(QStringLiteral("reopenAfterUnlock")));
}

TEST_F(UnlockDecisionTest, UnlockNeedsTheKeyFileTheHeaderNames) {
    writeHeader(QStringLiteral("pw"), QByteArray("the key file"));
    auto notifier = decide();
    ASSERT_TRUE(notifier->state().usesKeyFile);
    // The passphrase is right and the file is not, which gives the same result as a wrong
    // passphrase. The attempt that follows differs in the file alone and succeeds.
    EXPECT_EQ(runTask(notifier->unlock(QStringLiteral("pw"), QByteArray("another file"), false)), UnlockResult::wrongCredentials);
    EXPECT_EQ(runTask(notifier->unlock(QStringLiteral("pw"), QByteArray("the key file"), false)), UnlockResult::success);
    // Neither attempt asked to be remembered, so even the successful one leaves nothing in the
    // keychain.
    EXPECT_TRUE(keychain.isEmpty());
}

TEST_F(UnlockDecisionTest, AKeyThatDoesNotOpenTheDatabaseAsksAgainWithANotice) {
    writeHeader(QStringLiteral("correct horse"));
    services->writeDatabase("encrypted");
    auto notifier = decide();
    // Switched after the decision, so the passphrase still verifies against the header and the
    // failure comes from the database. That is why the result is dbError and not wrongCredentials,
    // and why a notice explains it.
    services->keyOpensDatabase = false;
    EXPECT_EQ(runTask(notifier->unlock(QStringLiteral("correct horse"), std::nullopt, false)), UnlockResult::dbError);
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsUnlock);
    EXPECT_EQ(notifier->state().notice, QStringLiteral("Passphrase accepted, but the database could not be opened. Your "
                                                       "data may be corrupted or encrypted with a different key."));
    EXPECT_FALSE(sessionKeyIsLive());
}

TEST_F(UnlockDecisionTest, UnlockWithoutAReadableHeaderIsNotInitialized) {
    writeHeader(QStringLiteral("correct horse"));
    auto notifier = decide();
    // The decision has already seen the header, so unlock() has to notice the loss for itself when
    // it reads the file.
    QFile::remove(services->headerPath());
    EXPECT_EQ(runTask(notifier->unlock(QStringLiteral("correct horse"), std::nullopt, false)), UnlockResult::notInitialized);
    // The state stays put, so the unlock page remains and can show the error and take another try.
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsUnlock);
}

TEST_F(UnlockDecisionTest, SetUpWritesTheHeaderAndTheSchemaVersionThenUnlocks) {
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::needsSetup);
    EXPECT_FALSE(QFile::exists(services->headerPath())) << "nothing is written before set-up";

    runTask(notifier->setUp(QStringLiteral("correct horse battery"), std::nullopt, false));
    EXPECT_EQ(notifier->state().status, UnlockStatus::unlocked);
    EXPECT_TRUE(sessionKeyIsLive());
    const auto header = readKeyHeaderAt(services->headerPath());
    ASSERT_TRUE(header.has_value());
    // The header read back from disk is checked against the live session key, which proves that
    // the two belong together and not just that a file was written.
    EXPECT_TRUE(verifyMasterKey(*sessionMasterKey(), *header));
    EXPECT_EQ(runTask(readSettings()).value("settings_schema_version", 0), 1);
    // Nothing was open before, so nothing is reopened.
    EXPECT_FALSE(services->calls.contains(QStringLiteral("reopenAfterUnlock")));

    // After a restart the same directory asks for the passphrase.
    clearSessionMasterKey();
    // No key was remembered at set-up, so the header alone decides.
    EXPECT_EQ(decide()->state().status, UnlockStatus::needsUnlock);
}

TEST_F(UnlockDecisionTest, SetUpOverALegacyDatabaseWritesTheHeaderOnlyAfterEncrypting) {
    services->writeDatabase(kPlainDatabaseBytes);
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::needsSetup);
    runTask(notifier->setUp(QStringLiteral("correct horse battery"), std::nullopt, true));
    // The order guards the next start. With the header written first, a stop during the encryption
    // would leave a header beside a plain database, which settles as a load error instead of
    // another set-up.
    EXPECT_EQ(services->headerExistedAtEncryption, false);
    EXPECT_TRUE(services->databaseBytes().startsWith("encrypted under "));
    EXPECT_TRUE(QFile::exists(services->headerPath()));
    EXPECT_TRUE(keychain.contains(QString::fromLatin1(kKeychainMasterKeyName)));
}

TEST_F(UnlockDecisionTest, AFailedEncryptionLeavesNoHeaderAndNoKey) {
    services->writeDatabase(kPlainDatabaseBytes);
    services->failEncryption = true;
    auto notifier = decide();
    // The error reaches the caller, so the page can show it, and the state goes back to what it
    // was before the attempt.
    EXPECT_THROW(runTask(notifier->setUp(QStringLiteral("correct horse battery"), std::nullopt, false)), Error);
    EXPECT_FALSE(QFile::exists(services->headerPath()));
    EXPECT_FALSE(sessionKeyIsLive());
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsSetup);
    // So the next start offers set-up again instead of the plaintext-with-header error.
    EXPECT_EQ(decide()->state().status, UnlockStatus::needsSetup);
}

TEST_F(UnlockDecisionTest, LockForgetsTheRememberedKey) {
    auto key = writeHeader(QStringLiteral("correct horse"), QByteArray("kf"));
    // With a matching key in the keychain and no database file the decision goes straight to
    // unlocked, which gives lock() something to undo.
    cacheKey(key);
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::unlocked);
    runTask(notifier->lock());
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsUnlock);
    // Still known after the lock, so the unlock page can ask for the key file without a new
    // decision.
    EXPECT_TRUE(notifier->state().usesKeyFile);
    EXPECT_FALSE(sessionKeyIsLive());
    // A key left in the keychain would open the program again at the next start, and the lock
    // would have lasted only as long as the process.
    EXPECT_TRUE(keychain.isEmpty());
    EXPECT_TRUE(services->calls.contains(QStringLiteral("closeDatabase")));
}

// The folder is the one an earlier start found the key header in; the program is quit before the
// set-up: the next start asks for the set-up too, instead of calling the emptied folder lost.
TEST_F(UnlockDecisionTest, ResetDeletesTheDatabaseAndAsksForSetUpAlsoAtTheNextStart) {
    services->writeDatabase("encrypted");
    preferences.insert(QStringLiteral("data_dir_held"), dataDir());
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::orphanedDatabase);
    runTask(notifier->resetAndStartOver());
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsSetup);
    EXPECT_FALSE(QFile::exists(services->databasePath()));
    // A folder recorded as held but found without its data settles as missingDataFolder, as the
    // folder cases above show. A set-up can come out here only if the reset has also dealt with
    // that record.
    EXPECT_EQ(decide()->state().status, UnlockStatus::needsSetup);
}

// A start on a full disk could not make the lock file, went on without a word, and its set-up (or
// unlock) reached the data after space was freed, while a second copy had taken the lock meanwhile.
TEST_F(UnlockDecisionTest, AStartWithoutTheProgramLockSaysSoAndOpensNothingOnceAnotherCopyTookIt) {
    const QString notice = programLockUnavailableNotice(dataDir());
    EXPECT_TRUE(notice.contains(QLatin1String("cannot tell whether another copy of it is running")))
        << notice.toStdString();
    const QString passphrase = QStringLiteral("Granite-Harbor-42-lantern!");
    struct Step {
        const char* label;
        bool header;
        UnlockStatus asked;
    };
    // The set-up step comes first because it needs a directory without a header; the unlock step
    // then writes one.
    for (const Step& step :
         {Step{"set-up", false, UnlockStatus::needsSetup}, Step{"unlock", true, UnlockStatus::needsUnlock}}) {
        SCOPED_TRACE(step.label);
        if (step.header) writeHeader(passphrase);
        // Set again for each step, since the one before ended with the lock held by another copy.
        services->programLock = ProgramLockState::unavailable;
        auto notifier = decide();
        ASSERT_EQ(notifier->state().status, step.asked);
        EXPECT_EQ(notifier->state().notice, notice);

        // The other copy turns up between the decision and the user's answer. The state of the
        // lock must therefore be asked for again when the set-up or unlock begins, not taken from
        // the start.
        services->programLock = ProgramLockState::heldElsewhere;
        if (step.header)
            EXPECT_NE(runTask(notifier->unlock(passphrase, std::nullopt, false)), UnlockResult::success);
        else
            runTask(notifier->setUp(passphrase, std::nullopt, false));
        EXPECT_EQ(notifier->state().status, UnlockStatus::anotherCopyRunning);
        EXPECT_FALSE(sessionKeyIsLive());
        // Equal to step.header in both directions: the refused set-up has made no header, and the
        // refused unlock has left the existing one in place.
        EXPECT_EQ(QFile::exists(services->headerPath()), step.header) << "no key header made beside the other copy";
    }
    // Still out of reach, and no other copy known: the set-up goes on, as the notice said.
    QFile::remove(services->headerPath());
    // The header of the unlock step was just removed, so this decision asks for a set-up again,
    // now with no other copy in sight.
    services->programLock = ProgramLockState::unavailable;
    auto notifier = decide();
    runTask(notifier->setUp(passphrase, std::nullopt, false));
    EXPECT_EQ(notifier->state().status, UnlockStatus::unlocked);
}

TEST_F(UnlockDecisionTest, AnotherDataDirectoryIsStoredTrimmedAndDecidedAgain) {
    auto notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::needsSetup);
    QTemporaryDir other;
    writeHeader(QStringLiteral("pw"));  // in the default directory
    // Moves the header out of the default folder into the other one, so the two folders lead to
    // different statuses and show which of them was decided on.
    QFile::rename(services->headerPath(), QDir(other.path()).filePath(QStringLiteral("crypto_header.json")));

    runTask(notifier->setDataDirectoryAndRetry(QStringLiteral("  ") + other.path() + QStringLiteral(" ")));
    EXPECT_EQ(preferences.value(QStringLiteral("data_dir")).toString(), other.path());
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsUnlock);

    // Blanks trim down to nothing, which removes the choice and returns to the default folder. Its
    // header has been moved away, so a set-up is asked for.
    runTask(notifier->setDataDirectoryAndRetry(QStringLiteral("   ")));
    EXPECT_FALSE(preferences.contains(QStringLiteral("data_dir")));
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsSetup);
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// A move that once switched to the headerless half copy of an earlier, killed move: every start
// found "credentials missing" there while the data sat whole in the folder it came from.
TEST_F(UnlockDecisionTest, AHeaderlessDatabaseOffersTheWholeOneOfTheFolderBefore) {
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kSqlCipher),
                                         [](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(
                                                 QVariantMap{{QStringLiteral("cipherVersion"), QStringLiteral("4.5.5")}}));
                                         });
    const std::shared_ptr<MasterKey> key = writeHeader(QStringLiteral("correct horse"));
    {
        // A real encrypted database is needed because the program's own services look at it below.
        // The key is set before the first statement, and the block closes the connection again.
        SqliteConnection database(services->databasePath());
        keyDatabaseConnection(database, key);
        database.execute(QStringLiteral("CREATE TABLE maps (id TEXT PRIMARY KEY)"));
    }
    QTemporaryDir halfCopy;
    {
        QFile copy(QDir(halfCopy.path()).filePath(QStringLiteral("tarnwell.db")));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        // 4096 bytes that are no plain SQLite file, with no header beside them, pass for an
        // encrypted database whose credentials are missing.
        copy.write(QByteArray(4096, 'c'));
    }
    preferences.insert(QStringLiteral("data_dir"), halfCopy.path());
    ProviderScope scope;
    activeServices = makeLocalUnlockServices(scope);

    // Nothing to go back to until the folder before is known, and only while it holds its header.
    auto notifier = decide();
    EXPECT_EQ(notifier->state().status, UnlockStatus::orphanedDatabase);
    EXPECT_EQ(notifier->state().previousDataDirectory, std::nullopt);
    preferences.insert(QStringLiteral("data_dir_previous"), dataDir());
    // The former folder now has its database but no header, so it could not be opened either and
    // must not be offered. Renaming the file keeps it for the step that puts it back.
    QFile::rename(QDir(dataDir()).filePath(QStringLiteral("crypto_header.json")), QDir(dataDir()).filePath(QStringLiteral("header.away")));
    EXPECT_EQ(decide()->state().previousDataDirectory, std::nullopt);
    QFile::rename(QDir(dataDir()).filePath(QStringLiteral("header.away")), QDir(dataDir()).filePath(QStringLiteral("crypto_header.json")));

    notifier = decide();
    ASSERT_EQ(notifier->state().status, UnlockStatus::orphanedDatabase);
    EXPECT_EQ(notifier->state().previousDataDirectory, dataDir());
    // Goes back to the folder that was offered. Its header and database are both in place, so a
    // plain unlock with the old passphrase is enough.
    runTask(notifier->setDataDirectoryAndRetry(dataDir()));
    EXPECT_EQ(notifier->state().status, UnlockStatus::needsUnlock);
    EXPECT_EQ(runTask(notifier->unlock(QStringLiteral("correct horse"), std::nullopt, false)), UnlockResult::success);
    scope.invalidate(mapDatabaseProvider);
}

}  // namespace
}  // namespace tarnwell
