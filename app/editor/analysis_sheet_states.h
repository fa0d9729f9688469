#pragma once
// What a running analysis shows on a sheet: the nodes its latest write changed, and the nodes it
// marked as no longer supported by the project. Session state only, keyed by sheet id.

#include "app/editor/ai_review.h"

namespace tarnwell {

extern const ProviderFamily<IdSetNotifier, QString> analysisHighlight;
extern const ProviderFamily<IdSetNotifier, QString> analysisStaleNodes;

}  // namespace tarnwell
