#pragma once
// Links handed to the desktop: only what safeLinkTarget accepts leaves the app.

#include "app/core/link_targets.h"

#include <QString>

namespace tarnwell {

// Opens the target in an external application when safeLinkTarget accepts it; false otherwise.
bool openLinkExternally(const QString& target);

// The desktop's handler; it cannot tell beforehand, so every address counts as openable.
UrlOpener platformUrlOpener();

}  // namespace tarnwell
