#pragma once
// What the banner of an earlier run that stopped short says: how it ended and what is left.

#include "app/analysis/engine/run_standing.h"

#include <QString>

namespace tarnwell {

// "The analysis of shop stopped at the read limit.", "… was interrupted.", "… was stopped.".
QString resumeBannerHeadline(const AnalysisRunSummary& summary);
// The nodes so far, what is still to look into and, for the read limit, that a resume reads more.
QString resumeBannerDetail(const AnalysisRunSummary& summary);

}  // namespace tarnwell
