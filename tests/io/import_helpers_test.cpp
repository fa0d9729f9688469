/*
 * Checks how children of a root are spread over its two sides, and how a title is taken from a
 * file name. Each balancing case builds a flat node list, lets balanceRootSides change it in
 * place, and compares the sides as one string with a letter per node. The table covers a single
 * root; a separate test balances several roots in one list.
 */
#include "app/io/import_helpers.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Without a parent the node is a root; side and type default to an ordinary node on the right, so
// cases spell out only what differs.
MapNode node(const QString& id, std::optional<QString> parent, PositionSide side = PositionSide::bottomOrRight,
             NodeType type = NodeType::normal) {
    MapNode n;
    n.id = id;
    n.parentId = std::move(parent);
    n.positionSide = side;
    n.nodeType = type;
    return n;
}

// Sides of the listed nodes as "R"/"L" letters, in list order.
QString sides(const QList<MapNode>& nodes) {
    QString out;
    // Roots and deeper nodes get a letter too, so an expected string starts with the R of its
    // root.
    for (const MapNode& n : nodes) out += n.positionSide == PositionSide::topOrLeft ? u'L' : u'R';
    return out;
}

struct BalanceCase {
    const char* name;
    QList<MapNode> nodes;
    QString expected;
};

class BalanceRootSides : public testing::TestWithParam<BalanceCase> {};

TEST_P(BalanceRootSides, SpreadsOneSidedChildren) {
    // A copy, because balancing works in place and the test parameter is const.
    QList<MapNode> nodes = GetParam().nodes;
    balanceRootSides(nodes, {QStringLiteral("r")});
    EXPECT_EQ(sides(nodes), GetParam().expected);
}

constexpr auto L = PositionSide::topOrLeft;
constexpr auto R = PositionSide::bottomOrRight;

// Children that all share a side are split in list order, the first half going right and an odd
// one rounding up: five give three right and two left, "RRRRLL" with the root in front. Mixed
// sides or a single child stay as they are. The prefix names this suite "Import/BalanceRootSides",
// apart from the plain test below.
INSTANTIATE_TEST_SUITE_P(
    Import, BalanceRootSides,
    testing::Values(
        BalanceCase{"six_unplaced_children",
                    {node("r", {}), node("a", "r"), node("b", "r"), node("c", "r"), node("d", "r"), node("e", "r"),
                     node("f", "r")},
                    "RRRRLLL"},
        BalanceCase{"five_on_the_left_rounds_up_to_the_right",
                    {node("r", {}), node("a", "r", L), node("b", "r", L), node("c", "r", L), node("d", "r", L),
                     node("e", "r", L)},
                    "RRRRLL"},
        BalanceCase{"floating_and_deeper_nodes_ignored",
                    {node("r", {}), node("f", "r", R, NodeType::floating), node("a", "r"), node("a1", "a"),
                     node("b", "r")},
                    "RRRRL"},
        BalanceCase{"mixed_sides_kept", {node("r", {}), node("a", "r", L), node("b", "r", R), node("c", "r", R)}, "RLRR"},
        BalanceCase{"single_child_kept", {node("r", {}), node("a", "r", L)}, "RL"},
        BalanceCase{"empty", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Sheets are balanced together in one list: each root's children count only for that root.
TEST(BalanceRootSides, BalancesEachRootOnItsOwn) {
    constexpr auto L = PositionSide::topOrLeft;
    // The children of r and s are interleaved, so counting them together would give wrong halves.
    // x and y move right and z stays left; m and n would be split if q were listed.
    QList<MapNode> nodes{node("r", {}),      node("s", {}),      node("a", "r"),    node("x", "s", L),
                         node("b", "r"),      node("y", "s", L),  node("c", "r", L), node("z", "s", L),
                         node("q", {}),       node("m", "q"),     node("n", "q")};
    balanceRootSides(nodes, {QStringLiteral("r"), QStringLiteral("s")});
    // r has mixed sides and stays; s had all three on the left; q is no root being balanced.
    EXPECT_EQ(sides(nodes), QStringLiteral("RRRRRRLLRRR"));
}

// The cut is at the first dot, so "plan.final.mm" gives "plan"; a name without a dot stays whole,
// and one starting with a dot gives an empty title.
TEST(TitleFromFileName, TakesTheTextBeforeTheFirstDot) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"plan.final.mm", "plan"}, {"Roadmap.old.mm", "Roadmap"}, {"notes", "notes"}, {".mm", ""}};
    for (const auto& [name, title] : cases) EXPECT_EQ(titleFromFileName(name), title) << name.toStdString();
}

}  // namespace
}  // namespace tarnwell
