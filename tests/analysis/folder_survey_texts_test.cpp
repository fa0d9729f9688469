/*
 * Checks the exact English sentences that present a folder survey, from single numbers up to the
 * list of reasons why entries were skipped. No folder is walked: each test fills a summary or
 * survey by hand and compares the resulting text. The headline and totals need only the summary,
 * while the explanations also draw on the example paths kept in the survey. Nearly all sentences
 * are compared whole, so a change of wording has to be made here as well.
 */
#include "app/analysis/project/folder_survey_texts.h"

#include "app/analysis/project/file_classification.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Each language gets one file and one line, whatever the totals say, so the headline can depend
// only on the order of the names given.
ProjectSummary summaryWith(qint64 files, qint64 lines, qint64 sourceFiles, QStringList languages, bool truncated = false) {
    ProjectSummary summary;
    summary.files = files;
    summary.lines = lines;
    summary.sourceFiles = sourceFiles;
    summary.truncated = truncated;
    for (const QString& name : languages) summary.languages.append({name, 1, 1});
    return summary;
}

// The minus sign is not a digit, so -20,000 is grouped like its positive value. Zero takes the
// plural. Without a third argument the plural just adds "s", so "entry" has to bring its own.
TEST(FolderSurveyTexts, CountsAndCountedWords) {
    EXPECT_EQ(formatCount(0), QStringLiteral("0"));
    EXPECT_EQ(formatCount(999), QStringLiteral("999"));
    EXPECT_EQ(formatCount(1'000), QStringLiteral("1,000"));
    EXPECT_EQ(formatCount(1'234'567), QStringLiteral("1,234,567"));
    EXPECT_EQ(formatCount(-20'000), QStringLiteral("-20,000"));
    EXPECT_EQ(countedWord(1, "line"), QStringLiteral("1 line"));
    EXPECT_EQ(countedWord(0, "line"), QStringLiteral("0 lines"));
    EXPECT_EQ(countedWord(2'500, "entry", "entries"), QStringLiteral("2,500 entries"));
}

TEST(FolderSurveyTexts, RefusalsHeadlinesAndTotals) {
    EXPECT_EQ(surveyRefusalText("empty"), QStringLiteral("There is no source text to read in this folder."));
    EXPECT_EQ(surveyRefusalText("folder"), QStringLiteral("The project folder cannot be read. Check that it still exists."));
    EXPECT_EQ(surveyRefusalText("platform"), QStringLiteral("Codebase analysis runs on a desktop computer."));
    EXPECT_EQ(surveyRefusalText("window"),
              QStringLiteral("The context window this model gets on this computer is too small to analyse a codebase."));
    // "cancelled" has no sentence of its own and gets the general one.
    EXPECT_EQ(surveyRefusalText("cancelled"), QStringLiteral("Codebase analysis is not available."));

    struct Case {
        ProjectSummary summary;
        QString headline;
    };
    // Languages that are not source are dropped before the first three are named. The last case
    // has six: without JSON five remain, three are named and "2 more" covers the rest. A truncated
    // count becomes "At least", since the walk stopped early.
    const Case cases[] = {
        {summaryWith(3, 10, 0, {"Markdown"}), "No source code found: 3 readable files, none of them code"},
        {summaryWith(1, 10, 0, {}), "No source code found: 1 readable file, none of them code"},
        {summaryWith(1'200, 10, 1'001, {"Dart", "Markdown", "Python", "Go"}), "1,001 source files · Dart, Python, Go"},
        {summaryWith(9, 10, 1, {"Rust"}, true), "At least 1 source file · Rust"},
        {summaryWith(9, 10, 8, {"Dart", "Python", "JSON", "Go", "Rust", "C"}), "8 source files · Dart, Python, Go and 2 more"},
    };
    for (const Case& c : cases) EXPECT_EQ(surveyHeadline(c.summary), c.headline);
    EXPECT_EQ(surveyTotals(summaryWith(1, 21'000, 1, {})), QStringLiteral("1 readable file in all, 21,000 lines."));
    EXPECT_EQ(surveyTruncatedText(),
              QStringLiteral("The folder is too large to count in full: counting stops after 20,000 files or 60 "
                             "seconds, so these numbers are a lower bound."));
}

TEST(FolderSurveyTexts, EveryExplanationInOrder) {
    FolderSurvey survey;
    // Nine kinds give eight lines, because "fifo" and "weird" have no sentence and are added up as
    // 2 + 1 = 3 other entries. The lines follow a fixed order, not the order of the map. All the
    // counts together make the 28 of the expander text.
    survey.summary.skipped = {{"unreadable", 2}, {"secret", 15}, {"denied", 1},   {"too_large", 1},
                              {"binary", 3},     {"broken_link", 1}, {"outside_root", 2}, {"fifo", 2}, {"weird", 1}};
    survey.deniedExamples = {"node_modules"};
    // Twelve examples stand against a count of 15, so the sentence ends with "and 3 more".
    for (int i = 1; i <= 12; ++i) survey.secretExamples << QStringLiteral(".env.%1").arg(i);
    // This is a copy, so sorting it leaves the shared table alone. The sentence lists the names
    // alphabetically, whatever order the table has.
    QStringList ignored = ignoredFolderNames();
    std::sort(ignored.begin(), ignored.end());
    const QStringList lines = skippedExplanations(survey);
    // The lines are read by index below, so a wrong number has to end the test here.
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[0], "1 folder skipped by name, even if it holds source: node_modules. Folders with these names are "
                        "never read: " + ignored.join(", ") + ".");
    EXPECT_EQ(lines[1], "15 files that hold keys or passwords, never read: " + survey.secretExamples.join(", ") +
                            " and 3 more.");
    EXPECT_EQ(lines[2], QStringLiteral("1 file over 128 KB, left out of the count and of search; the model can still "
                                       "read parts of one up to 2 MB."));
    EXPECT_EQ(lines[3], QStringLiteral("3 files that are not text (images, archives, compiled output)."));
    EXPECT_EQ(lines[4], QStringLiteral("2 links pointing outside the folder, not followed."));
    EXPECT_EQ(lines[5], QStringLiteral("1 link leading nowhere."));
    EXPECT_EQ(lines[6], QStringLiteral("2 entries the app is not allowed to read."));
    EXPECT_EQ(lines[7], QStringLiteral("3 other entries."));
    EXPECT_EQ(skippedExpanderText(survey.summary), QStringLiteral("28 skipped — why"));

    // Without examples the colon and the list disappear and the sentence closes directly. The
    // counts of 1 and 2 are swapped against the survey above for some kinds, to reach the other
    // form of "holds" and "hold".
    FolderSurvey few;
    few.summary.skipped = {{"denied", 2}, {"secret", 1}, {"binary", 1}, {"weird", 1}};
    const QStringList singular = skippedExplanations(few);
    ASSERT_EQ(singular.size(), 4);
    EXPECT_TRUE(singular[0].startsWith(QStringLiteral("2 folders skipped by name, even if they hold source. Folders")));
    EXPECT_EQ(singular[1], QStringLiteral("1 file that holds keys or passwords, never read."));
    EXPECT_EQ(singular[2], QStringLiteral("1 file that is not text (images, archives, compiled output)."));
    EXPECT_EQ(singular[3], QStringLiteral("1 other entry."));
    EXPECT_TRUE(skippedExplanations(FolderSurvey{}).isEmpty());
}

}  // namespace
}  // namespace tarnwell
