/*
 * Checks the text form that tags and attributes take in the editor's dialogs: a list is turned
 * into one text, and that text is parsed back into a list. The parsers also get the old entries,
 * because a comma or line break inside an entry looks just like a separator between two; matching
 * against the old entries lets an unedited text come back as it was. Inputs stand in tables that a
 * loop runs through, and each row's failure message names the row. The last test is about
 * something else, the margins of the dialogs around a keyboard.
 */
#include "app/editor/manual_node_edits.h"
#include "app/editor/node_edit_dialogs.h"

#include <gtest/gtest.h>

using namespace tarnwell;

namespace {

// Reduces attributes to plain key and value pairs in their order, so that a whole list can be
// compared at once, including order and repeats.
QList<std::pair<QString, QString>> pairs(const QList<NodeAttribute>& attributes) {
    QList<std::pair<QString, QString>> out;
    for (const NodeAttribute& attribute : attributes) out.append({attribute.key, attribute.value});
    return out;
}

TEST(ManualNodeEditsTest, TagTextSplitsAtCommasAndLineBreaksKeepingOldTagsThatHoldSeparators) {
    const struct {
        const char* what;
        // The text is cut at separators, and a run of pieces that equals an unused old tag is
        // joined again. With the longest tag first, "a, b, c" becomes one tag; trying "a, b" first
        // would leave "c" over.
        QString text;
        QStringList oldTags;
        QStringList expected;
    } cases[] = {
        {"repeats and blanks drop", "a, b,, a\n\n  ", {}, {"a", "b"}},
        {"line breaks separate", "one\ntwo ,three", {}, {"one", "two", "three"}},
        {"an old tag with a comma survives", "x, y, z", {"x, y", "z"}, {"x, y", "z"}},
        {"with its comma deleted it splits", "x, z", {"x, y", "z"}, {"x", "z"}},
        {"an old tag spanning a line break", "first\nline, other", {"first\nline"}, {"first\nline", "other"}},
        {"the longest old tag is tried first", "a, b, c", {"a, b", "a, b, c"}, {"a, b, c"}},
        {"an old tag is matched once only", "x, y, x, y", {"x, y"}, {"x, y", "x", "y"}},
        {"the text's order is kept", "z, x, y", {"x, y"}, {"z", "x, y"}},
        {"blanks around an old tag", "  x, y  , z", {"x, y"}, {"x, y", "z"}},
        {"too few pieces left for the old tag", "q, x", {"x, y"}, {"q", "x"}},
        {"empty text", "", {"x, y"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseTagsText(c.text, c.oldTags), c.expected) << c.what;
}

TEST(ManualNodeEditsTest, TagsShowJoinedAndComeBackUnchanged) {
    const QStringList tags = {"plain", "with, comma", "multi\nline", "last"};
    EXPECT_EQ(tagsToText(tags), QStringLiteral("plain, with, comma, multi\nline, last"));
    // Read without the old tags, the joined text would give six: plain, with, comma, multi, line
    // and last. The second argument is what brings back the four.
    EXPECT_EQ(parseTagsText(tagsToText(tags), tags), tags);
}

TEST(ManualNodeEditsTest, AttributeLinesGiveKeyAndValueOrNothing) {
    const struct {
        QString line;
        // No pair means that the line has no key. A key without a value still counts, and a cut is
        // made at the first colon only, so later colons stay in the value.
        std::optional<std::pair<QString, QString>> expected;
    } cases[] = {
        {"priority: high", std::pair{QStringLiteral("priority"), QStringLiteral("high")}},
        {"  owner :  team  ", std::pair{QStringLiteral("owner"), QStringLiteral("team")}},
        {"flag", std::pair{QStringLiteral("flag"), QString()}},
        {"url: https://x.org:80", std::pair{QStringLiteral("url"), QStringLiteral("https://x.org:80")}},
        {"key:", std::pair{QStringLiteral("key"), QString()}},
        {": value", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseAttributeLine(c.line);
        // Must be an ASSERT: the comparison below dereferences the expected pair, which is certain
        // to exist only once both sides agree.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.line.toStdString();
        if (parsed) {
            EXPECT_EQ(std::pair(parsed->key, parsed->value), *c.expected) << c.line.toStdString();
        }
    }
}

TEST(ManualNodeEditsTest, AttributeTextKeepsMultiLineValuesUntilOneOfTheirLinesChanges) {
    const QList<NodeAttribute> old = {{"summary", "first line\nsecond line"}, {"flag", " "}, {"owner", "me"}};
    const QString shown = attributesToText(old);
    EXPECT_EQ(shown, QStringLiteral("summary: first line\nsecond line\nflag\nowner: me"));

    const QList<std::pair<QString, QString>> unchanged = {
        {"summary", "first line\nsecond line"}, {"flag", " "}, {"owner", "me"}};
    EXPECT_EQ(pairs(parseAttributesText(shown, old)), unchanged) << "an untouched dialog must change nothing";

    // One changed line breaks the match for the whole old summary, so its lines are read one by
    // one. The second has no colon and becomes a key with an empty value, while the flag still
    // gets back its blank value.
    const QList<std::pair<QString, QString>> split = {
        {"summary", "first line"}, {"second line edited", ""}, {"flag", " "}, {"owner", "me"}};
    EXPECT_EQ(pairs(parseAttributesText("summary: first line\nsecond line edited\nflag\nowner: me", old)), split);

    const QList<std::pair<QString, QString>> edited = {{"owner", "you"}, {"new", "x"}};
    EXPECT_EQ(pairs(parseAttributesText("owner: you\n\n: dropped\nnew: x", old)), edited);
}

TEST(ManualNodeEditsTest, AnOldAttributeIsMatchedOnlyOnceAndOnlyWithAllItsLines) {
    const QList<NodeAttribute> old = {{"k", "a\nb"}};
    // The first two lines use up the single old attribute; the same two lines again are read
    // separately, as k with "a" and as a key b.
    const QList<std::pair<QString, QString>> twice = {{"k", "a\nb"}, {"k", "a"}, {"b", ""}};
    EXPECT_EQ(pairs(parseAttributesText("k: a\nb\nk: a\nb", old)), twice);
    const QList<std::pair<QString, QString>> cut = {{"k", "a"}};
    EXPECT_EQ(pairs(parseAttributesText("k: a", old)), cut);
}

TEST(ManualNodeEditsTest, EditorDialogsKeepFourPixelsAboveAndBelowWhenTheKeyboardLeavesLittleRoom) {
    EXPECT_EQ(editorDialogInsets(QSize(800, 600), 0), QMargins(40, 24, 40, 24));
    // The limit is the height left over: 600 - 400 = 200 still gets 24 pixels, 600 - 401 = 199
    // gets 4.
    EXPECT_EQ(editorDialogInsets(QSize(800, 600), 400), QMargins(40, 24, 40, 24));
    EXPECT_EQ(editorDialogInsets(QSize(800, 600), 401), QMargins(40, 4, 40, 4));
    EXPECT_EQ(editorDialogInsets(QSize(800, 150), 0), QMargins(40, 4, 40, 4));
}

}  // namespace
