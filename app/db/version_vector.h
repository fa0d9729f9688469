#pragma once
// Who last wrote a synced row (a revision stamp), and how far a copy of a map has seen each
// participant's writes (a version vector). Merging, sharing and tombstone pruning compare the two.

#include "app/core/json.h"

#include <QHash>
#include <QList>
#include <QString>

#include <utility>

namespace tarnwell {

struct RevisionStamp {
    QString author;  // a participant id; empty for a row never stamped
    qint64 counter = 0;

    OrderedJson toJson() const;
    friend bool operator==(const RevisionStamp&, const RevisionStamp&) = default;
};

// Participant id to the highest counter seen. Only counters above 0 are held; entries keep the
// order in which they were first added, which merge results follow.
class VersionVector {
public:
    VersionVector() = default;
    // Entries whose counter is not above 0 are dropped; a repeated participant keeps its last counter.
    explicit VersionVector(const QList<std::pair<QString, qint64>>& entries);
    // Null and empty objects give the empty vector; entries whose value is not an integer above 0
    // are dropped. Anything but null or an object throws FormatException.
    static VersionVector fromJson(const OrderedJson& json);

    qint64 counterOf(const QString& participant) const { return index_.value(participant, 0); }
    qint64 operator[](const QString& participant) const { return counterOf(participant); }
    bool covers(const RevisionStamp& stamp) const { return counterOf(stamp.author) >= stamp.counter; }
    // The element-wise maximum: this vector's participants first, then those only the other knows.
    VersionVector merge(const VersionVector& other) const;

    const QList<std::pair<QString, qint64>>& entries() const { return entries_; }
    bool isEmpty() const { return entries_.isEmpty(); }
    OrderedJson toJson() const;
    // "VersionVector({a: 3, b: 1})"
    QString toString() const;

    // Equal when they hold the same participants with the same counters, in any order.
    friend bool operator==(const VersionVector& a, const VersionVector& b) { return a.index_ == b.index_; }

private:
    void set(const QString& participant, qint64 counter);

    QList<std::pair<QString, qint64>> entries_;
    QHash<QString, qint64> index_;
};

}  // namespace tarnwell
