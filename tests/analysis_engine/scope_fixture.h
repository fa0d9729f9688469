#pragma once
// The application's provider scope over the fixture's database file, a copy of the shop project,
// and the outside services of the analysis actions pointed at a played model on 127.0.0.1.

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/engine/evidence_stamper.h"
#include "app/analysis/engine/revert_command.h"
#include "app/analysis/engine/run_store.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/editor/undo_history.h"
#include "app/model/reserved_attributes.h"
#include "app/llm/model_activity.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/analysis_engine/analysis_db_fixture.h"
#include "tests/analysis_engine/playbook_model.h"
#include "tests/analysis_engine/shop_project.h"
#include "tests/db/db_test_support.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>

namespace tarnwell::test {

// What the unlocked application has for a data directory: the preferences channel names it and
// the session holds the test's key.
inline void unlockDataDirectory(ScopedChannels& channels, std::function<QString()> dataDirectory) {
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                                         [dataDirectory = std::move(dataDirectory)](
                                             const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(bridge::MethodResult::success(dataDirectory()));
                                         });
    setSessionMasterKey(makeKey());
}

inline void copyShopProject(const QDir& to) {
    QDirIterator files(shopProjectRoot(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString from = files.next();
        const QString copy = to.filePath(QDir(shopProjectRoot()).relativeFilePath(from));
        QDir().mkpath(QFileInfo(copy).path());
        QFile::copy(from, copy);
    }
}

// Points the scope's analysis actions at the played model, on a runtime that holds the model (or
// answers as given); the settings they then see.
inline AiSettings useModelIn(ProviderScope& scope, const PlaybookModel& model,
                             AnalysisModelPresence presence = AnalysisModelPresence::present) {
    const AiSettings settings = ollamaSettings(model.baseUrl());
    const std::shared_ptr<AnalysisActionServices> services = scope.read(analysisActionServicesProvider);
    services->aiSettings = [settings] { return settings; };
    services->modelPresence = [presence](QString, QString, QString) -> QCoro::Task<AnalysisModelPresence> {
        co_return presence;
    };
    services->contextLimit = [](const QString&) { return std::optional<ContextLimit>(); };
    return settings;
}

// A prepared configuration of a project, as the set-up page hands it over.
inline std::shared_ptr<CodebaseAnalysisConfig> preparedConfigOf(const QString& projectRoot, const AiSettings& settings,
                                                                AnalysisLens lens = AnalysisLens::architecture) {
    const AnalysisPrecheck precheck =
        precheckAnalysis(std::make_shared<LocalFileSystem>(), std::nullopt, lens, projectRoot, settings);
    const std::shared_ptr<CodebaseAnalysisConfig> config = std::get<AnalysisPrecheckAccepted>(precheck).config;
    runTask(config->prepared(CancelToken()));
    return config;
}

// Processes events until the condition holds (20 s at most).
template <class Condition>
bool processEventsUntil(Condition condition) {
    QDeadlineTimer deadline(20'000);
    while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// Reverts the sheet's latest run as the run panel does, and waits for the command's database work;
// false when there is nothing to revert.
inline bool revertLatestRun(ProviderScope& scope, const QString& mapId, const QString& sheetId) {
    const std::shared_ptr<MapDatabase> database = scope.read(mapDatabaseProvider);
    const LiveSessionReader noLiveSession = [] { return std::optional<LiveSessionState>(); };
    const std::optional<RevertPlan> plan = runTask(planRevert(database, noLiveSession, mapId, sheetId));
    if (!plan) return false;
    const std::shared_ptr<UndoHistory> history = scope.read(undoHistoryFor(mapId));
    const RevertOutcome outcome =
        runTask(revertAnalysis(RevertServices{database, history, noLiveSession, [](const QString&) {}, [] {}}, *plan, {}));
    runTask(history->dbWorkQueue()->settled());
    return std::holds_alternative<RevertDone>(outcome);
}

class AnalysisScopeFixture : public AnalysisDbFixture {
protected:
    void SetUp() override {
        unlockDataDirectory(channels_, [this] { return directory_.path(); });
        copyShopProject(project_);
    }
    void TearDown() override {
        // Sessions still held end before the database goes.
        scope_.invalidate(analysisRunControllerProvider);
        waitUntil([this] { return registry()->current().kind == AiActivityKind::none; });
        EXPECT_EQ(scope_.read(mapDatabaseProvider)->suspendedTransactions(), 0) << "a transaction waited";
        AnalysisDbFixture::TearDown();
        clearSessionMasterKey();
    }

    std::shared_ptr<AnalysisRunController> controller() { return scope_.read(analysisRunControllerProvider); }
    std::shared_ptr<AnalysisActions> actions() { return scope_.read(analysisActionsProvider); }
    std::shared_ptr<ModelActivityRegistry> registry() { return scope_.read(modelActivityRegistryProvider); }

    // The actions see these settings and a runtime that holds the model.
    void useModel(const PlaybookModel& model, AnalysisModelPresence presence = AnalysisModelPresence::present) {
        settings_ = useModelIn(scope_, model, presence);
        // A test changes what the actions see through settings_.
        scope_.read(analysisActionServicesProvider)->aiSettings = [this] { return settings_; };
    }

    // A prepared configuration of the project copy, as the set-up page hands it over.
    std::shared_ptr<CodebaseAnalysisConfig> preparedConfig(AnalysisLens lens = AnalysisLens::architecture) {
        return preparedConfigOf(project_.path(), settings_, lens);
    }

    template <class Condition>
    static bool waitUntil(Condition condition) {
        return processEventsUntil(std::move(condition));
    }
    static bool waitForEnd(const std::shared_ptr<AnalysisSession>& session) {
        return waitUntil([&] { return session->hasEnded(); });
    }

    ScopedChannels channels_;
    QTemporaryDir projectDir_;
    QDir project_{projectDir_.path()};
    AiSettings settings_ = AiSettings::defaults();
    ProviderScope scope_;
};

// The shop analysed at depth deep (root, three layers, three modules and the cart's unit), with
// the ids of its map, sheet and run.
class AnalysedShopFixture : public AnalysisScopeFixture {
protected:
    void analyse() {
        PlaybookModel model(project_.path(), shopPlaybook());
        useModel(model);
        const ActionOutcome outcome = runTask(controller()->begin(
            preparedConfig(), std::nullopt, RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture),
            settings_));
        ASSERT_TRUE(std::holds_alternative<ActionStarted>(outcome));
        const ActionStarted& started = std::get<ActionStarted>(outcome);
        ASSERT_TRUE(waitForEnd(started.session));
        ASSERT_TRUE(waitUntil([this] { return registry()->current().kind == AiActivityKind::none; }));
        mapId_ = started.session->mapId();
        const MapDocument document = map();
        ASSERT_EQ(document.nodes.size(), 8);
        sheetId_ = document.sheets.first().id;
        const std::optional<AnalysisRun> run = runTask(AnalysisRunStore(db()).runOfSheet(mapId_, sheetId_));
        ASSERT_TRUE(run);
        runId_ = run->id;
    }

    std::shared_ptr<MapDatabase> db() { return scope_.read(mapDatabaseProvider); }
    std::shared_ptr<UndoHistory> history() { return scope_.read(undoHistoryFor(mapId_)); }
    MapDocument map() { return runTask(db()->loadMapDocument(mapId_)); }

    QList<MapNode> nodesWithKey(const QString& key) {
        QList<MapNode> found;
        for (const MapNode& node : map().nodes)
            if (analysisKeyOf(node) == key) found << node;
        return found;
    }
    QString idOf(const QString& key) {
        const QList<MapNode> found = nodesWithKey(key);
        return found.isEmpty() ? QString() : found.first().id;
    }
    std::optional<MapNode> nodeById(const QString& id) {
        for (const MapNode& node : map().nodes)
            if (node.id == id) return node;
        return std::nullopt;
    }

    QString mapId_;
    QString sheetId_;
    QString runId_;
};

}  // namespace tarnwell::test
