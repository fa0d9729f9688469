#pragma once
// The update feed's latest.json: the latest version, its notes, the installers with their SHA-256
// digests and the signatures over those digests, and versions per install channel.

#include "app/core/errors.h"
#include "app/core/json.h"

#include <QList>
#include <QMap>
#include <QString>

namespace tarnwell {

// A field of latest.json has the wrong JSON type.
class UpdateManifestTypeError : public Error {
public:
    using Error::Error;
};

// Deeper JSON is not a manifest; the limit keeps the parser's recursion small.
inline constexpr int kUpdateManifestMaxDepth = 64;

struct UpdateAsset {
    QString name;
    QString url;  // absolute, or relative to the feed address
    QString sha256;  // hex; empty when the feed gives none
    QString signature;  // base64 Ed25519 signature of the lower-case hex digest; empty when none

    bool operator==(const UpdateAsset&) const = default;
};

struct UpdateManifest {
    QString version;
    QString notes;
    QList<UpdateAsset> assets;
    QMap<QString, QString> channels;  // channel id -> version

    // Throws UpdateManifestTypeError for a field of the wrong type.
    static UpdateManifest fromJson(const OrderedJson& json);
    // The channel's own non-empty entry, else the top-level version.
    QString versionForChannel(const QString& channel) const;
};

}  // namespace tarnwell
