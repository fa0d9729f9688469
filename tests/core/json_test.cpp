#include "app/core/json.h"

#include "app/core/errors.h"

#include <gtest/gtest.h>

#include <limits>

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
    EXPECT_THROW(parseJson(nested(100000), 256), FormatException);
    EXPECT_EQ(parseJson(nested(256), 256).size(), 1u);
    EXPECT_THROW(parseJson(nested(257), 256), FormatException);
    EXPECT_THROW(parseJson("{\"a\": {\"b\": {}}}", 2), FormatException);
    EXPECT_NO_THROW(parseJson("{\"a\": {\"b\": 1}}", 2)) << "a scalar adds no level";
}

}  // namespace
}  // namespace tarnwell
