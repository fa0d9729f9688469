/*
 * Serves the files of the compiled-in Qt resource as an AssetBundle, whose two functions read one
 * asset or list the keys.
 */
#include "app/update/asset_bundle.h"

#include <QDirIterator>
#include <QFile>

// Q_INIT_RESOURCE has to be used outside any namespace, hence this function up here.
static void initBundledAssets() { Q_INIT_RESOURCE(bundled_assets); }

namespace tarnwell {

namespace {

const QString kRoot = QStringLiteral(":/assets/");

}  // namespace

AssetBundle bundledAssets() {
    initBundledAssets();
    return AssetBundle{
        [](const QString& key) -> std::optional<QByteArray> {
            QFile file(kRoot + key);
            // Keys containing ".." are refused, which keeps lookups under the root.
            if (key.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly)) return std::nullopt;
            return file.readAll();
        },
        [] {
            QStringList keys;
            QDirIterator files(kRoot, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) keys.append(files.next().mid(kRoot.size()));
            keys.sort();
            return keys;
        }};
}

const Provider<AssetBundle> assetBundleProvider(QStringLiteral("assetBundleProvider"),
                                                [](ProviderRef&) { return std::make_shared<AssetBundle>(bundledAssets()); });

}  // namespace tarnwell
