// The AI contributions of a node as its properties panel lists them: age texts on the test clock,
// the kind badges and the rows' texts.

#include "app/db/database_providers.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/ai_contributions_section_widget.h"
#include "app/editor/ai_edit_entries.h"
#include "app/editor/node_properties_panel.h"
#include "tests/editor/canvas_test_support.h"
#include "tests/editor/editor_fixtures.h"
#include "tests/support/manual_clock.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Checks the AI contributions list from its smallest parts up: age text and kind badge as plain
// functions, then the section widget on a manual clock, then the section inside a node's
// properties panel. Ages are counted back from one fixed instant, so those results do not depend
// on when the test runs. The panel tests go through the database instead: a row is written, the
// open panel loads it, and the test pumps events until the badges appear. Widgets are found by
// object name.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

struct AgeCase {
    const char* name;
    std::chrono::seconds ago;
    const char* text;  // none: the row's local date
};

class ContributionAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(ContributionAge, ReadsAsTheSectionShowsIt) {
    const AgeCase& c = GetParam();
    const Timestamp added = Timestamp::fromTimePoint(kNow - c.ago);
    // The date is built here in local time rather than written out, because the calendar day of
    // the same instant differs between time zones.
    const QString expected = c.text ? QString::fromUtf8(c.text)
                                    : QDateTime::fromMSecsSinceEpoch(added.millisecondsSinceEpoch(), Qt::LocalTime)
                                          .toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_EQ(contributionAge(added, kNow), expected);
}

// The cases sit near the changes of unit, and parts of a unit are dropped, not rounded: 59 min 59
// s reads "59m ago", 61 min reads "1h ago", and 6 days 23 h still reads "6d ago". At 7 days the
// date takes over, and an instant ahead of the clock reads "just now".
INSTANTIATE_TEST_SUITE_P(
    Ages, ContributionAge,
    ::testing::Values(AgeCase{"future", -3600s, "just now"}, AgeCase{"seconds59", 59s, "just now"},
                      AgeCase{"minutes61", 61min, "1h ago"}, AgeCase{"minutes59", 59min + 59s, "59m ago"},
                      AgeCase{"days6hours23", 6 * 24h + 23h, "6d ago"}, AgeCase{"days7", 7 * 24h, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContributionBadges, EachKindHasItsBadgeAndAnyOtherReadsAI) {
    // Kinds are matched with their case, so "Note" gets the same badge as an empty kind.
    // QColor::name() gives lower-case #rrggbb, which is why the expected colours are written that
    // way.
    const QList<std::tuple<QString, QString, QString>> cases{
        {"child_node", "NODE", "#1976d2"}, {"detail", "DETAIL", "#2e7d32"}, {"note", "NOTE", "#f57f17"},
        {"link", "LINK", "#7c4dff"},       {"paper", "PAPER", "#00838f"},   {"Note", "AI", "#546e7a"},
        {"", "AI", "#546e7a"}};
    for (const auto& [type, text, colour] : cases) {
        const ContributionBadge badge = contributionBadge(type);
        EXPECT_EQ(badge.text, text) << type.toStdString();
        EXPECT_EQ(badge.colour.name(), colour) << type.toStdString();
    }
}

// The type doubles as the id, so two rows of one type in a list would share an id. No preview
// (nullopt) and an empty one are different inputs.
DbAiContribution row(const QString& type, const QString& model, std::chrono::seconds ago,
                     std::optional<QString> preview = std::nullopt) {
    DbAiContribution row;
    row.id = type;
    row.contributionType = type;
    row.modelName = model;
    row.addedAt = Timestamp::fromTimePoint(kNow - ago);
    row.contentPreview = std::move(preview);
    return row;
}

// findChildren searches the whole subtree and matches the object name exactly. The texts come in
// the order of the widget tree, so comparing lists checks the order of the rows as well as their
// content.
QStringList labelTexts(const QWidget& root, const QString& key) {
    QStringList texts;
    for (const QLabel* label : root.findChildren<QLabel*>(key)) texts << label->text();
    return texts;
}

TEST(AiContributionsSectionView, ListsTheRowsInTheirOrderOrSaysThereAreNone) {
    auto clock = std::make_shared<test::ManualClock>();
    clock->time = kNow;
    // "summary" is not a known kind and so must read "AI"; its empty preview must make no label.
    // The first preview holds tags so that the text format check below has something to tell
    // apart.
    AiContributionsSection section({row("note", "qwen", 120s, QStringLiteral("<b>Plain</b> text")),
                                    row("summary", "llama", 2h, QStringLiteral(""))},
                                   clock);
    section.resize(320, 300);
    EXPECT_EQ(labelTexts(section, QStringLiteral("ai_contributions_header")), QStringList{"AI CONTRIBUTIONS"});
    EXPECT_EQ(labelTexts(section, QStringLiteral("ai_contribution_badge")), (QStringList{"NOTE", "AI"}));
    EXPECT_EQ(labelTexts(section, QStringLiteral("ai_contribution_meta")),
              (QStringList{"qwen  ·  2m ago", "llama  ·  2h ago"}));
    const auto previews = section.findChildren<QLabel*>(QStringLiteral("ai_contribution_preview"));
    ASSERT_EQ(previews.size(), 1) << "an empty preview is left out";
    EXPECT_EQ(previews[0]->textFormat(), Qt::PlainText);
    EXPECT_TRUE(labelTexts(section, QStringLiteral("ai_contributions_none")).isEmpty());

    // No events run between this call and the checks, so the old rows must already be out of the
    // widget tree; ones merely waiting for deferred deletion would still be found.
    section.setRows({});
    EXPECT_EQ(labelTexts(section, QStringLiteral("ai_contributions_none")), QStringList{"No AI contributions yet."});
    EXPECT_TRUE(section.findChildren<QWidget*>(QStringLiteral("ai_contribution_row")).isEmpty());
}

TEST(AiContributionsSectionView, APreviewIsCutToFourLinesWithAnEllipsis) {
    auto clock = std::make_shared<test::ManualClock>();
    clock->time = kNow;
    QString longText;
    for (int i = 0; i < 60; ++i) longText += QStringLiteral("word%1 ").arg(i);
    AiContributionsSection section({row("detail", "m", 10s, longText)}, clock);
    section.resize(200, 400);
    section.show();
    QCoreApplication::processEvents();
    auto* preview = section.findChild<QLabel*>(QStringLiteral("ai_contribution_preview"));
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->text().endsWith(QStringLiteral("…"))) << preview->text().toStdString();
    EXPECT_LE(preview->heightForWidth(preview->width()), preview->fontMetrics().lineSpacing() * 4 + 4);
}

// The properties panel of node a (root → a), which may carry contribution rows.
class PropertiesContributions : public test::OpenedMapFixture {
protected:
    // The base goes first because addNode needs its open map. The window is shown because a child
    // widget reports isVisible() only while its ancestors are shown, and the research test reads
    // that.
    void SetUp() override {
        OpenedMapFixture::SetUp();
        addNode(QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("root"));
        window_.resize(1000, 800);
        window_.show();
    }
    void addRow(const QString& id, const QString& type) {
        AiContributionsCompanion row;
        row.id = id;
        row.nodeId = QStringLiteral("a");
        row.mapId = QStringLiteral("m1");
        row.contributionType = type;
        row.modelName = QStringLiteral("m");
        row.addedAt = Timestamp::fromSecondsSinceEpoch(1000);
        test::runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(row));
    }
    NodePropertiesPanel* openPanel(MapNode node, bool showContributions = false) {
        NodePropertiesSources sources;
        sources.scope = &scope;
        sources.mapId = QStringLiteral("m1");
        sources.showContributions = showContributions;
        return openNodePropertiesPanel(&window_, node, sources);
    }
    MapNode nodeA() {
        MapNode node = test::makeNode(QStringLiteral("a"), QStringLiteral("root"));
        node.mapId = QStringLiteral("m1");
        return node;
    }
    template <class Condition>
    static bool waitUntil(Condition condition) {
        QDeadlineTimer deadline(5000);
        while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Asked once more after the loop, so a condition met just as the five seconds run out
        // still counts.
        return condition();
    }
    static QStringList badges(const QWidget* panel) { return labelTexts(*panel, QStringLiteral("ai_contribution_badge")); }

    // A member of the derived fixture is destroyed before those of the base, so widgets in this
    // window go before the scope their sources point to.
    QWidget window_;
};

TEST_F(PropertiesContributions, RowsLoadedForANodeWithNothingElseReplaceTheEmptyState) {
    addRow(QStringLiteral("r1"), QStringLiteral("child_node"));
    const QPointer<NodePropertiesPanel> panel = openPanel(nodeA());
    ASSERT_TRUE(waitUntil([&] { return !badges(panel).isEmpty(); }));
    EXPECT_FALSE(panel->isEmptyState());
    EXPECT_EQ(badges(panel), QStringList{"NODE"});
    EXPECT_FALSE(panel->findChild<QWidget*>(QStringLiteral("node_properties_contributions_divider")))
        << "nothing else is attached, so no divider";

    // A refresh of the readers (a review's Undo deleting rows) shows the rows as they are now.
    addRow(QStringLiteral("r2"), QStringLiteral("note"));
    scope.invalidate(nodeContributions(NodeRef{QStringLiteral("m1"), QStringLiteral("a")}));
    EXPECT_TRUE(waitUntil([&] { return badges(panel).size() == 2; }));
    panel->close();
}

TEST_F(PropertiesContributions, OpenedFromTheBadgeItShowsTheEmptySectionAfterTheNote) {
    MapNode node = nodeA();
    node.noteHtml = QStringLiteral("<p>n</p>");
    const QPointer<NodePropertiesPanel> withNote = openPanel(node, true);
    EXPECT_EQ(labelTexts(*withNote, QStringLiteral("ai_contributions_none")), QStringList{"No AI contributions yet."});
    EXPECT_TRUE(withNote->findChild<QWidget*>(QStringLiteral("node_properties_contributions_divider")));
    withNote->close();

    const QPointer<NodePropertiesPanel> bare = openPanel(nodeA(), true);
    EXPECT_FALSE(bare->isEmptyState());
    EXPECT_FALSE(bare->findChild<QWidget*>(QStringLiteral("node_properties_contributions_divider")));
    bare->close();
}

TEST_F(PropertiesContributions, BothResearchButtonsCloseThePanelBeforeTheResearchPanelOpens) {
    // The bare node opens the empty state and the one with a note the ordinary panel; a research
    // button is found under the same object name in both.
    for (const bool withNote : {false, true}) {
        MapNode node = nodeA();
        if (withNote) node.noteHtml = QStringLiteral("<p>n</p>");
        const QPointer<NodePropertiesPanel> panel = openPanel(node);
        ASSERT_EQ(panel->isEmptyState(), !withNote);
        // Left unset if the callback never runs, so comparing it with false below fails both for a
        // missing call and for a panel still showing.
        std::optional<bool> panelShownAtOpening;
        QString openedFor;
        scope.read(aiEditEntriesProvider)->openResearch = [&](QWidget*, MapNode opened, ReflowContext) {
            // The QPointer reads null once the panel is deleted, so a panel closed by deletion
            // counts as not shown.
            panelShownAtOpening = panel && panel->isVisible();
            openedFor = opened.id;
        };
        panel->findChild<QAbstractButton*>(QStringLiteral("node-properties-ai-research-button"))->click();
        EXPECT_EQ(panelShownAtOpening, false) << withNote;
        EXPECT_EQ(openedFor, QStringLiteral("a"));
    }
}

}  // namespace
}  // namespace tarnwell
