/*
 * Tests the marks that a code analysis leaves on a node as attributes: which attributes become
 * shown marks, what text a mark gives, what clearing removes, and which buttons the marks panel
 * offers. Listing turns attributes into marks; clearing takes the listed marks and gives back the
 * attributes without them. The panel tests build their marks by hand, so they do not depend on how
 * marks are derived from a node.
 */
#include "app/editor/analysis_marks.h"
#include "app/editor/analysis_marks_panel.h"
#include "app/ui/app_dialog.h"

#include "editor_fixtures.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

MapNode analysed(QList<NodeAttribute> attributes) {
    MapNode node = makeNode(QStringLiteral("n"));
    node.attributes = std::move(attributes);
    return node;
}

QStringList kindsOf(const QList<AnalysisMarkInfo>& marks) {
    QStringList kinds;
    for (const AnalysisMarkInfo& mark : marks) kinds << name(mark.kind);
    return kinds;
}

// Keeps the list order and writes key=value, so a comparison also catches a changed order or
// value.
QStringList keysOf(const QList<NodeAttribute>& attributes) {
    QStringList keys;
    for (const NodeAttribute& attribute : attributes) keys << attribute.key + QLatin1Char('=') + attribute.value;
    return keys;
}

TEST(AnalysisMarksTest, MarksNeedAnAnalysisKeyAndStaleShowsOnlyWhenTheSheetSaysSo) {
    const NodeAttribute stale{QStringLiteral("twl.analysisStale"), QStringLiteral("1")};
    const NodeAttribute incomplete{QStringLiteral("twl.analysisIncomplete"), QStringLiteral("timeout")};
    const NodeAttribute truncated{QStringLiteral("twl.analysisTruncated"), QStringLiteral("3")};
    const NodeAttribute key{QStringLiteral("twl.analysisKey"), QStringLiteral("src/a.cpp")};
    const NodeAttribute emptyKey{QStringLiteral("twl.analysisKey"), QString()};

    EXPECT_TRUE(analysisMarksOf(analysed({stale, incomplete, truncated}), true).isEmpty()) << "no analysis key";
    EXPECT_TRUE(analysisMarksOf(analysed({emptyKey, stale, truncated}), true).isEmpty()) << "an empty key is none";
    // The order is fixed whatever the attribute order.
    EXPECT_EQ(kindsOf(analysisMarksOf(analysed({truncated, incomplete, stale, key}), true)),
              (QStringList{"AnalysisMarkKind.stale", "AnalysisMarkKind.incomplete", "AnalysisMarkKind.truncated"}));
    // The node still carries the stale attribute; the flag alone hides it and leaves the other
    // mark.
    EXPECT_EQ(kindsOf(analysisMarksOf(analysed({key, stale, truncated}), false)),
              QStringList{"AnalysisMarkKind.truncated"});

    // What the canvas draws is always the first of the listed marks.
    for (const QList<NodeAttribute>& attributes : {QList<NodeAttribute>{stale, incomplete, truncated},
                                                  {emptyKey, stale, truncated},
                                                  {truncated, incomplete, stale, key},
                                                  {key, stale, truncated},
                                                  {key, incomplete},
                                                  {key}}) {
        // The flag can change the answer: key, stale and truncated give stale first with it and
        // truncated first without it. The key alone gives an empty list, so the first kind must
        // then be nullopt.
        for (const bool staleShown : {true, false}) {
            const MapNode node = analysed(attributes);
            const auto listed = analysisMarksOf(node, staleShown);
            // The expected value comes from the list and is not written out, so the two functions
            // cannot drift apart in their order or conditions.
            EXPECT_EQ(firstAnalysisMarkKind(node, staleShown),
                      listed.isEmpty() ? std::nullopt : std::optional(listed.first().kind))
                << keysOf(attributes).join(u' ').toStdString() << " stale shown " << staleShown;
        }
    }

    const auto marks = analysisMarksOf(analysed({key, stale}), true);
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks[0].attributeKey, QStringLiteral("twl.analysisStale"));
    EXPECT_EQ(marks[0].title, QStringLiteral("No longer found in the project"));
}

TEST(AnalysisMarksTest, IncompleteReasonsMatchTheCodeExactly) {
    // A code outside the six known ones falls back to "a request failed", and so does a known one
    // with a capital or a leading space: codes are neither trimmed nor case-folded, unlike the
    // count in the truncated text, which is trimmed.
    const std::vector<std::pair<QString, QString>> cases = {
        {"undecided", "the model did not decide what is beneath it"},
        {"rejected", QStringLiteral("the model\u2019s answer was refused")},
        {"budget", "the request ran out of turns"},
        {"unsupportedModel", "the model did not use the tools"},
        {"timeout", "the request took too long"},
        {"unavailable", "the project could not be read"},
        {"Timeout", "a request failed"},
        {" timeout", "a request failed"},
        {"", "a request failed"},
    };
    for (const auto& [code, reason] : cases) EXPECT_EQ(incompleteReasonText(code), reason) << code.toStdString();
    // The reason is put after the colon of a fixed sentence, so a reason must read on from there
    // without a capital or a full stop.
    EXPECT_EQ(incompleteMarkText(QStringLiteral("timeout")),
              QStringLiteral("The analysis could not finish here: the request took too long. What is beneath this "
                             "node may be missing."));
}

TEST(AnalysisMarksTest, TruncatedTextCountsChildrenWithTheRightPlural) {
    // Spaces around the count are accepted, and exactly 1 gives the singular "child" and "it was".
    // What is not a positive whole number (0, -4, 1.5, abc, empty) leaves the number out and uses
    // the plural, so the sentence still reads: "The analysis found more children here than one
    // node may hold; they were left out."
    const std::vector<std::pair<QString, QString>> cases = {
        {"1", "1 more child here than one node may hold; it was"},
        {" 1 ", "1 more child here than one node may hold; it was"},
        {"12", "12 more children here than one node may hold; they were"},
        {"0", "more children here than one node may hold; they were"},
        {"-4", "more children here than one node may hold; they were"},
        {"abc", "more children here than one node may hold; they were"},
        {"1.5", "more children here than one node may hold; they were"},
        {"", "more children here than one node may hold; they were"},
    };
    for (const auto& [count, middle] : cases)
        EXPECT_EQ(truncatedMarkText(count), QStringLiteral("The analysis found ") + middle + QStringLiteral(" left out."))
            << count.toStdString();
}

TEST(AnalysisMarksTest, ClearingRemovesExactlyTheShownMarks) {
    const MapNode node = analysed({{QStringLiteral("owner"), QStringLiteral("me")},
                                   {QStringLiteral("twl.analysisKey"), QStringLiteral("k")},
                                   {QStringLiteral("twl.analysisStale"), QStringLiteral("1")},
                                   {QStringLiteral("twl.analysisIncomplete"), QStringLiteral("budget")},
                                   {QStringLiteral("twl.analysisTruncated"), QStringLiteral("4")},
                                   {QStringLiteral("size"), QStringLiteral("L")}});
    // The stale mark is not shown here, so it stays.
    const auto marks = analysisMarksOf(node, false);
    // Six attributes go in and four come out: incomplete and truncated were listed, so they go;
    // stale was not listed, so it remains. The analysis key and the unrelated attributes keep
    // their values and their order.
    EXPECT_EQ(keysOf(attributesWithoutMarks(node, marks)),
              (QStringList{"owner=me", "twl.analysisKey=k", "twl.analysisStale=1", "size=L"}));
}

// The panel's buttons as "key:text", a filled one marked with "*", in their order.
QStringList panelButtons(QWidget* dialog) {
    // The name prefix passes over other buttons of the dialog. isDefault() stands for the filled
    // look, so the star also checks which button the dialog takes as its default.
    QStringList shown;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->objectName().startsWith(QLatin1String("analysis-marks-")))
            shown << button->objectName() + u':' + button->text() +
                         (button->isDefault() ? QStringLiteral("*") : QString());
    return shown;
}

TEST(AnalysisMarksTest, ThePanelOffersWhatTheShownMarksAllow) {
    const AnalysisMarkInfo stale{AnalysisMarkKind::stale, QStringLiteral("twl.analysisStale"), QStringLiteral("Gone"),
                                 QStringLiteral("Not found.")};
    const AnalysisMarkInfo incomplete{AnalysisMarkKind::incomplete, QStringLiteral("twl.analysisIncomplete"),
                                      QStringLiteral("Gave up"), QStringLiteral("Could not finish.")};
    const AnalysisMarkInfo truncated{AnalysisMarkKind::truncated, QStringLiteral("twl.analysisTruncated"),
                                     QStringLiteral("More"), QStringLiteral("Left out.")};
    struct Case {
        const char* name;
        QList<AnalysisMarkInfo> marks;
        // False stands for a node that may not be deleted, as the sheet's root in the last case.
        bool canDelete;
        bool extendReady;
        QStringList buttons;
        // The button clicked and the answer it gives.
        const char* click;
        AnalysisMarkAction answer;
    };
    // Delete needs a stale mark and canDelete; extend needs a truncated mark and extendReady, so
    // "only stale, extend ready" has no extend button. Clear is there in each case and reads
    // "marks" from two marks on. The default is extend where it is offered and clear otherwise,
    // not delete: with stale and truncated marks, turning extendReady off moves the star from
    // extend to clear.
    const QList<Case> cases = {
        {"stale and truncated, extend ready",
         {stale, truncated},
         true,
         true,
         {"analysis-marks-delete:Delete node", "analysis-marks-clear:Clear marks",
          "analysis-marks-extend:Extend from code*"},
         "analysis-marks-extend",
         AnalysisMarkAction::extendFromCode},
        {"stale and truncated, extend not ready",
         {stale, truncated},
         true,
         false,
         {"analysis-marks-delete:Delete node", "analysis-marks-clear:Clear marks*"},
         "analysis-marks-delete",
         AnalysisMarkAction::deleteNode},
        {"only stale, extend ready",
         {stale},
         true,
         true,
         {"analysis-marks-delete:Delete node", "analysis-marks-clear:Clear mark*"},
         "analysis-marks-clear",
         AnalysisMarkAction::clear},
        {"only incomplete, extend not ready",
         {incomplete},
         true,
         false,
         {"analysis-marks-clear:Clear mark*"},
         "analysis-marks-clear",
         AnalysisMarkAction::clear},
        {"incomplete and truncated, extend ready",
         {incomplete, truncated},
         true,
         true,
         {"analysis-marks-clear:Clear marks", "analysis-marks-extend:Extend from code*"},
         "analysis-marks-clear",
         AnalysisMarkAction::clear},
        {"stale on the sheet's root",
         {stale},
         false,
         false,
         {"analysis-marks-clear:Clear mark*"},
         "analysis-marks-clear",
         AnalysisMarkAction::clear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.show();
        // Unset until the callback runs, so a click that answers nothing fails the comparison
        // instead of matching some enum value.
        std::optional<AnalysisMarkAction> answered;
        AppDialog* dialog =
            openAnalysisMarksPanel(&window, QStringLiteral("Checkout"), c.marks, c.canDelete, c.extendReady,
                                   [&](AnalysisMarkAction action) { answered = action; });
        EXPECT_EQ(dialog->objectName(), QStringLiteral("analysis-marks-dialog"));
        EXPECT_EQ(panelButtons(dialog), c.buttons);
        dialog->findChild<QPushButton*>(QString::fromLatin1(c.click))->click();
        // Read straight after the click: the answer has to come during click(), with no further
        // events run in between.
        EXPECT_EQ(answered, c.answer);
    }
}

TEST(AnalysisMarksTest, AnUntitledNodesPanelIsTitledByTheAnalysis) {
    const AnalysisMarkInfo truncated{AnalysisMarkKind::truncated, QStringLiteral("twl.analysisTruncated"),
                                     QStringLiteral("More"), QStringLiteral("Left out.")};
    // A null title and one of only spaces and a line break both count as untitled, so a title is
    // judged by what is left after trimming.
    for (const QString& title : {QString(), QStringLiteral("  \n ")}) {
        QWidget window;
        AppDialog* dialog = openAnalysisMarksPanel(&window, title, {truncated}, true, false, {});
        QStringList labels;
        for (QLabel* label : dialog->findChildren<QLabel*>()) labels << label->text();
        EXPECT_TRUE(labels.contains(QStringLiteral("Marked by the analysis"))) << labels.join(u'|').toStdString();
        dialog->reject();
    }
}

}  // namespace
