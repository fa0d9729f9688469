#pragma once
// The application's one owner of the live analysis session: it builds sessions over the scope's
// services, follows a started session to its end (then tells its watchers and records the model's
// pace), and lets go of sessions nobody wants any more. Also the stored pace of a model.

#include "app/analysis/engine/analysis_session.h"
#include "app/analysis/engine/run_standing.h"
#include "app/core/providers.h"
#include "app/llm/learned_limits.h"
#include "app/settings/code_analysis_defaults.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

class CodebaseAnalysisConfig;

// Nothing was started; the screen shows the message, an empty one means the user stopped it.
struct ActionRefused {
    QString message;
};
// A session was created, installed and started.
struct ActionStarted {
    std::shared_ptr<AnalysisSession> session;
    QString mapTitle;
};
using ActionOutcome = std::variant<ActionRefused, ActionStarted>;

// The pace per provider and model under `code_analysis_pace` in the settings map.
class AnalysisPaceStore {
public:
    explicit AnalysisPaceStore(SettingsAccess settings = {}) : settings_(std::move(settings)) {}

    // None when nothing valid is stored or the settings cannot be read (logged).
    QCoro::Task<std::optional<AnalysisPace>> readStoredPace(QString providerId, QString model) const;
    // A failure is logged and the pace is lost.
    QCoro::Task<> savePace(QString providerId, QString model, AnalysisPace pace) const;

private:
    SettingsAccess settings_;
};
extern const Provider<AnalysisPaceStore> paceReaderProvider;

// Folds the timed requests of a run into the stored pace; none (and nothing read or written) when
// no request was timed.
QCoro::Task<std::optional<AnalysisPace>> recordPace(AnalysisPaceStore store, QList<RequestStats> requests,
                                                    QString model, QString providerId);

class AnalysisRunController : public Notifier<std::shared_ptr<AnalysisSession>> {
    Q_OBJECT
public:
    explicit AnalysisRunController(ProviderScope& scope) : scope_(&scope) {}

    // False once the controller's provider is disposed; the session hooks then show nothing.
    bool isAlive() const { return *alive_; }
    ProviderScope* scope() const { return scope_; }

    // Nothing runs yet.
    std::shared_ptr<AnalysisSession> createSession(AnalysisSessionSetup setup);
    // Starts the session and follows it to its end without being awaited.
    void watch(std::shared_ptr<AnalysisSession> session, AiSettings settings);
    // Disposes a session that has not started or has ended, in the background; a running session is
    // left alone.
    void stopSession(std::shared_ptr<AnalysisSession> session);
    // Drops the live session unless it runs.
    void dismissSession();
    // Dismisses the live session when it belongs to the run.
    void forgetRun(const QString& runId);
    // Makes the session the live one, lets go of the one it replaces, records the map's project
    // folder and starts watching the session.
    void install(std::shared_ptr<AnalysisSession> session, const AiSettings& settings, const QString& rootPath);
    // What run standing needs to know of the live session, read when asked.
    LiveSessionReader liveSessionReader() const;

    // A new map from the set-up page.
    QCoro::Task<ActionOutcome> begin(std::shared_ptr<CodebaseAnalysisConfig> config, std::optional<QString> language,
                                     RunLimits limits, AiSettings settings);
    // A new sheet on an analysed map.
    QCoro::Task<ActionOutcome> beginAnotherLens(std::shared_ptr<CodebaseAnalysisConfig> config,
                                                std::optional<QString> language, RunLimits limits, QString mapId,
                                                AiSettings settings);
    // The same sheet once more, under its root node.
    QCoro::Task<ActionOutcome> beginAgain(std::shared_ptr<CodebaseAnalysisConfig> config, bool everything,
                                          std::optional<QString> language, RunLimits limits, QString mapId,
                                          AiSettings settings, QString sheetId);
    // Carries on a stored run under its own id.
    QCoro::Task<ActionOutcome> resume(std::shared_ptr<CodebaseAnalysisConfig> config, QString runId,
                                      AiSettings settings);

    // Called by the provider when it is disposed.
    void retire();

private:
    QPointer<ProviderScope> scope_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
extern const Provider<AnalysisRunController> analysisRunControllerProvider;

// The live session or none; recreated whenever the controller's state changes or it tells that its
// session ended, so whatever watches it is recomputed.
struct LiveSession {
    std::shared_ptr<AnalysisSession> session;
};
extern const Provider<LiveSession> liveSessionProvider;

}  // namespace tarnwell
