// Evidence stamps over a real project folder, with the modification times read through a reader
// the test controls.

#include "app/analysis/engine/evidence_stamper.h"
#include "app/analysis/project/project_sandbox.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Checks how a file's size and modification time become a stamp, and how stored stamps are later
// compared with the disk. The fixture builds a real folder with a five-byte and a one-byte source
// file and opens it as a sandbox. Sizes come from the disk, while the controlled times come from a
// table filled through touch. The reader shares that table by pointer, so a later touch also
// reaches a stamper that already exists.
class EvidenceStamperTest : public ::testing::Test {
protected:
    EvidenceStamperTest() {
        tree_.file(QStringLiteral("src/a.cpp"), "12345");
        tree_.file(QStringLiteral("src/b.cpp"), "1");
        tree_.folder(QStringLiteral("docs"));
        sandbox_ = runTask(ProjectSandbox::open(tree_.root(), std::make_shared<LocalFileSystem>()));
    }

    EvidenceStamper stamper() {
        return EvidenceStamper(sandbox_, [times = times_](QString realPath) -> QCoro::Task<std::optional<qint64>> {
            // A missing key passes this check because value() then returns 0; the next line turns
            // it into nullopt.
            if (times->value(realPath) < 0) throw std::runtime_error("clock broke");
            co_return times->contains(realPath) ? std::optional(times->value(realPath)) : std::nullopt;
        });
    }
    // The key must equal the real path handed to the reader, or the lookup finds no time for the
    // file.
    void touch(const QString& relative, qint64 ms) { times_->insert(tree_.path(relative), ms); }

    test::DiskTree tree_;
    std::shared_ptr<ProjectSandbox> sandbox_;
    std::shared_ptr<QHash<QString, qint64>> times_ = std::make_shared<QHash<QString, qint64>>();
};

TEST_F(EvidenceStamperTest, OnlyRegularFilesInsideTheProjectHaveStamps) {
    touch(QStringLiteral("src/a.cpp"), 100);
    // b.cpp exists inside the project, so its refusal below comes from the reader, which throws on
    // -1.
    touch(QStringLiteral("src/b.cpp"), -1);
    const EvidenceStamper stamps = stamper();
    EXPECT_EQ(runTask(stamps.stampFile(QStringLiteral("src/a.cpp"))), (EvidenceStamp{5, 100}));
    test::LogCapture log;
    for (const char* path : {"docs", "../outside.cpp", "src/missing.cpp", "src/b.cpp"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(runTask(stamps.stampFile(QString::fromLatin1(path))));
    }
    // Only the reader's own error is worth a line; sandbox refusals are not.
    const QStringList lines = log.linesWith(QStringLiteral("[analysis] an evidence file could not be stamped"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("err=")));
}

TEST_F(EvidenceStamperTest, WithoutAReaderTheFileSystemGivesTheTime) {
    const EvidenceStamper stamps(sandbox_);
    const auto stamp = runTask(stamps.stampFile(QStringLiteral("src/a.cpp")));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->modifiedMs, QFileInfo(tree_.path(QStringLiteral("src/a.cpp"))).lastModified().toMSecsSinceEpoch());
}

TEST_F(EvidenceStamperTest, StampAllKeepsFirstSeenOrderOfDistinctPaths) {
    touch(QStringLiteral("src/a.cpp"), 100);
    touch(QStringLiteral("src/b.cpp"), 200);
    // Five entries give two stamps: the blank, the second b.cpp and the folder drop out, and b.cpp
    // stays ahead of a.cpp.
    const EvidenceStamps stamps =
        runTask(stamper().stampAll({QStringLiteral("src/b.cpp"), QStringLiteral(" "), QStringLiteral("src/a.cpp"),
                                    QStringLiteral("src/b.cpp"), QStringLiteral("docs")}));
    EXPECT_EQ(stamps, (EvidenceStamps{{QStringLiteral("src/b.cpp"), EvidenceStamp{1, 200}},
                                      {QStringLiteral("src/a.cpp"), EvidenceStamp{5, 100}}}));
}

TEST_F(EvidenceStamperTest, UnchangedOnlyWhileEveryStoredFileMatches) {
    touch(QStringLiteral("src/a.cpp"), 100);
    touch(QStringLiteral("src/b.cpp"), 200);
    const EvidenceStamper stamps = stamper();
    const EvidenceStamps stored = runTask(stamps.stampAll({QStringLiteral("src/a.cpp"), QStringLiteral("src/b.cpp")}));
    const QStringList paths{QStringLiteral("src/a.cpp"), QStringLiteral(" ")};
    EXPECT_TRUE(runTask(stamps.unchangedSince(stored, paths)));
    // An empty stored set counts as changed, even when no paths are asked about.
    EXPECT_FALSE(runTask(stamps.unchangedSince({}, {})));
    EXPECT_FALSE(runTask(stamps.unchangedSince(stored, {QStringLiteral("src/new.cpp")})));

    // b.cpp is not in paths, so this shows that stored files are checked even when the caller does
    // not name them.
    touch(QStringLiteral("src/b.cpp"), 201);
    EXPECT_FALSE(runTask(stamps.unchangedSince(stored, paths)));
    touch(QStringLiteral("src/b.cpp"), 200);
    // The size goes from 5 to 6 while the table still says 100, so the size alone must reveal the
    // change.
    tree_.file(QStringLiteral("src/a.cpp"), "123456");
    EXPECT_FALSE(runTask(stamps.unchangedSince(stored, paths)));
    tree_.file(QStringLiteral("src/a.cpp"), "12345");
    EXPECT_TRUE(runTask(stamps.unchangedSince(stored, paths)));
    // The table still holds 200 for b.cpp; it is the missing file that breaks the match.
    QFile::remove(tree_.path(QStringLiteral("src/b.cpp")));
    EXPECT_FALSE(runTask(stamps.unchangedSince(stored, paths)));
}

}  // namespace
}  // namespace tarnwell
