#include "app/core/json.h"

#include "app/core/errors.h"

#include <QThread>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>

namespace tarnwell {
namespace {

// A text's leading U+FEFF is its own character; only the mark that opens a whole JSON text is not.
TEST(JsonTest, TextsFromUtf8KeepALeadingFeffWhileAFilesMarkIsSkipped) {
    const QString feff(QChar(0xFEFF));
    EXPECT_EQ(fromUtf8("\xEF\xBB\xBF"), feff);
    EXPECT_EQ(fromUtf8("\xEF\xBB\xBF\xEF\xBB\xBFx"), feff + feff + u'x');
    EXPECT_EQ(fromUtf8("x\xEF\xBB\xBF"), QStringLiteral("x") + feff);
    EXPECT_EQ(fromUtf8("\xEF\xBB\xBF\xFF"), feff + QChar(QChar::ReplacementCharacter));
    EXPECT_TRUE(fromUtf8(QByteArrayView()).isNull());
    EXPECT_FALSE(fromUtf8("").isNull());

    const OrderedJson parsed = parseJson("\xEF\xBB\xBF[\"\\ufeff\", \"\xEF\xBB\xBFy\"]");
    EXPECT_EQ(fromUtf8(parsed[0].get_ref<const std::string&>()), feff);
    EXPECT_EQ(fromUtf8(parsed[1].get_ref<const std::string&>()), feff + u'y');
}

TEST(JsonTest, CompactFormKeepsKeyOrderAndReplacesInvalidUtf8) {
    OrderedJson value;
    value["zeta"] = 1;
    value["alpha"] = std::string("ok\xff");
    EXPECT_EQ(compactJson(value), "{\"zeta\":1,\"alpha\":\"ok\xEF\xBF\xBD\"}");
    EXPECT_EQ(indentedJson(OrderedJson{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(JsonTest, MalformedTextIsAFormatErrorWithOffset) {
    try {
        parseJson("{\"a\": }");
        FAIL();
    } catch (const FormatException& e) {
        EXPECT_GT(e.offset(), 0);
    }
    EXPECT_EQ(parseJson("[1,2]").size(), 2u);
}

// nlohmann ends the text at a NUL byte: what followed it went unread.
TEST(JsonTest, ANulByteAnywhereIsAFormatErrorAtIt) {
    const std::string text("{\"a\":1}\0{\"b\":", 14);
    const auto offsetOf = [](auto read) {
        try {
            read();
        } catch (const FormatException& e) {
            return e.offset();
        }
        return qsizetype(-2);
    };
    EXPECT_EQ(offsetOf([&] { parseJson(text); }), 7);
    EXPECT_EQ(offsetOf([&] { readJson(text, {}); }), 7);
    EXPECT_EQ(offsetOf([&] {
                  OrderedJson parsed;
                  nlohmann::detail::json_sax_dom_parser<OrderedJson> events(parsed);
                  parseJsonEvents(text, -1, events);
              }),
              7);
}

TEST(JsonTest, AWholeNumberIsCutTowardZeroAndNoneBeyondSixtyFourBits) {
    const struct {
        OrderedJson value;
        std::optional<qint64> whole;
    } cases[] = {
        {OrderedJson(42), 42},
        {OrderedJson(-7), -7},
        {OrderedJson(2.9), 2},
        {OrderedJson(-2.9), -2},
        {OrderedJson(std::numeric_limits<qint64>::min()), std::numeric_limits<qint64>::min()},
        {OrderedJson(std::uint64_t(std::numeric_limits<qint64>::max())), std::numeric_limits<qint64>::max()},
        {OrderedJson(std::uint64_t(std::numeric_limits<qint64>::max()) + 1), std::nullopt},
        {OrderedJson(-9223372036854775808.0), std::numeric_limits<qint64>::min()},
        {OrderedJson(9223372036854775808.0), std::nullopt},
        {OrderedJson(1e300), std::nullopt},
        {OrderedJson(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {OrderedJson("12"), std::nullopt},
        {OrderedJson(true), std::nullopt},
        {OrderedJson(), std::nullopt},
    };
    for (const auto& [value, whole] : cases) EXPECT_EQ(wholeNumber(value), whole) << value.dump();
}

TEST(JsonTest, NumbersBeyondADoubleAreAFormatError) {
    for (const char* text : {"1e400", "[-1e400]", "{\"iterations\": 1e400}"})
        EXPECT_THROW(parseJson(text), FormatException) << text;
    EXPECT_EQ(parseJson("1e300").get<double>(), 1e300);
}

TEST(JsonTest, NestingBeyondTheLimitIsAFormatError) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_THROW(parseJson(nested(100000), 256), JsonTooDeep);
    EXPECT_EQ(parseJson(nested(256), 256).size(), 1u);
    EXPECT_THROW(parseJson(nested(257), 256), JsonTooDeep);
    EXPECT_THROW(parseJson("{\"a\": {\"b\": {}}}", 2), JsonTooDeep);
    EXPECT_NO_THROW(parseJson("{\"a\": {\"b\": 1}}", 2)) << "a scalar adds no level";
}

// A reader that names no depth still has one, so no caller builds a value whose copy or writing
// recurses past the stack: both readers, from text and from a stream, stop at the same level.
TEST(JsonTest, EveryReaderBoundsTheDepthUnlessToldMore) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    for (const int levels : {kJsonDepthLimit + 1, 100000}) {
        SCOPED_TRACE(levels);
        const std::string text = nested(levels);
        std::istringstream stream(text);
        try {
            parseJson(text);
            ADD_FAILURE() << "parseJson read it";
        } catch (const JsonTooDeep& error) {
            EXPECT_EQ(error.maxDepth(), kJsonDepthLimit);
            EXPECT_EQ(error.message(), QStringLiteral("JSON nests deeper than 512 levels"));
            EXPECT_EQ(error.offset(), kJsonDepthLimit) << "the bracket that opens the level past the limit";
        }
        EXPECT_THROW(readJson(text, {}), JsonTooDeep);
        EXPECT_THROW(readJson(stream, {}), JsonTooDeep);
    }
    const std::string deepest = nested(kJsonDepthLimit);
    EXPECT_EQ(parseJson(deepest).size(), 1u);
    EXPECT_EQ(readJson(deepest, {}).size(), 1u);
    EXPECT_EQ(parseJson(nested(600), 600).size(), 1u) << "a reader may ask for more";
}

// The limit leaves room on any thread: a value nested as deep as it lets through, in both forms,
// is copied, compared and written on a thread with a quarter of a megabyte of stack.
TEST(JsonTest, AValueAtTheDepthLimitIsCopiedAndWrittenOnASmallStack) {
    std::string text;
    for (int level = 0; level < kJsonDepthLimit; ++level) text += level % 2 ? "[" : R"({"a":)";
    for (int level = kJsonDepthLimit - 1; level >= 0; --level) text += level % 2 ? "]" : "}";
    bool same = false;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        const OrderedJson ordered = parseJson(text);
        const ReadJson read = readJson(text, {});
        const OrderedJson orderedCopy = ordered;
        const ReadJson readCopy = read;
        same = orderedCopy == ordered && readCopy == read && compactJson(orderedCopy) == text &&
               compactJson(readCopy) == text;
    }));
    thread->setStackSize(256 * 1024);
    thread->start();
    ASSERT_TRUE(thread->wait());
    EXPECT_TRUE(same);
}

// The read form of outside data: one pass with the depth, the count of values and keys, and a stop
// asked as it goes; the same reading from text and from a stream.
TEST(JsonTest, ReadingOutsideDataKeepsToItsLimits) {
    std::string zeros = "[0";
    for (int i = 1; i < 100000; ++i) zeros += ",0";
    zeros += ']';
    const struct Case {
        const char* name;
        std::string text;
        JsonReadLimits limits;
        enum { reads, malformed, stopped } outcome;
    } cases[] = {
        {"within every limit", R"({"a":[1,2,{"b":null}],"c":"x"})", {3, 10, {}}, Case::reads},
        {"one value too many", R"({"a":[1,2,{"b":null}],"c":"x"})", {3, 9, {}}, Case::malformed},
        {"a level too deep", R"({"a":[1,2,{"b":null}],"c":"x"})", {2, -1, {}}, Case::malformed},
        {"text after the value", "{} x", {}, Case::malformed},
        {"a number past a double", "[1e400]", {}, Case::malformed},
        {"cut short", R"({"a":[1,)", {}, Case::malformed},
        {"many values, stopped", zeros, {kJsonDepthLimit, -1, [] { return true; }}, Case::stopped},
        {"many values, never stopped", zeros, {kJsonDepthLimit, -1, [] { return false; }}, Case::reads},
    };
    for (const Case& c : cases) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (streamed ? " (stream)" : " (text)"));
            std::istringstream stream(c.text);
            const auto read = [&] { return streamed ? readJson(stream, c.limits) : readJson(c.text, c.limits); };
            switch (c.outcome) {
            case Case::reads: EXPECT_EQ(read(), ReadJson::parse(c.text)); break;
            case Case::malformed: EXPECT_THROW(read(), FormatException); break;
            case Case::stopped: EXPECT_THROW(read(), Canceled); break;
            }
        }
    }
}

// Containers of many members cost no more per member than short ones: a repeated key keeps its last
// value, and a lookup in a large object finds its key.
TEST(JsonTest, ReadingLargeContainersKeepsTheirMembers) {
    std::string objects = "[";
    std::string keys = "{";
    for (int i = 0; i < 200000; ++i) {
        objects += i ? ",{}" : "{}";
        keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    keys += ",\"k7\":\"last\"}";
    const ReadJson list = readJson(objects + "]", {});
    ASSERT_EQ(list.size(), 200000u);
    EXPECT_TRUE(list.back().is_object());
    const ReadJson object = readJson(keys, {});
    EXPECT_EQ(object.size(), 200000u);
    EXPECT_EQ(object.at("k199999"), 199999);
    EXPECT_EQ(object.at("k7"), "last");
}

// The ordered form read from outside text (model replies, tool arguments, share files, settings)
// costs no more per key in a large object than in a small one, keeps the keys in the text's order,
// and a repeated key keeps its last value in its first place.
TEST(JsonTest, ParsingLargeObjectsKeepsKeyOrderAndTheLastOfARepeatedKey) {
    constexpr int kKeys = 200000;
    std::string text = "{";
    for (int i = kKeys - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k7\":{\"b\":1,\"a\":[2]},\"k7\":\"last\"}";
    const OrderedJson object = parseJson(text, 64);
    ASSERT_EQ(object.size(), size_t(kKeys));
    const auto& members = object.get_ref<const OrderedJson::object_t&>();
    EXPECT_EQ(members.front().first, "k" + std::to_string(kKeys - 1));
    EXPECT_EQ(members.back().first, "k0");
    EXPECT_EQ((members.begin() + (kKeys - 1 - 7))->first, "k7");
    EXPECT_EQ(object.at("k7"), "last");
    EXPECT_EQ(object.at("k12345"), 12345);

    const OrderedJson nested = parseJson(R"({"z":{"y":1,"x":[{"w":2,"v":3}],"y":{"u":4}},"a":null})");
    EXPECT_EQ(compactJson(nested), R"({"z":{"y":{"u":4},"x":[{"w":2,"v":3}]},"a":null})");
}

}  // namespace
}  // namespace tarnwell
