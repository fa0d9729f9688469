// Pointing a map's runs at a moved project folder, and the map's record of its project folder.

#include "app/analysis/engine/folder_relocation.h"
#include "app/analysis/engine/run_store.h"
#include "app/analysis/project/project_file_system.h"
#include "app/core/errors.h"
#include "tests/db/map_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Runs the relocation functions against a real database and a temporary directory, checking what a
// move to a new folder writes and what it leaves alone. Tests add runs whose recorded root path
// depends on their id, call a relocation function, then read the paths back with SQL and the map's
// folder from the provider scope. The fixture's scope is handed to each call through the services,
// so it must last until the task has finished. Results follow one convention: no value for
// success, a message for a refusal, an empty string for a dialog closed without a choice.
class UnreadableFileSystem final : public ProjectFileSystem {
public:
    QCoro::Task<FsKind> typeOf(QString) override {
        throw StateError(QStringLiteral("no access"));
        // Never reached, but a co_return makes this function a coroutine. The exception is
        // therefore held in the task and thrown where the task is awaited, not at the call itself.
        co_return FsKind::missing;
    }
};

class FolderRelocationTest : public test::MapFixture {
protected:
    // Members are built before this body runs, so the temporary directory already exists. Opening
    // the file for writing is enough to create it, giving the tests one path that is a folder and
    // one that exists without being a folder.
    FolderRelocationTest() {
        addMap(QStringLiteral("m1"));
        addMap(QStringLiteral("m2"));
        QDir(project_.path()).mkdir(QStringLiteral("moved"));
        QFile file(project_.filePath(QStringLiteral("notes.txt")));
        file.open(QIODevice::WriteOnly);
    }

    void addRun(const QString& id, const QString& mapId, AnalysisRunState state, qint64 startedMs) {
        AnalysisRun run;
        run.id = id;
        run.mapId = mapId;
        // The path carries the run's id, such as "/old/a" for run "a", so a test can tell which
        // run a path came from and whether it was rewritten.
        run.rootPath = QStringLiteral("/old/") + id;
        run.lens = QStringLiteral("architecture");
        run.modelId = QStringLiteral("model");
        run.state = state;
        run.startedAt = Timestamp::fromMillisecondsSinceEpoch(startedMs);
        AnalysisRunNode root;
        root.key = QStringLiteral("root");
        runTask(store_.insertRun(run, root));
    }

    QStringList rootPaths(const QString& mapId) {
        // Sorted by run id, so expected lists can be written in a fixed order whatever the start
        // times.
        QStringList paths;
        for (const SqlRow& row :
             rows(QStringLiteral("SELECT root_path FROM analysis_runs WHERE map_id = ? ORDER BY id"), {mapId}))
            paths << std::get<QString>(row.value(QStringLiteral("root_path")));
        return paths;
    }

    RelocationServices services(std::shared_ptr<ProjectFileSystem> fileSystem = std::make_shared<LocalFileSystem>()) {
        return RelocationServices{database_, std::move(fileSystem), &scope_};
    }

    // An empty optional means the folder of the map is not known, which differs from a known path.
    std::optional<QString> folderOf(const QString& mapId) { return scope_.read(projectFolderOfMap(mapId))->state(); }

    QTemporaryDir project_;
    ProviderScope scope_;
    AnalysisRunStore store_{database_};
};

TEST_F(FolderRelocationTest, EveryRunOfTheMapPointsAtTheNewFolder) {
    // Three different end states on one map show that the rewrite does not pick runs by state. The
    // run on the second map must keep its path.
    addRun(QStringLiteral("a"), QStringLiteral("m1"), AnalysisRunState::finished, 1000);
    addRun(QStringLiteral("b"), QStringLiteral("m1"), AnalysisRunState::reverted, 2000);
    addRun(QStringLiteral("c"), QStringLiteral("m1"), AnalysisRunState::cancelled, 3000);
    addRun(QStringLiteral("other"), QStringLiteral("m2"), AnalysisRunState::finished, 4000);
    int runTableNotices = 0;
    // Connected after the runs are inserted, so the count is about the repointing. Three rows
    // change, yet the table may be announced just once.
    QObject::connect(&database_->tableWatch(), &TableWatch::tablesChanged, &scope_,
                     [&runTableNotices](const QList<TableChange>& changes) {
                         for (const TableChange& change : changes)
                             if (change.table == TableId::analysisRuns) ++runTableNotices;
                     });
    const QString moved = project_.filePath(QStringLiteral("moved"));

    test::LogCapture log;
    EXPECT_EQ(runTask(repointRuns(services(), QStringLiteral("m1"), moved)), std::nullopt);
    EXPECT_EQ(rootPaths(QStringLiteral("m1")), (QStringList{moved, moved, moved}));
    EXPECT_EQ(rootPaths(QStringLiteral("m2")), QStringList{"/old/other"});
    const QStringList pointed = log.linesWith(QStringLiteral("[analysis] the project of a map was pointed at its new location"));
    // Asserted, not merely expected, because the next check indexes the first line.
    ASSERT_EQ(pointed.size(), 1);
    EXPECT_TRUE(pointed[0].contains(QStringLiteral("runs=3")));
    EXPECT_EQ(folderOf(QStringLiteral("m1")), moved);
    EXPECT_EQ(runTableNotices, 1);
}

TEST_F(FolderRelocationTest, ANewLocationThatIsNoFolderChangesNothing) {
    addRun(QStringLiteral("a"), QStringLiteral("m1"), AnalysisRunState::finished, 1000);
    const QString notAFolder =
        QStringLiteral("That is not a folder this computer can open. The map still points where it did.");
    struct Case {
        const char* name;
        std::shared_ptr<ProjectFileSystem> fileSystem;
        QString path;
        // Tells a file system that threw from one that answered. Both give the user the same
        // message, but only the first leaves a log line.
        bool lookFails;
    };
    const QList<Case> cases{
        {"a file", std::make_shared<LocalFileSystem>(), project_.filePath(QStringLiteral("notes.txt")), false},
        {"a missing path", std::make_shared<LocalFileSystem>(), project_.filePath(QStringLiteral("gone")), false},
        {"a path that cannot be looked at", std::make_shared<UnreadableFileSystem>(), QStringLiteral("/p"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // The run's path and the map's folder are checked after each refusal, so one case cannot
        // hide a change made by another.
        EXPECT_EQ(runTask(repointRuns(services(c.fileSystem), QStringLiteral("m1"), c.path)), notAFolder);
        EXPECT_EQ(rootPaths(QStringLiteral("m1")), QStringList{"/old/a"});
        EXPECT_FALSE(folderOf(QStringLiteral("m1")));
        EXPECT_EQ(!log.linesWith(QStringLiteral("a new project location could not be looked at")).isEmpty(),
                  c.lookFails);
    }
    // The path here is a real folder, so the refusal comes from the map having no runs and carries
    // its own message.
    EXPECT_EQ(runTask(repointRuns(services(), QStringLiteral("m2"), project_.path())),
              QStringLiteral("This map has no analysis to run again."));
}

TEST_F(FolderRelocationTest, AClosedFolderDialogChangesAndSaysNothing) {
    addRun(QStringLiteral("a"), QStringLiteral("m1"), AnalysisRunState::finished, 1000);
    // A dialog may report no choice as an absent value or as an empty path, and both must end the
    // same way.
    for (const std::optional<QString>& choice : {std::optional<QString>(), std::optional<QString>(QString())}) {
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
        // frame, so that object has to outlast the task it returns.
        const auto pick = [choice]() -> QCoro::Task<std::optional<QString>> { co_return choice; };
        EXPECT_EQ(runTask(repointProjectFolder(services(), pick, QStringLiteral("m1"))), QString());
        EXPECT_EQ(rootPaths(QStringLiteral("m1")), QStringList{"/old/a"});
    }
    const QString moved = project_.filePath(QStringLiteral("moved"));
    const auto pickMoved = [moved]() -> QCoro::Task<std::optional<QString>> { co_return moved; };
    // The same call with a real choice succeeds, which shows that the unchanged path above was due
    // to the empty choices.
    EXPECT_EQ(runTask(repointProjectFolder(services(), pickMoved, QStringLiteral("m1"))), std::nullopt);
    EXPECT_EQ(rootPaths(QStringLiteral("m1")), QStringList{moved});
}

TEST_F(FolderRelocationTest, TheProjectFolderIsLookedUpOnlyWhileUnknown) {
    addRun(QStringLiteral("a"), QStringLiteral("m1"), AnalysisRunState::finished, 1000);
    addRun(QStringLiteral("b"), QStringLiteral("m1"), AnalysisRunState::finished, 2000);
    runTask(lookUpProjectFolder(services(), QStringLiteral("m1")));
    // Of the two runs, the one started at 2000 ms supplies the folder, not the one started at 1000
    // ms.
    EXPECT_EQ(folderOf(QStringLiteral("m1")), QStringLiteral("/old/b"));

    // Known already: the store is not asked (a closed database would fail and be logged).
    scope_.read(projectFolderOfMap(QStringLiteral("m1")))->set(QStringLiteral("/chosen"));
    database_->close();
    test::LogCapture log;
    runTask(lookUpProjectFolder(services(), QStringLiteral("m1")));
    EXPECT_EQ(folderOf(QStringLiteral("m1")), QStringLiteral("/chosen"));
    EXPECT_TRUE(log.linesWith(QStringLiteral("could not be looked up")).isEmpty());

    // Unknown and unreadable: logged, still unknown.
    runTask(lookUpProjectFolder(services(), QStringLiteral("m2")));
    EXPECT_FALSE(folderOf(QStringLiteral("m2")));
    // The capture spans both lookups made on the closed database. The first was shown to log
    // nothing, so this single line belongs to the second map.
    EXPECT_EQ(log.linesWith(QStringLiteral("[code-analysis] the project folder of a map could not be looked up")).size(), 1);
}

TEST_F(FolderRelocationTest, AMapWhoseRunsWereAllDeletedKeepsItsFolderUnknown) {
    // The map has no run rows at this point and the database is open, so this covers a lookup that
    // finds nothing, as opposed to one that fails.
    runTask(lookUpProjectFolder(services(), QStringLiteral("m1")));
    EXPECT_FALSE(folderOf(QStringLiteral("m1")));
}

}  // namespace
}  // namespace tarnwell
