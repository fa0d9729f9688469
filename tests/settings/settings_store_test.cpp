#include "app/settings/settings_store.h"

#include "app/core/crypto.h"
#include "app/logging/logger.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/security/faulty_files.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;

QByteArray keyBytes(char fill) { return QByteArray(MasterKey::kLength, fill); }

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(MethodResult::success()); });
        // Answers later, so that concurrent callers really interleave at this suspension.
        channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                             [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 QTimer::singleShot(
                                                     0, [this, reply] { reply(MethodResult::success(dir.path())); });
                                             });
        unlock('k');
    }
    void TearDown() override { clearSessionMasterKey(); }

    void unlock(char fill) { setSessionMasterKey(std::make_shared<MasterKey>(keyBytes(fill))); }
    QString path(const char* name) const { return QDir(dir.path()).filePath(QString::fromLatin1(name)); }
    QByteArray bytesOf(const char* name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void put(const char* name, const QByteArray& bytes) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir dir;
    test::ScopedChannels channels;
};

SettingsMap sampleMap() {
    SettingsMap map = SettingsMap::object();
    map["theme_mode"] = "dark-secret-value";
    map["ui_text_scale"] = 1.25;
    map["ai_cloud_consent"] = {"anthropic"};
    return map;
}

TEST_F(SettingsStoreTest, NoFileReadsAsEmptyObject) {
    const SettingsMap map = test::runTask(readSettings());
    EXPECT_TRUE(map.is_object());
    EXPECT_TRUE(map.empty());
}

TEST_F(SettingsStoreTest, RoundTripIsEncryptedAndReplacesTheLegacyFile) {
    put("settings.json", R"({"theme_mode": "light"})");
    EXPECT_EQ(test::runTask(readSettings())["theme_mode"], "light");

    test::runTask(writeSettings(sampleMap()));
    EXPECT_EQ(files(), QStringList{QStringLiteral("settings.enc")}) << "legacy file removed, no temporary left";
    const QByteArray stored = bytesOf("settings.enc");
    for (const char* plain : {"theme_mode", "dark-secret-value", "anthropic", "ui_text_scale"})
        EXPECT_FALSE(stored.contains(plain)) << plain;
    EXPECT_EQ(test::runTask(readSettings()), sampleMap());

    // A fresh nonce every time: two files, one map.
    const QByteArray again = SecureSettingsCodec::encrypt(sampleMap());
    EXPECT_NE(again, SecureSettingsCodec::encrypt(sampleMap()));
    EXPECT_EQ(SecureSettingsCodec::decrypt(again), sampleMap());
}

TEST_F(SettingsStoreTest, EncryptedFileWinsOverLegacyFile) {
    test::runTask(writeSettings(sampleMap()));
    put("settings.json", R"({"theme_mode": "light"})");
    EXPECT_EQ(test::runTask(readSettings()), sampleMap());
}

TEST_F(SettingsStoreTest, UnreadableFilesReadEmptyButAreNeverOverwrittenBySetters) {
    QByteArray otherKeyFile;
    {
        unlock('o');
        otherKeyFile = SecureSettingsCodec::encrypt(sampleMap());
        unlock('k');
    }
    const QByteArray tampered = [] {
        QByteArray bytes = SecureSettingsCodec::encrypt(sampleMap());
        bytes[20] = char(bytes[20] ^ 0x01);
        return bytes;
    }();
    // Copying or writing such a map back would recurse once per level and overflow the stack.
    const QByteArray deep = "{\"theme_mode\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    const QByteArray deepEncrypted = [&]() -> QByteArray {
        QByteArray key = SecureSettingsCodec::settingsEncryptionKey();
        const QByteArray nonce(crypto::kGcmNonceLength, 'n');
        return nonce + crypto::aesGcmEncrypt(key, nonce, deep);
    }();
    struct Case {
        const char* name;
        const char* file;
        QByteArray bytes;
        const char* logLine;
    };
    const Case cases[] = {
        {"nested 100,000 deep", "settings.enc", deepEncrypted, "[settings] encrypted settings unreadable"},
        {"legacy nested 100,000 deep", "settings.json", deep, "[settings] legacy settings.json unreadable"},
        {"other key", "settings.enc", otherKeyFile, "[settings] encrypted settings unreadable"},
        {"27 bytes", "settings.enc", QByteArray(27, 'x'), "[settings] encrypted settings unreadable"},
        {"damaged tag", "settings.enc", tampered, "[settings] encrypted settings unreadable"},
        {"legacy not JSON", "settings.json", "{\"theme_mode\": ", "[settings] legacy settings.json unreadable"},
        {"legacy not an object", "settings.json", "[1, 2]", "[settings] legacy settings.json unreadable"},
        {"legacy bad UTF-8", "settings.json", "{\"theme_mode\": \"\xff\xfe\"}",
         "[settings] legacy settings.json unreadable"},
    };
    for (const Case& c : cases) {
        QFile::remove(path("settings.enc"));
        QFile::remove(path("settings.json"));
        put(c.file, c.bytes);
        const auto logged = [&] { return recentLogLines().filter(QString::fromLatin1(c.logLine)).size(); };
        const auto loggedBefore = logged();
        EXPECT_TRUE(test::runTask(readSettings()).empty()) << c.name;
        EXPECT_EQ(logged(), loggedBefore + 1) << c.name;
        EXPECT_THROW(test::runTask(readSettingsFile()), SettingsUnreadableException) << c.name;
        EXPECT_THROW(test::runTask(updateSettings([](SettingsMap& map) { map["theme_mode"] = "dark"; })),
                     SettingsUnreadableException)
            << c.name;
        // A write would replace settings.enc, or remove the legacy file once settings.enc exists.
        EXPECT_THROW(test::runTask(writeSettings(sampleMap())), SettingsUnreadableException) << c.name;
        EXPECT_EQ(bytesOf(c.file), c.bytes) << c.name;
        EXPECT_EQ(files(), QStringList{QString::fromLatin1(c.file)}) << c.name;
    }
}

TEST_F(SettingsStoreTest, NestingUpToTheLimitReadsBack) {
    SettingsMap map = SettingsMap::object();
    OrderedJson nested = "leaf";
    for (int level = 0; level < 200; ++level) nested = OrderedJson::array({nested});
    map["grove_layout"] = nested;
    test::runTask(writeSettings(map));
    EXPECT_EQ(test::runTask(readSettingsFile()), map);
}

TEST_F(SettingsStoreTest, CodecRejectsShortInputAndWorksOnlyUnlocked) {
    try {
        SecureSettingsCodec::decrypt(QByteArray(27, '\0'));
        FAIL() << "expected ArgumentError";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Less than minimum length (12 + 16)"));
    }
    clearSessionMasterKey();
    try {
        SecureSettingsCodec::encrypt(sampleMap());
        FAIL() << "expected StateError";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("SecureSettingsCodec used while locked"));
    }
}

TEST_F(SettingsStoreTest, LockedStoreRefusesWritesAndLeavesFilesAlone) {
    test::runTask(writeSettings(sampleMap()));
    put("settings.json", R"({"theme_mode": "light"})");
    const QByteArray before = bytesOf("settings.enc");
    sessionMasterKey()->wipe();  // a wiped key counts as locked too
    try {
        test::runTask(writeSettings(SettingsMap::object()));
        FAIL() << "expected SettingsLockedException";
    } catch (const SettingsLockedException& e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral("SettingsLockedException: Settings written while locked: no master key in the session"));
    }
    EXPECT_TRUE(test::runTask(readSettings()).empty());
    EXPECT_THROW(test::runTask(readSettingsFile()), SettingsLockedException);
    EXPECT_EQ(bytesOf("settings.enc"), before);
    EXPECT_EQ(bytesOf("settings.json"), QByteArray(R"({"theme_mode": "light"})"));
}

TEST_F(SettingsStoreTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    test::runTask(writeSettings(sampleMap()));
    const QByteArray before = bytesOf("settings.enc");
    for (int failAt : {0, 1}) {  // the temporary write, the rename
        test::FaultyFiles faulty(failAt);
        EXPECT_THROW(writeSettingsFileIn(dir.path(), SettingsMap::object(), faulty), FileOperationException);
        EXPECT_EQ(bytesOf("settings.enc"), before) << failAt;
        EXPECT_EQ(files(), QStringList{QStringLiteral("settings.enc")}) << failAt;
    }
}

// A write killed between its temporary file and the rename leaves that file; the next start removes
// it, but never one whose process still runs (the pid in the name tells) nor a file of another name.
TEST_F(SettingsStoreTest, AtStartTheTemporariesOfProcessesThatAreGoneAreRemovedAndNothingElse) {
    test::runTask(writeSettings(sampleMap()));
    QProcess gone;
    gone.start(QStringLiteral("true"), {});
    ASSERT_TRUE(gone.waitForStarted());
    const QString gonePid = QString::number(gone.processId());
    ASSERT_TRUE(gone.waitForFinished());
    QProcess running;
    running.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(running.waitForStarted());
    const QString runningPid = QString::number(running.processId());
    const QString ownPid = QString::number(QCoreApplication::applicationPid());

    const QStringList stale{"settings.enc." + gonePid + ".3.tmp", "settings.enc." + gonePid + ".12.tmp"};
    const QStringList kept{"settings.enc." + ownPid + ".1.tmp",
                           "settings.enc." + runningPid + ".2.tmp",
                           "settings.enc." + gonePid + ".tmp",
                           "settings.enc.tmp",
                           "settings.json." + gonePid + ".1.tmp",
                           "settings.enc." + gonePid + ".1.tmp.bak",
                           "settings.enc"};
    for (const QString& name : stale + kept) {
        if (name == QLatin1String("settings.enc")) continue;
        put(name.toLatin1().constData(), "partial");
    }
    test::runTask(removeStaleSettingsTemporaries());
    running.kill();
    running.waitForFinished();

    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(test::runTask(readSettingsFile()), sampleMap()) << "the settings themselves are untouched";
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesKeepBothChanges) {
    test::runTask(writeSettings(sampleMap()));
    auto first = updateSettings([](SettingsMap& map) { map["library_map_sort"] = "title"; });
    auto second = updateSettings([](SettingsMap& map) { map["theme_mode"] = "light"; });
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    const SettingsMap map = test::runTask(readSettings());
    EXPECT_EQ(map["library_map_sort"], "title");
    EXPECT_EQ(map["theme_mode"], "light");
    EXPECT_EQ(map["ui_text_scale"], 1.25);
}

}  // namespace
}  // namespace tarnwell
