#pragma once
// The application's provider scope over the fixture's database file, a copy of the shop project,
// and the outside services of the analysis actions pointed at a played model on 127.0.0.1.

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/engine/evidence_stamper.h"
#include "app/db/map_database.h"
#include "app/llm/model_activity.h"
#include "app/security/master_key.h"
#include "bridge/channel_names.h"
#include "tests/analysis_engine/playbook_model.h"
#include "tests/analysis_engine/shop_project.h"
#include "tests/db/db_test_support.h"
#include "tests/db/map_fixture.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>

namespace tarnwell::test {

class AnalysisScopeFixture : public MapFixture {
protected:
    void SetUp() override {
        channels_.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                                              [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                  reply(bridge::MethodResult::success(directory_.path()));
                                              });
        setSessionMasterKey(makeKey());
        QDirIterator files(shopProjectRoot(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString from = files.next();
            const QString to = project_.filePath(QDir(shopProjectRoot()).relativeFilePath(from));
            QDir().mkpath(QFileInfo(to).path());
            QFile::copy(from, to);
        }
    }
    void TearDown() override {
        // Sessions still held end before the database goes.
        scope_.invalidate(analysisRunControllerProvider);
        waitUntil([this] { return registry()->current().kind == AiActivityKind::none; });
        clearSessionMasterKey();
    }

    std::shared_ptr<AnalysisRunController> controller() { return scope_.read(analysisRunControllerProvider); }
    std::shared_ptr<AnalysisActions> actions() { return scope_.read(analysisActionsProvider); }
    std::shared_ptr<ModelActivityRegistry> registry() { return scope_.read(modelActivityRegistryProvider); }

    // The actions see these settings and a runtime that holds the model.
    void useModel(const PlaybookModel& model, std::optional<AnalysisModelPresence> presence = AnalysisModelPresence::present) {
        settings_ = ollamaSettings(model.baseUrl());
        const std::shared_ptr<AnalysisActionServices> services = scope_.read(analysisActionServicesProvider);
        services->aiSettings = [this] { return settings_; };
        services->modelPresence = [presence](QString, QString, QString) -> QCoro::Task<std::optional<AnalysisModelPresence>> {
            co_return presence;
        };
        services->contextLimit = [](const QString&) { return std::optional<ContextLimit>(); };
    }

    // A prepared configuration of the project copy, as the set-up page hands it over.
    std::shared_ptr<CodebaseAnalysisConfig> preparedConfig(AnalysisLens lens = AnalysisLens::architecture) {
        const AnalysisPrecheck precheck =
            precheckAnalysis(std::make_shared<LocalFileSystem>(), std::nullopt, lens, project_.path(), settings_);
        const std::shared_ptr<CodebaseAnalysisConfig> config = std::get<AnalysisPrecheckAccepted>(precheck).config;
        runTask(config->prepared(CancelToken()));
        return config;
    }

    // Processes events until the condition holds (20 s at most).
    template <class Condition>
    static bool waitUntil(Condition condition) {
        QDeadlineTimer deadline(20'000);
        while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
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

}  // namespace tarnwell::test
