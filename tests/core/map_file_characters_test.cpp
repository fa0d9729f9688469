#include "app/core/map_file_characters.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// A cut for each character made a file of them cost sixteen times its size.
TEST(ForbiddenCharacterCuts, SideBySideOnesAreOneRunAndEachIsCounted) {
    const std::string text = "a\x01\x02\xEF\xBF\xBE" "b\x03\\u0000\\u0001";
    const TextCuts raw = forbiddenCharacterCuts(text);
    ASSERT_EQ(raw.runs.size(), 2u);
    EXPECT_EQ(raw.runs[0].at, 1u);
    EXPECT_EQ(raw.runs[0].length, 5u);
    EXPECT_EQ(raw.runs[1].at, 7u);
    EXPECT_EQ(raw.runs[1].length, 1u);
    EXPECT_EQ(raw.characters, 4u);
    const TextCuts json = forbiddenCharacterCuts(text, EscapedAs::json);
    ASSERT_EQ(json.runs.size(), 2u);
    EXPECT_EQ(json.runs[1].length, 13u);
    EXPECT_EQ(json.characters, 6u);
    EXPECT_EQ(withoutCuts(text, json), "ab");
    // A position past a run stood past every character of it.
    EXPECT_EQ(positionBeforeCuts(json, 1), 6);
    EXPECT_EQ(positionBeforeCuts(json, 2), 20);
}

TEST(ForbiddenCharacterCuts, StopsOncePastTheBound) {
    for (const std::string& unit : {std::string("\x01"), std::string("\x01y")}) {
        std::string text;
        for (size_t i = 0; i <= kMaxLeftOutCharacters; ++i) text += unit;
        const TextCuts cuts = forbiddenCharacterCuts(text);
        EXPECT_TRUE(cuts.tooMany());
        EXPECT_EQ(cuts.characters, kMaxLeftOutCharacters + 1);
        text.resize(text.size() - unit.size());
        EXPECT_FALSE(forbiddenCharacterCuts(text).tooMany());
    }
}

}  // namespace
}  // namespace tarnwell
