/*
 * Moves a real encrypted database between two temporary directories and checks after each success
 * or failure which directory is in force and whether its rows can be read. The fixture builds the
 * old directory, records it as the current one and takes a snapshot of its bytes; move then runs
 * the code under test with a file layer that can be told to fail. Results are read from several
 * sides: the stored preference, the notifier's state, the bytes on disk and a query with the
 * session key. Other tests plant the journal of a killed move and run the completion that a start
 * would run. The session key must be set before a database is opened here, and it is cleared after
 * each test.
 */
#include "app/security/data_directory_move.h"

#include "app/db/cipher_setup.h"
#include "app/db/sqlite_connection.h"
#include "app/settings/data_dir_notifier.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/security/faulty_files.h"
#include "tests/support/fake_channels.h"
#include "tests/support/file_mode.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;

// The faulty files of the key tests, plus a destination with little room, a copy that comes out
// short or damaged, and a size that cannot be read.
class MoveFiles : public test::FaultyFiles {
public:
    using FaultyFiles::FaultyFiles;

    // Unset means the real free space; a value, even 0, replaces it.
    std::optional<qint64> free;
    QString noSpaceWhenCopying;  // a name
    QString shortCopyOf;
    QString damagedCopyOf;
    // Like the three above, compared with the bare file name, so the fault hits that file in
    // whichever directory it is.
    QString unreadableSize;

    // The full-disk fault throws before anything is written. The other two let the real copy
    // finish and then spoil the result, so the copying itself reports success and only a later
    // check can find the damage.
    void copy(const QString& from, const QString& to) override {
        const QString name = QFileInfo(from).fileName();
        // The text carries the system's wording for a full disk; the tests expect such a failure
        // to be reported as missing space, with the bytes required.
        if (name == noSpaceWhenCopying)
            throw FileOperationException(QStringLiteral("Writing failed for ") + to +
                                         QStringLiteral(": No space left on device"));
        FaultyFiles::copy(from, to);
        // One byte is the smallest loss that a comparison of sizes must notice.
        if (name == shortCopyOf) QFile::resize(to, QFileInfo(to).size() - 1);
        if (name == damagedCopyOf) {
            QFile file(to);
            if (!file.open(QIODevice::ReadWrite)) throw FileOperationException(QStringLiteral("damage"));
            file.seek(file.size() / 2);
            // peek leaves the position where it was, so the write below lands on the very bytes
            // just read. The length does not change, and a comparison of sizes cannot see the
            // damage.
            const QByteArray middle = file.peek(16);
            QByteArray flipped = middle;
            // Inverting every bit makes each byte differ from what it was, whatever it was.
            for (char& c : flipped) c = char(~c);
            file.write(flipped);
        }
    }
    qint64 fileSize(const QString& path) override {
        if (QFileInfo(path).fileName() == unreadableSize)
            throw FileOperationException(QStringLiteral("size unreadable: ") + path);
        return FaultyFiles::fileSize(path);
    }
    qint64 freeBytes(const QString& directory) override { return free ? *free : FaultyFiles::freeBytes(directory); }
};

class DataDirectoryMoveTest : public ::testing::Test {
public:
    void SetUp() override {
        oldDir = QDir(temp.path()).filePath(QStringLiteral("old"));
        // Neither the folder nor its parent exists yet, so the move has to create both.
        newDir = QDir(temp.path()).filePath(QStringLiteral("nested/new"));
        ASSERT_TRUE(QDir().mkpath(oldDir));
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [this](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                if (method == QLatin1String("set")) {
                    // The error is returned before the map is touched, so a failed store leaves
                    // the former value readable.
                    if (preferencesFail)
                        return reply(MethodResult::error(QStringLiteral("io"), QStringLiteral("disk")));
                    preferences[args.toMap().value(QStringLiteral("key")).toString()] =
                        args.toMap().value(QStringLiteral("value"));
                } else if (method == QLatin1String("remove")) {
                    preferences.remove(args.toString());
                } else if (method == QLatin1String("get")) {
                    // A key that was never stored gives an invalid QVariant, which reads as an
                    // empty string in inForce.
                    return reply(MethodResult::success(preferences.value(args.toString())));
                }
                reply(MethodResult::success());
            });
        // Has to come before the first keyed connection, since the database is created under this
        // key and readableMaps opens it with the same one.
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 's')));
        {
            // The block closes the connection before the snapshot is taken, so the bytes compared
            // later are those of a database at rest.
            SqliteConnection connection(in(oldDir, "tarnwell.db"));
            keyDatabaseConnection(connection, sessionMasterKey());
            connection.execute(QStringLiteral("CREATE TABLE maps (id TEXT PRIMARY KEY, title TEXT)"));
            // Titles of 120 to 160 characters make about 30 KB of text, so the middle of the file,
            // where a copy gets damaged, lies well inside the database.
            for (int i = 0; i < 200; ++i)
                connection.execute(QStringLiteral("INSERT INTO maps VALUES (?, ?)"),
                                   {QStringLiteral("m%1").arg(i), QStringLiteral("Map %1 ").arg(i).repeated(20)});
        }
        write(in(oldDir, "crypto_header.json"), "{\"header\":1}");
        write(in(oldDir, "settings.enc"), "encrypted settings");
        // A move must leave this one behind; the tests expect it alone in the old directory after
        // a success.
        write(in(oldDir, "tarnwell.db.rot.bak"), "rotation backup");
        // Goes through the preferences handler above, so the stored value and the notifier agree
        // on the old directory before a test starts.
        test::runTask(notifier->set(oldDir));
        // Taken last, once all files are written: every later check for an untouched old directory
        // compares with it.
        oldBytes = snapshot(oldDir);
    }
    void TearDown() override { clearSessionMasterKey(); }

    static QString in(const QString& directory, const char* name) {
        return QDir(directory).filePath(QLatin1String(name));
    }
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Maps names to whole contents, so one comparison finds a missing, an added and a changed
    // file. Subfolders are not looked at.
    static QMap<QString, QByteArray> snapshot(const QString& directory) {
        QMap<QString, QByteArray> files;
        for (const QString& name : QDir(directory).entryList(QDir::Files | QDir::Hidden)) {
            QFile file(QDir(directory).filePath(name));
            if (file.open(QIODevice::ReadOnly)) files[name] = file.readAll();
        }
        return files;
    }
    // How many maps the session key reads from the directory's database; -1 when it cannot.
    static int readableMaps(const QString& directory) {
        // Opening creates a missing database, as SetUp relies on. Without this check the probe
        // itself would put a file into the directory it examines.
        if (!QFile::exists(in(directory, "tarnwell.db"))) return -1;
        try {
            SqliteConnection connection(in(directory, "tarnwell.db"));
            keyDatabaseConnection(connection, sessionMasterKey());
            return int(connection.query(QStringLiteral("SELECT id FROM maps")).size());
        } catch (const std::exception&) {
            return -1;
        }
    }
    // Reads what was stored, as the next start would, and not what the notifier holds in memory;
    // the two are checked apart.
    QString inForce() const { return preferences.value(QStringLiteral("data_dir")).toString(); }

    MigrationResult move(MoveFiles& files, QString target = {}) {
        DataMoveSteps steps;
        steps.files = &files;
        // Left unset, the step keeps the real proof, which opens the copy. The replacement fails
        // whatever the copy looks like.
        if (proveFails)
            steps.proveReadable = [](QString) -> QCoro::Task<> { throw StateError(QStringLiteral("cannot open")); };
        return test::runTask(moveDataDirectory(notifier, target.isEmpty() ? newDir : target, oldDir, steps));
    }
    // A failed move keeps the old directory whole and in force, and leaves no database behind
    // that a retry would switch to.
    void expectOldDirectoryInForce(const MigrationResult& result) {
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.rollbackPerformed);
        EXPECT_EQ(inForce(), oldDir);
        EXPECT_EQ(notifier->state(), oldDir);
        // Compares the whole directory, so a journal left in it counts as a failure as well.
        EXPECT_EQ(snapshot(oldDir), oldBytes);
        EXPECT_EQ(readableMaps(oldDir), 200);
        EXPECT_FALSE(QFile::exists(in(newDir, "tarnwell.db")));
    }

    QTemporaryDir temp;
    QString oldDir;
    QString newDir;
    QVariantMap preferences;
    // Makes only the storing of a value fail; reading and removing go on working.
    bool preferencesFail = false;
    bool proveFails = false;
    test::ScopedChannels channels;
    // Declared after the channels, so it is built when they exist and destroyed before they go.
    std::shared_ptr<DataDirNotifier> notifier = std::make_shared<DataDirNotifier>();
    QMap<QString, QByteArray> oldBytes;
};

TEST_F(DataDirectoryMoveTest, MoveCopiesProvesSwitchesThenDeletes) {
    test::LogCapture log;
    MoveFiles files;
    const MigrationResult result = move(files);
    ASSERT_TRUE(result.success) << describeMigrationError(result.error).toStdString();
    // False tells a move that copied from one that merely took over a database already there.
    EXPECT_FALSE(result.switched);
    EXPECT_FALSE(result.rollbackPerformed);
    EXPECT_EQ(result.newDbPath, in(newDir, "tarnwell.db"));
    EXPECT_EQ(inForce(), newDir);
    EXPECT_EQ(readableMaps(newDir), 200);
    EXPECT_EQ(snapshot(newDir).value(QStringLiteral("settings.enc")), QByteArray("encrypted settings"));
    // The rotation backup is not data; it stays where it was.
    EXPECT_EQ(QDir(oldDir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("tarnwell.db.rot.bak")});
    EXPECT_EQ(log.linesWith(QStringLiteral("[migrate] database moved")).size(), 1);
    // The log may say that the database moved, but not where to: a path can hold the user's name.
    EXPECT_FALSE(log.lines().join(u'\n').contains(newDir));
    EXPECT_EQ(test::fileMode(newDir), 0700u) << "the folder the move made is its owner's alone";
    EXPECT_FALSE(QFile::exists(in(oldDir, "data_move.json")));
    EXPECT_FALSE(QFile::exists(in(newDir, "data_move.json")));
}

// Every changing step of the file work may fail: before the switch the old directory stays in
// force; a failure while deleting the old files only leaves them behind. The maps are readable
// from the directory in force every time.
TEST_F(DataDirectoryMoveTest, AFailureAtAnyFileStepLeavesOneReadableDirectoryInForce) {
    // A first run without a fault records the changing steps in order. Its list gives the number
    // of runs below and the step at which each one fails.
    MoveFiles counting;
    ASSERT_TRUE(move(counting).success);
    const QStringList steps = counting.steps();
    // The first removal in the old directory marks the border: by then the switch is done, so a
    // failure from there on no longer undoes the move.
    const auto firstDelete = std::find_if(steps.begin(), steps.end(), [this](const QString& step) {
        return step.startsWith(QStringLiteral("remove ") + oldDir);
    });
    // Without a border every step would count as one before the switch, and the expectations below
    // would be wrong.
    ASSERT_NE(firstDelete, steps.end());
    for (int failAt = 0; failAt < steps.size(); ++failAt) {
        SCOPED_TRACE(steps[failAt].toStdString());
        // Puts back what the last run changed. The copy must go, or the next move would find a
        // database there and switch to it; the old files and the preference return to their first
        // state.
        QDir(newDir).removeRecursively();
        QDir(oldDir).removeRecursively();
        QDir().mkpath(oldDir);
        for (auto it = oldBytes.begin(); it != oldBytes.end(); ++it) write(QDir(oldDir).filePath(it.key()), it.value());
        test::runTask(notifier->set(oldDir));

        test::LogCapture log;
        MoveFiles files(failAt);
        const MigrationResult result = move(files);
        // With the first deletion at index 9, say, failures at 0 to 8 must leave the old directory
        // in force, and failures from 9 on must still give a successful move.
        if (failAt < firstDelete - steps.begin()) {
            expectOldDirectoryInForce(result);
        } else {
            EXPECT_TRUE(result.success);
            EXPECT_EQ(inForce(), newDir);
            EXPECT_EQ(readableMaps(newDir), 200);
            // Just one step fails in each run, so one of the two messages appears once: either a
            // data file or a journal could not be removed.
            EXPECT_EQ(log.linesWith(QStringLiteral("[migrate] old files left behind")).size() +
                          log.linesWith(QStringLiteral("[migrate] the journal of a move was not removed")).size(),
                      1);
        }
        // The next start, in the directory in force, finishes what the failure left.
        completeInterruptedMoveIn(inForce());
        EXPECT_FALSE(QFile::exists(in(oldDir, "data_move.json")));
        EXPECT_FALSE(QFile::exists(in(newDir, "data_move.json")));
        // After a switch the completion also deletes the old files that the failure left, all but
        // the rotation backup. Before a switch it must leave the old data as it was.
        if (inForce() == newDir)
            EXPECT_EQ(QDir(oldDir).entryList(QDir::Files), QStringList{QStringLiteral("tarnwell.db.rot.bak")});
        else
            EXPECT_EQ(snapshot(oldDir), oldBytes);
    }
}

// A case gets the fixture as well as the files, because the failing proof is a flag of the
// fixture.
struct FailedStep {
    const char* name;
    std::function<void(MoveFiles&, DataDirectoryMoveTest&)> arrange;
    const char* text;  // the start of the user text
};

TEST_F(DataDirectoryMoveTest, FailedComparisonProofOrSpaceKeepsTheOldDirectory) {
    const qint64 dbSize = QFileInfo(in(oldDir, "tarnwell.db")).size();
    // The settings text is 18 bytes long, so the copy cut by one has the 17 that the message
    // names. The damaged database keeps its size and passes that comparison; it has to be caught
    // by the real proof, which reads it.
    const std::vector<FailedStep> cases{
        {"short copy", [](MoveFiles& f, DataDirectoryMoveTest&) { f.shortCopyOf = QStringLiteral("settings.enc"); },
         "File size mismatch after copy. Source: 18 B, Copied: 17 B"},
        {"damaged copy read with the real proof",
         [](MoveFiles& f, DataDirectoryMoveTest&) { f.damagedCopyOf = QStringLiteral("tarnwell.db"); },
         "Cannot access database at new location: "},
        {"copy that does not open", [](MoveFiles&, DataDirectoryMoveTest& t) { t.proveFails = true; },
         "Cannot access database at new location: "},
        {"destination without room", [](MoveFiles& f, DataDirectoryMoveTest&) { f.free = 10; },
         "Not enough disk space. Required: "},
        {"disk full while copying",
         [](MoveFiles& f, DataDirectoryMoveTest&) { f.noSpaceWhenCopying = QStringLiteral("tarnwell.db"); },
         "Not enough disk space. Required: "},
    };
    for (const FailedStep& step : cases) {
        SCOPED_TRACE(step.name);
        QDir(newDir).removeRecursively();
        // This flag belongs to the fixture and would last into the next case, while the other
        // faults end with their MoveFiles object.
        proveFails = false;
        MoveFiles files;
        step.arrange(files, *this);
        const MigrationResult result = move(files);
        expectOldDirectoryInForce(result);
        // Only the start is compared, since the rest holds sizes or details that differ from run
        // to run.
        EXPECT_TRUE(describeMigrationError(result.error).startsWith(QLatin1String(step.text)))
            << describeMigrationError(result.error).toStdString();
    }
    MoveFiles full;
    full.free = 10;
    const MigrationResult noRoom = move(full);
    EXPECT_EQ(noRoom.error->code(), MigrationErrorCode::diskFull);
    EXPECT_TRUE(describeMigrationError(noRoom.error).endsWith(QStringLiteral(", Available: 10 B")));
    // The room is checked before the first copy, so a move that cannot fit writes no data at the
    // destination.
    EXPECT_FALSE(full.steps().join(u'\n').contains(QStringLiteral("copy ")));
    MoveFiles diskFull;
    // The other way to the same error: the check finds enough room, but the disk fills during the
    // copy.
    diskFull.noSpaceWhenCopying = QStringLiteral("tarnwell.db");
    const auto error = move(diskFull).error;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), MigrationErrorCode::diskFull);
    // The required size is that of the database alone, not the sum of all files. The fallback of
    // -1 makes a missing value fail the comparison.
    EXPECT_EQ(error->requiredBytes.value_or(-1), dbSize);
}

TEST_F(DataDirectoryMoveTest, PreferenceThatCannotBeStoredKeepsTheOldFilesAndLocation) {
    // No file step fails here, only the switch itself. The old files may be deleted only after the
    // new location is stored, so all of them must still be there.
    preferencesFail = true;
    MoveFiles files;
    const MigrationResult result = move(files);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(snapshot(oldDir), oldBytes);
    EXPECT_EQ(notifier->state(), oldDir);
    EXPECT_EQ(readableMaps(oldDir), 200);
}

TEST_F(DataDirectoryMoveTest, TheSameDirectoryWrittenAnotherWayIsRefused) {
    ASSERT_TRUE(QFile::link(oldDir, QDir(temp.path()).filePath(QStringLiteral("alias"))));
    // Comparing the strings would catch only the first spelling. The others differ by a trailing
    // slash, a detour through the parent and a symbolic link.
    const QStringList spellings{oldDir, oldDir + QStringLiteral("/"), oldDir + QStringLiteral("/../old"),
                                QDir(temp.path()).filePath(QStringLiteral("alias"))};
    for (const QString& target : spellings) {
        SCOPED_TRACE(target.toStdString());
        MoveFiles files;
        const MigrationResult result = move(files, target);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(describeMigrationError(result.error), QStringLiteral("Source and destination paths are identical"));
        // Taking the two for different folders would be costly: the deletion after the switch
        // would hit the only copy of the data.
        EXPECT_EQ(snapshot(oldDir), oldBytes);
        EXPECT_EQ(inForce(), oldDir);
    }
}

TEST_F(DataDirectoryMoveTest, ChecksBeforeCopyingNameTheirCause) {
    {
        MoveFiles files(1);  // the probe write at the destination, after the journal
        const MigrationResult result = move(files);
        EXPECT_EQ(describeMigrationError(result.error), QStringLiteral("Permission denied: Cannot access ") + newDir);
        EXPECT_EQ(snapshot(oldDir), oldBytes);
    }
    {
        // A write-ahead log beside a database whose size cannot be read is reported as a database
        // in use, not as a missing permission.
        write(in(oldDir, "tarnwell.db-wal"), "wal");
        MoveFiles files;
        files.unreadableSize = QStringLiteral("tarnwell.db");
        const MigrationResult result = move(files);
        EXPECT_EQ(describeMigrationError(result.error),
                  QStringLiteral("Database is currently in use. Please close the app and try again."));
        // The fixture wrote no such file, so it is taken away again before the next check.
        QFile::remove(in(oldDir, "tarnwell.db-wal"));
    }
    {
        MoveFiles files;
        // Called directly, because move always names the old directory as the source.
        const auto missing = test::runTask(moveDataDirectory(
            notifier, newDir, QDir(temp.path()).filePath(QStringLiteral("absent")), DataMoveSteps{&files}));
        EXPECT_EQ(describeMigrationError(missing.error), QStringLiteral("Permission denied: Cannot access ") +
                                                             QDir(temp.path()).filePath(QStringLiteral("absent")));
    }
}

TEST_F(DataDirectoryMoveTest, DestinationWithADatabaseIsSwitchedToWithoutCopying) {
    ASSERT_TRUE(QDir().mkpath(newDir));
    // These bytes are no real database. The key header beside them is what makes the folder count
    // as having one, and the move does not try to read it.
    write(in(newDir, "tarnwell.db"), "another database");
    write(in(newDir, "crypto_header.json"), "its header");
    MoveFiles files;
    const MigrationResult result = move(files);
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.switched);
    EXPECT_EQ(inForce(), newDir);
    // A switch deletes nothing: the old directory keeps its data and is remembered as the previous
    // one.
    EXPECT_EQ(snapshot(oldDir), oldBytes);
    EXPECT_EQ(snapshot(newDir).value(QStringLiteral("tarnwell.db")), QByteArray("another database"));
    EXPECT_EQ(preferences.value(QStringLiteral("data_dir_previous")).toString(), oldDir)
        << "the start pages can lead back";
}

// A tarnwell.db with no key header beside it (the half copy of a killed move, say) opens for nobody:
// the move is no switch to it. Refused unless the user agreed, then copied over like an empty folder.
TEST_F(DataDirectoryMoveTest, AnUnopenableDatabaseAtTheDestinationIsReplacedOnlyWhenAgreed) {
    const QString plain = QDir(temp.path()).filePath(QStringLiteral("legacy"));
    ASSERT_TRUE(QDir().mkpath(plain));
    // The length of 16 takes in the zero byte that ends the 15 characters, which completes the
    // signature of an SQLite file. This is how a database without a key header is still
    // recognised.
    write(in(plain, "tarnwell.db"), QByteArray("SQLite format 3", 16) + "rows");
    EXPECT_EQ(destinationContentOf(plain), DestinationContent::database) << "a legacy plaintext database is one";
    EXPECT_EQ(destinationContentOf(oldDir), DestinationContent::database);
    // The folder does not exist at this point, which counts the same as one without a database.
    EXPECT_EQ(destinationContentOf(newDir), DestinationContent::noDatabase);

    ASSERT_TRUE(QDir().mkpath(newDir));
    // Has neither the SQLite signature nor a header beside it, so nothing could open it.
    const QByteArray halfCopy = QByteArray(4096, 'h');
    write(in(newDir, "tarnwell.db"), halfCopy);
    EXPECT_EQ(destinationContentOf(newDir), DestinationContent::unopenableDatabase);

    // move gives no consent, so this covers what happens by default: an error, and both
    // directories as they were.
    MoveFiles refusing;
    const MigrationResult refused = move(refusing);
    EXPECT_FALSE(refused.success);
    EXPECT_FALSE(refused.switched);
    EXPECT_EQ(describeMigrationError(refused.error), QString::fromUtf8(kUnopenableDestinationMessage));
    EXPECT_EQ(inForce(), oldDir);
    EXPECT_EQ(snapshot(oldDir), oldBytes);
    EXPECT_EQ(snapshot(newDir).value(QStringLiteral("tarnwell.db")), halfCopy) << "nothing is taken without asking";
}

TEST_F(DataDirectoryMoveTest, AnAgreedReplacementCopiesOverTheUnopenableDatabase) {
    ASSERT_TRUE(QDir().mkpath(newDir));
    write(in(newDir, "tarnwell.db"), QByteArray(4096, 'h'));
    MoveFiles files;
    // Built by hand because move has no way to pass on the user's consent.
    DataMoveSteps steps;
    steps.files = &files;
    const MigrationResult result =
        test::runTask(moveDataDirectory(notifier, newDir, oldDir, steps, UnopenableDestination::replace));
    ASSERT_TRUE(result.success) << describeMigrationError(result.error).toStdString();
    // Consent leads to a full copy, not to a switch, so the rows and the key header must both come
    // from the old directory.
    EXPECT_FALSE(result.switched);
    EXPECT_EQ(inForce(), newDir);
    EXPECT_EQ(readableMaps(newDir), 200);
    EXPECT_TRUE(QFile::exists(in(newDir, "crypto_header.json")));
    EXPECT_FALSE(QFile::exists(in(newDir, "data_move.json")));
    EXPECT_FALSE(QFile::exists(in(oldDir, "data_move.json")));
}

TEST_F(DataDirectoryMoveTest, ThePlaintextBackupMovesWithTheRestAndIsReported) {
    // Added after the snapshot in SetUp, so the backup is checked by name and not through
    // oldBytes.
    write(in(oldDir, "tarnwell.db.plain.bak"), "SQLite format 3");
    MoveFiles files;
    const MigrationResult result = move(files);
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.movedPlainBackup);
    EXPECT_FALSE(QFile::exists(in(oldDir, "tarnwell.db.plain.bak")));
    EXPECT_EQ(snapshot(newDir).value(QStringLiteral("tarnwell.db.plain.bak")), QByteArray("SQLite format 3"));
}

// The journal of a killed move names a destination that is out of reach at the next start (a drive
// not plugged in): it stays until the destination is back, then the copy there goes.
TEST_F(DataDirectoryMoveTest, AKilledMovesCopyOutOfReachIsRemovedOnceItIsBack) {
    // With proven false the copy was never shown to be readable, so it is the copy that has to go
    // and not the source.
    const QByteArray journal = QStringLiteral(R"({"from":"%1","to":"%2","proven":false})").arg(oldDir, newDir).toUtf8();
    write(in(oldDir, "data_move.json"), journal);
    test::LogCapture log;
    // While the destination is missing nothing can be cleaned there. Dropping the journal now
    // would lose the only note of where the half copy lies.
    completeInterruptedMoveIn(oldDir);
    EXPECT_TRUE(QFile::exists(in(oldDir, "data_move.json")));

    ASSERT_TRUE(QDir().mkpath(newDir));
    // The destination has the same journal, as a killed move leaves one at both ends; it must
    // vanish together with the copy.
    write(in(newDir, "data_move.json"), journal);
    write(in(newDir, "tarnwell.db"), "half a copy");
    write(in(newDir, "notes.txt"), "the user's own file");
    completeInterruptedMoveIn(oldDir);
    // Only the move's own files are removed. Deleting the whole folder would take the user's note
    // with it.
    EXPECT_EQ(QDir(newDir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("notes.txt")});
    EXPECT_FALSE(QFile::exists(in(oldDir, "data_move.json")));
    EXPECT_EQ(snapshot(oldDir), oldBytes);
    // One line over both calls: the first, which could not reach the copy, must not claim a
    // removal.
    EXPECT_EQ(log.linesWith(QStringLiteral("[migrate] removed the unfinished copy of an interrupted move")).size(), 1);
}

// A killed move's copy is removed only while the folder it came from still holds the data whole:
// with that gone (deleted by hand, say) the copy may be all there is, wherever the start finds it.
TEST_F(DataDirectoryMoveTest, AKilledMovesCopyStaysWhenItsSourceNoLongerHoldsTheDatabase) {
    const QByteArray journal = QStringLiteral(R"({"from":"%1","to":"%2","proven":false})").arg(oldDir, newDir).toUtf8();
    // Either folder may be the one a start opens, and both ways have to spare the copy.
    for (const bool startInSource : {true, false}) {
        SCOPED_TRACE(startInSource ? "start in the source" : "start in the copy");
        QDir(newDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(newDir));
        // Here the destination gets all the files, so the copy is a usable one although the
        // journal does not call it proven.
        for (auto it = oldBytes.begin(); it != oldBytes.end(); ++it) write(QDir(newDir).filePath(it.key()), it.value());
        // On the second pass the database is already gone and remove returns false; the second
        // half of the condition accepts that.
        ASSERT_TRUE(QFile::remove(in(oldDir, "tarnwell.db")) || !QFile::exists(in(oldDir, "tarnwell.db")));
        // Written anew on each pass, since the completion before may have removed it.
        write(in(oldDir, "data_move.json"), journal);
        write(in(newDir, "data_move.json"), journal);
        completeInterruptedMoveIn(startInSource ? oldDir : newDir);
        EXPECT_TRUE(QFile::exists(in(newDir, "tarnwell.db")));
        EXPECT_TRUE(QFile::exists(in(newDir, "crypto_header.json")));
    }
}

TEST(MigrationTextsTest, ByteSizesAndErrorTexts) {
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB, and 1023.999 is shown as 1024.0. Sizes below 1024 are printed as whole bytes.
    const std::pair<qint64, const char*> sizes[] = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},      {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatByteSize(bytes), QLatin1String(text)) << bytes;
    // A result without an error still needs a text to show.
    EXPECT_EQ(describeMigrationError(std::nullopt), QStringLiteral("Unknown error"));
    EXPECT_EQ(describeMigrationError(UnknownMigrationException(QStringLiteral("No current data directory set"))),
              QStringLiteral("No current data directory set"));
    // The message given to a space error does not appear; its text is made from the two sizes,
    // here 2048 and 0 bytes.
    EXPECT_EQ(describeMigrationError(DiskSpaceMigrationException(QStringLiteral("x"), 2048, 0)),
              QStringLiteral("Not enough disk space. Required: 2.0 KB, Available: 0 B"));
}

}  // namespace
}  // namespace tarnwell
