#pragma once
// What the set-up screen says about a surveyed project folder: the headline, the totals, and one
// explanation per kind of skipped entry.

#include "app/analysis/project/folder_survey.h"

#include <QString>
#include <QStringList>

namespace tarnwell {

// "," between groups of three digits.
QString formatCount(qint64 value);
// The count, a blank and the word, with "s" (or the plural) unless the count is 1.
QString countedWord(qint64 count, const QString& word, const QString& plural = QString());

// The text for a refusal reason ("platform", "folder", "empty", "window", anything else).
QString surveyRefusalText(const QString& reason);
QString surveyHeadline(const ProjectSummary& summary);
QString surveyTotals(const ProjectSummary& summary);
QString surveyTruncatedText();
// In their fixed order, only for reasons counted above 0.
QStringList skippedExplanations(const FolderSurvey& survey);
// The sum of the skipped counts + " skipped — why".
QString skippedExpanderText(const ProjectSummary& summary);

}  // namespace tarnwell
