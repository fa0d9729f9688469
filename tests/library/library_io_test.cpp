// The library's import and export entries end to end: the real screen and dialogs over an
// encrypted database, with the file chooser, save dialog and folder chooser scripted.

#include "app/core/errors.h"
#include "app/io/export_file_dialog.h"
#include "app/io/freeplane_writer.h"
#include "app/io/import_flow.h"
#include "app/io/import_progress_dialog.h"
#include "app/io/import_services.h"
#include "app/library/map_list_providers.h"
#include "tests/library/library_screen_fixture.h"
#include "app/ui/snack_bar_widget.h"
#include "tests/support/log_capture.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>

namespace tarnwell {
namespace {

// Answers the chooser with paths given in advance.
class ScriptedPicker : public MapFilePicker {
public:
    // The list is read when the chooser is asked, so a test has to set it before the click that
    // starts the import. No window opens and the parent is ignored.
    QCoro::Task<QStringList> choosePaths(QWidget*) const override { co_return paths; }
    QStringList paths;
};

// Records the suggested names and answers with a path, or none to cancel.
class ScriptedSave : public SaveDialogTarget {
public:
    // The overridden method is const, so the record it keeps has to be mutable. Name and extension
    // arrive apart and are joined here: "Plan" and "mm" are recorded as "Plan.mm". The name is
    // recorded even when the answer is a cancel.
    QCoro::Task<std::optional<QString>> choosePath(QWidget*, QString extension, QString name) const override {
        suggested << name + u'.' + extension;
        co_return answer;
    }
    mutable QStringList suggested;
    std::optional<QString> answer;
};

// Answers each folder question with the next folder (none cancels); one name may fail to write, as
// a read-only file does for a user who may not replace it.
class ScriptedFolder : public PlatformFolderExportTarget {
public:
    QCoro::Task<std::optional<QString>> pickFolder(QWidget*) const override {
        ++asked;
        // A question beyond the scripted ones counts as a cancel, so an unplanned request ends the
        // export instead of waiting for a user. It still raises asked, which is how a test notices
        // it.
        if (answers.isEmpty()) co_return std::nullopt;
        co_return answers.takeFirst();
    }
    void writeFile(const QString& folder, const QString& name, const QByteArray& bytes) const override {
        // Thrown before the base class is called, so a failing name leaves no file behind, while
        // the other names are really written to disk and can be listed afterwards.
        if (failing.contains(name)) throw FileSystemException(QStringLiteral("Permission denied"), folder + u'/' + name);
        PlatformFolderExportTarget::writeFile(folder, name, bytes);
    }
    mutable QList<std::optional<QString>> answers;
    mutable int asked = 0;
    QStringList failing;
};

// Builds a map with one root node per sheet. The ids follow from the map id: sheet 1 of "p" is
// "p-s1" and its root is "p-s1-root", and the tests use these in SQL and in widget names. The
// sheet title is also the text of the root, so the content of an exported file tells which sheet
// it came from. An empty title list gives a map without sheets or nodes.
MapDocument planDocument(const QString& id, const QString& title, const QStringList& sheetTitles, qint64 modifiedMs) {
    MapDocument document;
    document.id = id;
    document.title = title;
    document.sourceFormat = SourceFormat::native;
    document.createdAt = Timestamp::fromMillisecondsSinceEpoch(modifiedMs);
    document.modifiedAt = document.createdAt;
    for (qsizetype i = 0; i < sheetTitles.size(); ++i) {
        const QString sheetId = id + QStringLiteral("-s%1").arg(i);
        MapNode root;
        root.id = sheetId + QStringLiteral("-root");
        root.mapId = id;
        root.sheetId = sheetId;
        root.text = sheetTitles[i];
        root.positionX = 0;
        root.positionY = 0;
        root.createdAt = document.createdAt;
        root.modifiedAt = document.createdAt;
        document.nodes << root;
        document.sheets << MapSheet{sheetId, id, sheetTitles[i], root.id, i};
    }
    return document;
}

// A Freeplane file of another program: no app data, so it arrives as a new map.
const QByteArray kForeignMap =
    R"(<map version="1.0.1"><node TEXT="Trip"><node TEXT="Tickets"/><node TEXT="Hotel"/></node></map>)";

class LibraryIoTest : public LibraryScreenTest {
protected:
    // Puts the scripted choosers into the services before a test shows the screen. The fixture and
    // the services share the same objects, so a test can change an answer later, between two
    // clicks, and the next question sees it.
    LibraryIoTest() {
        auto import = scope_->read(importServicesProvider);
        import->picker = picker_;
        auto exports = scope_->read(exportFileServicesProvider);
        exports->saveTarget = save_;
        exports->folderTarget = folder_;
    }

    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = files_.filePath(name);
        QFile file(path);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // stand in a function that returns a path. The file is closed, and its bytes flushed, when
        // the QFile goes out of scope.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // The exported `.mm` files of a map here, as the export writes them.
    QStringList exportedFiles(const QString& mapId) {
        // Reads the map as it is stored at this moment. Tests call this first and change the
        // database afterwards, which is how file and stored map come to differ. The file is named
        // after the sheet title alone, so two sheets of the same title would overwrite each other
        // in files_.
        const MapDocument document = runTask(database_->loadMapDocument(mapId));
        QStringList paths;
        for (const MapSheet& sheet : document.sheets)
            paths << writeFile(sheet.title + QStringLiteral(".mm"), writeFreeplaneSheet(document, sheet.id));
        return paths;
    }
    void clickImport(const QStringList& paths) {
        picker_->paths = paths;
        QTest::mouseClick(find<QPushButton>(QStringLiteral("btn_import")), Qt::LeftButton);
    }
    bool waitForSnack(const QString& text) {
        // Returns as soon as the text matches, or false after three seconds. A notice with the
        // same text that is still showing would match at once, so two waits in a row need
        // different texts to prove anything.
        return QTest::qWaitFor([&] { return snackText() == text; }, 3000);
    }
    void click(QWidget* root, const QString& key) {
        // A click on a disabled button would do nothing and the test would fail much later, so its
        // presence and state are asserted first. A failed ASSERT leaves only this helper; the
        // calling test goes on.
        auto* button = root->findChild<QAbstractButton*>(key);
        ASSERT_TRUE(button) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QString titleHere(const QString& mapId) {
        // The local variable hides the fixture's method of the same name, hence this->. A map that
        // is not stored gives an empty string, just like a map whose title is empty.
        const auto rows = this->rows(QStringLiteral("SELECT title FROM maps WHERE id = ?"), {mapId});
        return rows.isEmpty() ? QString() : std::get<QString>(rows.first().value(QStringLiteral("title")));
    }
    qsizetype count(const QString& table) {
        // A table name cannot be bound as a parameter, so it is joined into the statement; the
        // callers pass fixed names. The table needs an id column.
        return rows(QStringLiteral("SELECT id FROM ") + table).size();
    }
    // Goes from the menu entry through the selection bar to the confirmed warning, and checks on
    // the way that the warning cannot be confirmed before its box is ticked. The folder question
    // can follow at once, so folder_ must have its answers before this is called. A failed step
    // ends the helper, not the test.
    void selectAllAndExport() {
        action(QStringLiteral("btn_export_maps"))->trigger();
        click(screen_.get(), QStringLiteral("selection_all"));
        click(screen_.get(), QStringLiteral("selection_export"));
        auto* warning = waitForDialog(QStringLiteral("backup_export_dialog"));
        ASSERT_TRUE(warning);
        EXPECT_FALSE(warning->findChild<QPushButton*>(QStringLiteral("backup_export_confirm"))->isEnabled());
        warning->findChild<QCheckBox*>(QStringLiteral("backup_export_understood"))->setChecked(true);
        click(warning, QStringLiteral("backup_export_confirm"));
    }

    QTemporaryDir files_;
    // Kept apart from files_, so that a listing of this folder shows exported files only and no
    // import sources.
    QTemporaryDir target_;
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    std::shared_ptr<ScriptedSave> save_ = std::make_shared<ScriptedSave>();
    std::shared_ptr<ScriptedFolder> folder_ = std::make_shared<ScriptedFolder>();
};

TEST_F(LibraryIoTest, AForeignMapIsImportedFromTheImportButton) {
    show();
    auto* import = find<QPushButton>(QStringLiteral("btn_import"));
    EXPECT_EQ(import->toolTip(), QStringLiteral("Import a map (.mm, .xmind or shared .twshare)"));
    clickImport({writeFile(QStringLiteral("trip.mm"), kForeignMap)});
    ASSERT_TRUE(waitForSnack(QStringLiteral("Imported \"Trip\"")));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Trip"});
    // Trip, Tickets and Hotel: the root counts as a node too. The file carries no title for the
    // map, so the list shows the text of the root.
    EXPECT_EQ(count(QStringLiteral("nodes")), 3);
}

TEST_F(LibraryIoTest, ReimportingUnchangedExportsIsUpToDateWithoutADialog) {
    // The id doubles as the sheet title, so the exported files are p1.mm, p2.mm and p3.mm and do
    // not overwrite each other.
    for (const QString& id : {QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")})
        runTask(database_->saveMapDocument(planDocument(id, QStringLiteral("Plan ") + id, {id}, 1'700'000'000'000)));
    show();
    const QStringList first = exportedFiles(QStringLiteral("p1"));
    clickImport(first);
    ASSERT_TRUE(waitForSnack(QStringLiteral("\u201CPlan p1\u201D is already up to date.")));

    // One unchanged map is named in the notice, several are only counted. The files of p1 are used
    // again, since an import that finds nothing new leaves the stored map equal to its file.
    clickImport(first + exportedFiles(QStringLiteral("p2")) + exportedFiles(QStringLiteral("p3")));
    ASSERT_TRUE(waitForSnack(QStringLiteral("3 maps already up to date.")));
    EXPECT_FALSE(screen_->findChild<QDialog*>(QStringLiteral("update_maps_dialog")));
}

TEST_F(LibraryIoTest, AMapEditedHereOpensOnKeepMineAndUseFileReplacesItWithItsChats) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("p"), QStringLiteral("Plan"), {QStringLiteral("Plan")},
                                                    1'700'000'000'000)));
    show();
    const QStringList files = exportedFiles(QStringLiteral("p"));
    // The map was saved at 1'700'000'000'000 ms, which is 1'700'000'000 s. The new value, read as
    // seconds, is 500 s later, so the stored map is newer than the file exported above and the
    // dialog starts on keeping it.
    runTask(database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Plan edited', modified_at = ? WHERE id = 'p'"),
                                    {qint64(1'700'000'500)}));
    // The message hangs on the root that planDocument names "p-s0-root". It gives the replacement
    // something to lose, which the loss notice and the final count of zero then check.
    runTask(database_->runStatement(
        QStringLiteral("INSERT INTO node_chat_messages (id, map_id, node_id, role, content, created_at) "
                       "VALUES ('chat', 'p', 'p-s0-root', 'user', 'hi', 0)")));

    clickImport(files);
    auto* dialog = waitForDialog(QStringLiteral("update_maps_dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("update_maps_keep_p"))->isChecked());
    // isVisibleTo asks whether the widget would show along with the dialog, so the answer does not
    // depend on the window being on the screen. Nothing is lost while the stored map is kept.
    EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("update_maps_loss"))->isVisibleTo(dialog));
    click(dialog, QStringLiteral("update_maps_apply"));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Kept 1 map.")));
    EXPECT_EQ(titleHere(QStringLiteral("p")), QStringLiteral("Plan edited"));

    // Keeping the map changed nothing here, so the same file raises the same question again and
    // the other choice can be tried.
    clickImport(files);
    dialog = waitForDialog(QStringLiteral("update_maps_dialog"));
    ASSERT_TRUE(dialog);
    click(dialog, QStringLiteral("update_maps_use_p"));
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("update_maps_loss"))->isVisibleTo(dialog));
    click(dialog, QStringLiteral("update_maps_apply"));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Updated 1 map.")));
    EXPECT_EQ(titleHere(QStringLiteral("p")), QStringLiteral("Plan"));
    EXPECT_EQ(count(QStringLiteral("node_chat_messages")), 0);
}

TEST_F(LibraryIoTest, CancellingOrClosingTheChoiceWritesNothingAndShowsNoNotice) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("p"), QStringLiteral("Plan"), {QStringLiteral("Plan")},
                                                    1'700'000'000'000)));
    show();
    const QStringList files = exportedFiles(QStringLiteral("p"));
    // The title differs from the one in the file, so a later look at it shows whether the import
    // wrote anything.
    runTask(database_->runStatement(QStringLiteral("UPDATE maps SET title = 'Mine', modified_at = 1 WHERE id = 'p'")));
    // The file is newer now: it starts on "Use file".
    clickImport(files);
    auto* dialog = waitForDialog(QStringLiteral("update_maps_dialog"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("update_maps_use_p"))->isChecked());
    QTest::keyClick(dialog, Qt::Key_Escape);
    // There is no event to wait for when nothing should happen, so a short wait gives a wrong
    // notice or write the time to appear.
    QTest::qWait(50);
    EXPECT_EQ(snackText(), QString());
    EXPECT_EQ(titleHere(QStringLiteral("p")), QStringLiteral("Mine"));

    // The window goes while the dialog is open: the flow ends quietly, nothing is written.
    clickImport(files);
    ASSERT_TRUE(waitForDialog(QStringLiteral("update_maps_dialog")));
    // Destroys the screen while the import still waits for the answer. The database belongs to the
    // fixture and outlives the screen, so the title can still be read.
    screen_.reset();
    QTest::qWait(50);
    EXPECT_EQ(titleHere(QStringLiteral("p")), QStringLiteral("Mine"));
}

TEST_F(LibraryIoTest, OneMapExportsItsChosenSheetThroughTheSaveDialog) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("p"), QStringLiteral("Plan"),
                                                    {QStringLiteral("Early"), QStringLiteral("Final")}, 1000)));
    show();
    chooseOption(QStringLiteral("p"), QStringLiteral("map_export_"));
    auto* dialog = waitForDialog(QStringLiteral("export_map_dialog"));
    ASSERT_TRUE(dialog);
    auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("export_confirm"));
    // The sheets turn up some time after the dialog does. Waiting for the second one makes sure
    // that both buttons exist before they are looked up below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->findChild<QWidget*>(QStringLiteral("export_sheet_p-s1")); }, 2000));
    EXPECT_FALSE(confirm->isEnabled()) << "not before the acknowledgement";
    auto* early = dialog->findChild<QAbstractButton*>(QStringLiteral("export_sheet_p-s0"));
    auto* final = dialog->findChild<QAbstractButton*>(QStringLiteral("export_sheet_p-s1"));
    EXPECT_TRUE(early->isChecked());
    // The two sheets exclude each other: choosing the second must release the first, which was
    // chosen when the dialog opened.
    final->click();
    EXPECT_TRUE(final->isChecked());
    EXPECT_FALSE(early->isChecked());
    dialog->findChild<QCheckBox*>(QStringLiteral("export_understood"))->setChecked(true);

    // A cancelled save keeps the dialog open, still acknowledged.
    click(dialog, QStringLiteral("export_confirm"));
    // save_ has no answer yet, so the save counts as cancelled. Once the button is enabled again
    // the dialog can take a second try, without the box being ticked anew.
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm->isEnabled(); }, 2000));
    EXPECT_TRUE(dialog->isVisible());
    // With two sheets the suggestion holds the map title and the sheet title; maps with a single
    // sheet are suggested by the map title alone, as in "Plan.mm" further down.
    EXPECT_EQ(save_->suggested, QStringList{"Plan - Final.mm"});

    const QString path = target_.filePath(QStringLiteral("Plan - Final.mm"));
    save_->answer = path;
    click(dialog, QStringLiteral("export_confirm"));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Exported \u201CPlan\u201D to ") + path));
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    // The root of a sheet carries the sheet's title, so these two checks show that the chosen
    // sheet was written and the other one left out.
    EXPECT_TRUE(text.contains("TEXT=\"Final\""));
    EXPECT_FALSE(text.contains("TEXT=\"Early\""));
}

TEST_F(LibraryIoTest, AFailedWriteIsToldInTheDialog) {
    // The slash and the colon do not suit a file name. Each becomes a hyphen in the suggestion, so
    // "a/b: c" is expected as "a-b- c.mm" below.
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("p"), QStringLiteral("a/b: c"), {QStringLiteral("x")}, 1000)));
    show();
    chooseOption(QStringLiteral("p"), QStringLiteral("map_export_"));
    auto* dialog = waitForDialog(QStringLiteral("export_map_dialog"));
    ASSERT_TRUE(dialog);
    auto* understood = dialog->findChild<QCheckBox*>(QStringLiteral("export_understood"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return understood->isEnabled(); }, 2000));
    // With one sheet there is nothing to choose, so the sheet list stays hidden.
    EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("export_sheets"))->isVisibleTo(dialog));
    understood->setChecked(true);
    // This folder was never created, so the write fails in earnest and not through a scripted
    // error.
    save_->answer = target_.filePath(QStringLiteral("missing/folder/x.mm"));
    // Has to exist before the click, or the line logged by the failing write would be missed.
    test::LogCapture logs;
    click(dialog, QStringLiteral("export_confirm"));
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("export_error"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisibleTo(dialog); }, 2000));
    EXPECT_EQ(error->text(), QStringLiteral("Could not write the file. Nothing was exported."));
    EXPECT_EQ(save_->suggested, QStringList{"a-b- c.mm"});
    EXPECT_EQ(logs.linesWith(QStringLiteral("[export] writing the Freeplane file failed")).size(), 1);
    // The failure does not close the dialog, and the user can try again with another path.
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("export_confirm"))->isEnabled());
}

TEST_F(LibraryIoTest, ClosingTheWindowDuringTheSaveDialogWritesNothing) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("p"), QStringLiteral("Plan"), {QStringLiteral("x")}, 1000)));
    // The real save dialog, which the window takes with it.
    scope_->read(exportFileServicesProvider)->saveTarget = std::make_shared<SaveDialogTarget>();
    show();
    chooseOption(QStringLiteral("p"), QStringLiteral("map_export_"));
    auto* dialog = waitForDialog(QStringLiteral("export_map_dialog"));
    ASSERT_TRUE(dialog);
    auto* understood = dialog->findChild<QCheckBox*>(QStringLiteral("export_understood"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return understood->isEnabled(); }, 2000));
    understood->setChecked(true);
    click(dialog, QStringLiteral("export_confirm"));
    // A QPointer turns null when its object is destroyed, which the end of the test relies on; a
    // plain pointer would be left dangling.
    QPointer<QFileDialog> chooser;
    // The assignment inside the condition is intended: each poll looks the chooser up again and
    // keeps it for the checks that follow.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (chooser = dialog->findChild<QFileDialog*>()) && chooser->isVisible(); }, 2000));
    EXPECT_EQ(chooser->defaultSuffix(), QStringLiteral("mm"));
    EXPECT_EQ(chooser->nameFilters(), QStringList{"mm (*.mm)"});
    EXPECT_EQ(chooser->selectedFiles().value(0).section(u'/', -1), QStringLiteral("Plan.mm"));
    // Taken before the screen goes, because dialog itself must not be touched after the reset.
    const QPointer<QDialog> exportDialog = dialog;
    screen_.reset();
    QTest::qWait(50);
    EXPECT_TRUE(chooser.isNull());
    EXPECT_TRUE(exportDialog.isNull());
}

TEST_F(LibraryIoTest, ExportingSelectedMapsAsksBeforeReplacingAndLeavesTheSelection) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("a"), QStringLiteral("Alpha"), {QStringLiteral("x")}, 3000)));
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("b"), QStringLiteral("Beta"), {QStringLiteral("x")}, 2000)));
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("c"), QStringLiteral("Gamma"), {QStringLiteral("x")}, 1000)));
    show();
    QTemporaryDir other;
    QFile existing(target_.filePath(QStringLiteral("Beta.mm")));
    // Only Beta.mm exists beforehand, so the export has exactly one name to ask about.
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();
    // The first export uses up two answers: target_ holds a Beta.mm, and after "other" the empty
    // folder is taken. The third answer is left for the second export, which returns to target_.
    folder_->answers = {target_.path(), other.path(), target_.path()};

    selectAllAndExport();
    auto* replace = waitForDialog(QStringLiteral("backup_replace_dialog"));
    ASSERT_TRUE(replace);
    EXPECT_EQ(replace->findChild<QLabel*>(QStringLiteral("backup_replace_title"))->text(), QStringLiteral("Replace 1 file?"));
    EXPECT_EQ(replace->findChild<QLabel*>(QStringLiteral("backup_replace_name_0"))->text(), QStringLiteral("Beta.mm"));
    EXPECT_FALSE(replace->findChild<QLabel*>(QStringLiteral("backup_replace_name_1")));
    click(replace, QStringLiteral("backup_replace_other"));
    // The other folder is empty; the question comes back only when the first is chosen again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return folder_->asked == 2; }, 2000));
    // The count is already 2 here; the extra wait lets a wrong third question show itself before
    // the count is checked again.
    QTest::qWait(20);
    EXPECT_EQ(folder_->asked, 2) << "a folder without those names is taken at once";
    ASSERT_TRUE(waitForSnack(QStringLiteral("Exported 3 maps to ") + other.path()));
    EXPECT_FALSE(screen_->selection().active());
    EXPECT_EQ(QDir(other.path()).entryList(QDir::Files), (QStringList{"Alpha.mm", "Beta.mm", "Gamma.mm"}));

    // Again into the first folder, this time replacing.
    selectAllAndExport();
    replace = waitForDialog(QStringLiteral("backup_replace_dialog"));
    ASSERT_TRUE(replace);
    // Still one file: had the first export written into target_ before the other folder was
    // chosen, Alpha.mm and Gamma.mm would be there too and the title would count three.
    EXPECT_EQ(replace->findChild<QLabel*>(QStringLiteral("backup_replace_title"))->text(), QStringLiteral("Replace 1 file?"));
    click(replace, QStringLiteral("backup_replace_confirm"));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Exported 3 maps to ") + target_.path()));
    QFile replaced(target_.filePath(QStringLiteral("Beta.mm")));
    ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
    // The old content was "old", so finding the root text proves that the file was replaced.
    EXPECT_TRUE(replaced.readAll().contains("TEXT=\"x\""));
}

TEST_F(LibraryIoTest, FilesThatCannotBeWrittenAreNamedAndNothingWrittenKeepsTheSelection) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("a"), QStringLiteral("Alpha"), {QStringLiteral("x")}, 2000)));
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("b"), QStringLiteral("Beta"), {QStringLiteral("x")}, 1000)));
    show();
    folder_->failing = {QStringLiteral("Beta.mm")};
    folder_->answers = {target_.path()};
    selectAllAndExport();
    ASSERT_TRUE(waitForSnack(QStringLiteral("Exported 2 maps to ") + target_.path() +
                             QStringLiteral(". Could not write Beta.mm.")));
    EXPECT_FALSE(screen_->selection().active());
    EXPECT_EQ(QDir(target_.path()).entryList(QDir::Files), QStringList{"Alpha.mm"});

    // A fresh folder, because Alpha.mm already lies in target_ and would bring up the question
    // about replacing.
    QTemporaryDir empty;
    folder_->failing = {QStringLiteral("Alpha.mm"), QStringLiteral("Beta.mm")};
    folder_->answers = {empty.path()};
    selectAllAndExport();
    ASSERT_TRUE(waitForSnack(QStringLiteral("Could not write Alpha.mm, Beta.mm.")));
    // Nothing was written, so both maps stay selected and the export can be tried again without
    // choosing them anew.
    EXPECT_TRUE(screen_->selection().active());
    EXPECT_EQ(screen_->selection().selected->size(), 2);

    // A cancelled folder choice writes nothing, tells nothing and keeps the selection too.
    showAppSnackBar(screen_.get(), QStringLiteral("before"));
    // A list with one empty answer, which is a cancel. The selection is still active from the
    // failed export, so the button is clicked directly instead of going through
    // selectAllAndExport.
    folder_->answers = {std::nullopt};
    click(screen_.get(), QStringLiteral("selection_export"));
    auto* warning = waitForDialog(QStringLiteral("backup_export_dialog"));
    ASSERT_TRUE(warning);
    warning->findChild<QCheckBox*>(QStringLiteral("backup_export_understood"))->setChecked(true);
    click(warning, QStringLiteral("backup_export_confirm"));
    QTest::qWait(50);
    EXPECT_EQ(snackText(), QStringLiteral("before"));
    EXPECT_TRUE(screen_->selection().active());
}

// Share files go through the share import one by one before the map import.
class LibraryShareImportTest : public LibraryIoTest {
protected:
    LibraryShareImportTest() {
        // The content of a file decides its outcome: "boom" throws, "newer" reports that a newer
        // version is needed, and other texts count as applied. "created" marks the map as new, and
        // "dirty" reports two characters left out. Nothing is written to the database, so such
        // files add no map to the list.
        scope_->read(importServicesProvider)->applyShareFile =
            [this](QPointer<QWidget>, QByteArray bytes) -> QCoro::Task<std::optional<ShareImportReport>> {
            // Recorded before the branches, so a file whose import then fails is listed too.
            shared_ << QString::fromUtf8(bytes);
            if (bytes == "boom") throw Error(QStringLiteral("the share import broke"));
            if (bytes == "newer")
                co_return ShareImportReport{QStringLiteral("Needs a newer version"), true, std::nullopt, 0};
            // The flag for a new map decides the label of the notice's button, "Remove" or "Undo".
            // The undo only counts its calls, so a test can tell that this very function was run.
            ShareImportReport::Applied applied{QStringLiteral("m"), bytes == "created", [this]() -> QCoro::Task<> {
                                                   ++undone_;
                                                   co_return;
                                               }};
            co_return ShareImportReport{QStringLiteral("Imported ") + QString::fromUtf8(bytes), false, applied,
                                        bytes == "dirty" ? 2 : 0};
        };
    }
    // Looked up anew on each call, as a later import brings another notice. Gives null when there
    // is no notice or the notice has no button.
    QPushButton* snackAction() {
        auto* notice = screen_->findChild<AppSnackBar*>(QStringLiteral("app_snack_bar"), Qt::FindDirectChildrenOnly);
        return notice ? notice->findChild<QPushButton*>(QStringLiteral("snack_bar_action")) : nullptr;
    }

    QStringList shared_;
    int undone_ = 0;
};

TEST_F(LibraryShareImportTest, AnUnexpectedShareErrorIsToldAndTheRemainingFilesStillImport) {
    show();
    test::LogCapture logs;
    // The failing file comes first, to show that it does not stop the rest, and the second has its
    // extension in capitals, to show that case does not matter.
    clickImport({writeFile(QStringLiteral("a.twshare"), "boom"), writeFile(QStringLiteral("B.TWSHARE"), "created"),
                 writeFile(QStringLiteral("trip.mm"), kForeignMap)});
    ASSERT_TRUE(waitForSnack(QStringLiteral("Imported \"Trip\"")));
    // Only the two share files reach the scripted import, in the order chosen; trip.mm takes the
    // map import.
    EXPECT_EQ(shared_, (QStringList{"boom", "created"}));
    EXPECT_EQ(logs.linesWith(QStringLiteral("[import] import failed")).size(), 1);
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Trip"});
}

TEST_F(LibraryShareImportTest, TheNoticesActionUndoesThroughTheImportsOwnUndo) {
    show();
    clickImport({writeFile(QStringLiteral("a.twshare"), "created")});
    ASSERT_TRUE(waitForSnack(QStringLiteral("Imported created")));
    QPushButton* remove = snackAction();
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), QStringLiteral("Remove"));
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return undone_ == 1; }, 2000));

    // "merged" is not "created", so no new map was made and the button offers an undo instead of a
    // removal.
    clickImport({writeFile(QStringLiteral("b.twshare"), "merged")});
    ASSERT_TRUE(waitForSnack(QStringLiteral("Imported merged")));
    ASSERT_TRUE(snackAction());
    EXPECT_EQ(snackAction()->text(), QStringLiteral("Undo"));

    clickImport({writeFile(QStringLiteral("c.twshare"), "newer")});
    ASSERT_TRUE(waitForSnack(QStringLiteral("Needs a newer version")));
    ASSERT_TRUE(snackAction());
    EXPECT_EQ(snackAction()->text(), QStringLiteral("Update"));
    // The manual check asks the local feed, which has nothing newer.
    QTest::mouseClick(snackAction(), Qt::LeftButton);
    EXPECT_TRUE(waitForSnack(QStringLiteral("You already have the latest version.")));
    // Still 1 from the first notice: the "Update" button must not run an undo.
    EXPECT_EQ(undone_, 1);
}

TEST_F(LibraryShareImportTest, CharactersLeftOutOfTheSharedTextsAreNamedWithTheFile) {
    show();
    // For "dirty" the script reports two characters left out, and the notice must give that number
    // and the name of the file they came from.
    clickImport({writeFile(QStringLiteral("d.twshare"), "dirty")});
    EXPECT_TRUE(waitForSnack(
        QStringLiteral("Imported dirty. 2 characters that map files may not hold were left out of d.twshare.")));
}

// Gives null when no notice shows, so the tests call it right after a successful waitForSnack and
// use the result without a check.
AppSnackBar* notice(QWidget* screen) {
    return screen->findChild<AppSnackBar*>(QStringLiteral("app_snack_bar"), Qt::FindDirectChildrenOnly);
}

TEST_F(LibraryIoTest, UnreadableFilesAreNamedInANoticeThatStaysAndTheReadableOnesImported) {
    show();
    test::LogCapture logs;
    const QString trip = writeFile(QStringLiteral("trip.mm"), kForeignMap);
    // gone.mm is never created, so reading it fails, while trip.mm after it must still be
    // imported.
    clickImport({files_.filePath(QStringLiteral("gone.mm")), trip});
    // The files are read on workers while the window shows which one is at hand.
    auto* progress = find<ImportProgressDialog>(QStringLiteral("import_progress_dialog"));
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->findChild<QLabel*>(QStringLiteral("import_progress_text"))->text(),
              QStringLiteral("Reading gone.mm (1 of 2)"));
    ASSERT_TRUE(waitForSnack(QStringLiteral("Added 1 map. Import failed for gone.mm (could not be read).")));
    // No timer runs, so the notice with the file name stays until it is dismissed.
    EXPECT_FALSE(notice(screen_.get())->timer().isActive());
    const QStringList unread = logs.linesWith(QStringLiteral("[import] the chosen file could not be read"));
    // ASSERT, because unread[0] is used next and would be out of range on an empty list.
    ASSERT_EQ(unread.size(), 1);
    EXPECT_TRUE(unread[0].contains(QStringLiteral("err=FileSystemException reason=unreadable file=gone.mm position=1 files=2")))
        << unread[0].toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find<ImportProgressDialog>(QStringLiteral("import_progress_dialog")); }));
    settle();
    EXPECT_EQ(titlesShown(), QStringList{"Trip"});

    // Sparse: the size check must refuse it before anything is read.
    QFile big(files_.filePath(QStringLiteral("big.mm")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // One byte over the limit is the smallest size that is refused. Growing the file by resize
    // writes no data, so the test stays quick.
    ASSERT_TRUE(big.resize(kMaxChosenFileBytes + 1));
    big.close();
    clickImport({big.fileName(), trip});
    ASSERT_TRUE(waitForSnack(QStringLiteral("Added 1 map. Import failed for big.mm (larger than 256 MiB).")));

    // A notice without a list goes by itself.
    clickImport({trip});
    ASSERT_TRUE(waitForSnack(QStringLiteral("Imported \"Trip\"")));
    EXPECT_TRUE(notice(screen_.get())->timer().isActive());
}

TEST_F(LibraryIoTest, CancellingTheProgressOrClosingTheWindowImportsNothing) {
    show();
    const QString trip = writeFile(QStringLiteral("trip.mm"), kForeignMap);
    const QString plan = writeFile(QStringLiteral("plan.mm"), kForeignMap);
    clickImport({trip, plan});
    // Held in a QPointer, so the test can wait until the window is destroyed and not merely
    // hidden.
    QPointer<ImportProgressDialog> progress = find<ImportProgressDialog>(QStringLiteral("import_progress_dialog"));
    ASSERT_TRUE(progress);
    click(progress, QStringLiteral("import_progress_cancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress.isNull(); }));
    // Leaves time for a file still being read to finish, in case its result were imported in spite
    // of the cancel.
    QTest::qWait(50);
    EXPECT_EQ(snackText(), QString());
    EXPECT_EQ(count(QStringLiteral("maps")), 0);

    clickImport({trip, plan});
    progress = find<ImportProgressDialog>(QStringLiteral("import_progress_dialog"));
    ASSERT_TRUE(progress);
    screen_.reset();
    // Checked with no wait in between: the progress window must go together with the screen, not
    // at some later turn of the event loop.
    EXPECT_TRUE(progress.isNull());
    // Reads already under way may end only now, after the screen is gone; they must not lead to a
    // stored map.
    QTest::qWait(100);
    EXPECT_EQ(count(QStringLiteral("maps")), 0);
}

TEST_F(LibraryIoTest, AMapWithoutASheetIsNamedAndNotCountedAsExported) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("a"), QStringLiteral("Alpha"), {QStringLiteral("x")}, 2000)));
    // An empty title list gives a map without a sheet, so there is nothing to write for it.
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("e"), QStringLiteral("Empty"), {}, 1000)));
    show();
    folder_->answers = {target_.path()};
    selectAllAndExport();
    ASSERT_TRUE(waitForSnack(QStringLiteral("Exported 1 map to ") + target_.path() +
                             QStringLiteral(". No sheet to export in \u201CEmpty\u201D.")));
    // The notice names a map that was left out, so like the one for unreadable files it has no
    // running timer.
    EXPECT_FALSE(notice(screen_.get())->timer().isActive());
    EXPECT_EQ(QDir(target_.path()).entryList(QDir::Files), QStringList{"Alpha.mm"});
}

TEST_F(LibraryIoTest, OnlyMapsWithoutASheetAskForNoFolderAndWriteNothing) {
    runTask(database_->saveMapDocument(planDocument(QStringLiteral("e"), QStringLiteral("Empty"), {}, 1000)));
    show();
    selectAllAndExport();
    ASSERT_TRUE(waitForSnack(QStringLiteral("Nothing was exported. No sheet to export in \u201CEmpty\u201D.")));
    // With nothing to write, the export must end before it asks for a folder. No answer is
    // scripted, and asked would show a question even if it were cancelled.
    EXPECT_EQ(folder_->asked, 0);
    EXPECT_TRUE(screen_->selection().active());
}

}  // namespace
}  // namespace tarnwell
