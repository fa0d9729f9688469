/*
 * Pins down which plugins are registered, in what order, and which channel each one opens. A
 * registry that notes each installed handler is passed to the real registration code, and both the
 * plugin keys and the noted channels are compared with fixed lists.
 */
#include "host/plugin_registry.h"
#include "bridge/channel_names.h"
#include "host/main_window.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace tarnwell::host {
namespace {

// Records the channels in the order their handlers were installed.
class RecordingRegistry : public bridge::ChannelRegistry {
public:
    void setMethodHandler(const QString& channel, bridge::MethodHandler handler) override {
        // The name is noted before the handler is passed on, so registration behaves as it does
        // with the inner registry alone.
        channels.append(channel);
        inner_.setMethodHandler(channel, std::move(handler));
    }
    void invoke(const QString& channel, const QString& method, const QVariant& arguments,
                bridge::ResultCallback reply) override {
        inner_.invoke(channel, method, arguments, std::move(reply));
    }
    void setEventListener(const QString& channel, bridge::EventListener listener) override {
        inner_.setEventListener(channel, std::move(listener));
    }
    void emitEvent(const QString& channel, const QString& event, const QVariant& payload) override {
        inner_.emitEvent(channel, event, payload);
    }

    // A list rather than a set, so a channel whose handler is installed twice appears twice and
    // breaks the comparison.
    QStringList channels;

private:
    bridge::LocalChannelRegistry inner_;
};

TEST(PluginRegistryTest, RegistersTheElevenPluginsInTheirFixedOrderEachOpeningItsChannel) {
    RecordingRegistry channels;
    MainWindow window;
    // Locals are destroyed in reverse order, so the plugin registry goes before the window and the
    // channels it was given.
    PluginRegistry registry(channels, &window);
    registerGeneratedPlugins(registry);

    const QStringList expectedKeys{
        QStringLiteral("FileDialogPlugin"),  QStringLiteral("InferencePlugin"),   QStringLiteral("KeychainPlugin"),
        QStringLiteral("VersionInfoPlugin"), QStringLiteral("DirectoriesPlugin"), QStringLiteral("ClipboardPlugin"),
        QStringLiteral("DisplayPlugin"),     QStringLiteral("PreferencesPlugin"), QStringLiteral("SqlCipherPlugin"),
        QStringLiteral("UrlLauncherPlugin"), QStringLiteral("WindowPlugin")};
    EXPECT_EQ(registry.registeredKeys(), expectedKeys);

    using namespace bridge::channels;
    // Entries match the key list by position: InferencePlugin comes second there and kInference
    // second here. A new plugin needs an entry at the same place in both lists.
    const QStringList expectedChannels{
        QString::fromLatin1(kFileDialogs), QString::fromLatin1(kInference),   QString::fromLatin1(kKeychain),
        QString::fromLatin1(kVersionInfo), QString::fromLatin1(kDirectories), QString::fromLatin1(kClipboard),
        QString::fromLatin1(kDisplay),     QString::fromLatin1(kPreferences), QString::fromLatin1(kSqlCipher),
        QString::fromLatin1(kUrlLauncher), QString::fromLatin1(kWindow)};
    EXPECT_EQ(channels.channels, expectedChannels);
}

}  // namespace
}  // namespace tarnwell::host
