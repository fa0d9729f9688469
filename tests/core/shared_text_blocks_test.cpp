#include "app/core/shared_text_blocks.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell {
namespace {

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
        // Past sixteen bytes, with the other kind of byte in the first sixteen or after them.
        {"Node number 12345 with some words", true}, {"na\xC3\xAFve words and more of them", false},
        {"thirty-two plain bytes of text!!", true}, {"thirty-two plain bytes of text, \xE2\x82\xAC", false},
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
