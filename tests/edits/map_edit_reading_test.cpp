/*
 * Checks how a model's reply text becomes a list of map edits. Strict reading of one JSON object
 * throws on an unknown action or certain wrongly typed fields, and validity is a separate question
 * asked afterwards. Lenient reading accepts the wording of weaker models, while text repairs mend
 * broken JSON before it is parsed. parseMapEdits ties these together for a whole reply, dropping
 * and counting bad entries instead of failing. A corpus of stored replies exercises the readings
 * on complete examples.
 */
#include "app/core/errors.h"
#include "app/edits/map_edit.h"
#include "app/edits/map_edit_reading.h"
#include "app/llm/reasoning_text.h"
#include "tests/edits/edit_corpus.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

OrderedJson json(const char* text) { return parseJson(text); }

TEST(MapEditCorpus, EveryKeptReplyYieldsItsEdits) {
    const QList<test::CorpusReply> corpus = test::loadEditCorpus(QStringLiteral(TW_EDITS_FIXTURES));
    // Guards against a missing or emptied corpus, with which the loop below would pass without
    // checking anything.
    ASSERT_GE(corpus.size(), 40);
    for (const test::CorpusReply& reply : corpus) {
        const auto read = test::readCorpusReply(reply);
        // Works in both directions: a reply with no expected edits must be refused, not read as an
        // empty list.
        EXPECT_EQ(read.has_value(), reply.expected.has_value()) << reply.name.toStdString();
        if (read && reply.expected) {
            EXPECT_EQ(compactJson(*read), compactJson(*reply.expected)) << reply.name.toStdString();
        }
    }
}

// Ids lose surrounding spaces and brackets, so " [[ab12]] " becomes "ab12", while text keeps its
// spaces. A blank role counts as absent. A number as label or an array as sourceId is ignored, in
// contrast to the fields below whose wrong type throws.
TEST(MapEditStrictReading, FieldsByType) {
    const MapEdit edit = MapEdit::fromJson(json(R"({"action": "addChild", "parentId": " [[ab12]] ", "text": "  Keep  ",
        "url": null, "tempId": "t1", "role": "   ", "key": " k ", "label": 3, "sourceId": ["x"], "extra": {}})"));
    EXPECT_EQ(edit.action, MapEditAction::addChild);
    EXPECT_EQ(edit.parentId, QStringLiteral("ab12"));
    EXPECT_EQ(edit.text, QStringLiteral("  Keep  "));
    EXPECT_FALSE(edit.url.has_value());
    EXPECT_FALSE(edit.role.has_value());
    EXPECT_EQ(edit.key, QStringLiteral("k"));
    EXPECT_FALSE(edit.label.has_value());
    EXPECT_FALSE(edit.sourceId.has_value());
}

// A missing action and an explicit null give the same message. Names are case-sensitive, so
// "AddChild" is unknown.
TEST(MapEditStrictReading, FailuresNameTheAction) {
    const struct {
        const char* object;
        const char* message;
    } cases[] = {
        {R"({"text": "x"})", "Unknown map edit action: null"},
        {R"({"action": "AddChild"})", "Unknown map edit action: AddChild"},
        {R"({"action": 7})", "Unknown map edit action: 7"},
        {R"({"action": null})", "Unknown map edit action: null"},
    };
    for (const auto& c : cases) {
        try {
            MapEdit::fromJson(json(c.object));
            // Reached only when nothing was thrown; without it, an object accepted by mistake
            // would pass unnoticed.
            ADD_FAILURE() << c.object;
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(c.message)) << c.object;
        }
    }
    for (const char* wrongType : {R"({"action": "deleteNode", "nodeId": 5})", R"({"action": "renameNode", "text": true})",
                                  R"({"action": "addChild", "tempId": {}})", R"({"action": "setLink", "url": [1]})"})
        EXPECT_THROW(MapEdit::fromJson(json(wrongType)), FormatException) << wrongType;
}

// Every object here parses; isValid() then decides whether the action has what it needs. A single
// space is enough as a child's text but an empty string is not, the id "[ ]" shrinks to nothing,
// and tags of ", ," contain no tag. Attributes may be an object but not the string "a=b".
TEST(MapEditValidity, WhatEachActionNeeds) {
    const struct {
        const char* object;
        bool valid;
    } cases[] = {
        {R"({"action": "addChild", "parentId": "p", "text": " "})", true},
        {R"({"action": "addChild", "parentId": "p", "text": ""})", false},
        {R"({"action": "addChild", "parentId": "[ ]", "text": "x"})", false},
        {R"({"action": "renameNode", "nodeId": "n"})", false},
        {R"({"action": "deleteNode", "nodeId": "n"})", true},
        {R"({"action": "setLink", "nodeId": "n", "url": ""})", false},
        {R"({"action": "setStyle", "nodeId": "n", "role": "anything"})", true},
        {R"({"action": "setTags", "nodeId": "n", "tags": ", ,"})", false},
        {R"({"action": "setIcons", "nodeId": "n", "icons": "star"})", true},
        {R"({"action": "setAttributes", "nodeId": "n", "attributes": {"twl.x": "1"}})", true},
        {R"({"action": "setAttributes", "nodeId": "n", "attributes": "a=b"})", false},
        {R"({"action": "addRelation", "sourceId": "a", "targetId": ""})", false},
        {R"({"action": "addRelation", "sourceId": "a", "targetId": "b"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(MapEdit::fromJson(json(c.object)).isValid(), c.valid) << c.object;
}

// Unset fields are left out. Attributes are written as a list of key and value pairs, which keeps
// "b" ahead of "a", and the reader has to accept that list as well for the round trip to hold.
TEST(MapEditWrittenForm, KeysInFormatOrderAndRoundTrip) {
    const MapEdit edit{.action = MapEditAction::setAttributes,
                       .nodeId = QStringLiteral("n"),
                       .text = QStringLiteral("t"),
                       .tags = QStringList{QStringLiteral("a")},
                       .attributes = EditAttributes{{QStringLiteral("b"), QStringLiteral("2")},
                                                    {QStringLiteral("a"), QStringLiteral("1")}},
                       .label = QStringLiteral("l")};
    const OrderedJson written = edit.toJson();
    EXPECT_EQ(compactJson(written),
              R"({"action":"setAttributes","nodeId":"n","text":"t","tags":["a"],"attributes":[{"key":"b","value":"2"},{"key":"a","value":"1"}],"label":"l"})");
    EXPECT_EQ(compactJson(MapEdit::fromJson(written).toJson()), compactJson(written));
}

// Returns nothing for an action already in the exact format, for a child without a parent, and for
// a capitalised "Add_child". The numbering in "3) add_note" is skipped, and nodeId wins over
// parentId as the target. Content of the wrong type throws instead.
TEST(MapEditLenientReading, OwnWordsOfWeakModels) {
    const auto lenient = [](const char* object) { return MapEdit::fromLenientJson(json(object)); };
    EXPECT_FALSE(lenient(R"({"action": "renameNode", "nodeId": "n", "text": "x"})"));
    EXPECT_FALSE(lenient(R"({"action": "add_child", "content": "x"})"));
    EXPECT_FALSE(lenient(R"({"action": "Add_child", "parent": "p", "content": "x"})"));
    const auto note = lenient(R"({"action": "3) add_note", "parentId": "p", "nodeId": "n", "text": " x "})");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->action, MapEditAction::appendNote);
    EXPECT_EQ(note->nodeId, QStringLiteral("n"));
    EXPECT_EQ(note->text, QStringLiteral(" x "));
    EXPECT_THROW(lenient(R"({"action": "append", "parent": "p", "content": 5})"), FormatException);
}

// An unclosed block takes everything after it, even JSON, and a lone closing tag takes everything
// before it. Only the ends are trimmed: removing a block from the middle leaves the spaces on both
// sides, hence the double spaces in the second case.
TEST(StripReasoning, RemovesEveryFormOfTheBlock) {
    const struct {
        const char* reply;
        const char* stripped;
    } cases[] = {
        {"<think>a\nb</think>\n answer ", "answer"},
        {"one <THINK>x</Think> two <think>y</think> three", "one  two  three"},
        {"answer <think>never closed\n{\"mapEdits\": []}", "answer"},
        {"lost opening\nreasoning</think>answer", "answer"},
        {"no reasoning at all", "no reasoning at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(stripReasoning(QString::fromUtf8(c.reply)), QString::fromUtf8(c.stripped)) << c.reply;
}

// Literals are recognised as whole words, whether a comma, a space or a bracket follows. "nullish"
// merely begins like one, so it is quoted as an id.
TEST(EditRepairs, UnquotedIdsLeaveJsonLiteralsAlone) {
    EXPECT_EQ(edit_repairs::unquotedIds(QStringLiteral(R"({"tempId": null, "nodeId": false ,"parentId":true])")),
              QStringLiteral(R"({"tempId": null, "nodeId": false ,"parentId":true])"));
    EXPECT_EQ(edit_repairs::unquotedIds(QStringLiteral(R"({"tempId": nullish, "sourceId": ab-1_x })")),
              QStringLiteral(R"({"tempId": "nullish", "sourceId": "ab-1_x" })"));
}

// A lone id object is folded into the entry before it only if that entry has an action and lacks
// the key. Otherwise the text comes back unchanged, so an id already given is never overwritten.
TEST(EditRepairs, SplitIdObjectMergesOnlyIntoAnActionWithoutThatKey) {
    EXPECT_EQ(edit_repairs::mergeSplitIdObjects(QStringLiteral(R"([{"action":"x"}, {"nodeId":"n"}])")),
              QStringLiteral(R"([{"action":"x","nodeId":"n"}])"));
    const QString alreadyNamed = QStringLiteral(R"([{"action":"x","nodeId":"m"}, {"nodeId":"n"}])");
    EXPECT_EQ(edit_repairs::mergeSplitIdObjects(alreadyNamed), alreadyNamed);
    const QString noAction = QStringLiteral(R"([{"text":"x"}, {"tempId":"t"}])");
    EXPECT_EQ(edit_repairs::mergeSplitIdObjects(noAction), noAction);
}

TEST(MapEditReadingLog, DroppedEntriesAreCountedWithoutReplyText) {
    test::LogCapture log;
    // Only the deletion survives. The rename has no text, "oops" is not an object and "bogus" is
    // no action, which gives dropped=3 of=4. The parse failure line appears just once, so an entry
    // can be dropped without it.
    const auto edits = parseMapEdits(MapEditReading::plain, QStringLiteral(R"({"mapEdits": [
        {"action": "deleteNode", "nodeId": "secret-node"}, {"action": "renameNode", "nodeId": "n"}, "oops",
        {"action": "bogus"}]})"));
    ASSERT_TRUE(edits);
    EXPECT_EQ(edits->size(), 1);
    const QStringList warned = log.linesWith(QStringLiteral("[edits] some proposed edits were not valid"));
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned[0].contains(QStringLiteral("dropped=3")) && warned[0].contains(QStringLiteral("of=4"))) << warned[0].toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("[edits] skipped an edit that did not parse")).size(), 1);
    // Even the id of the edit that was kept must stay out of the log, as it is part of the user's
    // map.
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(QStringLiteral("secret-node")));
}

// The brackets are balanced, so depth alone is the obstacle: a parser recursing once per level
// would run out of stack at 100,000 levels. Each listed reading has to return nothing instead.
TEST(MapEditReading, DeepNestingIsRefusedNotOverflowed) {
    const QString deep = QStringLiteral("{\"mapEdits\": [") + QString(100000, u'[') + QString(100000, u']') +
                         QStringLiteral("]}");
    for (MapEditReading reading : {MapEditReading::standard, MapEditReading::quoteRepairing, MapEditReading::numbering,
                                   MapEditReading::merging, MapEditReading::plain})
        EXPECT_FALSE(parseMapEdits(reading, deep).has_value());
}

}  // namespace
}  // namespace tarnwell
