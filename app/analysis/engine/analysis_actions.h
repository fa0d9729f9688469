#pragma once
// Every analysis run starts here: the actions on an analysed map (analyse again, another lens,
// resume, dismiss the banner) and the controller's begin operations. Everything that can be checked
// is checked before the model is claimed; a refusal is one sentence; a failure leaves no claim,
// session, map or sheet behind.

#include "app/analysis/engine/analysis_controller.h"
#include "app/analysis/engine/analysis_providers.h"
#include "app/analysis/project/analysis_config.h"
#include "app/core/cancel_token.h"
#include "app/model/map_document.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

class MapDatabase;

// The outside services the actions reach; each can be replaced as a whole.
struct AnalysisActionServices {
    std::function<AiSettings()> aiSettings;
    std::shared_ptr<ProjectFileSystem> fileSystem;
    // Whether the runtime at the address holds the model.
    std::function<QCoro::Task<AnalysisModelPresence>(QString runtimeId, QString baseUrl, QString model)> modelPresence;
    // The learned context limit under a `modelLimitKey`.
    std::function<std::optional<ContextLimit>(const QString& key)> contextLimit;
};
extern const Provider<AnalysisActionServices> analysisActionServicesProvider;

class RuntimeDownloadService;
// What one look at the runtime's model list says of the model.
QCoro::Task<AnalysisModelPresence> askRuntimeForModel(std::shared_ptr<RuntimeDownloadService> runtime, QString baseUrl,
                                                      QString model);

// The cancel token of the action running for a map, none while none runs.
class PendingActionToken : public Notifier<std::optional<CancelToken>> {
public:
    void set(std::optional<CancelToken> token) { setState(std::move(token)); }
};
extern const ProviderFamily<PendingActionToken, QString> pendingActionToken;

struct PreparedProject {
    std::shared_ptr<CodebaseAnalysisConfig> config;
    // The user's settings with the analysis model.
    AiSettings settings;
};
using Preparation = std::variant<ActionRefused, PreparedProject>;

inline const QString kCouldNotStart = QStringLiteral("The analysis could not be started. Try again.");
inline const QString kCouldNotCarryOn = QStringLiteral("The analysis could not be carried on. Try again.");
inline const QString kStillGoing = QStringLiteral("The analysis is still going.");
inline const QString kFolderUnreadable = QStringLiteral("The project folder cannot be read. Check that it still exists.");

class AnalysisActions {
public:
    explicit AnalysisActions(ProviderScope& scope) : scope_(&scope) {}

    bool isAlive() const { return scope_ && alive_; }
    void retire() { alive_ = false; }

    QCoro::Task<ActionOutcome> analyseAnotherLens(QString mapId, AnalysisLens lens,
                                                  std::optional<CancelToken> cancel = std::nullopt,
                                                  std::optional<QString> language = std::nullopt,
                                                  std::optional<RunLimits> limits = std::nullopt);
    QCoro::Task<ActionOutcome> reanalyse(QString mapId, std::optional<CancelToken> cancel = std::nullopt,
                                         bool everything = false, std::optional<QString> sheetId = std::nullopt);
    // The sheet is the one the editor or panel shows.
    QCoro::Task<ActionOutcome> resume(QString mapId, QString sheetId);
    QCoro::Task<ActionOutcome> resumeRun(QString mapId, QString sheetId, CancelToken cancel);
    QCoro::Task<> dismissBanner(QString mapId, QString sheetId);
    QCoro::Task<std::optional<AnalysisRunSummary>> runSummary(QString mapId,
                                                              std::optional<QString> sheetId = std::nullopt);
    // Recomputes the map's summaries and overview.
    void refreshSummary(const QString& mapId);
    bool isAnalysingMap(const QString& mapId) const;
    // With a sheet: the newest run of that sheet only.
    QCoro::Task<std::optional<AnalysisRun>> latestRun(QString mapId, std::optional<QString> sheetId = std::nullopt);
    // One action per map: a second is refused while the first runs.
    QCoro::Task<ActionOutcome> runExclusive(QString mapId, std::optional<CancelToken> cancel,
                                            std::function<QCoro::Task<ActionOutcome>(CancelToken)> action);
    // Checks the folder, settings, model and window again and walks the project.
    QCoro::Task<Preparation> reprepareProject(CancelToken cancel, QString movedFolderText, AnalysisLens lens,
                                              QString failureText, QString rootPath,
                                              std::optional<QString> storedModel = std::nullopt);

private:
    std::shared_ptr<AnalysisRunController> controller() const;
    std::shared_ptr<MapDatabase> database() const;

    QPointer<ProviderScope> scope_;
    bool alive_ = true;
};
extern const Provider<AnalysisActions> analysisActionsProvider;

// A map of one sheet and one root node carrying the run's marks.
MapDocument newAnalysisMap(AnalysisLens lens, const QString& mapId, const Timestamp& time, const QString& projectName,
                           const QString& rootNodeId, const QString& rootKey, const QString& runId,
                           const QString& sheetId);
// Only the sheet's identity, title, root and order are written; stamped with the map's revision.
QCoro::Task<> insertAnalysisSheet(std::shared_ptr<MapDatabase> database, MapSheet sheet);
// The catalogue's name of the settings' model, else its id.
QString analysisModelLabel(const AiSettings& settings);
QString sheetExistsMessage(AnalysisLens lens);

// Claims the model for an analysis of the map, or says who holds it.
std::variant<ModelClaim, ActionRefused> claimAnalysisModel(ProviderScope& scope, const QString& mapId,
                                                           const QString& project, const QString& verb);
// Closes a session that will not be installed, then logs why it was given up.
QCoro::Task<> abandonSession(std::shared_ptr<AnalysisSession> session, QString message, std::exception_ptr error);

}  // namespace tarnwell
