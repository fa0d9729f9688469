// A sealed share file imported through the library's Import on a real encrypted database: the real
// password prompt and merge review answered by keys, the notice's Undo taking the import back.

#include "app/editor/undo_history.h"
#include "app/io/import_services.h"
#include "app/library/map_list_providers.h"
#include "app/share/share_import_services.h"
#include "app/share/share_snapshot.h"
#include "app/ui/snack_bar_widget.h"
#include "tests/library/library_screen_fixture.h"
#include "tests/share/share_test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QToolButton>

namespace tarnwell {
namespace {

class ScriptedPicker : public MapFilePicker {
public:
    QCoro::Task<QStringList> choosePaths(QWidget*) const override { co_return paths; }
    QStringList paths;
};

class ShareImportScreensTest : public LibraryScreenTest {
protected:
    ShareImportScreensTest() {
        installShareImport(*scope_);
        scope_->read(importServicesProvider)->picker = picker_;
        sender_.run("INSERT INTO maps (id, title, source_format, created_at, modified_at) "
                    "VALUES ('src', 'Garden', 'native', 0, 0)");
        sender_.run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s1', 'src', 'One', 'root')");
        for (const char* id : {"root", "a", "b"})
            sender_.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                        "VALUES (?, 'src', 's1', ?, ?, 0, 0)",
                        {QString::fromLatin1(id), QByteArray(id) == "root" ? SqlValue() : SqlValue(QStringLiteral("root")),
                         QString::fromLatin1(id)});
        runTask(sender_.database->stampRevision({"src"}, "src", TableId::maps));
        runTask(sender_.database->stampRevision({"s1"}, "src", TableId::sheets));
        runTask(sender_.database->stampRevision({"root", "a", "b"}, "src", TableId::nodes));
    }

    void importSenderFile(const QString& name) {
        const QString path = files_.filePath(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::sealForTest(runTask(buildShareSnapshot(sender_.database, {}, "src"))));
        file.close();
        picker_->paths = {path};
        QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
    }
    // Types the password into the prompt now shown, after checking the error it came with.
    void answerPrompt(const QString& password, const QString& expectedError) {
        auto* prompt = waitForDialog(QStringLiteral("share_import_password_dialog"));
        ASSERT_TRUE(prompt);
        auto* error = prompt->findChild<QLabel*>(QStringLiteral("share_import_error"));
        EXPECT_EQ(error->isVisibleTo(prompt) ? error->text() : QString(), expectedError);
        auto* field = prompt->findChild<QLineEdit*>(QStringLiteral("share_import_password_field"));
        EXPECT_TRUE(field->text().isEmpty());
        QTest::keyClicks(field, password);
        QTest::keyClick(field, Qt::Key_Return);
        // The next prompt is another dialog; wait until this one is gone.
        QPointer<QDialog> answered = prompt;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answered || !answered->isVisible(); }, 10000));
        QTest::qWait(0);
    }
    bool waitForSnack(const QString& text) {
        return QTest::qWaitFor([&] { return snackText() == text; }, 10000);
    }
    QPushButton* snackAction() {
        auto* notice = screen_->findChild<AppSnackBar*>(QStringLiteral("app_snack_bar"), Qt::FindDirectChildrenOnly);
        return notice ? notice->findChild<QPushButton*>(QStringLiteral("snack_bar_action")) : nullptr;
    }
    QList<SqlRow> mapRows() {
        return rows(QStringLiteral("SELECT id, title, origin_id FROM maps ORDER BY id"));
    }
    QList<SqlRow> nodeRows() {
        return rows(QStringLiteral("SELECT * FROM nodes ORDER BY origin_id"));
    }

    QTemporaryDir files_;
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    test::SyncCopy sender_;
};

TEST_F(ShareImportScreensTest, ASealedFileImportsThroughThePromptAndReviewAndTheNoticesUndoRestoresTheMap) {
    show();
    const QString wrong = QStringLiteral("That password did not open this file, or the file is damaged.");

    // A wrong password twice, then the right one: a new map, added without a review.
    importSenderFile(QStringLiteral("garden.twshare"));
    answerPrompt(QStringLiteral("nope"), QString());
    answerPrompt(QStringLiteral("still wrong"), wrong);
    answerPrompt(QStringLiteral("pw"), wrong);
    ASSERT_TRUE(waitForSnack(QStringLiteral("Added 3 nodes to \"Garden\".")));
    ASSERT_TRUE(snackAction());
    EXPECT_EQ(snackAction()->text(), QStringLiteral("Remove"));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Garden"});
    const QString mapId = std::get<QString>(mapRows().first().value(QStringLiteral("id")));
    EXPECT_EQ(scope_->read(undoHistoryFor(mapId))->undoStack().size(), 1);

    // The sender edits a node and shares again: the change is reviewed, applied, then undone.
    sender_.run("UPDATE nodes SET node_text = 'changed' WHERE id = 'a'");
    runTask(sender_.database->stampRevision({"a"}, "src", TableId::nodes));
    const QList<SqlRow> mapsBefore = mapRows();
    const QList<SqlRow> nodesBefore = nodeRows();
    importSenderFile(QStringLiteral("garden-2.twshare"));
    answerPrompt(QStringLiteral("pw"), QString());
    auto* review = waitForDialog(QStringLiteral("share_sync_preview"));
    ASSERT_TRUE(review);
    EXPECT_EQ(review->findChild<QLabel*>(QStringLiteral("share_sync_heading"))->text(), QStringLiteral("Into \"Garden\""));
    EXPECT_EQ(review->findChild<QLabel*>(QStringLiteral("share_sync_count_update"))->text(), QStringLiteral("1"));
    QTest::mouseClick(review->findChild<QPushButton*>(QStringLiteral("share_sync_apply")), Qt::LeftButton);
    ASSERT_TRUE(waitForSnack(QStringLiteral("Updated \"Garden\" \u2014 0 added, 1 changed.")));
    EXPECT_EQ(rows(QStringLiteral("SELECT node_text FROM nodes WHERE node_text = 'changed'")).size(), 1);
    ASSERT_TRUE(snackAction());
    EXPECT_EQ(snackAction()->text(), QStringLiteral("Undo"));
    const std::shared_ptr<UndoHistory> history = scope_->read(undoHistoryFor(mapId));
    EXPECT_EQ(history->undoStack().size(), 2);

    QTest::mouseClick(snackAction(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return nodeRows() == nodesBefore; }, 5000));
    EXPECT_EQ(mapRows(), mapsBefore);
    // The history's Undo of the same import then takes nothing back a second time.
    history->undo();
    QTest::qWait(50);
    EXPECT_EQ(nodeRows(), nodesBefore);
}

TEST_F(ShareImportScreensTest, CancellingThePromptOrTheReviewWritesNothing) {
    show();
    importSenderFile(QStringLiteral("garden.twshare"));
    auto* prompt = waitForDialog(QStringLiteral("share_import_password_dialog"));
    ASSERT_TRUE(prompt);
    QTest::mouseClick(prompt->findChild<QPushButton*>(QStringLiteral("share_import_cancel")), Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_TRUE(mapRows().isEmpty());
    EXPECT_TRUE(snackText().isEmpty());

    ASSERT_TRUE(test::importForTest(database_, test::sealForTest(runTask(buildShareSnapshot(sender_.database, {}, "src")))));
    sender_.run("UPDATE nodes SET node_text = 'changed' WHERE id = 'a'");
    runTask(sender_.database->stampRevision({"a"}, "src", TableId::nodes));
    const QList<SqlRow> nodesBefore = nodeRows();
    importSenderFile(QStringLiteral("garden-2.twshare"));
    answerPrompt(QStringLiteral("pw"), QString());
    auto* review = waitForDialog(QStringLiteral("share_sync_preview"));
    ASSERT_TRUE(review);
    QTest::keyClick(review, Qt::Key_Escape);
    QTest::qWait(50);
    EXPECT_EQ(nodeRows(), nodesBefore);
    EXPECT_TRUE(snackText().isEmpty());
}

TEST_F(ShareImportScreensTest, AHugeShareFileIsRefusedAsTooLargeWithoutAPrompt) {
    show();
    // Sparse: only the share limit and one byte are read, so the share import can name it.
    QFile huge(files_.filePath(QStringLiteral("huge.twshare")));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(qint64(5) * 1024 * 1024 * 1024));
    huge.close();
    picker_->paths = {huge.fileName()};
    QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
    ASSERT_TRUE(waitForSnack(QStringLiteral("file is larger than 32 MB")));
    EXPECT_FALSE(screen_->findChild<QDialog*>(QStringLiteral("share_import_password_dialog")));
    EXPECT_TRUE(mapRows().isEmpty());
}

}  // namespace
}  // namespace tarnwell
