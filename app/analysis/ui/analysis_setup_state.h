#pragma once
// The analysis set-up page without its widgets: the folder flow (survey and the maps already made
// from the folder, a newer choice winning over older answers), the choices, the model check, what
// blocks Analyse, and the start and earlier-analysis actions. Every await is followed by a check
// that the page is still open and, where answers can overtake each other, that they are the latest.

#include "app/analysis/engine/analysis_controller.h"
#include "app/analysis/engine/run_limits.h"
#include "app/analysis/engine/run_standing.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/folder_survey.h"
#include "app/core/cancel_token.h"
#include "app/core/providers.h"
#include "app/llm/model_activity.h"
#include "app/runtimes/runtime_provisioner.h"
#include "app/settings/code_analysis_defaults.h"
#include "app/ui/scroll_edges.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tarnwell {

// The outside actions of the page, each replaceable: tests and other platforms put their own here.
struct AnalysisSetupServices {
    // The platform folder dialog with the confirm label "Choose folder"; none when cancelled, throws
    // when it cannot be opened.
    std::function<QCoro::Task<std::optional<QString>>(std::optional<QString> initialFolder)> pickFolder;
    // Opens Settings on its AI tab and completes when Settings has closed.
    std::function<QCoro::Task<>(QPointer<QWidget> context)> openSettings;
    // With a model, queues its download first; then shows the runtime's downloads until closed.
    std::function<QCoro::Task<>(QPointer<QWidget> context, QString runtimeId, QString baseUrl,
                                std::optional<QString> model)>
        getModel;
    // Installs, starts and checks the local runtime for the model; answers how it ended. The page
    // shows the set-up inline from the runtime's set-up state.
    std::function<QCoro::Task<ProvisionOutcome>(QString runtimeId, QString baseUrl, QString model)> setUpRuntime;
    std::function<QString()> platformLocale;
};
extern const Provider<AnalysisSetupServices> analysisSetupServicesProvider;

enum class EarlierAnalysisAction { reanalyse, anotherLens };

// A local-runtime set-up the page shows in place of its form.
struct RuntimeProvisioning {
    QString baseUrl;
    QString runtimeId;
    QString model;

    bool operator==(const RuntimeProvisioning&) const = default;
};

// What the page shows and allows, worked out afresh from the state and the app's providers.
struct AnalysisSetupCheck {
    std::optional<AnalysisModelStatus> modelStatus;
    std::optional<AnalysisPrecheck> precheck;
    QStringList blockingReasons;
    std::optional<ModelBusyNotice> busyNotice;
    bool analyseEnabled = false;
};

class AnalysisSetupState : public QObject {
    Q_OBJECT
public:
    // openMap replaces the page by the editor of a map; the page is closed by then.
    AnalysisSetupState(ProviderScope& scope, std::function<void(QString mapId, QString title)> openMap);
    ~AnalysisSetupState() override;

    std::optional<QString> folder;
    int folderGeneration = 0;
    std::optional<CancelToken> surveyCancel;
    std::optional<CancelToken> startCancel;
    bool surveying = false;
    std::optional<FolderScanOutcome> surveyOutcome;
    // The whole chosen folder's survey, kept while one of its projects is chosen.
    std::optional<FolderSurvey> folderSurvey;
    std::optional<WorkspaceProject> subproject;
    AnalysisLens lens = AnalysisLens::architecture;
    AnalysisDepth depth = AnalysisDepth::standard;
    QString mapLanguage;
    std::optional<AnalysisModelPresence> modelPresence;
    int modelGeneration = 0;
    std::optional<AnalysisPace> storedPace;
    // The runtime set-up shown in place of the form, from "Get the model" until it is left.
    std::optional<RuntimeProvisioning> provisioning;
    bool starting = false;
    std::optional<QString> startProblem;
    // Newest analysis first; none until looked up.
    std::optional<QList<AnalysedMap>> folderMaps;
    bool earlierDismissed = false;
    ScrollEdgesNotifier scrollEdges;
    // The user's choice of the expand toggle; none follows the window width.
    std::optional<bool> expanded;

    // The map language from the platform locale; the model check starts and follows the settings.
    void initialise();
    // Leaving: late answers are dropped and whatever runs for the page is cancelled.
    void leave();
    bool isOpen() const { return *open_; }

    std::optional<QString> projectPath() const;
    AnalysisPrecheck precheck(const AiSettings& settings, const QString& path) const;
    AnalysisSetupCheck check() const;

    void chooseLens(AnalysisLens next);
    void chooseDepth(AnalysisDepth next);
    void chooseLanguage(const QString& name);
    void dismissEarlier();

    QCoro::Task<> start(AiSettings settings);
    // confirmRemote asks before code goes to a model off this computer.
    QCoro::Task<> runAndOpen(AnalysedMap entry, EarlierAnalysisAction action, std::function<QCoro::Task<bool>()> confirmRemote);
    void openEarlierMap(const AnalysedMap& entry);

    QCoro::Task<> onModelAction(AnalysisModelAction action, AnalysisModelStatus status, QPointer<QWidget> context);
    // Back to the form after a set-up that ended; without the model, its download is queued and the
    // downloads shown first. Nothing once the set-up was left.
    QCoro::Task<> afterProvisioning(bool ready);
    // The set-up view's close: back to the form, and the model is asked again.
    void closeProvisioning();
    // The set-up shown is still under way (none of ready, failed, canceled): the page stays open.
    bool provisioningRuns() const;
    QCoro::Task<> refreshModelStatus();

    QCoro::Task<> chooseFolder(std::optional<QString> path);
    // keep: the path is the whole chosen folder, whose survey is kept for its projects.
    QCoro::Task<> selectFolder(std::optional<QString> path, bool keep);
    QCoro::Task<> lookUpMapsOfFolder(QString path, int generation);
    QCoro::Task<> chooseSubproject(std::optional<WorkspaceProject> project);

Q_SIGNALS:
    void changed();

private:
    void onAiSettings(const AiSettings& next);
    AiSettings aiSettings() const;
    // Run after an action closed its window, if the page is still there.
    void refreshIfOpen();
    std::shared_ptr<RuntimeProvisioner> provisionerOf(const QString& runtimeId) const;
    // The set-up state of the runtime in provisioning changed.
    void onProvisionerChanged();

    QPointer<ProviderScope> scope_;
    std::function<void(QString, QString)> openMap_;
    std::optional<AiSettings> lastSettings_;
    // Where "Get the model" was pressed, the parent of the downloads it may open.
    QPointer<QWidget> provisioningContext_;
    QMetaObject::Connection provisionerWatch_;
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
};

// The blocking reason of a chosen folder, none while nothing blocks there.
std::optional<QString> folderBlockingReason(bool surveying, const std::optional<FolderScanOutcome>& outcome);

}  // namespace tarnwell
