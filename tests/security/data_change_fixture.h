#pragma once
// A data directory in a folder of its own with the platform services a passphrase change and a
// move call: the preferences kept in a file of that folder (so that they outlive a killed
// process), the application-support directory beside the data, and a keychain that holds nothing.
//   <root>/data      the data directory at first
//   <root>/moved     where a move goes
//   <root>/support   the application-support directory
//   <root>/prefs.json

#include "app/core/json.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"

#include <QDir>
#include <QFile>
#include <QVariantMap>

namespace tarnwell::test {

inline constexpr char kOldPassphrase[] = "old passphrase";
inline constexpr char kNewPassphrase[] = "new passphrase";

struct DataChangeFolders {
    QString root;
    QString data() const { return QDir(root).filePath(QStringLiteral("data")); }
    QString moved() const { return QDir(root).filePath(QStringLiteral("moved")); }
    QString support() const { return QDir(root).filePath(QStringLiteral("support")); }
    QString preferencesFile() const { return QDir(root).filePath(QStringLiteral("prefs.json")); }

    OrderedJson preferences() const {
        QFile file(preferencesFile());
        if (!file.open(QIODevice::ReadOnly)) return OrderedJson::object();
        return parseJson(file.readAll().toStdString());
    }
    void storePreferences(const OrderedJson& preferences) const {
        QFile file(preferencesFile());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(QByteArray::fromStdString(compactJson(preferences)));
    }
    // The data directory the preferences name.
    QString inForce() const {
        const OrderedJson stored = preferences();
        return stored.contains("data_dir") ? fromUtf8(stored["data_dir"].get<std::string>()) : QString();
    }
};

inline void serveDataChangeChannels(ScopedChannels& channels, const DataChangeFolders& folders) {
    using bridge::MethodResult;
    channels.registry().setMethodHandler(
        QString::fromLatin1(bridge::channels::kPreferences),
        [folders](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
            OrderedJson stored = folders.preferences();
            if (method == QLatin1String("get")) {
                const std::string key = toUtf8(arguments.toString());
                return reply(MethodResult::success(stored.contains(key) ? QVariant(fromUtf8(stored[key].get<std::string>()))
                                                                        : QVariant()));
            }
            if (method == QLatin1String("set")) {
                const QVariantMap entry = arguments.toMap();
                stored[toUtf8(entry.value(QStringLiteral("key")).toString())] =
                    toUtf8(entry.value(QStringLiteral("value")).toString());
            } else if (method == QLatin1String("remove")) {
                stored.erase(toUtf8(arguments.toString()));
            }
            folders.storePreferences(stored);
            reply(MethodResult::success());
        });
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [folders](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(MethodResult::success(folders.support()));
                                         });
    channels.registry().setMethodHandler(
        QString::fromLatin1(bridge::channels::kKeychain),
        [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(MethodResult::success()); });
}

}  // namespace tarnwell::test
