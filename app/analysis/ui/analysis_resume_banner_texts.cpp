/*
 * Words the two text lines of the banner from a run summary alone, without state or widgets.
 */
#include "app/analysis/ui/analysis_resume_banner_texts.h"

#include "app/analysis/project/extend_from_code.h"

#include <QStringList>

namespace tarnwell {

QString resumeBannerHeadline(const AnalysisRunSummary& summary) {
    const QString subject = QStringLiteral("The analysis of ") + folderNameOfMap(summary.run.run.rootPath);
    switch (summary.standing) {
        case AnalysisRunStanding::stoppedAtLimit:
            // A run stopped at a limit but without a stored reason is worded as one that reached
            // the size limit.
            return subject + QStringLiteral(" stopped at ") +
                   stopPhrase(summary.run.run.stopReason.value_or(AnalysisStopReason::sizeLimit)) + QLatin1Char('.');
        case AnalysisRunStanding::interrupted:
            return subject + QStringLiteral(" was interrupted.");
        default:
            return subject + QStringLiteral(" was stopped.");
    }
}

// With 1 node and 0 open the line reads "1 node so far · nothing left to look into"; with 12 and 3
// it reads "12 nodes so far · 3 still to look into".
QString resumeBannerDetail(const AnalysisRunSummary& summary) {
    QStringList parts;
    parts << (summary.nodeCount == 1 ? QStringLiteral("1 node") : QString::number(summary.nodeCount) + QStringLiteral(" nodes")) +
                 QStringLiteral(" so far");
    parts << (summary.openCount == 0 ? QStringLiteral("nothing left to look into")
                                     : QString::number(summary.openCount) + QStringLiteral(" still to look into"));
    // A missing stop reason compares unequal, so the hint appears only for a stored read limit.
    if (summary.standing == AnalysisRunStanding::stoppedAtLimit &&
        summary.run.run.stopReason == AnalysisStopReason::readLimit)
        parts << QStringLiteral("Resume carries on with a larger limit");
    return parts.join(QStringLiteral(" · "));
}

}  // namespace tarnwell
