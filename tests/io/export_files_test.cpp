/*
 * Checks the path from map titles to exported files on disk. Titles are first turned into file
 * stems, stems into names unique within one export, and documents into one FreeMind file per
 * sheet. The later tests write bytes into temporary folders, through the real target or a subclass
 * that fails on one chosen name, and then look at what the folder holds. The names that failed go
 * on into the notice text, so the last tests tie its wording to the counts of maps, files and
 * failures.
 */
#include "app/io/export_file_dialog.h"

#include "app/core/errors.h"
#include "app/logging/error_kinds.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(SafeFileName, ReplacesForbiddenCharactersAndCollapsesBlanks) {
    // Each forbidden character becomes one dash, while a run of blanks becomes one blank and
    // blanks at the ends go. In the second case "\/", ":*", "?" with a quote and "<>|" thus give
    // groups of 2, 2, 2 and 3 dashes. A tab counts as a blank, but the control characters 0x01 and
    // 0x7F become dashes. A title with nothing left falls back to "mindmap".
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("a/b:c"), QStringLiteral("a-b-c")},
        {QStringLiteral("  \\/ :* ?\"  <>| "), QStringLiteral("-- -- -- ---")},
        {QStringLiteral(""), QStringLiteral("mindmap")},
        {QStringLiteral(" \t\n "), QStringLiteral("mindmap")},
        {QStringLiteral("two\twords"), QStringLiteral("two words")},
        {QString(QChar(0x01)) + QStringLiteral("x") + QChar(0x7F), QStringLiteral("-x-")},
    };
    for (const auto& [title, stem] : cases) EXPECT_EQ(safeFileName(title), stem) << title.toStdString();
}

// "." gave "..mm", a leading U+FEFF an invisible first character, and U+202E showed
// "report\u202Egpj.exe" as "report" with "exe" reversed after it.
TEST(SafeFileName, LeavesOutInvisibleFormatCharactersAndNeverStartsWithADot) {
    // Leading dots and blanks go together, however they alternate: ". . plan" gives "plan". Dots
    // further on stay, even one at the end. Format characters have to be gone before the leading
    // dots are judged, or the zero-width space in the seventh case would shield the dot behind it.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("."), QStringLiteral("mindmap")},
        {QStringLiteral(".."), QStringLiteral("mindmap")},
        {QStringLiteral(". . plan"), QStringLiteral("plan")},
        {QStringLiteral(".hidden notes."), QStringLiteral("hidden notes.")},
        {QStringLiteral("v1.2 plan"), QStringLiteral("v1.2 plan")},
        {QStringLiteral("\uFEFFPlan"), QStringLiteral("Plan")},
        {QStringLiteral("\u200B.\u200Dx"), QStringLiteral("x")},
        {QStringLiteral("report\u202Egpj.exe"), QStringLiteral("reportgpj.exe")},
        {QStringLiteral("a\u200Eb\u200Fc\u202Ad\u2066e\u2069f\u061Cg\u00ADh"), QStringLiteral("abcdefgh")},
        {QStringLiteral("tag") + QString::fromUcs4(U"\U000E0041") + QStringLiteral("s \U0001F600"),
         QStringLiteral("tags \U0001F600")},
        {QStringLiteral("\u202E"), QStringLiteral("mindmap")},
        // The joiners are kept between others: without them a Persian word or an emoji sequence
        // reads as another. Line and paragraph separators break the name's line: a blank instead.
        {QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"),
         QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645")},
        {QStringLiteral("team \U0001F468\u200D\U0001F469\u200D\U0001F467"),
         QStringLiteral("team \U0001F468\u200D\U0001F469\u200D\U0001F467")},
        {QStringLiteral("\u200Dx\u200C"), QStringLiteral("x")},
        {QStringLiteral("a\u2028b\u2029\u2029c\u2028"), QStringLiteral("a b c")},
    };
    for (const auto& [title, stem] : cases) EXPECT_EQ(safeFileName(title), stem) << title.toStdString();
}

TEST(SafeFileName, CutsAt80UnitsWithoutSplittingASurrogatePair) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    // The emoji takes units 79 and 80 counted from zero, so a plain cut at 80 would keep only its
    // first half. The stem drops the whole pair and ends at 79 units.
    const QString title = QString(79, u'a') + emoji + QString(19, u'b');
    ASSERT_EQ(title.size(), 100);
    EXPECT_EQ(safeFileName(title), QString(79, u'a'));
    EXPECT_EQ(safeFileName(QString(100, u'c')).size(), 80);
    // The title has 81 units. The cut at 80 leaves a blank at the end, and trimming that gives 79.
    EXPECT_EQ(safeFileName(QString(79, u'd') + QStringLiteral(" e")), QString(79, u'd'));  // trimmed after the cut
}

// The counter belongs to the stem with its case ignored, since "Plan.mm" and "PLAN.mm" are one
// file on a file system that ignores case. The name handed out keeps the case it was asked for.
TEST(ExportFileNames, RepeatsGetCountersRegardlessOfCase) {
    ExportFileNames names;
    EXPECT_EQ(names.uniqueExportFileName(QStringLiteral("Plan")), QStringLiteral("Plan.mm"));
    EXPECT_EQ(names.uniqueExportFileName(QStringLiteral("Plan")), QStringLiteral("Plan (2).mm"));
    EXPECT_EQ(names.uniqueExportFileName(QStringLiteral("PLAN")), QStringLiteral("PLAN (3).mm"));
    EXPECT_EQ(names.uniqueExportFileName(QStringLiteral("Other")), QStringLiteral("Other.mm"));
}

// Builds a map with one root node per sheet. The sheet's root id and the node's own id are put
// together the same way, for instance "m3-Early-root", because the export finds a sheet's tree
// through that match.
MapDocument mapWithSheets(const QString& id, const QString& title, const QList<std::pair<QString, qint64>>& sheets) {
    MapDocument document;
    document.id = id;
    document.title = title;
    for (const auto& [sheetTitle, order] : sheets) {
        const QString sheetId = id + QStringLiteral("-") + sheetTitle;
        document.sheets.append(MapSheet{sheetId, id, sheetTitle, sheetId + QStringLiteral("-root"), order});
        MapNode root;
        root.id = sheetId + QStringLiteral("-root");
        root.mapId = id;
        root.sheetId = sheetId;
        root.text = sheetTitle;
        document.nodes.append(root);
    }
    return document;
}

TEST(BuildFreeMindExportFiles, OneFilePerSheetInDisplayOrderWithUniqueNames) {
    // A map with one sheet is named by its title alone, and one with several adds the sheet title.
    // The sheets of "Big" are given in the order 2, 0, 1 and must come out as 0, 1, 2, which puts
    // "Early" at index 2 of the whole list.
    const QList<ExportFile> files = buildFreeMindExportFiles(
        {mapWithSheets("m1", "Plan", {{"Only", 0}}), mapWithSheets("m2", "PLAN", {{"Only", 0}}),
         mapWithSheets("m3", "Big", {{"Late", 2}, {"Early", 0}, {"Middle", 1}}), mapWithSheets("m4", "<>", {{"S", 0}})});
    QStringList names;
    for (const ExportFile& file : files) names.append(file.fileName);
    EXPECT_EQ(names, (QStringList{"Plan.mm", "PLAN (2).mm", "Big - Early.mm", "Big - Middle.mm", "Big - Late.mm", "--.mm"}));
    EXPECT_TRUE(files[2].bytes.contains("TEXT=\"Early\""));
    EXPECT_TRUE(files[2].bytes.startsWith("<map version="));
}

TEST(WriteFileReplacing, ReplacesTheWholeFileAndLeavesNoTemporaryBehindOnFailure) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.mm"));
    writeFileReplacing(path, QByteArray(1000, 'x'));
    // The second content is shorter on purpose: written over the first without truncation, it
    // would leave 995 bytes of "x" behind it.
    writeFileReplacing(path, "short");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("short"));

    // A folder in the way: the rename fails, and the folder keeps its content.
    const QString blocked = dir.filePath(QStringLiteral("b.mm"));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("b.mm/inside")));
    EXPECT_THROW(writeFileReplacing(blocked, "new"), FileSystemException);
    EXPECT_TRUE(QDir(blocked).exists(QStringLiteral("inside")));
    // Hidden files are listed too, so a leftover temporary file would show up under a dotted name
    // as well. The folder b.mm is missing here because only files are asked for.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.mm"});

    // The notice of a failed write says why it failed.
    try {
        writeFileReplacing(dir.filePath(QStringLiteral("missing/c.mm")), "x");
        ADD_FAILURE() << "a file was written into a missing folder";
    } catch (const FileSystemException&) {
        const QString text = errorTextForm(std::current_exception());
        // The reason in brackets comes from the system and differs between platforms, so the
        // pattern only asks that there is one.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^FileSystemException: Cannot open the file for writing \\(.+\\)$"))
                        .match(text)
                        .hasMatch())
            << text.toStdString();
    }
}

// Throws for the one name held in `failing` and passes other names to the real target, so the
// remaining files truly reach the disk.
class FailingTarget : public PlatformFolderExportTarget {
public:
    void writeFile(const QString& folder, const QString& name, const QByteArray& bytes) const override {
        if (name == failing) throw FileSystemException(QStringLiteral("disk full"), folder + u'/' + name);
        PlatformFolderExportTarget::writeFile(folder, name, bytes);
    }
    QString failing;
};

TEST(WriteExportFiles, AFailedFileIsNamedAndTheOthersStayWritten) {
    QTemporaryDir dir;
    FailingTarget target;
    target.failing = QStringLiteral("b.mm");
    test::LogCapture logs;
    const QStringList failed =
        writeExportFiles(target, dir.path(), {{"a.mm", "A"}, {"b.mm", "B"}, {"c.mm", "C"}});
    // The file after the failed one is written too: one failure is collected and logged once, and
    // the loop goes on to c.mm.
    EXPECT_EQ(failed, QStringList{"b.mm"});
    EXPECT_EQ(target.existingNames(dir.path(), {"a.mm", "b.mm", "c.mm"}), (QSet<QString>{"a.mm", "c.mm"}));
    EXPECT_EQ(logs.linesWith(QStringLiteral("[backup] a file could not be written")).size(), 1);
    // The arguments are the maps, the files tried, the folder and the failed names. With one
    // failure out of three files something was exported, so both sentences appear.
    EXPECT_EQ(exportedMapsNotice(1, 3, "/f", failed), QStringLiteral("Exported 1 map to /f. Could not write b.mm."));
    EXPECT_EQ(exportedMapsNotice(3, 3, "/f", {}), QStringLiteral("Exported 3 maps to /f"));
    // Nothing written is not reported as an export.
    EXPECT_EQ(exportedMapsNotice(2, 2, "/f", {"a.mm", "b.mm"}), QStringLiteral("Could not write a.mm, b.mm."));
}

TEST(ExportedMapsNotice, MapsWithoutASheetAreNamedAndNotCounted) {
    // The export sentence depends on files, not maps: with 1 file and 1 failure it is dropped,
    // with 3 files and 1 failure it stays. "Nothing was exported" needs no files and no failures.
    // Maps without a sheet are listed last in each notice.
    const struct {
        qsizetype maps;
        qsizetype files;
        QStringList failed;
        QStringList sheetless;
        const char* notice;
    } cases[] = {
        {1, 1, {}, {"Empty"}, "Exported 1 map to /f. No sheet to export in \u201CEmpty\u201D."},
        {0, 0, {}, {"A", "B"}, "Nothing was exported. No sheet to export in \u201CA\u201D, \u201CB\u201D."},
        {1, 1, {"x.mm"}, {"E"}, "Could not write x.mm. No sheet to export in \u201CE\u201D."},
        {2, 3, {"x.mm"}, {"E"}, "Exported 2 maps to /f. Could not write x.mm. No sheet to export in \u201CE\u201D."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exportedMapsNotice(c.maps, c.files, "/f", c.failed, c.sheetless), QString::fromUtf8(c.notice));
}

}  // namespace
}  // namespace tarnwell
