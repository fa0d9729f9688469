// The import and export dialogs on their own, driven offscreen by their keys.

#include "app/core/errors.h"
#include "app/io/export_file_dialog.h"
#include "tests/support/dialog_keys.h"
#include "app/io/export_maps_dialog.h"
#include "app/io/import_choice_dialog.h"
#include "app/io/import_many_maps_dialog.h"
#include "app/io/import_progress_dialog.h"
#include "app/io/import_services.h"
#include "app/share/share_container.h"
#include "app/ui/awaited_dialog.h"
#include "tests/support/run_task.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <QApplication>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Looks a descendant up by object name and type, and gives null when nothing matches. Most callers
// use the result at once and so rely on the widget being there; a few compare it with null to
// prove that a widget was never built.
template <class T>
T* child(QWidget* root, const QString& key) {
    return root->findChild<T*>(key);
}

QString labelText(QWidget* root, const QString& key) {
    auto* label = child<QLabel>(root, key);
    return label ? label->text() : QStringLiteral("<none>");
}

// Shows the window and waits until a dialog with the key is shown over it.
QDialog* waitForDialog(QWidget& window, const QString& key) {
    // The lambda stores what it finds on every poll, so the last match is still here when the wait
    // ends. The wait's own result is ignored because visibility is asked once more below.
    QDialog* dialog = nullptr;
    (void)QTest::qWaitFor([&] { return (dialog = window.findChild<QDialog*>(key)) && dialog->isVisible(); }, 2000);
    // After two seconds without a visible dialog the caller gets null, and its ASSERT_TRUE then
    // ends the test before a click is sent to a null widget.
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

// Builds the input for one row. The title follows from the id, so "f" gives "Map f"; file becomes
// the modification time of the map in the file, and here the time of the copy already present.
// Without a copy here is empty and stays empty in the arrival.
ImportArrival arrival(const QString& id, MapArrival kind, std::optional<QDateTime> here, QDateTime file) {
    MapDocument map;
    map.id = id;
    map.title = QStringLiteral("Map ") + id;
    map.modifiedAt = Timestamp::fromMillisecondsSinceEpoch(file.toMSecsSinceEpoch());
    std::optional<Timestamp> hereAt;
    if (here) hereAt = Timestamp::fromMillisecondsSinceEpoch(here->toMSecsSinceEpoch());
    // The candidate's flag is false just for the incomplete kind, so candidate and kind cannot
    // contradict each other in a test's data.
    return ImportArrival{ImportCandidate{map, kind != MapArrival::incomplete}, kind, hereAt};
}

// Row texts spell out dates in US English, such as "Mar 4, 2026", so the default locale is pinned
// for each test and set to the system's afterwards. The default is global to the process and would
// otherwise leak into later tests.
class ImportChoiceTest : public ::testing::Test {
protected:
    ImportChoiceTest() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~ImportChoiceTest() override { QLocale::setDefault(QLocale::system()); }

    // Both times are local times. They pass through milliseconds since the epoch and come back as
    // local time in the dialog, so the expected texts do not depend on the machine's time zone.
    const QDateTime early_{QDate(2026, 3, 4), QTime(9, 5)};
    const QDateTime late_{QDate(2026, 12, 17), QTime(18, 30)};
};

// One dialog holds five kinds of arrival at once, so the starting choice, the row texts and the
// warning are checked against a mixed list. The one-letter ids also end the object names, as in
// update_maps_row_f.
TEST_F(ImportChoiceTest, RowsShowTimesStatusesAndSelectorsByArrival) {
    ImportChoiceDialog dialog({arrival("f", MapArrival::fileNewer, early_, late_),
                               arrival("h", MapArrival::hereNewer, late_, early_),
                               arrival("a", MapArrival::add, std::nullopt, early_),
                               arrival("u", MapArrival::upToDate, early_, early_),
                               arrival("i", MapArrival::incomplete, early_, late_)});
    dialog.show();
    // Only the row with the newer file starts on the file's side: f is from March here and from
    // December in the file. h has the dates the other way round and starts on keep. The warning
    // shows from the start because f would replace a map.
    EXPECT_EQ(dialog.chosen(), QSet<QString>{"f"});
    EXPECT_TRUE(child<QPushButton>(&dialog, "update_maps_use_f")->isChecked());
    EXPECT_TRUE(child<QPushButton>(&dialog, "update_maps_keep_h")->isChecked());
    EXPECT_TRUE(child<QWidget>(&dialog, "update_maps_loss")->isVisible());

    struct Row {
        const char* id;
        const char* times;
        const char* status;
        bool selector;
    };
    const Row rows[] = {
        {"f", "Here: Mar 4, 2026, 09:05&nbsp;&nbsp;\u00B7&nbsp;&nbsp;File: Dec 17, 2026, 18:30 <b>(newer)</b>", nullptr, true},
        {"h", "Here: Dec 17, 2026, 18:30 <b>(newer)</b>&nbsp;&nbsp;\u00B7&nbsp;&nbsp;File: Mar 4, 2026, 09:05", nullptr, true},
        {"a", nullptr, "New \u2014 will be added", false},
        {"u", "Here: Mar 4, 2026, 09:05&nbsp;&nbsp;\u00B7&nbsp;&nbsp;File: Mar 4, 2026, 09:05", "Up to date", false},
        {"i", "Here: Mar 4, 2026, 09:05&nbsp;&nbsp;\u00B7&nbsp;&nbsp;File: Dec 17, 2026, 18:30",
         "Not all sheets of this map were chosen \u2014 the map here is kept", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        auto* widget = child<QWidget>(&dialog, QStringLiteral("update_maps_row_") + QLatin1String(row.id));
        // The lookups below start at this row and would go through a null pointer without it, so a
        // missing row has to end the test.
        ASSERT_TRUE(widget);
        // The times and status labels carry the same object name in different rows, so the search
        // begins at the row; from the dialog it could find a label of another row.
        EXPECT_EQ(labelText(widget, "update_maps_row_times"), row.times ? QString(row.times) : QStringLiteral("<none>"));
        EXPECT_EQ(labelText(widget, "update_maps_row_status"), row.status ? QString(row.status) : QStringLiteral("<none>"));
        // A row that offers no choice has no "use file" button, not even a disabled one.
        EXPECT_EQ(child<QPushButton>(widget, QStringLiteral("update_maps_use_") + QLatin1String(row.id)) != nullptr,
                  row.selector);
    }

    // The only "Use file" switched off hides the warning; switching one on shows it again.
    QTest::mouseClick(child<QPushButton>(&dialog, "update_maps_keep_f"), Qt::LeftButton);
    EXPECT_TRUE(dialog.chosen().isEmpty());
    EXPECT_FALSE(child<QWidget>(&dialog, "update_maps_loss")->isVisible());
    QTest::mouseClick(child<QPushButton>(&dialog, "update_maps_use_h"), Qt::LeftButton);
    // The user may go against the dates: h is newer here, yet choosing its file is accepted. f
    // stays out because its earlier click on keep still holds.
    EXPECT_EQ(dialog.chosen(), QSet<QString>{"h"});
    EXPECT_TRUE(child<QWidget>(&dialog, "update_maps_loss")->isVisible());
}

// With room in the window the dialog opens at its natural size: the warning was cut behind scroll bars.
TEST_F(ImportChoiceTest, OpensWholeWhenTheWindowHasRoom) {
    QWidget window;
    window.resize(1280, 800);
    window.show();
    // The window is the parent and would delete the dialog with itself. The explicit delete at the
    // end comes first, which also takes the dialog off the window's children, so nothing is
    // deleted twice.
    auto* dialog = new ImportChoiceDialog({arrival("f", MapArrival::fileNewer, early_, late_)}, &window);
    dialog->show();
    // The offscreen screen is smaller than a desktop's, and a shown dialog stays inside two thirds of it.
    dialog->resize(dialog->sizeHint());
    auto* scroll = dialog->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    // Resizing posts layout work, so scroll bars and positions are final only after the pending
    // events have run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    auto* loss = child<QWidget>(dialog, "update_maps_loss");
    // The warning's rectangle is moved into the viewport's coordinates and must lie wholly inside.
    // This checks the warning itself, where the scroll bars tell only about the area as a whole.
    EXPECT_TRUE(scroll->viewport()->rect().contains(
        QRect(loss->mapTo(scroll->viewport(), QPoint(0, 0)), loss->size())));
    delete dialog;
}

// Each way of closing gets a window of its own, so waitForDialog cannot pick up a dialog left from
// the case before. The arrivals are the same throughout, with f starting on the file and h on
// keep.
TEST_F(ImportChoiceTest, ApplyAnswersTheChoiceAndCancelOrAVanishedWindowAnswersNone) {
    const QList<ImportArrival> arrivals{arrival("f", MapArrival::fileNewer, early_, late_),
                                        arrival("h", MapArrival::hereNewer, late_, early_)};
    struct Case {
        const char* name;
        std::function<void(QDialog*)> close;
        // An empty set and no value are different answers: the empty set is an applied choice that
        // keeps both maps, while no value means the dialog was left without a choice.
        std::optional<QSet<QString>> expected;
    };
    const Case cases[] = {
        {"apply unchanged", [](QDialog* d) { QTest::mouseClick(child<QPushButton>(d, "update_maps_apply"), Qt::LeftButton); },
         QSet<QString>{"f"}},
        {"apply all kept",
         [](QDialog* d) {
             QTest::mouseClick(child<QPushButton>(d, "update_maps_keep_f"), Qt::LeftButton);
             QTest::mouseClick(child<QPushButton>(d, "update_maps_apply"), Qt::LeftButton);
         },
         QSet<QString>{}},
        {"cancel", [](QDialog* d) { QTest::mouseClick(child<QPushButton>(d, "update_maps_cancel"), Qt::LeftButton); },
         std::nullopt},
        {"escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(800, 600);
        window.show();
        // The task is held here without being waited for while the dialog is driven. The close
        // action makes its answer available, and runTask collects it afterwards.
        auto task = showImportChoiceDialog(&window, arrivals);
        QDialog* dialog = waitForDialog(window, "update_maps_dialog");
        ASSERT_TRUE(dialog);
        c.close(dialog);
        EXPECT_EQ(runTask(std::move(task)), c.expected);
    }

    auto window = std::make_unique<QWidget>();
    window->show();
    auto task = showImportChoiceDialog(window.get(), arrivals);
    ASSERT_TRUE(waitForDialog(*window, "update_maps_dialog"));
    // Destroying the window takes the dialog with it while the task is still open. The task must
    // then finish like a cancel; if it waited on the dialog alone, runTask would have nothing to
    // return.
    window.reset();
    EXPECT_EQ(runTask(std::move(task)), std::nullopt);
}

TEST(ImportChoiceTime, UsesTheLocalesAbbreviatedDateAndA24HourClock) {
    const QDateTime local(QDate(2026, 12, 17), QTime(18, 30));
    const Timestamp time = Timestamp::fromMillisecondsSinceEpoch(local.toMSecsSinceEpoch());
    // The locale is an argument, so this test needs no fixture to pin the default. US English
    // would usually write this time as 6:30 PM, which shows that the locale decides the date's
    // form but not the clock's.
    EXPECT_EQ(importChoiceTime(time, QLocale(QLocale::English, QLocale::UnitedStates)),
              QStringLiteral("Dec 17, 2026, 18:30"));
    EXPECT_EQ(importChoiceTime(time, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("17. Dez. 2026, 18:30"));
}

// Return replaced the files: it was the dialog's main action.
TEST(ReplaceFilesDialog, ReturnReplacesNothing) {
    ReplaceFilesDialog dialog(QStringLiteral("/f"), {QStringLiteral("a.mm")});
    // A dialog's result is an int, so the enum value is cast for the comparison. Return must land
    // on the answer that leads back to the folder question.
    EXPECT_EQ(test::answerToReturn(&dialog), int(ReplaceFilesAnswer::otherFolder));
}

// Title and text both switch between singular and plural, with "it" against "them" in the second
// sentence. The dialog gets just the names, so the count comes from the list itself.
TEST(ReplaceFilesDialog, TitleTextAndNamesFollowTheCount) {
    struct Case {
        QStringList names;
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {{"Plan.mm"}, "Replace 1 file?", "/f already has a file of this name. Replacing it cannot be undone."},
        {{"a.mm", "b.mm"}, "Replace 2 files?", "/f already has files of these names. Replacing them cannot be undone."},
    };
    for (const Case& c : cases) {
        ReplaceFilesDialog dialog(QStringLiteral("/f"), c.names);
        EXPECT_EQ(labelText(&dialog, "backup_replace_title"), QString(c.title));
        EXPECT_EQ(labelText(&dialog, "backup_replace_text"), QString(c.text));
        // Name labels are numbered from 0 in the order of the list, so the index alone ties each
        // label to its name.
        for (qsizetype i = 0; i < c.names.size(); ++i) {
            auto* name = child<QLabel>(&dialog, QStringLiteral("backup_replace_name_%1").arg(i));
            ASSERT_TRUE(name);
            EXPECT_EQ(name->text(), c.names[i]);
            EXPECT_EQ(name->font().weight(), QFont::DemiBold);
        }
        EXPECT_EQ(child<QPushButton>(&dialog, "backup_replace_other")->text(), QStringLiteral("Choose another folder\u2026"));
    }
}

// Answers every folder question with the same folder and counts them.
class SameFolder : public PlatformFolderExportTarget {
public:
    explicit SameFolder(QString folder) : folder_(std::move(folder)) {}
    QCoro::Task<std::optional<QString>> pickFolder(QWidget*) const override {
        // Counted before the answer is given, so a test that sees the count rise knows the
        // question was asked, not that the flow has already moved on.
        ++asked;
        co_return folder_;
    }
    // Mutable because pickFolder is const and still has to count.
    mutable int asked = 0;

private:
    QString folder_;
};

// Three names are asked for and two exist, so the dialog must count 2 and leave b.mm out. The
// files are created with c.mm first, so listing them by creation would fail the order check.
TEST(ChooseExportFolder, ListsOnlyTheExistingNamesInOrderAndADismissalCancels) {
    QTemporaryDir dir;
    for (const char* name : {"c.mm", "a.mm"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The test keeps a pointer to the concrete type so that it can read asked, while the flow
    // shares the same object as its target.
    auto target = std::make_shared<SameFolder>(dir.path());
    QWidget window;
    window.show();
    auto task = chooseExportFolder(&window, target, {"a.mm", "b.mm", "c.mm"});
    QDialog* dialog = waitForDialog(window, "backup_replace_dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(labelText(dialog, "backup_replace_title"), QStringLiteral("Replace 2 files?"));
    EXPECT_EQ(labelText(dialog, "backup_replace_name_0"), QStringLiteral("a.mm"));
    EXPECT_EQ(labelText(dialog, "backup_replace_name_1"), QStringLiteral("c.mm"));
    // "Choose another folder…" asks for a folder again.
    QTest::mouseClick(child<QPushButton>(dialog, "backup_replace_other"), Qt::LeftButton);
    // The first question came before the dialog opened, so this click takes the count from 1 to 2.
    // The wait gives the flow time to get back to the picker.
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->asked == 2; }, 2000));
    // The same folder holds the same files, so a second dialog with the same key appears. The
    // first may still be a child of the window, and findChild could return it; the search
    // therefore goes through every match and takes a visible one.
    dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* d : window.findChildren<QDialog*>(QStringLiteral("backup_replace_dialog")))
            if (d->isVisible()) dialog = d;
        return dialog != nullptr;
    }, 2000));
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Escape ends the whole flow with no folder, where the button for another folder keeps it
    // going.
    EXPECT_EQ(runTask(std::move(task)), std::nullopt);

    // b.mm is not in the folder, so there is nothing to ask about and the picked folder comes back
    // without a dialog to answer.
    auto free = chooseExportFolder(&window, target, {"b.mm"});
    EXPECT_EQ(runTask(std::move(free)), dir.path());
}

// The warning answers true only through its confirm button, and that button is locked behind the
// checkbox. The singular and plural wordings are run through the same steps.
TEST(ExportMapsWarning, CountsTheMapsAndGoesOnOnlyOnceAcknowledged) {
    struct Case {
        qsizetype count;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {1, "Export 1 map to a folder", "Everything in the map that the files hold"},
        {2, "Export 2 maps to a folder", "Everything in the 2 maps that the files hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        QWidget window;
        window.show();
        auto task = showExportMapsWarning(&window, c.count);
        QDialog* dialog = waitForDialog(window, "backup_export_dialog");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(labelText(dialog, "backup_export_title"), QString(c.title));
        // Only the start of the body is compared, since that is the part that changes with the
        // count.
        EXPECT_TRUE(labelText(dialog, "export_plain_text_warning_body").startsWith(QString(c.body)));
        auto* confirm = child<QPushButton>(dialog, "backup_export_confirm");
        auto* understood = child<QCheckBox>(dialog, "backup_export_understood");
        EXPECT_FALSE(confirm->isEnabled());
        understood->setChecked(true);
        EXPECT_TRUE(confirm->isEnabled());
        // Taking the tick away must lock the button again, so its state follows the box instead of
        // staying unlocked after the first tick. The box is ticked once more below because a click
        // on a disabled button does nothing.
        understood->setChecked(false);
        EXPECT_FALSE(confirm->isEnabled());
        understood->setChecked(true);
        QTest::mouseClick(confirm, Qt::LeftButton);
        EXPECT_TRUE(runTask(std::move(task)));
    }
    QWidget window;
    window.show();
    auto task = showExportMapsWarning(&window, 3);
    QDialog* dialog = waitForDialog(window, "backup_export_dialog");
    ASSERT_TRUE(dialog);
    // Escape declines although the box was not touched, and the answer is a plain false.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(task)));
}

TEST(ImportManyMapsDialog, NamesTheFileAndCountAndAddsOnlyWhenAsked) {
    QWidget window;
    window.show();
    auto add = askToAddManyMaps(&window, QStringLiteral("big.xmind"), 5000);
    QDialog* dialog = waitForDialog(window, "many_maps_dialog");
    ASSERT_TRUE(dialog);
    // The dialog writes the number with the default locale's digit grouping. The expected text is
    // built the same way, so it holds on a machine that writes 5,000 and on one that writes 5.000.
    const QString count = QLocale().toString(5000);
    EXPECT_EQ(labelText(dialog, "many_maps_title"), QStringLiteral("Add %1 maps?").arg(count));
    EXPECT_EQ(labelText(dialog, "many_maps_text"),
              QStringLiteral("“big.xmind” holds %1 sheets. Each becomes a map of its own in the library.").arg(count));
    QTest::mouseClick(child<QPushButton>(dialog, "many_maps_add"), Qt::LeftButton);
    EXPECT_TRUE(runTask(std::move(add)));

    // The button and Escape are equal ways to decline, and both must answer false. The flag is
    // printed on failure to tell which of them went wrong.
    for (const bool escape : {false, true}) {
        auto leaveOut = askToAddManyMaps(&window, QStringLiteral("big.xmind"), 101);
        QDialog* shown = waitForDialog(window, "many_maps_dialog");
        ASSERT_TRUE(shown);
        if (escape)
            QTest::keyClick(shown, Qt::Key_Escape);
        else
            QTest::mouseClick(child<QPushButton>(shown, "many_maps_leave_out"), Qt::LeftButton);
        EXPECT_FALSE(runTask(std::move(leaveOut))) << escape;
    }
}

TEST(SaveBytesWithDialog, WritesTheWholeFileOverAnOldOneAndACancelWritesNothing) {
    // Takes the place of the platform's save dialog and answers with whatever path it holds. It
    // starts with none, which is how a cancelled dialog answers.
    class Answer : public SaveDialogTarget {
    public:
        QCoro::Task<std::optional<QString>> choosePath(QWidget*, QString, QString) const override { co_return path; }
        std::optional<QString> path;
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Plan.mm"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // Longer than the three new bytes on purpose: a write that did not cut the file first would
    // leave the tail of this text behind "new" and fail the last comparison.
    old.write("a much longer old content than the new one");
    old.close();
    auto target = std::make_shared<Answer>();
    // No path is set yet, so this call is the cancel. The same target is given a path before the
    // next call, which then returns that path as the place written to.
    EXPECT_EQ(runTask(saveBytesWithDialog(target, nullptr, "new", "mm", "Plan")), std::nullopt);
    target->path = path;
    EXPECT_EQ(runTask(saveBytesWithDialog(target, nullptr, "new", "mm", "Plan")), path);
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("new"));
}

TEST(ReadChosenFiles, NamesByTheLastSegmentAndLeavesOversizedFilesUnread) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("a/b")));
    // Two folders deep, so the expected name "c.twshare" shows that the folders are dropped.
    const QString small = dir.filePath(QStringLiteral("a/b/c.twshare"));
    QFile smallFile(small);
    ASSERT_TRUE(smallFile.open(QIODevice::WriteOnly));
    smallFile.write("bytes");
    smallFile.close();
    // Sparse, so the test writes nothing of its size.
    const QString big = dir.filePath(QStringLiteral("big.xmind"));
    QFile bigFile(big);
    ASSERT_TRUE(bigFile.open(QIODevice::WriteOnly));
    // A single byte over the limit is enough for the file to be left unread.
    ASSERT_TRUE(bigFile.resize(kMaxChosenFileBytes + 1));
    bigFile.close();
    const QString sheet = dir.filePath(QStringLiteral("sheet.mm"));
    QFile sheetFile(sheet);
    ASSERT_TRUE(sheetFile.open(QIODevice::WriteOnly));
    // Listed after the oversized and the missing file, so its 1024 bytes show that neither failure
    // ends the run.
    ASSERT_TRUE(sheetFile.resize(1024));
    sheetFile.close();

    // A share file is read only one byte past the share limit, whatever its size.
    const QString hugeShare = dir.filePath(QStringLiteral("huge.TWSHARE"));
    // The extension is in capitals, so the share limit has to apply whatever the case. The size is
    // the one that gets big.xmind refused, yet this file must come back without a failure.
    QFile hugeShareFile(hugeShare);
    ASSERT_TRUE(hugeShareFile.open(QIODevice::WriteOnly));
    ASSERT_TRUE(hugeShareFile.resize(kMaxChosenFileBytes + 1));
    hugeShareFile.close();

    // A file that cannot be opened is kept with its failure; the others are read all the same.
    const QString missing = dir.filePath(QStringLiteral("missing.mm"));

    // Results keep the order of the paths, failures included, so index 2 is the missing file and
    // index 4 the huge share file. The size is asserted first because the checks below index up to
    // 4.
    const QList<ChosenFile> files = runTask(readChosenFiles({small, big, missing, sheet, hugeShare}));
    ASSERT_EQ(files.size(), 5);
    EXPECT_FALSE(files[4].readFailure);
    // The extra byte makes the length itself tell that the file is over the share limit, while the
    // rest of it is not loaded.
    EXPECT_EQ(files[4].bytes.size(), kShareFileLimit + 1);
    EXPECT_EQ(files[0].name, QStringLiteral("c.twshare"));
    EXPECT_EQ(files[0].bytes, QByteArray("bytes"));
    EXPECT_FALSE(files[0].readFailure);
    EXPECT_EQ(files[1].name, QStringLiteral("big.xmind"));
    EXPECT_TRUE(files[1].readFailure);
    EXPECT_TRUE(files[1].bytes.isEmpty());
    EXPECT_EQ(files[2].name, QStringLiteral("missing.mm"));
    // The failure is held as an exception pointer, so its type can be seen only by throwing it
    // again.
    EXPECT_THROW(std::rethrow_exception(files[2].readFailure), FileSystemException);
    EXPECT_EQ(files[3].bytes.size(), 1024);
}

// The reports come from inside the reading, so the first run fixes their exact sequence and the
// second uses one of them to cancel at a known point.
TEST(ReadChosenFiles, ReportsEachFileAndStopsOnceCancelled) {
    QTemporaryDir dir;
    QStringList paths;
    for (const char* name : {"a.mm", "b.mm", "c.mm"}) {
        paths << dir.filePath(QLatin1String(name));
        QFile file(paths.last());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name);
    }
    QStringList reports;
    CancelToken cancel;
    const auto report = [&](const ImportProgress& progress) {
        reports << QStringLiteral("%1/%2 %3").arg(progress.done).arg(progress.total).arg(progress.name);
    };
    EXPECT_EQ(runTask(readChosenFiles(paths, &cancel, report)).size(), 3);
    // done counts the files already finished and name is the one whose turn it is, so three files
    // give four reports. The last has done equal to total and no name.
    EXPECT_EQ(reports, (QStringList{"0/3 a.mm", "1/3 b.mm", "2/3 c.mm", "3/3 "}));

    reports.clear();
    const auto cancelAtSecond = [&](const ImportProgress& progress) {
        report(progress);
        // done is 1 in the report that names b.mm. The token is set inside that call, so the
        // reader has to look at it again before it goes on to c.mm.
        if (progress.done == 1) cancel.cancel();
    };
    // A cancel throws instead of returning the file read so far, so a caller cannot take a partial
    // list for a whole one.
    EXPECT_THROW(runTask(readChosenFiles(paths, &cancel, cancelAtSecond)), Canceled);
    EXPECT_EQ(reports, (QStringList{"0/3 a.mm", "1/3 b.mm"}));
}

TEST(ImportProgressDialog, ShowsEachFileAndCancelsByButtonEscapeOrItsEnd) {
    QWidget window;
    window.resize(800, 600);
    window.show();
    auto* dialog = new ImportProgressDialog(&window);
    // The copy shares its state with the dialog's token, so a cancel made in the dialog is seen
    // here.
    const CancelToken cancel = dialog->cancelToken();
    // Constructing the dialog does not show it; the first report with work left does.
    EXPECT_FALSE(dialog->isVisible());
    // The name contains "%3", which chained arg calls would take for a placeholder and fill with a
    // number. It must reach the label unchanged.
    dialog->report(QStringLiteral("Reading"), ImportProgress{2, 18, QStringLiteral("plan %3.mm")});
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a modal dialog swallows the window's close button";
    EXPECT_TRUE(window.findChild<QWidget*>(QStringLiteral("dialog_backdrop"))->isVisible()) << "the window takes no input";
    // Two files are done, so the text speaks of the third, 2 + 1 of 18, while the bar below stays
    // at the two that are finished.
    EXPECT_EQ(labelText(dialog, QStringLiteral("import_progress_text")), QStringLiteral("Reading plan %3.mm (3 of 18)"));
    auto* bar = child<QProgressBar>(dialog, QStringLiteral("import_progress_bar"));
    EXPECT_EQ(bar->maximum(), 18);
    EXPECT_EQ(bar->value(), 2);
    // done equal to total means nothing is left, and the dialog hides without being closed; the
    // next report shows it again.
    dialog->report(QStringLiteral("Reading"), ImportProgress{18, 18, {}});
    EXPECT_FALSE(dialog->isVisible());

    // Escape cancels rather than closing: the work ends first, then the flow closes the dialog.
    dialog->report(QStringLiteral("Importing"), ImportProgress{0, 2, QStringLiteral("a.xmind")});
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(cancel.isCanceled());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(labelText(dialog, QStringLiteral("import_progress_text")), QStringLiteral("Cancelling..."));
    EXPECT_FALSE(child<QPushButton>(dialog, QStringLiteral("import_progress_cancel"))->isEnabled());
    // The work may still report once before it notices the cancel. That report must not put a file
    // name back over the cancelling text.
    dialog->report(QStringLiteral("Importing"), ImportProgress{1, 2, QStringLiteral("b.xmind")});
    EXPECT_EQ(labelText(dialog, QStringLiteral("import_progress_text")), QStringLiteral("Cancelling..."));

    // The first dialog's token is already set, so the button is tried on a fresh dialog with a
    // token of its own.
    auto* other = new ImportProgressDialog(&window);
    const CancelToken otherCancel = other->cancelToken();
    other->report(QStringLiteral("Reading"), ImportProgress{0, 1, QStringLiteral("x.mm")});
    QTest::mouseClick(child<QPushButton>(other, QStringLiteral("import_progress_cancel")), Qt::LeftButton);
    EXPECT_TRUE(otherCancel.isCanceled());

    // A dialog that goes with its window stops the work it showed.
    auto* last = new ImportProgressDialog(&window);
    const CancelToken lastCancel = last->cancelToken();
    delete last;
    EXPECT_TRUE(lastCancel.isCanceled());
}

}  // namespace
}  // namespace tarnwell
