/*
 * Turns the parsed JSON of an update feed into a version, notes, installer entries and per-channel
 * versions, and answers which version applies to a channel. fromJson reads its text fields through
 * optionalString, which throws on a wrong type, whereas unusable channel entries are dropped.
 * versionForChannel normalises its argument just as fromJson normalises the keys, so the two must
 * change together.
 */
#include "app/update/update_manifest.h"

#include "app/update/update_version.h"

namespace tarnwell {

namespace {

// The trimmed string of an optional field; empty when missing or null.
QString optionalString(const OrderedJson& object, const char* key, const QString& where) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    // The where text only labels the error: key "url" with where "asset" gives "asset.url is not a
    // string".
    if (!found->is_string())
        throw UpdateManifestTypeError(where + QLatin1Char('.') + QLatin1String(key) + QStringLiteral(" is not a string"));
    return fromUtf8(found->get<std::string>()).trimmed();
}

}  // namespace

UpdateManifest UpdateManifest::fromJson(const OrderedJson& json) {
    if (!json.is_object()) throw UpdateManifestTypeError(QStringLiteral("latest.json is not an object"));
    UpdateManifest manifest;
    manifest.version = stripVersionPrefix(optionalString(json, "version", QStringLiteral("latest")));
    manifest.notes = optionalString(json, "notes", QStringLiteral("latest"));

    if (const auto assets = json.find("assets"); assets != json.end() && !assets->is_null()) {
        if (!assets->is_array()) throw UpdateManifestTypeError(QStringLiteral("latest.assets is not a list"));
        for (const OrderedJson& entry : *assets) {
            if (!entry.is_object()) throw UpdateManifestTypeError(QStringLiteral("an asset is not an object"));
            const QString where = QStringLiteral("asset");
            UpdateAsset asset{optionalString(entry, "name", where), optionalString(entry, "url", where),
                              optionalString(entry, "sha256", where), optionalString(entry, "signature", where)};
            // An entry without a name or url is dropped and the others are kept. A missing sha256
            // or signature stays empty and does not exclude the entry.
            if (asset.name.isEmpty() || asset.url.isEmpty()) continue;
            manifest.assets.append(std::move(asset));
        }
    }

    // Unlike assets, a channels value of another type is ignored, not rejected.
    if (const auto channels = json.find("channels"); channels != json.end() && channels->is_object()) {
        for (const auto& [key, value] : channels->items()) {
            // " Beta " and "beta" become the same id, and the one read later replaces the earlier.
            const QString id = fromUtf8(key).trimmed().toLower();
            if (id.isEmpty() || !value.is_string()) continue;
            const QString version = stripVersionPrefix(fromUtf8(value.get<std::string>()));
            if (!version.isEmpty()) manifest.channels.insert(id, version);
        }
    }
    return manifest;
}

QString UpdateManifest::versionForChannel(const QString& channel) const {
    const QString own = channels.value(channel.trimmed().toLower());
    return own.isEmpty() ? version : own;
}

}  // namespace tarnwell
