/*
 * Checks that a packed list of deletion records hands back what was put in. Records generated from
 * an index go in one at a time, come out by iteration and by index, and are compared both with a
 * plain QList and with another packed list. The other tests alter one field of one record to see
 * the lists become unequal, and change copies to see that the original stays as it was.
 */
#include "app/share/transfer_tombstones.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnwell {
namespace {

// Tables and authors repeat and change, ids and counters differ, times are UTC or local, so each
// field is read back from where it was packed.
TransferTombstone tombstoneNumber(qsizetype i) {
    static const QString tables[] = {QStringLiteral("nodes"), QStringLiteral("edges"), QStringLiteral("sheets")};
    // The table changes every 7 records and the author runs through 11 names, so number 12 is in
    // "edges" by author-1 with counter 37.
    return {tables[(i / 7) % 3],
            i % 5 == 0 ? QString::fromUtf8("ïd-%1").arg(i) : QString::number(i),
            {QStringLiteral("author-%1").arg(i % 11), 3 * i + 1},
            Timestamp::fromMicrosecondsSinceEpoch(1'600'000'000'000'001 + i, i % 2 == 0)};
}

QList<TransferTombstone> numbered(qsizetype count) {
    QList<TransferTombstone> tombstones;
    for (qsizetype i = 0; i < count; ++i) tombstones << tombstoneNumber(i);
    return tombstones;
}

TransferTombstones listOf(const QList<TransferTombstone>& tombstones) {
    TransferTombstones list;
    for (const TransferTombstone& tombstone : tombstones) list << tombstone;
    return list;
}

TEST(TransferTombstonesTest, GivesBackEveryTombstoneInOrderAcrossBlocks) {
    // 1023, 1024 and 1025 lie just before, at and just past 1024 records; 3000 goes past twice
    // that.
    for (const qsizetype count : {0, 1, 1023, 1024, 1025, 3000}) {
        const QList<TransferTombstone> expected = numbered(count);
        const TransferTombstones list = listOf(expected);
        EXPECT_EQ(list.size(), count);
        EXPECT_EQ(list.isEmpty(), count == 0);
        QList<TransferTombstone> read;
        for (const TransferTombstone& tombstone : list) read << tombstone;
        EXPECT_EQ(read, expected) << count << " tombstones";
        for (qsizetype i = 0; i < count; i += 511) EXPECT_EQ(list.at(i), expected.at(i)) << i;
        EXPECT_TRUE(list == expected);
    }
}

TEST(TransferTombstonesTest, ComparesFieldByField) {
    const QList<TransferTombstone> expected = numbered(5);
    const TransferTombstones list = listOf(expected);
    const auto changed = [&](const std::function<void(TransferTombstone&)>& change) {
        QList<TransferTombstone> other = expected;
        // Record 3 has table "nodes", origin id "3", author-3, counter 10 and an odd index, so its
        // time is not already UTC and toUtc() below makes a difference.
        change(other[3]);
        return other;
    };
    EXPECT_FALSE(list == changed([](TransferTombstone& t) { t.table = QStringLiteral("boundaries"); }));
    EXPECT_FALSE(list == changed([](TransferTombstone& t) { t.originId += u'x'; }));
    EXPECT_FALSE(list == changed([](TransferTombstone& t) { t.stamp.author = QStringLiteral("author-4"); }));
    EXPECT_FALSE(list == changed([](TransferTombstone& t) { ++t.stamp.counter; }));
    EXPECT_FALSE(list == changed([](TransferTombstone& t) { t.deletedAt = t.deletedAt.toUtc(); }));
    EXPECT_FALSE(list == numbered(4));
    EXPECT_FALSE(list == listOf(numbered(6)));
    EXPECT_TRUE(list == listOf(expected));
}

TEST(TransferTombstonesTest, ACopyChangesApartFromTheListItCameFrom) {
    const QList<TransferTombstone> expected = numbered(1030);
    const TransferTombstones original = listOf(expected);

    TransferTombstones appended = original;
    appended << tombstoneNumber(5000);
    EXPECT_EQ(appended.size(), 1031);
    EXPECT_EQ(appended.at(1030), tombstoneNumber(5000));

    TransferTombstones edited = original;
    // Writes through the references that non-const iteration yields; the append afterwards lands
    // at index 1030, right behind the edited 1029.
    for (TransferTombstone& tombstone : edited) tombstone.stamp.counter = -1;
    edited << tombstoneNumber(6000);
    ASSERT_EQ(edited.size(), 1031);
    EXPECT_EQ(edited.at(1029).stamp.counter, -1);
    EXPECT_EQ(edited.at(1029).originId, expected.at(1029).originId);
    EXPECT_EQ(edited.at(1030), tombstoneNumber(6000));

    EXPECT_TRUE(original == expected) << "neither copy's change reaches the original";
}

}  // namespace
}  // namespace tarnwell
