#pragma once
// How deep a run goes and the caps and budgets that bound it, with the stored form of the limits,
// and the budgets that can stop a run early.

#include "app/analysis/project/analysis_lens.h"
#include "app/core/json.h"
#include "app/model/model_enums.h"

#include <chrono>
#include <functional>
#include <optional>

namespace tarnwell {

class CodebaseAnalysisConfig;
class ProjectSandbox;

enum class AnalysisDepth { overview, standard, deep };
TW_ENUM_TABLE(AnalysisDepth, {AnalysisDepth::overview, "overview"}, {AnalysisDepth::standard, "standard"},
              {AnalysisDepth::deep, "deep"})

QString depthLabel(AnalysisDepth depth);
int depthMaxLevel(AnalysisDepth depth);
// The depth's level, capped by the lens's last level.
int maxLevelFor(AnalysisDepth depth, AnalysisLens lens);

enum class AnalysisStopReason { sizeLimit, requestLimit, readLimit, timeLimit };
TW_ENUM_TABLE(AnalysisStopReason, {AnalysisStopReason::sizeLimit, "sizeLimit"},
              {AnalysisStopReason::requestLimit, "requestLimit"}, {AnalysisStopReason::readLimit, "readLimit"},
              {AnalysisStopReason::timeLimit, "timeLimit"})

// Read after words such as "Stopped at".
QString stopPhrase(AnalysisStopReason reason);
QString stopSentence(AnalysisStopReason reason);

struct RunLimits {
    int maxLevel = 0;
    int maxAttempts = 2;
    int maxHardFailuresInARow = 3;
    int maxChildrenPerNode = 12;
    std::optional<qint64> readBudgetBytes;
    std::optional<std::chrono::microseconds> runBudget;

    static RunLimits forDepth(AnalysisDepth depth, AnalysisLens lens);
    // Capped by the configuration's lens; without a read budget the sandbox's is taken.
    static RunLimits forLens(const CodebaseAnalysisConfig& config, const ProjectSandbox& sandbox,
                             const RunLimits& limits);
    // `maxLevel` is the run's stored max_level; the object holds the whole-number members only.
    static RunLimits fromJson(int maxLevel, const OrderedJson& members);

    // The read budget comes from a function so that a caller can clear it.
    RunLimits copyWith(std::optional<int> newMaxLevel = std::nullopt,
                       std::function<std::optional<qint64>()> newReadBudget = {}) const;
    // Without maxLevel, which has its own column; members in their stored order.
    OrderedJson toJson() const;

    bool operator==(const RunLimits&) const = default;
};

}  // namespace tarnwell
