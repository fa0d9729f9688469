#pragma once
// How big the map of a run will roughly get and how long the run will roughly take, told in one
// sentence before the run starts. The run is modelled twice, sparse and rich, and the range between
// the two is rounded into words. Pure: no widgets, no clock.

#include "app/analysis/engine/run_limits.h"

#include <QString>

#include <chrono>
#include <optional>

namespace tarnwell {

struct RunEstimate {
    QString text;
};

// `secondsPerRequest` is the stored pace of the analysis model; none (or a value that is not a
// finite number above 0) makes the estimate a first guess.
RunEstimate estimateRun(AnalysisDepth depth, const RunLimits& limits, std::optional<double> secondsPerRequest,
                        qint64 sourceFiles);

// "1 file", "7 files", or two significant digits after "~" ("~1,200 files").
QString fileCountText(qint64 count);
// "2 components", "20–60 components".
QString componentText(qint64 low, qint64 high);
// "about a minute", "4–20 minutes", "15 minutes to 3 hours", "over an hour (4–21 hours)", ...
QString durationText(std::chrono::milliseconds low, std::chrono::milliseconds high);

// Halves round away from zero.
double roundToStep(double value, double step);
qint64 roundComponents(qint64 count);
double roundMinutes(double minutes);
double roundHours(double hours);
// "2" for a whole number, "1.5" otherwise.
QString hoursNumberText(double hours);

}  // namespace tarnwell
