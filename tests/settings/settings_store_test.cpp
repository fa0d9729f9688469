/*
 * Checks how settings are kept on disk as an encrypted settings.enc, with a plain settings.json
 * still read as a fallback. The fixture answers the directories channel with a temporary folder
 * and puts a master key in the session, which tests then swap, clear or wipe. Tests plant or
 * damage files, drive the store's coroutines to their end with test::runTask, and compare the
 * folder's names and bytes. One rule runs through them: an unreadable file, a locked session or a
 * failed write leaves the stored settings as they were.
 */
#include "app/settings/settings_store.h"

#include "app/core/crypto.h"
#include "app/db/write_failure.h"
#include "app/storage/file_operations.h"
#include "app/logging/logger.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/security/faulty_files.h"
#include "tests/support/fake_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace tarnwell {
namespace {

using bridge::MethodResult;

// Repeating one character to the full key length makes a valid key, and two different characters
// give two keys that cannot open each other's files.
QByteArray keyBytes(char fill) { return QByteArray(MasterKey::kLength, fill); }

class SettingsStoreTest : public ::testing::Test {
protected:
    // Both handlers must be in place before a test touches the store, which asks these channels
    // where its files belong.
    void SetUp() override {
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(MethodResult::success()); });
        // Answers later, so that concurrent callers really interleave at this suspension.
        channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                             [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 // The method name is ignored, so whichever directory
                                                 // is asked for, the answer is the temporary folder.
                                                 QTimer::singleShot(
                                                     0, [this, reply] { reply(MethodResult::success(dir.path())); });
                                             });
        // Tests start unlocked with key 'k'; those about a locked store take the key away
        // themselves.
        unlock('k');
    }
    // The session key is not part of the fixture object, so it would outlive the test if it were
    // not cleared here.
    void TearDown() override { clearSessionMasterKey(); }

    void unlock(char fill) { setSessionMasterKey(std::make_shared<MasterKey>(keyBytes(fill))); }
    QString path(const char* name) const { return QDir(dir.path()).filePath(QString::fromLatin1(name)); }
    // A file that cannot be opened reads as empty bytes, the same as an empty file. Compare
    // against known non-empty bytes, or check files() too, when the difference matters.
    QByteArray bytesOf(const char* name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Replaces the whole content of an existing file. A failing ASSERT_TRUE leaves only this
    // helper, not the calling test, which then runs on with the failure recorded.
    void put(const char* name, const QByteArray& bytes) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Lists plain files sorted by name, so callers can compare against a sorted list; subfolders
    // do not show up.
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir dir;
    // Declared after the folder and so destroyed before it: the handler that reads dir goes away
    // while dir still exists.
    test::ScopedChannels channels;
};

// The strings are distinctive enough to be searched for in the stored bytes, and 1.25 has an exact
// binary form, so it compares equal after a trip through JSON text.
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

    // The plain file was readable a moment ago; this write has to leave the encrypted one alone in
    // the folder.
    test::runTask(writeSettings(sampleMap()));
    EXPECT_EQ(files(), QStringList{QStringLiteral("settings.enc")}) << "legacy file removed, no temporary left";
    const QByteArray stored = bytesOf("settings.enc");
    // Key names are looked for as well as values, since both would show if part of the JSON were
    // stored as it is.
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
    // Planted after the write, because a write removes the legacy file and would leave nothing to
    // compete with.
    put("settings.json", R"({"theme_mode": "light"})");
    EXPECT_EQ(test::runTask(readSettings()), sampleMap());
}

// Each case plants one unreadable file and asks two things: the lenient read gives an empty map
// and logs it, while the strict read and both ways of writing throw. Otherwise a setter would
// start from that empty map and store it over settings that another key might still open.
TEST_F(SettingsStoreTest, UnreadableFilesReadEmptyButAreNeverOverwrittenBySetters) {
    QByteArray otherKeyFile;
    {
        // The bytes are sealed under key 'o' and the session goes back to 'k', so the file is well
        // formed but its authentication fails on reading.
        unlock('o');
        otherKeyFile = SecureSettingsCodec::encrypt(sampleMap());
        unlock('k');
    }
    const QByteArray tampered = [] {
        QByteArray bytes = SecureSettingsCodec::encrypt(sampleMap());
        // Index 20 lies past the 12-byte nonce, so the flipped bit hits what GCM authenticates,
        // and one changed bit is enough for decryption to fail.
        bytes[20] = char(bytes[20] ^ 0x01);
        return bytes;
    }();
    // Copying or writing such a map back would recurse once per level and overflow the stack.
    const QByteArray deep = "{\"theme_mode\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    // Sealed by hand with the store's own key and the nonce in front, so decryption succeeds and
    // the failure comes from the nesting. Going through the codec would first need a SettingsMap
    // of that depth.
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
    // 27 bytes is one short of the smallest possible file, a 12-byte nonce and a 16-byte tag. The
    // other encrypted cases are long enough and fail later, at the tag or at the nesting.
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
        // Both names are removed, not just the one about to be written: a settings.enc left by an
        // earlier case would win over the legacy file under test.
        QFile::remove(path("settings.enc"));
        QFile::remove(path("settings.json"));
        put(c.file, c.bytes);
        // Counts matching lines instead of looking for one, because several cases log the same
        // text and earlier lines may still be in the log.
        const auto logged = [&] { return recentLogLines().filter(QString::fromLatin1(c.logLine)).size(); };
        const auto loggedBefore = logged();
        EXPECT_TRUE(test::runTask(readSettings()).empty()) << c.name;
        // Checked right after the lenient read, before the calls below get a chance to log the
        // same line.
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

// The leaf is wrapped in 200 arrays and the settings object adds one more level, a depth that must
// still be accepted, unlike the 100,000 levels above.
TEST_F(SettingsStoreTest, NestingUpToTheLimitReadsBack) {
    SettingsMap map = SettingsMap::object();
    OrderedJson nested = "leaf";
    for (int level = 0; level < 200; ++level) nested = OrderedJson::array({nested});
    map["grove_layout"] = nested;
    test::runTask(writeSettings(map));
    // The strict read is used so that a refusal shows up as an exception and not as an empty map.
    EXPECT_EQ(test::runTask(readSettingsFile()), map);
}

TEST_F(SettingsStoreTest, CodecRejectsShortInputAndWorksOnlyUnlocked) {
    try {
        // The key is present here, so it is the length that is refused: 27 is below 12 + 16 = 28.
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
    // The key object stays in the session with its content gone, a different state from the
    // cleared session used for the codec above.
    sessionMasterKey()->wipe();  // a wiped key counts as locked too
    try {
        test::runTask(writeSettings(SettingsMap::object()));
        FAIL() << "expected SettingsLockedException";
    } catch (const SettingsLockedException& e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral("SettingsLockedException: Settings written while locked: no master key in the session"));
    }
    // The lenient read answers a locked store with an empty map; the strict read names the reason
    // by its exception.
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
        // The folder and the file layer are passed in directly, so the chosen operation can be
        // made to fail without touching the real file layer.
        EXPECT_THROW(writeSettingsFileIn(dir.path(), SettingsMap::object(), faulty), FileOperationException);
        EXPECT_EQ(bytesOf("settings.enc"), before) << failAt;
        EXPECT_EQ(files(), QStringList{QStringLiteral("settings.enc")}) << failAt;
    }
}

// A settings write into a data folder that was removed or made read-only told the user the file
// layer's raw text ("Writing failed for …/settings.enc.tmp: …").
TEST_F(SettingsStoreTest, AFailedWriteNamesTheDataFolderGoneOrReadOnly) {
    const QString folder = dir.path();
    const QString away = folder + QStringLiteral(".away");
    // Moved aside instead of deleted, so the same folder can be put back for the second half and
    // for cleaning up.
    ASSERT_TRUE(QDir().rename(folder, away));
    std::exception_ptr gone;
    try {
        test::runTask(writeSettings(sampleMap()));
    } catch (...) {
        gone = std::current_exception();
    }
    // The reason is worked out before the folder returns, since it has to describe a folder that
    // is gone. If nothing was thrown the text stays empty and the comparison below fails.
    const QString goneReason = gone ? writeFailureReason(gone) : QString();
    ASSERT_TRUE(QDir().rename(away, folder));
    EXPECT_EQ(goneReason, QStringLiteral("The data folder ") + folder + QStringLiteral(" is no longer there."));

    // The owner writes anywhere: the read-only folder is tried by another user, in a child process.
    const QString readOnly = QDir(folder).filePath(QStringLiteral("read-only"));
    ASSERT_TRUE(QDir().mkdir(readOnly));
    // Others get the right to pass through the outer folder; without it the child's user could not
    // reach the inner one, and the write would fail for a different reason.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    const QString expected = QStringLiteral("The data folder can no longer be written to: ") + readOnly;
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it runs no destructors and does not remove
    // the temporary folder the parent still uses.
    if (child == 0) {
        // Permission bits do not stop root, so root first becomes an unprivileged user. Groups go
        // before the user id, because without root's rights they could no longer be changed. An
        // ordinary user skips this and is stopped by the folder's own bits.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(3);
        try {
            localFiles().writeDurably(QDir(readOnly).filePath(QStringLiteral("settings.enc.tmp")), "x");
        } catch (...) {
            const QString reason = writeFailureReason(std::current_exception());
            if (reason == expected) ::_exit(0);
            std::fprintf(stderr, "%s\n", reason.toLocal8Bit().constData());
            ::_exit(1);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to compare, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another text (printed above), 2: the write landed, 3: no other user";
}

// A write killed between its temporary file and the rename leaves that file; the next start removes
// it. The pid in its name says nothing (pid 1 always runs, and pids come back after a reboot): while
// this is the only copy of the program every one goes, otherwise only those older than a write
// could ever take. Files of other names stay.
TEST_F(SettingsStoreTest, AtStartLeftTemporariesAreRemovedByTheLockAndTheirAge) {
    test::runTask(writeSettings(sampleMap()));
    // Taken once, before the files are written: the fresh ones have an age of about zero against
    // it and the back-dated ones about two hours.
    const auto now = std::chrono::system_clock::now();
    const QString ownPid = QString::number(QCoreApplication::applicationPid());
    const QStringList old{"settings.enc.1.3.tmp", "settings.enc.999999.12.tmp"};
    const QStringList fresh{"settings.enc.1.4.tmp", "settings.enc." + ownPid + ".1.tmp"};
    // Near misses of the pattern settings.enc.<number>.<number>.tmp: one number, no number,
    // another base name, something after .tmp, and the settings file itself.
    const QStringList others{"settings.enc.1.tmp", "settings.enc.tmp", "settings.json.1.1.tmp",
                             "settings.enc.1.1.tmp.bak", "settings.enc"};
    // Beside another copy only the two old files go; alone, the two fresh ones go as well, which
    // makes four, even though one carries this process's pid.
    const struct {
        bool alone;
        QStringList kept;
        int removed;
    } cases[] = {
        {false, fresh + others, 2},
        {true, others, 4},
    };
    for (const auto& c : cases) {
        for (const QString& name : old + fresh + others) {
            // The real settings file must not be overwritten with "partial", as it is read back at
            // the end of each round.
            if (name == QLatin1String("settings.enc")) continue;
            put(name.toLatin1().constData(), "partial");
        }
        for (const QString& name : old) {
            // Opened for reading and writing because the time is set through an open file, and
            // this mode keeps the content.
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-2 * 3600), QFileDevice::FileModificationTime));
        }
        test::LogCapture log;
        const int removed = removeStaleSettingsTemporariesIn(dir.path(), c.alone, now);

        QStringList expected = c.kept;
        expected.sort();
        EXPECT_EQ(files(), expected) << (c.alone ? "alone" : "beside another copy");
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(log.linesWith(QStringLiteral("[settings] removed a temporary settings file")).size(), removed);
        EXPECT_EQ(test::runTask(readSettingsFile()), sampleMap()) << "the settings themselves are untouched";
    }
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesKeepBothChanges) {
    test::runTask(writeSettings(sampleMap()));
    // Both updates are started before either is waited for. If each read the map before the other
    // had written it, the second write would drop the first one's key.
    auto first = updateSettings([](SettingsMap& map) { map["library_map_sort"] = "title"; });
    auto second = updateSettings([](SettingsMap& map) { map["theme_mode"] = "light"; });
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    const SettingsMap map = test::runTask(readSettings());
    EXPECT_EQ(map["library_map_sort"], "title");
    EXPECT_EQ(map["theme_mode"], "light");
    // A key that neither update touched must come through both rewrites.
    EXPECT_EQ(map["ui_text_scale"], 1.25);
}

}  // namespace
}  // namespace tarnwell
