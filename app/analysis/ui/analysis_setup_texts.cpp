/*
 * Builds the wording for depths, lenses, earlier analyses and subprojects from the values passed
 * in, keeping no state of its own. The depth texts all rest on the level count of a depth under a
 * lens: two depths with equal counts are treated as the same analysis, and the later one gets a
 * note saying so. The optional results are empty when there is nothing to say.
 */
#include "app/analysis/ui/analysis_setup_texts.h"

#include "app/analysis/project/folder_survey_texts.h"
#include "app/core/text_helpers.h"

namespace tarnwell {

namespace {

int levelCount(AnalysisDepth depth, AnalysisLens lens) { return maxLevelFor(depth, lens); }

QString plural(const QString& word) {
    if (word.endsWith(u'y')) return word.chopped(1) + QStringLiteral("ies");
    return word + u's';
}

// Three words give "a, b and c", two give "a and b"; an empty list gives an empty string, since
// value(0) tolerates a missing index.
QString joinedWords(const QStringList& words) {
    if (words.size() < 2) return words.value(0);
    return words.first(words.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + words.last();
}

}  // namespace

// The order of kSetupDepths decides: the first depth with the same level count wins, so if two
// depths both reach level 3, both map to the one listed first. A depth that matches none there
// stands for itself.
AnalysisDepth effectiveDepth(AnalysisDepth depth, AnalysisLens lens) {
    for (AnalysisDepth candidate : kSetupDepths)
        if (levelCount(candidate, lens) == levelCount(depth, lens)) return candidate;
    return depth;
}

bool depthGivesNothingMore(AnalysisDepth depth, AnalysisLens lens) { return effectiveDepth(depth, lens) != depth; }

QString depthMeaning(AnalysisDepth depth, AnalysisLens lens) {
    const LensInfo& info = lensInfoOf(lens);
    const int levels = levelCount(depth, lens);
    QStringList words;
    // Level 0 is left out of the text. The level count must stay below the size of info.levels, as
    // it is used as an index.
    for (int level = 1; level <= levels; ++level) words << plural(info.levels.at(level));
    // With four entries, indexes 0 to 3, a count of 3 reaches the last one.
    const bool finest = levels >= int(info.levels.size()) - 1;
    return depthLabel(depth) + QStringLiteral(": ") + joinedWords(words) +
           (finest ? QStringLiteral(" \u2014 the finest level of this lens") : QString()) + u'.';
}

std::optional<QString> depthCapNote(AnalysisDepth depth, AnalysisLens lens) {
    if (!depthGivesNothingMore(depth, lens)) return std::nullopt;
    const LensInfo& info = lensInfoOf(lens);
    return depthLabel(depth) + QStringLiteral(" goes no further than ") + depthLabel(effectiveDepth(depth, lens)) +
           QStringLiteral(" here: the ") + info.title + QStringLiteral(" lens ends at ") + plural(info.lastLevel()) +
           u'.';
}

QString earlierAnalysisDetail(const AnalysedMap& entry, int furtherMaps, const QLocale& locale) {
    QStringList lenses;
    // Several sheets can share a lens, so each title is added once.
    for (const auto& [sheetId, lens] : entry.overview.lensBySheet)
        if (!lenses.contains(lensInfoOf(lens).title)) lenses << lensInfoOf(lens).title;
    QString more;
    if (furtherMaps == 1) more = QStringLiteral(" \u00b7 1 more map of it");
    if (furtherMaps > 1) more = QStringLiteral(" \u00b7 ") + QString::number(furtherMaps) + QStringLiteral(" more maps of it");
    return QStringLiteral("\u201c") + entry.title + QStringLiteral("\u201d \u00b7 ") +
           (lenses.isEmpty() ? QStringLiteral("reverted") : lenses.join(QStringLiteral(", "))) +
           QStringLiteral(" \u00b7 ") + abbreviatedDate(entry.overview.newestRun.startedAt, locale) + more;
}

QString sourceFileCountText(qint64 count) { return countedWord(count, QStringLiteral("source file")); }

QString subprojectDetail(const WorkspaceProject& project) {
    return project.path + QStringLiteral(" \u00b7 ") + project.manifest + QStringLiteral(" \u00b7 ") +
           sourceFileCountText(project.sourceFiles);
}

QString subprojectName(const WorkspaceProject& project) { return project.path.section(u'/', -1); }

// Takes the count of all projects, not of those left over. "Smaller" holds only while the list
// shows the largest first.
std::optional<QString> subprojectsNotListedNote(qsizetype projects) {
    const qint64 unlisted = projects - kListedSubprojects;
    if (unlisted <= 0) return std::nullopt;
    return QStringLiteral("And ") + formatCount(unlisted) + QStringLiteral(" smaller project") +
           (unlisted == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(", not listed: choose the folder of one to analyse it on its own.");
}

}  // namespace tarnwell
