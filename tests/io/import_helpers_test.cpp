#include "app/io/import_helpers.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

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
    QList<MapNode> nodes = GetParam().nodes;
    balanceRootSides(nodes, {QStringLiteral("r")});
    EXPECT_EQ(sides(nodes), GetParam().expected);
}

constexpr auto L = PositionSide::topOrLeft;
constexpr auto R = PositionSide::bottomOrRight;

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
    QList<MapNode> nodes{node("r", {}),      node("s", {}),      node("a", "r"),    node("x", "s", L),
                         node("b", "r"),      node("y", "s", L),  node("c", "r", L), node("z", "s", L),
                         node("q", {}),       node("m", "q"),     node("n", "q")};
    balanceRootSides(nodes, {QStringLiteral("r"), QStringLiteral("s")});
    // r has mixed sides and stays; s had all three on the left; q is no root being balanced.
    EXPECT_EQ(sides(nodes), QStringLiteral("RRRRRRLLRRR"));
}

TEST(TitleFromFileName, TakesTheTextBeforeTheFirstDot) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"plan.final.mm", "plan"}, {"Roadmap.old.mm", "Roadmap"}, {"notes", "notes"}, {".mm", ""}};
    for (const auto& [name, title] : cases) EXPECT_EQ(titleFromFileName(name), title) << name.toStdString();
}

// Enough texts to fill several blocks, one longer than a block: each reads back whole and ended by
// a zero, and stays so while the blocks are given up and their memory handed out again.
TEST(SharedTextBlocks, TextsStayWholeAfterTheirBlocksAreLeft) {
    QStringList texts;
    QStringList expected;
    {
        SharedTextBlocks blocks;
        for (int i = 0; i < 3000; ++i) {
            const std::string text = i == 1500 ? std::string(20000, 'x') : "text " + std::to_string(i);
            texts.append(blocks.text(text));
            expected.append(QString::fromStdString(text));
        }
    }
    std::vector<QString> fillers;
    for (int i = 0; i < 8; ++i) fillers.emplace_back(8192, u'#');
    ASSERT_EQ(texts.size(), expected.size());
    for (qsizetype i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(texts[i], expected[i]) << i;
        ASSERT_EQ(texts[i].utf16()[texts[i].size()], u'\0') << i;
    }
}

// A text shares its block with its neighbours: changing it must leave them as they were, also once
// the blocks are left.
TEST(SharedTextBlocks, ChangingATextLeavesItsNeighbours) {
    SharedTextBlocks blocks;
    QString first = blocks.text("first");
    const QString second = blocks.text("second");
    QString third = blocks.text("third");
    first.append(QStringLiteral(" changed and made longer than its place"));
    first[0] = u'F';
    EXPECT_EQ(first, QStringLiteral("First changed and made longer than its place"));
    EXPECT_EQ(second, QStringLiteral("second"));
    EXPECT_EQ(third, QStringLiteral("third"));
    blocks = SharedTextBlocks();
    third.prepend(QStringLiteral("the "));
    EXPECT_EQ(second, QStringLiteral("second"));
    EXPECT_EQ(third, QStringLiteral("the third"));
}

// ASCII texts lie in the block, shared with it; the others are Qt's own texts.
TEST(SharedTextBlocks, TextsAreQtsAndOnlyAsciiOnesShareTheBlock) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Node 12", true}, {"", true}, {"tab\tand <&>", true}, {"Caf\xC3\xA9", false}, {"price in \xE2\x82\xAC", false},
    };
    SharedTextBlocks blocks;
    for (const auto& [utf8, inBlock] : cases) {
        const QString text = blocks.text(utf8);
        EXPECT_EQ(text, QString::fromStdString(utf8)) << utf8;
        EXPECT_FALSE(text.isNull()) << utf8;
        EXPECT_EQ(!text.isDetached(), inBlock) << utf8;
    }
}

}  // namespace
}  // namespace tarnwell
