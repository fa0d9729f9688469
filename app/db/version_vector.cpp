/*
 * Stores a counter per participant in two parallel containers: a list that keeps first-added order
 * for iteration and output, and a hash for lookups and equality. The constructor, the JSON reader
 * and merge all write through set, which keeps the two in step.
 */
#include "app/db/version_vector.h"

#include "app/core/errors.h"

namespace tarnwell {

OrderedJson RevisionStamp::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["author"] = toUtf8(author);
    json["counter"] = counter;
    return json;
}

VersionVector::VersionVector(const QList<std::pair<QString, qint64>>& entries) {
    for (const auto& [participant, counter] : entries)
        if (counter > 0) set(participant, counter);
}

// Overwrites without comparing, so a lower counter replaces a higher one: a = 3, then a = 2,
// leaves 2. Rejecting counters not above 0 is up to the callers.
void VersionVector::set(const QString& participant, qint64 counter) {
    if (index_.contains(participant)) {
        for (auto& entry : entries_)
            if (entry.first == participant) entry.second = counter;
    } else {
        entries_.append({participant, counter});
    }
    index_.insert(participant, counter);
}

VersionVector VersionVector::fromJson(const OrderedJson& json) {
    if (json.is_null()) return {};
    if (!json.is_object()) throw FormatException(QStringLiteral("A version vector is not an object"));
    VersionVector vector;
    for (const auto& [participant, counter] : json.items()) {
        // Only JSON integers count: 3.0, "3" and negative numbers are dropped.
        if (counter.is_number_unsigned()) {
            // Read as unsigned first, so that 2^63 is seen as too large and dropped instead of
            // wrapping to a negative counter.
            const auto value = counter.get<quint64>();
            if (value > 0 && value <= quint64(std::numeric_limits<qint64>::max()))
                vector.set(fromUtf8(participant), qint64(value));
        } else if (counter.is_number_integer() && counter.get<qint64>() > 0) {
            vector.set(fromUtf8(participant), counter.get<qint64>());
        }
    }
    return vector;
}

VersionVector VersionVector::merge(const VersionVector& other) const {
    if (other.isEmpty()) return *this;
    if (isEmpty()) return other;
    VersionVector merged = *this;
    // {a: 3, b: 1} merged with {b: 2, c: 4} gives {a: 3, b: 2, c: 4}: b is raised in place, c is
    // appended.
    for (const auto& [participant, counter] : other.entries_)
        if (counter > merged.counterOf(participant)) merged.set(participant, counter);
    return merged;
}

OrderedJson VersionVector::toJson() const {
    OrderedJson json = OrderedJson::object();
    for (const auto& [participant, counter] : entries_) json[toUtf8(participant)] = counter;
    return json;
}

QString VersionVector::toString() const {
    QStringList parts;
    for (const auto& [participant, counter] : entries_) parts << participant + QStringLiteral(": ") + QString::number(counter);
    return QStringLiteral("VersionVector({") + parts.join(QStringLiteral(", ")) + QStringLiteral("})");
}

}  // namespace tarnwell
