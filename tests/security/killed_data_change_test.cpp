// A passphrase change and a move of the data directory killed at each of their file steps: the
// next start unlocks with the passphrase in force (the old one unless the change completed), every
// map reads back whole, the settings are those of before, and no file of the work is left over.

#include "app/db/map_database.h"
#include "app/security/data_directory_leftovers.h"
#include "app/security/database_files.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "app/settings/settings_store.h"
#include "app/storage/master_key.h"
#include "tests/db/db_test_support.h"
#include "tests/security/data_change_fixture.h"
#include "tests/support/map_document_text.h"
#include "tests/support/run_task.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Depends on the index alone, times included, so each run builds the same documents.
MapDocument sampleMap(int index) {
    const Timestamp now = Timestamp::fromTimePoint(std::chrono::system_clock::time_point(std::chrono::hours(490'000 + index)));
    MapDocument document;
    document.id = QStringLiteral("map-%1").arg(index);
    document.title = QStringLiteral("Map %1").arg(index);
    document.createdAt = now;
    document.modifiedAt = now;
    MapSheet sheet;
    sheet.id = document.id + QStringLiteral("-sheet");
    sheet.mapId = document.id;
    sheet.title = document.title;
    sheet.rootNodeId = document.id + QStringLiteral("-n0");
    document.sheets = {sheet};
    // Three children per parent: nodes 1 to 3 hang under 0, nodes 4 to 6 under 1, and node 59
    // under 19. A parent therefore stands before its children in the list.
    for (int n = 0; n < 60; ++n) {
        MapNode node;
        node.id = document.id + QStringLiteral("-n%1").arg(n);
        node.mapId = document.id;
        node.sheetId = sheet.id;
        if (n > 0) node.parentId = document.id + QStringLiteral("-n%1").arg((n - 1) / 3);
        // For single digits this is 16 characters repeated 8 times, 128 per node. Sixty nodes give
        // over 7 KB per map, more than one SQLite page of the default 4 KiB.
        node.text = QStringLiteral("Node %1 of map %2 ").arg(n).arg(index).repeated(8);
        node.createdAt = now;
        node.modifiedAt = now;
        document.nodes << node;
    }
    return document;
}

// SetUp builds one finished data directory under the old passphrase and keeps it as a template.
// Each round then calls restore() to copy it into place, runChild() to work on it in another
// process, and startAndUnlock() to act as the next start and check the contents.
class KilledDataChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders.root = root.path();
        test::serveDataChangeChannels(channels, folders);
        // Lies in a directory of its own outside root, so that restore() can empty root without
        // touching it.
        pristine = QDir(template_.path()).filePath(QStringLiteral("data"));
        ASSERT_TRUE(QDir().mkpath(pristine));
        auto [key, header] = runTask(createKeyHeader(QString::fromLatin1(test::kOldPassphrase), std::nullopt));
        writeKeyHeaderAt(QDir(pristine).filePath(QString::fromLatin1(kKeyHeaderFileName)), header);
        {
            const auto database = test::databaseIn(pristine, key);
            for (int i = 0; i < 3; ++i) {
                runTask(database->saveMapDocument(sampleMap(i)));
                // The reference is the text of the map as loaded back, not as built, so anything
                // the storage itself normalises does not count as damage later.
                maps[QStringLiteral("map-%1").arg(i)] = test::mapDocumentText(runTask(database->loadMapDocument(QStringLiteral("map-%1").arg(i))));
            }
            // Closed before restore() copies the files, so that the copies hold a finished
            // database.
            database->close();
        }
        // writeSettingsFileIn takes no key argument; the session key has to be in place while it
        // runs.
        setSessionMasterKey(key);
        writeSettingsFileIn(pristine, settings);
        clearSessionMasterKey();
    }
    void TearDown() override { clearSessionMasterKey(); }

    void restore() {
        // Hidden entries are removed too, otherwise something left by the previous kill could be
        // blamed on the next.
        for (const QString& name : QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QString path = QDir(root.path()).filePath(name);
            if (QFileInfo(path).isDir())
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
        // The target of the move is not created here, so each move starts without it.
        QDir().mkpath(folders.data());
        QDir().mkpath(folders.support());
        // QFile::copy does not overwrite an existing file, so this relies on the removal above.
        for (const QString& name : QDir(pristine).entryList(QDir::Files))
            QFile::copy(QDir(pristine).filePath(name), QDir(folders.data()).filePath(name));
        // A finished move leaves the preference on the other folder; this points it back.
        folders.storePreferences({{"data_dir", toUtf8(folders.data())}});
    }

    // The step count is known only for a child that ran to its end, since it is printed last;
    // after a kill it stays 0.
    struct ChildEnd {
        bool killed = false;
        int steps = 0;
    };
    // Steps count from 0, and the child dies before the chosen one takes effect: with killAt 3,
    // steps 0 to 2 are done and step 3 is not.
    ChildEnd runChild(const char* work, int killAt) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(TW_KILLED_DATA_CHANGE_CHILD),
                    {root.path(), QString::fromLatin1(work), QString::number(killAt)});
        EXPECT_TRUE(child.waitForFinished(60'000));
        if (child.exitStatus() == QProcess::CrashExit) return {true, 0};
        EXPECT_EQ(child.exitCode(), 0) << "the unkilled work finishes";
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
        // The child prints a line such as "steps 12"; the part after the blank is the number.
        return {false, out.section(u' ', 1).toInt()};
    }

    // The next start: the rollback and the removal of leftovers, then the unlock with whichever
    // passphrase the header in force takes. Gives that passphrase.
    QString startAndUnlock(const std::string& context) {
        runTask(recoverInterruptedRekey());
        runTask(removeLeftovers());
        const QString directory = folders.inForce();
        const auto header = readKeyHeaderAt(QDir(directory).filePath(QString::fromLatin1(kKeyHeaderFileName)));
        EXPECT_TRUE(header) << context;
        // An ASSERT macro cannot be used in a function that returns a value, so the failure is
        // recorded above and an empty string returned.
        if (!header) return {};
        for (const char* passphrase : {test::kOldPassphrase, test::kNewPassphrase}) {
            auto key = std::make_shared<MasterKey>(
                runTask(deriveKeyWithHeader(QString::fromLatin1(passphrase), std::nullopt, *header)));
            // The verify box tells which passphrase is in force before settings or database are
            // opened with the key.
            if (!verifyMasterKey(*key, *header)) continue;
            // Has to precede the reading of the settings, which takes its key from the session.
            setSessionMasterKey(key);
            EXPECT_EQ(readSettingsFileIn(directory), settings) << context;
            const auto database = test::databaseIn(directory, key);
            for (auto it = maps.begin(); it != maps.end(); ++it)
                EXPECT_EQ(test::mapDocumentText(runTask(database->loadMapDocument(it.key()))), it.value()) << context;
            // The loop looks up known maps only; the count also catches an extra one.
            EXPECT_EQ(test::mapIdsInRowOrder(*database).size(), maps.size()) << context;
            // The callers list the folder next and expect the bare database file, with none of
            // SQLite's side files beside it.
            database->close();
            clearSessionMasterKey();
            return QString::fromLatin1(passphrase);
        }
        ADD_FAILURE() << "neither passphrase opens the header: " << context;
        return {};
    }

    // Lists hidden files as well, so a temporary file with a leading dot is noticed. Sorting by
    // name matches the order of kDataFiles.
    static QStringList filesIn(const QString& directory) {
        return QDir(directory).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    const QStringList kDataFiles{QStringLiteral("crypto_header.json"), QStringLiteral("settings.enc"),
                                 QStringLiteral("tarnwell.db")};

    QTemporaryDir root;
    QTemporaryDir template_;
    QString pristine;
    test::DataChangeFolders folders;
    test::ScopedChannels channels;
    QMap<QString, std::string> maps;
    SettingsMap settings = {{"theme_mode", "dark"}, {"library_map_sort", "title"}};
};

TEST_F(KilledDataChangeTest, APassphraseChangeKilledAtAnyStep) {
    restore();
    // A step number that is never reached, so the work runs through and its step count sets the
    // range of the loop below.
    const ChildEnd whole = runChild("rekey", 1'000'000);
    ASSERT_FALSE(whole.killed);
    // Guards the loop: unreadable output would count as 0 steps, and the loop would then pass
    // without a single kill.
    ASSERT_GE(whole.steps, 10);
    EXPECT_EQ(startAndUnlock("unkilled"), QString::fromLatin1(test::kNewPassphrase));

    QStringList passphrases;
    for (int killAt = 0; killAt < whole.steps; ++killAt) {
        const std::string context = "killed at step " + std::to_string(killAt);
        restore();
        ASSERT_TRUE(runChild("rekey", killAt).killed) << context;
        passphrases << startAndUnlock(context);
        EXPECT_EQ(folders.inForce(), folders.data()) << context;
        EXPECT_EQ(filesIn(folders.data()), kDataFiles) << context;
    }
    // Killed at step 0 nothing has changed yet, so the old passphrase holds. For the steps between
    // first and last either one is accepted, as long as startAndUnlock() finds everything whole.
    EXPECT_EQ(passphrases.first(), QString::fromLatin1(test::kOldPassphrase));
    EXPECT_EQ(passphrases.last(), QString::fromLatin1(test::kNewPassphrase))
        << "killed as its last step began, the change had completed";
}

TEST_F(KilledDataChangeTest, AMoveKilledAtAnyStep) {
    restore();
    const ChildEnd whole = runChild("move", 1'000'000);
    ASSERT_FALSE(whole.killed);
    ASSERT_GE(whole.steps, 8);
    EXPECT_EQ(folders.inForce(), folders.moved());
    // The returned passphrase is not needed here; the call is made for the checks inside it.
    startAndUnlock("unkilled");

    for (int killAt = 0; killAt < whole.steps; ++killAt) {
        const std::string context = "killed at step " + std::to_string(killAt);
        restore();
        ASSERT_TRUE(runChild("move", killAt).killed) << context;
        EXPECT_EQ(startAndUnlock(context), QString::fromLatin1(test::kOldPassphrase)) << context;
        const QString inForce = folders.inForce();
        // Which folder is in force depends on whether the kill came before or after the switch, so
        // both outcomes are accepted.
        const QString other = inForce == folders.data() ? folders.moved() : folders.data();
        EXPECT_EQ(filesIn(inForce), kDataFiles) << context;
        // A folder that does not exist also lists as empty, so it may be gone or merely cleared.
        EXPECT_EQ(filesIn(other), QStringList()) << context << " (the folder not in force)";

        // Moving again after a kill that kept the old folder goes through, to a whole database.
        if (inForce == folders.data()) {
            // There is no restore() before this: the second move starts from what the kill and the
            // recovery left behind.
            ASSERT_FALSE(runChild("move", 1'000'000).killed) << context;
            EXPECT_EQ(folders.inForce(), folders.moved()) << context;
            startAndUnlock(context + ", moved again");
            EXPECT_EQ(filesIn(folders.moved()), kDataFiles) << context;
            EXPECT_EQ(filesIn(folders.data()), QStringList()) << context;
        }
    }
}

}  // namespace
}  // namespace tarnwell
