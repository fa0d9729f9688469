/*
 * Estimates a run by walking a tree of nodes level by level, once with few children and half the
 * files and once with more children and all files. The node totals become the component range. The
 * request totals, multiplied by the seconds per request, become the time range, and the rounding
 * helpers turn both into words. With no source files there is nothing to walk, and a fixed
 * sentence is returned.
 */
#include "app/analysis/ui/run_time_estimate.h"

#include "app/analysis/project/folder_survey_texts.h"

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

// Seconds per request at either end of the range while the model has no usable pace.
constexpr double kGuessLowSeconds = 40;
constexpr double kGuessHighSeconds = 80;
constexpr double kMinutesPerDay = 1440;

struct ScenarioTotals {
    // Starts at 1 for the root, which exists before the first request.
    qint64 nodes = 1;
    qint64 requests = 0;
};

// Each node of a level is asked once; the next level gets `childrenPerNode` children per node,
// capped by a share of the files that grows towards the deeper levels.
ScenarioTotals walkScenario(int levels, qint64 childrenPerNode, qint64 base) {
    ScenarioTotals totals;
    qint64 onLevel = 1;
    for (int level = 0; level < levels && onLevel > 0; ++level) {
        totals.requests += onLevel;
        // The cap is a quarter of the base on level 0, half on level 1 and all of it from level 2
        // on. With base 100, 3 levels and 4 children the levels grow to 4, 16 and 64, which makes
        // 85 nodes and 1 + 4 + 16 = 21 requests.
        qint64 cap = base >> std::max(0, 2 - level);
        // A base of 1 to 3 would shift down to 0 and end the walk too early.
        if (cap == 0 && base > 0) cap = 1;
        const qint64 next = std::min(onLevel * childrenPerNode, cap);
        totals.nodes += next;
        onLevel = next;
    }
    return totals;
}

QString minutesWord(double minutes) { return minutes == 1 ? QStringLiteral("minute") : QStringLiteral("minutes"); }
QString hoursWord(double hours) { return hours == 1 ? QStringLiteral("hour") : QStringLiteral("hours"); }

QString wholeText(double value) { return QString::number(qint64(value)); }

}  // namespace

double roundToStep(double value, double step) { return step * std::round(value / step); }

qint64 roundComponents(qint64 count) {
    // Coarser steps for bigger counts: 17 stays 17, 47 becomes 45 and 123 becomes 120.
    const double step = count < 20 ? 1 : count < 100 ? 5 : 10;
    return std::max<qint64>(1, qint64(roundToStep(double(count), step)));
}

// Whole minutes below 10, then steps of five: 7.4 gives 7 and 12.6 gives 15. Less than a minute
// still gives 1.
double roundMinutes(double minutes) { return std::max(1.0, roundToStep(minutes, minutes < 10 ? 1 : 5)); }

// Half hours below 3, whole hours from there: 2.3 gives 2.5 and 3.4 gives 3.
double roundHours(double hours) { return std::max(1.0, hours < 3 ? std::round(2 * hours) / 2 : std::round(hours)); }

QString hoursNumberText(double hours) { return QString::number(hours); }

QString fileCountText(qint64 count) {
    if (count == 1) return QStringLiteral("1 file");
    if (count < 20) return QString::number(count) + QStringLiteral(" files");
    // The unit grows until fewer than 100 of it fit into the count: for 1234 it ends at 100, which
    // gives 1200. Counts from 20 to 99 keep unit 1 and only gain the "~".
    qint64 unit = 1;
    while (count / unit >= 100) unit *= 10;
    return u'~' + formatCount(qint64(roundToStep(double(count), double(unit)))) + QStringLiteral(" files");
}

QString componentText(qint64 low, qint64 high) {
    // Both ends can round to the same number, and then a single figure is shown instead of a
    // range.
    if (low >= high)
        return formatCount(high) + (high == 1 ? QStringLiteral(" component") : QStringLiteral(" components"));
    return formatCount(low) + u'\u2013' + formatCount(high) + QStringLiteral(" components");
}

QString durationText(std::chrono::milliseconds low, std::chrono::milliseconds high) {
    const double lo = double(low.count()) / 60000;
    const double hi = double(high.count()) / 60000;
    // The order of the tests matters: each branch below relies on the limits that the earlier ones
    // have ruled out.
    if (lo >= kMinutesPerDay) return QStringLiteral("over a day");
    if (hi <= 60) {
        if (hi < 1.5) return QStringLiteral("about a minute");
        // From 3.7 and 18.2 minutes come 4 and 20, so "4–20 minutes". The upper end is at least
        // 1.5 here and rounds to 2 or more, so the plural is right.
        const double h = roundMinutes(hi);
        const double m = std::min(h, roundMinutes(lo));
        if (m == h) return QStringLiteral("about ") + wholeText(h) + QStringLiteral(" minutes");
        return wholeText(m) + u'\u2013' + wholeText(h) + QStringLiteral(" minutes");
    }
    const double upperHours = roundHours(hi / 60);
    const QString upper = hi > kMinutesPerDay ? QStringLiteral("more than a day")
                                              : hoursNumberText(upperHours) + u' ' + hoursWord(upperHours);
    if (lo < 60) {
        // 58 minutes would round to 60, which reads as an hour; the cap keeps the lower end at 55.
        const double m = std::min(roundMinutes(lo), 55.0);
        return wholeText(m) + u' ' + minutesWord(m) + QStringLiteral(" to ") + upper;
    }
    if (hi <= kMinutesPerDay) {
        const double lowerHours = std::min(upperHours, roundHours(lo / 60));
        if (lowerHours != upperHours)
            return QStringLiteral("over an hour (") + hoursNumberText(lowerHours) + u'\u2013' + upper + u')';
        // An upper end of exactly 1 hour would only repeat "over an hour", so the brackets are
        // dropped.
        if (upperHours != 1) return QStringLiteral("over an hour (about ") + upper + u')';
        return QStringLiteral("over an hour");
    }
    const double lowerHours = roundHours(lo / 60);
    return QStringLiteral("over an hour (") + hoursNumberText(lowerHours) + u' ' + hoursWord(lowerHours) +
           QStringLiteral(" to more than a day)");
}

RunEstimate estimateRun(AnalysisDepth depth, const RunLimits& limits, std::optional<double> secondsPerRequest,
                        qint64 sourceFiles) {
    const qint64 files = std::max<qint64>(sourceFiles, 0);
    if (files == 0)
        return {
            QStringLiteral("No source files were found here, so there is little to map. You can stop at any "
                           "point and keep what has been found.")};
    const int levels = depthMaxLevel(depth);
    const qint64 children = limits.maxChildrenPerNode;
    // A single file gives base 0 here, so this walk stops after the root's one request.
    const ScenarioTotals sparse = walkScenario(levels, std::clamp<qint64>(children, 0, 4), files / 2);
    const ScenarioTotals rich = walkScenario(levels, std::clamp<qint64>(children, 0, 10), files);

    const QString components = componentText(roundComponents(std::min(sparse.nodes, rich.nodes)),
                                             roundComponents(std::max(sparse.nodes, rich.nodes)));
    const qint64 fewestRequests = std::min(sparse.requests, rich.requests);
    const qint64 mostRequests = std::max(sparse.requests, rich.requests);

    const bool timed = secondsPerRequest && std::isfinite(*secondsPerRequest) && *secondsPerRequest > 0;
    // A measured pace serves both ends, held between a second and an hour, so the range then comes
    // from the request counts alone.
    const double lowSeconds = timed ? std::clamp(*secondsPerRequest, 1.0, 3600.0) : kGuessLowSeconds;
    const double highSeconds = timed ? std::clamp(*secondsPerRequest, 1.0, 3600.0) : kGuessHighSeconds;
    // A tenth more requests, rounded up, in whole numbers so that 10 requests give exactly 11.
    const qint64 paddedRequests = (mostRequests * 11 + 9) / 10;
    // One request is added at both ends. Untimed, 5 and 10 requests become 6 × 40 s = 4 minutes
    // and 12 × 80 s = 16 minutes, told as "4–15 minutes".
    const auto low = std::chrono::milliseconds(qint64(std::round(double(fewestRequests + 1) * lowSeconds * 1000)));
    const auto high = std::chrono::milliseconds(qint64(std::round(double(paddedRequests + 1) * highSeconds * 1000)));

    QString text = depthLabel(depth) + QStringLiteral(" depth over ") + fileCountText(files) +
                   QStringLiteral(": roughly ") + components + QStringLiteral(", ") + durationText(low, high);
    if (!timed) text += QStringLiteral(" \u2014 a first guess: this model has not been timed on this machine yet");
    text += QStringLiteral(". You can stop at any point and keep what has been found.");
    return {text};
}

}  // namespace tarnwell
