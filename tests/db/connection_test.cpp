// Opening, keying and closing the encrypted database, and the query operations.

#include "app/db/database_providers.h"
#include "app/db/db_errors.h"
#include "app/db/map_rows.h"
#include "app/db/schema_creation.h"
#include "app/db/statement_group.h"
#include "app/logging/logger.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/db/db_test_support.h"
#include "tests/support/fake_channels.h"
#include "tests/support/file_mode.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tarnwell {
namespace {

using test::runTask;

// The locked-session test compares this with the whole text of the StateError, so a rewording in
// the database code has to be made here as well.
const QString kLockedMessage = QStringLiteral("Database opened while locked: no master key in the session");

TEST(DbConnection, NewFileIsEncryptedAndCarriesTheSchemaVersion) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    EXPECT_FALSE(database->isOpen());
    EXPECT_FALSE(QFile::exists(test::databasePath(dir))) << "creating the object opens nothing";

    const SqlRow version = runTask(database->readSingleRow(QStringLiteral("PRAGMA user_version")));
    EXPECT_EQ(std::get<qint64>(version.first()), kSchemaVersion);
    database->close();

    // A plain SQLite file starts with the text "SQLite format 3" and a zero byte, 15 + 1 = 16
    // bytes. The explicit length 16 keeps that zero in the comparison, and the size check stops a
    // missing or short file from passing merely because it differs.
    const QByteArray header = test::fileBytes(test::databasePath(dir)).left(16);
    ASSERT_EQ(header.size(), 16);
    EXPECT_NE(header, QByteArray("SQLite format 3\0", 16));
}

// The connection's settings are the busy wait alone: journal mode, page cache and foreign keys stay
// the engine's own.
TEST(DbConnection, AnOpenSetsOnlyTheBusyWait) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    const struct {
        const char* pragma;
        SqlValue expected;
    } settings[] = {
        {"busy_timeout", qint64(30000)},
        {"cache_size", qint64(-2000)},  // the engine's 2,000 KiB
        {"journal_mode", QStringLiteral("delete")},
        {"foreign_keys", qint64(0)},
    };
    // Each setting is read back through the connection that the database itself opened. The
    // comparison covers the type as well as the value: a busy timeout returned as the text "30000"
    // would not equal the integer 30000, which is 30 seconds in milliseconds.
    for (const auto& setting : settings) {
        const SqlRow row = runTask(database->readSingleRow(QStringLiteral("PRAGMA ") + QLatin1String(setting.pragma)));
        ASSERT_EQ(row.size(), 1) << setting.pragma;
        EXPECT_EQ(row.first(), setting.expected) << setting.pragma;
    }
}

// An empty file opens as a new database; one emptied by a damaged disk or a broken copy looks the
// same, so the open says so, naming the file. A missing file or a database with content is quiet.
TEST(DbConnection, AnEmptyFileIsGivenASchemaWithAWarningThatNamesIt) {
    const QString warning = QStringLiteral("[db] the database file is empty");
    enum class Before { noFile, emptyFile, database };
    const struct {
        const char* name;
        Before before;
        bool warned;
    } cases[] = {{"no file", Before::noFile, false},
                 {"empty file", Before::emptyFile, true},
                 {"database", Before::database, false}};
    for (const auto& c : cases) {
        QTemporaryDir dir;
        // Opening for writing is enough to create a file of zero length. The QFile ends with this
        // block and closes the file before the database opens it.
        if (c.before == Before::emptyFile) {
            QFile file(test::databasePath(dir));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        } else if (c.before == Before::database) {
            // The second open further down calls makeKey() again without an argument, so this case
            // relies on that call giving the same key bytes each time.
            auto first = test::databaseIn(dir.path(), test::makeKey());
            runTask(test::insertMapRow(*first, QStringLiteral("m1")));
            first->close();
        }
        // The capture starts after the file has been prepared, so the lines counted below come
        // from the open under test and not from the database written during the setup.
        const test::LogCapture log;
        auto database = test::databaseIn(dir.path(), test::makeKey());
        const SqlRow version = runTask(database->readSingleRow(QStringLiteral("PRAGMA user_version")));
        EXPECT_EQ(std::get<qint64>(version.first()), kSchemaVersion) << c.name;
        const QStringList lines = log.linesWith(warning);
        EXPECT_EQ(lines.size(), c.warned ? 1 : 0) << c.name;
        // The count above is checked with EXPECT, which lets the test go on after a failure. The
        // test for an empty list keeps lines[0] from being read when the warning did not come.
        if (c.warned && !lines.isEmpty()) {
            EXPECT_TRUE(lines[0].contains(QStringLiteral("WARN"))) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(QStringLiteral("file=tarnwell.db"))) << lines[0].toStdString();
        }
        database->close();
    }
}

TEST(DbConnection, NewFileIsReadableByItsOwnerOnly) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    runTask(test::insertMapRow(*database, QStringLiteral("m1")));
    // Octal 0600 is read and write for the owner and nothing for group or others. The row is
    // written first so that the file exists when its mode is read.
    EXPECT_EQ(test::fileMode(test::databasePath(dir)), 0600u);

    // The engine's in-memory database has no file to make.
    const QString before = QDir::currentPath();
    // A connection that took ":memory:" for a file name would create it relative to the working
    // directory. Moving into the temporary directory puts such a file where the check looks and
    // where it is removed afterwards.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    SqliteConnection memory(QStringLiteral(":memory:"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral(":memory:"))));
    // The working directory belongs to the whole process, so it is put back for the tests that run
    // later.
    QDir::setCurrent(before);
}

// The file is written through the database class and read back through the bare C interface with a
// key spelled out by hand, so a mistake in the class's own key formatting cannot cancel itself
// out. The bytes 00 to 0f show a lost leading zero: 01 written as "1" would shorten the 64 digits
// that 32 bytes need.
TEST(DbConnection, KeyIsTheRawKeyInLowerCaseHexWithLeadingZeros) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey(0));  // bytes 00 01 .. 1f
    runTask(test::insertMapRow(*database, QStringLiteral("m1")));
    database->close();

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(test::databasePath(dir).toUtf8().constData(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\"",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // Preparing the statement needs the schema, so this is the first step that has to decrypt the
    // file and the first one that a wrong key would fail.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT id FROM maps", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "m1");
    // The statement goes before the connection, because sqlite3_close refuses with SQLITE_BUSY
    // while a prepared statement is still alive.
    sqlite3_finalize(statement);
    sqlite3_close(raw);
}

TEST(DbConnection, WrongKeyFailsAtTheFirstReadAndChangesNothing) {
    QTemporaryDir dir;
    auto writer = test::databaseIn(dir.path(), test::makeKey(1));
    runTask(test::insertMapRow(*writer, QStringLiteral("m1")));
    writer->close();
    // The bytes are taken after the writer has closed, so a later difference can come only from
    // the attempt with the other key.
    const QByteArray before = test::fileBytes(test::databasePath(dir));

    auto reader = test::databaseIn(dir.path(), test::makeKey(2));
    try {
        runTask(reader->selectRows(QStringLiteral("SELECT id FROM maps")));
        FAIL() << "a wrong key must not read";
    } catch (const SqliteException& error) {
        // With the wrong key the first page does not decrypt to a valid database page, which the
        // engine reports as "not a database". Setting the key raises no error by itself, so the
        // failure surfaces with the first read.
        EXPECT_EQ(error.resultCode(), SQLITE_NOTADB);
    }
    EXPECT_FALSE(reader->isOpen());
    EXPECT_EQ(test::fileBytes(test::databasePath(dir)), before);
}

// Both ways of having no usable key, a null pointer and a key object that was wiped, must end in
// the same StateError. The last check shows that the key is looked at before a file is created, so
// a locked session leaves no empty database behind.
TEST(DbConnection, OpeningWithoutALiveKeyFailsAndLeavesNoFile) {
    struct Case {
        const char* name;
        // The case holds a function and not a key, so the key is made, and in the second case
        // wiped, only when the loop reaches it.
        std::function<std::shared_ptr<MasterKey>()> key;
    };
    const Case cases[] = {
        {"no key", [] { return std::shared_ptr<MasterKey>(); }},
        {"wiped key",
         [] {
             auto key = test::makeKey();
             key->wipe();
             return key;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        auto database = test::databaseIn(dir.path(), c.key());
        try {
            runTask(database->runStatement(QStringLiteral("SELECT 1")));
            FAIL() << "opened while locked";
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), kLockedMessage);
        }
        EXPECT_FALSE(database->isOpen());
        EXPECT_FALSE(QFile::exists(test::databasePath(dir)));
    }
}

TEST(DbConnection, BuildWithoutEncryptionRefusesToOpen) {
    struct Case {
        const char* name;
        CipherVersionReader reader;
        bool logsRefusal;
    };
    const Case cases[] = {
        {"no row", [](SqliteConnection&) { return QList<SqlRow>(); }, false},
        {"null version",
         [](SqliteConnection&) { return QList<SqlRow>{SqlRow{{QStringLiteral("cipher_version"), SqlValue()}}}; },
         false},
        {"blank version",
         [](SqliteConnection&) {
             // Two blanks are not an empty string, so this case passes only when the version is
             // trimmed, or tested for blanks, before it is judged.
             return QList<SqlRow>{SqlRow{{QStringLiteral("cipher_version"), SqlValue(QStringLiteral("  "))}}};
         },
         false},
        {"pragma refused",
         [](SqliteConnection&) -> QList<SqlRow> { throw SqliteException(SQLITE_ERROR, QStringLiteral("refused")); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // The recent log lines outlive a single case. Their number before the open marks where
        // this case's own lines start, and mid() below cuts off the earlier ones.
        const qsizetype linesBefore = recentLogLines().size();
        auto database = test::databaseIn(dir.path(), test::makeKey(), c.reader);
        try {
            runTask(database->runStatement(QStringLiteral("SELECT 1")));
            FAIL() << "opened without encryption";
        } catch (const SqlCipherUnavailableException& error) {
            EXPECT_TRUE(error.toString().startsWith(
                QStringLiteral("SqlCipherUnavailableException: PRAGMA cipher_version is empty")));
        }
        EXPECT_FALSE(database->isOpen());
        EXPECT_FALSE(QFile::exists(test::databasePath(dir)));
        const QStringList lines = recentLogLines().mid(linesBefore);
        const bool logged = !lines.filter(QStringLiteral("[db] PRAGMA cipher_version was refused err=")).isEmpty();
        EXPECT_EQ(logged, c.logsRefusal) << lines.join(u'\n').toStdString();
    }
}

TEST(DbConnection, LockThenUnlockRunsOnANewConnection) {
    QTemporaryDir dir;
    test::ScopedChannels channels;
    channels.registry().setMethodHandler(
        QString::fromLatin1(bridge::channels::kPreferences),
        [&](const QString&, const QVariant&, bridge::ResultCallback reply) {
            reply(bridge::MethodResult::success(dir.path()));
        });
    ProviderScope scope;

    setSessionMasterKey(test::makeKey(7));
    auto unlocked = scope.read(mapDatabaseProvider);
    runTask(test::insertMapRow(*unlocked, QStringLiteral("m1")));
    // The addresses are compared because the credential store has to sit on the same database
    // object as the map provider. A second object on the same file would not be closed by the
    // lock.
    EXPECT_EQ(&scope.read(providerCredentialStoreProvider)->database(), unlocked.get());

    // Lock: the provider is invalidated before the session key is wiped.
    scope.invalidate(mapDatabaseProvider);
    clearSessionMasterKey();
    EXPECT_TRUE(unlocked->isClosed());
    // The test still holds the old object, so a late caller can reach it after the lock. It must
    // answer that it is closed and not try to open again, which would end in the StateError that
    // the new object gives below.
    EXPECT_THROW(runTask(unlocked->selectRows(QStringLiteral("SELECT 1"))), DatabaseClosedException);
    auto locked = scope.read(mapDatabaseProvider);
    EXPECT_THROW(runTask(locked->selectRows(QStringLiteral("SELECT 1"))), StateError);
    EXPECT_FALSE(locked->isOpen());

    // Unlock with the same key bytes.
    setSessionMasterKey(test::makeKey(7));
    // The provider still holds the object that was created while locked. Invalidating it makes the
    // next read build one that sees the new session key.
    scope.invalidate(mapDatabaseProvider);
    auto reopened = scope.read(mapDatabaseProvider);
    // Comparing pointers is sound here because unlocked still owns the old object, so its address
    // cannot have been given to the new one.
    EXPECT_NE(reopened, unlocked);
    EXPECT_EQ(test::mapIdsInRowOrder(*reopened), QStringList{QStringLiteral("m1")});
    EXPECT_EQ(&scope.read(providerCredentialStoreProvider)->database(), reopened.get());
    // The session key is shared by the whole process and would otherwise still be set when the
    // next test starts.
    clearSessionMasterKey();
}

// The gate holds back the open until it is released, so all three inserts are submitted while
// there is no connection. Two come from the helper and the third through the typed table, and both
// ways must join the same queue for the rows to end up as a, b, c.
TEST(DbConnection, StatementsWaitingForTheOpenRunInSubmissionOrder) {
    QTemporaryDir dir;
    test::ManualGate gate;
    auto database = test::databaseIn(dir.path(), test::makeKey(), readCipherVersion, &gate);
    auto first = test::insertMapRow(*database, QStringLiteral("a"));
    auto second = test::insertMapRow(*database, QStringLiteral("b"));
    MapsCompanion third;
    third.id = QStringLiteral("c");
    third.title = QStringLiteral("Map");
    third.sourceFormat = QStringLiteral("native");
    third.createdAt = Timestamp();
    third.modifiedAt = Timestamp();
    auto typed = database->maps().insert(third);
    EXPECT_FALSE(database->isOpen());

    // The timer fires once runTask turns the event loop, so the gate opens while the first task is
    // already being waited for and not before all of them have been submitted.
    QTimer::singleShot(0, [&] { gate.open(); });
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(typed));
    EXPECT_EQ(test::mapIdsInRowOrder(*database), (QStringList{"a", "b", "c"}));
}

// A transaction whose first statement waited for the open keeps its later statements together:
// a caller that came after it neither runs inside it nor between its statements.
TEST(DbConnection, TransactionThatWaitedForTheOpenRunsWholeBeforeLaterCallers) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing work" : "completing work");
        QTemporaryDir dir;
        test::ManualGate gate;
        auto database = test::databaseIn(dir.path(), test::makeKey(), readCipherVersion, &gate);
        // The work starts at once and stops at its first insert, which needs the connection. When
        // "later" is submitted, t2 has therefore not been asked for yet, and serving statements
        // purely in the order of arrival would give t1, later, t2.
        auto transaction = database->inTransaction([&database, fails]() -> QCoro::Task<> {
            co_await test::insertMapRow(*database, QStringLiteral("t1"));
            co_await test::insertMapRow(*database, QStringLiteral("t2"));
            if (fails) throw StateError(QStringLiteral("work fails"));
        });
        auto later = test::insertMapRow(*database, QStringLiteral("later"));

        QTimer::singleShot(0, [&] { gate.open(); });
        if (fails)
            EXPECT_THROW(runTask(std::move(transaction)), StateError);
        else
            runTask(std::move(transaction));
        runTask(std::move(later));
        // The failing run shows the other half of the rule: if "later" had run inside the
        // transaction, the rollback would have taken its row too and the list would be empty.
        EXPECT_EQ(test::mapIdsInRowOrder(*database),
                  fails ? QStringList{"later"} : (QStringList{"t1", "t2", "later"}));
    }
}

// A batch's rows are written before its stamp, also when all of it waited for the open.
TEST(DbConnection, BatchThatWaitedForTheOpenIsStampedAfterItsRows) {
    QTemporaryDir dir;
    const auto key = test::makeKey();
    {
        // The map row is written by a database of its own, which is gone at the end of the block.
        // The second database then opens a file that already has the map, and the insert under
        // test has just the nodes and their stamp to write.
        auto setup = test::databaseIn(dir.path(), key);
        runTask(test::insertMapRow(*setup, QStringLiteral("m")));
    }
    test::ManualGate gate;
    auto database = test::databaseIn(dir.path(), key, readCipherVersion, &gate);
    QList<NodesCompanion> rows;
    for (const char* id : {"n1", "n2"}) {
        MapNode node;
        node.id = QString::fromLatin1(id);
        node.mapId = QStringLiteral("m");
        node.sheetId = QStringLiteral("s");
        rows << nodesCompanionFromNode(node);
    }
    auto insert = database->insertNodes(rows);
    auto other = test::insertMapRow(*database, QStringLiteral("other"));

    QTimer::singleShot(0, [&] { gate.open(); });
    runTask(std::move(insert));
    runTask(std::move(other));
    const auto stamps = runTask(database->selectRows(QStringLiteral("SELECT rev_author, rev_counter FROM nodes ORDER BY id")));
    ASSERT_EQ(stamps.size(), 2);
    const SqlValue participant =
        runTask(database->readSingleRow(QStringLiteral("SELECT participant_id FROM maps WHERE id = 'm'"))).first();
    // Both nodes carry the counter 1 and the map's next counter is 2: the batch takes one number
    // for all its rows, not one per row. A stamp that ran ahead of the inserts would have found no
    // rows to mark.
    for (const SqlRow& stamp : stamps) {
        EXPECT_EQ(stamp.value(QStringLiteral("rev_author")), participant);
        EXPECT_EQ(stamp.value(QStringLiteral("rev_counter")), SqlValue(qint64(1)));
    }
    EXPECT_EQ(runTask(database->readSingleRow(QStringLiteral("SELECT rev_counter_next FROM maps WHERE id = 'm'"))).first(),
              SqlValue(qint64(2)));
}

TEST(DbConnection, ClosingUnderAWaitingStatementFailsItAndOpensNothing) {
    QTemporaryDir dir;
    test::ManualGate gate;
    auto database = test::databaseIn(dir.path(), test::makeKey(), readCipherVersion, &gate);
    auto pending = database->runStatement(QStringLiteral("SELECT 1"));
    // The gate is still shut here, so the statement has been accepted but no connection exists.
    // Closing must fail the waiting statement at once and not leave its caller waiting for an open
    // that will not come.
    database->close();
    try {
        runTask(std::move(pending));
        FAIL() << "ran after the close";
    } catch (...) {
        EXPECT_TRUE(isDatabaseClosedError(std::current_exception()));
    }
    EXPECT_FALSE(isDatabaseClosedError(std::make_exception_ptr(StateError(QStringLiteral("other")))));
    // Releasing the gate after the close lets a held open go on. It has to notice the close, or a
    // file would appear and the object would report itself open again.
    gate.open();
    EXPECT_FALSE(database->isOpen());
    EXPECT_FALSE(QFile::exists(test::databasePath(dir)));
    EXPECT_THROW(runTask(database->runStatement(QStringLiteral("SELECT 1"))), DatabaseClosedException);
}

TEST(DbConnection, StatementCacheKeepsAtMostSixtyFourStatements) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    // The texts run from SELECT 0 to SELECT 99, so each one is a statement of its own and the
    // cache has to drop some to stay within its limit.
    for (int i = 0; i < 100; ++i) runTask(database->selectRows(QStringLiteral("SELECT %1").arg(i)));
    SqliteConnection* connection = runTask(database->openConnection());
    EXPECT_EQ(connection->cachedStatementCount(), SqliteConnection::kStatementCacheSize);
    // An evicted statement is prepared again and still runs.
    EXPECT_EQ(std::get<qint64>(runTask(database->readSingleRow(QStringLiteral("SELECT 0"))).first()), 0);
}

TEST(DbConnection, EveryValueIsBound) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    // Pasted into the SQL text, this value would end the literal and drop the table. Bound as a
    // parameter it is plain data and comes back unchanged as the row's id.
    const QString hostile = QStringLiteral("x'); DROP TABLE maps; --");
    runTask(test::insertMapRow(*database, hostile));
    EXPECT_EQ(test::mapIdsInRowOrder(*database), QStringList{hostile});
    const SqlArguments tooFew;
    // SQLite reads a parameter without a value as NULL, so the query would run and quietly find
    // nothing. The number of arguments is therefore checked before it runs, and one placeholder
    // with no argument is an ArgumentError.
    EXPECT_THROW(runTask(database->selectRows(QStringLiteral("SELECT * FROM maps WHERE id = ?"), tooFew)),
                 ArgumentError);
}

TEST(DbConnection, EveryWrittenNodeRowIsToldAlsoByAnUnfilteredDelete) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    QList<qint64> told;
    QObject::connect(&database->tableWatch(), &TableWatch::nodeRowWritten, [&](qint64 rowid) { told.append(rowid); });
    auto run = [&](const QString& sql) { runTask(database->runStatement(sql)); };
    runTask(test::insertMapRow(*database, QStringLiteral("m1")));
    run(QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at) "
                       "VALUES ('a', 'm1', 's1', 'A', 0, 0), ('b', 'm1', 's1', 'B', 0, 0), ('c', 'm1', 's1', 'C', 0, 0)"));
    run(QStringLiteral("UPDATE nodes SET node_text = 'changed' WHERE id = 'b'"));
    run(QStringLiteral("DELETE FROM nodes WHERE id = 'a'"));
    // For a DELETE without WHERE, SQLite normally clears the table in one step and does not call
    // its update hook for the rows. The rows have to be removed one at a time for the watch to
    // hear of them.
    run(QStringLiteral("DELETE FROM nodes"));
    // The inserts give rowids 1, 2, 3, the update of b gives 2, the delete of a gives 1, and the
    // last delete gives the remaining 2 and 3. The row written to maps does not appear, although
    // it has a rowid too.
    EXPECT_EQ(told, (QList<qint64>{1, 2, 3, 2, 1, 2, 3}));
    EXPECT_EQ(std::get<qint64>(runTask(database->readSingleRow(QStringLiteral("SELECT COUNT(*) FROM nodes"))).first()), 0);

    // Deleting row by row must not stop a schema change.
    run(QStringLiteral("CREATE TABLE scratch (x)"));
    run(QStringLiteral("DROP TABLE scratch"));
    EXPECT_TRUE(runTask(database->selectRows(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'scratch'"))).isEmpty());
}

// The order of the fields matters: database takes its path from dir while it is being initialised,
// and it is destroyed first, before the directory is removed.
class DbTransactions : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<MapDatabase> database = test::databaseIn(dir.path(), test::makeKey());
};

// The value that the work returns must come through to the caller once the commit is done; the
// query that follows then finds the row.
TEST_F(DbTransactions, CommitsWhenTheWorkCompletes) {
    const int result = runTask(database->inTransaction([&]() -> QCoro::Task<int> {
        co_await test::insertMapRow(*database, QStringLiteral("a"));
        co_return 42;
    }));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(test::mapIdsInRowOrder(*database), QStringList{QStringLiteral("a")});
}

// The error type is the point as well as the empty table: an error raised by the rollback, or a
// wrapper around the work's own error, would not be a FormatException.
TEST_F(DbTransactions, RollsBackAndRethrowsTheSameError) {
    EXPECT_THROW(runTask(database->inTransaction([&]() -> QCoro::Task<> {
                     co_await test::insertMapRow(*database, QStringLiteral("a"));
                     throw FormatException(QStringLiteral("bad"));
                 })),
                 FormatException);
    EXPECT_TRUE(test::mapIdsInRowOrder(*database).isEmpty());
    // The connection is usable again afterwards.
    runTask(database->inTransaction([&]() -> QCoro::Task<> { co_await test::insertMapRow(*database, "b"); }));
    EXPECT_EQ(test::mapIdsInRowOrder(*database), QStringList{QStringLiteral("b")});
}

TEST_F(DbTransactions, NestedWorkRollsBackAloneInsideTheOuterTransaction) {
    runTask(database->inTransaction([&]() -> QCoro::Task<> {
        co_await test::insertMapRow(*database, QStringLiteral("outer-before"));
        auto failing = database->inTransaction([&]() -> QCoro::Task<> {
            co_await test::insertMapRow(*database, QStringLiteral("inner"));
            throw StateError(QStringLiteral("inner fails"));
        });
        // The inner error is caught inside the outer work, so the outer transaction goes on. Only
        // "inner" is undone; the row written before it, the second nested work and the row after
        // it are all committed together.
        try {
            co_await failing;
        } catch (const StateError&) {
        }
        auto kept = database->inTransaction(
            [&]() -> QCoro::Task<> { co_await test::insertMapRow(*database, QStringLiteral("inner-kept")); });
        co_await kept;
        co_await test::insertMapRow(*database, QStringLiteral("outer-after"));
    }));
    EXPECT_EQ(test::mapIdsInRowOrder(*database), (QStringList{"outer-before", "inner-kept", "outer-after"}));
}

// A RAISE(ROLLBACK) trigger, like disk full or an I/O error, rolls everything back in the engine:
// the work's error is reported, not the failure of a rollback that had nothing left to undo.
TEST_F(DbTransactions, RollbackByTheEngineKeepsTheWorksErrorAtAnyDepth) {
    // A temporary trigger belongs to the connection and is not stored in the file. It lasts
    // through both cases and the final insert because they share one connection, and its WHEN
    // clause leaves every other id alone.
    runTask(database->runStatement(QStringLiteral(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON maps WHEN NEW.id = 'refused' BEGIN SELECT RAISE(ROLLBACK, 'refused'); END")));
    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> work;
    };
    const Case cases[] = {
        {"outermost",
         [&]() -> QCoro::Task<> {
             co_await test::insertMapRow(*database, QStringLiteral("a"));
             co_await test::insertMapRow(*database, QStringLiteral("refused"));
         }},
        {"nested",
         [&]() -> QCoro::Task<> {
             co_await test::insertMapRow(*database, QStringLiteral("a"));
             // At this depth the engine's rollback removes the outer transaction along with the
             // inner one. Neither level has anything left to undo, and the trigger's error has to
             // pass through both unchanged.
             auto inner = database->inTransaction(
                 [&]() -> QCoro::Task<> { co_await test::insertMapRow(*database, QStringLiteral("refused")); });
             co_await inner;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runTask(database->inTransaction(c.work));
            FAIL() << "the trigger did not stop the work";
        } catch (const SqliteException& error) {
            // This is the extended result code. A rollback attempted after the engine had already
            // ended the transaction would fail with a different one.
            EXPECT_EQ(error.resultCode(), SQLITE_CONSTRAINT_TRIGGER);
        }
        EXPECT_TRUE(test::mapIdsInRowOrder(*database).isEmpty());
    }
    // A new transaction shows that the nesting depth was counted back to zero after the engine's
    // rollback. A leftover level would make this one behave as nested work, with no outer
    // transaction to commit it.
    runTask(database->inTransaction([&]() -> QCoro::Task<> { co_await test::insertMapRow(*database, "b"); }));
    EXPECT_EQ(test::mapIdsInRowOrder(*database), QStringList{QStringLiteral("b")});
}

TEST_F(DbTransactions, FailingOuterWorkRollsBackCommittedNestedWork) {
    EXPECT_THROW(runTask(database->inTransaction([&]() -> QCoro::Task<> {
                     auto inner = database->inTransaction(
                         [&]() -> QCoro::Task<> { co_await test::insertMapRow(*database, QStringLiteral("inner")); });
                     // The inner work has completed at this point, but its row is final only when
                     // the outermost transaction commits, so the error on the next line takes it
                     // away as well.
                     co_await inner;
                     throw StateError(QStringLiteral("outer fails"));
                 })),
                 StateError);
    EXPECT_TRUE(test::mapIdsInRowOrder(*database).isEmpty());
}

// Work that waits on something other than the database lets any caller's statement into its
// transaction; such a transaction is counted and logged once, however deep the wait.
TEST_F(DbTransactions, WorkThatWaitsOnOtherWorkIsCountedOnceAndLogged) {
    runTask(database->inTransaction([&]() -> QCoro::Task<> {
        auto inner = database->inTransaction(
            [&]() -> QCoro::Task<> { co_await test::insertMapRow(*database, QStringLiteral("a")); });
        co_await inner;
    }));
    EXPECT_EQ(database->suspendedTransactions(), 0) << "statements alone never wait inside a transaction";

    test::LogCapture log;
    test::ManualGate gate;
    // The transaction runs as far as the gate and stays open there, two levels deep. Waiting for
    // the gate is no database statement, so nothing holds back the insert that follows.
    auto waiting = database->inTransaction([&]() -> QCoro::Task<> {
        auto inner = database->inTransaction([&]() -> QCoro::Task<> {
            co_await gate.wait();
            throw StateError(QStringLiteral("fails after the wait"));
        });
        co_await inner;
    });
    // What the wait let in goes with the transaction's rollback.
    auto meanwhile = test::insertMapRow(*database, QStringLiteral("meanwhile"));
    gate.open();
    EXPECT_THROW(runTask(std::move(waiting)), StateError);
    // The insert itself succeeded, so its task ends without an error although its row has gone
    // with the rollback. The list below therefore holds just the "a" of the first transaction.
    runTask(std::move(meanwhile));
    EXPECT_EQ(test::mapIdsInRowOrder(*database), QStringList{QStringLiteral("a")});
    // Both the inner and the outer level were held up by the same wait, yet it counts as one: the
    // number is per outermost transaction, not per level.
    EXPECT_EQ(database->suspendedTransactions(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[db] a transaction waited on other work")).size(), 1);
}

// A turn of the event loop inside a transaction lets nothing in: what arrives meanwhile waits for
// the transaction's end and then runs in the order it came, whether the work commits (on a worker),
// fails or finds the database closed; the transaction does not count as waiting. A close during
// that commit lets the commit end first.
TEST_F(DbTransactions, WhatArrivesDuringAHeldTurnRunsAfterTheTransaction) {
    enum class End { commit, fail, closeInTurn, closeInCommit };
    struct Case {
        const char* name;
        End end;
        QStringList rows;  // after everything ran, in row order
    };
    const Case cases[] = {
        {"committed", End::commit, {"a", "c", "b1", "b2"}},
        {"rolled back", End::fail, {"b1", "b2"}},
        {"closed during the turn", End::closeInTurn, {}},
        {"closed during the commit", End::closeInCommit, {"a", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseDir;
        const std::shared_ptr<MapDatabase> db = test::databaseIn(caseDir.path(), test::makeKey());
        // One query first brings the connection up. The work then starts straight away and stops
        // at its turn of the event loop, not at the open.
        runTask(db->selectRows(QStringLiteral("SELECT 1")));
        auto work = db->inTransaction([&]() -> QCoro::Task<> {
            co_await test::insertMapRow(*db, QStringLiteral("a"));
            auto turn = db->turnEventLoopInTransaction();
            co_await turn;
            co_await test::insertMapRow(*db, QStringLiteral("c"));
            if (c.end == End::fail) throw StateError(QStringLiteral("fails after the turn"));
        });
        // The work now waits for its turn.
        EXPECT_EQ(db->readyConnection(), nullptr);
        // In the committed case "a" is written, b1 and b2 arrive during the turn, then "c" is
        // written and the commit ends, which gives a, c, b1, b2. In the failing case a and c are
        // undone and b1 and b2 still run.
        auto first = test::insertMapRow(*db, QStringLiteral("b1"));
        auto second = test::insertMapRow(*db, QStringLiteral("b2"));
        const bool closes = c.end == End::closeInTurn || c.end == End::closeInCommit;
        // Queued after the turn: it comes once the work has gone on into its commit, and before the
        // worker's end of the commit is taken up.
        QObject receiver;
        if (c.end == End::closeInCommit)
            QMetaObject::invokeMethod(
                &receiver, [&] { db->close(); }, Qt::QueuedConnection);
        // The close comes while the work waits for its turn, so the work resumes on a closed
        // database and fails. Its "a" was never committed, which is why no row is expected.
        if (c.end == End::closeInTurn) db->close();
        if (c.end == End::fail)
            EXPECT_THROW(runTask(std::move(work)), StateError);
        else if (c.end == End::closeInTurn)
            EXPECT_THROW(runTask(std::move(work)), DatabaseClosedException);
        else
            runTask(std::move(work));
        if (closes) {
            EXPECT_TRUE(db->isClosed());
            EXPECT_FALSE(db->isOpen());
            EXPECT_THROW(runTask(std::move(first)), DatabaseClosedException);
            EXPECT_THROW(runTask(std::move(second)), DatabaseClosedException);
            // A closed database cannot be queried, so a second object on the same file shows what
            // reached the disk: a and c if the close came during the commit, and nothing if it
            // came during the turn.
            const std::shared_ptr<MapDatabase> reopened = test::databaseIn(caseDir.path(), test::makeKey());
            EXPECT_EQ(test::mapIdsInRowOrder(*reopened), c.rows);
            continue;
        }
        runTask(std::move(first));
        runTask(std::move(second));
        EXPECT_EQ(test::mapIdsInRowOrder(*db), c.rows);
        EXPECT_EQ(db->suspendedTransactions(), 0);
    }
}

// A transaction let out of the queue that turns the event loop itself holds the rest of the queue
// until its own end, and then lets it go.
TEST_F(DbTransactions, WhatWaitsBehindAReleasedTransactionThatTurnsRunsAfterIt) {
    QTemporaryDir dir;
    const std::shared_ptr<MapDatabase> db = test::databaseIn(dir.path(), test::makeKey());
    runTask(db->selectRows(QStringLiteral("SELECT 1")));
    // The id is taken and captured by value because the work is still running after this function
    // has returned. The reference to db is fine, as db lives until the end of the test.
    const auto turning = [&db](QString id) {
        return db->inTransaction([&db, id]() -> QCoro::Task<> {
            co_await test::insertMapRow(*db, id);
            auto turn = db->turnEventLoopInTransaction();
            co_await turn;
        });
    };
    auto first = turning(QStringLiteral("a"));
    // Both queue behind the first one's turn.
    auto second = turning(QStringLiteral("b"));
    auto third = test::insertMapRow(*db, QStringLiteral("c"));
    runTask(std::move(first));
    runTask(std::move(second));
    // The third insert becomes free only when the second transaction ends. The loop turns events
    // for at most five seconds, so a queue that is never let go fails the assertion below and does
    // not hang the test.
    QDeadlineTimer deadline(5000);
    while (!third.isReady() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(third.isReady());
    runTask(std::move(third));
    EXPECT_EQ(test::mapIdsInRowOrder(*db), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
}

// The texts of one statement share one buffer while it runs: each must arrive whole and apart
// from its neighbours, an empty text as empty text and not NULL.
TEST(DbQueries, TextsOfOneStatementArriveWholeAndApart) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    // A null QString and an empty one both stand for empty text. The others bring in characters of
    // two, three and four bytes in UTF-8 and one long text, so offsets counted in characters and
    // not in bytes would cut into a neighbour.
    const QStringList texts{QStringLiteral("plain"),
                            QString(),
                            QStringLiteral("Gr\u00FC\u00DFe \U0001F333 \u4E2D"),
                            QStringLiteral(""),
                            QString(3000, u'x') + QStringLiteral("\u00E9"),
                            QStringLiteral("end")};
    SqlArguments arguments;
    for (const QString& text : texts) arguments << text;
    const SqlRow row = runTask(database->readSingleRow(
        QStringLiteral("SELECT ?1 AS a, ?2 AS b, ?3 AS c, ?4 AS d, ?5 AS e, ?6 AS f, typeof(?2) AS t, length(?5) AS n"),
        arguments));
    const QStringList names{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                            QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("f")};
    for (qsizetype i = 0; i < names.size(); ++i)
        EXPECT_EQ(row.value(names[i]), SqlValue(texts[i])) << names[i].toStdString();
    // The engine is asked for the type because it sees what was really bound: a null QString
    // passed on as NULL would give "null" here.
    EXPECT_EQ(row.value(QStringLiteral("t")), SqlValue(QStringLiteral("text")));
    // 3,000 x and one accented letter are 3,001 characters, though 3,002 bytes in UTF-8; length()
    // counts characters for text.
    EXPECT_EQ(row.value(QStringLiteral("n")), SqlValue(qint64(3001)));
}

// A statement runs again from its cache: a NULL given after a value reads NULL, also when the run
// before failed while binding its values.
TEST(DbQueries, NullAfterAValueInTheSameStatementIsNull) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    SqliteConnection* connection = runTask(database->openConnection());
    const QString sql = QStringLiteral("SELECT ?1 AS a, ?2 AS b");
    // The connection is used directly with the same SQL text each time, so each run takes up the
    // cached statement with whatever the run before left bound to it.
    const auto run = [&](const SqlArguments& arguments) { return connection->query(sql, arguments).first(); };
    const SqlRow nulls{{"a", std::monostate{}}, {"b", std::monostate{}}};
    EXPECT_EQ(run({QStringLiteral("x"), qint64(2)}), (SqlRow{{"a", QString("x")}, {"b", qint64(2)}}));
    EXPECT_EQ(run({std::monostate{}, std::monostate{}}), nulls);
    // Longer than the engine takes: the first value is bound by then, the second fails.
    sqlite3_limit(connection->handle(), SQLITE_LIMIT_LENGTH, 100);
    EXPECT_THROW(run({QStringLiteral("x"), QString(200, u'y')}), SqliteException);
    EXPECT_EQ(run({std::monostate{}, std::monostate{}}), nulls);
}

// Every row maps its own values by column name, whatever the names' order in the result; a name
// given twice keeps the later column's value.
TEST(DbQueries, EachRowMapsItsOwnValuesByName) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    // The second row has NULL in the first column named a and 'q' in the second, so keeping the
    // earlier one would show. The third row has a number where the others have text, so a value's
    // type has to be read for each row and not once per column.
    const QList<SqlRow> rows = runTask(database->selectRows(
        QStringLiteral("SELECT column1 AS z, column2 AS a, column3 AS a, column1 || '!' AS m "
                       "FROM (VALUES (1, 'x', 'y'), (2, NULL, 'q'), (3, 'r', 4.5))")));
    const QList<SqlRow> expected{
        {{"a", QString("y")}, {"m", QString("1!")}, {"z", qint64(1)}},
        {{"a", QString("q")}, {"m", QString("2!")}, {"z", qint64(2)}},
        {{"a", 4.5}, {"m", QString("3!")}, {"z", qint64(3)}},
    };
    EXPECT_EQ(rows, expected);
}

// A packed result unpacks to the values an unpacked query gives, every kind of value among them,
// an empty text apart from NULL and from an empty blob, and a text that holds a zero.
TEST(DbQueries, APackedResultUnpacksToTheQuerysValues) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    SqliteConnection* connection = runTask(database->openConnection());
    // -9007199254740993 is one beyond 2^53, which a double cannot hold, so an integer passed
    // through a double would come back ending in 992. The text with char(0) inside needs a stored
    // length, as reading up to a terminator would stop after its first letter.
    const QString sql = QStringLiteral(
        "SELECT column1 AS a, column2 AS b FROM (VALUES (1, 'Gr\u00FC\u00DFe \U0001F333'), (-9007199254740993, ''), "
        "(2.5, NULL), (x'', x'00ff10'), ('a' || char(0) || 'b', -0.0), (?, ?))");
    const SqlArguments arguments{QString(5000, u'\u00E9'), QByteArray(3, '\0')};
    const SqlResult expected = connection->queryValues(sql, arguments);
    const PackedResult packed = connection->queryPacked(sql, arguments);
    EXPECT_EQ(packed.rowCount, 6);
    const SqlResult unpacked = packed.unpack();
    EXPECT_EQ(unpacked.columns, expected.columns);
    EXPECT_EQ(unpacked.rows, expected.rows);
    // These two checks name the value outright. The comparison above sets one query path against
    // the other and would still hold if both turned an empty text or an empty blob into NULL.
    EXPECT_EQ(unpacked.rows[1][1], SqlValue(QString(""))) << "an empty text stays text";
    EXPECT_EQ(unpacked.rows[3][0], SqlValue(QByteArray())) << "an empty blob stays a blob";

    // A result without rows must still carry its column names, as there is no row to take them
    // from.
    const PackedResult none = connection->queryPacked(QStringLiteral("SELECT 1 AS one WHERE 0"));
    EXPECT_EQ(none.unpack().rows, QList<QList<SqlValue>>{});
    EXPECT_EQ(none.unpack().columns, QStringList{QStringLiteral("one")});
}

TEST(DbQueries, FirstRowOrNothing) {
    QTemporaryDir dir;
    auto database = test::databaseIn(dir.path(), test::makeKey());
    runTask(test::insertMapRow(*database, QStringLiteral("a")));
    runTask(test::insertMapRow(*database, QStringLiteral("b")));

    // An empty condition matches both rows, so the ordering by rowid decides, and "a" was inserted
    // first.
    const auto first = runTask(database->maps().selectFirstOrNull({}, QStringLiteral("rowid")));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, QStringLiteral("a"));
    // A search without a match gives an empty optional and no error. readSingleRow at the end of
    // the test has the opposite contract and throws NoElementError, so callers choose between the
    // two by whether a missing row is normal.
    EXPECT_FALSE(runTask(database->maps().selectFirstOrNull(columnEquals("id", QStringLiteral("zz")))));
    const auto chosen = runTask(database->maps().selectFirstOrNull(columnEquals("id", QStringLiteral("b"))));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->id, QStringLiteral("b"));

    const SqlArguments none{QStringLiteral("zz")};
    EXPECT_THROW(runTask(database->readSingleRow(QStringLiteral("SELECT id FROM maps WHERE id = ?"), none)),
                 NoElementError);
}

}  // namespace
}  // namespace tarnwell
