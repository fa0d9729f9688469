#include "app/settings/ai_settings_provider.h"

#include "app/db/database_providers.h"
#include "app/storage/master_key.h"
#include "app/settings/settings_store.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;

// The data directory in dir, and preferences that accept everything.
void serveDataDirectory(test::ScopedChannels& channels, const QTemporaryDir& dir) {
    channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                         [&dir](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                             reply(MethodResult::success(dir.path()));
                                         });
    channels.registry().setMethodHandler(
        QString::fromLatin1(bridge::channels::kPreferences),
        [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(MethodResult::success()); });
}

class RecordingRuntimeHooks final : public LocalRuntimeHooks {
public:
    QStringList calls;
    QString localModelFor(const AiSettings&, const QString& runtimeId) override { return runtimeId + QStringLiteral("-model"); }
    QCoro::Task<> unloadStaleModel(AiSettingsNotifier&, AiSettings previous, AiSettings next) override {
        calls << QStringLiteral("stale ") + previous.providerId + QStringLiteral(" -> ") + next.providerId;
        co_return;
    }
    QCoro::Task<> unloadLastLoadedModel(AiSettingsNotifier&, AiSettings next) override {
        calls << QStringLiteral("last ") + next.providerId;
        co_return;
    }
};

// The runtimes may install their hooks after the settings were first read: a save still reaches them.
TEST(AiSettingsProviderTest, ASaveAsksTheRuntimeHooksInstalledInTheScope) {
    QTemporaryDir dir;
    test::ScopedChannels channels;
    serveDataDirectory(channels, dir);
    setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 'k')));
    {
        ProviderScope scope;
        auto notifier = scope.read(aiSettingsProvider);
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->state().loaded; }));
        auto hooks = std::make_shared<RecordingRuntimeHooks>();
        scope.read(localRuntimeHooksSlot)->hooks = hooks;
        AiSettings next = notifier->state();
        const QString before = next.providerId;
        next.providerId = QStringLiteral("lmstudio");
        next.baseUrl = QStringLiteral("http://127.0.0.1:1234/v1");
        test::runTask(notifier->save(next));
        EXPECT_EQ(hooks->calls, (QStringList{QStringLiteral("stale ") + before + QStringLiteral(" -> lmstudio"),
                                             QStringLiteral("last lmstudio")}));
    }
    clearSessionMasterKey();
}

TEST(AiSettingsProviderTest, KeysGoToTheEncryptedDatabaseNeverToTheSettingsFile) {
    QTemporaryDir dir;
    test::ScopedChannels channels;
    serveDataDirectory(channels, dir);
    setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 'k')));
    {
        ProviderScope scope;
        auto notifier = scope.read(aiSettingsProvider);
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->state().loaded; }));

        AiSettings next = notifier->state();
        next.providerId = QStringLiteral("anthropic");
        next.baseUrl = QStringLiteral("https://api.anthropic.com/v1");
        next.apiKey = QStringLiteral("sk-ant-secret-value");
        next.workspaceId = QStringLiteral("wrkspc-7");
        test::runTask(notifier->save(next));

        const QString settingsText = QString::fromStdString(compactJson(test::runTask(readSettingsFile())));
        EXPECT_FALSE(settingsText.contains(QStringLiteral("sk-ant"))) << settingsText.toStdString();
        EXPECT_FALSE(settingsText.contains(QStringLiteral("wrkspc"))) << settingsText.toStdString();

        // A fresh notifier reads the key back from the database.
        scope.invalidate(aiSettingsProvider);
        auto reloaded = scope.read(aiSettingsProvider);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reloaded->state().loaded; }));
        EXPECT_EQ(reloaded->state().apiKey, QStringLiteral("sk-ant-secret-value"));
        EXPECT_EQ(reloaded->state().workspaceId, QStringLiteral("wrkspc-7"));
        EXPECT_TRUE(notifier->disposed());

        next.apiKey = QString();
        test::runTask(reloaded->save(next));
        const auto rows = test::runTask(DatabaseCredentialStore(scope.read(providerCredentialStoreProvider))
                                            .selectProviderCredentialRows(next.providerId));
        EXPECT_EQ(rows, (QMap<QString, QString>{{QStringLiteral("workspaceId"), QStringLiteral("wrkspc-7")}}));
    }
    QFile database(QDir(dir.path()).filePath(QStringLiteral("tarnwell.db")));
    ASSERT_TRUE(database.open(QIODevice::ReadOnly));
    EXPECT_FALSE(database.readAll().contains("wrkspc-7")) << "the database file is encrypted";
    clearSessionMasterKey();
}

}  // namespace
}  // namespace tarnwell
