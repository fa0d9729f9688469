/*
 * Parses arbitrary bytes as a JSON manifest and checks that whatever is accepted has been
 * normalised. Malformed JSON, a value that is not an object and an UpdateManifestTypeError end the
 * run quietly; other exceptions leave the function.
 */
#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/update/update_manifest.h"
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

void fuzzUpdateManifest(QByteArrayView input) {
    OrderedJson json;
    try {
        // Built from pointer and length, so zero bytes in the input stay part of the text.
        json = parseJson(std::string(input.data(), static_cast<size_t>(input.size())), kUpdateManifestMaxDepth);
    } catch (const FormatException&) {
        return;
    }
    if (!json.is_object()) return;
    UpdateManifest manifest;
    try {
        manifest = UpdateManifest::fromJson(json);
    } catch (const UpdateManifestTypeError&) {
        return;
    }
    for (const UpdateAsset& asset : manifest.assets) {
        require(!asset.name.isEmpty() && !asset.url.isEmpty(), "an asset without name or address was kept");
        require(asset.name == asset.name.trimmed() && asset.url == asset.url.trimmed() &&
                    asset.sha256 == asset.sha256.trimmed() && asset.signature == asset.signature.trimmed(),
                "asset fields not trimmed: " + asset.name.toStdString());
    }
    // A channel written as " Beta " may not stay under that key; "beta" is the form that passes.
    for (auto it = manifest.channels.cbegin(); it != manifest.channels.cend(); ++it) {
        require(!it.key().isEmpty() && it.key() == it.key().trimmed().toLower(),
                "channel id not normalised: " + it.key().toStdString());
        require(!it.value().isEmpty(), "an empty channel version was kept");
        // Asking with the stored key must find its own entry, not the top-level version.
        require(manifest.versionForChannel(it.key()) == it.value(), "a channel's own version was not chosen");
    }
    require(manifest.versionForChannel(QStringLiteral("\u0001none")) == manifest.version,
            "an unknown channel did not fall back to the top-level version");
}

}  // namespace tarnwell::fuzz
