#pragma once
// The configuration of one code analysis and what the set-up screen decides before it starts: the
// precheck that refuses or accepts a model and window, and the model status with its actions.

#include "app/analysis/project/analysis_lens.h"
#include "app/analysis/project/folder_survey.h"
#include "app/llm/agent/agent_runner.h"
#include "app/llm/llm_errors.h"
#include "app/llm/model_catalogue.h"
#include "app/settings/ai_settings.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

inline constexpr qint64 kDefaultAgentChars = 49'152;
inline constexpr qint64 kMinimumAgentChars = 24'576;

struct RelationBudget {
    int limit = 400;
    int used = 0;
};

class CodebaseAnalysisConfig;
struct AnalysisPromptSpec;
struct CodebaseScanState;

// The first preparation of a configuration; every caller waits on the one result.
class PreparationMemo : public QObject {
    Q_OBJECT
public:
    std::optional<ToolSetPreparation> result;
Q_SIGNALS:
    void finished();
};

// Always held by a shared pointer: the tool sets of its prompts share it.
class CodebaseAnalysisConfig : public std::enable_shared_from_this<CodebaseAnalysisConfig> {
public:
    // The configuration of the codebase tool set before any run: it never reads a folder.
    static std::shared_ptr<CodebaseAnalysisConfig> initDefaults();
    static std::shared_ptr<CodebaseAnalysisConfig> forProject(std::shared_ptr<ProjectFileSystem> fileSystem,
                                                              AnalysisLens lens, qint64 readBytes, QString rootPath,
                                                              const ModelProfile* profile,
                                                              std::chrono::seconds deadline);

    AnalysisLens lens = AnalysisLens::architecture;
    const ModelProfile* profile = nullptr;
    std::function<bool(const CatalogueModel*)> isSupportedModel = isRecommendedLocalModel;
    std::chrono::seconds deadline{600};
    QStringList mapTools{QStringLiteral("map_add_nodes"), QStringLiteral("map_declare_leaf")};
    std::shared_ptr<RelationBudget> relationBudget = std::make_shared<RelationBudget>();
    // Root path, file system, readability, read allowance, and the sandbox and summary once prepared.
    std::shared_ptr<ProjectPreparationState> project = std::make_shared<ProjectPreparationState>();
    std::function<ExpansionScope(const NodeSpec&)> scopeProvider;

    qint64 readBytes() const { return project->readBytes; }
    const QString& rootPath() const { return project->rootPath; }

    NodeSpec rootNodeSpec() const;
    // The last path component of the sandbox root once prepared, else of the root path.
    QString displayName() const;

    // One preparation shared by every caller; one that ends "cancelled" is forgotten so the next
    // call prepares again.
    QCoro::Task<ToolSetPreparation> prepared(CancelToken cancel);

    AnalysisPromptSpec expandPrompt(const NodeSpec& node, std::shared_ptr<CodebaseScanState> state,
                                    const QString& digest, const QStringList& existingKeys) const;
    AnalysisPromptSpec digestPrompt(const NodeSpec& root) const;

    // Filled by prepared(); shared with its detached preparation.
    std::shared_ptr<std::shared_ptr<PreparationMemo>> preparation =
        std::make_shared<std::shared_ptr<PreparationMemo>>();

private:
    CodebaseAnalysisConfig() = default;
    std::shared_ptr<CodebaseAnalysisConfig> self() const {
        return std::const_pointer_cast<CodebaseAnalysisConfig>(shared_from_this());
    }
};

struct AnalysisPrecheckRefused {
    QString message;
};
struct AnalysisPrecheckAccepted {
    std::shared_ptr<CodebaseAnalysisConfig> config;
};
using AnalysisPrecheck = std::variant<AnalysisPrecheckRefused, AnalysisPrecheckAccepted>;

struct AgentCharBudget {
    qint64 characters = 0;
    std::optional<qint64> window;

    bool operator==(const AgentCharBudget&) const = default;
};

AgentCharBudget agentCharBudget(qint64 outputTokens, std::optional<qint64> windowTokens);
// The smaller of the known ceiling and affordable values.
std::optional<qint64> learnedWindow(const std::optional<ContextLimit>& limit);

std::optional<QString> unsupportedModelText(const CatalogueModel* entry);
QString supportedModelsText();
QString supportedRuntimeLabels();

AnalysisPrecheck precheckAnalysis(std::shared_ptr<ProjectFileSystem> fileSystem,
                                  const std::optional<ContextLimit>& limit, AnalysisLens lens,
                                  const QString& rootPath, const AiSettings& settings);

AgentLimits agentLimitsForCodebase(const CodebaseAnalysisConfig& config);

enum class AnalysisModelProblem {
    settingsLoading,
    checking,
    downloading,
    hostedProvider,
    notConfigured,
    notInstalled,
    unreachable,
    listUnreadable,
    unsupportedProvider,
    windowTooSmall
};
QString name(AnalysisModelProblem problem);

enum class AnalysisModelAction { getModel, openSettings, checkAgain, showDownloads };
QString name(AnalysisModelAction action);

// unknown: the runtime answers, but its model list could not be read.
enum class AnalysisModelPresence { missing, present, unreachable, unknown };

struct AnalysisModelStatus {
    QString title;
    std::optional<QString> note;
    std::optional<AnalysisModelProblem> problem;
    QString detail;
    QList<AnalysisModelAction> actions;
    std::optional<QString> actionLabel;
    // The chat settings with the model replaced by the analysis model.
    std::optional<AiSettings> settings;
};

// downloadRunning: a queue entry of the analysis model exists that has not completed, failed or
// been cancelled.
std::optional<AnalysisModelStatus> analysisModelStatus(const AiSettings& settings,
                                                       std::optional<AnalysisModelPresence> presence,
                                                       const std::optional<QString>& windowProblem,
                                                       bool downloadRunning);

// The host of the address, or "this computer" for a loopback, empty or unreadable one.
QString endpointPlaceText(const QString& baseUrl);
bool canOfferModelDownload(const AiSettings& settings, bool downloadRunning);

}  // namespace tarnwell
