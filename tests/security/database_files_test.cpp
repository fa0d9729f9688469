/*
 * These tests drive the file side of database encryption: telling plaintext from encrypted files,
 * encrypting a legacy database and its settings, changing the passphrase, and rolling back a
 * change that failed or was cut short. They run against real files in a temporary directory, which
 * functions called without a directory receive through a faked channel. The session master key is
 * state outside the fixtures, so tests set it before the operation under test and teardown clears
 * it. Failure tests record file bytes first, provoke an error through injected file faults,
 * damaged files or a file size limit, then compare the bytes. A second fixture adds a key header,
 * an encrypted database and encrypted settings that belong together.
 */
#include "app/security/database_files.h"

#include "app/core/clock.h"
#include "app/db/cipher_setup.h"
#include "app/db/dangling_data_sweep.h"
#include "app/db/schema_creation.h"
#include "app/db/database_providers.h"
#include "app/db/db_errors.h"
#include "app/db/sqlite_connection.h"
#include "app/logging/logger.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "app/security/passphrase_change.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/settings_store.h"
#include "bridge/channel_names.h"
#include "tests/db/legacy_schema_fixture.h"
#include "tests/security/faulty_files.h"
#include "tests/support/fake_channels.h"
#include "tests/support/file_mode.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

namespace tarnwell {
namespace {

using bridge::MethodResult;

// Two calls with the same letter give equal bytes in separate objects, so wiping one key leaves
// the other usable for opening the same file.
std::shared_ptr<MasterKey> keyOf(char fill) { return std::make_shared<MasterKey>(QByteArray(32, fill)); }

// A data directory whose name holds a single quote, served through the channels, with a keychain
// that records its calls.
class DatabaseFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The quote would end an SQL string literal early, so a statement that embeds this path
        // without escaping it fails here.
        directory = QDir(temp.path()).filePath(QStringLiteral("it's data"));
        ASSERT_TRUE(QDir().mkpath(directory));
        // Operations called without a directory, such as encryptLegacyDatabase(), end up in the
        // temporary directory through this reply, while those ending in "In" are handed it
        // directly.
        channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                             [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 reply(MethodResult::success(directory));
                                             });
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(MethodResult::success()); });
        // Each call is noted by method name and answered with success, so a test can check that a
        // keychain operation was requested without touching a real keychain.
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kKeychain),
            [this](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                keychainCalls << method;
                reply(MethodResult::success());
            });
    }
    // The session key lives outside the fixture object; left set, it would carry over into the
    // next test and change what that test's probes report.
    void TearDown() override { clearSessionMasterKey(); }

    QString path(const char* name) const { return QDir(directory).filePath(QString::fromLatin1(name)); }
    // A missing file and an empty one both come back as empty bytes, so tests that care about
    // existence check files() or QFile::exists as well.
    QByteArray bytesOf(const char* name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Sorting by name lets tests compare against a fixed list; expected lists must therefore be
    // written in the same order.
    QStringList files() const { return QDir(directory).entryList(QDir::Files, QDir::Name); }

    // A database with one map row, encrypted under the key, or plaintext without one.
    void createDatabase(const std::shared_ptr<MasterKey>& key, const QString& title = QStringLiteral("First map")) {
        SqliteConnection connection(path("tarnwell.db"));
        // SQLCipher needs the key before the first statement touches the file, so keying comes
        // ahead of the CREATE TABLE that writes the first page.
        if (key) keyDatabaseConnection(connection, key);
        connection.execute(QStringLiteral("CREATE TABLE maps (id TEXT PRIMARY KEY, title TEXT, last_opened INTEGER)"));
        connection.execute(QStringLiteral("INSERT INTO maps VALUES ('m1', ?, 1)"), {title});
    }
    // The map titles read with the key; throws when the key does not open the file.
    QStringList titles(const std::shared_ptr<MasterKey>& key, const char* name = "tarnwell.db") const {
        SqliteConnection connection(path(name));
        if (key) keyDatabaseConnection(connection, key);
        QStringList result;
        for (const SqlRow& row : connection.query(QStringLiteral("SELECT title FROM maps")))
            result << describe(row.value(QStringLiteral("title")));
        return result;
    }

    // Declared first and so destroyed last among these members; the directory and its files are
    // removed after the channel handlers are gone.
    QTemporaryDir temp;
    QString directory;
    test::ScopedChannels channels;
    QStringList keychainCalls;
};

TEST_F(DatabaseFilesTest, PlaintextProbe) {
    // The length is passed because the header ends in a NUL: "SQLite format 3" is 15 characters
    // and the NUL makes 16. Without the length the constructor would stop at 15 bytes, and the
    // "shorter than the header" case would be the same as the full header.
    const QByteArray header("SQLite format 3\0", 16);
    struct Case {
        const char* name;
        // No value means that no file is created; an empty array means a file of zero length. The
        // two cases give different answers below.
        std::optional<QByteArray> bytes;
        bool plaintext;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"empty", QByteArray(), false},
        {"shorter than the header", header.left(15), false},
        {"plaintext", header + QByteArray(100, 'x'), true},
        {"header only", header, true},
        {"random bytes", QByteArray(4096, '\x7f'), false},
    };
    for (const Case& c : cases) {
        // Each case starts without the file of the one before, which the "missing" case and the
        // existence check rely on.
        QFile::remove(path("tarnwell.db"));
        if (c.bytes) {
            QFile file(path("tarnwell.db"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.bytes);
        }
        EXPECT_EQ(isPlaintextDatabase(path("tarnwell.db")), c.plaintext) << c.name;
        EXPECT_EQ(databaseIsPlaintextIn(directory), c.plaintext) << c.name;
        // Whatever exists and is not plaintext counts as encrypted, even a file of zero bytes: for
        // "empty", has_value() is true and plaintext is false, so the expected answer is true. For
        // "missing" it is false.
        EXPECT_EQ(encryptedDatabaseExistsIn(directory), c.bytes.has_value() && !c.plaintext) << c.name;
    }
}

TEST_F(DatabaseFilesTest, SessionKeyProbeOnAWorkerReadsItsOwnCopyOfTheKey) {
    createDatabase(keyOf('a'));
    setSessionMasterKey(keyOf('a'));
    // The key has to be captured before this call returns: the slot is already empty when the task
    // is awaited, and a probe without a session key answers false for an encrypted database.
    auto probe = sessionKeyOpensDatabase();
    // Locking while the probe runs wipes the slot's key, not the one the worker reads.
    clearSessionMasterKey();
    EXPECT_TRUE(test::runTask(std::move(probe)));
}

TEST_F(DatabaseFilesTest, SessionKeyProbe) {
    // A missing database is reported as openable, so a first start without any file is not
    // mistaken for a wrong key.
    EXPECT_TRUE(sessionKeyOpensDatabaseIn(directory)) << "nothing to open";
    createDatabase(keyOf('a'));
    EXPECT_FALSE(sessionKeyOpensDatabaseIn(directory)) << "no session key";
    setSessionMasterKey(keyOf('a'));
    EXPECT_TRUE(sessionKeyOpensDatabaseIn(directory));
    // Counts matching lines in the recent log. Comparing against an earlier count keeps lines
    // logged before that point out of the result.
    const auto logged = [] {
        return recentLogLines().filter(QStringLiteral("encryption: the active key cannot open the database")).size();
    };
    const auto before = logged();
    setSessionMasterKey(keyOf('b'));
    EXPECT_FALSE(sessionKeyOpensDatabaseIn(directory)) << "wrong key";
    // Wipes the key object that the slot still holds. This differs from having no session key: the
    // slot is occupied, but its key can no longer open anything.
    sessionMasterKey()->wipe();
    EXPECT_FALSE(sessionKeyOpensDatabaseIn(directory)) << "wiped key";
    QFile::remove(path("tarnwell.db"));
    {
        QFile file(path("tarnwell.db"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x13'));
    }
    setSessionMasterKey(keyOf('a'));
    EXPECT_FALSE(sessionKeyOpensDatabaseIn(directory)) << "not a database";
    // A failed probe must leave the file byte for byte as it was, even when the content is not a
    // database.
    EXPECT_EQ(bytesOf("tarnwell.db"), QByteArray(4096, '\x13'));
    // Three failed probes since the baseline, each logged once: wrong key, wiped key and a file
    // that is not a database. The probe without a session key ran before the baseline and is not
    // counted.
    EXPECT_EQ(logged(), before + 3);

    QFile::remove(path("tarnwell.db"));
    createDatabase(nullptr);
    // The session key from the previous step is still set, so this also shows that a key in the
    // slot does not stop a plaintext database from being accepted.
    EXPECT_TRUE(sessionKeyOpensDatabaseIn(directory)) << "plaintext needs no key";
    EXPECT_TRUE(sqlCipherAvailable());
    // With the cipher present the message passes through unchanged.
    EXPECT_EQ(sqlCipherUnavailableMessage(QStringLiteral("as given")), QStringLiteral("as given"));
}

TEST_F(DatabaseFilesTest, LegacyPlaintextDatabaseAndSettingsAreEncrypted) {
    createDatabase(nullptr, QStringLiteral("Legacy map"));
    {
        QFile legacy(path("settings.json"));
        ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
        legacy.write(R"({"theme_mode": "plain-theme-value"})");
    }
    // Without a session key there is nothing to encrypt under, so the call must throw before it
    // alters the database, which the next check finds still in plaintext.
    EXPECT_THROW(test::runTask(encryptLegacyDatabase()), StateError);
    EXPECT_TRUE(isPlaintextDatabase(path("tarnwell.db")));

    const auto key = keyOf('s');
    setSessionMasterKey(key);
    const auto backup = test::runTask(encryptLegacyDatabase());
    // The result is the path of the plaintext backup, and it is empty when there was nothing to
    // encrypt, as the second run below shows.
    EXPECT_EQ(backup, path("tarnwell.db.plain.bak"));
    EXPECT_TRUE(isPlaintextDatabase(path("tarnwell.db.plain.bak")));
    EXPECT_TRUE(encryptedDatabaseExistsIn(directory));
    EXPECT_EQ(titles(key), QStringList{QStringLiteral("Legacy map")});
    EXPECT_EQ(titles(nullptr, "tarnwell.db.plain.bak"), QStringList{QStringLiteral("Legacy map")});
    // Searching the raw bytes shows that the content is really encrypted on disk; reading the
    // title back through the key could not tell that apart from a plaintext file.
    EXPECT_FALSE(bytesOf("tarnwell.db").contains("Legacy map"));
    EXPECT_FALSE(bytesOf("settings.enc").contains("plain-theme-value"));
    // Octal 0600: the owner may read and write, group and others have no access.
    for (const char* name : {"tarnwell.db", "settings.enc"}) EXPECT_EQ(test::fileMode(path(name)), 0600u) << name;
    EXPECT_EQ(readSettingsFileIn(directory)["theme_mode"], "plain-theme-value");
    // settings.json is absent from the list: the same call that encrypts the database also moves
    // the legacy settings into settings.enc and removes the readable original.
    EXPECT_EQ(files(), (QStringList{QStringLiteral("settings.enc"), QStringLiteral("tarnwell.db"),
                                    QStringLiteral("tarnwell.db.plain.bak")}));

    EXPECT_EQ(test::runTask(encryptLegacyDatabase()), std::nullopt) << "a second run finds nothing to do";
    EXPECT_TRUE(test::runTask(plainBackupExists()));
    test::runTask(deletePlainBackup());
    EXPECT_FALSE(test::runTask(plainBackupExists()));
}

TEST_F(DatabaseFilesTest, UnreadableLegacySettingsAreLoggedAndLeftInPlace) {
    {
        QFile legacy(path("settings.json"));
        ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
        // A JSON object cut off after its first key, so parsing fails.
        legacy.write("{\"theme_mode\": ");
    }
    setSessionMasterKey(keyOf('s'));
    const auto logged = [] {
        return recentLogLines().filter(QStringLiteral("[settings] could not encrypt legacy settings.json")).size();
    };
    const auto before = logged();
    EXPECT_NO_THROW(test::runTask(migrateLegacySettingsFile()));
    EXPECT_EQ(logged(), before + 1);
    // The unparsable file stays and no settings.enc appears beside it, so its content is still
    // there to be repaired by hand.
    EXPECT_EQ(files(), QStringList{QStringLiteral("settings.json")});
}

TEST_F(DatabaseFilesTest, ResetDeletesDataFilesOnly) {
    for (const char* name : {"tarnwell.db", "tarnwell.db-wal", "tarnwell.db-shm", "settings.enc", "settings.json",
                             "crypto_header.json", "tarnwell.db.rot.bak", "tarnwell.db.plain.bak"}) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    test::runTask(deleteDatabaseFiles());
    // Of the eight files created, five go: the database with its -wal and -shm companions and both
    // settings files. The key header and the two backups must survive a reset.
    EXPECT_EQ(files(), (QStringList{QStringLiteral("crypto_header.json"), QStringLiteral("tarnwell.db.plain.bak"),
                                    QStringLiteral("tarnwell.db.rot.bak")}));
}

// A file of the current schema with rows in every table, the dangling ones that the one-time sweep
// of an upgrade would delete included, at the given version; plaintext without a key.
void writeCurrentSchemaFile(const QString& path, const std::shared_ptr<MasterKey>& key, int version) {
    auto connection = key ? test::openKeyed(path, key) : std::make_unique<SqliteConnection>(path);
    createSchema(*connection);
    test::insertLegacyRows(*connection, 12);
    // Two runs with their own events: 'run' is an ordinary one, while 'run-gone' names the sheet
    // 'sheet-gone' and stands for a dangling reference. The runs are inserted before the node and
    // event rows that carry their ids.
    for (const char* sql : {
             "INSERT INTO analysis_runs (id, map_id, sheet_id, root_path, perspective, model_id, max_level, state, "
             "started_at_ms, updated_at_ms) VALUES ('run', 'm1', 's1', '/src', 'p', 'x', 2, 'done', 1, 2)",
             "INSERT INTO analysis_runs (id, map_id, sheet_id, root_path, perspective, model_id, max_level, state, "
             "started_at_ms, updated_at_ms) VALUES ('run-gone', 'm1', 'sheet-gone', '/', 'p', 'x', 1, 'done', 0, 0)",
             "INSERT INTO analysis_run_nodes (run_id, node_key, position, kind, title, level, status) VALUES "
             "('run', 'k', 0, 'file', 't', 1, 'done')",
             "INSERT INTO analysis_run_events (run_id, kind, payload_json, at_ms) VALUES ('run', 'k', '{}', 3)",
             "INSERT INTO analysis_run_events (run_id, kind, payload_json, at_ms) VALUES ('run-gone', 'k', '{}', 4)",
         })
        connection->execute(QString::fromLatin1(sql));
    connection->execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

// The version field, the schema and every row of every table in rowid order, each value quoted
// with its storage class.
QString dumpDatabase(const QString& path, const std::shared_ptr<MasterKey>& key) {
    SqliteConnection connection(path);
    if (key) keyDatabaseConnection(connection, key);
    QString dump = QStringLiteral("user_version ") +
                   describe(connection.query(QStringLiteral("PRAGMA user_version")).first().first()) + u'\n';
    // Ordering by type and name makes the dump independent of the order in which objects were
    // created, which can differ between a database and its export.
    const auto objects =
        connection.query(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"));
    for (const SqlRow& object : objects) {
        const QString name = describe(object.value(QStringLiteral("name")));
        dump += describe(object.value(QStringLiteral("type"))) + u' ' + name + u' ' +
                describe(object.value(QStringLiteral("sql"))) + u'\n';
        // Indexes and other objects contribute their definition alone; the row dump that follows
        // applies to tables.
        if (describe(object.value(QStringLiteral("type"))) != QLatin1String("table")) continue;
        // One SQL expression per column, later joined into a single string per row. A row with id
        // 'm1' and a NULL title gives text:'m1' | null:NULL. quote() turns NULL into the word
        // NULL; concatenating a bare NULL would make the whole row NULL and hide its other values.
        QStringList quotedColumns;
        for (const SqlRow& column : connection.query(QStringLiteral("PRAGMA table_info(\"%1\")").arg(name)))
            quotedColumns << QStringLiteral("typeof(\"%1\") || ':' || quote(\"%1\")")
                                 .arg(describe(column.value(QStringLiteral("name"))));
        // Both placeholders are filled in one arg() call, so a percent sign inside a column
        // expression is not taken for the second placeholder. ORDER BY rowid requires tables that
        // have a rowid.
        const QString select = QStringLiteral("SELECT %1 AS row FROM \"%2\" ORDER BY rowid")
                                   .arg(quotedColumns.join(QStringLiteral(" || ' | ' || ")), name);
        for (const SqlRow& row : connection.query(select)) dump += QStringLiteral("  ") + describe(row.value(QStringLiteral("row"))) + u'\n';
    }
    return dump;
}

// The export behind a passphrase change and behind set-up over a legacy database once left the
// copy at version 0: the next open then ran every upgrade step and the one-time sweep again.
TEST_F(DatabaseFilesTest, PassphraseChangeKeepsTheSchemaVersionAndEveryRow) {
    // The second pass uses a version one above the current schema: a file from a newer schema must
    // keep its number too, not be set back to the current one.
    for (const int version : {kSchemaVersion, kSchemaVersion + 1}) {
        // Clears what the previous pass left, since its header and database belong to another key.
        for (const QString& name : files()) QFile::remove(QDir(directory).filePath(name));
        auto [key, header] = test::runTask(createKeyHeader(QStringLiteral("old passphrase"), std::nullopt));
        writeKeyHeaderAt(path("crypto_header.json"), header);
        setSessionMasterKey(key);
        writeCurrentSchemaFile(path("tarnwell.db"), key, version);
        const QString before = dumpDatabase(path("tarnwell.db"), key);
        {
            // The fixture holds rows that an upgrade's sweep removes.
            QFile::copy(path("tarnwell.db"), path("swept.db"));
            auto swept = test::openKeyed(path("swept.db"), key);
            runDanglingDataSweep(*swept, SystemClock{});
        }
        // Guards the test itself: if the sweep changed nothing in this fixture, the final
        // comparison would hold even when a sweep had wrongly run.
        ASSERT_NE(dumpDatabase(path("swept.db"), key), before);
        QFile::remove(path("swept.db"));

        ProviderScope scope;
        // Reopens the database through the application's provider, which runs the open-time migration.
        test::runTask(changePassphrase(scope, QStringLiteral("new passphrase"), std::nullopt));
        // Drops the application's database before the file is read again, so the dump uses its own
        // connection. The session key is the new one by now, hence sessionMasterKey() rather than
        // key below.
        scope.invalidate(mapDatabaseProvider);
        EXPECT_EQ(dumpDatabase(path("tarnwell.db"), sessionMasterKey()), before) << "version " << version;
    }
}

TEST_F(DatabaseFilesTest, EncryptingALegacyDatabaseKeepsTheSchemaVersionAndEveryRow) {
    writeCurrentSchemaFile(path("tarnwell.db"), nullptr, kSchemaVersion);
    const QString before = dumpDatabase(path("tarnwell.db"), nullptr);
    const auto key = keyOf('s');
    setSessionMasterKey(key);
    test::runTask(encryptLegacyDatabase());
    ProviderScope scope;
    // The selected ids do not matter; the query makes the provider open the encrypted file, so a
    // lost version number would set off the upgrade steps and show up in the dump.
    test::runTask(scope.read(mapDatabaseProvider)->selectRows(QStringLiteral("SELECT id FROM maps")));
    scope.invalidate(mapDatabaseProvider);
    EXPECT_EQ(dumpDatabase(path("tarnwell.db"), key), before);
}

// The passphrase change over a real encrypted database, header and settings file.
class PassphraseChangeTest : public DatabaseFilesTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it creates the directory and the channels that the
        // steps below use.
        DatabaseFilesTest::SetUp();
        auto [key, header] = test::runTask(createKeyHeader(QStringLiteral("old passphrase"), std::nullopt));
        oldKey = key;
        writeKeyHeaderAt(path("crypto_header.json"), header);
        createDatabase(oldKey);
        // Must precede the settings write, which takes no key argument and encrypts under the
        // session key.
        setSessionMasterKey(oldKey);
        writeSettingsFileIn(directory, settings);
        // Taken once all three files are written, so the snapshot is one matching set under the
        // old key.
        original = {bytesOf("tarnwell.db"), bytesOf("crypto_header.json"), bytesOf("settings.enc")};
    }

    // Stands in for the application's handling of its open database: closing is merely counted,
    // and the proof after reopening is a real read.
    DatabaseControl control() {
        DatabaseControl database;
        database.close = [this] { ++closes; };
        // Reading the titles throws when the session key does not open the database, which is how
        // a failed proof reaches the caller. The captured pointer lives in the function object,
        // not in the coroutine frame, so that object has to outlive the task.
        database.reopenAndProve = [this]() -> QCoro::Task<> {
            titles(sessionMasterKey());
            co_return;
        };
        return database;
    }

    // Header, database and settings all open with the session key, and hold the original data.
    void expectConsistentWithSessionKey(const std::string& context) {
        const auto key = sessionMasterKey();
        // A failed ASSERT leaves this helper but not the test that called it, so a loop over many
        // steps goes on to the next one.
        ASSERT_TRUE(key && !key->destroyed()) << context;
        const auto header = readKeyHeaderAt(path("crypto_header.json"));
        ASSERT_TRUE(header) << context;
        EXPECT_TRUE(verifyMasterKey(*key, *header)) << context;
        EXPECT_EQ(titles(key), QStringList{QStringLiteral("First map")}) << context;
        EXPECT_EQ(readSettingsFileIn(directory), settings) << context;
        // The rotation's backup must be gone in a settled state, whether the change completed or
        // was rolled back.
        EXPECT_FALSE(QFile::exists(path("tarnwell.db.rot.bak"))) << context;
    }

    std::shared_ptr<MasterKey> oldKey;
    SettingsMap settings = {{"theme_mode", "dark"}, {"library_map_sort", "title"}};
    // Raw file bytes, not decoded content. Rollback is compared against them, so the very files
    // have to come back; a fresh encryption of the same data would not do.
    struct Snapshot {
        QByteArray database, header, settings;
    } original;
    int closes = 0;
};

TEST_F(PassphraseChangeTest, SuccessMovesEverythingToTheNewKey) {
    // Saved beforehand because a completed change wipes oldKey; the bytes are needed afterwards to
    // show that the old key no longer opens the database.
    const QByteArray oldBytes = oldKey->bytes();
    test::runTask(changePassphraseIn(directory, control(), QStringLiteral("new passphrase"), QByteArray("key file")));
    expectConsistentWithSessionKey("after the change");
    // Compares the pointers: the slot must hold another key object, as the old one is wiped.
    EXPECT_NE(sessionMasterKey(), oldKey);
    EXPECT_TRUE(oldKey->destroyed()) << "the old key is wiped once the change is complete";
    EXPECT_TRUE(readKeyHeaderAt(path("crypto_header.json"))->usesKeyFile);
    EXPECT_TRUE(keychainCalls.contains(QStringLiteral("delete")));
    EXPECT_GE(closes, 1);
    EXPECT_EQ(files(), (QStringList{QStringLiteral("crypto_header.json"), QStringLiteral("settings.enc"),
                                    QStringLiteral("tarnwell.db")}));
    EXPECT_THROW(titles(std::make_shared<MasterKey>(QByteArray(oldBytes))), SqliteException);
    const auto header = *readKeyHeaderAt(path("crypto_header.json"));
    // Derives the key again from the new passphrase, the key file and the header on disk. Equality
    // with the session key means that a later unlock with these inputs reaches the same database.
    const MasterKey rederived(
        test::runTask(deriveKeyWithHeader(QStringLiteral("new passphrase"), QByteArray("key file"), header)));
    EXPECT_EQ(rederived.bytes(), sessionMasterKey()->bytes());
}

TEST_F(PassphraseChangeTest, FailureAtAnyFileStepLeavesAConsistentState) {
    const QByteArray oldBytes = oldKey->bytes();
    // Restores the starting point before each run. The session key is a new object each time
    // because a run that completes wipes the one it started with, and a wiped key could not open
    // the restored files.
    const auto resetToOriginal = [&] {
        for (const QString& name : files()) QFile::remove(QDir(directory).filePath(name));
        for (const auto& [name, bytes] :
             {std::pair{"tarnwell.db", original.database}, std::pair{"crypto_header.json", original.header},
              std::pair{"settings.enc", original.settings}}) {
            QFile file(path(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(oldBytes)));
    };
    // A whole change counts the file steps; then every run fails at one of them.
    test::FaultyFiles counting;
    test::runTask(changePassphraseIn(directory, control(), QStringLiteral("new"), std::nullopt, counting));
    const int steps = int(counting.steps().size());
    // Keeps the loop below from passing with little or nothing to do; the recorded steps are
    // printed when there are fewer than expected.
    ASSERT_GE(steps, 15) << counting.steps().join(QLatin1Char('\n')).toStdString();

    int failures = 0;
    // failAt is the zero-based index of the file step that fails, and it also picks that step's
    // description out of the recorded list for the messages.
    for (int failAt = 0; failAt < steps; ++failAt) {
        resetToOriginal();
        test::FaultyFiles faulty(failAt);
        bool failed = false;
        try {
            test::runTask(changePassphraseIn(directory, control(), QStringLiteral("new"), std::nullopt, faulty));
        } catch (const FileOperationException&) {
            // Not every injected fault has to surface. When the change absorbs one, failed stays
            // false and the new key is in force, so the general consistency check applies but the
            // comparison with the original bytes does not.
            failed = true;
            ++failures;
        }
        const std::string step = std::to_string(failAt) + ": " + faulty.steps().value(failAt).toStdString();
        expectConsistentWithSessionKey(step);
        if (failed) {
            EXPECT_EQ(sessionMasterKey()->bytes(), oldBytes) << step;
            EXPECT_EQ(bytesOf("tarnwell.db"), original.database) << step;
            EXPECT_EQ(bytesOf("crypto_header.json"), original.header) << step;
            EXPECT_EQ(bytesOf("settings.enc"), original.settings) << step;
        }
    }
    // With the minimum of 15 steps this leaves room for two faults that do not throw; the others
    // must abort the change.
    EXPECT_GE(failures, 13) << "every step up to the removal of the marker rolls back";
}

TEST_F(PassphraseChangeTest, ExportFailureTouchesNoFile) {
    // The session key no longer opens the database: the export fails before any file moves.
    QFile::remove(path("tarnwell.db"));
    {
        QFile file(path("tarnwell.db"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(8192, '\x42'));  // not a database at all
    }
    const QByteArray notADatabase = bytesOf("tarnwell.db");
    EXPECT_THROW(test::runTask(changePassphraseIn(directory, control(), QStringLiteral("new"), std::nullopt)),
                 SqliteException);
    // The pointer comparison shows that the slot was not replaced, but a wiped object would still
    // be equal to itself, so the next check on destroyed() is needed as well.
    EXPECT_EQ(sessionMasterKey(), oldKey);
    EXPECT_FALSE(oldKey->destroyed());
    EXPECT_EQ(bytesOf("tarnwell.db"), notADatabase);
    EXPECT_EQ(bytesOf("crypto_header.json"), original.header);
    EXPECT_EQ(bytesOf("settings.enc"), original.settings);
    EXPECT_FALSE(QFile::exists(path("tarnwell.db.rot.bak")));
}

// Files of this process may grow only so far while it lives: a full disk for the export's writes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Ignored, it
        // lets the write fail with an error that the code under test can handle.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        // Lowers the soft limit alone. The hard limit stays as it was, so the destructor can raise
        // the soft one again without special rights.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit goes back up before the signal handler is restored; in the other order, a write in
    // between could kill the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(PassphraseChangeTest, AChangeThatRunsOutOfSpaceTakesItsCopyAwayAtOnce) {
    {
        SqliteConnection connection(path("tarnwell.db"));
        keyDatabaseConnection(connection, oldKey);
        // A hundred titles of 2,000 characters come to 200,000 bytes, well above the 65,536-byte
        // limit set below, so a full copy cannot be written.
        for (int i = 0; i < 100; ++i)
            connection.execute(QStringLiteral("INSERT INTO maps VALUES (?, ?, 2)"),
                               {QStringLiteral("big%1").arg(i), QString(2000, QLatin1Char('x'))});
    }
    const QByteArray database = bytesOf("tarnwell.db");
    ASSERT_GT(database.size(), 200'000);
    {
        // Scoped to this block, so the normal limit is back before the checks reopen the database.
        const FileSizeLimit full(64 * 1024);
        EXPECT_ANY_THROW(test::runTask(changePassphraseIn(directory, control(), QStringLiteral("new"), std::nullopt)));
    }
    EXPECT_EQ(files(), (QStringList{QStringLiteral("crypto_header.json"), QStringLiteral("settings.enc"),
                                    QStringLiteral("tarnwell.db")}))
        << "no copy, journal or backup stays to keep the disk full";
    EXPECT_EQ(bytesOf("tarnwell.db"), database);
    EXPECT_EQ(bytesOf("crypto_header.json"), original.header);
    EXPECT_EQ(sessionMasterKey(), oldKey);
    // The row from createDatabase plus the hundred added here: 1 + 100 = 101.
    EXPECT_EQ(titles(oldKey).size(), 101);
}

// The legacy encryption kept its half-written whole-database copy after a failed export, where the
// passphrase change deletes its own at once.
TEST_F(DatabaseFilesTest, AFailedLegacyEncryptionTakesItsCopyAwayAtOnce) {
    {
        SqliteConnection connection(path("tarnwell.db"));
        connection.execute(QStringLiteral("CREATE TABLE maps (id TEXT PRIMARY KEY, title TEXT)"));
        for (int i = 0; i < 100; ++i)
            connection.execute(QStringLiteral("INSERT INTO maps VALUES (?, ?)"),
                               {QStringLiteral("big%1").arg(i), QString(2000, QLatin1Char('x'))});
    }
    const QByteArray plaintext = bytesOf("tarnwell.db");
    // Confirms that the database is larger than the limit below; a smaller one could be exported
    // in full and the failure would never occur.
    ASSERT_GT(plaintext.size(), 200'000);
    setSessionMasterKey(keyOf('s'));
    {
        const FileSizeLimit full(64 * 1024);
        EXPECT_ANY_THROW(test::runTask(encryptLegacyDatabaseIn(directory)));
    }
    EXPECT_EQ(files(), QStringList{QStringLiteral("tarnwell.db")}) << "no copy or journal stays to keep the disk full";
    // The plaintext original is still the sole copy of the data after a failed export, so it must
    // be unchanged.
    EXPECT_EQ(bytesOf("tarnwell.db"), plaintext);
}

TEST_F(PassphraseChangeTest, UnreadableSettingsStopTheChangeBeforeAnythingMoves) {
    QFile::remove(path("settings.enc"));
    {
        QFile file(path("settings.enc"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(27, 'x'));
    }
    // The exception type shows that the settings stopped the change; the checks that follow show
    // that the database, header and session key had not been touched by then.
    EXPECT_THROW(test::runTask(changePassphraseIn(directory, control(), QStringLiteral("new"), std::nullopt)),
                 SettingsUnreadableException);
    EXPECT_EQ(bytesOf("tarnwell.db"), original.database);
    EXPECT_EQ(bytesOf("crypto_header.json"), original.header);
    EXPECT_EQ(sessionMasterKey(), oldKey);
}

TEST_F(PassphraseChangeTest, AnEmptyKeyFileIsRefusedBeforeAnythingMoves) {
    try {
        // An empty array is a key file without content, unlike std::nullopt, which means that no
        // key file is used. The first is refused, the second is a normal change.
        test::runTask(changePassphraseIn(directory, control(), QStringLiteral("new"), QByteArray()));
        // Reached when nothing was thrown; without it, a change that wrongly succeeded would skip
        // the message check unnoticed.
        ADD_FAILURE() << "the change went ahead";
    } catch (const UserFacingError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The key file is empty."));
    }
    EXPECT_EQ(sessionMasterKey(), oldKey);
    EXPECT_EQ(bytesOf("tarnwell.db"), original.database);
    EXPECT_EQ(bytesOf("crypto_header.json"), original.header);
    EXPECT_EQ(bytesOf("settings.enc"), original.settings);
}

TEST_F(PassphraseChangeTest, ChangeKilledAfterTheRotationIsRolledBackAtTheNextStart) {
    // Everything up to the removal of the backups, then the process dies.
    auto [newKey, newHeader] = test::runTask(createKeyHeader(QStringLiteral("new"), std::nullopt));
    // Replays the change by hand in its working order: database, header, session key, then
    // settings. The key must be in the slot before the settings are written, or they would be
    // encrypted under the wrong one.
    test::runTask(rekeyDatabaseIn(directory, newKey, oldKey));
    writeKeyHeaderAt(path("crypto_header.json"), newHeader);
    setSessionMasterKey(newKey);
    // These values differ from the fixture's, so the later comparison can tell restored settings
    // from the ones written under the new key.
    writeSettingsFileIn(directory, {{"theme_mode", "written under the new key"}});
    // A restarted process has no session key, so recovery has to work from the files alone.
    clearSessionMasterKey();

    // The recovery itself may be interrupted at any of its steps; running it again completes it.
    for (int failAt = 0; failAt < 5; ++failAt) {
        test::FaultyFiles faulty(failAt);
        try {
            recoverInterruptedRekeyIn(directory, faulty);
        } catch (const FileOperationException&) {
        }
    }
    test::runTask(recoverInterruptedRekey());

    const auto header = readKeyHeaderAt(path("crypto_header.json"));
    ASSERT_TRUE(header);
    // Goes the way of a user typing the old passphrase after the restart: the key comes from the
    // recovered header, so a header left from the new passphrase would fail the verification
    // below.
    auto typed = std::make_shared<MasterKey>(
        test::runTask(deriveKeyWithHeader(QStringLiteral("old passphrase"), std::nullopt, *header)));
    EXPECT_TRUE(verifyMasterKey(*typed, *header));
    setSessionMasterKey(typed);
    expectConsistentWithSessionKey("after recovery");
    EXPECT_FALSE(QFile::exists(path("crypto_header.json.rot.bak")));
    EXPECT_FALSE(QFile::exists(path("settings.enc.rot.bak")));
}

TEST_F(DatabaseFilesTest, PassphraseChangeReopensTheApplicationDatabase) {
    auto [key, header] = test::runTask(createKeyHeader(QStringLiteral("old passphrase"), std::nullopt));
    writeKeyHeaderAt(path("crypto_header.json"), header);
    setSessionMasterKey(key);
    ProviderScope scope;
    // Writing through the provider creates and opens the application's database under the old key,
    // so the change has to deal with a live connection and not just with files.
    test::runTask(DatabaseCredentialStore(scope.read(providerCredentialStoreProvider))
                      .write(QStringLiteral("openai"), QStringLiteral("apiKey"), QStringLiteral("sk-kept")));
    const QByteArray oldBytes = key->bytes();

    test::runTask(changePassphrase(scope, QStringLiteral("new passphrase"), std::nullopt));

    EXPECT_TRUE(key->destroyed());
    EXPECT_TRUE(verifyMasterKey(*sessionMasterKey(), *readKeyHeaderAt(path("crypto_header.json"))));
    // Fetches the store from the scope again after the change; finding the value shows that the
    // application's database was reopened under the new key with its rows intact.
    const auto rows = test::runTask(DatabaseCredentialStore(scope.read(providerCredentialStoreProvider))
                                        .selectProviderCredentialRows(QStringLiteral("openai")));
    EXPECT_EQ(rows.value(QStringLiteral("apiKey")), QStringLiteral("sk-kept"));
    scope.invalidate(mapDatabaseProvider);
    // A new key object from the saved bytes, since the original was wiped. A missing file would
    // count as openable, so the false result below also shows that a database is there and rejects
    // the old key.
    setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(oldBytes)));
    EXPECT_FALSE(sessionKeyOpensDatabaseIn(directory));
}

}  // namespace
}  // namespace tarnwell
