/*
 * Checks how an attribute edit is merged with what the database holds when the edit is written.
 * The fixture's node plays the editor's copy, which a test sets apart from the row it writes with
 * store(). A command built from that copy and a new list is pushed, settle() lets the queue run
 * it, and stored() reads the row back. Keys starting with twl. are merged apart from the user's
 * own keys, and the last test drives that merge directly.
 */
#include "app/core/errors.h"
#include "app/editor/commands/set_attributes_command.h"
#include "app/editor/undo_history.h"
#include "app/model/stored_json.h"
#include "../db/map_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace tarnwell {
// Both functions live in the namespace of NodeAttribute so that argument-dependent lookup finds
// them from inside QList and GoogleTest.
bool operator==(const NodeAttribute& a, const NodeAttribute& b) { return a.key == b.key && a.value == b.value; }
void PrintTo(const NodeAttribute& attribute, std::ostream* out) {
    *out << attribute.key.toStdString() << "=" << attribute.value.toStdString();
}
}  // namespace tarnwell

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

using Attributes = QList<NodeAttribute>;

QString text(const Attributes& attributes) { return QString::fromStdString(toJsonText(attributes)); }

class SetAttributesCommandTest : public MapFixture {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a"), QStringLiteral("m1"));
        node.id = QStringLiteral("a");
        node.mapId = QStringLiteral("m1");
        node.sheetId = QStringLiteral("s1");
    }
    void store(const Attributes& attributes) {
        run(QStringLiteral("UPDATE nodes SET attributes_json = ? WHERE id = 'a'"), {text(attributes)});
    }
    Attributes stored() {
        return fromJsonText<Attributes>(
            std::get<QString>(scalar(QStringLiteral("SELECT attributes_json FROM nodes WHERE id = 'a'"))).toStdString());
    }
    // The queued work needs the event loop to finish, so events are pumped for up to ten seconds.
    // The ASSERT leaves this helper only, not the calling test.
    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history.dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history.dbWorkQueue()->isIdle());
    }

    MapNode node;
    UndoHistory history{{}};
};

}  // namespace


TEST_F(SetAttributesCommandTest, AUserEditKeepsAReservedValueTheDatabaseChangedMeanwhile) {
    node.attributes = {{"owner", "ann"}, {"twl.analysisHash", "h1"}};
    // An analysis run rewrote the hash after the editor loaded the node.
    store({{"owner", "ann"}, {"twl.analysisHash", "h2"}});

    // The hash is h1 in both the node and the new list, so it counts as unchanged and the stored
    // h2 survives.
    history.push(std::make_shared<SetAttributesCommand>(database_, history, node,
                                                        Attributes{{"owner", "bob"}, {"twl.analysisHash", "h1"}}));
    settle();
    EXPECT_EQ(stored(), (Attributes{{"owner", "bob"}, {"twl.analysisHash", "h2"}}));

    history.undo();
    settle();
    EXPECT_EQ(stored(), (Attributes{{"owner", "ann"}, {"twl.analysisHash", "h2"}}));
}

TEST_F(SetAttributesCommandTest, AReservedOnlyChangeLeavesTheStoredUserEntries) {
    node.attributes = {{"owner", "ann"}, {"twl.analysisStale", "true"}};
    store({{"owner", "carl"}, {"note", "x"}, {"twl.analysisStale", "true"}});

    // Dropping twl.analysisStale is the sole difference from the node, so the stored owner stays
    // carl and note stays too.
    history.push(std::make_shared<SetAttributesCommand>(database_, history, node, Attributes{{"owner", "ann"}}));
    settle();
    EXPECT_EQ(stored(), (Attributes{{"owner", "carl"}, {"note", "x"}}));

    history.undo();
    settle();
    EXPECT_EQ(stored(), (Attributes{{"owner", "carl"}, {"note", "x"}, {"twl.analysisStale", "true"}}));
}

TEST(ReservedAttributeUpdates, UpdatesInPlaceRemovesAppendsAndKeepsTheFirstOfADuplicate) {
    const Attributes stored{{"twl.a", "1"}, {"owner", "ann"}, {"twl.b", "2"}, {"twl.a", "dup"}, {"twl.c", "3"}};
    const ReservedAttributeChanges changes{{"twl.a", QStringLiteral("9")}, {"twl.b", std::nullopt}, {"twl.d", QStringLiteral("4")}};
    // The first twl.a becomes 9 in its place and the second goes; twl.b has no value and is
    // removed; twl.d is new and goes last.
    EXPECT_EQ(applyReservedAttributeUpdates(stored, changes),
              (Attributes{{"twl.a", "9"}, {"owner", "ann"}, {"twl.c", "3"}, {"twl.d", "4"}}));
    EXPECT_THROW(applyReservedAttributeUpdates(stored, {{"owner", QStringLiteral("x")}}), ArgumentError);
}
