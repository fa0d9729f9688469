// The run time estimate: the whole sentence for the cases the user meets, and the wording of
// file counts, component ranges and durations at their boundaries.

#include "app/analysis/ui/run_time_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwell {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Fixes the wording of the run time estimate, from the whole sentence down to the rounding under
// it. estimateRun takes a depth, limits, an optional pace in seconds per request and a file count,
// and joins a file count, a component range and a duration into one text. The later tests call the
// helpers for these pieces directly, with values on both sides of their boundaries, so a changed
// sentence can be traced to the piece behind it.
const QString kStop = QStringLiteral("You can stop at any point and keep what has been found.");
// Follows the duration directly, hence the leading space and the missing full stop. It is expected
// only where the pace is absent or unusable.
const QString kFirstGuess = QStringLiteral(" \u2014 a first guess: this model has not been timed on this machine yet");

// Only the number of children varies. The other limits stay those of the standard depth in the
// deep and overview rows too, whose depth reaches estimateRun as an argument of its own.
RunLimits limitsWithChildren(int children) {
    RunLimits limits = RunLimits::forDepth(AnalysisDepth::standard, AnalysisLens::architecture);
    limits.maxChildrenPerNode = children;
    return limits;
}

TEST(RunTimeEstimate, TellsSizeAndDurationFromDepthFilesAndPace) {
    struct Case {
        const char* name;
        AnalysisDepth depth;
        int children;
        std::optional<double> pace;
        qint64 files;
        QString text;
    };
    // Comparisons such as nan <= 0 are false, so a plain check for a positive pace can miss this
    // value; it needs a row of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The deep rows fit about 22 requests at the low end and 124 at the high end: 30 s each gives
    // 11 and 62 minutes, worded as 10 minutes to 1 hour. A usable pace is held between 1 s and
    // 3,600 s, so 90,000 s reads like 3,600 s. Zero, negative, infinite and NaN paces count as
    // none and bring back the first guess.
    const Case cases[] = {
        {"standard, 100 files, no pace", AnalysisDepth::standard, 12, std::nullopt, 100,
         "Standard depth over ~100 files: roughly 20\u201360 components, 4\u201320 minutes" + kFirstGuess + ". " +
             kStop},
        {"deep, 1,234 files, no pace", AnalysisDepth::deep, 12, std::nullopt, 1234,
         "Deep depth over ~1,200 files: roughly 85\u20131,110 components, 15 minutes to 3 hours" + kFirstGuess + ". " +
             kStop},
        {"deep, 1,234 files, 30 s a request", AnalysisDepth::deep, 12, 30.0, 1234,
         "Deep depth over ~1,200 files: roughly 85\u20131,110 components, 10 minutes to 1 hour. " + kStop},
        {"overview, 7 files", AnalysisDepth::overview, 12, std::nullopt, 7,
         "Overview depth over 7 files: roughly 2 components, 1\u20134 minutes" + kFirstGuess + ". " + kStop},
        {"standard, 3 files, 2 s", AnalysisDepth::standard, 12, 2.0, 3,
         "Standard depth over 3 files: roughly 3 components, about a minute. " + kStop},
        {"one file: the sparse run stops at the root", AnalysisDepth::deep, 12, 10.0, 1,
         "Deep depth over 1 file: roughly 1\u20134 components, about a minute. " + kStop},
        {"deep, 20,000 files, 600 s", AnalysisDepth::deep, 12, 600.0, 20000,
         "Deep depth over ~20,000 files: roughly 85\u20131,110 components, over an hour (4\u201321 hours). " + kStop},
        {"deep, 20,000 files, 3,600 s", AnalysisDepth::deep, 12, 3600.0, 20000,
         "Deep depth over ~20,000 files: roughly 85\u20131,110 components, over an hour (22 hours to more than a "
         "day). " +
             kStop},
        {"a pace above an hour counts as an hour", AnalysisDepth::deep, 12, 90000.0, 20000,
         "Deep depth over ~20,000 files: roughly 85\u20131,110 components, over an hour (22 hours to more than a "
         "day). " +
             kStop},
        {"a pace below a second counts as a second", AnalysisDepth::deep, 12, 0.01, 1234,
         "Deep depth over ~1,200 files: roughly 85\u20131,110 components, 1\u20132 minutes. " + kStop},
        {"a pace of 0 is no pace", AnalysisDepth::overview, 12, 0.0, 7,
         "Overview depth over 7 files: roughly 2 components, 1\u20134 minutes" + kFirstGuess + ". " + kStop},
        {"a negative pace is no pace", AnalysisDepth::overview, 12, -5.0, 7,
         "Overview depth over 7 files: roughly 2 components, 1\u20134 minutes" + kFirstGuess + ". " + kStop},
        {"a pace that is not a number is no pace", AnalysisDepth::overview, 12, nan, 7,
         "Overview depth over 7 files: roughly 2 components, 1\u20134 minutes" + kFirstGuess + ". " + kStop},
        {"an infinite pace is no pace", AnalysisDepth::overview, 12, infinity, 7,
         "Overview depth over 7 files: roughly 2 components, 1\u20134 minutes" + kFirstGuess + ". " + kStop},
        {"fewer children per node than either scenario wants", AnalysisDepth::standard, 2, 60.0, 100,
         "Standard depth over ~100 files: roughly 7 components, 4\u20135 minutes. " + kStop},
        {"ten requests and a tenth more are eleven, not twelve", AnalysisDepth::standard, 9, 60.0, 100,
         "Standard depth over ~100 files: roughly 20\u201360 components, 6\u201310 minutes. " + kStop},
        {"no children per node: the root alone", AnalysisDepth::deep, 0, 60.0, 500,
         "Deep depth over ~500 files: roughly 1 component, 2\u20133 minutes. " + kStop},
        {"no source files", AnalysisDepth::deep, 12, 30.0, 0,
         "No source files were found here, so there is little to map. " + kStop},
        {"a negative count is no source files", AnalysisDepth::overview, 12, std::nullopt, -3,
         "No source files were found here, so there is little to map. " + kStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With two children per node the standard row has 1 + 2 + 4 = 7 components at both ends,
        // so the range collapses. With no children one component remains, yet 60 s a request gives
        // 2 to 3 minutes, so time is not simply components times pace. A count of zero or less
        // gives no estimate, even with a pace.
        EXPECT_EQ(estimateRun(c.depth, limitsWithChildren(c.children), c.pace, c.files).text, c.text);
    }
}

TEST(RunTimeEstimate, FileCountsKeepTwoSignificantDigitsFromTwenty) {
    // Counts up to 19 are exact; from 20 on they carry a tilde and two significant digits. So 105
    // becomes 10.5 tens, rounds up to 11 and reads ~110, and 1,234 reads ~1,200.
    const std::pair<qint64, const char*> cases[] = {
        {1, "1 file"},
        {2, "2 files"},
        {19, "19 files"},
        {20, "~20 files"},
        {99, "~99 files"},
        {100, "~100 files"},
        {105, "~110 files"},
        {250, "~250 files"},
        {1234, "~1,200 files"},
        {20480, "~20,000 files"},
        {1250000, "~1,300,000 files"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(fileCountText(count), QString::fromUtf8(text)) << count;
}

TEST(RunTimeEstimate, ComponentRangesCollapseWhenBothEndsMeet) {
    EXPECT_EQ(componentText(1, 1), QStringLiteral("1 component"));
    EXPECT_EQ(componentText(3, 3), QStringLiteral("3 components"));
    EXPECT_EQ(componentText(1200, 1000), QStringLiteral("1,000 components")) << "a low end above the high one";
    EXPECT_EQ(componentText(85, 1110), QStringLiteral("85\u20131,110 components"));
    // Below 20 the number is kept, with 1 as the least. From 20 the step is 5, so 22 gives 20 and
    // 23 gives 25; from 100 it is 10, so 104 gives 100 and 105 gives 110.
    const std::pair<qint64, qint64> rounded[] = {{0, 1},   {1, 1},    {19, 19},   {20, 20},   {22, 20},    {23, 25},
                                                 {97, 95}, {98, 100}, {104, 100}, {105, 110}, {1111, 1110}};
    for (const auto& [count, expected] : rounded) EXPECT_EQ(roundComponents(count), expected) << count;
}

TEST(RunTimeEstimate, DurationsAreWordedByTheirRange) {
    struct Case {
        milliseconds low;
        milliseconds high;
        const char* text;
    };
    // Both ends are rounded before the words are chosen: 89 s is 1.48 minutes and gives "about a
    // minute", while 90 s is 1.5, rounds to 2 and gives a range. 20 and 21 minutes both round to
    // 20 and collapse into one number.
    const Case cases[] = {
        {seconds(6), seconds(8), "about a minute"},
        {seconds(6), seconds(89), "about a minute"},
        {seconds(6), seconds(90), "1\u20132 minutes"},
        {minutes(4), minutes(4), "about 4 minutes"},
        {seconds(80), minutes(4), "1\u20134 minutes"},
        {minutes(20), minutes(21), "about 20 minutes"},
        {minutes(4), seconds(1120), "4\u201320 minutes"},
        {minutes(1), minutes(60), "1\u201360 minutes"},
        {minutes(1), minutes(61), "1 minute to 1 hour"},
        {seconds(880), seconds(9920), "15 minutes to 3 hours"},
        {minutes(59), minutes(3000), "55 minutes to more than a day"},
        {minutes(40), minutes(1441), "40 minutes to more than a day"},
        {minutes(70), minutes(100), "over an hour (1\u20131.5 hours)"},
        {minutes(90), minutes(100), "over an hour (about 1.5 hours)"},
        {minutes(60), minutes(70), "over an hour"},
        {minutes(120), minutes(125), "over an hour (about 2 hours)"},
        {minutes(220), minutes(1240), "over an hour (4\u201321 hours)"},
        {minutes(1320), minutes(7440), "over an hour (22 hours to more than a day)"},
        {minutes(60), minutes(7440), "over an hour (1 hour to more than a day)"},
        {minutes(1440), minutes(2000), "over a day"},
    };
    // A high end of 60 minutes is still worded in minutes, 61 in hours. From a low end of one hour
    // the text starts with "over an hour", and the bracket is dropped when both ends round to 1
    // hour, as for 60 and 70 minutes. A low end of 59 minutes reads 55, so it stays under the
    // hour.
    for (const Case& c : cases)
        EXPECT_EQ(durationText(c.low, c.high), QString::fromUtf8(c.text)) << c.low.count() << " " << c.high.count();
}

TEST(RunTimeEstimate, RoundingHelpersRoundHalvesAwayFromZero) {
    // Adding a half and rounding down would turn -2.5 into -2, not -3. With a step of 5, 12.5 is
    // 2.5 steps, which rounds to 3 steps and gives 15.
    EXPECT_EQ(roundToStep(2.5, 1), 3);
    EXPECT_EQ(roundToStep(-2.5, 1), -3);
    EXPECT_EQ(roundToStep(12.5, 5), 15);
    EXPECT_EQ(roundMinutes(0.2), 1) << "never below one";
    // Below ten the minutes are whole; from ten they go in steps of five, so 12.4 gives 10.
    EXPECT_EQ(roundMinutes(9.5), 10);
    EXPECT_EQ(roundMinutes(12.4), 10);
    // 1.25 hours is 2.5 half hours, rounded to 3 and so 1.5 hours; 2.74 is 5.48 half hours,
    // rounded to 5 and so 2.5. Like minutes, hours do not fall below 1.
    EXPECT_EQ(roundHours(1.25), 1.5) << "half hours below three";
    EXPECT_EQ(roundHours(2.74), 2.5);
    EXPECT_EQ(roundHours(3.5), 4) << "whole hours from three";
    EXPECT_EQ(roundHours(0.1), 1);
    // Whole hours are written without a decimal part, so 2 does not read 2.0.
    EXPECT_EQ(hoursNumberText(2), QStringLiteral("2"));
    EXPECT_EQ(hoursNumberText(1.5), QStringLiteral("1.5"));
}

}  // namespace
}  // namespace tarnwell
