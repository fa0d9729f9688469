/*
 * Finds the bundled release notes that suit the running version. loadLocalReleaseNotes tries the
 * exact file first, then searches the asset keys for the closest earlier release; both ways end in
 * loadReleaseNotesFile, which reads and cleans the text.
 */
#include "app/update/release_notes.h"

#include "app/logging/logger.h"
#include "app/update/update_version.h"

#include <QRegularExpression>

namespace tarnwell {

std::optional<ReleaseNotes> loadReleaseNotesFile(const AssetBundle& assets, const QString& version) {
    const QString key = QStringLiteral("docs/releases/v") + version + QStringLiteral(".md");
    const std::optional<QByteArray> bytes = assets.read(key);
    if (!bytes) {
        logDebug(QStringLiteral("[update] no bundled release notes"),
                 {TextLogField(QStringLiteral("err"), QStringLiteral("missing asset"))});
        return std::nullopt;
    }
    QString text = QString::fromUtf8(*bytes);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    if (text.trimmed().isEmpty()) return std::nullopt;
    return ReleaseNotes{version, text};
}

std::optional<ReleaseNotes> loadLocalReleaseNotes(const AssetBundle& assets, const QString& runningVersion) {
    const QString key = releaseVersionKey(runningVersion);
    if (key.isEmpty()) return std::nullopt;
    if (auto notes = loadReleaseNotesFile(assets, key)) return notes;
    static const QRegularExpression releaseFile(QStringLiteral(R"(docs/releases/v(\d+\.\d+\.\d+)\.md$)"));
    std::optional<QString> best;
    for (const QString& asset : assets.keys()) {
        const auto match = releaseFile.match(asset);
        if (!match.hasMatch()) continue;
        const QString candidate = match.captured(1);
        // With key 1.4.0 and files for 1.3.0, 1.3.2 and 1.5.0, the last is passed over here and
        // 1.3.2 replaces 1.3.0 as best.
        if (compareVersions(candidate, key) > 0) continue;
        if (!best || compareVersions(candidate, *best) > 0) best = candidate;
    }
    // If the best file turns out blank the result is none; no older release is tried.
    return best ? loadReleaseNotesFile(assets, *best) : std::nullopt;
}

}  // namespace tarnwell
