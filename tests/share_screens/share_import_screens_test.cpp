// A sealed share file imported through the library's Import on a real encrypted database: the real
// password prompt and merge review answered by keys, the notice's Undo taking the import back.

#include "app/core/async.h"
#include "app/editor/undo_history.h"
#include "app/io/export_file_dialog.h"
#include "app/io/import_services.h"
#include "app/library/map_list_providers.h"
#include "app/share/merge_review_dialog.h"
#include "app/share/share_dialog.h"
#include "app/share/share_import_services.h"
#include "app/share/share_password_dialog.h"
#include "app/share/share_snapshot.h"
#include "app/ui/snack_bar_widget.h"
#include "tests/library/library_screen_fixture.h"
#include "tests/share/share_test_support.h"
#include "tests/support/manual_timers.h"

#include <QFile>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QToolButton>

namespace tarnwell {
namespace {

// Answers the file choice with `paths` and no native dialog, so one click on the import button
// carries straight on. Tests set `paths` before each click.
class ScriptedPicker : public MapFilePicker {
public:
    QCoro::Task<QStringList> choosePaths(QWidget*) const override { co_return paths; }
    QStringList paths;
};

// Works with two databases: `database_`, shown by the library screen, receives, while `sender_`
// holds the map that gets sealed into share files. The receiving side starts without maps, so
// whatever appears there came from an import.
class ShareImportScreensTest : public LibraryScreenTest {
protected:
    ShareImportScreensTest() {
        installShareImport(*scope_);
        // Default member initializers run before the constructor body, so `picker_` already exists
        // here. The fixture keeps its own pointer to the same object, which is how a later change
        // of `paths` reaches the import.
        scope_->read(importServicesProvider)->picker = picker_;
        sender_.run("INSERT INTO maps (id, title, source_format, created_at, modified_at) "
                    "VALUES ('src', 'Garden', 'native', 0, 0)");
        sender_.run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('s1', 'src', 'One', 'root')");
        // Builds a root with two children: `root` gets a null parent, `a` and `b` get `root`. Each
        // node's text is its id. The id is wrapped in QByteArray because `==` on two plain `const
        // char*` would compare addresses.
        for (const char* id : {"root", "a", "b"})
            sender_.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                        "VALUES (?, 'src', 's1', ?, ?, 0, 0)",
                        {QString::fromLatin1(id), QByteArray(id) == "root" ? SqlValue() : SqlValue(QStringLiteral("root")),
                         QString::fromLatin1(id)});
        // The rows went in as plain SQL, so their revisions are stamped in separate calls, one per
        // table. Later edits in the tests keep the same order: write first, then stamp the ids
        // that changed.
        runTask(sender_.database->stampRevision({"src"}, "src", TableId::maps));
        runTask(sender_.database->stampRevision({"s1"}, "src", TableId::sheets));
        runTask(sender_.database->stampRevision({"root", "a", "b"}, "src", TableId::nodes));
    }

    // Seals the sender's map as it is at the moment of the call, so an edit made before a second
    // call travels in the second file. It returns right after the click; the caller has to wait
    // for the prompt. The return type is void because ASSERT_ macros need that.
    void importSenderFile(const QString& name) {
        const QString path = files_.filePath(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::sealForTest(runTask(buildShareSnapshot(sender_.database, {}, "src"))));
        // Closing flushes the buffered bytes, so the import started below reads the whole file.
        file.close();
        picker_->paths = {path};
        QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
    }
    // Types the password into the prompt now shown, after checking the error it came with.
    void answerPrompt(const QString& password, const QString& expectedError, QWidget* over = nullptr) {
        QDialog* prompt = nullptr;
        // `qWaitFor` runs the event loop while it polls, which lets the import go on and open its
        // dialog. Visibility is checked too, because a dialog that was already answered can still
        // be in the object tree, hidden.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            prompt = (over ? over : screen_.get())->findChild<QDialog*>(QStringLiteral("share_import_password_dialog"));
            return prompt && prompt->isVisible();
        }, 10000));
        auto* error = prompt->findChild<QLabel*>(QStringLiteral("share_import_error"));
        // A hidden label counts as no error, whatever text it holds, so the first prompt is
        // expected to give an empty string.
        EXPECT_EQ(error->isVisibleTo(prompt) ? error->text() : QString(), expectedError);
        auto* field = prompt->findChild<QLineEdit*>(QStringLiteral("share_import_password_field"));
        // Every prompt has to start blank. A password left over from the last attempt would be
        // joined with the keys typed next.
        EXPECT_TRUE(field->text().isEmpty());
        QTest::keyClicks(field, password);
        QTest::keyClick(field, Qt::Key_Return);
        // The next prompt is another dialog; wait until this one is gone.
        QPointer<QDialog> answered = prompt;
        // QPointer turns null when the dialog is deleted, so the condition holds whether the
        // dialog is destroyed or only hidden. A plain pointer could be left dangling here.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answered || !answered->isVisible(); }, 10000));
        QTest::qWait(0);
    }
    bool waitForSnack(const QString& text) {
        // Polls for the exact text, so an earlier notice that is still showing doesn't end the
        // wait.
        return QTest::qWaitFor([&] { return snackText() == text; }, 10000);
    }
    // Null means either that no notice is showing or that the notice has no button. Callers that
    // need the button therefore wait for the notice's text first.
    QPushButton* snackAction() {
        auto* notice = screen_->findChild<AppSnackBar*>(QStringLiteral("app_snack_bar"), Qt::FindDirectChildrenOnly);
        return notice ? notice->findChild<QPushButton*>(QStringLiteral("snack_bar_action")) : nullptr;
    }
    QList<SqlRow> mapRows() {
        return rows(QStringLiteral("SELECT id, title, origin_id FROM maps ORDER BY id"));
    }
    // Selects every column, so comparing two results catches a change to any field of a node.
    // Imported nodes carry the sender's ids in `origin_id`, which gives the rows a stable order.
    QList<SqlRow> nodeRows() {
        return rows(QStringLiteral("SELECT * FROM nodes ORDER BY origin_id"));
    }

    QTemporaryDir files_;
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    test::SyncCopy sender_;
};

// Takes one map through a first import, a second import with a change, the notice's undo and a
// redo. The notice's button differs by case: "Remove" for a new map, "Undo" for an update.
TEST_F(ShareImportScreensTest, ASealedFileImportsThroughThePromptAndReviewAndTheNoticesUndoRestoresTheMap) {
    show();
    const QString wrong = QStringLiteral("That password did not open this file, or the file is damaged.");

    // A wrong password twice, then the right one: a new map, added without a review.
    importSenderFile(QStringLiteral("garden.twshare"));
    // The error shown by a prompt belongs to the answer before it. The first prompt therefore has
    // none, and the third still shows `wrong` although the password typed into it is the right
    // one.
    answerPrompt(QStringLiteral("nope"), QString());
    answerPrompt(QStringLiteral("still wrong"), wrong);
    answerPrompt(QStringLiteral("pw"), wrong);
    ASSERT_TRUE(waitForSnack(QStringLiteral("Added 3 nodes to \"Garden\".")));
    ASSERT_TRUE(snackAction());
    EXPECT_EQ(snackAction()->text(), QStringLiteral("Remove"));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Garden"});
    const QString mapId = std::get<QString>(mapRows().first().value(QStringLiteral("id")));
    // The import counts as one step in the new map's history, so the stack holds 1 here and 2
    // after the update below.
    EXPECT_EQ(scope_->read(undoHistoryFor(mapId))->undoStack().size(), 1);

    // The sender edits a node and shares again: the change is reviewed, applied, then undone.
    sender_.run("UPDATE nodes SET node_text = 'changed' WHERE id = 'a'");
    runTask(sender_.database->stampRevision({"a"}, "src", TableId::nodes));
    // Both lists are taken after the first import and before the second, so they are the state
    // that undo has to bring back.
    const QList<SqlRow> mapsBefore = mapRows();
    const QList<SqlRow> nodesBefore = nodeRows();
    importSenderFile(QStringLiteral("garden-2.twshare"));
    answerPrompt(QStringLiteral("pw"), QString());
    auto* review = waitForDialog(QStringLiteral("share_sync_preview"));
    ASSERT_TRUE(review);
    EXPECT_EQ(review->findChild<QLabel*>(QStringLiteral("share_sync_heading"))->text(), QStringLiteral("Into \"Garden\""));
    // Only node `a` was edited, so the review counts 1 update although the file holds all three
    // nodes.
    EXPECT_EQ(review->findChild<QLabel*>(QStringLiteral("share_sync_count_update"))->text(), QStringLiteral("1"));
    QTest::mouseClick(review->findChild<QPushButton*>(QStringLiteral("share_sync_apply")), Qt::LeftButton);
    ASSERT_TRUE(waitForSnack(QStringLiteral("Updated \"Garden\" \u2014 0 added, 1 changed.")));
    EXPECT_EQ(rows(QStringLiteral("SELECT node_text FROM nodes WHERE node_text = 'changed'")).size(), 1);
    ASSERT_TRUE(snackAction());
    EXPECT_EQ(snackAction()->text(), QStringLiteral("Undo"));
    // The update goes into the map created by the first import, so its history is found under the
    // same `mapId`.
    const std::shared_ptr<UndoHistory> history = scope_->read(undoHistoryFor(mapId));
    EXPECT_EQ(history->undoStack().size(), 2);

    QTest::mouseClick(snackAction(), Qt::LeftButton);
    // The undo finishes some time after the click, so the rows are polled. The comparison covers
    // whole node rows, while `mapRows` below covers only a map's id, title and origin.
    ASSERT_TRUE(QTest::qWaitFor([&] { return nodeRows() == nodesBefore; }, 5000));
    EXPECT_EQ(mapRows(), mapsBefore);
    // That was the history's own step: the import waits on the redo stack, as after Ctrl+Z.
    EXPECT_EQ(history->undoStack().size(), 1);
    // The update has moved across: undo went from 2 steps to 1, redo from 0 to 1.
    EXPECT_EQ(history->redoStack().size(), 1);
    // Redo has to bring the sender's text back from the history alone, with no file, password or
    // review.
    history->redo();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rows(QStringLiteral("SELECT node_text FROM nodes WHERE node_text = 'changed'")).size() == 1; },
        5000));
}

// Covers both places to back out: at the password prompt while the library is empty, and at the
// review while a matching map exists.
TEST_F(ShareImportScreensTest, CancellingThePromptOrTheReviewWritesNothing) {
    show();
    importSenderFile(QStringLiteral("garden.twshare"));
    auto* prompt = waitForDialog(QStringLiteral("share_import_password_dialog"));
    ASSERT_TRUE(prompt);
    QTest::mouseClick(prompt->findChild<QPushButton*>(QStringLiteral("share_import_cancel")), Qt::LeftButton);
    // A cancelled import gives no signal to wait for. The short pause gives a late write or notice
    // time to appear before the checks that expect neither.
    QTest::qWait(50);
    EXPECT_TRUE(mapRows().isEmpty());
    EXPECT_TRUE(snackText().isEmpty());

    // Puts the map in place directly instead of through the screen, so the later file meets a map
    // it can be merged into and the review opens. No notice is left behind either, which the last
    // check relies on.
    ASSERT_TRUE(test::importForTest(database_, test::sealForTest(runTask(buildShareSnapshot(sender_.database, {}, "src")))));
    sender_.run("UPDATE nodes SET node_text = 'changed' WHERE id = 'a'");
    runTask(sender_.database->stampRevision({"a"}, "src", TableId::nodes));
    const QList<SqlRow> nodesBefore = nodeRows();
    importSenderFile(QStringLiteral("garden-2.twshare"));
    answerPrompt(QStringLiteral("pw"), QString());
    auto* review = waitForDialog(QStringLiteral("share_sync_preview"));
    ASSERT_TRUE(review);
    // Escape on the review has to count as a cancel: the password was right and the changes were
    // ready, yet nothing may be applied.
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
    // `resize` extends the file without writing its contents. The size is 5 × 1024 × 1024 × 1024 =
    // 5,368,709,120 bytes, beyond a 32-bit int, so the first factor is made a qint64 before
    // multiplying.
    ASSERT_TRUE(huge.resize(qint64(5) * 1024 * 1024 * 1024));
    huge.close();
    picker_->paths = {huge.fileName()};
    QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
    ASSERT_TRUE(waitForSnack(QStringLiteral("file is larger than 32 MB")));
    // The size is refused before a password is asked for, so no prompt may exist once the notice
    // is up.
    EXPECT_FALSE(screen_->findChild<QDialog*>(QStringLiteral("share_import_password_dialog")));
    EXPECT_TRUE(mapRows().isEmpty());
}


// Runs a table of unusable files and answers through the same import button. Each case must end in
// its own notice or in a cancelled prompt, with the database unchanged.
TEST_F(ShareImportScreensTest, HostileFilesShowTheirTextAndWriteNothing) {
    show();
    const QByteArray sealed = test::sealForTest(runTask(buildShareSnapshot(sender_.database, {}, "src")));
    QByteArray tooNew = sealed;
    // The byte at offset 8 is read as the container number: setting it to 2 gives the notice that
    // names "container 2", before any prompt.
    tooNew[8] = 2;
    QByteArray tampered = sealed;
    // Flips a single bit 20 bytes before the end. Even with the right password, the file must then
    // give the same message as a wrong password. The cast is there because `^` yields an int.
    tampered[tampered.size() - 20] = char(tampered[tampered.size() - 20] ^ 0x01);
    const QString wrong = QStringLiteral("That password did not open this file, or the file is damaged.");
    const struct {
        // Names the case in failure messages and also forms the name of its file.
        const char* what;
        QByteArray bytes;
        // Answers to the prompts in order; a prompt beyond them is cancelled.
        QStringList passwords;
        QString snack;  // empty: no notice, the user cancelled
        // Whether the notice must carry an "Update" button. It is checked only for cases that
        // expect a notice.
        bool offersUpdate;
    } cases[] = {
        // No notice may be showing yet when the cancelled cases run.
        {"wrong password", sealed, {QStringLiteral("nope")}, {}, false},
        {"tampered", tampered, {QStringLiteral("pw")}, {}, false},
        {"not a share file", QByteArray("just some notes, not sealed"), {}, QStringLiteral("That isn't a shared map file."), false},
        {"truncated", sealed.first(40), {}, QStringLiteral("That file is damaged: the file is cut short"), false},
        {"container too new", tooNew, {},
         QStringLiteral("this file was made by a newer version of the app (container 2)"), true},
        {"payload too new", test::craftGzippedShareFile(R"({"schema":99})"), {QStringLiteral("pw")},
         QStringLiteral("this file uses payload format 99; this build reads up to 1"), true},
        // In the program's words, not the JSON reader's.
        {"payload damaged", test::craftGzippedShareFile("not json at all"), {QStringLiteral("pw")},
         QStringLiteral("That file is damaged: the payload could not be read"), false},
    };
    // Taken once before the loop, so each case is compared with the starting state and not with
    // whatever the case before it left.
    const QMap<QString, QList<SqlRow>> before = test::everyTableOf(database_);
    for (const auto& c : cases) {
        // All cases run through the same lines, so a failure needs the case name to tell them
        // apart.
        SCOPED_TRACE(c.what);
        const QString path = files_.filePath(QString::fromLatin1(c.what) + QStringLiteral(".twshare"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        file.close();
        picker_->paths = {path};
        QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
        // Starts empty and becomes `wrong` after the first answer, matching the rule that a prompt
        // shows the error of the previous attempt.
        QString promptError;
        for (const QString& password : c.passwords) {
            answerPrompt(password, promptError);
            promptError = wrong;
        }
        // Cases with an empty `passwords` list skip the loop and wait for the notice at once. If a
        // prompt opened for them, nobody would answer it and the wait would time out.
        if (!c.snack.isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return snackText() == c.snack; }, 10000)) << snackText().toStdString();
            EXPECT_EQ(snackAction() != nullptr, c.offersUpdate);
            if (c.offersUpdate) {
                EXPECT_EQ(snackAction()->text(), QStringLiteral("Update"));
            }
        } else {
            // The prompt came back with the reason; cancelling it ends the import quietly.
            auto* prompt = waitForDialog(QStringLiteral("share_import_password_dialog"));
            ASSERT_TRUE(prompt);
            EXPECT_EQ(prompt->findChild<QLabel*>(QStringLiteral("share_import_error"))->text(), wrong);
            QTest::mouseClick(prompt->findChild<QPushButton*>(QStringLiteral("share_import_cancel")), Qt::LeftButton);
            QPointer<QDialog> cancelled = prompt;
            ASSERT_TRUE(QTest::qWaitFor([&] { return !cancelled || !cancelled->isVisible(); }));
            // Gives a notice time to appear, so that the check for an empty text below means
            // something.
            QTest::qWait(20);
            EXPECT_TRUE(snackText().isEmpty());
        }
        EXPECT_EQ(test::everyTableOf(database_), before);
    }
}

// Writes every saved file under the test's folder and remembers the last one.
class ScriptedSave : public SaveDialogTarget {
public:
    explicit ScriptedSave(QString folder) : folder_(std::move(folder)) {}
    // Joins the folder, suggested name and extension: "Garden" with "twshare" becomes
    // "Garden.twshare" in the test's folder.
    QCoro::Task<std::optional<QString>> choosePath(QWidget*, QString extension, QString suggestedName) const override {
        suggested = suggestedName + QLatin1Char('.') + extension;
        path = folder_ + QLatin1Char('/') + suggested;
        const QString chosen = path;
        co_return chosen;
    }
    // Both fields are mutable because `choosePath` is const yet has to record what it was asked.
    // Each save overwrites them.
    mutable QString suggested;
    mutable QString path;

private:
    QString folder_;
};

// Adds sharing to the import fixture so a map can travel both ways. A is the library screen on
// `database_`; B is `sender_`'s database with plain windows over it. The base class's own map
// stays in B, so B's copy of A's map is looked up by its origin.
class ShareRoundTripScreensTest : public ShareImportScreensTest {
protected:
    ShareRoundTripScreensTest() {
        installShareDialog(*scope_);
        scope_->read(exportFileServicesProvider)->saveTarget = save_;
        directory_.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kClipboard),
                                               [this](const QString& method, const QVariant& text, bridge::ResultCallback reply) {
                                                   // Only `setText` is recorded, but every call gets a
                                                   // success reply, so a caller waiting for the answer
                                                   // can go on.
                                                   if (method == QLatin1String("setText")) clipboard_ << text.toString();
                                                   reply(bridge::MethodResult::success());
                                               });
    }
    void runA(const QString& sql, const SqlArguments& arguments = {}) { runTask(database_->runStatement(sql, arguments)); }
    // Seals through the open share dialog and answers the password it copied.
    QString sealThroughDialog(QDialog* dialog) {
        // The count before the save is also the index of the password about to be copied. With 0
        // earlier copies it is read from index 0, and `value` gives an empty string if nothing
        // arrived. A timeout returns an empty string too, which the caller's length check catches.
        const qsizetype copies = clipboard_.size();
        dialog->findChild<QPushButton*>(QStringLiteral("share_save"))->click();
        if (!QTest::qWaitFor([&] { return dialog->findChild<QPushButton*>(QStringLiteral("share_done"))->isVisible(); }, 20000))
            return {};
        EXPECT_EQ(clipboard_.size(), copies + 1);
        return clipboard_.value(copies);
    }
    // B's import of a file, with the real prompt and review over B's own window.
    ShareImportContext receiverContext(QWidget* window) {
        ShareImportContext context;
        context.database = sender_.database;
        // The callbacks below may run after the window is gone, so they hold a QPointer instead of
        // the raw pointer. `isShown` turns false when the window is destroyed, not when it is
        // merely hidden.
        QPointer<QWidget> guarded(window);
        context.isShown = [guarded] { return !guarded.isNull(); };
        context.askSecret = [guarded](ShareHeader header, QString errorText) {
            return askSharePassword(guarded, std::move(header), std::move(errorText));
        };
        context.showMergeReview = [guarded](QStringList notes, MergePlan plan, QString title) {
            return showMergeReview(guarded, std::move(notes), std::move(plan), std::move(title));
        };
        // The lambda captures the shared pointer by value, which keeps B's database alive for as
        // long as the context can ask for a history.
        const std::shared_ptr<MapDatabase> database = sender_.database;
        context.undoHistoryOf = [database](const QString& mapId) { return makeMapUndoHistory(database, mapId); };
        // B has no library list in this test, so there is nothing to refresh when a map changes.
        context.mapChanged = [](const QString&) {};
        return context;
    }
    // The import marks the map shared, and its undo, a step of the map's history, marks it modified.
    static QMap<QString, QList<SqlRow>> withoutLocalTimes(QMap<QString, QList<SqlRow>> tables) {
        // Works on a copy, since `tables` is passed by value, and removes two columns from the
        // `maps` table only. Other tables, and the remaining columns of `maps`, are still compared
        // in full.
        for (SqlRow& row : tables[QStringLiteral("maps")]) {
            row.remove(QStringLiteral("shared_at"));
            row.remove(QStringLiteral("modified_at"));
        }
        return tables;
    }

    // Base class members are built first, so `files_` already has its folder when this initializer
    // asks for the path.
    std::shared_ptr<ScriptedSave> save_ = std::make_shared<ScriptedSave>(files_.path());
    QStringList clipboard_;
};

// A shares a map, B imports and edits it and shares it back, then A merges B's file, undoes that,
// and imports the same file once more as a separate copy.
TEST_F(ShareRoundTripScreensTest, TheLibraryMenuSharesAMapThatComesBackEditedAndIsReviewedAppliedAndUndone) {
    // A: the library's own database holds the map.
    runA("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('g', 'Garden', 'native', 0, 0)");
    runA("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES ('gs', 'g', 'One', 'groot')");
    for (const char* id : {"groot", "ga", "gb"})
        runA("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
             "VALUES (?, 'g', 'gs', ?, ?, 0, 0)",
             {QString::fromLatin1(id), QByteArray(id) == "groot" ? SqlValue() : SqlValue(QStringLiteral("groot")),
              QString::fromLatin1(id)});
    runTask(database_->stampRevision({"g"}, "g", TableId::maps));
    runTask(database_->stampRevision({"gs"}, "g", TableId::sheets));
    runTask(database_->stampRevision({"groot", "ga", "gb"}, "g", TableId::nodes));
    show();

    // A shares the whole map from its menu entry.
    QMenu* options = openOptions(QStringLiteral("g"));
    ASSERT_TRUE(options);
    QAction* share = options->findChild<QAction*>(QStringLiteral("map_share_g"));
    ASSERT_TRUE(share);
    EXPECT_EQ(share->text(), QStringLiteral("Share (encrypted)"));
    // This first opening only checks the entry's label. The menu is closed again before the entry
    // is chosen.
    options->close();
    chooseOption(QStringLiteral("g"), QStringLiteral("map_share_"));
    auto* dialog = waitForDialog(QStringLiteral("share_dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("share_title"))->text(), QStringLiteral("Share map"));
    // The summary may be filled in after the dialog appears, so its text is polled instead of read
    // once.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return dialog->findChild<QLabel*>(QStringLiteral("share_scope_summary"))->text() ==
               QStringLiteral("3 nodes \u2014 the whole of \"Garden\".");
    }, 10000));
    const QString password = sealThroughDialog(dialog);
    // The dialog made this password itself and put it on the clipboard. An empty string from a
    // timed-out save has size 0 and stops the test here.
    ASSERT_EQ(password.size(), 24);
    EXPECT_EQ(save_->suggested, QStringLiteral("Garden.twshare"));
    dialog->findChild<QPushButton*>(QStringLiteral("share_done"))->click();
    QFile fromA(save_->path);
    ASSERT_TRUE(fromA.open(QIODevice::ReadOnly));
    // Read into memory now, because `save_->path` will point at B's file after the next save.
    const QByteArray fileFromA = fromA.readAll();

    // B opens it after two wrong passwords: a new map, added without a review.
    QWidget windowB;
    windowB.resize(700, 500);
    windowB.show();
    auto importAtB = applyShareFile(receiverContext(&windowB), fileFromA);
    // The outer optional says that the import has finished, the inner one whether it produced an
    // outcome. The two checks after the prompts test them in that order.
    std::optional<std::optional<ShareImportOutcome>> outcomeAtB;
    // Detached so the test can answer the prompts while the import is waiting on them. The task
    // and the result pointer go in as parameters because those are kept in the coroutine's frame;
    // captures would vanish with the temporary lambda.
    detach([](auto task, auto* out) -> QCoro::Task<> {
        auto outcome = co_await std::move(task);
        *out = std::move(outcome);
    }(std::move(importAtB), &outcomeAtB));
    const QString wrong = QStringLiteral("That password did not open this file, or the file is damaged.");
    answerPrompt(QStringLiteral("wrong"), QString(), &windowB);
    answerPrompt(QStringLiteral("still wrong"), wrong, &windowB);
    answerPrompt(password, wrong, &windowB);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomeAtB.has_value(); }, 10000));
    ASSERT_TRUE(*outcomeAtB);
    EXPECT_EQ((*outcomeAtB)->message, QStringLiteral("Added 3 nodes to \"Garden\"."));
    const QString mapAtB = sender_.mapIdOf(QStringLiteral("g"));
    ASSERT_FALSE(mapAtB.isEmpty());

    // B edits a node, adds one, and shares the map back through its own dialog.
    const QString aAtB = std::get<QString>(sender_.rows("SELECT id FROM nodes WHERE origin_id = 'ga'").first().value("id"));
    // A's ids are found in `origin_id` at B, so B's edits must first look up the ids the rows have
    // there.
    const QString rootAtB = std::get<QString>(sender_.rows("SELECT id FROM nodes WHERE origin_id = 'groot'").first().value("id"));
    const QString sheetAtB = std::get<QString>(sender_.rows("SELECT id FROM sheets WHERE origin_id = 'gs'").first().value("id"));
    sender_.run("UPDATE nodes SET node_text = 'edited at B' WHERE id = ?", {aAtB});
    // This node has no counterpart at A, so it becomes the one addition in A's review, next to the
    // one update of `ga`.
    sender_.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                "VALUES ('nb', ?, ?, ?, 'new at B', 0, 0)",
                {mapAtB, sheetAtB, rootAtB});
    runTask(sender_.database->stampRevision({aAtB, "nb"}, mapAtB, TableId::nodes));
    QStringList copiedAtB;
    ShareDialogSeams seamsAtB;
    seamsAtB.database = sender_.database;
    // Saves through the same `save_`, so `save_->path` names B's file from here on and A's import
    // below picks it up.
    seamsAtB.saveFile = [this](QByteArray bytes, QString extension, QString name) {
        return saveBytesWithDialog(save_, nullptr, std::move(bytes), std::move(extension), std::move(name));
    };
    seamsAtB.copyToClipboard = [&copiedAtB](QString text) -> QCoro::Task<> {
        copiedAtB << text;
        co_return;
    };
    // The clipboard's wait never runs out here, so nothing comes back to this test's locals.
    test::ManualTimers timersAtB;
    seamsAtB.timer = timersAtB.timer();
    auto* back = new ShareDialog(ShareDialogRequest{mapAtB, QStringLiteral("Garden"), {}, std::nullopt}, seamsAtB, &windowB);
    back->show();
    back->findChild<QRadioButton*>(QStringLiteral("share_mode_type"))->click();
    const QString passwordAtB = QStringLiteral("Correct horse battery staple 42!");
    // The dialog has a second field to confirm a typed password, so the same text goes into both.
    QTest::keyClicks(back->findChild<QLineEdit*>(QStringLiteral("share_pw_field")), passwordAtB);
    QTest::keyClicks(back->findChild<QLineEdit*>(QStringLiteral("share_pw_confirm_field")), passwordAtB);
    back->findChild<QPushButton*>(QStringLiteral("share_save"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return back->state().savedPath().has_value(); }, 20000))
        << back->state().error().value_or(QString()).toStdString();
    // A typed password is copied as well, exactly once.
    EXPECT_EQ(copiedAtB, QStringList{passwordAtB});
    // The seams refer to `copiedAtB` and `timersAtB`, which are declared after `windowB` and so
    // destroyed before it. Left to its parent window, the dialog would outlive both.
    delete back;

    // A imports B's file: reviewed, applied, then one undo restores every table of A.
    const QMap<QString, QList<SqlRow>> before = withoutLocalTimes(test::everyTableOf(database_));
    picker_->paths = {save_->path};
    QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
    answerPrompt(passwordAtB, QString());
    auto* review = waitForDialog(QStringLiteral("share_sync_preview"));
    ASSERT_TRUE(review);
    EXPECT_EQ(review->findChild<QLabel*>(QStringLiteral("share_sync_heading"))->text(), QStringLiteral("Into \"Garden\""));
    EXPECT_EQ(review->findChild<QLabel*>(QStringLiteral("share_sync_count_add"))->text(), QStringLiteral("1"));
    EXPECT_EQ(review->findChild<QLabel*>(QStringLiteral("share_sync_count_update"))->text(), QStringLiteral("1"));
    // With nothing to delete the label does not exist at all, rather than showing 0.
    EXPECT_FALSE(review->findChild<QLabel*>(QStringLiteral("share_sync_count_delete")));
    QTest::mouseClick(review->findChild<QPushButton*>(QStringLiteral("share_sync_apply")), Qt::LeftButton);
    ASSERT_TRUE(waitForSnack(QStringLiteral("Updated \"Garden\" \u2014 1 added, 1 changed.")));
    // A's three nodes plus the one B added make 4.
    EXPECT_EQ(rows(QStringLiteral("SELECT node_text FROM nodes WHERE map_id = 'g' ORDER BY node_text")).size(), 4);
    EXPECT_EQ(rows(QStringLiteral("SELECT id FROM nodes WHERE node_text = 'edited at B'")).size(), 1);
    ASSERT_TRUE(snackAction());
    QTest::mouseClick(snackAction(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return withoutLocalTimes(test::everyTableOf(database_)) == before; }, 10000));

    // The same file as a separate copy: a second map with the same content.
    picker_->paths = {save_->path};
    // The undo has taken the merge back, so the file again differs from map `g` and the review
    // opens a second time, now answered with the copy button.
    QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
    answerPrompt(passwordAtB, QString());
    review = waitForDialog(QStringLiteral("share_sync_preview"));
    ASSERT_TRUE(review);
    QTest::mouseClick(review->findChild<QPushButton*>(QStringLiteral("share_sync_copy")), Qt::LeftButton);
    // A copy takes in every node of the file, `groot`, `ga`, `gb` and `nb`, so it reports 4 added
    // where the merge reported 1.
    ASSERT_TRUE(waitForSnack(QStringLiteral("Added 4 nodes to \"Garden\".")));
    const QList<SqlRow> maps = rows(QStringLiteral("SELECT id, title FROM maps ORDER BY id"));
    ASSERT_EQ(maps.size(), 2);
    // The copy's id isn't known beforehand, so it can sort before or after "g". Whichever row
    // isn't "g" is the copy.
    const QString copyId = std::get<QString>(maps[0].value("id")) == QLatin1String("g") ? std::get<QString>(maps[1].value("id"))
                                                                                       : std::get<QString>(maps[0].value("id"));
    EXPECT_EQ(maps[0].value("title"), maps[1].value("title"));
    const auto textsOf = [&](const QString& mapId) {
        return rows(QStringLiteral("SELECT node_text FROM nodes WHERE map_id = ? ORDER BY node_text"), {mapId});
    };
    // Node ids can differ between the databases, so the sorted texts are compared instead.
    EXPECT_EQ(textsOf(copyId), sender_.rows("SELECT node_text FROM nodes WHERE map_id = ? ORDER BY node_text", {mapAtB}))
        << "the copy holds the file's content";
    // Still 3, not 4: the undo removed B's node from `g`, and the copy must not bring it back
    // there.
    EXPECT_EQ(textsOf(QStringLiteral("g")).size(), 3) << "the map itself is left alone";
}

}  // namespace
}  // namespace tarnwell
