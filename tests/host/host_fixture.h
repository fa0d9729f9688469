#pragma once
// Every native plugin registered on an in-process registry around one window, and helpers to call them
// as the application library does.

#include "app/core/channel.h"
#include "app/core/errors.h"
#include "host/main_window.h"
#include "host/plugin_registry.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell::host {

class HostPluginsTest : public ::testing::Test {
protected:
    HostPluginsTest() {
        // Preferences and standard directories go to a scratch home, never the user's.
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            qputenv(variable, scratchHome_.path().toUtf8() + '/' + variable);
        registerGeneratedPlugins(registry_);
    }

    static QVariant call(const char* channel, const QString& method, const QVariant& arguments = {}) {
        return test::runTask(Channel(QString::fromLatin1(channel)).invoke(method, arguments));
    }

    // The code of the platform error that the call fails with; a success fails the test.
    static QString errorCode(const char* channel, const QString& method, const QVariant& arguments = {}) {
        try {
            call(channel, method, arguments);
        } catch (const PlatformException& error) {
            return error.code();
        }
        ADD_FAILURE() << "expected " << channel << " " << method.toStdString() << " to fail";
        return {};
    }

    QTemporaryDir scratchHome_;
    test::ScopedChannels channels_;
    MainWindow window_;
    PluginRegistry registry_{channels_.registry(), &window_};
};

}  // namespace tarnwell::host
