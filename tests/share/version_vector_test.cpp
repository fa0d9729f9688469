/*
 * Checks the per-author revision counters: reading them from JSON, asking whether a stamp is
 * covered, merging two vectors, comparing them and writing them back. The cases build their
 * vectors through one helper and mostly compare whole values, so they lean on the equality that
 * has a case of its own. An author without an entry counts as 0.
 */
#include "app/core/errors.h"
#include "app/db/version_vector.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

VersionVector vector(std::initializer_list<std::pair<QString, qint64>> entries) { return VersionVector(QList(entries)); }

TEST(VersionVectorTest, ReadingKeepsOnlyPositiveIntegers) {
    // Only a survives: 2.0 is a float although it is whole, and 18446744073709551615 does not fit
    // a qint64.
    const OrderedJson json = OrderedJson::parse(R"({"a":3,"b":0,"c":-1,"d":"7","e":2.0,"f":18446744073709551615})");
    EXPECT_EQ(VersionVector::fromJson(json), vector({{"a", 3}}));
    EXPECT_TRUE(VersionVector::fromJson(nullptr).isEmpty());
    EXPECT_TRUE(VersionVector::fromJson(OrderedJson::object()).isEmpty());
    EXPECT_EQ(VersionVector::fromJson(nullptr).counterOf("anyone"), 0);
    EXPECT_THROW(VersionVector::fromJson(OrderedJson::array({1})), FormatException);
}

TEST(VersionVectorTest, CoversComparesTheAuthorsCounter) {
    const VersionVector seen = vector({{"a", 3}});
    struct Case {
        RevisionStamp stamp;
        bool covered;
    };
    // For an absent author the stamp is compared with 0, so b at 1 is not covered, while the empty
    // author at 0 is.
    const Case cases[] = {
        {{"a", 2}, true}, {{"a", 3}, true}, {{"a", 4}, false}, {{"b", 1}, false}, {{"", 0}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(seen.covers(c.stamp), c.covered) << c.stamp.author.toStdString() << c.stamp.counter;
    EXPECT_TRUE(VersionVector().covers({"", 0}));
    EXPECT_FALSE(VersionVector().covers({"a", 1}));
}

TEST(VersionVectorTest, MergeTakesTheMaximumAndKeepsThisVectorsOrderFirst) {
    const VersionVector merged = vector({{"a", 3}, {"b", 1}}).merge(vector({{"b", 4}, {"c", 2}}));
    EXPECT_EQ(merged, vector({{"a", 3}, {"b", 4}, {"c", 2}}));
    // Equality ignores order, so only the text shows that b keeps its place and c is appended.
    EXPECT_EQ(merged.toString(), QStringLiteral("VersionVector({a: 3, b: 4, c: 2})"));
    EXPECT_EQ(vector({{"a", 1}}).merge({}), vector({{"a", 1}}));
    EXPECT_EQ(VersionVector().merge(vector({{"a", 1}})), vector({{"a", 1}}));
    EXPECT_EQ(vector({{"a", 5}}).merge(vector({{"a", 2}})).counterOf("a"), 5);
}

TEST(VersionVectorTest, EqualityIgnoresOrderButNotEntries) {
    EXPECT_EQ(vector({{"a", 1}, {"b", 2}}), vector({{"b", 2}, {"a", 1}}));
    EXPECT_NE(vector({{"a", 1}}), vector({{"a", 1}, {"b", 1}}));
    EXPECT_EQ(vector({{"a", 0}, {"b", -2}}), VersionVector());
}

TEST(VersionVectorTest, JsonFormsReadBack) {
    const VersionVector original = vector({{"p-2", 7}, {"p-1", 1}});
    // The keys keep the vector's order; sorted keys would put p-1 first.
    EXPECT_EQ(compactJson(original.toJson()), R"({"p-2":7,"p-1":1})");
    EXPECT_EQ(VersionVector::fromJson(original.toJson()), original);
    EXPECT_EQ(compactJson(RevisionStamp{"p-1", 9}.toJson()), R"({"author":"p-1","counter":9})");
}

}  // namespace
}  // namespace tarnwell
