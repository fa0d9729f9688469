/*
 * Exercises the search for unfinished LM Studio downloads and their deletion against real files,
 * then the service calls that wrap both. The fixture points the home variables at a temporary
 * tree, so the scan and the discard resolve to files the test wrote itself. Tests create files
 * below root_, call the scan or the discard, and compare what is reported with what is left on
 * disk. The last test passes its own scan function through LmStudioServiceParts, so it touches no
 * folder and can watch the thread and the failure path.
 */
#include "app/runtimes/lms_partials.h"
#include "app/runtimes/runtime_services.h"
#include "app/core/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tarnwell {
namespace {

// HOME and LMSTUDIO_HOME of one test pointed into a temporary folder.
class LmStudioHome : public testing::Test {
protected:
    void SetUp() override {
        qputenv("HOME", dir_.path().toUtf8());
        qunsetenv("LMSTUDIO_HOME");
        // Has to match the folder the scan derives from HOME, because file() writes below root_
        // and the scan finds it only through the environment.
        root_ = dir_.filePath(QStringLiteral(".lmstudio/models"));
    }
    void TearDown() override {
        restore("HOME", savedHome_);
        restore("LMSTUDIO_HOME", savedStudioHome_);
    }
    static void restore(const char* name, const QByteArray& value) {
        // A null array means the variable was not set at all, while one that was set but empty
        // gives an empty, non-null array. Testing isNull keeps the two apart when the environment
        // is put back.
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
    QString file(const QString& relative, const QByteArray& bytes = "partial") const {
        const QString path = root_ + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        // The file is closed when the function returns, so its bytes are on disk before a test
        // scans for it.
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }
    QStringList keys() const {
        QStringList found;
        for (const ActiveDownload& download : scanActiveDownloads()) found << download.modelKey;
        // Sorting makes the comparison independent of the order in which folders are read.
        // Duplicates are kept, so a file listed twice shows up as a repeated key.
        found.sort();
        return found;
    }

    // Member initializers run before SetUp, so these hold the values from before the test changed
    // them.
    QByteArray savedHome_ = qgetenv("HOME");
    QByteArray savedStudioHome_ = qgetenv("LMSTUDIO_HOME");
    QTemporaryDir dir_;
    QTemporaryDir outside_;
    QString root_;
};

TEST_F(LmStudioHome, OnlyPartFilesInAModelFolderOfAPublisherCount) {
    const QString part = file(QStringLiteral("qwen/qwen3-8b/model.gguf.part"), "12345");
    file(QStringLiteral("qwen/qwen3-8b/model.gguf"));
    file(QStringLiteral("qwen/direct.part"));
    file(QStringLiteral("a/b/c/d/deep.part"));
    // Four segments, and the key is still the first two, a/b. deep.part would give a/b as well, so
    // a/b appearing once in the result shows that only this file was found.
    file(QStringLiteral("a/b/c/three-levels.part"));
    const QList<ActiveDownload> found = scanActiveDownloads();
    ASSERT_EQ(keys(), (QStringList{QStringLiteral("a/b"), QStringLiteral("qwen/qwen3-8b")}))
        << "a file beside the publisher folders has no key, one five segments down is not found";
    for (const ActiveDownload& download : found)
        if (download.modelKey == QLatin1String("qwen/qwen3-8b")) {
            EXPECT_EQ(download.bytes, 5);
            EXPECT_EQ(download.path, part);
        }
    // The trailing slash and the different case of the root do not matter: what follows the root
    // is pub/model/x.part, and its first two segments are the key.
    EXPECT_EQ(modelKeyForPath(QStringLiteral("/h/models/"), QStringLiteral("/H/Models/pub/model/x.part")),
              QStringLiteral("pub/model"));
    // "/h/modelsx" starts with the characters of "/h/models" but is another folder, so the root
    // has to end at a segment boundary.
    EXPECT_EQ(modelKeyForPath(QStringLiteral("/h/models"), QStringLiteral("/h/modelsx/pub/model/x.part")), std::nullopt);
}

TEST_F(LmStudioHome, TheSameHomeTwiceListsEachFileOnce) {
    file(QStringLiteral("qwen/qwen3-8b/model.gguf.part"));
    // Names the same folder as HOME does, only spelled with a trailing slash. Both roots are kept,
    // so the single key below depends on the scan dropping the file it meets a second time.
    qputenv("LMSTUDIO_HOME", (dir_.path() + QStringLiteral("/.lmstudio/")).toUtf8());
    EXPECT_EQ(lmStudioModelRoots().size(), 2);
    EXPECT_EQ(keys(), QStringList{QStringLiteral("qwen/qwen3-8b")});
}

TEST_F(LmStudioHome, LinksOutOfTheRootAreNeitherListedNorDeleted) {
    QFile target(outside_.filePath(QStringLiteral("precious.part")));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("keep me");
    target.close();
    QDir().mkpath(root_ + QStringLiteral("/qwen/qwen3-8b"));
    // Two kinds of link are covered: a file link inside a real model folder, and below it a folder
    // link in the place of a model folder. Followed, the second would list precious.part under
    // qwen/elsewhere.
    ASSERT_TRUE(QFile::link(target.fileName(), root_ + QStringLiteral("/qwen/qwen3-8b/linked.part")));
    ASSERT_TRUE(QFile::link(outside_.path(), root_ + QStringLiteral("/qwen/elsewhere")));
    EXPECT_TRUE(keys().isEmpty());
    const PartialCleanup cleanup = discardPartialFiles(QStringLiteral("qwen/qwen3-8b"));
    EXPECT_TRUE(cleanup.removed.isEmpty());
    EXPECT_TRUE(QFile::exists(target.fileName()));
}

TEST_F(LmStudioHome, DiscardMatchesTheModelWithoutCaseAndReportsWhatStays) {
    const QString part = file(QStringLiteral("Qwen/Qwen3-8B/model.gguf.part"));
    const QString other = file(QStringLiteral("google/gemma/model.gguf.part"));
    LmStudioServices services;
    // The remote request comes first, while a matching file is still there. The file surviving it
    // is therefore due to the host and not to a key that failed to match.
    const PartialCleanup remote =
        test::runTask(services.discardPartial(QStringLiteral("http://10.0.0.5:1234/v1"), QStringLiteral("qwen/qwen3-8b")));
    EXPECT_TRUE(remote.removed.isEmpty() && remote.left.isEmpty()) << "nothing is touched for a remote host";
    EXPECT_TRUE(QFile::exists(part));
    const PartialCleanup local =
        test::runTask(services.discardPartial(QStringLiteral("http://localhost:1234/v1"), QStringLiteral("qwen/qwen3-8b")));
    EXPECT_EQ(local.removed, QStringList{part});
    EXPECT_TRUE(local.perModel);
    EXPECT_FALSE(QFile::exists(part));
    EXPECT_TRUE(QFile::exists(other));
}

TEST_F(LmStudioHome, AFileThatCannotBeDeletedIsLeft) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser deletes from read-only folders";
    const QString part = file(QStringLiteral("qwen/qwen3-8b/model.gguf.part"));
    const QString folder = QFileInfo(part).path();
    // Deleting a file needs write permission on its folder, not on the file. Read and execute
    // stay, so the scan can still list the file and the discard gets as far as trying.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    const PartialCleanup cleanup = discardPartialFiles(QStringLiteral("qwen/qwen3-8b"));
    // Put back before the expectations, so the temporary folder can be removed at the end whatever
    // they find.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(cleanup.left, QStringList{part});
    EXPECT_TRUE(QFile::exists(part));
}

// The scan walks folders, so it runs on a worker thread; one that fails is logged and finds nothing.
TEST(LmStudioActiveDownloads, TheScanRunsOffTheEventLoopAndAFailureFindsNothing) {
    // Both flags are atomic because the scan reads and writes them on a worker thread while the
    // test uses them on its own.
    std::atomic<QThread*> scannedOn = nullptr;
    std::atomic<bool> fails = false;
    LmStudioServiceParts parts;
    parts.scan = [&]() -> QList<ActiveDownload> {
        scannedOn = QThread::currentThread();
        if (fails) throw FileSystemException(QStringLiteral("Permission denied"), QStringLiteral("/models"));
        return {ActiveDownload{QStringLiteral("qwen/qwen3-8b"), 5, QDateTime(), QStringLiteral("/models/x.part")}};
    };
    LmStudioServices services(parts);
    const QString local = QStringLiteral("http://127.0.0.1:1234/v1");

    const QList<ActiveDownload> found = test::runTask(services.activeDownloads(local));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].modelKey, QStringLiteral("qwen/qwen3-8b"));
    EXPECT_NE(scannedOn.load(), nullptr);
    EXPECT_NE(scannedOn.load(), QThread::currentThread()) << "the scan ran on the event loop's thread";

    fails = true;
    test::LogCapture log;
    EXPECT_TRUE(test::runTask(services.activeDownloads(local)).isEmpty());
    ASSERT_EQ(log.linesWith(QStringLiteral("[lmstudio] scanning for active downloads failed")).size(), 1);
    const QString line = log.linesWith(QStringLiteral("[lmstudio] scanning for active downloads failed"))[0];
    EXPECT_TRUE(line.contains(QStringLiteral("FileSystemException"))) << line.toStdString();

    // The scan still throws at this point, so an empty result alone would not show that it was
    // skipped. The cleared pointer does: it stays null only if the scan never ran.
    scannedOn = nullptr;
    EXPECT_TRUE(test::runTask(services.activeDownloads(QStringLiteral("http://10.0.0.5:1234/v1"))).isEmpty());
    EXPECT_EQ(scannedOn.load(), nullptr) << "a remote host's folders are not this computer's";
}

}  // namespace
}  // namespace tarnwell
