#pragma once
// The files that ship inside the program (documentation, licence, release notes, icon), read by
// their asset keys such as "docs/quick-start.md".

#include "app/core/providers.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <optional>

namespace tarnwell {

struct AssetBundle {
    // The bytes of an asset; none when it does not exist.
    std::function<std::optional<QByteArray>(const QString& key)> read;
    std::function<QStringList()> keys;
};

// The assets compiled into the program.
AssetBundle bundledAssets();
// Tests put a bundle of their own in its place.
extern const Provider<AssetBundle> assetBundleProvider;

}  // namespace tarnwell
