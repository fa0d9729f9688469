/*
 * Turns the state of a map's analysis into menu entries and the sentences of the revert
 * confirmation. Each entry is governed by one optional refusal: a text disables the entry and
 * becomes its subtitle, while none leaves it enabled. analysisMenuEntries() gathers these refusals
 * from the run's standing, the lenses left and the live session, then builds the list in one go.
 * The revert sentences are assembled from the counts and reasons of a plan made elsewhere.
 */
#include "app/analysis/ui/analysis_menu.h"

namespace tarnwell {

namespace {

const QString kStillGoing = QStringLiteral("The analysis is still going.");

AnalysisMenuEntry entry(const char* id, const char* label, const char* icon, const std::optional<QString>& refusal,
                        const QString& hint = {}) {
    // A refusal takes the place of the hint. The label is read as UTF-8 because it may hold "…";
    // ids and icon names are plain Latin-1.
    return {QString::fromLatin1(id), QString::fromUtf8(label), QString::fromLatin1(icon), !refusal,
            refusal.value_or(hint)};
}

std::optional<QString> resumeRefusal(std::optional<AnalysisRunStanding> standing) {
    // Without a summary there is no ground to refuse, so Resume stays enabled.
    if (!standing) return std::nullopt;
    switch (*standing) {
        case AnalysisRunStanding::going:
            return kStillGoing;
        case AnalysisRunStanding::finished:
            return QStringLiteral("The analysis finished: there is nothing to carry on.");
        case AnalysisRunStanding::failed:
            return QStringLiteral("The analysis failed and cannot be carried on. Analyse the project again.");
        case AnalysisRunStanding::reverted:
            return QStringLiteral("This analysis was reverted.");
        case AnalysisRunStanding::stoppedByUser:
        case AnalysisRunStanding::stoppedAtLimit:
        case AnalysisRunStanding::interrupted:
            return std::nullopt;
    }
    return std::nullopt;
}

// An empty standing equals none of the three values, so a map without a summary does not count as
// stopped short.
bool stoppedShort(std::optional<AnalysisRunStanding> standing) {
    return standing == AnalysisRunStanding::stoppedByUser || standing == AnalysisRunStanding::stoppedAtLimit ||
           standing == AnalysisRunStanding::interrupted;
}

}  // namespace

QList<AnalysisMenuEntry> analysisMenuEntries(const AnalysisMenuInputs& inputs) {
    if (!inputs.overview) return {};
    std::optional<AnalysisRunStanding> standing;
    if (inputs.summary) standing = inputs.summary->standing;
    std::optional<QString> whileGoing;
    if (standing == AnalysisRunStanding::going) whileGoing = kStillGoing;

    // A running analysis is the first reason given; whether lenses are left is looked at only when
    // nothing is going.
    std::optional<QString> anotherLens = whileGoing;
    if (!anotherLens && remainingLenses(*inputs.overview).isEmpty())
        anotherLens = QStringLiteral("This map has a sheet for every lens.");

    std::optional<QString> revert;
    if (inputs.summary) revert = revertRefusal(inputs.summary->standing);

    // A live session is checked first, as its panel is already up. Without one, a missing summary
    // also disables the entry, because stoppedShort() is then false.
    std::optional<QString> showPanel;
    if (inputs.liveSessionOfMap)
        showPanel = QStringLiteral("The analysis panel is already showing.");
    else if (!stoppedShort(standing))
        showPanel = QStringLiteral(
            "Only an analysis that stopped short has a panel to bring back. Map info says how this one ended.");

    // runEntry() in analysis_menu_actions.cpp compares these ids literally, so an id changed only
    // here would make its entry do nothing.
    return {
        entry("mi_reanalyse", "Re-analyse project", "schema", whileGoing),
        entry("mi_reanalyse_everything", "Re-analyse everything", "refresh", whileGoing,
              QStringLiteral("Asks about every node again, changed or not.")),
        entry("mi_analyse_another_lens", "Analyse another lens…", "layers", anotherLens),
        entry("mi_resume_analysis", "Resume", "play_arrow", resumeRefusal(standing)),
        entry("mi_revert_analysis", "Revert this analysis run", "undo", revert),
        entry("mi_show_analysis_panel", "Show the analysis panel", "view_agenda", showPanel),
    };
}

QList<AnalysisLens> remainingLenses(const AnalysisMapOverview& overview) {
    QList<AnalysisLens> left;
    for (const AnalysisLens lens :
         {AnalysisLens::architecture, AnalysisLens::features, AnalysisLens::datamodel, AnalysisLens::techstack}) {
        // A reverted lens counts as taken. With architecture on a sheet and features reverted,
        // datamodel and techstack are left.
        bool taken = overview.revertedLenses.contains(lens);
        for (const auto& [sheetId, sheetLens] : overview.lensBySheet) taken = taken || sheetLens == lens;
        if (!taken) left.append(lens);
    }
    return left;
}

QString nodeCountText(int count) {
    return count == 1 ? QStringLiteral("1 node") : QString::number(count) + QStringLiteral(" nodes");
}

QString revertRemovesText(const RevertPlan& plan, std::optional<AnalysisLens> lens) {
    // The subject is worded to fit before "added" in both sentences below, with or without a lens
    // title.
    QString subject = QStringLiteral("the analysis of ") + plan.projectName;
    if (lens)
        subject = QStringLiteral("the ") + lensInfoOf(*lens).title + QStringLiteral(" analysis of ") + plan.projectName;
    if (plan.removedCount > 0)
        return QStringLiteral("Removes ") + nodeCountText(plan.removedCount) + u' ' + subject +
               QStringLiteral(" added, with what was written on them.");
    return QStringLiteral("Nothing ") + subject + QStringLiteral(" added is left to remove.");
}

std::optional<QString> revertKeepsText(const RevertPlan& plan) {
    int changed = 0;
    int holding = 0;
    // Every reason other than edited is counted as a node kept for the nodes it holds.
    for (const auto& [nodeId, reason] : plan.keepReasons) ++(reason == RevertKeepReason::edited ? changed : holding);
    if (changed == 0 && holding == 0) return std::nullopt;
    // One changed and two holding nodes give "Keeps 1 node you changed and 2 nodes that hold nodes
    // that stay. They become ordinary nodes of the map." The verb follows the holding count alone,
    // the last sentence the sum of both.
    QStringList parts;
    if (changed > 0) parts << nodeCountText(changed) + QStringLiteral(" you changed");
    if (holding > 0)
        parts << nodeCountText(holding) + QStringLiteral(" that hold") +
                     (holding == 1 ? QStringLiteral("s") : QString()) + QStringLiteral(" nodes that stay");
    return QStringLiteral("Keeps ") + parts.join(QStringLiteral(" and ")) + QStringLiteral(". ") +
           (changed + holding == 1 ? QStringLiteral("It becomes an ordinary node")
                                   : QStringLiteral("They become ordinary nodes")) +
           QStringLiteral(" of the map.");
}

}  // namespace tarnwell
