// The merge review dialog driven offscreen by its keys.

#include "app/share/merge_review_dialog.h"
#include "tests/support/run_task.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace tarnwell {
namespace {

using test::runTask;

// Builds merge plans by hand, opens the merge review dialog on them and checks it by finding its
// widgets through their object names and comparing texts, visibility and sizes. The helpers ahead
// of the tests make numbered rows and read the dialog back as counts, paragraphs and detail lines,
// so a test can compare whole lists at once. The layout and content tests construct the dialog
// directly with notes, a plan and a map name. The last test goes through showMergeReview instead:
// it starts the task, closes the dialog that appears under the window and then runs the task to
// its end to get the choice.
QList<RowChange> changes(const QString& table, int count, const QString& prefix) {
    QList<RowChange> rows;
    for (int i = 0; i < count; ++i) rows << RowChange{table, prefix + QString::number(i), {}, {}, {}};
    return rows;
}

QString countOf(QWidget* dialog, const char* label) {
    auto* count = dialog->findChild<QLabel*>(QStringLiteral("share_sync_count_") + QLatin1String(label));
    return count ? count->text() : QStringLiteral("<none>");
}

// Every label's text in the order the content holds them.
QStringList paragraphs(QWidget* dialog) {
    QStringList texts;
    auto* content = dialog->findChild<QWidget*>(QStringLiteral("share_sync_content"));
    // The search goes through all nested children. The details label is left out because its one
    // text holds every detail line; detailLines reads that label instead.
    for (auto* label : content->findChildren<QLabel*>())
        if (label->objectName() != QLatin1String("share_sync_details_lines")) texts << label->text();
    return texts;
}

QStringList detailLines(QWidget* dialog) {
    auto* lines = dialog->findChild<QLabel*>(QStringLiteral("share_sync_details_lines"));
    return lines ? lines->text().split(u'\n') : QStringList{QStringLiteral("<none>")};
}

TEST(MergeReviewDialog, ShowsOnlyTheCountsAboveZeroAndListsTheFirstFiftyOfEachKindUnderDetails) {
    MergePlan addsAndKept;
    addsAndKept.adds = changes("nodes", 3, "n");
    // The two kept rows come from different tables, so the expected count of 2 shows that kinds
    // are added up across tables.
    addsAndKept.kept = {KeptRow{"nodes", "k1"}, KeptRow{"edges", "k2"}};
    MergeReviewDialog small({}, addsAndKept, QStringLiteral("Garden"));
    EXPECT_EQ(small.findChild<QLabel*>(QStringLiteral("share_sync_title"))->text(), QStringLiteral("Review changes"));
    EXPECT_EQ(small.findChild<QLabel*>(QStringLiteral("share_sync_heading"))->text(), QStringLiteral("Into \"Garden\""));
    EXPECT_EQ(countOf(&small, "add"), QStringLiteral("3"));
    EXPECT_EQ(countOf(&small, "update"), QStringLiteral("<none>"));
    EXPECT_EQ(countOf(&small, "delete"), QStringLiteral("<none>"));
    EXPECT_EQ(countOf(&small, "keep"), QStringLiteral("2"));
    EXPECT_TRUE(paragraphs(&small).contains(QStringLiteral("Add \u2014 new here")));
    EXPECT_TRUE(paragraphs(&small).contains(QStringLiteral("Keep \u2014 yours is newer")));
    // The two kept rows add no lines here: three adds give exactly three lines, although the keep
    // count above reads 2.
    EXPECT_EQ(detailLines(&small), (QStringList{"+ nodes  n0", "+ nodes  n1", "+ nodes  n2"}));
    EXPECT_FALSE(small.findChild<QLabel*>(QStringLiteral("share_sync_conflicts")));

    MergePlan many;
    // 120 rows is well over the fifty that are listed for a kind, while the count must still give
    // the full 120.
    many.updates = changes("nodes", 120, "u");
    many.deletions = {RowDeletion{"edges", "e1", "local-e1", {}}};
    MergeReviewDialog large({}, many, QStringLiteral("Garden"));
    // isVisible is false for any child of a hidden window, so without this the visibility checks
    // on the details below could not tell collapsed from open.
    large.show();
    EXPECT_EQ(countOf(&large, "update"), QStringLiteral("120"));
    EXPECT_EQ(countOf(&large, "delete"), QStringLiteral("1"));
    const QStringList lines = detailLines(&large);
    // 50 of the 120 updates plus the single deletion make 51: the limit applies to each kind, so a
    // long list of updates does not push the deletion out.
    EXPECT_EQ(lines.size(), 51);
    EXPECT_EQ(lines.first(), QStringLiteral("~ nodes  u0"));
    EXPECT_EQ(lines[49], QStringLiteral("~ nodes  u49"));
    // Deletions are marked with the minus sign U+2212, not with the ASCII hyphen, so a comparison
    // with "-" would fail.
    EXPECT_EQ(lines.last(), QStringLiteral("\u2212 edges  e1"));

    // Details start collapsed and open on a click.
    auto* list = large.findChild<QLabel*>(QStringLiteral("share_sync_details_lines"));
    EXPECT_FALSE(list->isVisible());
    QTest::mouseClick(large.findChild<QToolButton*>(QStringLiteral("share_sync_details")), Qt::LeftButton);
    EXPECT_TRUE(list->isVisible());

    MergePlan keptOnly;
    // Neither a kept row nor a warning produces a detail line, so this plan leaves nothing to
    // expand and the button is not created.
    keptOnly.kept = {KeptRow{"nodes", "k1"}};
    keptOnly.warnings = {QStringLiteral("w")};
    MergeReviewDialog nothingListed({}, keptOnly, QStringLiteral("Garden"));
    EXPECT_FALSE(nothingListed.findChild<QToolButton*>(QStringLiteral("share_sync_details")));
}

TEST(MergeReviewDialog, DetailsNameNodesByTheirTitles) {
    // A row as the sender's file carries it, known by its origin id. The companion below builds a
    // row of this copy, which has a local id as well.
    const auto node = [](const char* origin, const char* title) {
        return SqlRow{{"origin_id", QString::fromUtf8(origin)}, {"node_text", QString::fromUtf8(title)}};
    };
    const auto local = [](const char* id, const char* origin, const char* title) {
        return CompactRow(SqlRow{{"id", QString::fromUtf8(id)},
                                 {"origin_id", QString::fromUtf8(origin)},
                                 {"node_text", QString::fromUtf8(title)}});
    };
    // The line break and the two spaces after it must come out as one space, or the title would
    // spread over two lines and detailLines would count it twice.
    const SqlRow apples = node("oa", "Apples\n  and pears");
    MergePlan plan;
    // These rows supply the titles. "oe" is present with an empty title and reads "(empty node)",
    // while "unknown", added below, has no row here and falls back to its origin id.
    plan.tables = {{"nodes", {apples, node("ob", "Bees"), node("oe", ""), node("olong", QByteArray(200, 'x'))}}};
    // An edge is named by the titles of its two ends and a chat message by the node it belongs to.
    // The style is expected under its id "style1", even though its row carries a name.
    plan.adds = {
        RowChange{"nodes", "oa", apples, {}, {}},
        RowChange{"edges", "r1", {{"source_id", QStringLiteral("oa")}, {"target_id", QStringLiteral("ob")}}, {}, {}},
        RowChange{"nodes", "oe", {}, {}, {}},
        RowChange{"node_chat_messages", "chat1", {{"node_id", QStringLiteral("ob")}}, {}, {}},
        RowChange{"named_styles", "style1", {{"name", QStringLiteral("Loud")}}, {}, {}},
        RowChange{"nodes", "unknown", {}, {}, {}},
        RowChange{"nodes", "olong", {}, {}, {}}};
    // The two sides have different titles on purpose: the line must read "Bees", the incoming
    // title, and not the local "Wasps".
    plan.updates = {RowChange{"nodes", "ob", node("ob", "Bees"), local("local-b", "ob", "Wasps"), {}}};
    // Deleted rows are described from this copy's own rows, whose references use local ids.
    // "local-gone" leads to the node deleted in the same plan, so the contribution reads as on
    // "Old idea". No row here has the id "local-c", so the edge falls back to "r2" instead of
    // naming one end.
    plan.deletions = {RowDeletion{"nodes", "ogone", "local-gone", local("local-gone", "ogone", "Old idea")},
                      RowDeletion{"ai_contributions", "ai1", "local-ai1",
                                  CompactRow(SqlRow{{"node_id", QStringLiteral("local-gone")}})},
                      RowDeletion{"edges", "r2", "local-r2",
                                  CompactRow(SqlRow{{"source_id", QStringLiteral("local-gone")},
                                                    {"target_id", QStringLiteral("local-c")}})}};
    MergeReviewDialog dialog({}, plan, QStringLiteral("Garden"));
    QStringList lines = detailLines(&dialog);
    // Seven adds, one update and three deletions. This must be an ASSERT, because the line at
    // index 6, the last add, is taken out next and the index has to exist.
    ASSERT_EQ(lines.size(), 11);
    // A long title is cut to the dialog's width.
    const QString longLine = lines.takeAt(6);
    // Where the cut falls depends on the font, so this line is checked by its start and its
    // closing ellipsis, and the other ten are compared exactly.
    EXPECT_TRUE(longLine.startsWith(QStringLiteral("+ nodes  \"xxx"))) << longLine.toStdString();
    EXPECT_TRUE(longLine.endsWith(QChar(0x2026))) << longLine.toStdString();
    EXPECT_EQ(lines, (QStringList{
                         "+ nodes  \"Apples and pears\"",
                         "+ edges  \"Apples and pears\" \u2192 \"Bees\"",
                         "+ nodes  (empty node)",
                         "+ node_chat_messages  on \"Bees\"",
                         "+ named_styles  style1",
                         "+ nodes  unknown",
                         "~ nodes  \"Bees\"",
                         "\u2212 nodes  \"Old idea\"",
                         "\u2212 ai_contributions  on \"Old idea\"",
                         "\u2212 edges  r2",
                     }));
}

TEST(MergeReviewDialog, EveryLineGetsItsHeightWithTheDetailsOpen) {
    // A note that wraps at the column's width but not at the dialog's, where a layout that measures
    // the column at the dialog's width finds it a line shorter than it is.
    const std::unique_ptr<QLabel> probe(plainLabel({}));
    // Both heights are equal while the text fits on one line. Words are added until it wraps at
    // 440 but needs fewer lines at 700, which finds a suitable length whatever font the test runs
    // with.
    QString note;
    while (probe->heightForWidth(440) == probe->heightForWidth(700)) probe->setText(note += QStringLiteral("ab "));
    MergePlan plan;
    plan.updates = changes("nodes", 8, "u");
    QWidget window;
    window.resize(1000, 2000);
    window.show();
    MergeReviewDialog dialog({note}, plan, QStringLiteral("Garden"), &window);
    // 200 pixels is kept low so that the content has to cope with too little height once the eight
    // detail lines open.
    dialog.resize(800, 200);
    dialog.show();
    QTest::mouseClick(dialog.findChild<QToolButton*>(QStringLiteral("share_sync_details")), Qt::LeftButton);
    // Lets the event loop process the layout changes that the click caused; heights read before
    // that could still be those of the collapsed state.
    QTest::qWait(50);
    auto* content = dialog.findChild<QWidget*>(QStringLiteral("share_sync_content"));
    for (auto* label : content->findChildren<QLabel*>()) {
        // A wrapping label's height depends on the width it was given, so it is measured at its
        // actual width. Labels that do not wrap are held to their size hint. The details label is
        // included here, unlike in paragraphs.
        const int needed =
            label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << label->text().toStdString();
    }
}

TEST(MergeReviewDialog, ConflictsAreCountedInTheirBoxAndWarningsComeBeforeNotes) {
    struct Case {
        int conflicts;
        const char* text;
    };
    // One and two conflicts cover the singular and the plural wording.
    for (const Case& c : {Case{1, "1 change edited on both sides"}, Case{2, "2 changes edited on both sides"}}) {
        MergePlan plan;
        plan.updates = changes("nodes", 1, "u");
        // The ids c0 and c1 match no row in the updates, so if one turned up in the details it
        // could have come from nowhere but the conflicts.
        for (int i = 0; i < c.conflicts; ++i) plan.conflicts << MergeConflict{"nodes", QStringLiteral("c%1").arg(i)};
        plan.warnings = {QStringLiteral("The sender forgot deletions.")};
        MergeReviewDialog dialog({QStringLiteral("Repaired a link.")}, plan, QStringLiteral("Garden"));
        EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("share_sync_conflicts"))->text(), QLatin1String(c.text));
        const QStringList texts = paragraphs(&dialog);
        const qsizetype warning = texts.indexOf(QStringLiteral("The sender forgot deletions."));
        const qsizetype note = texts.indexOf(QStringLiteral("Repaired a link."));
        // indexOf gives -1 for a missing text, and then a note at index 0 would satisfy the next
        // check. Requiring the warning first rules that out.
        ASSERT_GE(warning, 0);
        EXPECT_EQ(note, warning + 1);
        EXPECT_FALSE(detailLines(&dialog).join(u'\n').contains(QStringLiteral("c0")));
    }
}

// The box names each row edited on both sides by what it will read after the import: the sender's
// title where the sender's version wins, this copy's where it is kept, cut to the box's width.
TEST(MergeReviewDialog, ConflictsNameTheirNodes) {
    const auto node = [](const char* origin, const char* title) {
        return SqlRow{{"origin_id", QString::fromUtf8(origin)}, {"node_text", QString::fromUtf8(title)}};
    };
    MergePlan plan;
    plan.tables = {{"nodes", {node("ob", "Bifana"), node("os", "Sardines"), node("olong", QByteArray(200, 'x'))}},
                   {"edges", {SqlRow{{"origin_id", QStringLiteral("r1")}, {"source_id", QStringLiteral("ob")},
                                     {"target_id", QStringLiteral("os")}}}}};
    // "ob" is among the updates, so the sender's version wins and its title is the one shown. "os"
    // is listed as kept below and takes its title from the local reading.
    plan.updates = {RowChange{"nodes", "ob", node("ob", "Bifana"), {}, {}}};
    plan.conflicts = {MergeConflict{"nodes", "ob"}, MergeConflict{"nodes", "os"}, MergeConflict{"edges", "r1"},
                      MergeConflict{"nodes", "olong"}};
    plan.kept = {KeptRow{"nodes", "os"}};
    auto reading = std::make_shared<LocalSyncSnapshot>();
    // The local title differs from the sender's "Sardines", so the expected "Sardines (June)" can
    // have come from nowhere but this row, found by table name and origin id.
    reading->rows["nodes"].insert("os", LocalRow{"local-s", "os", {}, std::nullopt,
                                                 CompactRow(SqlRow{{"node_text", QStringLiteral("Sardines (June)")}})});
    plan.localReading = reading;
    MergeReviewDialog dialog({}, plan, QStringLiteral("Food"));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("share_sync_conflicts"))->text(),
              QStringLiteral("4 changes edited on both sides"));
    auto* names = dialog.findChild<QLabel*>(QStringLiteral("share_sync_conflict_names"));
    ASSERT_TRUE(names);
    QStringList lines = names->text().split(u'\n');
    ASSERT_EQ(lines.size(), 4);
    const QString longLine = lines.takeLast();
    EXPECT_TRUE(longLine.startsWith(QStringLiteral("\"xxx"))) << longLine.toStdString();
    EXPECT_TRUE(longLine.endsWith(QChar(0x2026))) << longLine.toStdString();
    // The names follow the order of plan.conflicts. The edge is not among the kept rows, so its
    // end reads "Sardines" from the sender's titles, although the node itself is shown as
    // "Sardines (June)".
    EXPECT_EQ(lines, (QStringList{"\"Bifana\"", "\"Sardines (June)\"", "\"Bifana\" \u2192 \"Sardines\""}));
}

TEST(MergeReviewDialog, ARefusedPlanOffersOnlyTheCopyAndExplainsWhy) {
    MergePlan plan;
    // The plan has rows to add on purpose: a refusal must hide the counts and the details even
    // when there would be something to show.
    plan.adds = changes("nodes", 2, "n");
    plan.refusal = RefusalReason::senderForgotDeletions;
    MergeReviewDialog dialog({}, plan, QStringLiteral("Garden"));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("share_sync_title"))->text(), QStringLiteral("Cannot merge this file"));
    // Comparing the full list also proves that no legend, count or other label is left beside the
    // two sentences.
    EXPECT_EQ(paragraphs(&dialog),
              (QStringList{"The sender has forgotten deletions that you may never have seen, so merging this file could "
                           "bring back things they deleted.",
                           "Importing it as a separate copy is safe: it leaves \"Garden\" alone."}));
    EXPECT_FALSE(dialog.findChild<QPushButton*>(QStringLiteral("share_sync_apply")));
    EXPECT_TRUE(dialog.findChild<QPushButton*>(QStringLiteral("share_sync_copy")));
    EXPECT_FALSE(dialog.findChild<QToolButton*>(QStringLiteral("share_sync_details")));
    EXPECT_EQ(countOf(&dialog, "add"), QStringLiteral("<none>"));
}

TEST(MergeReviewDialog, EachWayOfClosingGivesItsChoice) {
    MergePlan plan;
    plan.updates = changes("nodes", 1, "u");
    struct Case {
        const char* name;
        std::function<void(QDialog*)> close;
        MergeReviewChoice expected;
    };
    // The returned function keeps the key by value, so it stays usable after click has returned.
    // The button is looked up when the function runs, since no dialog exists while the cases are
    // built.
    const auto click = [](const char* key) {
        return [key](QDialog* d) { QTest::mouseClick(d->findChild<QPushButton*>(QLatin1String(key)), Qt::LeftButton); };
    };
    const Case cases[] = {
        {"apply", click("share_sync_apply"), MergeReviewChoice::apply},
        {"copy", click("share_sync_copy"), MergeReviewChoice::copy},
        {"cancel", click("share_sync_cancel"), MergeReviewChoice::cancel},
        {"escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, MergeReviewChoice::cancel},
        {"closed", [](QDialog* d) { d->close(); }, MergeReviewChoice::cancel},
    };
    // Each case gets its own window, so the search for the dialog cannot find one left over from
    // the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(800, 600);
        window.show();
        auto task = showMergeReview(&window, {}, plan, QStringLiteral("Garden"));
        QDialog* dialog = nullptr;
        // The condition also stores the dialog it finds, so the pointer is set once the wait
        // succeeds. A visible dialog is required, because the clicks and keys that follow are
        // meant for a dialog on screen.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (dialog = window.findChild<QDialog*>(QStringLiteral("share_sync_preview"))) && dialog->isVisible(); },
            2000));
        c.close(dialog);
        // The dialog is already closed at this point, so the task has its answer to hand over.
        // Escape and closing the window must both count as cancel.
        EXPECT_EQ(runTask(std::move(task)), c.expected);
    }
}

}  // namespace
}  // namespace tarnwell
