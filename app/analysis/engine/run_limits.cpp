/*
 * Works out how deep a run may go from its depth and lens, words depths and stop reasons for
 * display, and moves the caps and budgets to and from JSON. The level is the smaller of what the
 * depth allows and the lens's last level, whether the limits are made by forDepth or fitted by
 * forLens. fromJson and toJson mirror each other, except that the level is handed over separately.
 */
#include "app/analysis/engine/run_limits.h"

#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/project_sandbox.h"

#include <algorithm>

namespace tarnwell {

namespace {

// Levels count from zero, so a lens with four levels ends at 3.
int lastLevelOf(AnalysisLens lens) { return int(lensInfoOf(lens).levels.size()) - 1; }

}  // namespace

QString depthLabel(AnalysisDepth depth) {
    switch (depth) {
        case AnalysisDepth::overview:
            return QStringLiteral("Overview");
        case AnalysisDepth::standard:
            return QStringLiteral("Standard");
        case AnalysisDepth::deep:
            return QStringLiteral("Deep");
    }
    // Reached only by a value outside the enum; leaving out a default label lets the compiler warn
    // when a new depth is not handled.
    return {};
}

int depthMaxLevel(AnalysisDepth depth) {
    switch (depth) {
        case AnalysisDepth::overview:
            return 1;
        case AnalysisDepth::standard:
            return 2;
        case AnalysisDepth::deep:
            return 3;
    }
    // A value outside the enum gets the shallowest depth.
    return 1;
}

// For example, deep allows 3, but a lens with three levels ends at 2, so the result is 2.
int maxLevelFor(AnalysisDepth depth, AnalysisLens lens) { return std::min(depthMaxLevel(depth), lastLevelOf(lens)); }

QString stopPhrase(AnalysisStopReason reason) {
    switch (reason) {
        case AnalysisStopReason::sizeLimit:
            return QStringLiteral("the size limit");
        case AnalysisStopReason::requestLimit:
            return QStringLiteral("the request limit");
        case AnalysisStopReason::readLimit:
            return QStringLiteral("the read limit");
        case AnalysisStopReason::timeLimit:
            return QStringLiteral("the time limit");
    }
    return {};
}

QString stopSentence(AnalysisStopReason reason) {
    switch (reason) {
        case AnalysisStopReason::sizeLimit:
            return QStringLiteral("The map hit its size limit.");
        case AnalysisStopReason::requestLimit:
            return QStringLiteral("The analysis hit its limit on requests to the model.");
        case AnalysisStopReason::readLimit:
            return QStringLiteral("The analysis read as much of the project as it may.");
        case AnalysisStopReason::timeLimit:
            return QStringLiteral("The analysis ran for as long as it may.");
    }
    return {};
}

// Sets the level alone; the attempt, failure and child caps keep the struct's defaults and both
// budgets stay unset.
RunLimits RunLimits::forDepth(AnalysisDepth depth, AnalysisLens lens) {
    RunLimits limits;
    limits.maxLevel = maxLevelFor(depth, lens);
    return limits;
}

RunLimits RunLimits::forLens(const CodebaseAnalysisConfig& config, const ProjectSandbox& sandbox,
                             const RunLimits& limits) {
    RunLimits fitted = limits;
    // Can lower the given level but never raise it.
    fitted.maxLevel = std::min(limits.maxLevel, lastLevelOf(config.lens));
    // Only a missing budget is filled in; a budget of 0 counts as set and stays.
    if (!fitted.readBudgetBytes) fitted.readBudgetBytes = sandbox.readBudget();
    return fitted;
}

RunLimits RunLimits::fromJson(int maxLevel, const OrderedJson& members) {
    // Gives none for a missing member and for one that is not a whole number, such as 12.0 or a
    // quoted 12, so each caller below picks its own fallback.
    const auto member = [&members](const char* key) -> std::optional<qint64> {
        if (!members.is_object()) return std::nullopt;
        const auto found = members.find(key);
        if (found == members.end() || !found->is_number_integer()) return std::nullopt;
        return found->get<qint64>();
    };
    RunLimits limits;
    limits.maxLevel = maxLevel;
    // The fallback is the default already in the fresh limits, so older or partial JSON still
    // yields usable caps.
    limits.maxChildrenPerNode = int(member("maxChildrenPerNode").value_or(limits.maxChildrenPerNode));
    limits.maxAttempts = int(member("maxAttempts").value_or(limits.maxAttempts));
    limits.maxHardFailuresInARow = int(member("maxHardFailuresInARow").value_or(limits.maxHardFailuresInARow));
    // Stays none when not stored, which lets forLens take the sandbox's budget later.
    limits.readBudgetBytes = member("readBudgetBytes");
    if (const auto budgetMs = member("runBudgetMs")) limits.runBudget = std::chrono::milliseconds(*budgetMs);
    return limits;
}

RunLimits RunLimits::copyWith(std::optional<int> newMaxLevel,
                              std::function<std::optional<qint64>()> newReadBudget) const {
    RunLimits copy = *this;
    if (newMaxLevel) copy.maxLevel = *newMaxLevel;
    // Two cases differ here: no function keeps the present budget, while a function that returns
    // none clears it.
    if (newReadBudget) copy.readBudgetBytes = newReadBudget();
    return copy;
}

OrderedJson RunLimits::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["maxChildrenPerNode"] = maxChildrenPerNode;
    json["maxAttempts"] = maxAttempts;
    json["maxHardFailuresInARow"] = maxHardFailuresInARow;
    if (readBudgetBytes) json["readBudgetBytes"] = *readBudgetBytes;
    // The budget is held in microseconds and the cast drops the remainder: 1500 microseconds are
    // stored as 1 and read back as 1000.
    if (runBudget) json["runBudgetMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(*runBudget).count();
    return json;
}

}  // namespace tarnwell
