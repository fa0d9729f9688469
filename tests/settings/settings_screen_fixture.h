#pragma once
// The Settings screen on a page stack over a temporary data directory, with the preferences,
// keychain and file dialogs answered in memory.

#include "app/core/endpoint_reach.h"
#include "app/core/providers.h"
#include "app/llm/llm_client.h"
#include "app/runtimes/runtime_provisioner.h"
#include "app/storage/master_key.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/screen/ai_settings_tab_widget.h"
#include "app/settings/screen/settings_screen.h"
#include "app/ui/page_stack.h"
#include "bridge/channel_names.h"
#include "tests/runtimes/scripted_runtime.h"
#include "tests/support/fake_channels.h"
#include "tests/support/local_http_server.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tarnwell::test {

using bridge::MethodResult;

class SettingsScreenTest : public testing::Test {
protected:
    void SetUp() override {
        channels_.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                              [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                  reply(MethodResult::success(dir_.path()));
                                              });
        channels_.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [this](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                if (method == QLatin1String("get"))
                    return reply(MethodResult::success(preferences_.value(args.toString())));
                if (method == QLatin1String("set")) {
                    const QVariantMap map = args.toMap();
                    preferences_[map.value(QStringLiteral("key")).toString()] = map.value(QStringLiteral("value"));
                } else if (method == QLatin1String("remove")) {
                    preferences_.remove(args.toString());
                }
                reply(MethodResult::success());
            });
        channels_.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kKeychain),
            [this](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                keychainCalls_ << method;
                if (keychainFails_)
                    return reply(MethodResult::error(QStringLiteral("unavailable"), QStringLiteral("no service")));
                if (method == QLatin1String("write"))
                    keychain_ = args.toMap().value(QStringLiteral("value")).toString();
                if (method == QLatin1String("delete")) keychain_.reset();
                if (method == QLatin1String("containsKey")) return reply(MethodResult::success(keychain_.has_value()));
                if (method == QLatin1String("read"))
                    return reply(MethodResult::success(keychain_ ? QVariant(*keychain_) : QVariant()));
                reply(MethodResult::success());
            });
        channels_.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kFileDialogs),
            [this](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                if (method == QLatin1String("pickFolder") && ++folderChoices_)
                    return reply(
                        MethodResult::success(pickedPaths_.isEmpty() ? QVariant() : QVariant(pickedPaths_.first())));
                reply(MethodResult::success(pickedPaths_));
            });
        // Cloud model lists are answered here; local test servers are asked for real.
        scope_.read(modelListingProvider)->list =
            [this](AiSettings settings) -> QCoro::Task<std::pair<std::exception_ptr, QStringList>> {
            if (classifyEndpointReach(settings.baseUrl) == EndpointReach::loopback)
                co_return co_await listProviderModels(settings);
            cloudListings_.append(settings);
            co_return std::pair<std::exception_ptr, QStringList>{nullptr, cloudModels_};
        };
        // No runtime of this computer is asked, installed or started: the set-up and downloads
        // reach scripted ones, which by default have every model.
        runtime_->everyModel = true;
        const auto runtimes = scope_.read(localRuntimePartsProvider);
        runtimes->services = [this](const QString&) { return runtime_; };
        runtimes->installer = [this](const QString&) { return installer_; };
        runtimes->sleep = runtimeTimers_.timer();
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 'k')));
        root_ = new QWidget;
        stack_ = std::make_unique<PageStack>(root_);
        stack_->resize(700, 900);
    }
    void TearDown() override {
        stack_.reset();
        clearSessionMasterKey();
    }

    SettingsScreen* open(SettingsLaunch launch = {}) {
        auto* screen = new SettingsScreen(scope_, launch);
        stack_->push(screen);
        stack_->show();
        return screen;
    }
    void waitForLoadedRecord() {
        auto ai = scope_.read(aiSettingsProvider);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ai->state().loaded; }));
    }
    template <class W>
    static W* find(QWidget* in, const QString& key) {
        W* widget = in->findChild<W*>(key);
        EXPECT_NE(widget, nullptr) << key.toStdString();
        return widget;
    }
    static QDialog* waitForDialog(const QString& key) {
        QDialog* found = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == key && w->isVisible()) found = qobject_cast<QDialog*>(w);
            return found != nullptr;
        });
        return found;
    }
    static void chooseProvider(SettingsScreen* screen, const QString& id) {
        const auto combos = screen->findChildren<QComboBox*>(QRegularExpression(QStringLiteral("^provider-dropdown-")));
        ASSERT_EQ(combos.size(), 1);
        QComboBox* combo = combos.first();
        const int index = combo->findData(id);
        combo->setCurrentIndex(index);
        Q_EMIT combo->activated(index);
    }
    // An OpenAI-compatible server on loopback that lists `model` and answers every completion.
    static void serveModel(test::LocalHttpServer& http, const std::string& model) {
        http.server().Get("/v1/models", [model](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"data":[{"id":")" + model + R"("}]})", "application/json");
        });
        http.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"choices":[{"message":{"content":"pong"}}]})", "application/json");
        });
        http.start();
    }
    static void type(QLineEdit* field, const QString& text) {
        field->clear();
        QTest::keyClicks(field, text);
    }
    QByteArray allFileBytes() const {
        QByteArray bytes;
        QDirIterator it(dir_.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly)) bytes += file.readAll();
        }
        return bytes;
    }

    QString pathIn(const QString& name) const { return QDir(dir_.path()).filePath(name); }

    QTemporaryDir dir_;
    std::optional<QString> keychain_;
    bool keychainFails_ = false;
    // What a cloud provider's model list answers, and what it was asked with.
    QStringList cloudModels_;
    QList<AiSettings> cloudListings_;
    QStringList keychainCalls_;
    QStringList pickedPaths_;
    int folderChoices_ = 0;
    QVariantMap preferences_;
    test::ScopedChannels channels_;
    ManualTimers runtimeTimers_;
    std::shared_ptr<ScriptedRuntime> runtime_ = std::make_shared<ScriptedRuntime>();
    std::shared_ptr<ScriptedInstaller> installer_ = std::make_shared<ScriptedInstaller>(runtimeTimers_);
    ProviderScope scope_;
    QWidget* root_ = nullptr;
    std::unique_ptr<PageStack> stack_;
};

}  // namespace tarnwell::test
