// A run killed at any point of its database work and then carried on ends in the map an unbroken
// run makes, and the run store stays whole: every run node stands for exactly one map node. A
// revert killed anywhere and done again ends as an unbroken revert.

#include "app/db/database_providers.h"
#include "app/model/reserved_attributes.h"
#include "tests/analysis_engine/scope_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

namespace tarnwell {
namespace {

using test::runTask;

QString text(const SqlValue& value) {
    if (const auto* s = std::get_if<QString>(&value)) return *s;
    if (const auto* n = std::get_if<qint64>(&value)) return QString::number(*n);
    return QStringLiteral("<null>");
}

// What a run built, free of ids and times: the sheet's nodes by key and parent, and the run's rows.
struct BuiltMap {
    QStringList sheetNodes;
    QStringList runNodes;
    QString runState;
    int maps = 0;

    bool operator==(const BuiltMap&) const = default;
};

void PrintTo(const BuiltMap& built, std::ostream* out) {
    *out << built.maps << " map(s)\n  sheet: " << built.sheetNodes.join(QStringLiteral("; ")).toStdString()
         << "\n  run (" << built.runState.toStdString() << "): " << built.runNodes.join(QStringLiteral("; ")).toStdString();
}

class KilledRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::unlockDataDirectory(channels_, [this] { return dataDirectory_; });
        test::copyShopProject(QDir(project_.path()));
    }
    void TearDown() override { clearSessionMasterKey(); }

    struct ChildEnd {
        bool killed = false;
        // The run finished before the chosen point.
        bool finished = false;
    };

    // work: "run", "revert" or "resume" (see the child program).
    ChildEnd runChild(const QString& dataDirectory, const char* mode, int at, const char* work = "run") {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(TW_KILLED_RUN_CHILD), {dataDirectory, project_.path(), QString::fromLatin1(mode),
                                                          QString::number(at), QString::fromLatin1(work)});
        EXPECT_TRUE(child.waitForFinished(60'000));
        if (child.exitStatus() == QProcess::CrashExit) return {true, false};
        EXPECT_EQ(child.exitCode(), 0) << "the unkilled run finishes";
        return {false, child.exitCode() == 0};
    }

    // The nodes of the sheet (of every sheet without one) by key, title and parent key; each key once.
    static QHash<QString, MapNode> readSheet(const MapDocument& document, const std::optional<QString>& sheetId,
                                             BuiltMap& built) {
        QHash<QString, MapNode> byId;
        for (const MapNode& node : document.nodes) byId.insert(node.id, node);
        QHash<QString, int> keysOnSheet;
        for (const MapNode& node : document.nodes) {
            if (sheetId && node.sheetId != *sheetId) continue;
            const QString key = analysisKeyOf(node).value_or(QStringLiteral("-"));
            ++keysOnSheet[key];
            const QString parentKey =
                node.parentId && byId.contains(*node.parentId) ? analysisKeyOf(byId[*node.parentId]).value_or("-") : "";
            built.sheetNodes << key + u'|' + node.text + u'|' + parentKey;
        }
        built.sheetNodes.sort();
        for (auto it = keysOnSheet.cbegin(); it != keysOnSheet.cend(); ++it)
            EXPECT_EQ(it.value(), 1) << "key on the sheet more than once: " << it.key().toStdString();
        return byId;
    }

    enum class Then { read, carryOn, revert };

    // Opens the data directory as the next start of the program would, carries on an unfinished
    // run or revert there, and reads what was built.
    BuiltMap carryOnAndRead(const QString& dataDirectory, Then then) {
        dataDirectory_ = dataDirectory;
        ProviderScope scope;
        const std::shared_ptr<MapDatabase> database = scope.read(mapDatabaseProvider);
        const auto rows = [&](const QString& sql, SqlArguments arguments = {}) {
            return runTask(database->selectRows(sql, std::move(arguments)));
        };
        BuiltMap built;
        const QList<SqlRow> runs = rows(QStringLiteral("SELECT id, map_id, sheet_id, state FROM analysis_runs"));
        built.maps = int(std::get<qint64>(rows(QStringLiteral("SELECT COUNT(*) AS n FROM maps"))[0].value("n")));
        EXPECT_LE(runs.size(), 1);
        EXPECT_LE(built.maps, 1);
        if (runs.isEmpty()) {
            // Killed before the run was on record: what the map holds is read as it is.
            const QList<SqlRow> maps = rows(QStringLiteral("SELECT id FROM maps"));
            if (!maps.isEmpty()) readSheet(runTask(database->loadMapDocument(text(maps[0].value("id")))), std::nullopt, built);
            return built;
        }
        const QString runId = text(runs[0].value("id"));
        const QString mapId = text(runs[0].value("map_id"));
        const QString sheetId = text(runs[0].value("sheet_id"));
        const QString state = text(runs[0].value("state"));

        if (then == Then::revert && state != QStringLiteral("reverted")) {
            EXPECT_TRUE(test::revertLatestRun(scope, mapId, sheetId));
        }
        if (then == Then::carryOn && state != QStringLiteral("finished")) {
            test::PlaybookModel model(project_.path(), test::shopPlaybook());
            test::useModelIn(scope, model);
            const ActionOutcome resumed = runTask(scope.read(analysisActionsProvider)->resume(mapId, sheetId));
            if (const auto* refused = std::get_if<ActionRefused>(&resumed)) {
                ADD_FAILURE() << "carrying on was refused: " << refused->message.toStdString();
            } else {
                const std::shared_ptr<AnalysisSession> session = std::get<ActionStarted>(resumed).session;
                EXPECT_TRUE(test::processEventsUntil([&] { return session->hasEnded(); }));
                EXPECT_EQ(session->outcome()->state, AnalysisRunState::finished);
            }
            scope.invalidate(analysisRunControllerProvider);
            test::processEventsUntil(
                [&] { return scope.read(modelActivityRegistryProvider)->current().kind == AiActivityKind::none; });
        }

        const MapDocument document = runTask(database->loadMapDocument(mapId));
        const QHash<QString, MapNode> byId = readSheet(document, sheetId, built);

        built.runState = text(rows(QStringLiteral("SELECT state FROM analysis_runs"))[0].value("state"));
        const QList<SqlRow> runNodes = rows(
            QStringLiteral("SELECT node_key, parent_key, kind, title, level, status, leaf_reason, map_node_id "
                           "FROM analysis_run_nodes WHERE run_id = ?"),
            {runId});
        for (const SqlRow& row : runNodes) {
            const QString key = text(row.value("node_key"));
            built.runNodes << QStringList{key, text(row.value("parent_key")), text(row.value("kind")),
                                          text(row.value("title")), text(row.value("level")), text(row.value("status")),
                                          text(row.value("leaf_reason"))}
                                  .join(u'|');
            const QString mapNodeId = text(row.value("map_node_id"));
            // A reverted run keeps the rows of the nodes it took away.
            if (mapNodeId == QStringLiteral("<null>") || built.runState == QStringLiteral("reverted")) continue;
            EXPECT_TRUE(byId.contains(mapNodeId) && analysisKeyOf(byId[mapNodeId]) == key)
                << "run node " << key.toStdString() << " stands for a map node with its key";
        }
        built.runNodes.sort();
        EXPECT_EQ(std::get<qint64>(rows(QStringLiteral("SELECT node_count FROM analysis_runs"))[0].value("node_count")),
                  runNodes.size());
        return built;
    }

    test::ScopedChannels channels_;
    QString dataDirectory_;
    QTemporaryDir project_;
};

TEST_F(KilledRunTest, ARunKilledAnywhereAndCarriedOnEndsAsAnUnbrokenRun) {
    QTemporaryDir unbroken;
    ASSERT_TRUE(runChild(unbroken.path(), "commit", 1'000'000).finished);
    const BuiltMap expected = carryOnAndRead(unbroken.path(), Then::read);
    ASSERT_EQ(expected.maps, 1);
    ASSERT_GT(expected.runNodes.size(), 1);

    // Before each commit, and at sampled statements between them (inside transactions too).
    struct Mode {
        const char* name;
        int step;
    };
    for (const Mode mode : {Mode{"commit", 1}, Mode{"statement", 41}}) {
        for (int at = 1;; at += mode.step) {
            SCOPED_TRACE(std::string(mode.name) + " " + std::to_string(at));
            QTemporaryDir data;
            const ChildEnd end = runChild(data.path(), mode.name, at);
            if (!end.killed) break;
            const BuiltMap built = carryOnAndRead(data.path(), Then::carryOn);
            if (built.maps == 0) continue;  // killed before the map was made: nothing to carry on
            if (built.runNodes.isEmpty()) {
                // Killed between the map's write and the run's record: the map holds its root alone.
                EXPECT_EQ(built.sheetNodes, expected.sheetNodes.filter(QRegularExpression(QStringLiteral("^root\\|"))));
                continue;
            }
            EXPECT_EQ(built, expected);
            if (HasFailure()) return;
        }
    }
}

static void copyFiles(const QString& from, const QString& to) {
    for (const QString& name : QDir(from).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(QDir(from).filePath(name), QDir(to).filePath(name))) << name.toStdString();
}

// Carrying a killed run on is itself killed anywhere (its clean-up too); carrying it on once more
// still ends as an unbroken run.
TEST_F(KilledRunTest, ACarryingOnKilledAnywhereAndDoneAgainEndsAsAnUnbrokenRun) {
    QTemporaryDir unbroken;
    ASSERT_TRUE(runChild(unbroken.path(), "commit", 1'000'000).finished);
    const BuiltMap expected = carryOnAndRead(unbroken.path(), Then::read);
    // A run killed half-way, kept as it was left.
    QTemporaryDir halfWay;
    ASSERT_TRUE(runChild(halfWay.path(), "commit", 9).killed);

    struct Mode {
        const char* name;
        int step;
    };
    for (const Mode mode : {Mode{"commit", 1}, Mode{"statement", 29}}) {
        for (int at = 1;; at += mode.step) {
            SCOPED_TRACE(std::string(mode.name) + " " + std::to_string(at));
            QTemporaryDir data;
            copyFiles(halfWay.path(), data.path());
            const ChildEnd end = runChild(data.path(), mode.name, at, "resume");
            if (!end.killed) break;
            EXPECT_EQ(carryOnAndRead(data.path(), Then::carryOn), expected);
            if (HasFailure()) return;
        }
    }
}

TEST_F(KilledRunTest, ARevertKilledAnywhereAndDoneAgainEndsAsAnUnbrokenRevert) {
    QTemporaryDir unbroken;
    ASSERT_TRUE(runChild(unbroken.path(), "commit", 1'000'000, "revert").finished);
    const BuiltMap expected = carryOnAndRead(unbroken.path(), Then::read);
    ASSERT_EQ(expected.runState, QStringLiteral("reverted"));
    ASSERT_EQ(expected.sheetNodes.size(), 1) << "the revert leaves the root alone";

    struct Mode {
        const char* name;
        int step;
    };
    for (const Mode mode : {Mode{"commit", 1}, Mode{"statement", 7}}) {
        for (int at = 1;; at += mode.step) {
            SCOPED_TRACE(std::string(mode.name) + " " + std::to_string(at));
            QTemporaryDir data;
            const ChildEnd end = runChild(data.path(), mode.name, at, "revert");
            if (!end.killed) break;
            EXPECT_EQ(carryOnAndRead(data.path(), Then::revert), expected);
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tarnwell
