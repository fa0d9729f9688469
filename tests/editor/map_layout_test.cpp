// The measurer that places new nodes of a sheet away from its canvas: what the canvas measured on
// that sheet and which nodes of the map carry contribution rows.

#include "app/db/database_providers.h"
#include "app/editor/ai_contributions.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_layout.h"
#include "tests/editor/canvas_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

class MapLayoutTest : public test::OpenedMapFixture {
protected:
    // Only the row id and the node vary; the map is fixed to m1, the one whose ids the tests ask
    // for.
    void addContribution(const QString& id, const QString& nodeId) {
        AiContributionsCompanion row;
        row.id = id;
        row.nodeId = nodeId;
        row.mapId = QStringLiteral("m1");
        row.contributionType = QStringLiteral("child_node");
        row.modelName = QStringLiteral("m");
        row.addedAt = Timestamp::fromSecondsSinceEpoch(1000);
        test::runTask(scope.read(mapDatabaseProvider)->upsertAiContribution(row));
    }
};

TEST_F(MapLayoutTest, TheSheetsMeasuredSizesAndTheMapsContributedNodesReachTheMeasurer) {
    addNode(QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("root"));
    addContribution(QStringLiteral("r1"), QStringLiteral("a"));
    const QHash<QString, PresizedBox> measured{{QStringLiteral("a"), PresizedBox{QStringLiteral("sig"), QSizeF(120, 40)}}};
    scope.read(measuredSizesBySheet(QStringLiteral("s1")))->publish(measured);
    // A size published for sheet s2 must not reach the measurer for s1, which is why exactly one
    // presized entry is expected below.
    scope.read(measuredSizesBySheet(QStringLiteral("s2")))
        ->publish({{QStringLiteral("b"), PresizedBox{QStringLiteral("other"), QSizeF(1, 1)}}});
    // The ids are read to the end first, since forSheet hands back its measurer directly and not
    // as a task that could be awaited.
    test::runTask(scope.read(aiContributedNodeIds(QStringLiteral("m1")))->value());

    // The unusual size is there to be recognised again in baseFont(), which shows that the
    // caller's font is used.
    QFont font(QStringLiteral("Serif"), 17);
    const std::shared_ptr<NodeSizeMeasurer> measurer =
        MapLayout::forSheet(scope, QStringLiteral("m1"), QStringLiteral("s1"), font);
    EXPECT_EQ(measurer->aiNodeIds(), QSet<QString>{QStringLiteral("a")});
    ASSERT_EQ(measurer->presized().size(), 1);
    EXPECT_EQ(measurer->presized().value(QStringLiteral("a")).size, QSizeF(120, 40));
    EXPECT_EQ(measurer->baseFont().pointSize(), 17);
}

TEST_F(MapLayoutTest, ContributedNodesThatCannotBeReadCountAsNone) {
    addNode(QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("root"));
    // Node a does have a contribution, so the empty set at the end comes from the failed read and
    // not from a map without contributions.
    addContribution(QStringLiteral("r1"), QStringLiteral("a"));
    run(QStringLiteral("DROP TABLE ai_contributions"));
    const std::shared_ptr<ContributedNodeIds> reader = scope.read(aiContributedNodeIds(QStringLiteral("m1")));
    // Confirms that the read really throws, so the next check is about how forSheet copes with
    // that failure.
    EXPECT_ANY_THROW(test::runTask(reader->value()));
    EXPECT_TRUE(MapLayout::forSheet(scope, QStringLiteral("m1"), QStringLiteral("s1"))->aiNodeIds().isEmpty());
}

}  // namespace
}  // namespace tarnwell
