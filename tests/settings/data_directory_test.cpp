/*
 * Checks how the application finds its data folder, in two independent parts. One runs the task
 * that resolves the folder from the stored preference or the application support path, with a
 * fixture that answers both bridge channels from its own fields. A test there sets the preference,
 * runs the task and compares the path. The other part feeds typed text to a plain function and
 * needs no fixture.
 */
#include "app/storage/data_directory.h"

#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;

class DataDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        supportDir = temp.filePath(QStringLiteral("support"));
        QDir().mkpath(supportDir);
        // The handler reads the field when it is called, so a test can change the preference
        // between two runs without registering again.
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [this](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                if (method == QLatin1String("get") && args.toString() == QLatin1String("data_dir"))
                    reply(MethodResult::success(preference));
                else
                    reply(MethodResult::notImplemented());
            });
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kDirectories),
            [this](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                if (method == QLatin1String("applicationSupport"))
                    reply(MethodResult::success(supportDir));
                else
                    reply(MethodResult::notImplemented());
            });
    }

    QTemporaryDir temp;
    test::ScopedChannels channels;
    QString supportDir;
    QVariant preference;
};

TEST_F(DataDirectoryTest, NoOrEmptyOverrideMeansApplicationSupport) {
    // An invalid QVariant stands for a preference that was not stored, an empty string for one
    // that holds nothing.
    for (const QVariant& value : {QVariant(), QVariant(QString())}) {
        preference = value;
        EXPECT_EQ(test::runTask(dataDirectory()), supportDir);
    }
}

// Asking where the data lives made a missing folder again, empty, and the start took it for a
// first start.
TEST_F(DataDirectoryTest, TheOverrideAndTheDefaultAreNamedNotMade) {
    const QString nested = temp.filePath(QStringLiteral("a/b's dir/c"));
    preference = nested;
    EXPECT_EQ(test::runTask(dataDirectory()), nested);
    // Checking the outermost folder is enough: nothing below it can exist without it.
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(QStringLiteral("a"))));

    // SetUp made this folder, so it has to go before the test can show that asking does not bring
    // it back.
    QDir(supportDir).removeRecursively();
    preference = QVariant();
    EXPECT_EQ(test::runTask(dataDirectory()), supportDir);
    EXPECT_FALSE(QFileInfo::exists(supportDir));
}

// In the second case the dot drops out and "old/.." cancels itself, which leaves /data/maps. A
// tilde counts only alone or before a slash, so "~other/maps" gives no directory, just like
// relative and blank text.
TEST(TypedDataDirectory, AFullPathIsCleanedAndTheHomeFolderExpandedElseNone) {
    const QString home = QDir::homePath();
    const struct {
        const char* typed;
        std::optional<QString> directory;
    } cases[] = {
        {"  /data/maps/  ", QStringLiteral("/data/maps")},
        {"/data/./old/../maps", QStringLiteral("/data/maps")},
        {"~", home},
        {"~/Tarnwell", home + QStringLiteral("/Tarnwell")},
        {"relative/dir", std::nullopt},
        {"./here", std::nullopt},
        {"~other/maps", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(typedDataDirectory(QString::fromUtf8(c.typed)), c.directory) << c.typed;
}

}  // namespace
}  // namespace tarnwell
