/*
 * Keeps tombstones compact by packing them into fixed-size blocks, where table and author names
 * are indexes into one shared list of distinct texts. Reading by position rebuilds a full
 * tombstone from its record and those texts. Unpacking switches the object for good to a plain
 * list, which appends and reads then use instead.
 */
#include "app/share/transfer_tombstones.h"

#include <algorithm>

namespace tarnwell {

TransferTombstones::TransferTombstones(std::initializer_list<TransferTombstone> tombstones) {
    for (const TransferTombstone& tombstone : tombstones) append(tombstone);
}

TransferTombstone TransferTombstones::at(qsizetype at) const {
    if (plain_) return unpacked_.at(at);
    const Packed& packed = blocks_.at(at / kBlockTombstones).at(at % kBlockTombstones);
    return {texts_.at(packed.table),
            std::get<QString>(packed.originId.toSqlValue()),
            {texts_.at(packed.author), packed.counter},
            Timestamp::fromMicrosecondsSinceEpoch(packed.deletedAtMicroseconds, packed.deletedAtUtc != 0)};
}

// Tombstones mostly name the table and the author of the one before.
quint32 TransferTombstones::textIndex(const QString& text, quint32 last) {
    // The bounds check covers the first call: with no texts stored, a last of 0 fails 0 < 0 and
    // the text is added as index 0.
    if (last < quint32(texts_.size()) && texts_.at(last) == text) return last;
    if (const auto found = textIndexes_.constFind(text); found != textIndexes_.cend()) return *found;
    const auto index = quint32(texts_.size());
    textIndexes_.insert(text, index);
    texts_ << text;
    return index;
}

void TransferTombstones::append(const TransferTombstone& tombstone) {
    if (plain_) {
        unpacked_ << tombstone;
        return;
    }
    lastTable_ = textIndex(tombstone.table, lastTable_);
    lastAuthor_ = textIndex(tombstone.stamp.author, lastAuthor_);
    // True at count 0 and whenever the last block is full, so all earlier blocks are full, which
    // the division and remainder in at() rely on.
    if (count_ % kBlockTombstones == 0) {
        blocks_.emplaceBack();
        blocks_.last().reserve(kBlockTombstones);
    }
    Packed packed;
    packed.originId = CompactValue(SqlValue(tombstone.originId));
    packed.counter = tombstone.stamp.counter;
    packed.deletedAtMicroseconds = tombstone.deletedAt.microsecondsSinceEpoch();
    packed.author = lastAuthor_;
    packed.table = lastTable_;
    packed.deletedAtUtc = tombstone.deletedAt.isUtc() ? 1 : 0;
    blocks_.last() << std::move(packed);
    ++count_;
}

QList<TransferTombstone>& TransferTombstones::unpack() {
    if (plain_) return unpacked_;
    // Filled apart from the members, since at() still reads the blocks and texts that the reset
    // drops.
    QList<TransferTombstone> unpacked;
    unpacked.reserve(count_);
    for (qsizetype at = 0; at < count_; ++at) unpacked << this->at(at);
    *this = TransferTombstones();
    unpacked_ = std::move(unpacked);
    plain_ = true;
    return unpacked_;
}

// Compares values, so packed and unpacked forms can be equal.
bool operator==(const TransferTombstones& a, const TransferTombstones& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const TransferTombstones& a, const QList<TransferTombstone>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tarnwell
