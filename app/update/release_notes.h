#pragma once
// The release notes that ship with the program, for "What's New".

#include "app/update/asset_bundle.h"

#include <QString>

#include <optional>

namespace tarnwell {

struct ReleaseNotes {
    QString version;
    QString markdown;
    bool operator==(const ReleaseNotes&) const = default;
};

// docs/releases/v<version>.md without a byte-order mark; none when missing or blank.
std::optional<ReleaseNotes> loadReleaseNotesFile(const AssetBundle& assets, const QString& version);
// The notes of the running release, else of the newest bundled release not newer than it.
std::optional<ReleaseNotes> loadLocalReleaseNotes(const AssetBundle& assets, const QString& runningVersion);

}  // namespace tarnwell
