#include "app/core/json.h"

#include "app/core/errors.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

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

}  // namespace
}  // namespace tarnwell
